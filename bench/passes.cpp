// Micro-benchmarks of each per-step pass on the large culture, and the two
// floors they are compared with.  Every pass runs on a culture advanced by
// a few steps, so the medium and the population have the shape of a run.
#include <benchmark/benchmark.h>

#include "bench/context.h"
#include "bench/floors.h"
#include "bench/pass_bytes.h"
#include "medium/medium.h"
#include "model/tables.h"

namespace plasmosim::bench {

namespace {

void set_bytes(benchmark::State& st, const PassBytes& b) {
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * static_cast<int64_t>(b.total()));
}

// A. Diffusion of glucose and lactate.
void BM_Diffusion(benchmark::State& st) {
  State& S = *context().S;
  for ([[maybe_unused]] auto _ : st) diffuse(S);
  set_bytes(st, diffusion_bytes(S));
}

// B. Recount of the totals and of the free parasites.
void BM_Recount(benchmark::State& st) {
  State& S = *context().S;
  for ([[maybe_unused]] auto _ : st) recount(S);
  set_bytes(st, recount_bytes(S));
}

// C. Ageing of the free parasites (on a copy of the medium, since it passes
// the planes along and empties the oldest class).
void BM_Ageing(benchmark::State& st) {
  Context& c = context();
  State& S = *c.S;
  const int32_t keep = S.Nfreep;
  const double ctot0 = S.Ctot[0];
  for ([[maybe_unused]] auto _ : st) {
    S.Nfreep = INT32_MAX;  // ageing runs whatever the classes hold
    age_parasites(S);
  }
  S.Nfreep = keep;
  S.Ctot[0] = ctot0;
  set_bytes(st, ageing_bytes(S));
}

// D. A renewal step's stirring of every field.
void BM_Stirring(benchmark::State& st) {
  State& S = *context().S;
  const int32_t step = S.Kmed != 0 ? S.Kmed : 1;
  const int32_t kmed = S.Kmed;
  if (kmed == 0) S.Kmed = 1;
  for ([[maybe_unused]] auto _ : st) renew(S, step);
  S.Kmed = kmed;
  set_bytes(st, stirring_bytes(S));
}

// The model side of the step output: the composition and the rebuild of the
// per-site free parasites from the classes.
void BM_CparRebuild(benchmark::State& st) {
  State& S = *context().S;
  const int32_t nsort = S.Nsort;
  for ([[maybe_unused]] auto _ : st) {
    S.Nsort = 20;  // a drawing step
    SORTID(S, S.step);
  }
  S.Nsort = nsort;
  set_bytes(st, cpar_bytes(S));
}

#ifdef PLASMOSIM_BENCH_PICTURES
// The drawing side of the step output: the four lattice pictures, the curves
// and the histogram.
void BM_Pictures(benchmark::State& st) {
  Context& c = context();
  State& S = *c.S;
  for ([[maybe_unused]] auto _ : st) c.pictures->on_step(S, S.step);
  set_bytes(st, pictures_bytes(S));
}
#endif

// The individuals' turns of a step, per visit: with the listing and shuffle
// (`listing`) or alone (the visit loop: what the random-access floor's lines
// are counted for).  Each iteration is a real step of the culture, the rest
// of it (ACTUAL, SORTID) untimed, so that every visit meets a medium and a
// population the run itself would give it; visiting the same culture again
// and again without the medium's step lets it drift (its glucose used up, its
// lactate piling up, its cells starving) into a state no run reaches.
void turns_of_steps(benchmark::State& st, bool listing) {
  State& S = *context().S;
  int64_t visits = 0;
  for ([[maybe_unused]] auto _ : st) {
    const int32_t s = S.step + 1;
    if (!listing) st.PauseTiming();
    const int32_t n = list_turns(S);
    if (!listing) st.ResumeTiming();
    visits += n;
    if (!visit_listed(S, s, n)) st.SkipWithError("the culture died out");
    st.PauseTiming();
    finish_step(S, s);
    st.ResumeTiming();
  }
  st.SetItemsProcessed(visits);
  st.counters["ns_per_visit"] =
      benchmark::Counter(static_cast<double>(visits), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_Visits(benchmark::State& st) { turns_of_steps(st, true); }
void BM_Turns(benchmark::State& st) { turns_of_steps(st, false); }

// The floors: a plain streaming pass over each pass's bytes, and the bare
// draws of one step of the large culture.
void BM_StreamFloor(benchmark::State& st, PassBytes (*bytes)(const State&)) {
  const PassBytes b = bytes(*context().S);
  stream_pass(b.read, b.write);  // buffers in place before timing
  for ([[maybe_unused]] auto _ : st) stream_pass(b.read, b.write);
  set_bytes(st, b);
}

void BM_StepStreamFloor(benchmark::State& st) {
  const PassBytes b = step_bytes(*context().S, false);
  stream_pass(b.read, b.write);
  for ([[maybe_unused]] auto _ : st) stream_pass(b.read, b.write);
  set_bytes(st, b);
}

// The cache lines one step's visits touch at random places, touched by a
// plain loop with its best prefetching.
void BM_RandomFloor(benchmark::State& st) {
  Context& c = context();
  for ([[maybe_unused]] auto _ : st) c.random->touch(c.ahead);
  st.counters["lines"] = static_cast<double>(c.random->lines());
  st.counters["ahead"] = c.ahead;
}

void BM_DrawFloor(benchmark::State& st) {
  const DrawCounts& d = context().draws;
  for ([[maybe_unused]] auto _ : st) benchmark::DoNotOptimize(replay_draws(d));
  st.counters["uniforms"] = static_cast<double>(d.total_uniforms());
  st.counters["normals"] = static_cast<double>(d.normals);
}

}  // namespace

void register_pass_benchmarks() {
  // Five short repetitions each; the summary takes the fastest.
  auto ms = [](benchmark::internal::Benchmark* b) {
    b->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.2)->Repetitions(5)->ReportAggregatesOnly(false);
  };
  ms(benchmark::RegisterBenchmark("pass/diffusion", BM_Diffusion));
  ms(benchmark::RegisterBenchmark("pass/recount", BM_Recount));
  ms(benchmark::RegisterBenchmark("pass/ageing", BM_Ageing));
  ms(benchmark::RegisterBenchmark("pass/stirring", BM_Stirring));
  ms(benchmark::RegisterBenchmark("pass/cpar_rebuild", BM_CparRebuild));
#ifdef PLASMOSIM_BENCH_PICTURES
  ms(benchmark::RegisterBenchmark("pass/pictures", BM_Pictures));
#endif
  ms(benchmark::RegisterBenchmark("pass/visits", BM_Visits));
  ms(benchmark::RegisterBenchmark("pass/turns", BM_Turns));
  ms(benchmark::RegisterBenchmark("floor/diffusion", BM_StreamFloor, diffusion_bytes));
  ms(benchmark::RegisterBenchmark("floor/recount", BM_StreamFloor, recount_bytes));
  ms(benchmark::RegisterBenchmark("floor/ageing", BM_StreamFloor, ageing_bytes));
  ms(benchmark::RegisterBenchmark("floor/stirring", BM_StreamFloor, stirring_bytes));
  ms(benchmark::RegisterBenchmark("floor/cpar_rebuild", BM_StreamFloor, cpar_bytes));
#ifdef PLASMOSIM_BENCH_PICTURES
  ms(benchmark::RegisterBenchmark("floor/pictures", BM_StreamFloor, pictures_bytes));
#endif
  ms(benchmark::RegisterBenchmark("floor/step_bandwidth", BM_StepStreamFloor));
  ms(benchmark::RegisterBenchmark("floor/step_draws", BM_DrawFloor));
  ms(benchmark::RegisterBenchmark("floor/visit_lines", BM_RandomFloor));
}

}  // namespace plasmosim::bench
