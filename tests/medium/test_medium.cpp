// The medium update, the dilution schedules and the inflow of fresh cells.
#include <gtest/gtest.h>

#include <vector>

#include "individuals/individuals.h"
#include "medium/medium.h"
#include "model/errors.h"
#include "tests/util.h"

using namespace plasmosim;

namespace {
std::unique_ptr<State> lattice(int n, const testutil::Values& more = {}) {
  testutil::Values repl = {
      {"Ngrid", std::to_string(n)}, {"Ddisp", "2"}, {"Cini{Nclas+1}", "1e6"}, {"Cini{Nclas+2}", "1e5"}};
  for (auto& [k, v] : more) repl[k] = v;
  return testutil::bare_state(repl);
}
}  // namespace

TEST(Diffusion, OneUnitSpreadsToItsNeighbours) {
  const double d = 0.05f;
  const double w = 0.7071067690849304;  // 1/sqrt(2) as a float
  // At the centre and at a corner, whose neighbours wrap.
  for (auto [ci, cj] : {std::pair{3, 3}, std::pair{1, 1}}) {
    auto S = lattice(6);
    S->cmed(ci, cj, 7) = 1.0;
    diffuse(*S);
    auto at = [&, ci = ci, cj = cj](int di, int dj) {
      return S->cmed(S->iwrap(1, ci + di, cj + dj), S->iwrap(2, ci + di, cj + dj), 7);
    };
    EXPECT_EQ(at(0, 0), 0.6585786291745102);
    for (auto [di, dj] : {std::pair{1, 0}, {-1, 0}, {0, 1}, {0, -1}}) EXPECT_EQ(at(di, dj), d) << di << dj;
    for (auto [di, dj] : {std::pair{1, 1}, {-1, 1}, {1, -1}, {-1, -1}}) EXPECT_EQ(at(di, dj), d * w) << di << dj;
    EXPECT_EQ(at(2, 0), 0.0);
    EXPECT_EQ(at(2, 2), 0.0);
  }
}

TEST(Diffusion, UniformFields) {
  auto S = lattice(5);
  for (int s = 0; s < 25; ++s) {
    S->plane[7][s] = 4194303.0;  // a whole number below 2^22: exactly unchanged
    S->plane[8][s] = 0.1;        // not a float: the rounded sums move it slightly
  }
  diffuse(*S);
  for (int s = 0; s < 25; ++s) {
    EXPECT_EQ(S->plane[7][s], 4194303.0);
    EXPECT_EQ(S->plane[8][s], 0.1000000005087575);
  }
  EXPECT_EQ(S->Ctot[7], 0.0) << "the totals are not touched";
}

TEST(Ageing, ClassesMoveUpAndTheOldestDies) {
  for (int nclas : {1, 4}) {
    auto S = lattice(4, {{"Nclas", std::to_string(nclas)},
                         {"Dif" + std::to_string(nclas + 1), "0"},
                         {"Dif" + std::to_string(nclas + 2), "0"}});
    for (int k = 1; k <= nclas; ++k) {
      S->cmed(2, 2, k) = k;
      S->cmed(3, 1, k) = 10 * k;
    }
    S->cpar(2, 2) = nclas * (nclas + 1) / 2.0f;
    S->cpar(3, 1) = 10 * S->cpar(2, 2);
    recount(*S);
    const int32_t counted = S->Nfreep;
    EXPECT_EQ(counted, 11 * nclas * (nclas + 1) / 2) << nclas;
    S->Ctot[0] = 1000;
    age_parasites(*S);
    EXPECT_EQ(S->Nfreep, counted) << "the ageing does not lower the count";
    EXPECT_EQ(S->Ctot[0], 1000 - 11 * nclas) << nclas;
    for (int k = 2; k <= nclas; ++k) {
      EXPECT_EQ(S->cmed(2, 2, k), k - 1) << nclas << " " << k;
      EXPECT_EQ(S->cmed(3, 1, k), 10 * (k - 1));
      EXPECT_EQ(S->Ctot[k], 11 * (k - 1));
    }
    EXPECT_EQ(S->cmed(2, 2, 1), 0);
    EXPECT_EQ(S->Ctot[1], 0);
    EXPECT_EQ(S->cpar(2, 2), nclas * (nclas - 1) / 2.0f);
    // The fields beyond the classes keep their planes.
    EXPECT_EQ(S->plane[nclas + 1], S->cmed_store.data() + 16 * nclas);
  }
  // Nothing counted: nothing aged, whatever the class fields hold.
  auto S = lattice(4, {{"Nclas", "2"}, {"Dif3", "0"}, {"Dif4", "0"}});
  S->cmed(1, 1, 2) = 5;
  recount(*S);
  age_parasites(*S);
  EXPECT_EQ(S->cmed(1, 1, 2), 5);
  // More in the oldest class than counted stops the run.
  S->cpar(1, 1) = 1;
  recount(*S);
  EXPECT_THROW(age_parasites(*S), Stop);
}

