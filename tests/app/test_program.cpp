// The real program on small bad files: every refusal gives status 2 and a
// message naming the parameter; every model limit check gives the stop
// notice and status 1.
#include <gtest/gtest.h>

#include "tests/util.h"

using testutil::binary;
using testutil::par_with;
using testutil::run_cmd;
using testutil::write_temp;

namespace {

struct Case {
  const char* label;
  testutil::Values repl;
  int status;
  const char* mentions;  // text the message must contain
};

const Case kCases[] = {
    {"Ngrid 0", {{"Ngrid", "0"}}, 2, "Ngrid = 0"},
    {"Ngrid past the 4-byte site count", {{"Ngrid", "46341"}}, 2, "Ngrid = 46341"},
    {"Nhalo above Ngrid", {{"Ngrid", "2"}, {"Ddisp", "1"}}, 2, "Nhalo = 3"},
    {"Nperm 0", {{"Nperm", "0"}}, 2, "Nperm = 0"},
    {"Nperm 21", {{"Nperm", "21"}}, 2, "Nperm = 21"},
    {"Nvord 21", {{"Nvord", "21"}}, 2, "Nvord = 21"},
    {"Nvord -1", {{"Nvord", "-1"}}, 2, "Nvord = -1"},
    {"Nrad negative", {{"Nrad", "-1"}}, 2, "Nrad = -1"},
    {"Nclas 0", {{"Nclas", "0"}}, 2, "Nclas = 0"},
    {"Nclas needing terabytes",
     {{"Nclas", "2147483645"}},
     2,
     ":58: parameter Nclas = 2147483645: the run's tables need"},
    {"Maxage0 0", {{"Maxage0", "0"}}, 2, "Maxage0 = 0"},
    {"Maxage0 20001", {{"Maxage0", "20001"}}, 2, "Maxage0 = 20001"},
    {"Neri0 past the 4-byte record index", {{"Neri0", "2147483647"}}, 2, "Neri0 = 2147483647"},
    {"Pmov above Nhalo", {{"Pmov", "3.5"}}, 2, "Pmov"},
    {"Pmov negative", {{"Pmov", "-1"}}, 2, "Pmov"},
    {"Ndiv0 30", {{"Ndiv0", "30"}}, 2, "Ndiv0 = 30"},
    {"a value of the wrong form", {{"Neri0", "many"}}, 2, ":102: parameter Neri0"},
    {"Nhalo 6", {{"Nhalo", "6"}}, 1, "Nhalo = 6"},
    {"Nrad2 not below Nhalo", {{"Nrad2", "3"}}, 1, "Nrad2 = 3"},
    {"Nrad not below Nhalo", {{"Nrad", "3"}}, 1, "Nrad = 3"},
    {"Nfase 6", {{"Nfase", "6"}}, 1, "Nfase = 6"},
    {"Neri0 0", {{"Neri0", "0"}}, 1, "no erythrocyte was placed (Neri0 = 0)"},
};

}  // namespace

TEST(Program, RefusalsAndStops) {
  int n = 0;
  for (const auto& c : kCases) {
    const std::string path = write_temp(par_with(c.repl), "bad" + std::to_string(n++) + ".par");
    const auto r = run_cmd(binary() + " --headless " + path);
    EXPECT_EQ(r.status, c.status) << c.label << "\n" << r.out;
    EXPECT_NE(r.out.find(c.mentions), std::string::npos) << c.label << "\n" << r.out;
    if (c.status == 1) {
      EXPECT_EQ(r.out.rfind("Stop - Program terminated.\n", 0), 0u) << c.label << "\n" << r.out;
    } else {
      EXPECT_NE(r.out.find(path), std::string::npos) << c.label << ": the file is named\n" << r.out;
      EXPECT_EQ(r.out.find("Stop - Program terminated."), std::string::npos) << c.label;
    }
  }
}

