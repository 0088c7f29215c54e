// The parameter reader: list-directed values, the model's four limit checks
// and the refusals of values the tables cannot hold.
#include <gtest/gtest.h>

#include "model/errors.h"
#include "params/memory.h"
#include "params/toml_params.h"
#include "tests/util.h"

using namespace plasmosim;
using testutil::par_with;

namespace {
ParamSet read(const testutil::Values& repl, const Overrides& ov = {}) { return LLEGIR(par_with(repl), "t.par", ov); }
// The small example with some of its lines replaced whole: the forms a line
// of values may take.
ParamSet read_lines(const std::map<int, std::string>& lines) {
  return LLEGIR(testutil::lines_replaced(par_with({}), lines), "t.par");
}
std::string refusal(const testutil::Values& repl, const Overrides& ov = {}) {
  try {
    read(repl, ov);
  } catch (const InputError& e) {
    return e.what();
  }
  return "(accepted)";
}
}  // namespace

TEST(Reader, SmallExampleValuesAndDerivedConstants) {
  const Params p = read({}).p;
  EXPECT_EQ(p.Npas, 600);
  EXPECT_EQ(p.Ngrid, 40);
  EXPECT_EQ(p.Nclas, 6);
  EXPECT_EQ(p.Nsubs, 8);
  EXPECT_EQ(p.Nfase, 3);
  EXPECT_EQ(p.Ifase0[1], 240);
  EXPECT_EQ(p.Ifase0[2], 180);
  EXPECT_EQ(p.Ifase0[3], 0);
  EXPECT_EQ(p.Pmort[0], 0.00002f);
  EXPECT_EQ(p.Pmort[3], 0.0001f);
  EXPECT_EQ(p.Fdil[1], 0.5f);
  EXPECT_EQ(p.Fmed, 0.5f);
  EXPECT_EQ(p.Parlim[3], 800.0f);
  EXPECT_EQ(p.Dif[7], 0.05f);
  EXPECT_EQ(p.Dif[8], 0.05f);
  EXPECT_EQ(p.Pinfb, 0.2f);
  EXPECT_EQ(p.Pinfa, 0.6f);
  EXPECT_EQ(p.Idem[1][7], 300);
  EXPECT_EQ(p.Cini[1], 0.0f);
  EXPECT_EQ(p.Cini[7], 4.8e9f);
  EXPECT_EQ(p.Cini[8], 1.6e8f);
  for (int t = 0; t <= 3; ++t) {
    EXPECT_EQ(p.Pmov[t], 1.0f);
    EXPECT_EQ(p.Maxage[t], 12000);
  }
  EXPECT_EQ(p.Pmov[4], 0.0f);
  EXPECT_EQ(p.Lacmax, 1113000);
  EXPECT_EQ(p.Iedat, 1);
  EXPECT_EQ(p.Iper[1], 1);
  EXPECT_EQ(p.Iper[2], 0);
  EXPECT_EQ(p.Frac[0], 0.0f);
  EXPECT_EQ(p.Frac[7], 0.8f);
  EXPECT_EQ(p.Nfreq, 1);
  EXPECT_EQ(p.Nsortmax, 15000);
}

