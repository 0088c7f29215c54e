// The four things an individual does in its turn, on small hand-built
// states, value for value.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "individuals/individuals.h"
#include "model/errors.h"
#include "params/table.h"
#include "sim/sim.h"
#include "tests/util.h"

using namespace plasmosim;
using testutil::bare_state;

namespace {

// The seed whose next uniform is u (u a multiple of 2^-24).
uint32_t seed_giving(double u) {
  uint32_t inv = 1;
  for (int k = 0; k < 5; ++k) inv *= 2u - 69069u * inv;
  const uint32_t next = static_cast<uint32_t>(u * 16777216.0) << 8;
  return (next - 1u) * inv;
}

// MENJAD for record 1 at (ix, iy) with vigour `vig`, which takes the vigour after.
void menjad(State& S, int32_t& vig, int32_t ix, int32_t iy) {
  Turn t = turn_of(S, 1);
  t.vigour = vig;
  t.ix = ix;
  t.iy = iy;
  t.site = S.site(ix, iy);
  MENJAD(S, t);
  vig = t.vigour;
}

// MORT for record 1; false when it dies.
bool mort(State& S, int32_t age, int32_t vigour, bool kill, bool survive = true) {
  Turn t = turn_of(S, 1);
  t.type = 0;
  t.age = age;
  t.vigour = vigour;
  t.kill = kill;
  t.survive = survive;
  MORT(S, t);
  return t.survive;
}

// INFECT for record 1 at (ix, iy) of age `age`; type, hinf, cycle and kill
// take what it leaves.
void infect(State& S, int32_t& type, int32_t ix, int32_t iy, int32_t& hinf, int32_t& cycle, int32_t& kill,
            int32_t age) {
  Turn t = turn_of(S, 1);
  t.ix = ix;
  t.iy = iy;
  t.site = S.site(ix, iy);
  t.age = age;
  INFECT(S, t);
  type = t.type;
  hinf = t.hinf;
  cycle = t.cycle;
  kill = t.kill ? 1 : 0;
}

// A culture-free state on a 5 x 5 lattice with halo 2; record 1 is a live
// uninfected cell at (3, 3) with phases 240, 180 and 60.
std::unique_ptr<State> lattice5(const testutil::Values& more = {}) {
  testutil::Values repl = {{"Ngrid", "5"}, {"Nhalo", "2"},  {"Nrad2", "1"},           {"Nrad", "0"},
                           {"Ddisp", "2"}, {"Sdem", "0.0"}, {"Cini{Nclas+1}", "1e6"}, {"Cini{Nclas+2}", "1e5"}};
  for (auto& [k, v] : more) repl[k] = v;
  auto S = bare_state(repl);
  int32_t* r = S->record(1);
  r[kAlive - 1] = 1;
  r[kAge - 1] = 100;
  r[kIx - 1] = 3;
  r[kIy - 1] = 3;
  r[kVigour - 1] = 3;
  r[kPhase1 - 1] = 240;
  r[kPhase1] = 180;
  r[kPhase1 + 1] = 60;
  r[kPhase1 + 2] = 480;
  S->Ifase[1] = 240, S->Ifase[2] = 180, S->Ifase[3] = 60;
  S->Npt = 1;
  S->Ntype[0] = 1;
  S->Nstage[0] = 1;
  S->nocu(3, 3, 0) = 1;
  return S;
}

}  // namespace

TEST(Movement, DisplacementByParameterAndDraw) {
  struct Case {
    float pmov;
    double u;
    int want;
  } cases[] = {
      {0.0f, 0.0, 0},         {0.0f, 0.5, 0},
      {0.0f, 1 - 0x1p-24, 0}, {1.0f, 0.0, 0},  // the draw that would step back by 2 stays put
      {1.0f, 0x1p-24, -1},    {1.0f, 0.3333, -1},
      {1.0f, 0.3334, 0},      {1.0f, 0.6666, 0},
      {1.0f, 0.6667, 1},      {1.0f, 1 - 0x1p-24, 1},
      {1.5f, 0.0, -2},  // a fractional parameter keeps its end values
      {1.5f, 0.125, -2},      {1.5f, 0.125 + 0x1p-24, -1},
      {1.5f, 0.5, 0},         {1.5f, 0.875 - 0x1p-24, 1},
      {1.5f, 0.875, 2},       {2.0f, 0.0, 0},
      {2.0f, 0.1, -2},
  };
  auto S = lattice5();
  for (const auto& c : cases) {
    S->Pmov[0] = c.pmov;
    // The same u for di and for dj: find the seed for u, then the one after.
    S->rs.movxy = seed_giving(c.u);
    uint32_t s = S->rs.movxy;
    RAN(s);
    const double u2 = RAN(s);
    Turn t;  // type 0
    MOVXY(*S, t);
    EXPECT_EQ(t.di, c.want) << c.pmov << " " << c.u;
    EXPECT_EQ(S->rs.movxy, s) << "two draws";
    (void)u2;
  }
}

