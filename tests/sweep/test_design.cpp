// Design tables (the runs of a sweep listed one per row) and the replicate
// statistics every sweep writes (OUTPUT/stats.csv).
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <set>

#include "io/csv.h"
#include "model/errors.h"
#include "sweep/design.h"
#include "sweep/output.h"
#include "sweep/plan.h"
#include "sweep/stats.h"
#include "tests/folder.h"
#include "tests/util.h"

using namespace plasmosim;
using namespace plasmosim::sweep;
using testutil::binary;
using testutil::lines_of;
using testutil::run_cmd;
using testutil::slurp;

namespace {

namespace fs = std::filesystem;

using DesignDir = testutil::TinyFolderTest;

// The string goes in as it stands, so it must not hold a single quote, which would end the quoting
// early.
std::string sh_quote(const std::string& s) { return "'" + s + "'"; }

// A set forgets order and repeats: two plans compare equal when they hold the same runs in any
// order, so the number of runs has to be checked apart.
std::set<std::string> ids_of(const Plan& p) {
  std::set<std::string> ids;
  for (const sweep::Run& r : p.runs) ids.insert(r.id);
  return ids;
}

// A run's CSV as the model writes it, from rows of step, Npt, Ninft,
// Nfreep, Iperci and the medium totals Ctot0.. (Nclas = 2: glucose is
// Ctot3, lactate Ctot4).
std::string record(const std::vector<std::array<double, 10>>& rows) {
  // The header fixes the column places: r[1] to r[4] fill Npt to Iperci and r[5] to r[9] fill
  // Ctot0 to Ctot4, so r[8] is glucose and r[9] lactate. The hours and Iperc0 have no place in a
  // row and are written as constants, to keep the later columns in line.
  std::string t = "step,hours,Npt,Ninft,Nfreep,Iperci,Iperc0,Ctot0,Ctot1,Ctot2,Ctot3,Ctot4\n";
  for (const auto& r : rows) {
    const int step = static_cast<int>(r[0]);
    t += std::to_string(step);
    t += ",0.0";  // the hours are not read
    // Through int, since std::to_string of a double would write 100 as 100.000000.
    for (int k : {1, 2, 3, 4}) t.append(",").append(std::to_string(static_cast<int>(r[k])));
    t += ",0";
    for (int k = 5; k < 10; ++k) t.append(",").append(shortest(r[k]));
    t += '\n';
  }
  return t;
}

// Pairs names and fields by position and stops at the shorter of the two. A column the row lacks
// is then absent from the map, and at() throws on it instead of giving an empty value.
std::map<std::string, std::string> row_map(const std::string& header, const std::string& row) {
  const auto h = csv_fields(header), f = csv_fields(row);
  std::map<std::string, std::string> m;
  for (size_t k = 0; k < h.size() && k < f.size(); ++k) m[h[k]] = f[k];
  return m;
}

}  // namespace

// ---- the design table ----

