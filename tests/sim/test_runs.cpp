// Whole runs: the tallies agree with the records after every step, and each
// example reproduces its stored per-step record exactly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "io/csv.h"
#include "model/convert.h"
#include "model/errors.h"
#include "model/invariants.h"
#include "tests/util.h"

using namespace plasmosim;

namespace {

// Every table kept alongside the records, recomputed from the records
// (check_invariants), and what a run keeps besides: an infected cell has a
// stage and an uninfected one none, and the per-site parasite count is the
// sum of the rounded classes.
void expect_consistent(const State& S, int step, const std::string& label) {
  try {
    check_invariants(S);
  } catch (const Stop& e) {
    FAIL() << label << " step " << step << ": " << e.what();
  }
  const int32_t used = S.records_in_use();
  // (With Nfase = 0 field 8 of a fresh cell holds its last phase.)
  for (int32_t r = 1; r <= used && S.Nfase > 0; ++r) {
    if (S.ind(kAlive, r) != 0) {
      ASSERT_EQ(S.ind(kHinf, r) == 0, S.ind(kType, r) == 0) << label << " step " << step << " record " << r;
    }
  }
  // The per-site parasite count is the sum of the rounded classes.
  const int32_t M = S.sites();
  for (int32_t s = 0; s < M; ++s) {
    float c = 0;
    for (int k = 1; k <= S.Nclas; ++k) c = static_cast<float>(c + static_cast<double>(NINT(S.plane[k][s])));
    ASSERT_EQ(c, S.Cpar[s]) << label << " step " << step << " site " << s;
  }
}

struct RunCase {
  const char* label;
  std::map<int, std::string> repl;
};

}  // namespace

TEST(Runs, TalliesFollowTheRecordsEveryStep) {
  const RunCase cases[] = {
      {"small", {}},
      {"quick cycle, release together, mixing",
       {{73, "60 40 0"}, {85, "2"}, {30, "0"}, {33, "24"}, {6, "400"}, {108, "30"}, {110, "5"}}},
      {"one phase, uniform start, two classes",
       {{70, "1"},
        {73, "90"},
        {79, "0.0001 0.001"},
        {104, "2"},
        {58, "2"},
        {61, "0.05 0.05"},
        {85, "5"},
        {6, "300"},
        {108, "40"}}},
      {"subculture on a small lattice",
       {{12, "20"},
        {102, "400"},
        {36, "2"},
        {39, "100"},
        {33, "30"},
        {73, "50 40 0"},
        {85, "3"},
        {6, "800"},
        {119, "6e8"},
        {122, "2e7"},
        {45, "50"},
        {113, "0.2"},
        {108, "30"},
        {110, "5"}}},
      {"visiting mode 1, wide search, long moves",
       {{20, "1"}, {26, "2"}, {22, "2"}, {6, "200"}, {73, "40 40 0"}, {85, "2"}, {108, "30"}, {110, "5"}}},
  };
  for (const auto& c : cases) {
    auto S = testutil::state_from(c.repl, "small.par", 20000);
    expect_consistent(*S, 0, c.label);
    for (int32_t s = 1; s <= S->Npas; ++s) {
      const StepOutcome o = run_step(*S, s);
      if (o == StepOutcome::DiedOut) break;
      expect_consistent(*S, s, c.label);
      if (HasFatalFailure()) return;
    }
    EXPECT_GT(S->Nsort, 0) << c.label;
  }
}

// A file whose phases allow a cycle longer than 700 steps runs to its end:
// the stage table reaches the longest cycle.
TEST(Runs, CyclesPastSevenHundredStepsRunToTheirEnd) {
  // Nobody is ever infected: the records are those of the same culture with
  // short phases, step for step (the phases are drawn alike whatever their
  // lengths).
  const std::map<int, std::string> uninfected = {{104, "0"}, {6, "80"}};
  std::map<int, std::string> longer = uninfected;
  longer[73] = "400 300 0";
  auto a = testutil::state_from(uninfected, "small.par", 0);
  auto b = testutil::state_from(longer, "small.par", 0);
  EXPECT_EQ(a->Nstage_top, 700);
  EXPECT_EQ(b->Nstage_top, 916) << "478 + 358 + 20*4 steps";
  ASSERT_EQ(b->Nstage.size(), 917u);
  for (int32_t s = 1; s <= a->Npas; ++s) {
    ASSERT_EQ(run_step(*a, s), StepOutcome::Continue);
    ASSERT_EQ(run_step(*b, s), StepOutcome::Continue);
    ASSERT_EQ(csv_row(*a, s), csv_row(*b, s)) << "step " << s;
  }

  // Infected cells pass stage 700 and the run goes on to its last step, the
  // tallies following the records (its records are a stored regression).
  auto S = testutil::state_from({{73, "400 300 0"}, {6, "800"}}, "small.par", 0);
  int32_t beyond = 0;
  for (int32_t s = 1; s <= S->Npas; ++s) {
    ASSERT_EQ(run_step(*S, s), StepOutcome::Continue) << "step " << s;
    if (s % 50 == 0 || s == S->Npas) expect_consistent(*S, s, "long cycle");
    if (HasFatalFailure()) return;
    for (int32_t h = 701; h <= S->Nstage_top; ++h) beyond = std::max(beyond, S->Nstage[h] > 0 ? h : 0);
  }
  EXPECT_GT(beyond, 750) << "infected cells lived past stage 700";
}