// The move at every scale of the movement parameter, on both sides of the
// bound below which the draw rounds without range checks, against the
// rounding written out: NINT of u * w - D - 0.5 for both coordinates.
TEST(Movement, DrawEqualsTheRoundedFormulaAtEveryScale) {
  const float scales[] = {0.0f,         0.25f,         1.0f,   2.5f,    -3.0f,   268435440.0f,
                          268435456.0f, -268435456.0f, 3.0e9f, -3.0e9f, 1.0e30f, std::nanf("")};
  for (const float D : scales) {
    uint32_t seed = 12345u;
    for (int k = 0; k < 2000; ++k) {
      uint32_t want_seed = seed;
      const float w = static_cast<float>((D + 0.5) * 2.0);
      int32_t want_i = NINT(RAN(want_seed) * w - D - 0.5);
      int32_t want_j = NINT(RAN(want_seed) * w - D - 0.5);
      const int32_t m = INT(D);
      if (D - m == 0) {
        if (want_i == -(m + 1)) want_i = 0;
        if (want_j == -(m + 1)) want_j = 0;
      }
      int32_t di = 0, dj = 0;
      movxy_draw(D, seed, di, dj);
      ASSERT_EQ(di, want_i) << D << " draw " << k;
      ASSERT_EQ(dj, want_j) << D << " draw " << k;
      ASSERT_EQ(seed, want_seed);
    }
  }
}

TEST(Uptake, TakesCapsAndVigour) {
  // Sdem = 0: the demand is Q = INT(factor * Idem) + 1 exactly.
  struct Case {
    const char* label;
    int idem, vigour, hinf;
    double own_glu, own_lac;
    double want_glu, want_lac;
    int want_vigour;
  } cases[] = {
      {"one unit yields one", 100, 3, 0, 1, 0, 0, 2, 2},
      {"two units yield two", 100, 3, 0, 2, 0, 0, 4, 2},
      {"three units yield two", 100, 3, 0, 3, 0, 1, 4, 2},
      {"0.7 units yield one and go negative", 100, 3, 0, 0.7, 0, 0.7 - 1.0, 2, 2},
      {"a full demand keeps the vigour", 100, 3, 0, 1e6, 0, 1e6 - 101, 202, 3},
      {"vigour 2 eats 1.125 times", 8, 2, 0, 1e6, 0, 1e6 - 10, 20, 2},
      {"vigour 0 eats 1.375 times", 8, 0, 0, 1e6, 0, 1e6 - 12, 24, 0},
      {"lactate at the threshold limits nothing", 100, 3, 0, 1e6, 1113000, 1e6 - 101, 1113202, 3},
      {"lactate above the threshold caps", 100, 3, 0, 1e6, 1113009, 1e6 - 11, 1113031, 2},
      {"a negative demand is one unit", -5, 3, 0, 10, 0, 9, 2, 3},
      {"no glucose at all", 100, 1, 0, 0, 5, 0, 5, 0},
  };
  for (const auto& c : cases) {
    auto S = lattice5({{"Idem", std::to_string(c.idem)}});
    S->ind(kHinf, 1) = c.hinf;
    S->cmed(3, 3, 7) = c.own_glu;
    S->cmed(3, 3, 8) = c.own_lac;
    int32_t vig = c.vigour;
    const int32_t ix = 3, iy = 3;
    menjad(*S, vig, ix, iy);
    EXPECT_EQ(S->cmed(3, 3, 7), c.want_glu) << c.label;
    EXPECT_EQ(S->cmed(3, 3, 8), c.want_lac) << c.label;
    EXPECT_EQ(vig, c.want_vigour) << c.label;
    EXPECT_EQ(S->ind(kVigour, 1), c.want_vigour) << c.label;
    // Bookkeeping: glucose down by T, lactate up by 2T, grand total up by T.
    const double T = c.own_glu - c.want_glu;
    EXPECT_EQ(S->Ctot[7], -T) << c.label;
    EXPECT_EQ(S->Ctot[8], 2 * T) << c.label;
    EXPECT_EQ(S->Ctot[0], T) << c.label;
    EXPECT_EQ(S->rs.menjad, 0u) << "no neighbourhood, no uniform: " << c.label;
  }
}

TEST(Uptake, DemandFactorThroughTheCycle) {
  // Phases 240 and 180: C1 = 240, C2 = 420; Idem = 1 so Q = factor + 1.
  const std::pair<int, int> cases[] = {{0, 1},     {1, 1},     {190, 1},  {191, 2},  {215, 50}, {240, 100},
                                       {241, 100}, {390, 100}, {391, 99}, {420, 41}, {440, 1},  {441, 1}};
  for (const auto& [h, f] : cases) {
    auto S = lattice5({{"Idem", "1"}});
    S->ind(kHinf, 1) = h;
    S->cmed(3, 3, 7) = 1e6;
    int32_t vig = 3;
    menjad(*S, vig, 3, 3);
    EXPECT_EQ(1e6 - S->cmed(3, 3, 7), f + 1) << "h = " << h;
  }
}

