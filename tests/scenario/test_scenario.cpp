// The scenarios the tests and benchmarks share: values set by name in the
// text of a parameter file.
#include "scenario/scenario.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "params/llegir.h"
#include "params/table.h"
#include "tests/util.h"

using namespace plasmosim;

namespace {

std::string small_text() { return testutil::slurp(testutil::example("small.par")); }

// Every value the reader keeps, by name.
std::map<std::string, double> values_of(const ParamSet& ps) {
  std::map<std::string, double> v;
  for (const auto& e : ps.entries) v[e.name] = e.value;
  return v;
}

}  // namespace

TEST(Scenario, EveryNameSetsTheValueTheReadersOverrideSets) {
  // Each name `check` prints, set in the text, reads as the same value set
  // by the reader's own --set: the names and places of the table agree.
  const std::string text = small_text();
  const ParamSet plain = LLEGIR(text, "s.par");
  for (const auto& e : plain.entries) {
    const std::string v = e.is_int ? std::to_string(static_cast<int64_t>(e.value) + 1) : "0.375";
    if (e.name == "Nclas" || e.name == "Nfase") continue;  // (these rename or add values)
    const ParamSet by_text = read_par_params(scenario::with_values(text, {{e.name, v}}), "s.par", {}, false);
    const ParamSet by_set = read_par_params(text, "s.par", {{e.name, v}}, false);
    EXPECT_EQ(values_of(by_text), values_of(by_set)) << e.name;
    EXPECT_NE(values_of(by_text), values_of(plain)) << e.name;
  }
}

TEST(Scenario, CountsNameTheFieldsAndPhases) {
  const std::string text = small_text();
  // More classes rename glucose and lactate; the table's own terms name
  // them whatever Nclas is, and a name for the file's counts wins.
  auto p = LLEGIR(scenario::with_values(text, {{"Nclas", "2"}, {"Dif3", "0.01"}, {"Cini{Nclas+2}", "7e3"}}), "s.par").p;
  EXPECT_EQ(p.Dif[3], 0.01f);
  EXPECT_EQ(p.Cini[4], 7e3f);
  p = LLEGIR(scenario::with_values(text, {{"Cini{Nclas+1}", "1e6"}, {"Cini7", "2e6"}, {"Fdil(2)", "0.25"}}), "s.par").p;
  EXPECT_EQ(p.Cini[7], 2e6f);
  EXPECT_EQ(p.Fdil[2], 0.25f);
  // Phases past the file's Nfase are added to their line.
  p = LLEGIR(scenario::with_values(text, {{"Nfase", "4"}, {"Ifase04", "30"}, {"Pmort4", "0.5"}}), "s.par").p;
  EXPECT_EQ(p.Nfase, 4);
  EXPECT_EQ(p.Ifase0[3], 0);
  EXPECT_EQ(p.Ifase0[4], 30);
  EXPECT_EQ(p.Pmort[4], 0.5f);
}

TEST(Scenario, NamesAndPlacesItCannotUseAreErrors) {
  const std::string text = small_text();
  const struct {
    scenario::Values values;
    const char* says;
  } cases[] = {
      {{{"Npass", "3"}}, "no parameter Npass (nearest: Npas)"},
      {{{"Dif7", "0"}, {"Nclas", "2"}}, "no parameter Dif7 (nearest: Dif3)"},
      {{{"Ifase05", "3"}}, "Ifase05 needs the ones ahead of it"},
  };
  for (const auto& c : cases) {
    try {
      scenario::with_values(text, c.values);
      ADD_FAILURE() << c.says;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    }
  }
  EXPECT_THROW(scenario::with_values("1\n2\n", {{"Npas", "3"}}), std::invalid_argument);
}

TEST(Scenario, BenchmarkCulturesScaleWithTheirSites) {
  // Every site of the scaled culture starts with the glucose and lactate of
  // a site of the large one.
  const Params large = scenario::read(scenario::large()).p;
  const Params scaled = scenario::read(scenario::scaled(1001, 1000000, 5)).p;
  EXPECT_EQ(scaled.Ngrid, 1001);
  EXPECT_EQ(scaled.Neri0, 1000000);
  EXPECT_EQ(scaled.Npas, 5);
  const int g = scaled.Nclas + 1;
  const double a = static_cast<double>(large.Ngrid) * large.Ngrid, b = 1001.0 * 1001.0;
  for (int k : {g, g + 1}) EXPECT_NEAR(scaled.Cini[k] / b, large.Cini[k] / a, 1e-5 * large.Cini[k] / a) << k;
}