// A lattice past 501 sites a side, a culture past 500000 cells and more
// than ten medium fields: every table is laid out for them and the tallies
// follow the records.
TEST(Runs, LargeLatticeCultureAndFieldsKeepTheirInvariants) {
  auto S = testutil::state_from({{12, "1201"}, {102, "600000"}, {58, "11"}, {61, "0.05 0.1"}, {116, "3e6"}, {6, "3"}},
                                "small.par", 0);
  EXPECT_EQ(S->rec_capacity, 600000);
  EXPECT_EQ(S->Nsubs, 13);
  ASSERT_EQ(S->Ctot.size(), 14u);
  EXPECT_EQ(S->Dif[12], 0.05f);
  EXPECT_EQ(S->Dif[13], 0.1f);
  EXPECT_EQ(S->bytes(), static_cast<size_t>(State::bytes_for(*S)));
  const int32_t infected = S->Ninft;
  for (int32_t s = 1; s <= S->Npas; ++s) {
    ASSERT_EQ(run_step(*S, s), StepOutcome::Continue);
    expect_consistent(*S, s, "large");
    if (HasFatalFailure()) return;
  }
  EXPECT_EQ(S->Npt + S->Ifree[0], 600000);
  EXPECT_GT(S->Ninft, infected) << "free parasites invaded cells";
}

namespace {

struct Regression {
  const char* example;
  int steps;
  const char* record = nullptr;  // the stored record, when not <example>.csv
  Overrides more = {};
};
const Regression kRegressions[] = {
    {"small.par", 600},
    {"standard.par", 200},
    {"subculture.par", 500},
    // Phases that can make a cycle of 916 steps: infected cells live past
    // stage 700 (a file the reader once refused).
    {"small.par", 800, "small.par-longcycle.csv", {{"Ifase01", "400"}, {"Ifase02", "300"}}},
};

std::string run_csv(const std::string& example, int steps, Overrides more = {}) {
  more.emplace_back("Npas", std::to_string(steps));
  auto ps = LLEGIR_file(testutil::example(example), more);
  auto S = std::make_unique<State>();
  setup(*S, ps.p);
  std::string out = csv_header(*S) + "\n" + csv_row(*S, 0) + "\n";
  for (int32_t s = 1; s <= S->Npas; ++s) {
    if (run_step(*S, s) == StepOutcome::DiedOut) break;
    out += csv_row(*S, s) + "\n";
  }
  return out;
}

}  // namespace

// Set PLASMOSIM_REGEN=1 to write the stored records anew (after checking a
// change of results is intended).
TEST(Runs, ExamplesReproduceTheirStoredRecords) {
  for (const auto& r : kRegressions) {
    const std::string path =
        testutil::source_dir() + "/tests/regression/" + (r.record ? r.record : std::string(r.example) + ".csv");
    const std::string got = run_csv(r.example, r.steps, r.more);
    if (std::getenv("PLASMOSIM_REGEN")) {
      std::ofstream(path, std::ios::binary) << got;
      continue;
    }
    const std::string want = testutil::slurp(path);
    ASSERT_FALSE(want.empty()) << path;
    if (got == want) continue;
    const auto g = testutil::lines_of(got), w = testutil::lines_of(want);
    for (size_t k = 0; k < std::max(g.size(), w.size()); ++k) {
      const std::string gl = k < g.size() ? g[k] : "(none)", wl = k < w.size() ? w[k] : "(none)";
      if (gl != wl) {
        ADD_FAILURE() << path << ": first difference on line " << k + 1 << "\n want: " << wl << "\n  got: " << gl;
        break;
      }
    }
  }
}

