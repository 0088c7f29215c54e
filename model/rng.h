// Uniform and normal random streams.
//
// Every routine that draws owns one `Ran` stream (a 32-bit seed starting at
// zero); the normal deviates come from one shared `G05` stream.  The values
// and the order of draws fix the whole run, so nothing here may change.
#pragma once
#include <cmath>
#include <cstdint>

namespace plasmosim {

// Linear congruential generator modulo 2^32; returns the top 24 bits of the
// new seed scaled by 2^-24, a value in [0, 1 - 2^-24].
inline double RAN(uint32_t& seed) {
  seed = seed * 69069u + 1u;
  return static_cast<double>(seed >> 8) * 5.9604644775390625e-08;
}

// Polar-method normal deviates; every intermediate value is held as a float.
struct G05 {
  uint32_t seed = 0;
  bool saved_flag = false;
  float saved = 0.0f;
  uint64_t uniforms = 0;  // uniforms drawn so far (for tests and benchmarks)

  float draw() {
    if (saved_flag) {
      saved_flag = false;
      return saved;
    }
    float p1, p2, s;
    do {
      p1 = static_cast<float>(2.0 * RAN(seed) - 1.0);
      p2 = static_cast<float>(2.0 * RAN(seed) - 1.0);
      uniforms += 2;
      s = static_cast<float>(static_cast<double>(p1) * p1 + static_cast<double>(p2) * p2);
    } while (!(s < 1.0f && s != 0.0f));
    const double ds = s;
    const float f = static_cast<float>(std::sqrt(-((2.0 * std::log(ds)) / ds)));
    saved = static_cast<float>(static_cast<double>(f) * p1);
    saved_flag = true;
    return static_cast<float>(static_cast<double>(f) * p2);
  }
};

// The routine the model calls: both arguments are accepted and ignored.
inline float G05DDF(G05& g, float /*a*/, float /*b*/) { return g.draw(); }

}  // namespace plasmosim
