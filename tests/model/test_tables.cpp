// The tables built once before the first step, and the visiting order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>

#include "model/convert.h"
#include "model/pages.h"
#include "model/state.h"
#include "model/tables.h"
#include "tests/util.h"

using namespace plasmosim;
using testutil::bare_state;

TEST(Tables, WrapFoldsCornersAndBorders) {
  auto S = bare_state({{"Ngrid", "5"}, {"Nhalo", "2"}, {"Nrad", "1"}, {"Nrad2", "1"}, {"Ddisp", "2"}});
  struct Case {
    int c, i, j, want;
  } cases[] = {
      {1, 0, 0, 5}, {2, 0, 0, 5}, {1, 6, 3, 1}, {2, 3, 6, 1}, {1, -1, 1, 4}, {2, 1, -1, 4},
      {1, 7, 7, 2}, {2, 7, 7, 2}, {1, 3, 7, 3}, {2, 3, 7, 2}, {1, 5, 5, 5},  {1, 1, 1, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(S->iwrap(c.c, c.i, c.j), c.want) << c.c << " " << c.i << " " << c.j;
  // One site: everything folds onto it.
  auto One = bare_state({{"Ngrid", "1"},
                         {"Nhalo", "1"},
                         {"Nrad", "0"},
                         {"Nrad2", "0"},
                         {"Pmov", "1"},
                         {"Ddisp", "1"},
                         {"Cini7", "1e6"},
                         {"Cini8", "1e5"}});
  EXPECT_EQ(One->iwrap(1, 0, 2), 1);
  EXPECT_EQ(One->iwrap(2, 2, 0), 1);
}

TEST(Tables, SiteOrdersAreExactShufflesOfTheLattice) {
  auto S = bare_state({{"Ngrid", "3"}, {"Nperm", "2"}, {"Ddisp", "2"}});
  const std::pair<int, int> want[2][9] = {
      {{1, 3}, {1, 1}, {1, 2}, {2, 3}, {2, 2}, {2, 1}, {3, 1}, {3, 3}, {3, 2}},
      {{1, 3}, {1, 2}, {3, 3}, {1, 1}, {3, 2}, {2, 2}, {3, 1}, {2, 1}, {2, 3}},
  };
  for (int p = 1; p <= 2; ++p)
    for (int m = 1; m <= 9; ++m) {
      EXPECT_EQ(S->isitord(1, m, p), want[p - 1][m - 1].first) << p << " " << m;
      EXPECT_EQ(S->isitord(2, m, p), want[p - 1][m - 1].second) << p << " " << m;
    }
  // 2 * (9 - 1) uniforms per order from the shared seed.
  uint32_t seed = 0;
  for (int k = 0; k < 32; ++k) RAN(seed);
  EXPECT_EQ(S->rs.Iseed, seed);
  EXPECT_EQ(S->rs.Iseed, 858082144u);

  // On a larger lattice every order still lists each site once.
  auto L = bare_state({{"Ngrid", "17"}, {"Nperm", "4"}});
  for (int p = 1; p <= 4; ++p) {
    std::set<int> seen;
    for (int m = 1; m <= 289; ++m) seen.insert(L->isitord(1, m, p) * 1000 + L->isitord(2, m, p));
    EXPECT_EQ(seen.size(), 289u);
  }
}

TEST(Tables, NeighbourhoodOrders) {
  // Halo 1, natural order: the centre, then the ring from its corner.
  auto S = bare_state({{"Nhalo", "1"}, {"Nvord", "0"}, {"Pmov", "1"}, {"Nrad2", "0"}, {"Nrad", "0"}});
  const int spiral[9][2] = {{0, 0}, {-1, -1}, {0, -1}, {1, -1}, {1, 0}, {1, 1}, {0, 1}, {-1, 1}, {-1, 0}};
  for (int m = 1; m <= 9; ++m) {
    EXPECT_EQ(S->Ioff[0][m][0], spiral[m - 1][0]) << m;
    EXPECT_EQ(S->Ioff[0][m][1], spiral[m - 1][1]) << m;
  }
  EXPECT_EQ(S->Nsq[0], 1);
  EXPECT_EQ(S->Nsq[1], 9);
  EXPECT_EQ(S->Nring[0], 8);
  EXPECT_EQ(S->Nring[1], 0);
  EXPECT_EQ(S->rs.iterac, 0u);  // no shuffled version, no draw

  // Halo 2 with two shuffled versions, value for value.
  auto T = bare_state({{"Nhalo", "2"}, {"Nvord", "2"}, {"Nrad2", "1"}, {"Nrad", "1"}});
  const int v1[25][2] = {{0, 0},  {-1, -1}, {-1, 1},  {0, -1}, {-1, 0},  {1, 0},  {0, 1}, {1, -1}, {1, 1},
                         {2, 0},  {-2, -1}, {-1, -2}, {0, -2}, {-2, -2}, {-2, 0}, {2, 2}, {1, -2}, {-2, 2},
                         {2, -1}, {-2, 1},  {2, 1},   {2, -2}, {1, 2},   {0, 2},  {-1, 2}};
  const int v2[25][2] = {{0, 0},   {-1, -1}, {-1, 0}, {1, -1}, {-1, 1}, {1, 0},   {0, -1}, {1, 1},  {0, 1},
                         {1, -2},  {-2, -2}, {2, -1}, {2, 1},  {2, -2}, {-1, -2}, {-2, 2}, {-2, 1}, {0, -2},
                         {-2, -1}, {-2, 0},  {2, 0},  {2, 2},  {-1, 2}, {1, 2},   {0, 2}};
  for (int m = 1; m <= 25; ++m) {
    EXPECT_EQ(T->Ioff[1][m][0], v1[m - 1][0]) << m;
    EXPECT_EQ(T->Ioff[1][m][1], v1[m - 1][1]) << m;
    EXPECT_EQ(T->Ioff[2][m][0], v2[m - 1][0]) << m;
    EXPECT_EQ(T->Ioff[2][m][1], v2[m - 1][1]) << m;
  }
  EXPECT_EQ(T->rs.iterac, 2846198190u);  // 162 uniforms, repeats included

  // Halo 0: the centre only.  (No run can have it: the uptake radius must
  // lie below the halo and cannot be negative.)
  auto Z = bare_state({{"Nvord", "3"}});
  Z->Nhalo = 0;
  ITERAC(*Z);
  EXPECT_EQ(Z->Nsq[0], 1);
  EXPECT_EQ(Z->Nring[0], 0);
  for (int p = 0; p <= 3; ++p) EXPECT_EQ(Z->Ioff[p][1][0] | Z->Ioff[p][1][1], 0);
}

TEST(Tables, ShuffledVersionsKeepRingsApartForTheLargestHalo) {
  auto S = bare_state({{"Nhalo", "5"}, {"Nvord", "20"}, {"Nrad2", "1"}, {"Nrad", "1"}});
  for (int p = 0; p <= 20; ++p)
    for (int r = 0; r <= 5; ++r) {
      std::set<std::pair<int, int>> ring;
      for (int m = r == 0 ? 1 : S->Nsq[r - 1] + 1; m <= S->Nsq[r]; ++m) {
        const int di = S->Ioff[p][m][0], dj = S->Ioff[p][m][1];
        EXPECT_EQ(std::max(std::abs(di), std::abs(dj)), r) << p << " " << m;
        ring.insert({di, dj});
      }
      EXPECT_EQ(static_cast<int>(ring.size()), r == 0 ? 1 : 8 * r);
    }
}

TEST(VisitingOrder, ListAndShuffle) {
  auto S = bare_state({});
  // Records 1..6 in use, record 4 free.
  for (int r = 1; r <= 6; ++r) {
    S->ind(kAlive, r) = r == 4 ? 0 : 1;
    S->ind(kAge, r) = r;
    S->ind(kType, r) = r % 3;
  }
  S->Npt = 5;
  S->Ifree[0] = 1;
  S->Ifree[1] = 4;
  int32_t n = -1;
  TRIA(*S, n);
  ASSERT_EQ(n, 5);
  EXPECT_EQ(std::vector<int>(&S->Iorder[1], &S->Iorder[6]), (std::vector<int>{1, 2, 3, 5, 6}));
  // Shuffle of 1..5 from a fresh stream: 2 * (5 - 1) draws.
  for (int k = 1; k <= 5; ++k) S->Iorder[k] = k;
  DESTRI(*S, n);
  EXPECT_EQ(std::vector<int>(&S->Iorder[1], &S->Iorder[6]), (std::vector<int>{3, 1, 2, 5, 4}));
  EXPECT_EQ(S->rs.destri, 1662200408u);
  // n = 1 and n = 0 draw nothing.
  for (int32_t m : {0, 1}) {
    const uint32_t before = S->rs.destri;
    DESTRI(*S, m);
    EXPECT_EQ(S->rs.destri, before);
  }
  // n = 2: each pass exchanges with itself or the other entry.
  for (uint32_t seed : {0u, 1u, 7u, 12345u}) {
    S->rs.destri = seed;
    uint32_t s = seed;
    const int r1 = static_cast<int>(RAN(s) * 2), r2 = static_cast<int>(RAN(s) * 2);
    S->Iorder[1] = 10;
    S->Iorder[2] = 20;
    int32_t two = 2;
    DESTRI(*S, two);
    int a[3] = {0, 10, 20};
    std::swap(a[2], a[r1 + 1]);
    std::swap(a[1], a[1 + r2]);
    EXPECT_EQ(S->Iorder[1], a[1]) << seed;
    EXPECT_EQ(S->Iorder[2], a[2]) << seed;
  }
  // Odd and even lengths: the two passes written out one draw at a time.
  for (int32_t len : {3, 4, 6, 7, 1000, 1001}) {
    S->rs.destri = 99u * static_cast<uint32_t>(len);
    uint32_t s = S->rs.destri;
    std::vector<int32_t> want(static_cast<size_t>(len) + 1);
    for (int32_t k = 1; k <= len; ++k) want[k] = S->Iorder[k] = 7 * k;
    for (int32_t m = len; m >= 2; --m) std::swap(want[m], want[INT(RAN(s) * m) + 1]);
    for (int32_t m = len; m >= 2; --m) std::swap(want[len - m + 1], want[len - m + INT(RAN(s) * m) + 1]);
    int32_t count = len;
    DESTRI(*S, count);
    EXPECT_EQ(std::vector<int32_t>(&S->Iorder[1], &S->Iorder[1] + len),
              std::vector<int32_t>(want.begin() + 1, want.end()))
        << len;
    EXPECT_EQ(S->rs.destri, s) << len;
  }
  // Mode 1 lists types with a period every `period` steps and raises the
  // vigour of the others; types without a period act every step.
  S->Itria = 1;
  S->Iper[1] = 2;
  for (int r = 1; r <= 6; ++r) S->ind(kVigour, r) = 3;
  TRIA(*S, n);
  // Types: 1->1 (age 1, odd: not listed), 2->2 (no period), 3->0, 5->2, 6->0.
  EXPECT_EQ(std::vector<int>(&S->Iorder[1], &S->Iorder[1] + n), (std::vector<int>{2, 3, 5, 6}));
  EXPECT_EQ(S->ind(kVigour, 1), 4);
  EXPECT_EQ(S->ind(kVigour, 2), 3);
  // Any other mode lists nobody.
  S->Itria = 3;
  TRIA(*S, n);
  EXPECT_EQ(n, 0);
}

// The large tables' memory: zeros from the first to the last byte asked for,
// writable at both ends, on a 2 MB boundary once a table reaches 2 MB (the
// mapping is trimmed at both sides), and given back whole.
TEST(Tables, ZeroedMemoryHoldsEveryByteAskedFor) {
  for (const size_t bytes : {size_t{1}, kLargePage - 1, kLargePage, kLargePage + 1, 5 * kLargePage + 123}) {
    SCOPED_TRACE(bytes);
    auto* p = static_cast<unsigned char*>(map_zeroed(bytes));
    ASSERT_NE(p, nullptr);
    if (bytes >= kLargePage) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % kLargePage, 0u);
    }
    EXPECT_TRUE(std::all_of(p, p + bytes, [](unsigned char c) { return c == 0; }));
    p[bytes - 1] = 2;
    p[0] = 1;
    EXPECT_EQ(p[bytes - 1], bytes > 1 ? 2 : 1);
    unmap_zeroed(p, bytes);
  }
  // A lattice table grows and shrinks through the allocator like any vector.
  LatticeTable<double> t(kLargePage / sizeof(double) + 7, 1.5);
  t.assign(3, 0.0);
  t.resize(kLargePage, 2.0);
  EXPECT_EQ(t[2], 0.0);
  EXPECT_EQ(t.back(), 2.0);
}