TEST_F(DesignDir, RowsAreTheRunsWithTheGridsIds) {
  // The grid of 2 x 2 values with seeds 0 and 3, written out row by row
  // (another spelling of a value is the same run).
  put("grid.toml",
      "base = \"tiny.par\"\noutput = \"o\"\nseeds = [0, 3]\n[vary]\nPinf0 = [0.05, 0.1]\nKmix = [10, 20]\n");
  // The forms the reader has to take: a byte order mark, a space before a quoted name, CRLF line
  // ends and a blank line between rows. The columns stand in the other order than in the grid.
  put("rows.csv",
      "\xEF\xBB\xBF"
      "Kmix, \"Pinf0\"\r\n10,0.05\r\n\r\n20,0.05\r\n10,0.10\r\n20,1e-1\r\n");
  const Plan rows =
      read_plan(put("rows.toml", "base = \"tiny.par\"\noutput = \"o\"\nseeds = [0, 3]\ndesign = \"rows.csv\"\n"));
  const Plan grid = read_plan(dir + "grid.toml");
  EXPECT_EQ(ids_of(rows), ids_of(grid));
  // Four rows with two seeds each. The count also shows a run listed twice, which the sets above
  // would hide.
  ASSERT_EQ(rows.runs.size(), 8u);
  EXPECT_EQ(rows.design, dir + "rows.csv");
  ASSERT_EQ(rows.vary.size(), 2u);
  EXPECT_EQ(rows.vary[0].name, "Kmix");
  // Values are kept as the table spells them, each spelling once in order of appearance: 0.10 and
  // 1e-1 both stay, though they stand for the same number.
  EXPECT_EQ(rows.vary[1].values, (std::vector<std::string>{"0.05", "0.10", "1e-1"}));
  // Each row with every seed, in the table's order.
  EXPECT_EQ(rows.runs[2].overrides, (Overrides{{"Kmix", "20"}, {"Pinf0", "0.05"}}));
  // The seeds turn fastest: runs 2 and 3 are both the second row, with seeds 0 and 3.
  EXPECT_EQ(rows.runs[3].seed, 3u);
  EXPECT_EQ(rows.combinations, 4u);
  // With two seeds to a row, run 7 falls in combination 7 / 2 = 3, counted from 0.
  EXPECT_EQ(rows.runs[7].combination, 3u);

  // A seed column: each row once with its seed.  A row that comes to a run
  // already listed shares it; rows of the same values are one combination.
  put("seeded.csv", "seed,Pinf0,\"Fdil(2)\"\n5,0.05,0.5\n7,0.05,0.5\n5,0.050,0.5\n2,0.1,0.5\n");
  const Plan s = read_plan(put("s.toml", "base = \"tiny.par\"\noutput = \"o\"\ndesign = \"seeded.csv\"\n"));
  // Four rows make three runs: the third has seed 5 and 0.050, which is the first row's run in
  // another spelling.
  ASSERT_EQ(s.runs.size(), 3u);
  // The seed column is not a varied parameter, so Fdil(2), the table's third column, is the second
  // entry here, under the reader's name for it.
  EXPECT_EQ(s.vary[1].name, "Fdil2");
  EXPECT_EQ((std::vector<uint64_t>{s.runs[0].seed, s.runs[1].seed, s.runs[2].seed}), (std::vector<uint64_t>{5, 7, 2}));
  // The seeds are in order of first appearance, not sorted.
  EXPECT_EQ(s.seeds, (std::vector<uint64_t>{5, 7, 2}));
  EXPECT_EQ(s.runs[1].combination, 0u);
  EXPECT_EQ(s.runs[2].combination, 1u);
  EXPECT_EQ(s.combinations, 2u);
}

