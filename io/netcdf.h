// The run as one self-describing NetCDF-4 file (CF conventions).
//
// The file holds an unlimited dimension `time` (hours since the culture
// started, with the step number beside it) and, along it, every per-step
// record of the CSV under the CSV's column names, value for value.  With
// fields every N steps it also holds the lattice at steps 0, N, 2N, ... as
// (time, y, x) variables: glucose, lactate, the free parasites by class, the
// cells by type and the infected cells by stage class per site; steps
// between hold the fill value.  The records are compressed (shuffle and
// deflate) and chunked 512 steps at a time; the fields are chunked one step
// and one class or type at a time, the counts compressed by default
// (NetcdfRun::fields_deflate).  Global attributes carry every resolved
// parameter under the name `check` prints, the seed, the program and its
// build, the start time and how and when the run ended.
//
// The file grows as FILE.part and is renamed to FILE when the run ends
// (however it ends, interrupted included): a FILE is always a whole file,
// and a killed run leaves FILE.part.  A run with checkpoints closes FILE.part
// at every checkpoint's step before the checkpoint is written and keeps it
// as FILE.part.STEP, a piece no later write touches; the next steps go to
// a new FILE.part, and the pieces are joined into FILE when the run ends.
// A killed run's FILE.part may be damaged (the HDF5 library rewrites its
// index in place), but the pieces up to its last checkpoint are whole: a
// run resumed from that checkpoint takes them over, drops FILE.part and
// writes the rest exactly as the uninterrupted run would.  Without pieces
// a resumed run continues FILE (or FILE.part): it copies the steps up to
// the checkpoint's into a new file.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "io/background_writer.h"
#include "io/manifest.h"
#include "model/params.h"
#include "sim/sim.h"

namespace plasmosim {

// Keeps the HDF5 library from closing at the program's exit the files that
// were left open: a file whose writing failed (a full disk) cannot be closed
// cleanly, and the library's own clean-up would try again and crash.  Every
// writer of a NetCDF file calls it before it opens one, and closes what it
// opened itself.
void keep_hdf5_out_of_exit();

// The stage classes of the per-site infected cells: stages (steps since
// infection) 1..14, 15..28, ..., 687..700.
inline constexpr int kStageClassWidth = 14;
inline constexpr int kStageClasses = 50;

// The live infected cells of every site by stage class: out[c * sites + site]
// for class c = 0..kStageClasses-1 (stage 0 is not counted).
void infected_by_stage_class(const State& S, std::vector<int32_t>& out);

struct NetcdfRun {
  std::string path;  // FILE
  const ParamSet* params = nullptr;
  uint64_t seed = 0;
  std::string param_file;
  std::vector<std::string> command_line;
  Overrides overrides;
  std::string start_time;    // ISO 8601, UTC
  int32_t fields_every = 0;  // 0: no lattice fields
  // The deflate level of the lattice fields: 1 (the default) compresses the
  // counts (free parasites, cells, infected cells: nearly all 0, coded in
  // one pass by deflate_sparse), and stores glucose and lactate as they
  // are (deflate only halves them, at ten times the cost); 2-9 compress
  // all of them at that level; 0 stores all as they are.
  int fields_deflate = 1;
  // Continue FILE (or FILE.part) from the restored state's step.
  bool resume = false;
  std::string resumed_from;  // the checkpoint
  // The steps of the checkpoints (every N): the model waits there until
  // the file holds the step on the disk, so that a killed run's FILE.part
  // reaches its last checkpoint.  0: never.
  int32_t sync_every = 0;
  // More text attributes (a sweep's run id).
  std::vector<std::pair<std::string, std::string>> attributes;
  // The build and the end time the file records: this program's build and
  // the time the run ends when not given.  Given ones make the same run
  // write the same bytes anywhere, at any time.
  std::optional<BuildInfo> build;
  std::string end_time;  // ISO 8601, UTC
};

// The writing runs on a thread of its own (io/background_writer.h): the
// model hands each step's record (and, at a snapshot step, a copy of the
// fields) over and goes on; it waits only when two snapshots, or 256 steps,
// are still being written.  An output fault of that thread ends the run at
// the model's next step (OutputError).
class NetcdfWriter : public Observer {
 public:
  // Checks that FILE can be written: InputError when a run from the start
  // would replace a FILE that exists (a finished run's file is never
  // overwritten).
  explicit NetcdfWriter(NetcdfRun r);
  ~NetcdfWriter() override;
  NetcdfWriter(const NetcdfWriter&) = delete;
  NetcdfWriter& operator=(const NetcdfWriter&) = delete;

