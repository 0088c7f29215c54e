// Whole runs, each in a process of its own so that its peak memory is its
// own: the benchmark program starts itself again with --child.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "scenario/allocations.h"

namespace plasmosim::bench {

// Counted by the benchmark program's operator new while `g_counting` is set.
using scenario::g_allocations;
using scenario::g_counting;

struct WholeSpec {
  std::string scenario;                     // "standard", "large" or "scaled"
  int32_t ngrid = 0, cells = 0, steps = 0;  // for "scaled"
  bool pictures = false;
  int threads = 0;  // of the lattice sweeps; 0: the model's own choice
};

struct WholeResult {
  bool ok = false;
  std::string error;
  int32_t steps = 0;
  double seconds = 0;        // the time loop
  double cpu_seconds = 0;    // processor time of the time loop, all threads
  double setup_seconds = 0;  // reading, tables, initial culture
  int64_t visits = 0;
  uint64_t state_bytes = 0;  // State::bytes()
  uint64_t allocations = 0;  // in the time loop after its first step
  uint64_t first_step_allocations = 0;
  uint64_t peak_rss = 0;  // bytes
  int threads = 0;        // the lattice sweeps' threads the run used
  double steps_per_second() const { return seconds > 0 ? steps / seconds : 0; }
  double ns_per_visit() const { return visits > 0 ? seconds * 1e9 / static_cast<double>(visits) : 0; }
};

// Runs the described run in a child process (the best of `repeat` runs by time).
WholeResult run_whole(const WholeSpec& spec, int repeat = 1);

// The child's side: parses the arguments after --child, runs, prints the
// result line; returns the exit status.
int child_main(int argc, char** argv);

}  // namespace plasmosim::bench