TEST(Reader, ListDirectedForms) {
  // Blanks, commas, tabs, repeat counts, null values, a slash, real forms.
  auto p = read_lines({{48, "0.25,\t0.5 , 3*0.125"}}).p;
  EXPECT_EQ(p.Fdil[1], 0.25f);
  EXPECT_EQ(p.Fdil[2], 0.5f);
  EXPECT_EQ(p.Fdil[3], 0.125f);
  EXPECT_EQ(p.Fmed, 0.125f);
  p = read_lines({{48, "0.25,,0.75 / the rest keeps its value"}}).p;
  EXPECT_EQ(p.Fdil[1], 0.25f);
  EXPECT_EQ(p.Fdil[2], 0.0f);  // null value
  EXPECT_EQ(p.Fdil[3], 0.75f);
  EXPECT_EQ(p.Fmed, 0.0f);  // after the slash
  p = read({{"Cini7", "4.8d9"}, {"Cini8", "+16E+07"}, {"Pinfb", "2e-1"}, {"Pinfa", ".6"}}).p;
  EXPECT_EQ(p.Cini[7], 4.8e9f);
  EXPECT_EQ(p.Cini[8], 1.6e8f);
  EXPECT_EQ(p.Pinfb, 0.2f);
  EXPECT_EQ(p.Pinfa, 0.6f);
  // Extra values after the expected ones are ignored, text included.
  p = read_lines({{6, "50 steps of the run"}, {12, "7, 8, 9"}}).p;
  EXPECT_EQ(p.Npas, 50);
  EXPECT_EQ(p.Ngrid, 7);
  // A real is rounded once, from the decimal text, to the nearest float.
  p = read({{"Sdem", "0.1000000000000000055511151231257827"}}).p;
  EXPECT_EQ(p.Sdem, 0.1f);
}

TEST(Reader, AReadContinuesOnTheNextLines) {
  // Line 48 holds two values; the read takes the other two from the next
  // lines (passing over a blank one), and the labels follow after them.
  auto lines = testutil::lines_of(par_with({}));
  lines[47] = "0.5 0.75";
  lines.insert(lines.begin() + 48, "0.9");
  lines.insert(lines.begin() + 49, "   ");
  lines.insert(lines.begin() + 50, "0.25 extra");
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  const Params p = LLEGIR(text, "t.par").p;
  EXPECT_EQ(p.Fdil[3], 0.9f);
  EXPECT_EQ(p.Fmed, 0.25f);
  EXPECT_EQ(p.Parlim[1], 300.0f);
}

TEST(Reader, PhaseAndClassCounts) {
  // Nfase = 1: one mean duration, two death probabilities.
  auto p = read({{"Nfase", "1"}, {"Ifase01", "240"}, {"Pmort0", "0.1"}, {"Pmort1", "0.2"}}).p;
  EXPECT_EQ(p.Nfase, 1);
  EXPECT_EQ(p.Ifase0[1], 240);
  EXPECT_EQ(p.Ifase0[2], 0);
  EXPECT_EQ(p.Pmort[1], 0.2f);
  EXPECT_EQ(p.Pmov[1], 1.0f);
  EXPECT_EQ(p.Pmov[2], 0.0f);
  // Nclas = 1: glucose is field 2, lactate field 3.
  p = read({{"Nclas", "1"}, {"Dif2", "0.01"}, {"Dif3", "0.02"}}).p;
  EXPECT_EQ(p.Nsubs, 3);
  EXPECT_EQ(p.Dif[2], 0.01f);
  EXPECT_EQ(p.Dif[3], 0.02f);
  EXPECT_EQ(p.Cini[2], 4.8e9f);
  EXPECT_EQ(p.Cini[3], 1.6e8f);
  EXPECT_EQ(p.Frac[2], 0.8f);
  EXPECT_EQ(p.Idem[1][2], 300);
  // Nfase = 0 reads an empty list on line 73 and one value on line 79 (what
  // follows it on the line is left over): only type 0 has a death
  // probability, a movement and a maximum age.
  p = read_lines({{70, "0"}, {73, "not read at all"}, {79, "0.1 junk"}}).p;
  EXPECT_EQ(p.Nfase, 0);
  EXPECT_EQ(p.Ifase0[1], 0);
  EXPECT_EQ(p.Pmort[0], 0.1f);
  EXPECT_EQ(p.Pmort[1], 0.0f);
  EXPECT_EQ(p.Pmov[0], 1.0f);
  EXPECT_EQ(p.Pmov[1], 0.0f);
  EXPECT_EQ(p.Maxage[0], p.Maxage0);
  EXPECT_EQ(p.Maxage[1], 0);
}

