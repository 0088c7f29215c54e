// Making the runs of a sweep on one machine, several at a time, and the
// progress of the sweep as a whole.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>

#include "run/progress.h"
#include "sweep/output.h"
#include "sweep/plan.h"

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

// Makes the pending runs of `out`, `jobs` at a time, each in its own thread
// with its own state.  OutputError when an output file cannot be written
// (the runs under way are ended first; the first error is passed on).
Outcome run_local(const Plan& plan, Output& out, const LocalOptions& opt);

}  // namespace plasmosim::sweep
