// One run of a sweep, made exactly as `plasmosim --headless --set ...
// --seed N --csv FILE` makes it, and what the sweep's summary keeps of it.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>

#include "model/params.h"
#include "sim/sim.h"

namespace plasmosim::sweep {

struct Result {
  EndKind kind = EndKind::Completed;
  int32_t end_step = 0;
  std::string reason;  // what stopped the model, for kind Stopped
  // The population at the end of the run.
  int32_t Npt = 0, Ninft = 0, Nfreep = 0;
  // The highest parasitaemia of the recorded steps (step 0 included) and the
  // first step that reached it.
  int32_t peak_Iperci = 0, peak_step = 0;
  double wall_seconds = 0;
  std::string start_time, end_time;  // ISO 8601, UTC
};

// Seeds the streams, sets up and runs the model with `csv` (a CsvWriter, or
// CsvText) and `watch` (may be null) observing.  A stop of the model, at
// set-up or in a step, ends the run with kind Stopped.  `cancel`, when set,
// ends the run after the step under way (kind Interrupted).  Errors of the
// observers (a CSV that cannot be written) are passed on.  `threads`: of
// the lattice sweeps (1 or 2); 0 lets the model choose.
Result run_one(const Params& p, uint64_t seed, Observer& csv, Observer* watch = nullptr,
               const std::atomic<bool>* cancel = nullptr, int threads = 0);

// A result as text to send to another process, and back; decode_result
// throws InputError for a text that is not one.
std::string encode_result(const Result& r);
Result decode_result(const std::string& text);

// The per-step record of a run kept in memory: the same bytes CsvWriter
// writes to a file.
struct CsvText : Observer {
  std::string text;
  void on_start(const State& S) override;
  void on_step(const State& S, int32_t step) override;
};

}  // namespace plasmosim::sweep