// Nfase raised by an override asks for phases the file does not hold: the
// same overrides give them, or the refusal names those still missing; a
// conversion (no checks) leaves them 0.
TEST(Reader, RaisingNfaseTakesTheNewPhasesFromTheOverrides) {
  const Overrides more = {{"Nfase", "5"}, {"Ifase04", "30"}, {"Ifase05", "-2"}, {"Pmort4", "0.25"}, {"Pmort5", "1e-3"}};
  const ParamSet by_set = read({}, more);
  const ParamSet in_file = read({more.begin(), more.end()});
  ASSERT_EQ(by_set.entries.size(), in_file.entries.size());
  for (size_t k = 0; k < by_set.entries.size(); ++k) {
    EXPECT_EQ(by_set.entries[k].name, in_file.entries[k].name);
    EXPECT_EQ(by_set.entries[k].value, in_file.entries[k].value) << in_file.entries[k].name;
  }
  EXPECT_EQ(by_set.p.Ifase0[5], -2);
  EXPECT_EQ(by_set.p.Pmort[4], 0.25f);
  EXPECT_EQ(by_set.p.Maxage[5], 12000);

  EXPECT_EQ(refusal({}, {{"Nfase", "4"}, {"Pmort4", "0.1"}}),
            "t.par:70: parameter Nfase = 4: the file holds the values of 3 phases; the new phases' values are to be "
            "set with it: Ifase04 (a duration in steps)");
  EXPECT_EQ(refusal({{"Nfase", "0"}}, {{"Nfase", "1"}}),
            "t.par:70: parameter Nfase = 1: the file holds the values of 0 phases; the new phases' values are to be "
            "set with it: Ifase01 (a duration in steps), Pmort1 (a probability)");
  const ParamSet converted = read_par_params(par_with({}), "t.par", {{"Nfase", "4"}}, false);
  EXPECT_EQ(converted.p.Nfase, 4);
  EXPECT_EQ(converted.p.Ifase0[4], 0);
  EXPECT_EQ(converted.p.Pmort[4], 0.0f);
  // Fewer phases read fewer values.
  EXPECT_EQ(read({}, {{"Nfase", "2"}}).p.Ifase0[3], 0);
}

TEST(Reader, ModelLimitChecksStop) {
  struct Case {
    testutil::Values repl;
    bool stops;
  } cases[] = {
      {{{"Nhalo", "5"}}, false},
      {{{"Nhalo", "6"}}, true},
      {{{"Nhalo", "5"}, {"Nrad", "4"}, {"Nrad2", "4"}}, false},
      {{{"Nhalo", "3"}, {"Nrad", "3"}}, true},
      {{{"Nhalo", "3"}, {"Nrad2", "3"}}, true},
      {{{"Nfase", "5"},
        {"Ifase01", "10"},
        {"Ifase02", "10"},
        {"Ifase03", "10"},
        {"Ifase04", "10"},
        {"Ifase05", "10"},
        {"Pmort0", "0"},
        {"Pmort1", "0"},
        {"Pmort2", "0"},
        {"Pmort3", "0"},
        {"Pmort4", "0"},
        {"Pmort5", "0"}},
       false},
      {{{"Nfase", "6"}}, true},
  };
  for (const auto& c : cases) {
    bool stopped = false;
    try {
      read(c.repl);
    } catch (const Stop&) {
      stopped = true;
    }
    EXPECT_EQ(stopped, c.stops) << c.repl.begin()->first << " = " << c.repl.begin()->second;
  }
}

