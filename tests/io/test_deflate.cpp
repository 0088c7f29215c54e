// The one-pass deflate of sparse planes: what it writes inflates to the
// plane, whatever its runs of zeros; dense data are left to zlib; a plane
// given by its few values set codes to the same bytes as the whole plane.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <vector>

#include "io/deflate.h"

namespace plasmosim {
namespace {

std::vector<unsigned char> inflated(const std::vector<unsigned char>& z, size_t n) {
  std::vector<unsigned char> out(n + 16);
  uLongf size = out.size();
  EXPECT_EQ(uncompress(out.data(), &size, z.data(), z.size()), Z_OK);
  out.resize(size);
  return out;
}

TEST(Deflate, SparseDataInflateToThemselves) {
  // Runs of zeros of every length around the copies' limits (3, 258),
  // at the start, the end and between bytes of every value.
  std::vector<std::vector<unsigned char>> cases = {{}, {0}, {7}, {0, 0}, {0, 0, 0}, {255, 0, 0, 0, 144, 143}};
  for (size_t run : {1, 2, 3, 4, 5, 257, 258, 259, 260, 261, 262, 515, 516, 517, 1000, 65536, 1 << 20}) {
    std::vector<unsigned char> v(run, 0);
    cases.push_back(v);
    v.push_back(1);
    cases.push_back(v);
    v.insert(v.begin(), 200);
    cases.push_back(v);
  }
  // A plane of 32-bit counts, 1 site in 50 occupied, and doubles.
  std::mt19937 rng(7);
  std::vector<int32_t> counts(250000, 0);
  for (auto& c : counts)
    if (rng() % 50 == 0) c = static_cast<int32_t>(rng() % 300);
  const auto* cb = reinterpret_cast<const unsigned char*>(counts.data());
  cases.emplace_back(cb, cb + counts.size() * 4);
  std::vector<double> amounts(40000, 0.0);
  for (auto& a : amounts)
    if (rng() % 100 == 0) a = static_cast<double>(rng()) / 7.0;
  const auto* ab = reinterpret_cast<const unsigned char*>(amounts.data());
  cases.emplace_back(ab, ab + amounts.size() * 8);
  for (size_t i = 0; i < 256; ++i) cases.back()[i] = static_cast<unsigned char>(i);  // every literal

  std::vector<unsigned char> z;
  for (const auto& c : cases) {
    ASSERT_TRUE(deflate_sparse(c.data(), c.size(), z)) << c.size();
    EXPECT_EQ(inflated(z, c.size()), c) << c.size();
  }
  // A plane of zeros in little room: a copy of 258 bytes in 13 bits.
  const std::vector<unsigned char> zeros(1 << 20, 0);
  ASSERT_TRUE(deflate_sparse(zeros.data(), zeros.size(), z));
  EXPECT_LT(z.size(), 7000u);
}

TEST(Deflate, DenseDataGoToZlib) {
  std::mt19937 rng(3);
  std::vector<unsigned char> dense(100000);
  for (auto& b : dense) b = static_cast<unsigned char>(rng() % 4);
  std::vector<unsigned char> z;
  EXPECT_FALSE(deflate_sparse(dense.data(), dense.size(), z));
  for (int level : {1, 6, 9}) {
    ASSERT_TRUE(deflate_chunk(dense.data(), dense.size(), level, z));
    EXPECT_EQ(inflated(z, dense.size()), dense) << level;
    EXPECT_LT(z.size(), dense.size() / 2) << level;
  }
}

TEST(Deflate, PlaneGivenByItsValuesCodesAsTheWholePlane) {
  // Planes of 4- and 8-byte values, from empty to too dense for the sparse
  // coding, the listed values including some that are 0 (their bytes join
  // the runs of zeros around them), at the plane's first and last places.
  std::mt19937 rng(5);
  std::vector<unsigned char> whole, given;
  for (size_t size : {4u, 8u}) {
    for (int every : {0, 1, 2, 3, 40, 1000}) {
      for (size_t count : {1u, 64u, 777u, 30000u}) {
        std::vector<unsigned char> plane(count * size, 0);
        std::vector<int32_t> at;
        const int64_t base = 1000;  // the plane starts at index 1000
        for (size_t k = 0; k < count; ++k) {
          const bool listed = every != 0 && (k == 0 || k + 1 == count || rng() % every == 0);
          if (!listed) continue;
          at.push_back(static_cast<int32_t>(base + static_cast<int64_t>(k)));
          const int pick = static_cast<int>(rng() % 4);
          const uint64_t v = pick == 0 ? 0 : pick == 1 ? rng() % 256 : pick == 2 ? rng() : 0x3FF0000000000000ull;
          for (size_t j = 0; j < size; ++j) plane[k * size + j] = static_cast<unsigned char>(v >> (8 * j));
        }
        const bool ok = deflate_sparse(plane.data(), plane.size(), whole);
        EXPECT_EQ(deflate_sparse_at(plane.data(), plane.size(), size, at.data(), at.size(), base, given), ok)
            << size << " " << every << " " << count;
        if (ok) {
          EXPECT_EQ(given, whole) << size << " " << every << " " << count;
        }
      }
    }
  }
}

}  // namespace
}  // namespace plasmosim
