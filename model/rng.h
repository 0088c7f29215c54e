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

// One attempt of the polar method in whole numbers.  A uniform u from seed
// s has 2u - 1 = n / 2^23 exactly, for n = polar_n(s) (from -2^23 up to
// 2^23 - 1), so the attempt's p1^2 + p2^2 is (n1^2 + n2^2) / 2^46 exactly
// (a whole number below 2^47 holds exactly in a double): the attempt's
// float s is that sum rounded once to a float, and the attempt is taken
// (0 < s < 1) exactly when 0 < n1^2 + n2^2 < kPolarTakenBelow, from where
// the sum rounds up to 2^46.
constexpr int64_t kPolarTakenBelow = (int64_t{1} << 46) - (int64_t{1} << 21);
inline int32_t polar_n(uint32_t s) { return static_cast<int32_t>(s >> 8) - (1 << 23); }
inline int64_t polar_sum(int32_t n1, int32_t n2) { return int64_t{n1} * n1 + int64_t{n2} * n2; }
inline bool polar_taken(int64_t sum) { return sum > 0 && sum < kPolarTakenBelow; }
inline float polar_s(int64_t sum) { return static_cast<float>(sum) * 0x1p-46f; }
inline float polar_p(int32_t n) { return static_cast<float>(n) * 0x1p-23f; }

// The factor sqrt(-2 log s / s) (in doubles, rounded to a float) of a
// taken attempt whose s is s; polar_factors gives those of s[0..n), four
// at a time where the processor has AVX2 (unless `wide` is false), with
// the same values.
float polar_factor(float s);
void polar_factors(const float* s, int n, float* f, bool wide = true);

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
  // seed directly, in whole numbers (polar_n), so no attempt waits for the
  // one before or for whether it was taken; each taken attempt is a pair
  // that starts where the last taken one ended.  Attempts after the last
  // taken one are dropped (they are tried again from its seed).  Where
  // none is taken the next kAttempts are tried (no seed is followed by
  // more than 14 attempts not taken, so this is a guard).  The pairs'
  // factors (polar_factors) follow, together.
  void work_ahead() {
    int32_t n1[kAttempts], n2[kAttempts];
    int64_t sum[kAttempts];
    uint32_t x = seed, from = seed;
    int first = 0;  // the attempt the coming pair starts at
    count_ = 0;
    do {
      for (int m = 0; m < kAttempts; ++m) {
        n1[m] = polar_n(kJumps.mul[2 * m + 1] * x + kJumps.add[2 * m + 1]);
        n2[m] = polar_n(kJumps.mul[2 * m + 2] * x + kJumps.add[2 * m + 2]);
        sum[m] = polar_sum(n1[m], n2[m]);
      }
      uint32_t taken = 0;
      for (int m = 0; m < kAttempts; ++m) taken |= static_cast<uint32_t>(polar_taken(sum[m])) << m;
      for (; taken != 0; taken &= taken - 1) {
        const int m = std::countr_zero(taken), k = count_++;
        from_[k] = from;
        to_[k] = from = kJumps.mul[2 * m + 2] * x + kJumps.add[2 * m + 2];
        uniforms_[k] = static_cast<uint32_t>(2 * (m + 1 - first));
        first = m + 1;
        s_[k] = polar_s(sum[m]);
        first_[k] = polar_p(n2[m]);
        second_[k] = polar_p(n1[m]);
      }
      first -= kAttempts;
      x = kJumps.mul[2 * kAttempts] * x + kJumps.add[2 * kAttempts];
    } while (count_ == 0);
    float f[kAttempts];
    polar_factors(s_, count_, f);
    for (int k = 0; k < count_; ++k) {
      second_[k] = static_cast<float>(static_cast<double>(f[k]) * second_[k]);
      first_[k] = static_cast<float>(static_cast<double>(f[k]) * first_[k]);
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
