// One run: its state, its outputs and how it goes from set-up (or a
// checkpoint) to its end.  The command line, the desktop program, the Python
// module and the runs of a sweep each make a Session and only add what is
// their own (options, windows, a record in memory, a summary).
#pragma once
#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "io/checkpoint.h"
#include "io/netcdf.h"
#include "model/params.h"
#include "model/state.h"
#include "pictures/movie.h"
#include "run/observers.h"
#include "sim/sim.h"

namespace plasmosim {

class CsvWriter;
class ManifestWriter;
class Progress;
struct OutputError;
namespace display {
class Pictures;
}  // namespace display
class Session;

struct SessionOptions {
  uint64_t seed = 0;  // the replicate (0: the model's run)
  int threads = 0;    // the lattice workers (0: the model's choice)
  // Continue the run saved in this checkpoint file (empty: from set-up),
  // with `seed`, or with the seed it was written with when
  // seed_of_checkpoint.
  std::string resume;
  bool seed_of_checkpoint = false;
  // Draw the seven pictures (also made when frames or a movie are asked).
  // On resuming, the checkpoint must hold them, unless pictures_if_saved:
  // then they are drawn when it holds them and left out when not.
  bool pictures = false;
  bool pictures_if_saved = false;
  // Copies of the pictures besides the run's own, for the memory check (the
  // frames and the movie each add one).
  int picture_copies = 0;
  std::string frames;  // a folder for the PNG files
  int frames_every = 1;
  display::MovieOptions movie;  // none when its path is empty
  // A CSV file of the steps, and its manifest beside it unless !manifest.
  std::string csv;
  bool manifest = true;
  // A record of the steps of the caller's own (a sweep's CSV, a record in
  // memory); it takes the CSV file's place among the observers.
  Observer* record = nullptr;
  std::string netcdf;
  int32_t fields_every = 0;
  int fields_deflate = 1;
  std::string checkpoint;
  int32_t checkpoint_every = 0;
  int32_t stop_after = -1;  // end the run after this step, as interrupted (-1: never)
  Progress* progress = nullptr;
  // Observers of the caller's, after the outputs (before the Cancel).
  std::vector<Observer*> watch;
  // What the manifest and the NetCDF file record of the run.
  std::string param_file;
  std::vector<std::string> command_line;
  Overrides overrides;
};

// The reason a stop at set-up gives: the model's reason after "at set-up: ".
std::string setup_stop_reason(const std::string& what);

// The outputs of a run that need the pictures' and the NetCDF file's
// libraries: the pictures, their frames and movie, the NetCDF file.  A
// caller that asks for any of them gives the session media_outputs()
// (run/media.h); one that never does (a sweep's runs) links and loads none
// of those libraries.
class MediaOutputs {
 public:
  virtual ~MediaOutputs() = default;
  // The pictures (their memory checked beside the tables), the frame
  // writer and the movie as the options ask, in that order.
  virtual std::vector<Observer*> open_pictures(const ParamSet& ps, const SessionOptions& opt) = 0;
  // A NetCDF file; its observer.
  virtual Observer* open_netcdf(NetcdfRun r) = 0;
  virtual void release_netcdf() = 0;
  virtual display::Pictures* pictures() = 0;
  virtual display::MovieWriter* movie() = 0;
  virtual NetcdfWriter* netcdf() = 0;
  virtual std::vector<CheckpointSection> sections() = 0;
};

class Session {
 public:
  // Checks what the run needs (the memory of the pictures; a checkpoint to
  // resume: read, checked against the parameters and restored), opens its
  // outputs and starts the manifest; nothing runs yet.  InputError or
  // OutputError when that cannot be done.  `media` makes the pictures,
  // frames, movie and NetCDF file the options ask for (std::logic_error
  // when they ask for one without it).
  Session(const ParamSet& ps, SessionOptions opt, std::unique_ptr<MediaOutputs> media = nullptr);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Sets up the culture (the observers' on_setup, then on_start), or, for a
  // resumed run, hands the restored state to the observers.  A stop of the
  // model at set-up ends the run (Stopped, step 0); so does a resumed run
  // that had already ended, or one already past stop_after.
  void start();

  // Up to n steps, as sim's advance (nullopt: the run goes on), the events
  // going to the observers, or to `around` when given (which must pass them
  // on to observers()).  Ends the run after the step under way when
  // `cancel` (or the Cancel observer's flag) is set.
  std::optional<RunEnd> advance(int64_t n, const std::atomic<bool>* cancel = nullptr, Observer* around = nullptr);
  // The rest of the run.
  RunEnd run(const std::atomic<bool>* cancel = nullptr, Observer* around = nullptr);
  // Ends a run that has not ended here, as interrupted after the last step
  // made (a Python simulation closed before its end); nothing when ended.
  void interrupt();

  bool ended() const { return end_.has_value(); }
  const RunEnd& end() const { return *end_; }
  bool resumed() const { return resumed_; }
  int32_t resumed_step() const { return resumed_step_; }

  State& state() { return *S_; }
  const State& state() const { return *S_; }
  const ParamSet& params() const { return ps_; }
  const SessionOptions& options() const { return opt_; }
  Fanout& observers() { return fan_; }
  // The flag that ends the run after its step (stop_after, or set directly).
  std::atomic<bool>& cancel_flag() { return cancel_.flag; }
  Cancel& cancel() { return cancel_; }

  display::Pictures* pictures() { return media_ ? media_->pictures() : nullptr; }
  const display::Pictures* pictures() const { return media_ ? media_->pictures() : nullptr; }
  display::MovieWriter* movie() { return media_ ? media_->movie() : nullptr; }
  CheckpointWriter* checkpoint_writer() { return ckw_.get(); }
  // The parts of the run besides the model that a checkpoint carries.
  std::vector<CheckpointSection> sections();
  RunIdentity identity() const;

  // A NetCDF file of the run from step 0 on, opened after start() and
  // before the first step; finished when the run ends (at once when it has).
  void open_netcdf(NetcdfRun r);
  NetcdfWriter* netcdf() { return media_ ? media_->netcdf() : nullptr; }
  // Leaves the NetCDF file without finishing it (a copy made by fork leaves
  // it to the process that writes it).
  void release_netcdf();

 private:
  void finish(const RunEnd& e);
  void start_outputs();
  // In the handler of an output fault `x` that ends the run: records the
  // end in the run's manifest, when the manifest can still be written, and
  // rethrows the fault.
  [[noreturn]] void output_fault(const OutputError& x);
  void add(Observer* o);
  MediaOutputs& media(const char* what);

  ParamSet ps_;
  SessionOptions opt_;
  std::unique_ptr<State> S_;
  std::optional<Checkpoint> ck_;
  bool resumed_ = false;
  int32_t resumed_step_ = 0;
  std::unique_ptr<MediaOutputs> media_;
  std::unique_ptr<CsvWriter> csvw_;
  std::unique_ptr<CheckpointWriter> ckw_;
  std::unique_ptr<ManifestWriter> manifest_;
  Cancel cancel_;
  Fanout fan_;
  std::optional<RunEnd> end_;
};

// How an error that ends a command is told: its exit status and the text
// for standard error (a stop: the stop notice and the reason; anything else
// after `program`'s name).  `memory`: what a std::bad_alloc says, after the
// name (e.g. "FILE: the run needs more memory than this machine gives it").
struct Failure {
  int status = 0;
  std::string text;
};
Failure failure_of(const std::exception_ptr& e, const std::string& program, const std::string& memory);

}  // namespace plasmosim
