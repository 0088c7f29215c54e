// The two floors a step is compared with: moving its lattice bytes once
// (memory bandwidth) and making its random draws (the draw floor).
#pragma once
#include <cstddef>
#include <cstdint>

#include "model/state.h"

namespace plasmosim::bench {

// A plain streaming pass: reads `read` bytes from one buffer and writes
// `write` bytes to another (both kept between calls, grown on demand).
void stream_pass(size_t read, size_t write);

// The draws of one step, stream by stream, found from the seeds before and
// after the step.
struct DrawCounts {
  Streams before;
  uint64_t uniforms[11] = {};  // per uniform stream, in the order of `Streams`
  uint64_t normals = 0;        // normal deviates
  uint64_t normal_uniforms = 0;
  uint64_t total_uniforms() const;
};
DrawCounts count_draws(const Streams& before, const Streams& after);

// Makes the counted draws again, each stream in its own order; returns a
// value that depends on every draw.
double replay_draws(const DrawCounts& d);

}  // namespace plasmosim::bench
