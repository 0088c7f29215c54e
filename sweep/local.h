// Making the runs of a sweep on one machine, several at a time, and the
// progress of the sweep as a whole.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include "run/progress.h"
#include "sim/sim.h"
#include "sweep/output.h"
#include "sweep/plan.h"
#include "sweep/run.h"

namespace plasmosim::sweep {

// "runs 12/64  running 2  elapsed 0:00:10  left 0:00:43"; a negative
// `left` (nothing to go by yet) leaves the time left out.
std::string progress_text(size_t done, size_t total, size_t running, double elapsed, double left);

// The progress line of a sweep on a terminal: rewritten in place a few
// times a second.
class SweepProgress {
 public:
  // `total` runs, `before` of them complete from an earlier start.
  SweepProgress(std::FILE* out, int width, size_t total, size_t before);
  // `made` runs ended since the start, `running` under way, which together
  // have done `running_part` runs' worth of steps.
  void show(size_t made, size_t running, double running_part);
  void clear();

 private:
  StatusLine line_;
  size_t total_, before_;
  std::chrono::steady_clock::time_point t0_;
};

struct LocalOptions {
  unsigned jobs = 1;
  int threads = 0;                      // of each run's lattice sweeps; 0: the model chooses
  SweepProgress* progress = nullptr;    // null: no progress line
  std::atomic<bool>* cancel = nullptr;  // when set: the runs under way end after their step, no more start
};

struct Outcome {
  size_t total = 0;    // runs of the sweep
  size_t before = 0;   // complete from an earlier start, skipped
  size_t made = 0;     // made and recorded now
  size_t stopped = 0;  // of those, stopped by a failed check of the model
  bool interrupted = false;
};

// The pool that makes the runs of a sweep on one machine: `plasmosim
// sweep --jobs N` through run_local, and the Python package's sweeps.
struct PoolOptions {
  unsigned jobs = 1;                    // runs at a time, each in a thread of its own
  std::atomic<bool>* cancel = nullptr;  // when set: the runs under way end after their step, no more start
  // Called by the pool's own thread a few times a second and as the last
  // run ends: the runs ended (made, or stopped by the model), the runs
  // under way and how much of them is done (in runs).
  std::function<void(size_t ended, size_t running, double running_part)> progress;
};

struct PoolOutcome {
  size_t made = 0;           // runs that ended (completed, died out, stopped...), not cut short
  size_t stopped = 0;        // of those, stopped by a failed check of the model
  bool interrupted = false;  // a run was cut short by the cancel flag
};

// Makes run k (0 .. count-1) for each k, in that order, `jobs` at a time:
// make_run(k, watch, cut) with `watch` among its observers and `cut` as its
// cancel flag (run_one(p, seed, csv, &watch, &cut, ...)), which follows the
// run's steps and ends it after a step once the sweep is cancelled or given
// up.  The first error a run throws gives the sweep up (the runs under way
// end after their step) and is passed on once they have ended.
using PoolRun = std::function<Result(size_t k, Observer& watch, const std::atomic<bool>& cut)>;
PoolOutcome run_pool(size_t count, const PoolOptions& opt, const PoolRun& make_run);

// Makes the pending runs of `out`, `jobs` at a time, each in its own thread
// with its own state.  OutputError when an output file cannot be written
// (the runs under way are ended first; the first error is passed on).
Outcome run_local(const Plan& plan, Output& out, const LocalOptions& opt);

}  // namespace plasmosim::sweep
