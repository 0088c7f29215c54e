// The runs the benchmarks measure: the standard example, the large culture
// shipped beside the benchmarks, and the same culture scaled in sites and
// cells through parameter overrides.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "model/params.h"
#include "sim/sim.h"

namespace plasmosim::bench {

struct Scenario {
  std::string name;  // as printed
  std::string file;  // parameter file, relative to the source tree
  Overrides overrides;
};

Scenario standard_scenario();
Scenario large_scenario();
// The large culture on an Ngrid x Ngrid lattice with `cells` erythrocytes;
// glucose and lactate scale with the sites so every site starts as in the
// large culture.
Scenario scaled_scenario(int32_t ngrid, int32_t cells, int32_t steps);

std::string source_path(const std::string& rel);

// The parameters of a scenario, read by the library's reader.
Params scenario_params(const Scenario& sc);

// A state set up for the scenario and advanced by `warm` steps, its lattice
// sweeps on `threads` threads (0: the model's choice).
std::unique_ptr<State> make_state(const Scenario& sc, int32_t warm = 0, Observer* obs = nullptr, int threads = 0);

// Bytes that each per-step lattice pass has to read and write at least, for
// the tables of S: what a plain streaming pass over the same data moves.
struct PassBytes {
  size_t read = 0, write = 0;
  size_t total() const { return read + write; }
};
PassBytes diffusion_bytes(const State& S);
PassBytes recount_bytes(const State& S);
PassBytes ageing_bytes(const State& S);
PassBytes cpar_bytes(const State& S);      // the end-of-step rebuild of Cpar
PassBytes stirring_bytes(const State& S);  // a renewal step's stirring and recount
PassBytes pictures_bytes(const State& S);  // the four lattice pictures
// All the lattice passes of one step (the stirring counted at its share of
// the renewal period), with or without the pictures.
PassBytes step_bytes(const State& S, bool pictures);

}  // namespace plasmosim::bench
