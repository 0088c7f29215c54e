// What a run needs around the model: passing its events on to several
// observers, and ending it after a step when asked.
#pragma once
#include <atomic>
#include <cstdint>
#include <vector>

#include "sim/sim.h"

namespace plasmosim {

// Passes every event on to several observers, in the order listed (null
// entries are skipped).
struct Fanout : Observer {
  std::vector<Observer*> list;
  Fanout() = default;
  Fanout(std::initializer_list<Observer*> l) : list(l) {}
  void on_setup(const State& S) override;
  void on_start(const State& S) override;
  void on_step(const State& S, int32_t step) override;
  void on_end(const State& S, const RunEnd& e) override;
};

// Ends a run after its step: after step `after` (when 0 or more), or once
// any of the `watch` flags is set (a signal, a cancelled sweep, a sweep
// given up).  The run reads `flag`: run(S, obs, &cancel.flag), with this
// observer among obs.  Setting `flag` directly (the desktop program's window
// does) ends the run after the step under way too.
struct Cancel : Observer {
  int32_t after = -1;
  std::vector<const std::atomic<bool>*> watch;
  std::atomic<bool> flag{false};
  void on_step(const State& S, int32_t step) override;
};

}  // namespace plasmosim
