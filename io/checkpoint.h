// Checkpoints: the whole state of a run in one file, to continue it later
// exactly as if it had never stopped.
//
// A checkpoint holds every table of the model (only the records in use),
// every random stream, ACTUAL's private values, the order of the medium
// planes, the step, and the state of any other part of the run that a later
// step depends on (the pictures), each as a named section.  The file starts
// with a magic text and a format version, carries the resolved parameters
// and the seed of the run that wrote it, and ends with a checksum of all that
// precedes it.  It is written atomically: a temporary file beside it,
// flushed and synced, then renamed over the old one.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "io/atomic_file.h"
#include "io/binio.h"
#include "model/params.h"
#include "model/state.h"
#include "sim/sim.h"

namespace plasmosim {

inline constexpr char kCheckpointMagic[8] = {'P', 'L', 'A', 'S', 'M', 'O', 'C', 'K'};
inline constexpr uint32_t kCheckpointVersion = 1;

// Another part of the run whose state travels in the checkpoints (the
// pictures): saved after the model at every checkpoint, restored on resume.
// `save` may be called more than once for one checkpoint (the length of its
// bytes is learnt first) and must write the same bytes each time; `load`
// reads them all back.
struct CheckpointSection {
  std::string tag;
  std::function<void(BinWriter&)> save;
  std::function<void(BinReader&)> load;
};

// What makes two runs the same run: the resolved parameters (after any
// overrides, as name and value text in file order), the seed and the record
// capacity.
struct RunIdentity {
  uint64_t seed = 0;
  int32_t record_capacity = kBaseRecords;
  std::vector<std::pair<std::string, std::string>> params;
};

// A record capacity of 0 is the record table the parameters need.
RunIdentity run_identity(const ParamSet& ps, uint64_t seed, int32_t record_capacity = 0);

// The value of a parameter entry as text: integers in full, reals in the
// shortest form that reads back to the same 4-byte real.
std::string entry_value_text(const ParamEntry& e);

// 64-bit FNV-1a.
uint64_t fnv1a64(const void* data, size_t n, uint64_t h = 0xCBF29CE484222325ull);

// The complete checkpoint file for state S.
std::string checkpoint_bytes(const State& S, const RunIdentity& id, const std::vector<CheckpointSection>& extra = {});

// The same bytes written to `path` atomically (as write_file_atomic), the
// model's tables streamed from the state to the file: no copy of the state
// is made in memory.
void write_checkpoint(const std::string& path, const State& S, const RunIdentity& id,
                      const std::vector<CheckpointSection>& extra = {});

// A checkpoint read from a file and checked (magic, version, length,
// checksum), not yet applied.
struct Checkpoint {
  std::string path;
  RunIdentity id;
  int32_t step = 0;
  std::string model;                                          // the model's part
  std::vector<std::pair<std::string, std::string>> sections;  // tag, bytes
};

// Reads and checks a checkpoint file; InputError naming the file when it is
// missing, truncated, damaged, from another format version or not one at all.
Checkpoint read_checkpoint(const std::string& path);
Checkpoint parse_checkpoint(const std::string& bytes, const std::string& path);

// Refuses (InputError) a checkpoint written for another run, naming the
// first parameter that differs.
void check_identity(const Checkpoint& c, const RunIdentity& now);

// Restores the model into a fresh state S for the parameters `p` of this run
// (which must be those of the run that wrote it).  InputError when the data
// do not fit the parameters or break the model's invariants.
void restore_checkpoint(const Checkpoint& c, const Params& p, State& S);

// Then restores every section of `extra` from the section of the same tag;
// InputError when one is missing or cannot be read.  Sections of the file
// that this run does not ask for are left aside.
void restore_sections(const Checkpoint& c, const std::vector<CheckpointSection>& extra);

// Makes the CSV file of a resumed run ready for the rows after the
// checkpoint's step.  A missing or empty file gets the header; a CSV of this
// run keeps its header and rows up to the checkpoint's step (the row of that
// step must be the checkpoint's own), and anything after it (rows an
// interrupted run wrote past its last checkpoint) is cut away.  InputError
// when the file is not this run's CSV, OutputError when it cannot be
// written.
void prepare_resumed_csv(const std::string& path, const State& S);

// Writes a checkpoint every `every` steps (when every > 0), and once more
// when the run is interrupted after a step that had none.
class CheckpointWriter : public Observer {
 public:
  CheckpointWriter(std::string path, int32_t every, RunIdentity id, std::vector<CheckpointSection> extra = {});
  void on_step(const State& S, int32_t step) override;
  void on_end(const State& S, const RunEnd& e) override;
  void write(const State& S);
  int32_t last_written() const { return last_; }

 private:
  std::string path_;
  int32_t every_;
  RunIdentity id_;
  std::vector<CheckpointSection> extra_;
  int32_t last_ = -1;
};

}  // namespace plasmosim