TEST(Renewal, StirringSpreadsWholeUnits) {
  // Ngrid 4 (16 sites), Fmed 0.5, Nclas 1: fields 1, 2 (glucose), 3 (lactate).
  auto S = lattice(
      4,
      {{"Nclas", "1"}, {"Dif2", "0"}, {"Dif3", "0"}, {"Kmed", "10"}, {"Nperm", "2"}, {"Cini2", "64"}, {"Cini3", "0"}});
  for (int s = 0; s < 16; ++s) {
    S->plane[1][s] = 2;     // 32 parasites -> 16: one per site, no draw
    S->plane[2][s] = 4;     // 64 glucose -> 32 + 32 fresh: four per site, no draw
    S->plane[3][s] = 0.55;  // 8.8 lactate -> 4.4: four single units, the rest lost
  }
  S->Ctot[1] = 32, S->Ctot[2] = 64, S->Ctot[3] = 8.8;
  const uint32_t before = S->rs.Iseed;
  renew(*S, 9);
  EXPECT_EQ(S->Ctot[1], 32) << "not a renewal step";
  renew(*S, 10);
  uint32_t two = before;
  RAN(two), RAN(two);
  EXPECT_EQ(S->rs.Iseed, two) << "only the lactate field draws (its order, then its start)";
  int units = 0;
  for (int s = 0; s < 16; ++s) {
    EXPECT_EQ(S->plane[1][s], 1);
    EXPECT_EQ(S->plane[2][s], 4);
    EXPECT_TRUE(S->plane[3][s] == 0 || S->plane[3][s] == 1);
    units += static_cast<int>(S->plane[3][s]);
  }
  EXPECT_EQ(units, 4);
  EXPECT_EQ(S->Ctot[3], 4);
  EXPECT_EQ(S->Nfreep, 16);
  EXPECT_EQ(S->Ctot[0], 16 + 64 + 4);
}

TEST(Renewal, UnitsWrapPastTheEndOfTheSiteOrder) {
  auto S = lattice(
      4, {{"Nclas", "1"}, {"Dif2", "0"}, {"Dif3", "0"}, {"Kmed", "1"}, {"Nperm", "2"}, {"Cini2", "0"}, {"Cini3", "0"}});
  S->Fmed = 0.0f;
  S->Ctot[1] = 3;  // three units for field 1, none for the others
  // Choose the shared seed so that the start drawn is position 15 of 16:
  // the units go to positions 15, 16 and then 1.
  uint32_t inv = 1;
  for (int k = 0; k < 5; ++k) inv *= 2u - 69069u * inv;
  const uint32_t after_start = static_cast<uint32_t>(14.5 / 16.0 * 16777216.0) << 8;
  const uint32_t after_order = (after_start - 1u) * inv;
  S->rs.Iseed = (after_order - 1u) * inv;
  const int p = static_cast<int>((after_order >> 8) * 0x1p-24 * 2.0f + 1);
  renew(*S, 1);
  EXPECT_EQ(S->rs.Iseed, after_start) << "two draws: the order, then the start";
  for (int m = 1; m <= 16; ++m)
    EXPECT_EQ(S->cmed(S->isitord(1, m, p), S->isitord(2, m, p), 1), (m == 15 || m == 16 || m == 1) ? 1 : 0) << m;
  EXPECT_EQ(S->Ctot[1], 3);
  EXPECT_EQ(S->Nfreep, 3);
}