TEST(Runs, TheSameCommandTwiceGivesTheSameFile) {
  const std::string a = ::testing::TempDir() + "twice-a.csv", b = ::testing::TempDir() + "twice-b.csv";
  for (const auto& f : {a, b}) {
    const auto r =
        testutil::run_cmd(testutil::binary() + " --headless --quiet --csv " + f + " " + testutil::example("small.par"));
    ASSERT_EQ(r.status, 0) << r.out;
  }
  const std::string ta = testutil::slurp(a);
  EXPECT_EQ(testutil::lines_of(ta).size(), 602u);
  EXPECT_EQ(ta, testutil::slurp(b));
  // The program's file is the library's record, row for row.
  EXPECT_EQ(ta, testutil::slurp(testutil::source_dir() + "/tests/regression/small.par.csv"));
}

namespace {

// A small culture of the small example: 150 cells on a 12 x 12 lattice, with
// a medium that keeps them fed.
std::map<int, std::string> small_culture(std::map<int, std::string> more) {
  std::map<int, std::string> repl = {{12, "12"}, {102, "150"}, {119, "4.8e8"}, {122, "1e3"}};
  for (auto& [k, v] : more) repl[k] = v;
  return repl;
}

}  // namespace

// The mixing, dilution and renewal periods are only tested for divisibility:
// a negative period acts as its size, row for row.
TEST(Runs, NegativePeriodsActAsTheirSize) {
  const struct {
    const char* label;
    int line;
    const char* period;
    std::map<int, std::string> more;
  } cases[] = {
      {"Kmix", 33, "7", {}},
      {"Kdil", 39, "9", {{36, "1"}, {48, "0.3 0.5 0.5 0.5"}}},
      {"Kdil of mode 4", 39, "9", {{36, "4"}}},
      {"Kmed", 45, "5", {}},
  };
  for (const auto& c : cases) {
    auto more = c.more;
    more[6] = "40";
    more[c.line] = c.period;
    auto a = testutil::state_from(small_culture(more), "small.par", 2000);
    more[c.line] = std::string("-") + c.period;
    auto b = testutil::state_from(small_culture(more), "small.par", 2000);
    for (int32_t s = 1; s <= a->Npas; ++s) {
      ASSERT_EQ(run_step(*a, s), StepOutcome::Continue) << c.label << " step " << s;
      ASSERT_EQ(run_step(*b, s), StepOutcome::Continue) << c.label << " step " << s;
      ASSERT_EQ(csv_row(*a, s), csv_row(*b, s)) << c.label << " step " << s;
    }
  }
}

// Values the model runs until it cannot go on: the run stops in that step,
// with a reason naming what ended it, and not before.
TEST(Runs, EdgeValuesStopOnlyWhereTheModelCannotGoOn) {
  const std::map<int, std::string> no_phases = {{70, "0"},  {73, ""},  {79, "0.00002"},
                                                {104, "0"}, {36, "1"}, {39, "10"}};
  auto with = [](std::map<int, std::string> a, const std::map<int, std::string>& b) {
    for (const auto& [k, v] : b) a[k] = v;
    return a;
  };
  const struct {
    const char* label;
    std::map<int, std::string> repl;
    int32_t step;
    const char* reason;
  } cases[] = {
      // Kflux grows by 2 a dilution: at step 200 it reaches Maxage0.
      {"Mflux -1", {{42, "-1"}, {36, "1"}, {39, "1"}, {88, "400"}}, 200, "Kflux = 400 is not below Maxage0 = 400"},
      // Without phases a fresh cell's field 8 holds its last phase,
      // 20 * Ndiv - 20: positive, the cell bursts as type 0 when visited ...
      {"Nfase 0, Ndiv0 1", with(no_phases, {{85, "1"}}), 11, "bursting but of type 0"},
      // ... negative, it cannot be taken off the stage table when it dies.
      {"Nfase 0, Ndiv0 0", with(no_phases, {{85, "0"}}), 20, "-40, lie outside the stage table"},
  };
  for (const auto& c : cases) {
    auto S = testutil::state_from(small_culture(with(c.repl, {{6, "300"}})), "small.par", 2000);
    int32_t s = 1;
    try {
      for (; s <= S->Npas; ++s) ASSERT_EQ(run_step(*S, s), StepOutcome::Continue) << c.label << " step " << s;
      ADD_FAILURE() << c.label << ": no stop";
    } catch (const Stop& e) {
      EXPECT_EQ(s, c.step) << c.label << ": " << e.what();
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << c.label << ": " << e.what();
    }
  }
}
