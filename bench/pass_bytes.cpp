#include "bench/pass_bytes.h"

namespace plasmosim::bench {

namespace {
size_t plane_bytes(const State& S) { return static_cast<size_t>(S.sites()) * sizeof(double); }
size_t site_bytes(const State& S, size_t per_site) { return static_cast<size_t>(S.sites()) * per_site; }
}  // namespace

// Glucose and lactate read and written once each.
PassBytes diffusion_bytes(const State& S) { return {2 * plane_bytes(S), 2 * plane_bytes(S)}; }

// Every field and the per-site parasites read once.
PassBytes recount_bytes(const State& S) { return {S.Nsubs * plane_bytes(S) + site_bytes(S, sizeof(float)), 0}; }

// The oldest class read and cleared, the per-site parasites read and written.
PassBytes ageing_bytes(const State& S) {
  return {plane_bytes(S) + site_bytes(S, sizeof(float)), plane_bytes(S) + site_bytes(S, sizeof(float))};
}

// The classes read, the per-site parasites written.
PassBytes cpar_bytes(const State& S) { return {S.Nclas * plane_bytes(S), site_bytes(S, sizeof(float))}; }

// Every field written whole, then read back by the final recount.
PassBytes stirring_bytes(const State& S) { return {S.Nsubs * plane_bytes(S), S.Nsubs * plane_bytes(S)}; }

// Glucose, lactate, the occupancy by type, the per-site parasites and the
// parasite picture's memory read; three pictures of 4-byte pixels written.
PassBytes pictures_bytes(const State& S) {
  return {2 * plane_bytes(S) + site_bytes(S, 6 * sizeof(int32_t) + sizeof(float) + sizeof(int32_t)),
          site_bytes(S, 3 * sizeof(uint32_t))};
}

PassBytes step_bytes(const State& S, bool pictures) {
  PassBytes t;
  auto add = [&](const PassBytes& b, size_t share = 1) {
    t.read += b.read / share;
    t.write += b.write / share;
  };
  add(diffusion_bytes(S));
  add(recount_bytes(S));
  add(ageing_bytes(S));
  add(cpar_bytes(S));
  if (S.Kmed != 0) add(stirring_bytes(S), static_cast<size_t>(S.Kmed));
  if (pictures) add(pictures_bytes(S));
  return t;
}

}  // namespace plasmosim::bench
