// OUTPUT/records.nc of a sweep, read back with the NetCDF C library: every
// run's CSV to the bit, the runs by id, seed and varied values, and no file
// while runs are missing.
#include <gtest/gtest.h>

#include <netcdf.h>
#include <stdlib.h>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "model/errors.h"
#include "sweep/plan.h"
#include "sweep/records.h"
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

using SweepRecords = testutil::TinyFolderTest;

// 2 x 2 values x 2 seeds, one of them an integer parameter.
constexpr const char* kSweep = R"(base = "tiny.par"
output = "out"
netcdf = true
seeds = [0, 3]
[vary]
Pinf0 = [0.05, 0.1]
Kmix = { from = 10, to = 20, step = 10 }
)";

struct Nc {
  int nc = -1;
  explicit Nc(const std::string& path) { EXPECT_EQ(nc_open(path.c_str(), NC_NOWRITE, &nc), NC_NOERR) << path; }
  ~Nc() {
    if (nc >= 0) nc_close(nc);
  }
  int var(const char* name) const {
    int v = -1;
    EXPECT_EQ(nc_inq_varid(nc, name, &v), NC_NOERR) << name;
    return v;
  }
  size_t dim(const char* name) const {
    int d = -1;
    size_t n = 0;
    EXPECT_EQ(nc_inq_dimid(nc, name, &d), NC_NOERR) << name;
    nc_inq_dimlen(nc, d, &n);
    return n;
  }
};

}  // namespace

TEST_F(SweepRecords, EveryRunsCsvToTheBitWithItsIdSeedAndValues) {
  const std::string sweep = put("s.toml", kSweep);
  const auto r = run_cmd(binary() + " sweep --quiet --jobs 2 '" + sweep + "'");
  ASSERT_EQ(r.status, 0) << r.out;
  const Plan plan = read_plan(sweep);
  ASSERT_TRUE(plan.netcdf);
  ASSERT_TRUE(fs::exists(dir + "out/records.nc"));
  EXPECT_FALSE(fs::exists(dir + "out/records.nc.part"));

  Nc f(dir + "out/records.nc");
  ASSERT_EQ(f.dim("run"), plan.runs.size());
  ASSERT_EQ(f.dim("time"), 31u);
  std::vector<char*> ids(plan.runs.size());
  ASSERT_EQ(nc_get_var_string(f.nc, f.var("run"), ids.data()), NC_NOERR);
  std::vector<unsigned long long> seeds(plan.runs.size());
  ASSERT_EQ(nc_get_var_ulonglong(f.nc, f.var("seed"), seeds.data()), NC_NOERR);
  std::vector<double> pinf(plan.runs.size());
  std::vector<int> kmix(plan.runs.size());
  ASSERT_EQ(nc_get_var_double(f.nc, f.var("Pinf0"), pinf.data()), NC_NOERR);
  ASSERT_EQ(nc_get_var_int(f.nc, f.var("Kmix"), kmix.data()), NC_NOERR);
  nc_type t;
  ASSERT_EQ(nc_inq_vartype(f.nc, f.var("Kmix"), &t), NC_NOERR);
  EXPECT_EQ(t, NC_INT);
  for (const sweep::Run& run : plan.runs) {
    const size_t k = run.index;
    EXPECT_EQ(ids[k], run.id);
    EXPECT_EQ(seeds[k], run.seed);
    EXPECT_EQ(pinf[k], std::stod(run.overrides[0].second)) << "the value as the sweep file writes it";
    EXPECT_EQ(kmix[k], std::stoi(run.overrides[1].second));
  }
  nc_free_string(ids.size(), ids.data());

  // Each run's row of every record against its CSV, bit for bit.
  for (const sweep::Run& run : plan.runs) {
    const auto lines = lines_of(slurp(dir + "out/runs/" + run.id + ".csv"));
    const auto header = csv_fields(lines[0]);
    ASSERT_EQ(lines.size(), 32u);
    for (size_t c = 2; c < header.size(); ++c) {
      std::vector<double> got(31);
      const size_t start[2] = {run.index, 0}, n[2] = {1, 31};
      ASSERT_EQ(nc_get_vara_double(f.nc, f.var(header[c].c_str()), start, n, got.data()), NC_NOERR) << header[c];
      for (size_t k = 0; k < 31; ++k) {
        const std::string x = csv_fields(lines[k + 1])[c];
        double want = 0;
        std::from_chars(x.data(), x.data() + x.size(), want);
        // NOLINTNEXTLINE(bugprone-suspicious-memory-comparison): equal to the bit, the sign of zero included
        ASSERT_EQ(std::memcmp(&got[k], &want, sizeof want), 0) << run.id << " " << header[c] << " step " << k;
      }
    }
  }
  std::vector<double> hours(31);
  ASSERT_EQ(nc_get_var_double(f.nc, f.var("time"), hours.data()), NC_NOERR);
  EXPECT_EQ(hours[15], 1.5);
  std::vector<int> end(plan.runs.size());
  ASSERT_EQ(nc_get_var_int(f.nc, f.var("end_step"), end.data()), NC_NOERR);
  for (int e : end) EXPECT_EQ(e, 30);
}