// Each rule between values runs as soon as the values it names are read, so
// that a file breaking several is stopped by the first in file order, before
// a later line is even read; in TOML the line named is the key's own.
TEST(Reader, RulesStopAtTheFirstBrokenInFileOrderInBothFormats) {
  struct Case {
    testutil::Values repl;
    std::string key;   // the value whose line the message names
    std::string what;  // the message, "@" for that line
  } cases[] = {
      {{{"Nhalo", "6"}, {"Nrad2", "9"}}, "Nhalo", "Nhalo = 6 exceeds the halo limit 5 (line @)"},
      {{{"Nhalo", "3"}, {"Nrad2", "3"}, {"Nrad", "4"}, {"Nfase", "6"}},
       "Nrad2",
       "Nrad2 = 3 is not smaller than Nhalo = 3 (line @)"},
      {{{"Nhalo", "3"}, {"Nrad", "3"}, {"Nfase", "6"}}, "Nrad", "Nrad = 3 is not smaller than Nhalo = 3 (line @)"},
      {{{"Nfase", "6"}}, "Nfase", "Nfase = 6 exceeds the phase limit 5 (line @)"},
  };
  auto stop_of = [](const std::string& text, const std::string& file) -> std::string {
    try {
      read_params(text, file);
    } catch (const Stop& e) {
      return e.what();
    } catch (const std::exception& e) {
      return std::string("not a stop: ") + e.what();
    }
    return "(accepted)";
  };
  // The small example's lines, and its values as TOML.
  const ParamSet small = read({});
  const std::vector<std::string> toml = testutil::lines_of(write_toml(small));
  for (const auto& c : cases) {
    auto with_line = [&](const std::string& file, int line) {
      std::string m = "parameter file " + file + ": " + c.what;
      return m.replace(m.find('@'), 1, std::to_string(line));
    };
    int par_line = 0;
    for (const auto& e : small.entries)
      if (e.name == c.key) par_line = e.line;
    const std::string par = par_with(c.repl);
    EXPECT_EQ(stop_of(par, "t.par"), with_line("t.par", par_line));
    // A value of the wrong form after the rule's line is not reached.
    EXPECT_EQ(stop_of(testutil::lines_replaced(par, {{102, "many"}}), "t.par"), with_line("t.par", par_line));
    std::string text;
    int toml_line = 0;
    for (size_t n = 0; n < toml.size(); ++n) {
      std::string l = toml[n];
      for (const auto& [k, v] : c.repl)
        if (l.rfind(k + " = ", 0) == 0) l = k + " = " + v;
      if (l.rfind(c.key + " = ", 0) == 0) toml_line = static_cast<int>(n) + 1;
      text += l + "\n";
    }
    EXPECT_EQ(stop_of(text, "t.toml"), with_line("t.toml", toml_line));
  }
}

TEST(Reader, WrongFormsNameFileLineAndParameter) {
  struct Case {
    testutil::Values repl;
    std::string where, what;
  } cases[] = {
      {{{"Npas", "abc"}}, "t.par:6:", "Npas: expected an integer"},
      {{{"Ngrid", "40.0"}}, "t.par:12:", "Ngrid: expected an integer"},
      {{{"Ngrid", "99999999999"}}, "t.par:12:", "4-byte range"},
      {{{"Pinf0", "inf"}}, "t.par:113:", "Pinf0: not a finite number"},
      {{{"Pinf0", "nan"}}, "t.par:113:", "Pinf0: not a finite number"},
      {{{"Cini7", "1e39"}}, "t.par:119:", "4-byte range"},
      {{{"Cini7", "1e999999999999"}}, "t.par:119:", "4-byte range"},
      {{{"Fdil1", "0.5"}, {"Fdil2", "0.75"}, {"Fdil3", "x"}, {"Fmed", "0.5"}},
       "t.par:48:",
       "Fdil3: expected a real number"},
  };
  for (const auto& c : cases) {
    const std::string why = refusal(c.repl);
    EXPECT_NE(why.find(c.where), std::string::npos) << why;
    EXPECT_NE(why.find(c.what), std::string::npos) << why;
  }
  // A file that ends early names the line it needed.
  const auto lines = testutil::lines_of(par_with({}));
  std::string cut;
  for (int k = 0; k < 100; ++k) cut += lines[k] + "\n";
  try {
    LLEGIR(cut, "cut.par");
    FAIL();
  } catch (const InputError& e) {
    EXPECT_NE(std::string(e.what()).find("cut.par:101:"), std::string::npos) << e.what();
  }
}