TEST(Uptake, NeighbourhoodSearch) {
  // Radius 1 in the natural order: own site, then (-1,-1), (0,-1), (1,-1), ...
  auto S = lattice5({{"Nrad", "1"}, {"Nvord", "0"}, {"Idem", "4"}});  // Q = 5
  for (int i = 1; i <= 5; ++i)
    for (int j = 1; j <= 5; ++j) S->cmed(i, j, 7) = 1000;
  S->cmed(3, 3, 7) = 1;
  S->cmed(2, 2, 7) = 2;
  S->cmed(3, 2, 7) = 50;
  int32_t vig = 3, ix = 3, iy = 3;
  menjad(*S, vig, ix, iy);
  EXPECT_EQ(S->cmed(3, 3, 7), 0);
  EXPECT_EQ(S->cmed(2, 2, 7), 0);
  EXPECT_EQ(S->cmed(3, 2, 7), 48);  // 40 offered, 2 taken: the search ends here
  EXPECT_EQ(S->cmed(4, 2, 7), 1000);
  EXPECT_EQ(vig, 3);
  EXPECT_NE(S->rs.menjad, 0u) << "one uniform chooses the order";

  // A later site with more lactate gives back what exceeds its cap.
  auto G = lattice5({{"Nrad", "1"}, {"Nvord", "0"}, {"Idem", "9"}});  // Q = 10
  G->cmed(3, 3, 7) = 5;                                               // takes 4
  G->cmed(2, 2, 7) = 10;                                              // offers 8
  G->cmed(2, 2, 8) = 1113004;                                         // cap min(10, INT(10/5) + 1) = 3
  vig = 3;
  menjad(*G, vig, ix, iy);
  EXPECT_EQ(G->cmed(3, 3, 7), 1);
  EXPECT_EQ(G->cmed(2, 2, 7), 11);  // one unit given back
  EXPECT_EQ(G->cmed(2, 2, 8), 1113002);
  EXPECT_EQ(G->Ctot[7], -3);
  EXPECT_EQ(vig, 2);

  // At the border the neighbours wrap to the opposite side.
  auto W = lattice5({{"Nrad", "1"}, {"Nvord", "0"}, {"Idem", "1"}});  // Q = 2
  W->cmed(5, 5, 7) = 0;
  W->cmed(4, 4, 7) = 1;
  W->cmed(5, 4, 7) = 0;
  W->cmed(1, 4, 7) = 1;
  vig = 3, ix = 5, iy = 5;
  menjad(*W, vig, ix, iy);
  EXPECT_EQ(W->cmed(4, 4, 7), 0);
  EXPECT_EQ(W->cmed(1, 4, 7), 0);
  EXPECT_EQ(vig, 3);
}

TEST(Death, OrderOfTestsAndDraws) {
  struct Case {
    const char* label;
    int kill, age, vigour;
    float pmort;
    bool dies, draws;
  } cases[] = {
      {"burst dies without a draw", 1, 10, 3, 0.0f, true, false},
      {"chance never kills at 0", 0, 10, 3, 0.0f, false, true},
      {"chance always kills at 1", 0, 10, 3, 1.0f, true, true},
      {"age at the maximum dies after the draw", 0, 12000, 3, 0.0f, true, true},
      {"age below the maximum lives", 0, 11999, 3, 0.0f, false, true},
      {"vigour 0 starves", 0, 10, 0, 0.0f, true, true},
      {"vigour 1 lives", 0, 10, 1, 0.0f, false, true},
  };
  for (const auto& c : cases) {
    auto S = lattice5();
    S->Pmort[0] = c.pmort;
    const bool survive = mort(*S, c.age, c.vigour, c.kill == 1);
    EXPECT_EQ(!survive, c.dies) << c.label;
    EXPECT_EQ(S->rs.mort != 0, c.draws) << c.label;
    EXPECT_EQ(S->Ifree[0], c.dies ? 1 : 0) << c.label;
    if (c.dies) {
      EXPECT_EQ(S->Ifree[1], 1) << c.label;
    }
  }
  // A caller that already cleared survive gets nothing done.
  auto S = lattice5();
  mort(*S, 5, 0, true, false);
  EXPECT_EQ(S->Ifree[0], 0);
}

namespace {
// Record 1 on (3, 3) with `c` parasites of class `k` on its site.
void parasites_at_site(State& S, int k, int c) {
  S.cmed(3, 3, k) = c;
  S.cpar(3, 3) = static_cast<float>(c);
}
uint32_t after(uint32_t seed, int draws) {
  for (int d = 0; d < draws; ++d) RAN(seed);
  return seed;
}
}  // namespace

