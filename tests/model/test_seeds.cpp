// The replicate seeds: one seed derived for each random stream.
#include "model/seeds.h"

#include <gtest/gtest.h>

#include "model/rng.h"

TEST(Seeds, DerivationFromSplitmix64) {
  // The first output of splitmix64 from state 0 is the generator's
  // published reference value.
  EXPECT_EQ(plasmosim::splitmix64(0, 1), 0xE220A8397B1DCDAFull);
  const auto zero = plasmosim::stream_seeds(0);
  for (uint32_t v : zero) EXPECT_EQ(v, 0u);
  for (uint64_t n : {1ull, 2ull, 0xFFFFFFFFFFFFFFFFull}) {
    const auto s = plasmosim::stream_seeds(n);
    for (size_t k = 0; k < s.size(); ++k) {
      EXPECT_EQ(s[k], static_cast<uint32_t>(plasmosim::splitmix64(n, k + 1))) << n << " stream " << k + 1;
      for (size_t e = 0; e < k; ++e) EXPECT_NE(s[k], s[e]);
    }
  }
  plasmosim::Streams rs;
  rs.g05.saved_flag = true;
  plasmosim::apply_seed(rs, 7);
  const auto s7 = plasmosim::stream_seeds(7);
  EXPECT_EQ(rs.Iseed, s7[0]);
  EXPECT_EQ(rs.destri, s7[1]);
  EXPECT_EQ(rs.sortid, s7[10]);
  EXPECT_EQ(rs.g05.seed, s7[11]);
  EXPECT_FALSE(rs.g05.saved_flag);
}
