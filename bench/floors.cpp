#include "bench/floors.h"

#include <stdexcept>
#include <vector>

namespace plasmosim::bench {

namespace {

std::vector<uint64_t> g_in, g_out;

uint32_t* seed_of(Streams& s, int k) {
  uint32_t* seeds[11] = {&s.Iseed, &s.destri, &s.iterac, &s.fluxind, &s.actual, &s.infect,
                         &s.inici, &s.menjad, &s.mort,   &s.movxy,   &s.sortid};
  return seeds[k];
}

// Draws from `from` until the seed is `to`.
uint64_t steps_between(uint32_t from, uint32_t to) {
  uint64_t n = 0;
  while (from != to) {
    from = from * 69069u + 1u;
    if (++n > (uint64_t{1} << 32)) throw std::runtime_error("draw count: the seed was never reached");
  }
  return n;
}

}  // namespace

void stream_pass(size_t read, size_t write) {
  const size_t nr = read / sizeof(uint64_t), nw = write / sizeof(uint64_t);
  if (g_in.size() < nr) g_in.assign(nr, 1);
  if (g_out.size() < nw) g_out.assign(nw, 0);
  uint64_t acc = 0;
  const uint64_t* in = g_in.data();
  for (size_t k = 0; k < nr; ++k) acc ^= in[k];
  uint64_t* out = g_out.data();
  for (size_t k = 0; k < nw; ++k) out[k] = acc + k;
  asm volatile("" : : "r"(out) : "memory");
}

uint64_t DrawCounts::total_uniforms() const {
  uint64_t t = normal_uniforms;
  for (uint64_t u : uniforms) t += u;
  return t;
}

DrawCounts count_draws(const Streams& before, const Streams& after) {
  DrawCounts d;
  d.before = before;
  Streams b = before, a = after;
  for (int k = 0; k < 11; ++k) d.uniforms[k] = steps_between(*seed_of(b, k), *seed_of(a, k));
  G05 g = before.g05;
  while (!(g.seed == after.g05.seed && g.saved_flag == after.g05.saved_flag)) {
    (void)g.draw();
    if (++d.normals > (uint64_t{1} << 32)) throw std::runtime_error("draw count: the normal stream never matched");
  }
  d.normal_uniforms = g.uniforms - before.g05.uniforms;
  return d;
}

double replay_draws(const DrawCounts& d) {
  Streams s = d.before;
  double acc = 0.0;
  for (int k = 0; k < 11; ++k) {
    uint32_t* seed = seed_of(s, k);
    for (uint64_t n = 0; n < d.uniforms[k]; ++n) acc += RAN(*seed);
  }
  for (uint64_t n = 0; n < d.normals; ++n) acc += s.g05.draw();
  return acc;
}

}  // namespace plasmosim::bench
