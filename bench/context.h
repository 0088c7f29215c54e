// The culture the pass benchmarks work on, built once: the large scenario
// advanced by a few steps, its pictures, and the draws of one of its steps.
#pragma once
#include <memory>

#include "bench/floors.h"
#include "sim/sim.h"
#ifdef PLASMOSIM_BENCH_PICTURES
#include "pictures/pictures.h"
#endif

namespace plasmosim::bench {

struct Context {
  std::unique_ptr<State> S;
#ifdef PLASMOSIM_BENCH_PICTURES
  std::unique_ptr<display::Pictures> pictures;
#endif
  DrawCounts draws;                     // of the last warm-up step
  VisitLines lines;                     // of one step's visits after the warm-up
  std::unique_ptr<RandomLines> random;  // the random-access floor of those lines
  int ahead = 0;                        // its best prefetch distance
};

// The threads of the passes' culture (0: the model's choice); set before
// the first call of context().
extern int g_pass_threads;
// The pass benchmarks on the sweeps' plain bodies, not their AVX2 ones (--plain).
extern bool g_pass_plain;
// The visits and turns benchmarks on the plain visit loop, without its
// look-ahead (--plain-visits).
extern bool g_visits_plain;

Context& context();

void register_pass_benchmarks();

}  // namespace plasmosim::bench
