// Parameter combinations that used to pass the reader and then hang the
// start-up, overflow a 4-byte integer or divide by zero in the model.  Each
// is now either refused with a message naming the file, line and parameter,
// or runs cleanly (the sanitizer build checks the latter).
#include <gtest/gtest.h>

#include "individuals/individuals.h"
#include "model/errors.h"
#include "tests/util.h"

using namespace plasmosim;
using testutil::par_with;

namespace {

std::string refusal(const testutil::Values& repl) {
  try {
    LLEGIR(par_with(repl), "h.par");
  } catch (const InputError& e) {
    return e.what();
  } catch (const Stop& e) {
    return std::string("stop: ") + e.what();
  }
  return "(accepted)";
}

// Sets up a run from the small example with some values set and runs a
// few steps; the run must not stop.
void runs_cleanly(testutil::Values repl, int32_t steps = 3) {
  repl["Neri0"] = "200";  // a small culture is enough
  auto S = testutil::state_from(repl);
  for (int32_t s = 1; s <= steps; ++s) ASSERT_EQ(run_step(*S, s), StepOutcome::Continue) << "step " << s;
}

}  // namespace

TEST(HostileModel, RefusedBeforeTheyHangOrOverflow) {
  const struct {
    const char* label;
    testutil::Values repl;
    const char* mentions;
  } cases[] = {
      // The age draw of initially infected cells never accepted: no draw
      // reaches one step.
      {"mode 1, Minf0 negative",
       {{"Iinf0", "1"}, {"Minf0", "-1000000000"}, {"Sinf0", "0.0"}},
       "h.par:108: parameter Minf0"},
      // |Minf0 + 3*Sinf0| of 2^31 or more: steps no 4-byte integer holds.
      {"mode 1, Sinf0 negative past the draw range",
       {{"Iinf0", "1"}, {"Minf0", "10"}, {"Sinf0", "-1e9"}},
       "h.par:110: parameter Sinf0 = -1e+09 is outside what the model can hold (allowed: Minf0 + 3*Sinf0 between -2^31 "
       "and "
       "2^31 when Iinf0 = 1)"},
      {"mode 1, Sinf0 negative just past the draw range",
       {{"Iinf0", "1"}, {"Minf0", "0"}, {"Sinf0", "-7.2e8"}},
       "parameter Sinf0"},
      {"mode 1, Sinf0 huge", {{"Iinf0", "1"}, {"Minf0", "10"}, {"Sinf0", "1e30"}}, "h.par:110: parameter Sinf0"},
      {"mode 1, draw range just past 2^31",
       {{"Iinf0", "1"}, {"Minf0", "2147483647"}, {"Sinf0", "1.0"}},
       "parameter Sinf0"},
      {"mode 2, Minf0 negative", {{"Iinf0", "2"}, {"Minf0", "-3"}}, "h.par:108: parameter Minf0 = -3 "},
      // Ndiv0 - 1 and 20*Ndiv overflowed.
      {"Ndiv0 lowest", {{"Ndiv0", "-2147483648"}}, "h.par:85: parameter Ndiv0 = -2147483648"},
      {"Ndiv0 below -1000", {{"Ndiv0", "-1001"}}, "parameter Ndiv0 = -1001"},
      // Phases that cancel out to a short cycle while their partial sums
      // overflowed.
      {"phases cancelling out",
       {{"Nfase", "5"},
        {"Ifase01", "2000000000"},
        {"Ifase02", "2000000000"},
        {"Ifase03", "-2000000000"},
        {"Ifase04", "-2000000000"},
        {"Ifase05", "0"},
        {"Vfase", "0.0"},
        {"Pmort0", "0"},
        {"Pmort1", "0"},
        {"Pmort2", "0"},
        {"Pmort3", "0"},
        {"Pmort4", "0"},
        {"Pmort5", "0"}},
       "h.par:73: parameter Ifase01 = 2000000000"},
      {"a phase beyond the age table",
       {{"Ifase01", "25000"}, {"Ifase02", "-24500"}, {"Ifase03", "0"}, {"Vfase", "0.0"}},
       "parameter Ifase01 = 25000"},
      // The vigour lost by a cell short of glucose went below the integers.
      {"Ivig0 lowest", {{"Ivig0", "-2147483648"}}, "h.par:98: parameter Ivig0 = -2147483648"},
      // Nclas + 2 overflowed before Nclas was refused.
      {"Nclas largest", {{"Nclas", "2147483647"}}, "h.par:58: parameter Nclas = 2147483647"},
  };
  for (const auto& c : cases)
    EXPECT_NE(refusal(c.repl).find(c.mentions), std::string::npos) << c.label << ": " << refusal(c.repl);
}

TEST(HostileModel, EdgesThatStayAccepted) {
  runs_cleanly({{"Iinf0", "2"}, {"Minf0", "0"}, {"Pinf0", "0.5"}});  // every infected cell one step in
  runs_cleanly({{"Iinf0", "1"}, {"Minf0", "1"}, {"Sinf0", "0.0"}, {"Pinf0", "0.5"}});  // the smallest mode-1 draw
  runs_cleanly({{"Ndiv0", "-1000"}});  // no divisions: bursts release nobody
  // A negative spread: the draw range Minf0 + 3*Sinf0 below 2^31 either way.
  for (const char* sinf0 : {"-2.5", "-7.1e8", "-0.0"})
    EXPECT_EQ(refusal({{"Iinf0", "1"}, {"Minf0", "0"}, {"Sinf0", sinf0}}), "(accepted)") << sinf0;
  EXPECT_EQ(refusal({{"Iinf0", "1"}, {"Minf0", "2147483647"}, {"Sinf0", "-1.0"}}), "(accepted)");
  runs_cleanly({{"Iinf0", "1"}, {"Minf0", "40"}, {"Sinf0", "-30.0"}, {"Pinf0", "0.5"}});
}

// The lowest vigour accepted: every cell loses one unit and dies in its
// first turn.
TEST(HostileModel, LowestInitialVigour) {
  auto S = testutil::state_from({{"Ivig0", "-2147483647"}, {"Neri0", "200"}});
  EXPECT_EQ(run_step(*S, 1), StepOutcome::DiedOut);
  EXPECT_EQ(S->Npt, 0);
}

// A demand at the top of the 4-byte range: INT(Sdem*z + D) + 1 overflowed.
// It wraps as the 4-byte sum does and is taken as one unit, as any demand
// past the range is.
TEST(HostileModel, DemandAtTheTopOfTheIntegerRange) {
  auto S =
      testutil::state_from({{"Idem", "2147483647"}, {"Sdem", "0.0"}, {"Ivig0", "3"}, {"Neri0", "200"}, {"Iinf0", "0"}});
  const int g = S->Nclas + 1, l = S->Nclas + 2;
  const double glucose = S->Ctot[g], lactate = S->Ctot[l];
  Turn t = turn_of(*S, 1);
  ASSERT_EQ(t.vigour, 3);
  MENJAD(*S, t);
  const int32_t vigour = t.vigour;
  EXPECT_EQ(S->Ctot[g], glucose - 1.0);
  EXPECT_EQ(S->Ctot[l], lactate + 2.0);
  EXPECT_EQ(vigour, 3);
}