TEST(Reader, Overrides) {
  auto ps = read({}, {{"Npas", "20"}, {"Fdil(2)", "0.125"}, {"Pmort0", "1e-3"}, {"Idem", "50"}});
  EXPECT_EQ(ps.p.Npas, 20);
  EXPECT_EQ(ps.p.Fdil[2], 0.125f);
  EXPECT_EQ(ps.p.Pmort[0], 1e-3f);
  EXPECT_EQ(ps.p.Idem[1][7], 50);
  int overridden = 0;
  for (const auto& e : ps.entries) overridden += e.overridden;
  EXPECT_EQ(overridden, 4);
  // An override is validated like a value of the file.
  EXPECT_NE(refusal({}, {{"Ngrid", "50000"}}).find("Ngrid = 50000"), std::string::npos);
  EXPECT_NE(refusal({}, {{"Nosuch", "1"}}).find("no parameter of that name"), std::string::npos);
  EXPECT_NE(refusal({}, {{"Npas", "1.5"}}).find("expected an integer"), std::string::npos);
}

// A run whose tables need more memory than the machine has is refused before
// anything is laid out, naming the parameter whose tables weigh most.
TEST(Reader, MemoryRefusalNamesTheHeaviestParameter) {
  const std::string text = par_with({});
  const ParamSet ps = LLEGIR(text, "t.par");
  const auto need = static_cast<uint64_t>(State::bytes_for(ps.p));
  EXPECT_NO_THROW(check_memory(ps, need));
  try {
    check_memory(ps, need - 1);
    ADD_FAILURE() << "accepted with a byte too few";
  } catch (const InputError& e) {
    EXPECT_NE(std::string(e.what()).find("need " + std::to_string(need) + " bytes of memory, more than the " +
                                         std::to_string(need - 1) + " bytes"),
              std::string::npos)
        << e.what();
  }
  struct Case {
    testutil::Values repl;
    std::string names;
  } cases[] = {
      {{{"Neri0", "20000000"}}, "t.par:102: parameter Neri0 = 20000000: "},
      {{{"Mdil", "1"}, {"Fdil1", "200"}, {"Fdil2", "0.5"}, {"Fdil3", "0.5"}, {"Fmed", "0"}, {"Neri0", "100000"}},
       "t.par:48: parameter Fdil1 = 200: "},
      {{{"Mdil", "2"}, {"Fdil1", "0.5"}, {"Fdil2", "0.5"}, {"Fdil3", "300"}, {"Fmed", "0"}, {"Neri0", "100000"}},
       "t.par:48: parameter Fdil3 = 300: "},
      {{{"Ngrid", "5000"}}, "t.par:12: parameter Ngrid = 5000: "},
      {{{"Nclas", "2000"}, {"Ngrid", "300"}}, "t.par:58: parameter Nclas = 2000: "},
  };
  for (const auto& c : cases) {
    try {
      check_memory(LLEGIR(par_with(c.repl), "t.par"), 1u << 30);
      ADD_FAILURE() << c.names << ": accepted";
    } catch (const InputError& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.names, 0), 0u) << e.what();
    }
  }
  // The reader lays out the parameters' own field tables (36 bytes a class,
  // some 77 GB here): of a run that cannot fit the machine it refuses them as
  // the memory check does instead of laying them out.
  try {
    LLEGIR(par_with({{"Nclas", "2147483645"}}), "t.par");
    ADD_FAILURE() << "Nclas = 2147483645 read";
  } catch (const InputError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("t.par:58: parameter Nclas = 2147483645: the run's tables need ", 0), 0u)
        << e.what();
  }
  // Without a dilution past 1 the fresh cells need no more records.
  EXPECT_NO_THROW(check_memory(LLEGIR(par_with({{"Mdil", "1"},
                                                {"Fdil1", "0.9"},
                                                {"Fdil2", "300"},
                                                {"Fdil3", "300"},
                                                {"Fmed", "0"},
                                                {"Neri0", "100000"}}),
                                      "t.par"),
                               1u << 30));
}
