#include "model/seeds.h"

namespace plasmosim {

uint64_t splitmix64(uint64_t n, uint64_t k) {
  uint64_t z = n + k * 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

std::array<uint32_t, 12> stream_seeds(uint64_t seed) {
  std::array<uint32_t, 12> out{};
  if (seed == 0) return out;
  for (size_t k = 0; k < out.size(); ++k) {
    for (uint64_t m = k + 1;; m += out.size()) {
      const uint32_t v = static_cast<uint32_t>(splitmix64(seed, m));
      bool repeat = false;
      for (size_t e = 0; e < k; ++e) repeat = repeat || out[e] == v;
      if (!repeat) {
        out[k] = v;
        break;
      }
    }
  }
  return out;
}

void apply_seed(Streams& rs, uint64_t seed) {
  const auto v = stream_seeds(seed);
  size_t k = 0;
  Streams::each_seed(rs, [&](uint32_t& s) { s = v[k++]; });
  rs.g05.saved_flag = false;
  rs.g05.saved = 0.0f;
}

}  // namespace plasmosim