TEST_F(SweepRecords, WrittenOnlyOnceEveryRunIsIn) {
  const std::string sweep = put("s.toml", kSweep);
  // A records.nc of an earlier, smaller sweep over the folder.
  fs::create_directories(dir + "out");
  put("out/records.nc", "stale");
  // One shard of two: half the runs, and no file that looks whole.
  auto r = run_cmd(binary() + " sweep --quiet --shard 0/2 '" + sweep + "'");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_FALSE(fs::exists(dir + "out/records.nc"));
  EXPECT_FALSE(fs::exists(dir + "out/records.nc.part"));
  // Started again: the missing runs, then the file of every run.
  r = run_cmd(binary() + " sweep --quiet --jobs 2 '" + sweep + "'");
  ASSERT_EQ(r.status, 0) << r.out;
  Nc f(dir + "out/records.nc");
  EXPECT_EQ(f.dim("run"), 8u);
  unsigned long long runs = 0;
  EXPECT_EQ(nc_get_att_ulonglong(f.nc, NC_GLOBAL, "runs", &runs), NC_NOERR);
  EXPECT_EQ(runs, 8u);
}

TEST_F(SweepRecords, NetcdfKeyTakesTrueOrFalseOnly) {
  put("bad.toml", "base = \"tiny.par\"\noutput = \"out\"\nnetcdf = \"yes\"\n");
  try {
    read_plan(dir + "bad.toml");
    FAIL() << "refused";
  } catch (const InputError& e) {
    EXPECT_NE(std::string(e.what()).find("bad.toml:3: netcdf: expected true or false"), std::string::npos) << e.what();
  }
  put("off.toml", "base = \"tiny.par\"\noutput = \"out\"\nnetcdf = false\n");
  EXPECT_FALSE(read_plan(dir + "off.toml").netcdf);
}

// A run's CSV in the folder that has grown past its run (a file damaged or
// handed over) sizes nothing: the records file is refused naming it, and
// none is left; the CSV made right again, the file is written.
TEST_F(SweepRecords, RunCsvLongerThanItsRunIsRefusedBeforeTheFileIsSized) {
  const std::string sweep = put("s.toml", kSweep);
  auto r = run_cmd(binary() + " sweep --quiet --jobs 2 '" + sweep + "'");
  ASSERT_EQ(r.status, 0) << r.out;
  const Plan plan = read_plan(sweep);
  const std::string csv = dir + "out/runs/" + plan.runs[5].id + ".csv";
  const std::string good = slurp(csv);
  // Rows of steps after the run's last (which the statistics take).
  std::string grown = good;
  const std::string last = lines_of(good).back();
  for (int k = 31; k < 2031; ++k) grown += std::to_string(k) + last.substr(last.find(',')) + "\n";
  put("out/runs/" + plan.runs[5].id + ".csv", grown);
  fs::remove(dir + "out/records.nc");
  r = run_cmd(binary() + " sweep --quiet '" + sweep + "'");
  EXPECT_EQ(r.status, 3) << r.out;
  EXPECT_NE(r.out.find(csv + ": 2031 rows where the run has 31 steps at most"), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(dir + "out/records.nc"));
  EXPECT_FALSE(fs::exists(dir + "out/records.nc.part"));
  put("out/runs/" + plan.runs[5].id + ".csv", good);
  r = run_cmd(binary() + " sweep --quiet '" + sweep + "'");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(Nc(dir + "out/records.nc").dim("time"), 31u);
}