TEST(Infection, ContactsAndEntries) {
  struct Case {
    const char* label;
    float pinf;
    int minf, parasites;
    float cpar;  // when not the parasite count
    int entered, draws;
  } cases[] = {
      {"no susceptibility: one draw per contact", 0.0f, 2, 3, -1, 0, 3},
      {"less than one parasite: no contact, no draw", 1.0f, 2, 0, 0.5f, 0, 0},
      {"one entry at most, still a draw per contact", 1.0f, 1, 3, -1, 1, 3 + 1},
      {"two entries, each with a class draw", 1.0f, 2, 3, -1, 2, 3 + 2},
  };
  for (const auto& c : cases) {
    auto S = lattice5({{"Minf", std::to_string(c.minf)}});
    S->Pinfa = S->Pinfb = c.pinf;
    parasites_at_site(*S, 1, c.parasites);
    if (c.cpar >= 0) S->cpar(3, 3) = c.cpar;
    int32_t type = 0, ix = 3, iy = 3, hinf = 0, cycle = 0, kill = 7, age = 100;
    infect(*S, type, ix, iy, hinf, cycle, kill, age);
    EXPECT_EQ(kill, 0) << c.label;
    EXPECT_EQ(cycle, 480) << c.label;
    EXPECT_EQ(S->rs.infect, after(0, c.draws)) << c.label;
    const bool infected = c.entered > 0;
    EXPECT_EQ(type, infected ? 1 : 0) << c.label;
    EXPECT_EQ(hinf, infected ? 1 : 0) << c.label;
    EXPECT_EQ(S->ind(kType, 1), type) << c.label;
    EXPECT_EQ(S->ind(kHinf, 1), hinf) << c.label;
    EXPECT_EQ(S->cmed(3, 3, 1), c.parasites - c.entered) << c.label;
    EXPECT_EQ(S->Ctot[1], -c.entered) << c.label;
    // The tallies move once, whatever the number of parasites that entered.
    EXPECT_EQ(S->Ntype[0], infected ? 0 : 1) << c.label;
    EXPECT_EQ(S->Ntype[1], infected ? 1 : 0) << c.label;
    EXPECT_EQ(S->Nstage[0], infected ? 0 : 1) << c.label;
    EXPECT_EQ(S->Nstage[1], infected ? 1 : 0) << c.label;
    EXPECT_EQ(S->nocu(3, 3, 1), infected ? 1 : 0) << c.label;
  }
}

TEST(Infection, ClassChoiceAndItsStop) {
  // Parasites only in class 2: class 2 is chosen for every draw but u = 0,
  // which picks class 1 (its share 0 is not below v = 0) and finds it empty.
  auto S = lattice5({{"Minf", "1"}});
  S->Pinfa = S->Pinfb = 1.0f;
  parasites_at_site(*S, 2, 2);
  int32_t type = 0, ix = 3, iy = 3, hinf = 0, cycle = 0, kill = 0, age = 100;
  infect(*S, type, ix, iy, hinf, cycle, kill, age);
  EXPECT_EQ(S->cmed(3, 3, 2), 1);
  EXPECT_EQ(S->Ctot[2], -1);

  auto T = lattice5({{"Minf", "1"}});
  T->Pinfa = T->Pinfb = 1.0f;
  parasites_at_site(*T, 2, 2);
  uint32_t inv = 1;
  for (int k = 0; k < 5; ++k) inv *= 2u - 69069u * inv;
  T->rs.infect = (0u - 1u) * inv;  // the contact draw leaves the seed at 0, so the class draw is 0
  type = 0, hinf = 0;
  EXPECT_THROW(infect(*T, type, ix, iy, hinf, cycle, kill, age), Stop);
}

TEST(Infection, StepThroughThePhases) {
  const std::array<int, 3> cases[] = {
      {1, 1, 2}, {239, 1, 240}, {240, 2, 241}, {420, 3, 421}};  // hinf, type after, hinf after
  for (const auto& [h, t_after, h_after] : cases) {
    auto S = lattice5();
    const int t0 = h <= 240 ? 1 : (h <= 420 ? 2 : 3);
    S->ind(kHinf, 1) = h;
    S->ind(kType, 1) = t0;
    S->Ntype[0] = 0, S->Nstage[0] = 0, S->nocu(3, 3, 0) = 0;
    S->Ntype[t0] = 1, S->Nstage[h] = 1, S->nocu(3, 3, t0) = 1;
    int32_t type = t0, ix = 3, iy = 3, hinf = h, cycle = 0, kill = 0, age = 100;
    infect(*S, type, ix, iy, hinf, cycle, kill, age);
    EXPECT_EQ(type, t_after) << h;
    EXPECT_EQ(hinf, h_after) << h;
    EXPECT_EQ(S->ind(kType, 1), t_after) << h;
    EXPECT_EQ(S->ind(kHinf, 1), h_after) << h;
    EXPECT_EQ(S->Ntype[t_after], 1) << h;
    EXPECT_EQ(S->nocu(3, 3, t_after), 1) << h;
    EXPECT_EQ(S->Nstage[h_after], 1) << h;
    EXPECT_EQ(S->Nstage[h], 0) << h;
    EXPECT_EQ(kill, 0);
  }
}

