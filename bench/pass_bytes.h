// Bytes that the per-step lattice passes of a state have to move at least:
// the floors the benchmarks compare the passes with.
#pragma once
#include <cstddef>

#include "model/state.h"

namespace plasmosim::bench {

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
