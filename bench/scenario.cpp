#include "bench/scenario.h"

#include <stdexcept>

#include "params/llegir.h"
#include "params/param_files.h"

namespace plasmosim::bench {

std::string source_path(const std::string& rel) { return std::string(PLASMOSIM_SOURCE_DIR) + "/" + rel; }

Scenario standard_scenario() { return {"standard", "examples/standard.par", {}}; }

Scenario large_scenario() { return {"large", "bench/large.par", {}}; }

Scenario scaled_scenario(int32_t ngrid, int32_t cells, int32_t steps) {
  // The large culture holds 3e6 units of glucose and 1e5 of lactate per site.
  const double sites = static_cast<double>(ngrid) * ngrid;
  char glu[32], lac[32];
  std::snprintf(glu, sizeof glu, "%.6g", 3.0e6 * sites);
  std::snprintf(lac, sizeof lac, "%.6g", 1.0e5 * sites);
  Scenario sc{"lattice " + std::to_string(ngrid) + ", " + std::to_string(cells) + " cells", "bench/large.par", {}};
  sc.overrides = {{"Ngrid", std::to_string(ngrid)},
                  {"Neri0", std::to_string(cells)},
                  {"Cini7", glu},
                  {"Cini8", lac},
                  {"Npas", std::to_string(steps)}};
  return sc;
}

Params scenario_params(const Scenario& sc) {
  const std::string path = source_path(sc.file);
  return read_params_file(path, sc.overrides).p;
}

std::unique_ptr<State> make_state(const Scenario& sc, int32_t warm, Observer* obs, int threads) {
  auto S = std::make_unique<State>();
  if (threads > 0) S->set_threads(threads);
  setup(*S, scenario_params(sc), obs);
  for (int32_t s = 1; s <= warm; ++s) {
    if (run_step(*S, s) == StepOutcome::DiedOut) throw std::runtime_error(sc.name + ": the culture died out");
    if (obs) obs->on_step(*S, s);
  }
  return S;
}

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