TEST(Infection, BurstAndRelease) {
  struct Case {
    const char* label;
    int last_phase, irel, ddisp, x, y;
    int released, infect_draws;
  } cases[] = {
      {"16 parasites to one site", 60, 0, 0, 3, 3, 16, 2},
      {"a last phase of -20 releases one", -20, 1, 0, 3, 3, 1, 2},
      {"one by one onto the burst site", 60, 2, 0, 3, 3, 16, 32},
      {"one by one around a corner, wrapped", 60, 2, 1, 1, 1, 16, 32},
      {"all together near a corner", 40, 0, 2, 1, 5, 8, 2},
      {"one by one, dispersed past the lattice side", 60, 2, 13, 1, 1, 16, 32},
      {"all together, a negative dispersal", 40, 1, -7, 5, 5, 8, 2},
      {"a mode above 2 counts them and places none", 60, 3, 2, 3, 3, 16, 0},
  };
  for (const auto& c : cases) {
    auto S = lattice5({{"Irel", std::to_string(c.irel)}, {"Ddisp", std::to_string(c.ddisp)}});
    const int cycle0 = 420 + c.last_phase;
    S->ind(kPhase1 + 2, 1) = c.last_phase;
    S->ind(kPhase1 + 3, 1) = cycle0;
    S->Ifase[3] = c.last_phase;
    S->ind(kHinf, 1) = cycle0;
    S->ind(kType, 1) = 3;
    S->Ntype[0] = 0, S->Ntype[3] = 1;
    const uint64_t g05_before = S->rs.g05.uniforms;
    int32_t type = 3, ix = c.x, iy = c.y, hinf = cycle0, cycle = 0, kill = 0, age = 100;
    infect(*S, type, ix, iy, hinf, cycle, kill, age);
    EXPECT_EQ(kill, 1) << c.label;
    EXPECT_GT(S->rs.g05.uniforms, g05_before) << c.label << ": one normal drawn and discarded";
    EXPECT_EQ(S->rs.infect, after(0, c.infect_draws)) << c.label;
    EXPECT_EQ(S->Nfreep, c.released) << c.label;
    EXPECT_EQ(S->Ctot[1], c.released) << c.label;
    EXPECT_EQ(S->Ctot[0], c.released) << c.label;
    double near = 0, all = 0;
    for (int i = 1; i <= 5; ++i)
      for (int j = 1; j <= 5; ++j) {
        const double v = S->cmed(i, j, 1);
        EXPECT_EQ(static_cast<double>(S->cpar(i, j)), v) << c.label;
        all += v;
        const int di = std::min(std::abs(i - c.x), 5 - std::abs(i - c.x));
        const int dj = std::min(std::abs(j - c.y), 5 - std::abs(j - c.y));
        if (di <= std::abs(c.ddisp) && dj <= std::abs(c.ddisp)) near += v;
      }
    const int placed = c.irel <= 2 ? c.released : 0;
    EXPECT_EQ(all, placed) << c.label;
    EXPECT_EQ(near, placed) << c.label;
    EXPECT_EQ(S->ind(kAlive, 1), 1) << c.label << ": the record itself waits for the death";
  }
}

// A dispersal beyond the lattice side wraps round as often as it takes: the
// first draw u = 0 gives di = -Ddisp.
TEST(Infection, DispersalPastTheLatticeSideWrapsRound) {
  const struct {
    int ddisp, x, want;
  } cases[] = {{13, 1, 3}, {-13, 1, 4}, {5, 2, 2}, {2147483647, 3, 1}, {-2147483647 - 1, 3, 5}};
  for (const auto& c : cases) {
    auto S = lattice5({{"Irel", "0"}, {"Ddisp", std::to_string(c.ddisp)}});
    S->ind(kPhase1 + 3, 1) = 480;
    S->ind(kHinf, 1) = 480;
    S->ind(kType, 1) = 3;
    S->Ntype[0] = 0, S->Ntype[3] = 1;
    S->rs.infect = seed_giving(0.0);
    int32_t type = 3, hinf = 480, cycle = 0, kill = 0;
    infect(*S, type, c.x, 3, hinf, cycle, kill, 100);
    EXPECT_EQ(kill, 1);
    double column = 0;
    for (int j = 1; j <= 5; ++j) column += S->cmed(c.want, j, 1);
    EXPECT_EQ(column, 16) << "Ddisp " << c.ddisp << " from column " << c.x;
  }
}

