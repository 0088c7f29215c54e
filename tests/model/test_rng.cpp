// The uniform generator and the normal deviates, value for value.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "model/rng.h"

using namespace plasmosim;

TEST(Ran, KnownSeeds) {
  struct Case {
    uint32_t seed_in;
    double value;
    uint32_t seed_out;
  } cases[] = {
      {0u, 0.0, 1u},
      {1u, 269.0 / 16777216.0, 69070u},
      {4294967295u, 16776946.0 / 16777216.0, 4294898228u},  // wraps: 2^32 + 1 - 69069
  };
  for (const auto& c : cases) {
    uint32_t s = c.seed_in;
    EXPECT_EQ(RAN(s), c.value) << c.seed_in;
    EXPECT_EQ(s, c.seed_out) << c.seed_in;
    // Two at once: the same two values and the same seed left as RAN twice.
    uint32_t one = c.seed_in, two = c.seed_in;
    double u1, u2;
    RAN2(two, u1, u2);
    EXPECT_EQ(u1, RAN(one)) << c.seed_in;
    EXPECT_EQ(u2, RAN(one)) << c.seed_in;
    EXPECT_EQ(two, one) << c.seed_in;
  }
}

TEST(Ran, LargestValueIsBelowOne) {
  // The seed whose successor has all top 24 bits set gives 1 - 2^-24.
  const uint32_t target = 0xFFFFFF00u;
  // Invert x*69069+1 modulo 2^32: the inverse of 69069 modulo 2^32.
  uint32_t inv = 1;
  for (int k = 0; k < 5; ++k) inv *= 2u - 69069u * inv;
  uint32_t s = (target - 1u) * inv;
  EXPECT_EQ(RAN(s), 1.0 - 1.0 / 16777216.0);
}

TEST(G05DDF, FirstDeviatesOfAFreshStream) {
  G05 g;
  const float expected[] = {0.2794210910797119f, -0.41343769431114197f, -0.2542484402656555f,
                            0.8772221207618713f, 1.0308305025100708f,   -0.06488631665706635f};
  EXPECT_EQ(G05DDF(g, 0.0f, 1.0f), expected[0]);
  EXPECT_EQ(g.uniforms, 4u);                      // the first pair (u = 0, then 269/2^24) has s >= 1 and is drawn again
  EXPECT_EQ(G05DDF(g, 0.0f, 5.0f), expected[1]);  // the arguments change nothing
  EXPECT_EQ(g.uniforms, 4u);                      // the saved deviate draws nothing
  for (int k = 2; k < 6; ++k) EXPECT_EQ(G05DDF(g, 0.0f, 1.0f), expected[k]) << k;
  EXPECT_EQ(g.uniforms, 10u);
  EXPECT_EQ(g.seed, 3788989926u);
}

TEST(G05DDF, AttemptsInWholeNumbersAreTheFloatFormulas) {
  // polar_n, polar_sum, polar_taken, polar_s and polar_p against the
  // attempt as the stream defines it (uniforms in doubles, p1, p2 and s
  // rounded to floats): on draws of the generator, and on pairs whose sum
  // lies a few steps either side of 2^46, where s rounds to 1 or just below.
  int rounded_to_one = 0, just_below = 0;  // sums within 2^22 of 2^46
  auto check = [&](uint32_t s1, uint32_t s2) {
    const double u1 = static_cast<double>(s1 >> 8) * kRanScale, u2 = static_cast<double>(s2 >> 8) * kRanScale;
    const float p1 = static_cast<float>(2.0 * u1 - 1.0), p2 = static_cast<float>(2.0 * u2 - 1.0);
    const float s = static_cast<float>(static_cast<double>(p1) * p1 + static_cast<double>(p2) * p2);
    const int32_t n1 = polar_n(s1), n2 = polar_n(s2);
    const int64_t sum = polar_sum(n1, n2);
    ASSERT_EQ(polar_p(n1), p1) << s1;
    ASSERT_EQ(polar_p(n2), p2) << s2;
    ASSERT_EQ(polar_s(sum), s) << s1 << " " << s2;
    ASSERT_EQ(polar_taken(sum), s < 1.0f && s != 0.0f) << s1 << " " << s2;
    if (std::llabs(sum - (int64_t{1} << 46)) < (int64_t{1} << 22)) ++(s == 1.0f ? rounded_to_one : just_below);
  };
  uint32_t x = 12345u;
  for (int k = 0; k < 200000; ++k) {
    const uint32_t s1 = x = x * kRanMul + 1u;
    const uint32_t s2 = x = x * kRanMul + 1u;
    check(s1, s2);
  }
  // n = a - 2^23 for a = seed >> 8: seeds giving n1 and n2 with
  // n1^2 + n2^2 near 2^46 (and the sum 0, at n1 = n2 = 0).
  auto seed_of = [](int64_t n) { return static_cast<uint32_t>((n + (1 << 23)) << 8) | 0x5Au; };
  check(seed_of(0), seed_of(0));
  for (int64_t n1 = 0; n1 < (1 << 23); n1 += 997) {
    const int64_t rest = (int64_t{1} << 46) - n1 * n1;
    auto n2 = static_cast<int64_t>(std::sqrt(static_cast<double>(rest)));
    for (int64_t d = -3; d <= 3; ++d)
      if (n2 + d >= 0 && n2 + d < (1 << 23)) {
        check(seed_of(n1), seed_of(n2 + d));
        check(seed_of(-n1), seed_of(-(n2 + d)));
      }
  }
  EXPECT_GT(rounded_to_one, 100);
  EXPECT_GT(just_below, 100);
}