TEST_F(DesignDir, RefusesABadTableNamingFileLineAndColumn) {
  struct Case {
    std::string csv, toml_extra, message;
  };
  const Case cases[] = {
      {"Pinf0,Pinfx\n0.1,2\n", "", "d.csv:1: column 2 (Pinfx): no parameter of that name"},
      {"Pinf0,Kmix\n0.1,10\n0.2,2.5\n", "", "d.csv:3: column 2 (Kmix) = 2.5: "},
      {"Pinf0,Kmix\n0.1,10\n0.2,ten\n", "", "d.csv:3: column 2 (Kmix) = ten: "},
      {"Pinf0,Kmix\n0.1,10\n0.2,\n", "", "d.csv:3: column 2 (Kmix): empty value"},
      {"Pinf0,Kmix\n0.1,10\n0.2\n", "", "d.csv:3: the row has 1 field, the header 2"},
      {"Pinf0,Kmix\n0.1,10,3\n", "", "d.csv:2: the row has 3 fields, the header 2"},
      {"Pinf0,,Kmix\n0.1,1,10\n", "", "d.csv:1: column 2 has no name"},
      {"Pinf0,Pinf0\n0.1,0.1\n", "", "d.csv:1: column 2 (Pinf0) is named twice"},
      {"Fdil2,Fdil(2)\n0.5,0.5\n", "", "d.csv:1: column 2 (Fdil(2)): the same parameter as column 1"},
      {"Pinf0,seed\n0.1,-1\n", "", "d.csv:2: column 2 (seed): a seed is a whole number from 0 up, found \"-1\""},
      {"Pinf0,seed\n0.1,1.5\n", "", "column 2 (seed): a seed is a whole number"},
      {"Pinf0,seed\n0.1,1\n", "seeds = [0, 1]\n", "s.toml:4: seeds: the design table gives each run its seed"},
      {"Pinf0\n0.1\n", "[vary]\nKmix = [10]\n", "s.toml:4: vary: a sweep takes its runs from a design table or from"},
      {"Nhalo,Nrad\n3,2\n2,2\n", "", "d.csv:3: the run with Nhalo = 2, Nrad = 2 cannot start"},
      {"Pinf0\n\"0.1\n0.2\n", "", "d.csv:2: a quoted field is not closed"},
      {"Pinf0\n0\"1\n", "", "d.csv:2: a quote inside a field"},
      {"Pinf0\n\"0.1\"x\n", "", "d.csv:2: text after the closing quote"},
      {"\n\n", "", "d.csv:1: the design table is empty"},
      {"\nPinf0,Kmix\n\n", "", "d.csv:2: the design table has a header but no rows"},
  };
  for (const Case& c : cases) {
    put("d.csv", c.csv);
    const std::string path =
        put("s.toml", "base = \"tiny.par\"\noutput = \"out\"\ndesign = \"d.csv\"\n" + c.toml_extra);
    try {
      read_plan(path);
      // Does not end the test, so one accepted table still leaves the other cases to be tried.
      ADD_FAILURE() << "accepted:\n" << c.csv;
    } catch (const InputError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what() << "\nwanted: " << c.message;
    }
  }
  try {
    read_plan(put("s.toml", "base = \"tiny.par\"\noutput = \"out\"\ndesign = \"none.csv\"\n"));
    ADD_FAILURE() << "a missing design table accepted";
  } catch (const InputError& e) {
    EXPECT_NE(std::string(e.what()).find("s.toml:3: design: " + dir + "none.csv: cannot open the design table"),
              std::string::npos)
        << e.what();
  }

  // The program: status 2, the message, nothing made.
  put("d.csv", "Pinf0,Ngrid\n0.1,10\n0.2,0\n");
  const std::string sweep = put("s.toml", "base = \"tiny.par\"\noutput = \"out\"\ndesign = \"d.csv\"\n");
  const auto r = run_cmd(binary() + " sweep " + sh_quote(sweep));
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_NE(r.out.find("plasmosim: " + dir + "d.csv:3: column 2 (Ngrid) = 0: "), std::string::npos) << r.out;
  // The bad value is in the last row, so the whole table must have been checked before the output
  // folder is made.
  EXPECT_FALSE(fs::exists(dir + "out"));
}

// ---- statistics ----

TEST(SweepStats, QuantilesAreDefinitionSeven) {
  // The values must come in ascending order. The quantile lies at place (n - 1) * p, counted from
  // 0, between its two neighbours: for 50, 70, 90 and p = 0.95 the place is 1.9, giving 70 + 0.9 *
  // 20 = 88.
  struct Case {
    std::vector<double> sorted;
    double p, want;
  };
  // The doubles numpy.quantile(x, p) gives (method "linear"), to the bit.
  const Case cases[] = {
      {{1, 2, 3, 4}, 0.05, 1.15},
      {{1, 2, 3, 4}, 0.25, 1.75},
      {{1, 2, 3, 4}, 0.5, 2.5},
      {{1, 2, 3, 4}, 0.95, 3.8499999999999996},
      {{1, 2, 3, 4}, 1.0, 4},
      {{1, 2, 3, 4}, 0.0, 1},
      {{7}, 0.05, 7},
      {{7}, 0.95, 7},
      {{0, 10}, 0.75, 7.5},
      {{1, 1, 1, 9, 9}, 0.5, 1},
      {{1, 1, 1, 9, 9}, 0.75, 9},
      {{-3, 5}, 0.05, -2.6},
      {{50, 70, 90}, 0.95, 88},
      {{0.1, 0.2, 0.7}, 0.05, 0.11000000000000001},
  };
  // Compared exactly, with no tolerance: a formula equal on paper but rounded in another order
  // could give 3.85 for 3.8499999999999996 and fail.
  for (const Case& c : cases) EXPECT_EQ(quantile(c.sorted, c.p), c.want) << c.p;
}