TEST(Turns, PhaseTablesAreThoseOfTheLastTurn) {
  // Every turn leaves Ifase and Ifasac holding its cell's phases and their
  // ends; after a step's turns they hold the last turn's, whether that cell
  // lives on, dies in its turn (its record cleared) or is infected.  The
  // entries past Nfase stay as they were.
  const struct {
    const char* label;
    int32_t age, hinf;
    bool dies;
  } cases[] = {{"lives", 100, 0, false}, {"dies of age", 12000, 0, true}, {"infected", 100, 5, false}};
  for (const auto& c : cases) {
    auto S = lattice5();
    int32_t* r = S->record(2);
    const int32_t type = c.hinf >= 1 ? 1 : 0;
    r[kAlive - 1] = 1;
    r[kType - 1] = type;
    r[kAge - 1] = c.age;
    r[kIx - 1] = 2;
    r[kIy - 1] = 2;
    r[kVigour - 1] = 3;
    r[kHinf - 1] = c.hinf;
    r[kPhase1 - 1] = 10;
    r[kPhase1] = 20;
    r[kPhase1 + 1] = 30;
    r[kPhase1 + 2] = 60;
    S->Npt = 2;
    S->Ntype[type] += 1;
    S->Ninft += type;
    S->Nstage[c.hinf] += 1;
    S->nocu(2, 2, type) += 1;
    S->Iorder[1] = 1;
    S->Iorder[2] = 2;
    std::fill(std::begin(S->Ifase), std::end(S->Ifase), 999);
    std::fill(std::begin(S->Ifasac), std::end(S->Ifasac), 999);
    S->rs.mort = seed_giving(0.5);  // no death by chance
    ASSERT_TRUE(visit_listed(*S, 1, 2)) << c.label;
    EXPECT_EQ(S->ind(kAlive, 2) == 0, c.dies) << c.label;
    const int32_t ifase[6] = {999, 10, 20, 30, 999, 999}, ifasac[6] = {0, 10, 30, 60, 999, 999};
    for (int k = 0; k < 6; ++k) {
      EXPECT_EQ(S->Ifase[k], ifase[k]) << c.label << " " << k;
      EXPECT_EQ(S->Ifasac[k], ifasac[k]) << c.label << " " << k;
    }
  }
}

// Without parasite phases (Nfase = 0) an invaded cell still becomes type 1;
// its maximum age, set for the types 0..Nfase only, is 0, so it dies in the
// same turn, and its record's field 9 (the cycle) stays 0.
TEST(Infection, ANegativeTallyStopsTheRun) {
  // After the turn, the first tally below 0 among the types 0..Nfase.
  const struct {
    int32_t t2, t3, t4;
    const char* stop;
  } cases[] = {{-1, -5, 0, "negative tally: Ntype(2) = -1"},
               {0, -5, 0, "negative tally: Ntype(3) = -5"},
               {0, 0, -7, nullptr}};  // type 4 lies past Nfase = 3
  for (const auto& c : cases) {
    auto S = lattice5();
    S->Ntype[2] = c.t2;
    S->Ntype[3] = c.t3;
    S->Ntype[4] = c.t4;
    int32_t type = 0, hinf = 0, cycle = 0, kill = 0;
    try {
      infect(*S, type, 3, 3, hinf, cycle, kill, 100);
      EXPECT_EQ(c.stop, nullptr);
    } catch (const Stop& e) {
      ASSERT_NE(c.stop, nullptr) << e.what();
      EXPECT_STREQ(e.what(), c.stop);
    }
  }
}

TEST(Infection, NoPhasesInvadedCellDiesInItsTurn) {
  auto S = lattice5({{"Nfase", "0"}, {"Pmort0", "0.0"}, {"Pinfb", "1.0"}, {"Pinfa", "1.0"}});
  S->ind(kPhase1, 1) = 0;
  S->cmed(3, 3, 1) = 1;
  S->cpar(3, 3) = 1;
  int32_t type = 0, hinf = 0, cycle = -1, kill = 0;
  infect(*S, type, 3, 3, hinf, cycle, kill, 100);
  EXPECT_EQ(type, 1);
  EXPECT_EQ(hinf, 1);
  EXPECT_EQ(cycle, 0);
  EXPECT_EQ(kill, 0);
  EXPECT_EQ(S->Ntype[1], 1);
  Turn t = turn_of(*S, 1);
  ASSERT_EQ(t.type, 1);
  MORT(*S, t);
  EXPECT_FALSE(t.survive) << "age 100 >= Maxage(1) = 0";
}