  static std::string part_path(const std::string& path) { return path + ".part"; }
  // The piece of the steps up to `step`, closed at that checkpoint.
  static std::string piece_path(const std::string& path, int32_t step) {
    return part_path(path) + "." + std::to_string(step);
  }
  // The pieces FILE.part.STEP there are, by step.
  static std::vector<std::pair<int32_t, std::string>> pieces(const std::string& path);

  // A resumed run: the steps up to the restored state's step are taken over
  // from FILE.part or FILE (InputError when that file is of another run, or
  // its record of that step differs from the state).
  void on_setup(const State& S) override;
  void on_start(const State& S) override;
  void on_step(const State& S, int32_t step) override;
  // The end attributes; the file is closed and renamed to FILE.
  void on_end(const State& S, const RunEnd& e) override;
  // Whether this is a copy of the writer in a process forked from the one
  // that made it: every call above then refuses (OutputError), and the copy
  // leaves the file to the process that writes it.
  bool forked_copy() const;

 private:
  struct Record;
  struct Snapshot;
  struct Slots;
  void set_shape(const State& S);
  void create(const std::string& file);
  bool take_over_pieces(const State& S);
  void take_over(const State& S, const std::string& from);
  // Appends the first `n` records of the open file `in` (of this run) to
  // the file being written.
  void append(int in, const std::string& from, size_t n, const std::vector<int32_t>& steps);
  void close_piece(int32_t step);
  void join_pieces();
  void drop_stale_temporaries();
  void start_writing();
  void hand_over(const State& S, int32_t step);
  void write(const Record& rec);
  // The `planes` planes (y, x) of `size` bytes a value at `data` as the
  // chunks of record `record` of an HDF5 dataset of deflated planes.  With
  // `at` (deflate level 1 only), the values at the `count` indices at[]
  // (ascending, distinct, from `data`) are the only ones that can be other
  // than 0.
  void put_planes(int64_t dataset, size_t record, const void* data, size_t planes, size_t size,
                  const int32_t* at = nullptr, size_t count = 0);

  NetcdfRun r_;
  std::string work_;  // the file being written
  int nc_ = -1;
  size_t next_ = 0;  // index of the next record
  int nsubs_ = 0, nclas_ = 0, ntypes_ = 0, ngrid_ = 0;
  int32_t resumed_step_ = -1;
  std::vector<std::string> pieces_;  // the closed pieces, in order
  // Variable ids.
  int v_time_ = -1, v_step_ = -1;
  std::vector<int> v_rec_;  // Npt, Ninft, Nfreep, Iperci, Iperc0..5, Ctot0..Nsubs
  int v_glucose_ = -1, v_lactate_ = -1, v_parasites_ = -1, v_cells_ = -1, v_infected_ = -1;
  std::vector<double> dbuf_;
  std::vector<int32_t> ibuf_;
  std::vector<int32_t> counts_;  // the infected cells by stage class: all 0 between writes
  std::vector<uint64_t> marks_;  // a bit per entry of counts_: all 0 between writes
  std::vector<int32_t> set_;     // the entries of counts_ set, ascending
  // The HDF5 datasets of the free parasites, the cells and the infected
  // cells, when their chunks are deflated here (-1: written through the
  // NetCDF library).
  int64_t h5_parasites_ = -1, h5_cells_ = -1, h5_infected_ = -1;
  std::vector<unsigned char> chunk_;  // a deflated chunk
  bool ended_ = false;

  // The records and snapshots handed to the writing thread, each reused
  // once the job that wrote it has run; then the thread.  A copy of the
  // run made by fork leaves the file and the thread alone.
  std::unique_ptr<Slots> slots_;
  BackgroundWriter bg_;
};

}  // namespace plasmosim
