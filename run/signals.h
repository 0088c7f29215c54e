// SIGINT and SIGTERM during a run or a sweep: the first sets a flag (the run
// ends after the step under way, with a checkpoint when one is asked for);
// a second one ends the program at once.
#pragma once
#include <atomic>

namespace plasmosim {

// From now on SIGINT and SIGTERM set `flag` (a lock-free atomic, which a
// signal handler may set) and put back their default action.
void catch_signals(std::atomic<bool>* flag);
// Back to the default action.
void release_signals();
// The number of the last signal caught since catch_signals, or 0.
int caught_signal();

}  // namespace plasmosim
