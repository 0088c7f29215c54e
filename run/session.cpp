/*
 * Joins a simulation state and its outputs into one run and drives it from set-up or checkpoint to
 * its end. The constructor links the outputs in one fan-out list, whose order decides who sees a
 * step first; start() must follow before advance() or run(). Once end_ is set, advance() returns
 * it and interrupt() does nothing. Output errors while starting, advancing or interrupting go
 * through output_fault(), so that the manifest can record them before the caller gets them.
 */
#include "run/session.h"

#include <limits>
#include <new>
#include <stdexcept>

#include "io/atomic_file.h"
#include "io/csv.h"
#include "io/manifest.h"
#include "model/errors.h"
#include "model/seeds.h"
#include "run/progress.h"

namespace plasmosim {

std::string setup_stop_reason(const std::string& what) { return "at set-up: " + what; }

Session::Session(const ParamSet& ps, SessionOptions opt, std::unique_ptr<MediaOutputs> outputs)
    : ps_(ps), opt_(std::move(opt)), S_(std::make_unique<State>()), media_(std::move(outputs)) {
  if (opt_.threads > 0) S_->set_threads(opt_.threads);

  // A checkpoint to continue, read first when it decides the pictures.
  if (!opt_.resume.empty() && opt_.pictures_if_saved) {
    // Kept in ck_ for the restore below, so the file is read once; the sections found overrule
    // opt_.pictures either way.
    ck_ = read_checkpoint(opt_.resume);
    bool saved = false;
    for (const auto& [tag, bytes] : ck_->sections) saved |= tag == "pictures";
    opt_.pictures = saved;
  }

  // The pictures, as the observers' first: the frames, the movie and the
  // checkpoints of a step see that step's pictures.
  if (opt_.pictures || !opt_.frames.empty() || !opt_.movie.path.empty())
    for (Observer* o : media("the pictures").open_pictures(ps_, opt_)) add(o);

  // What writers of these files killed before left behind.
  if (!opt_.checkpoint.empty()) remove_stale_temporaries(opt_.checkpoint);
  if (!opt_.csv.empty() && opt_.manifest && !special_file(opt_.csv))
    remove_stale_temporaries(ManifestWriter::path_for(opt_.csv));

  if (!opt_.resume.empty()) {
    if (!ck_) ck_ = read_checkpoint(opt_.resume);
    // Must precede identity(), which takes in opt_.seed: the check would otherwise use the seed
    // the options came with.
    if (opt_.seed_of_checkpoint) opt_.seed = ck_->id.seed;
    check_identity(*ck_, identity());
    restore_checkpoint(*ck_, ps_.p, *S_);
    resumed_ = true;
    resumed_step_ = ck_->step;
  }

  if (!opt_.csv.empty()) {
    if (resumed_) prepare_resumed_csv(opt_.csv, *S_);
    csvw_ = std::make_unique<CsvWriter>(opt_.csv, resumed_);
    add(csvw_.get());
  }
  add(opt_.record);
  if (!opt_.netcdf.empty()) {
    NetcdfRun r;
    r.path = opt_.netcdf;
    r.params = &ps_;
    r.seed = opt_.seed;
    r.param_file = opt_.param_file;
    r.command_line = opt_.command_line;
    r.overrides = opt_.overrides;
    r.start_time = utc_now();
    r.fields_every = opt_.fields_every;
    r.fields_deflate = opt_.fields_deflate;
    r.resume = resumed_;
    r.resumed_from = opt_.resume;
    if (!opt_.checkpoint.empty()) r.sync_every = opt_.checkpoint_every;
    add(media("a NetCDF file").open_netcdf(std::move(r)));
  }
  add(opt_.progress);
  if (!opt_.checkpoint.empty()) {
    ckw_ = std::make_unique<CheckpointWriter>(opt_.checkpoint, opt_.checkpoint_every, identity(), sections());
    add(ckw_.get());
  }
  if (!opt_.csv.empty() && opt_.manifest) {
    ManifestRun m;
    m.command_line = opt_.command_line;
    m.param_file = opt_.param_file;
    m.params = &ps_;
    m.overrides = opt_.overrides;
    m.seed = opt_.seed;
    m.csv = opt_.csv;
    if (resumed_) {
      m.resumed_from = opt_.resume;
      m.resumed_step = resumed_step_;
    }
    m.start_time = utc_now();
    manifest_ = std::make_unique<ManifestWriter>(m);
    manifest_->write_start();
    add(manifest_.get());
  }
  for (Observer* o : opt_.watch) add(o);
  cancel_.after = opt_.stop_after;
  // Last, so that the flag is set after the other observers have had the step; open_netcdf()
  // counts on this place when it inserts before the final entry.
  add(&cancel_);
}

Session::~Session() = default;

void Session::add(Observer* o) {
  if (o) fan_.list.push_back(o);
}

MediaOutputs& Session::media(const char* what) {
  if (!media_) throw std::logic_error(std::string("a session asked for ") + what + " without media_outputs()");
  return *media_;
}

RunIdentity Session::identity() const { return run_identity(ps_, opt_.seed); }

std::vector<CheckpointSection> Session::sections() {
  return media_ ? media_->sections() : std::vector<CheckpointSection>{};
}

// end_ is set before the observers are told, so the run counts as ended even if one of them
// throws.
void Session::finish(const RunEnd& e) {
  end_ = e;
  fan_.on_end(*S_, e);
}

// Call only from inside a catch block: the bare throw passes on the exception being handled. A
// failure to write the manifest is swallowed, so the caller sees the first error.
void Session::output_fault(const OutputError& x) {
  if (manifest_) {
    RunEnd e;
    e.kind = EndKind::OutputFault;
    e.step = S_->step;
    e.reason = x.what();
    try {
      manifest_->write_end(e);
    } catch (const std::exception&) {
      // The manifest's own disk is full: it keeps its null end fields.
    }
  }
  throw;
}

void Session::start() {
  try {
    start_outputs();
  } catch (const OutputError& x) {
    output_fault(x);
  }
}

// A resumed run skips setup(), so on_setup is sent by hand, and before the saved sections are
// loaded into the outputs. A fresh run needs its seed applied before setup() gets the random
// state.
void Session::start_outputs() {
  State& S = *S_;
  if (resumed_) {
    fan_.on_setup(S);
    restore_sections(*ck_, sections());
    ck_.reset();
    if (opt_.progress) opt_.progress->begin(S.step);
    // The run this continues had already ended there.
    if (S.Nsort > S.Nsortmax) {
      RunEnd e;
      e.kind = EndKind::OutputLimit;
      e.step = S.step;
      return finish(e);
    }
  } else {
    apply_seed(S.rs, opt_.seed);
    try {
      setup(S, ps_.p, &fan_);
    } catch (const Stop& stop) {
      RunEnd e;
      e.kind = EndKind::Stopped;
      e.reason = setup_stop_reason(stop.what());
      return finish(e);
    }
  }
  // The Cancel observer acts only on steps made, so a limit already reached is caught here:
  // stop_after 0 ends after set-up, and 200 ends a run resumed at step 300 at once.
  if (opt_.stop_after >= 0 && S.step >= opt_.stop_after) {
    RunEnd e;
    e.kind = EndKind::Interrupted;
    e.step = S.step;
    finish(e);
  }
}

// Makes up to `n` steps; an empty result means the run has not ended. `around` takes the place of
// the fan-out list, so it must pass events on to it for the outputs and the Cancel observer to
// work.
std::optional<RunEnd> Session::advance(int64_t n, const std::atomic<bool>* cancel, Observer* around) {
  if (end_) return end_;
  // The loop reads the Cancel observer's flag; a flag of the caller's is
  // watched by it, after every other observer of the step.
  if (cancel && cancel != &cancel_.flag) cancel_.watch.assign({cancel});
  const std::atomic<bool>* flag = &cancel_.flag;
  std::optional<RunEnd> e;
  try {
    e = plasmosim::advance(*S_, n, around ? around : &fan_, flag);
  } catch (const OutputError& x) {
    output_fault(x);
  }
  if (e) end_ = e;
  return e;
}

RunEnd Session::run(const std::atomic<bool>* cancel, Observer* around) {
  // With the largest count as its limit the loop is taken to return only with an end, hence the
  // unchecked dereference.
  return *advance(std::numeric_limits<int64_t>::max(), cancel, around);
}

void Session::interrupt() {
  if (end_) return;
  RunEnd e;
  e.kind = EndKind::Interrupted;
  e.step = S_->step;
  try {
    finish(e);
  } catch (const OutputError& x) {
    output_fault(x);
  }
}

// Adds a NetCDF file to a run under way. The writer joins the list only once on_start has
// succeeded, so a failure leaves no dangling pointer there; if the run has already ended, it gets
// on_end at once.
void Session::open_netcdf(NetcdfRun r) {
  if (netcdf()) throw OutputError(r.path + ": the run is already written to " + opt_.netcdf);
  const std::string path = r.path;
  Observer* w = media("a NetCDF file").open_netcdf(std::move(r));
  try {
    w->on_start(*S_);
  } catch (...) {
    media_->release_netcdf();
    throw;
  }
  opt_.netcdf = path;
  // Among the outputs, before the Cancel observer.
  fan_.list.insert(fan_.list.end() - 1, w);
  if (end_) w->on_end(*S_, *end_);
}

void Session::release_netcdf() {
  if (!netcdf()) return;
  // Out of the list before the writer is destroyed, or the next event would reach a dead object.
  std::erase(fan_.list, static_cast<Observer*>(netcdf()));
  media_->release_netcdf();
}

// Turns an exception into an exit code and message; `e` must not be null. The std::exception
// handler stays last because it would also catch std::bad_alloc, whose text is replaced by
// `memory`.
Failure failure_of(const std::exception_ptr& e, const std::string& program, const std::string& memory) {
  try {
    std::rethrow_exception(e);
  } catch (const Stop& s) {
    return {kExitStopped, std::string(kStopNotice) + "\n" + s.what()};
  } catch (const InputError& x) {
    return {kExitRefused, program + ": " + x.what()};
  } catch (const OutputError& x) {
    return {kExitOutputFault, program + ": " + x.what()};
  } catch (const std::bad_alloc&) {
    // What the memory checks before the run could not foresee.
    return {kExitRefused, program + ": " + memory};
  } catch (const std::exception& x) {
    return {kExitRefused, program + ": " + x.what()};
  }
}

}  // namespace plasmosim
