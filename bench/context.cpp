/*
 * Builds the large culture on the first call and hands the same one to every later caller, after a
 * warm-up whose last step is run apart so that its draws can be counted. The thread and plain-body
 * switches are read only during that first call.
 */
#include "bench/context.h"

#include <cstdio>

#include "bench/pass_bytes.h"
#include "scenario/scenario.h"

namespace plasmosim::bench {

int g_pass_threads = 0;
bool g_pass_plain = false;
bool g_visits_plain = false;

Context& context() {
  static Context* c = [] {
    auto* ctx = new Context;
    constexpr int32_t kWarm = 10;
    std::fprintf(stderr, "setting up the large culture for the pass benchmarks (%d steps)...\n", kWarm);
#ifdef PLASMOSIM_BENCH_PICTURES
    ctx->pictures = std::make_unique<display::Pictures>();
    ctx->S = scenario::advanced(scenario::large(), kWarm - 1, ctx->pictures.get(), g_pass_threads);
#else
    ctx->S = scenario::advanced(scenario::large(), kWarm - 1, nullptr, g_pass_threads);
#endif
    State& S = *ctx->S;
    if (g_pass_plain) S.workers->set_avx2(false);
    if (g_visits_plain) S.workers->set_look_ahead(false);
    const Streams before = S.rs;
    run_step(S, kWarm);
#ifdef PLASMOSIM_BENCH_PICTURES
    ctx->pictures->on_step(S, kWarm);
#endif
    // Must come before count_visit_lines, which runs another round of visits on S and moves its
    // streams on.
    ctx->draws = count_draws(before, S.rs);
    ctx->lines = count_visit_lines(S);
    ctx->random = std::make_unique<RandomLines>(ctx->lines.total(), ctx->lines.span);
    ctx->ahead = ctx->random->best_ahead();
    return ctx;
  }();
  return *c;
}

}  // namespace plasmosim::bench
