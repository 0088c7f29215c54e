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
  testutil::Values repl;
};

}  // namespace

TEST(Runs, TalliesFollowTheRecordsEveryStep) {
  const RunCase cases[] = {
      {"small", {}},
      {"quick cycle, release together, mixing",
       {{"Ifase01", "60"},
        {"Ifase02", "40"},
        {"Ifase03", "0"},
        {"Ndiv0", "2"},
        {"Irel", "0"},
        {"Kmix", "24"},
        {"Npas", "400"},
        {"Minf0", "30"},
        {"Sinf0", "5"}}},
      {"one phase, uniform start, two classes",
       {{"Nfase", "1"},
        {"Ifase01", "90"},
        {"Pmort0", "0.0001"},
        {"Pmort1", "0.001"},
        {"Iinf0", "2"},
        {"Nclas", "2"},
        {"Dif3", "0.05"},
        {"Dif4", "0.05"},
        {"Ndiv0", "5"},
        {"Npas", "300"},
        {"Minf0", "40"}}},
      {"subculture on a small lattice",
       {{"Ngrid", "20"},
        {"Neri0", "400"},
        {"Mdil", "2"},
        {"Kdil", "100"},
        {"Kmix", "30"},
        {"Ifase01", "50"},
        {"Ifase02", "40"},
        {"Ifase03", "0"},
        {"Ndiv0", "3"},
        {"Npas", "800"},
        {"Cini7", "6e8"},
        {"Cini8", "2e7"},
        {"Kmed", "50"},
        {"Pinf0", "0.2"},
        {"Minf0", "30"},
        {"Sinf0", "5"}}},
      {"visiting mode 1, wide search, long moves",
       {{"Itria", "1"},
        {"Nrad", "2"},
        {"Pmov", "2"},
        {"Npas", "200"},
        {"Ifase01", "40"},
        {"Ifase02", "40"},
        {"Ifase03", "0"},
        {"Ndiv0", "2"},
        {"Minf0", "30"},
        {"Sinf0", "5"}}},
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
  const testutil::Values uninfected = {{"Iinf0", "0"}, {"Npas", "80"}};
  testutil::Values longer = uninfected;
  longer["Ifase01"] = "400";
  longer["Ifase02"] = "300";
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
  auto S =
      testutil::state_from({{"Ifase01", "400"}, {"Ifase02", "300"}, {"Ifase03", "0"}, {"Npas", "800"}}, "small.par", 0);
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
  auto S = testutil::state_from({{"Ngrid", "1201"},
                                 {"Neri0", "600000"},
                                 {"Nclas", "11"},
                                 {"Dif12", "0.05"},
                                 {"Dif13", "0.1"},
                                 {"Cini1", "3e6"},
                                 {"Npas", "3"}},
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
  auto ps = read_params_file(testutil::example(example), more);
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
testutil::Values small_culture(const testutil::Values& more) {
  testutil::Values repl = {{"Ngrid", "12"}, {"Neri0", "150"}, {"Cini{Nclas+1}", "4.8e8"}, {"Cini{Nclas+2}", "1e3"}};
  for (auto& [k, v] : more) repl[k] = v;
  return repl;
}

}  // namespace

// The mixing, dilution and renewal periods are only tested for divisibility:
// a negative period acts as its size, row for row.
TEST(Runs, NegativePeriodsActAsTheirSize) {
  const struct {
    const char* label;
    const char* name;
    const char* period;
    testutil::Values more;
  } cases[] = {
      {"Kmix", "Kmix", "7", {}},
      {"Kdil", "Kdil", "9", {{"Mdil", "1"}, {"Fdil1", "0.3"}, {"Fdil2", "0.5"}, {"Fdil3", "0.5"}, {"Fmed", "0.5"}}},
      {"Kdil of mode 4", "Kdil", "9", {{"Mdil", "4"}}},
      {"Kmed", "Kmed", "5", {}},
  };
  for (const auto& c : cases) {
    auto more = c.more;
    more["Npas"] = "40";
    more[c.name] = c.period;
    auto a = testutil::state_from(small_culture(more), "small.par", 2000);
    more[c.name] = std::string("-") + c.period;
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
  const testutil::Values no_phases = {
      {"Nfase", "0"}, {"Pmort0", "0.00002"}, {"Iinf0", "0"}, {"Mdil", "1"}, {"Kdil", "10"}};
  auto with = [](testutil::Values a, const testutil::Values& b) {
    for (const auto& [k, v] : b) a[k] = v;
    return a;
  };
  const struct {
    const char* label;
    testutil::Values repl;
    int32_t step;
    const char* reason;
  } cases[] = {
      // Kflux grows by 2 a dilution: at step 200 it reaches Maxage0.
      {"Mflux -1",
       {{"Mflux", "-1"}, {"Mdil", "1"}, {"Kdil", "1"}, {"Maxage0", "400"}},
       200,
       "Kflux = 400 is not below Maxage0 = 400"},
      // Without phases a fresh cell's field 8 holds its last phase,
      // 20 * Ndiv - 20: positive, the cell bursts as type 0 when visited ...
      {"Nfase 0, Ndiv0 1", with(no_phases, {{"Ndiv0", "1"}}), 11, "bursting but of type 0"},
      // ... negative, it cannot be taken off the stage table when it dies.
      {"Nfase 0, Ndiv0 0", with(no_phases, {{"Ndiv0", "0"}}), 20, "-40, lie outside the stage table"},
  };
  for (const auto& c : cases) {
    auto S = testutil::state_from(small_culture(with(c.repl, {{"Npas", "300"}})), "small.par", 2000);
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
