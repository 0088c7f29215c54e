// Replicate runs: the start of every random stream derived from one number.
//
// Seed 0 is the model's own run, every stream starting at zero.  Any other
// seed N gives stream k (numbered below) the k-th output of a splitmix64
// generator started at N, low 32 bits; in the rare case that value repeats
// the start of an earlier stream, the stream takes output k + 12, k + 24, ...
// instead, so the twelve streams always start apart.
#pragma once
#include <array>
#include <cstdint>
#include <string>

#include "model/state.h"

namespace plasmosim {

// The k-th output (k >= 1) of splitmix64 started at state n.
uint64_t splitmix64(uint64_t n, uint64_t k);

// The twelve starting seeds for replicate `seed`, in stream order.
std::array<uint32_t, 12> stream_seeds(uint64_t seed);

// Sets every stream of `rs` to its start for replicate `seed` (the normal
// deviate stream also loses any saved deviate).
void apply_seed(Streams& rs, uint64_t seed);

}  // namespace plasmosim
