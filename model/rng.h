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
constexpr uint32_t kRanMul = 69069u;
constexpr double kRanScale = 5.9604644775390625e-08;  // 2^-24
inline double RAN(uint32_t& seed) {
  seed = seed * kRanMul + 1u;
  return static_cast<double>(seed >> 8) * kRanScale;
}

// Two draws of RAN at once: the second seed is worked out from the first
// one's predecessor by the two-step map (a^2, a + 1) modulo 2^32, so the two
// do not wait for each other.  Each value and the seed left are RAN's.
inline void RAN2(uint32_t& seed, double& u1, double& u2) {
  const uint32_t s1 = seed * kRanMul + 1u;
  const uint32_t s2 = seed * (kRanMul * kRanMul) + (kRanMul + 1u);
  seed = s2;
  u1 = static_cast<double>(s1 >> 8) * kRanScale;
  u2 = static_cast<double>(s2 >> 8) * kRanScale;
}

// Polar-method normal deviates; every intermediate value is held as a float.
//
// The stream's state is seed, saved_flag, saved and uniforms.  Each pair of
// deviates is a function of the seed it starts from alone, so a few pairs
// are worked out ahead (their logarithms, divisions and square roots one
// after the other, not each waiting between two visits) and kept with the
// seed they start from and the seed they leave: a pair is taken from there
// only when the stream's seed is the one it starts from, so the state and
// every value are those of drawing one pair at a time, whatever sets the
// seed (a checkpoint's restore, a new seed).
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
    if (next_ == count_ || ahead_[next_].from != seed) work_ahead();
    const Pair& p = ahead_[next_++];
    seed = p.to;
    uniforms += p.uniforms;
    saved = p.second;
    saved_flag = true;
    return p.first;
  }

 private:
  static constexpr int kAhead = 8;
  struct Pair {
    uint32_t from = 0, to = 0;  // the seed before the pair and after it
    uint32_t uniforms = 0;      // drawn for it
    float first = 0.0f, second = 0.0f;
  };
  // The next kAhead pairs from the current seed (which stays as it is).
  void work_ahead() {
    float p1[kAhead], p2[kAhead], s[kAhead];
    uint32_t x = seed;
    for (int k = 0; k < kAhead; ++k) {
      Pair& p = ahead_[k];
      p.from = x;
      p.uniforms = 0;
      do {
        p1[k] = static_cast<float>(2.0 * RAN(x) - 1.0);
        p2[k] = static_cast<float>(2.0 * RAN(x) - 1.0);
        p.uniforms += 2;
        s[k] = static_cast<float>(static_cast<double>(p1[k]) * p1[k] + static_cast<double>(p2[k]) * p2[k]);
      } while (!(s[k] < 1.0f && s[k] != 0.0f));
      p.to = x;
    }
    for (int k = 0; k < kAhead; ++k) {
      const double ds = s[k];
      const float f = static_cast<float>(std::sqrt(-((2.0 * std::log(ds)) / ds)));
      ahead_[k].second = static_cast<float>(static_cast<double>(f) * p1[k]);
      ahead_[k].first = static_cast<float>(static_cast<double>(f) * p2[k]);
    }
    next_ = 0;
    count_ = kAhead;
  }
  Pair ahead_[kAhead];
  int next_ = 0, count_ = 0;
};

// The routine the model calls: both arguments are accepted and ignored.
inline float G05DDF(G05& g, float /*a*/, float /*b*/) { return g.draw(); }

}  // namespace plasmosim
