// Uniform and normal random streams.
//
// Every routine that draws owns one `Ran` stream (a 32-bit seed starting at
// zero); the normal deviates come from one shared `G05` stream.  The values
// and the order of draws fix the whole run, so nothing here may change.
#pragma once
#include <bit>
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

// The seed n draws of RAN after seed x is mul[n] * x + add[n] (modulo
// 2^32), for n = 0..N.
template <int N>
struct RanJumps {
  uint32_t mul[N + 1], add[N + 1];
  constexpr RanJumps() : mul{1u}, add{0u} {
    for (int n = 1; n <= N; ++n) {
      mul[n] = mul[n - 1] * kRanMul;
      add[n] = add[n - 1] * kRanMul + 1u;
    }
  }
};

// Polar-method normal deviates; every intermediate value is held as a float.
//
// The stream's state is seed, saved_flag, saved and uniforms.  Each pair of
// deviates is a function of the seed it starts from alone, so the pairs of
// the next few attempts are worked out together (work_ahead) and kept with
// the seed they start from and the seed they leave: a pair is taken from
// there only when the stream's seed is the one it starts from, so the state
// and every value are those of drawing one pair at a time, whatever sets
// the seed (a checkpoint's restore, a new seed).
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
    if (next_ == count_ || from_[next_] != seed) work_ahead();
    const int k = next_++;
    seed = to_[k];
    uniforms += uniforms_[k];
    saved = second_[k];
    saved_flag = true;
    return first_[k];
  }

 private:
  // Attempts (two uniforms each) worked out at a time.
  static constexpr int kAttempts = 16;
  static constexpr RanJumps<2 * kAttempts> kJumps{};

  // The pairs of the next kAttempts attempts from the current seed (which
  // stays as it is).  Every attempt's two uniforms are worked out from that
  // seed directly, so no attempt waits for the one before or for whether
  // it was taken; each taken attempt is a pair that starts where the last
  // taken one ended.  Attempts after the last taken one are dropped (they
  // are tried again from its seed).  Where none is taken the next
  // kAttempts are tried (no seed is followed by more than 14 attempts not
  // taken, so this is a guard).  The logarithms, divisions and square roots
  // of the pairs follow, one after the other.
  void work_ahead() {
    float p1[kAttempts], p2[kAttempts], s[kAttempts];
    uint32_t x = seed, from = seed;
    int first = 0;  // the attempt the coming pair starts at
    count_ = 0;
    do {
      for (int m = 0; m < kAttempts; ++m) {
        const uint32_t s1 = kJumps.mul[2 * m + 1] * x + kJumps.add[2 * m + 1];
        const uint32_t s2 = kJumps.mul[2 * m + 2] * x + kJumps.add[2 * m + 2];
        p1[m] = static_cast<float>(2.0 * (static_cast<double>(s1 >> 8) * kRanScale) - 1.0);
        p2[m] = static_cast<float>(2.0 * (static_cast<double>(s2 >> 8) * kRanScale) - 1.0);
        s[m] = static_cast<float>(static_cast<double>(p1[m]) * p1[m] + static_cast<double>(p2[m]) * p2[m]);
      }
      uint32_t taken = 0;
      for (int m = 0; m < kAttempts; ++m) taken |= static_cast<uint32_t>(s[m] < 1.0f && s[m] != 0.0f) << m;
      for (; taken != 0; taken &= taken - 1) {
        const int m = std::countr_zero(taken), k = count_++;
        from_[k] = from;
        to_[k] = from = kJumps.mul[2 * m + 2] * x + kJumps.add[2 * m + 2];
        uniforms_[k] = static_cast<uint32_t>(2 * (m + 1 - first));
        first = m + 1;
        s_[k] = s[m];
        first_[k] = p2[m];
        second_[k] = p1[m];
      }
      first -= kAttempts;
      x = kJumps.mul[2 * kAttempts] * x + kJumps.add[2 * kAttempts];
    } while (count_ == 0);
    double lg[kAttempts];
    for (int k = 0; k < count_; ++k) lg[k] = std::log(static_cast<double>(s_[k]));
    for (int k = 0; k < count_; ++k) {
      const double ds = s_[k];
      const float f = static_cast<float>(std::sqrt(-((2.0 * lg[k]) / ds)));
      second_[k] = static_cast<float>(static_cast<double>(f) * second_[k]);
      first_[k] = static_cast<float>(static_cast<double>(f) * first_[k]);
    }
    next_ = 0;
  }
  // The pairs worked out: each with the seed before it and after it, the
  // uniforms drawn for it, and its two deviates (the first returned first).
  uint32_t from_[kAttempts] = {}, to_[kAttempts] = {}, uniforms_[kAttempts] = {};
  float s_[kAttempts] = {}, first_[kAttempts] = {}, second_[kAttempts] = {};
  int next_ = 0, count_ = 0;
};

// The routine the model calls: both arguments are accepted and ignored.
inline float G05DDF(G05& g, float /*a*/, float /*b*/) { return g.draw(); }

}  // namespace plasmosim