namespace {
// 20 cells on a 5 x 5 lattice with a dilution mode.
std::unique_ptr<State> culture(const testutil::Values& more) {
  testutil::Values repl = {{"Ngrid", "5"},           {"Ddisp", "2"},           {"Neri0", "20"},
                           {"Cini{Nclas+1}", "1e6"}, {"Cini{Nclas+2}", "1e5"}, {"Kmed", "0"},
                           {"Kdil", "240"},          {"Mflux", "100"},         {"Pinf0", "0.3"}};
  for (auto& [k, v] : more) repl[k] = v;
  return testutil::state_from(repl, "small.par", 200);
}
}  // namespace

TEST(Dilution, FixedStepsOfMode2) {
  const std::tuple<int, double, int> cases[] = {{720, 0.75, 15}, {6720, 0.96, 19}, {9120, 0.0, 0}};
  for (const auto& [step, f, removed] : cases) {
    auto S = culture({{"Mdil", "2"}});
    ACTUAL(*S, step);
    EXPECT_EQ(S->Idil, step);
    EXPECT_EQ(S->Imix, step);
    EXPECT_EQ(S->last_fraction, f);
    EXPECT_EQ(S->Kflux, 1) << "FLUXIND called, even for no cell";
    EXPECT_EQ(S->Ifree[0], 0) << "every freed slot reused";
    EXPECT_EQ(S->Npt, 20 - removed + removed);
    EXPECT_EQ(S->Kdil, 240) << "fixed steps leave the period";
  }
}

TEST(Dilution, ParasitaemiaThresholdsOfMode2) {
  auto probe = culture({{"Mdil", "2"}});
  const int X = probe->Iperci;
  ASSERT_GT(X, 1);
  struct Case {
    int parlim1, parlim2, parlim3;
    int kdil_after;
    double fraction;
  } cases[] = {
      {X - 2, X, X + 1, 720, 0.5},
      {X - 2, X - 1, X + 1, 720, 0.75},
      {X - 3, X - 2, X - 1, 720, 0.9},
      {X, X + 1, X + 2, 240, -1},
  };
  for (const auto& c : cases) {
    const std::string lim =
        std::to_string(c.parlim1) + " " + std::to_string(c.parlim2) + " " + std::to_string(c.parlim3);
    auto S = culture({{"Mdil", "2"},
                      {"Parlim1", std::to_string(c.parlim1)},
                      {"Parlim2", std::to_string(c.parlim2)},
                      {"Parlim3", std::to_string(c.parlim3)},
                      {"Fdil1", "0.5"},
                      {"Fdil2", "0.75"},
                      {"Fdil3", "0.9"},
                      {"Fmed", "0.5"}});
    S->Kdil = 7;  // 300 is not a multiple of 7: nothing happens
    ACTUAL(*S, 300);
    EXPECT_EQ(S->Idil, 0) << lim;
    S->Kdil = 240;
    ACTUAL(*S, 240);
    EXPECT_EQ(S->Kdil, c.kdil_after) << lim;
    if (c.fraction < 0) {
      EXPECT_EQ(S->Idil, 0) << lim;
      EXPECT_EQ(S->Kflux, 0) << lim;
    } else {
      EXPECT_EQ(S->Idil, 240) << lim;
      EXPECT_EQ(S->last_fraction, static_cast<double>(static_cast<float>(c.fraction))) << lim;
      EXPECT_EQ(S->Kflux, 1) << lim;
    }
  }
}