TEST(InitialCulture, StartModesAndDraws) {
  // 10 cells on a 5 x 5 lattice.
  testutil::Values base = {{"Ngrid", "5"}, {"Ddisp", "2"}, {"Neri0", "10"}, {"Cini7", "2524"}, {"Cini8", "2520"}};
  struct Case {
    const char* mode;
    const char* pinf0;
    int infected;
    int start_draws;  // uniforms of the start stream
  } cases[] = {{"0", "0.5", 0, 30}, {"1", "0", 0, 30}, {"1", "1", 10, 30}, {"2", "0", 0, 40}};
  for (const auto& c : cases) {
    auto repl = base;
    repl["Iinf0"] = c.mode;
    repl["Pinf0"] = c.pinf0;
    auto S = testutil::state_from(repl, "small.par", 100);
    EXPECT_EQ(S->Npt, 10) << c.mode;
    EXPECT_EQ(S->Ninft, c.infected) << c.mode;
    EXPECT_EQ(S->Ntype[0], 10 - c.infected) << c.mode;
    EXPECT_EQ(S->Iperci, c.infected * 1000) << c.mode;
    EXPECT_EQ(S->Iperc[0], 10000 - c.infected * 1000) << c.mode;
    EXPECT_EQ(S->rs.inici, after(0, c.start_draws)) << c.mode << " " << c.pinf0;
    int stage0 = 0;
    for (int r = 1; r <= 10; ++r) {
      const int32_t* rec = S->record(r);
      EXPECT_EQ(rec[0], 1);
      EXPECT_GE(rec[kAge - 1], 1);
      EXPECT_LE(rec[kAge - 1], 11999);
      EXPECT_EQ(rec[kVigour - 1], 3);
      EXPECT_EQ(rec[kPhase1 + 2], rec[kPhase1 - 1] + rec[kPhase1] + rec[kPhase1 + 1]);
      EXPECT_EQ(rec[kPhase1 + 1] % 20, 0) << "last phase 20 (Ndiv - 1)";
      stage0 += rec[kHinf - 1] == 0;
    }
    EXPECT_EQ(S->Nstage[0], stage0) << c.mode;
    // Glucose 2524 = 100 per site and 24 over: 4 units spread.  Lactate
    // 2520 leaves 20 over: nothing spread, the total follows the lattice.
    EXPECT_EQ(S->Ctot[7], 2504) << c.mode;
    EXPECT_EQ(S->Ctot[8], 2500) << c.mode;
    EXPECT_EQ(S->Ctot[0], 5004) << c.mode;
  }
  // A maximum age of 1 gives every cell age 1.
  auto A = testutil::state_from(
      {{"Ngrid", "5"}, {"Ddisp", "2"}, {"Neri0", "10"}, {"Maxage0", "1"}, {"Cini7", "25"}, {"Cini8", "25"}},
      "small.par", 100);
  for (int r = 1; r <= 10; ++r) EXPECT_EQ(A->ind(kAge, r), 1);
}

// A start mode other than 0, 1 or 2 places the cells, each with its age,
// site and phases as mode 0 draws them, but books none of them: type 0 with
// f7 and hinf as the fresh record holds them (0), and no count by type,
// site or stage.  No shared draw is taken.
TEST(InitialCulture, StartModesOutsideTheThreeBookNobody) {
  testutil::Values base = {{"Ngrid", "5"},    {"Ddisp", "2"},  {"Neri0", "10"}, {"Pinf0", "1"},
                           {"Pmort0", "3.5"}, {"Pmort1", "0"}, {"Pmort2", "0"}, {"Pmort3", "0"}};
  base["Iinf0"] = "0";
  auto Z = bare_state(base);
  INICI(*Z);
  for (const char* mode : {"-1", "3", "-2147483648"}) {
    base["Iinf0"] = mode;
    auto S = bare_state(base);
    const uint32_t iseed = S->rs.Iseed;
    INICI(*S);
    EXPECT_EQ(S->Npt, 10) << mode;
    EXPECT_EQ(S->Ninft, 0) << mode;
    for (int t = 0; t <= S->Nfase; ++t) EXPECT_EQ(S->Ntype[t], 0) << mode << " type " << t;
    for (int t = 0; t <= S->Nfase; ++t) EXPECT_EQ(S->Iperc[t], 0) << mode << " type " << t;
    EXPECT_EQ(S->Iperci, 0) << mode;
    EXPECT_EQ(S->Nstage[0], 0) << mode;
    EXPECT_EQ(std::count(S->Nocu.begin(), S->Nocu.end(), 0), static_cast<long>(S->Nocu.size())) << mode;
    EXPECT_EQ(S->rs.inici, after(0, 30)) << mode << ": age and site of each cell";
    EXPECT_EQ(S->rs.Iseed, iseed) << mode;
    for (int r = 1; r <= 10; ++r) {
      for (int f = kAlive; f <= kPhase1 + 3; ++f)
        EXPECT_EQ(S->ind(f, r), f == kF7 ? 0 : Z->ind(f, r)) << mode << " record " << r << " field " << f;
    }
    EXPECT_EQ(Z->ind(kF7, 1), 3) << "mode 0 books f7 = INT(Pmort(0))";
  }
}