TEST_F(DesignDir, StatsAcrossSeedsPerStepWithTheRunsPresent) {
  put("d.csv", "Pinf0\n0.1\n");
  const Plan p =
      read_plan(put("s.toml", "base = \"tiny.par\"\noutput = \"o\"\nseeds = [0, 1, 2]\ndesign = \"d.csv\"\n"));
  // Three runs; the third died out after step 1.
  const std::vector<std::string> texts = {
      record({{0, 100, 10, 0, 50, 0, 0, 0, 5e9, 1e8}, {1, 98, 12, 3, 60, 0, 0, 0, 4.5e9, 1.5e8}}),
      record({{0, 100, 20, 0, 70, 0, 0, 0, 5e9, 1e8}, {1, 90, 16, 5, 80, 0, 0, 0, 4.25e9, 1.75e8}}),
      record({{0, 100, 30, 0, 90, 0, 0, 0, 5e9, 1e8}}),
  };
  // The file names only stand for the texts in messages; nothing is read from disk here.
  const std::string rows = stats_rows(p, 0, texts, {"a.csv", "b.csv", "c.csv"});
  const auto lines = lines_of(rows);
  ASSERT_EQ(lines.size(), 2u);
  const std::string head = stats_header(p);
  EXPECT_EQ(head.substr(0, 64), "combination,Pinf0,step,hours,n,Npt_mean,Npt_sd,Npt_q05,Npt_q25,N");
  // Five leading columns (combination, the one varied parameter, step, hours, n), then six
  // quantities with seven figures each: mean, sd and five quantiles. Another varied parameter
  // would add a leading column.
  EXPECT_EQ(csv_fields(head).size(), 5u + 6 * 7);
  const auto s0 = row_map(head, lines[0]), s1 = row_map(head, lines[1]);
  EXPECT_EQ(s0.at("combination"), "0");
  EXPECT_EQ(s0.at("Pinf0"), "0.1");
  EXPECT_EQ(s0.at("hours"), "0.0");
  EXPECT_EQ(s0.at("n"), "3");
  EXPECT_EQ(s0.at("Ninft_mean"), "20");
  // The sample deviation, divided by n - 1: for 10, 20, 30 it is sqrt((100 + 0 + 100) / 2) = 10.
  EXPECT_EQ(s0.at("Ninft_sd"), "10");
  EXPECT_EQ(s0.at("Ninft_q05"), "11");
  EXPECT_EQ(s0.at("Ninft_q50"), "20");
  EXPECT_EQ(s0.at("Ninft_q75"), "25");
  EXPECT_EQ(s0.at("Iperci_q95"), "88");
  // Equal values give 0, which is not the same as the empty field of a single run, where no
  // deviation exists.
  EXPECT_EQ(s0.at("Npt_sd"), "0");
  EXPECT_EQ(std::stod(s0.at("glucose_mean")), 5e9);
  // Step 1: the two runs that have it.
  EXPECT_EQ(s1.at("step"), "1");
  EXPECT_EQ(s1.at("n"), "2");
  EXPECT_EQ(s1.at("Npt_mean"), "94");
  // From 98 and 90, each 4 away from the mean 94: sqrt((16 + 16) / 1). The text is read back to a
  // double, so it has to carry enough digits to give the same value.
  EXPECT_EQ(std::stod(s1.at("Npt_sd")), std::sqrt(32.0));
  EXPECT_EQ(s1.at("Nfreep_q25"), "3.5");
  EXPECT_EQ(std::stod(s1.at("glucose_q50")), 4.375e9);
  EXPECT_EQ(std::stod(s1.at("lactate_mean")), 1.625e8);

  // One run: no sd.  A record that is not one: its file and line.
  EXPECT_EQ(row_map(head, lines_of(stats_rows(p, 0, {texts[2]}, {"c.csv"}))[0]).at("Npt_sd"), "");
  // The last row with its newline. The search starts before the closing newline, which it would
  // otherwise find first. The row's step is the single digit 1, so replacing one character below
  // turns it into step 0.
  const std::string last = texts[0].substr(texts[0].rfind('\n', texts[0].size() - 2) + 1);
  const struct {
    std::string text, message;
  } bad[] = {
      {texts[0] + "2,0.2,97,x,1,1,0,0,0,0,4e9,2e8\n", "a.csv:4: Ninft is not a number"},
      // A run's rows written twice would count its steps twice over.
      {texts[0] + last, "a.csv:4: step 1 is not after the step of the row before"},
      {texts[0] + "0" + last.substr(1), "a.csv:4: step 0 is not after the step of the row before"},
  };
  for (const auto& b : bad) {
    EXPECT_THROW(
        {
          try {
            stats_rows(p, 0, {b.text}, {"a.csv"});
          } catch (const OutputError& e) {
            EXPECT_STREQ(e.what(), b.message.c_str());
            // Thrown on so that EXPECT_THROW still sees the exception after its message has been
            // compared.
            throw;
          }
        },
        OutputError);
  }
}