TEST(Dilution, OtherModes) {
  // Mode 3: one dilution at step 721; at its periods the end checks are skipped.
  auto S = culture({{"Mdil", "3"}});
  ACTUAL(*S, 240);
  EXPECT_EQ(S->Idil, 0);
  S->Ctot[0] = 0;
  S->Kmed = 0;
  const int nz = S->Nzero;
  ACTUAL(*S, 480);
  EXPECT_EQ(S->Nzero, nz) << "no end checks at a period of mode 3";
  ACTUAL(*S, 721);
  EXPECT_EQ(S->Idil, 721);
  EXPECT_EQ(S->last_fraction, 0.75);
  // Mode 1 dilutes by Fdil(1) at every period counted from the last one.
  auto M1 = culture({{"Mdil", "1"}, {"Kdil", "10"}});
  ACTUAL(*M1, 10);
  EXPECT_EQ(M1->Idil, 10);
  EXPECT_EQ(M1->last_fraction, 0.5);
  ACTUAL(*M1, 15);
  EXPECT_EQ(M1->Idil, 10);
  ACTUAL(*M1, 20);
  EXPECT_EQ(M1->Idil, 20);
  // Any other mode reuses the last fraction: none yet, so nobody is removed.
  auto M4 = culture({{"Mdil", "4"}, {"Kdil", "10"}});
  const uint32_t iseed = M4->rs.Iseed;
  ACTUAL(*M4, 10);
  EXPECT_EQ(M4->Idil, 10);
  EXPECT_EQ(M4->last_fraction, 0.0);
  EXPECT_EQ(M4->Kflux, 1);
  EXPECT_NE(M4->rs.Iseed, iseed) << "the culture was mixed";
  // A dilution mode without a period stops the run.
  auto K0 = culture({{"Mdil", "1"}, {"Kdil", "0"}});
  EXPECT_THROW(ACTUAL(*K0, 1), Stop);
}

TEST(Mixing, PeriodicMixAndItsDraws) {
  // Mode 0, Kmix 24: mixing at steps 24, 48, ...; nothing drawn otherwise.
  auto S = culture({{"Kmix", "24"}});
  const uint32_t own = S->rs.actual, shared = S->rs.Iseed;
  ACTUAL(*S, 23);
  EXPECT_EQ(S->rs.actual, own);
  EXPECT_EQ(S->rs.Iseed, shared);
  ACTUAL(*S, 24);
  EXPECT_EQ(S->Imix, 24);
  EXPECT_EQ(S->rs.actual, [&] {
    uint32_t s = own;
    for (int k = 0; k < 2 * 20; ++k) RAN(s);
    return s;
  }()) << "two site draws for each of the 20 relocations";
  // Everyone is still on the lattice and counted once.
  int on_sites = 0;
  for (int i = 1; i <= 5; ++i)
    for (int j = 1; j <= 5; ++j)
      for (int t = 0; t <= 5; ++t) on_sites += S->nocu(i, j, t);
  EXPECT_EQ(on_sites, 20);
  // A dilution mode without release mode keeps the culture unmixed between dilutions.
  auto N = culture({{"Kmix", "24"}, {"Mdil", "1"}, {"Kdil", "1000"}, {"Irel", "0"}});
  ACTUAL(*N, 24);
  EXPECT_EQ(N->Imix, 0);
}