// Start mode 1 with a mean age Minf0 of 0: the bound 1/Minf0 is infinite, so
// the first draw with u2 > 0 is taken, h = INT(3*Sinf0*u1) + 1, while its
// Gaussian factor is above 0.  Where the factor of the first step is 0
// every bound is NaN: the start stops at the first infected cell.
TEST(InitialCulture, ModeOneWithMeanAgeZero) {
  const testutil::Values base = {{"Ngrid", "5"}, {"Ddisp", "2"}, {"Neri0", "10"},
                                 {"Iinf0", "1"}, {"Minf0", "0"}, {"Pinf0", "1"}};
  for (const float sinf0 : {2.5f, 0.05f}) {
    auto repl = base;
    repl["Sinf0"] = std::to_string(sinf0);
    auto S = bare_state(repl);
    uint32_t seed = S->rs.Iseed;
    INICI(*S);
    EXPECT_EQ(S->Ninft, 10);
    EXPECT_EQ(S->Ntype[1], 10);
    for (int r = 1; r <= 10; ++r) {
      RAN(seed);  // u0
      const double u1 = RAN(seed);
      RAN(seed);  // u2
      EXPECT_EQ(S->ind(kHinf, r), INT((0 + 3.0 * sinf0) * u1) + 1) << "Sinf0 " << sinf0 << " record " << r;
      EXPECT_EQ(S->ind(kType, r), 1);
    }
    EXPECT_EQ(S->rs.Iseed, seed) << "one pair a cell";
    EXPECT_EQ(S->Nstage[1] + S->Nstage[2] + S->Nstage[3] + S->Nstage[4] + S->Nstage[5] + S->Nstage[6] + S->Nstage[7] +
                  S->Nstage[8],
              10);
  }
  for (const char* sinf0 : {"0.0", "0.001"}) {
    auto repl = base;
    repl["Sinf0"] = sinf0;
    auto S = bare_state(repl);
    try {
      INICI(*S);
      ADD_FAILURE() << "Sinf0 " << sinf0 << ": no stop";
    } catch (const Stop& e) {
      EXPECT_NE(std::string(e.what()).find("record 1 is infected but no steps since infection can be drawn with "
                                           "Minf0 = 0 and Sinf0 = " +
                                           std::string(sinf0 == std::string("0.0") ? "0" : "0.001")),
                std::string::npos)
          << e.what();
    }
    EXPECT_EQ(S->Ninft, 1);
  }
}

// Start mode 1 with a negative spread Sinf0: h = INT((Minf0 + 3*Sinf0)*u1)
// + 1 never passes Minf0 - Sinf0, so every h of 1 or more lies on the
// plateau and is taken with its first u2.  With a draw range Minf0 +
// 3*Sinf0 above 0 that is every draw; at or below 0 only the draws with
// |range|*u1 below 1 give h = 1, the others (h below 1) are drawn again.
TEST(InitialCulture, ModeOneWithNegativeSpread) {
  const struct {
    int minf0;
    float sinf0;
  } cases[] = {{10, -2.0f}, {40, -13.25f}, {3, -5.0f}, {1, -100.0f}, {0, -0.5f}, {0, -3.0f}};
  for (const auto& c : cases) {
    auto S = bare_state({{"Ngrid", "5"},
                         {"Ddisp", "2"},
                         {"Neri0", "10"},
                         {"Iinf0", "1"},
                         {"Pinf0", "1"},
                         {"Minf0", std::to_string(c.minf0)},
                         {"Sinf0", real_text(c.sinf0)}});
    uint32_t seed = S->rs.Iseed;
    INICI(*S);
    const std::string label = std::to_string(c.minf0) + " " + real_text(c.sinf0);
    EXPECT_EQ(S->Ninft, 10) << label;
    int64_t staged = 0;
    for (int r = 1; r <= 10; ++r) {
      RAN(seed);  // u0
      int32_t h = 0;
      do {
        const double u1 = RAN(seed);
        RAN(seed);  // u2
        h = INT((c.minf0 + 3.0 * c.sinf0) * u1) + 1;
      } while (h < 1);
      EXPECT_EQ(S->ind(kHinf, r), h) << label << " record " << r;
      EXPECT_EQ(S->ind(kType, r), 1) << label;
      if (c.minf0 + 3.0 * c.sinf0 <= 0) {
        EXPECT_EQ(h, 1) << label;
      }
    }
    EXPECT_EQ(S->rs.Iseed, seed) << label;
    for (int32_t h = 1; h <= S->Nstage_top; ++h) staged += S->Nstage[h];
    EXPECT_EQ(staged, 10) << label;
  }
}

// A culture of no cells (Neri0 0 or less) places nobody: the start stops
// before any draw, naming the count.
TEST(InitialCulture, NoCellsStopTheStart) {
  for (const char* neri0 : {"0", "-1600"}) {
    auto S = bare_state({{"Neri0", neri0}});
    const uint32_t iseed = S->rs.Iseed;
    try {
      INICI(*S);
      ADD_FAILURE() << "Neri0 = " << neri0 << ": no stop";
    } catch (const Stop& e) {
      EXPECT_EQ(std::string(e.what()),
                std::string("initial culture: no erythrocyte was placed (Neri0 = ") + neri0 + ")");
    }
    EXPECT_EQ(S->Npt, 0);
    EXPECT_EQ(S->Ninft, 0);
    EXPECT_EQ(S->Ntype[0], 0);
    EXPECT_EQ(S->rs.inici, 0u) << "no start draw";
    EXPECT_EQ(S->rs.Iseed, iseed) << "no shared draw";
    EXPECT_EQ(S->ind(kAlive, 1), 0);
  }
}