TEST(Program, ParameterFileChoice) {
  // The argument, else $FORT12, else fort.12 in the working directory.
  const std::string dir = ::testing::TempDir() + "choice/";
  run_cmd("mkdir -p " + dir);
  write_temp(par_with({{"Npas", "3"}}), "choice/fort.12");
  write_temp(par_with({{"Npas", "4"}}), "choice/other.par");
  auto r = run_cmd("cd " + dir + " && env -u FORT12 " + binary() + " --headless");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("after step 3"), std::string::npos) << r.out;
  r = run_cmd("cd " + dir + " && FORT12=other.par " + binary() + " --headless");
  EXPECT_NE(r.out.find("after step 4"), std::string::npos) << r.out;
  r = run_cmd("cd " + dir + " && FORT12=other.par " + binary() + " --headless fort.12");
  EXPECT_NE(r.out.find("after step 3"), std::string::npos) << r.out;
  r = run_cmd("cd " + dir + " && FORT12=missing.par " + binary() + " --headless");
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_NE(r.out.find("missing.par"), std::string::npos) << r.out;
  r = run_cmd(binary() + " --no-such-option");
  EXPECT_EQ(r.status, 2) << r.out;
}

TEST(Program, NoStepsAndCsvRows) {
  const std::string csv = ::testing::TempDir() + "nosteps.csv";
  const std::string path = write_temp(par_with({{"Npas", "0"}}), "nosteps.par");
  auto r = run_cmd(binary() + " --headless --csv " + csv + " " + path);
  EXPECT_EQ(r.status, 0) << r.out;
  const auto rows = testutil::lines_of(testutil::slurp(csv));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0],
            "step,hours,Npt,Ninft,Nfreep,Iperci,Iperc0,Iperc1,Iperc2,Iperc3,Iperc4,Iperc5,"
            "Ctot0,Ctot1,Ctot2,Ctot3,Ctot4,Ctot5,Ctot6,Ctot7,Ctot8");
  EXPECT_EQ(rows[1].rfind("0,0.0,1600,", 0), 0u) << rows[1];
}

// The memory of the process counts too: a run whose tables would pass its
// limit is refused (status 2, the file, the line, the parameter) instead of
// being killed part-way.
TEST(Program, RefusesARunPastTheProcessMemoryLimit) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's shadow memory does not start under an address-space limit";
#endif
  // 4001 x 4001 sites with 20 site orders: about 2.8 GB of tables.
  const std::string path = write_temp(par_with({{"Ngrid", "4001"}, {"Nperm", "20"}, {"Npas", "2"}}), "huge.par");
  const auto r = run_cmd("ulimit -v 1500000 && " + binary() + " --headless " + path);
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_NE(r.out.find(path + ":12: parameter Ngrid = 4001: the run's tables need "), std::string::npos) << r.out;
}

// The pictures' windows grow with the lattice too: a run drawing them is
// refused when tables and pictures together pass the limit, and whatever
// memory runs out that no check foresaw (here the program's own libraries,
// which the checks do not count) ends the run with status 2 and a message,
// never with an abort.
TEST(Program, RunsThatOutgrowTheMemoryLimitEndWithAMessage) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's shadow memory does not start under an address-space limit";
#endif
  const testutil::PrivateDir dir("memory");
  struct Case {
    const char* limit_kb;
    const char* ngrid;
    std::string options;
    std::string said;
  };
  const Case cases[] = {
      // About 1.3 GB of tables, 0.45 GB more for the pictures and their copy
      // in the PNG files.
      {"1500000", "3400", "--frames " + dir.path + "frames",
       ":12: parameter Ngrid = 3400: the run's tables and pictures need "},
      // 0.1 GB of tables, which pass the check, under a limit the libraries
      // already fill for the most part.
      {"300000", "1000", "", ": the run needs more memory than this machine gives it"},
  };
  for (const Case& c : cases) {
    const std::string path = write_temp(par_with({{"Ngrid", c.ngrid}, {"Npas", "1"}}), "outgrow.par");
    const auto r = run_cmd(std::string("ulimit -v ") + c.limit_kb + " && " + binary() + " --headless --quiet " +
                           c.options + " " + path);
    EXPECT_EQ(r.status, 2) << c.ngrid << ": " << r.out;
    EXPECT_NE(r.out.find(path + c.said), std::string::npos) << r.out;
  }
  // The same run in a sweep.
  write_temp(par_with({{"Npas", "1"}}), "outgrow-base.par");
  const std::string sweep = write_temp(
      "base = \"outgrow-base.par\"\noutput = \"" + dir.path + "sweep\"\nseeds = [0]\n[vary]\nNgrid = [1000]\n",
      "outgrow.toml");
  const auto r = run_cmd("ulimit -v 300000 && " + binary() + " sweep --quiet " + sweep);
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_NE(r.out.find(sweep + ": a run needs more memory than this machine gives it"), std::string::npos) << r.out;
}