TEST(Inflow, SlotsAgesAndCounter) {
  auto S = culture({{"Mflux", "3"}});
  // Free records 5, 9 and 2, pushed in that order: 2 is on top.
  for (int r : {5, 9, 2}) {
    const int32_t t = S->ind(kType, r), h = S->ind(kHinf, r);
    S->Ntype[t] -= 1;
    S->Nstage[h] -= 1;
    S->nocu(S->ind(kIx, r), S->ind(kIy, r), t) -= 1;
    std::fill(S->record(r), S->record(r) + kRecFields, 0);
    S->Npt -= 1;
    S->Ifree[++S->Ifree[0]] = r;
  }
  FLUXIND(*S, 5);
  EXPECT_EQ(S->Npt, 22);
  EXPECT_EQ(S->Ifree[0], 0);
  for (int r : {2, 9, 5, 21, 22}) {
    EXPECT_EQ(S->ind(kAlive, r), 1) << r;
    EXPECT_EQ(S->ind(kType, r), 0) << r;
    EXPECT_EQ(S->ind(kHinf, r), 0) << r;
    EXPECT_GE(S->ind(kAge, r), 2) << "ages from Kflux + 1";
    EXPECT_LE(S->ind(kAge, r), 12000);
    EXPECT_GE(S->ind(kVigour, r), 1);
    EXPECT_LE(S->ind(kVigour, r), 3);
  }
  EXPECT_EQ(S->ind(kAlive, 23), 0);
  // The counter cycles through 1..Mflux; a call for nobody draws nothing.
  const uint32_t own = S->rs.fluxind, normals = S->rs.g05.seed;
  for (int want : {2, 3, 1, 2}) {
    FLUXIND(*S, 0);
    EXPECT_EQ(S->Kflux, want);
  }
  EXPECT_EQ(S->rs.fluxind, own);
  EXPECT_EQ(S->rs.g05.seed, normals);
}

// A period Mflux of 0 or less lets the counter only grow; the inflow stops
// the run once it must draw an age while Kflux + 1 > Maxage0, where no draw
// can be accepted.  The last counter that still draws gives the age Maxage0.
TEST(Inflow, CounterWithoutAPeriodAndTheAgesItCannotDraw) {
  struct Case {
    const char* mflux;
    std::vector<int32_t> counts;  // Kflux after each empty call
    int32_t next;                 // Kflux of the call that adds a cell
    bool stops;
  } cases[] = {
      {"0", {1, 2, 3, 4}, 5, true},  {"-1", {2, 4}, 6, true},    {"5", {1, 2, 3, 4}, 5, true},  // Mflux = Maxage0
      {"4", {1, 2, 3, 4}, 1, false}, {"0", {1, 2, 3}, 4, false},  // Kflux = Maxage0 - 1: the one age left is 5
  };
  for (const auto& c : cases) {
    const std::string label = std::string("Mflux ") + c.mflux + ", Kflux " + std::to_string(c.next);
    auto S = culture({{"Mflux", c.mflux}, {"Maxage0", "5"}});
    for (int32_t want : c.counts) {
      FLUXIND(*S, 0);
      EXPECT_EQ(S->Kflux, want) << label;
    }
    const int32_t npt = S->Npt;
    const uint32_t own = S->rs.fluxind;
    if (!c.stops) {
      FLUXIND(*S, 2);
      EXPECT_EQ(S->Kflux, c.next) << label;
      for (int32_t r : {npt + 1, npt + 2}) {
        EXPECT_GE(S->ind(kAge, r), c.next + 1) << label;
        EXPECT_LE(S->ind(kAge, r), 5) << label;
      }
      continue;
    }
    try {
      FLUXIND(*S, 1);
      ADD_FAILURE() << label << ": no stop";
    } catch (const Stop& e) {
      const std::string why = e.what();
      EXPECT_NE(why.find("Kflux = " + std::to_string(c.next)), std::string::npos) << why;
      EXPECT_NE(why.find("Maxage0 = 5"), std::string::npos) << why;
      EXPECT_NE(why.find("Mflux = " + std::string(c.mflux)), std::string::npos) << why;
    }
    EXPECT_EQ(S->Npt, npt) << label;
    EXPECT_EQ(S->rs.fluxind, own) << label << ": no draw before the stop";
  }
  // The counter is a 4-byte integer: past 2^31 - 1 it wraps, and the ages
  // drawn follow it below zero.
  auto W = culture({{"Mflux", "-2147483648"}});
  FLUXIND(*W, 1);
  EXPECT_EQ(W->Kflux, -2147483647);
  EXPECT_GE(W->ind(kAge, 21), -2147483646);
  EXPECT_LE(W->ind(kAge, 21), -2147483647 + 12000);
}