TEST(G05DDF, FactorsFourAtATimeAreTheLibrarysOnEveryFloat) {
  // Every float s a taken attempt can have, 2^-46 <= s < 1: the factors
  // worked out four at a time (where the processor can) are those of the
  // library's logarithm and square root, bit for bit.
  constexpr int kBatch = 1 << 16;
  std::vector<float> s(kBatch), wide(kBatch), plain(kBatch);
  uint32_t bits = 0x28800000u;       // 2^-46
  const uint32_t end = 0x3F800000u;  // 1
  int64_t differ = 0;
  while (bits < end) {
    const int n = static_cast<int>(std::min<uint32_t>(kBatch, end - bits));
    for (int k = 0; k < n; ++k, ++bits) std::memcpy(&s[k], &bits, sizeof bits);
    polar_factors(s.data(), n, wide.data());
    polar_factors(s.data(), n, plain.data(), false);
    for (int k = 0; k < n; ++k) {
      differ += wide[k] != plain[k];
      if (wide[k] != plain[k] && differ < 5) ADD_FAILURE() << "s = " << s[k] << ": " << wide[k] << " != " << plain[k];
    }
  }
  EXPECT_EQ(differ, 0);
  EXPECT_EQ(plain[0], polar_factor(s[0]));
}

// The polar method one pair at a time, as the stream defines it.
struct OnePair {
  uint32_t seed = 0;
  bool saved_flag = false;
  float saved = 0.0f;
  uint64_t uniforms = 0;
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

void expect_same_state(const G05& g, const OnePair& w, int k) {
  ASSERT_EQ(g.seed, w.seed) << k;
  ASSERT_EQ(g.saved_flag, w.saved_flag) << k;
  ASSERT_EQ(g.saved, w.saved) << k;
  ASSERT_EQ(g.uniforms, w.uniforms) << k;
}

TEST(G05DDF, SeedsFollowedByLongRunsOfAttemptsNotTaken) {
  // The attempts are worked out sixteen at a time; from these seeds the
  // first pair takes 12, 14 and 15 attempts (14 is the longest run of
  // attempts not taken after any seed), and the pairs after them start
  // part-way through a group of attempts.
  for (const uint32_t start : {18775275u, 789854099u, 1870673945u}) {
    G05 g;
    OnePair w;
    g.seed = w.seed = start;
    for (int k = 0; k < 200; ++k) {
      ASSERT_EQ(g.draw(), w.draw()) << start << " " << k;
      expect_same_state(g, w, k);
    }
  }
  OnePair w;
  w.seed = 1870673945u;
  w.draw();
  EXPECT_EQ(w.uniforms, 30u);
}

TEST(G05DDF, StateAfterEveryDrawIsThatOfOnePairAtATime) {
  // The pairs worked out ahead change no value and no state between draws,
  // also when the state is set from outside in the middle of them (a
  // checkpoint restored into a stream that has drawn: any seed, the flag
  // either way, and the seed the stream had a few draws back).
  G05 g;
  OnePair w;
  std::vector<uint32_t> seeds;
  for (int k = 0; k < 5000; ++k) {
    ASSERT_EQ(g.draw(), w.draw()) << k;
    expect_same_state(g, w, k);
    seeds.push_back(g.seed);
    if (k % 97 == 13) {
      // Back to the state of a few draws before, or a fresh seed.
      w.seed = k % 2 ? seeds[seeds.size() - 3] : 2654435761u * static_cast<uint32_t>(k);
      w.saved_flag = k % 3 == 0;
      w.saved = 0.5f;
      g.seed = w.seed;
      g.saved_flag = w.saved_flag;
      g.saved = w.saved;
    }
  }
}