TEST_F(DesignDir, SweepOfATableWritesStatsOfItsRuns) {
  // Five rows but four runs: the last is the one before it with 0.1 spelled 0.10. Each combination
  // has two runs, with different pairs of seeds.
  put("d.csv", "Pinf0,Kmix,seed\n0.05,10,0\n0.05,10,1\n0.1,20,4\n0.1,20,1\n0.10,20,1\n");
  const std::string sweep = put("s.toml", "base = \"tiny.par\"\noutput = \"out\"\ndesign = \"d.csv\"\n");
  const auto r = run_cmd(binary() + " sweep --jobs 2 " + sh_quote(sweep));
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("sweep: 4 of 4 runs complete"), std::string::npos) << r.out;
  const Plan p = read_plan(sweep);
  const auto stats = lines_of(slurp(dir + "out/stats.csv"));
  // Two combinations of 31 recorded steps each.
  ASSERT_EQ(stats.size(), 1u + 2 * 31);
  EXPECT_EQ(stats[0], stats_header(p));
  // The table against the statistics of the run files themselves.
  for (size_t c = 0; c < 2; ++c) {
    std::vector<std::string> texts, files;
    // Taken in the plan's order and by combination, so a row computed from the wrong runs shows as
    // a difference from the program's table.
    for (const sweep::Run& run : p.runs)
      if (run.combination == c) {
        files.push_back(dir + "out/runs/" + run.id + ".csv");
        texts.push_back(slurp(files.back()));
      }
    ASSERT_EQ(texts.size(), 2u);
    std::string want;
    for (size_t k = 1 + 31 * c; k < 1 + 31 * (c + 1); ++k) want += stats[k] + "\n";
    EXPECT_EQ(stats_rows(p, c, texts, files), want);
  }
  EXPECT_EQ(row_map(stats[0], stats[32]).at("Kmix"), "20");

  // Under MPI, the same runs and statistics.
  if (std::string(PLASMOSIM_MPI_BINARY).empty() || run_cmd("command -v mpirun").status != 0) return;
  const char* asan = std::getenv("ASAN_OPTIONS");
  // Keeps the options already set and adds this one last, where it overrides an earlier
  // detect_leaks.
  const std::string env = "ASAN_OPTIONS=" + sh_quote(std::string(asan ? asan : "") + ":detect_leaks=0") + " ";
  // A separate output folder, so that the runs are really made again and the first results stay
  // for comparison.
  put("m.toml", "base = \"tiny.par\"\noutput = \"mpi\"\ndesign = \"d.csv\"\n");
  const auto m = run_cmd(env + "mpirun -n 2 --oversubscribe --allow-run-as-root " + std::string(PLASMOSIM_MPI_BINARY) +
                         " sweep " + sh_quote(dir + "m.toml"));
  ASSERT_EQ(m.status, 0) << m.out;
  // The statistics hold no wall time, so the two files can be compared whole.
  EXPECT_EQ(slurp(dir + "mpi/stats.csv"), slurp(dir + "out/stats.csv"));
  for (const sweep::Run& run : p.runs)
    EXPECT_EQ(slurp(dir + "mpi/runs/" + run.id + ".csv"), slurp(dir + "out/runs/" + run.id + ".csv"));
}
