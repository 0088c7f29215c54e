// The NetCDF file of a run, read back with the NetCDF C library: the same
// records as the CSV, the lattice fields as the model holds them, the
// attributes, continuation by a resumed run (after a real kill too) and the
// refusals and output faults.
#include <gtest/gtest.h>

#include <netcdf.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <map>

#include "io/checkpoint.h"
#include "io/csv.h"
#include "io/manifest.h"
#include "io/netcdf.h"
#include "model/errors.h"
#include "model/seeds.h"
#include "params/reader.h"
#include "tests/util.h"

using namespace plasmosim;
using testutil::binary;
using testutil::example;
using testutil::lines_of;
using testutil::run_cmd;
using testutil::slurp;

namespace {

namespace fs = std::filesystem;

// The folder is made on the first call and shared by the tests of this process, so two tests that
// use the same name meet the same file. The name is appended to the folder's path as it stands.
std::string tmp(const std::string& name) {
  static const testutil::PrivateDir dir("plasmosim_nc_");
  return dir.path + name;
}

// Removes the finished file and its part file, and ignores a failure, so neither needs to exist. A
// fresh run over a finished file is refused with status 2, hence the call before a test's first
// run. Pieces are left alone.
void clear(const std::string& nc) {
  std::remove(nc.c_str());
  std::remove(NetcdfWriter::part_path(nc).c_str());
}

// The arguments are joined on without a separator, so they must begin with a space. A wrong status
// marks the test as failed but does not stop it; the output comes back either way for the caller
// to search.
std::string prog(const std::string& args, int status = 0) {
  const auto r = run_cmd(binary() + " --headless --quiet" + args);
  EXPECT_EQ(r.status, status) << args << "\n" << r.out;
  return r.out;
}

// Every variable of a file: its dimension names and its values as doubles
// (integers convert exactly).
struct Var {
  // Outermost dimension first, the order in which the values are laid out.
  std::vector<std::string> dims;
  // Flattened with the last dimension running fastest; empty if a dimension has length 0.
  std::vector<double> values;
};

// Owns an open handle and closes it when it goes, so a temporary such as File(cont).text(...) has
// released the file before the next statement starts a program on it. Must not be copied, or the
// same handle would be closed twice.
struct File {
  int nc = -1;
  explicit File(const std::string& path) { EXPECT_EQ(nc_open(path.c_str(), NC_NOWRITE, &nc), NC_NOERR) << path; }
  ~File() {
    if (nc >= 0) nc_close(nc);
  }
  std::map<std::string, Var> vars() const {
    std::map<std::string, Var> out;
    int n = 0;
    nc_inq_nvars(nc, &n);
    for (int v = 0; v < n; ++v) {
      char name[NC_MAX_NAME + 1];
      int ndims = 0, dimids[NC_MAX_VAR_DIMS];
      nc_inq_var(nc, v, name, nullptr, &ndims, dimids, nullptr);
      Var& x = out[name];
      // Starting from 1 gives a variable without dimensions its single value.
      size_t total = 1;
      for (int d = 0; d < ndims; ++d) {
        char dn[NC_MAX_NAME + 1];
        size_t len = 0;
        nc_inq_dim(nc, dimids[d], dn, &len);
        x.dims.push_back(dn);
        total *= len;
      }
      x.values.resize(total);
      if (total > 0) {
        EXPECT_EQ(nc_get_var_double(nc, v, x.values.data()), NC_NOERR) << name;
      }
    }
    return out;
  }
  // A missing attribute gives the text "<absent>" rather than a failure, so a test can ask whether
  // one is there.
  std::string text(const std::string& att) const {
    size_t len = 0;
    if (nc_inq_attlen(nc, NC_GLOBAL, att.c_str(), &len) != NC_NOERR) return "<absent>";
    std::string s(len, '\0');
    nc_get_att_text(nc, NC_GLOBAL, att.c_str(), s.data());
    return s;
  }
  // The attribute must hold a single number, because the library writes all its elements to the
  // address of v. A failed read is reported and leaves -12345.
  double number(const std::string& att) const {
    double v = -12345;
    EXPECT_EQ(nc_get_att_double(nc, NC_GLOBAL, att.c_str(), &v), NC_NOERR) << att;
    return v;
  }
};

// Value for value, NaN (the fill between snapshots) equal to NaN.
void expect_same_values(const std::string& a, const std::string& b) {
  const auto va = File(a).vars(), vb = File(b).vars();
  // With equal counts, finding each name of the first file in the second proves that both hold the
  // same variables. A failed ASSERT leaves only this function; the calling test goes on.
  ASSERT_EQ(va.size(), vb.size());
  for (const auto& [name, x] : va) {
    ASSERT_TRUE(vb.count(name)) << name;
    const Var& y = vb.at(name);
    ASSERT_EQ(x.dims, y.dims) << name;
    ASSERT_EQ(x.values.size(), y.values.size()) << name;
    // Compared as bytes because NaN == NaN is false. This also makes 0.0 and -0.0 differ.
    EXPECT_EQ(std::memcmp(x.values.data(), y.values.data(), x.values.size() * sizeof(double)), 0) << name;
  }
}

const std::string kSmall = example("small.par");

// Splits at each comma, with no handling of quotes. Starting from one empty field keeps empty
// ones: "a,,b" gives three fields and an empty line gives one.
std::vector<std::string> fields_of(const std::string& line) {
  std::vector<std::string> out(1);
  for (char c : line) {
    if (c == ',')
      out.emplace_back();
    else
      out.back() += c;
  }
  return out;
}

}  // namespace

TEST(Netcdf, RecordsAreTheCsvsAndTheAttributesDescribeTheRun) {
  const std::string nc = tmp("run.nc"), csv = tmp("run.csv");
  clear(nc);
  prog(" --set Npas=40 --set Pinf0=0.1 --seed 3 --csv " + csv + " --netcdf " + nc + " " + kSmall);
  EXPECT_FALSE(fs::exists(NetcdfWriter::part_path(nc)));
  File f(nc);
  const auto vars = f.vars();
  const auto rows = lines_of(slurp(csv));
  const auto head = fields_of(rows[0]);
  // The header and the steps 0 to 40: 1 + 41 lines, against 41 records in the NetCDF file.
  ASSERT_EQ(rows.size(), 42u);
  for (size_t c = 0; c < head.size(); ++c) {
    // The one column whose name differs between the two files.
    const std::string name = head[c] == "hours" ? "time" : head[c];
    ASSERT_TRUE(vars.count(name)) << name;
    const Var& v = vars.at(name);
    ASSERT_EQ(v.dims, std::vector<std::string>{"time"});
    ASSERT_EQ(v.values.size(), 41u);
    for (size_t r = 1; r < rows.size(); ++r) {
      // Equality to the bit also requires the CSV to print enough digits for strtod to get back
      // the same double.
      const double want = std::strtod(fields_of(rows[r])[c].c_str(), nullptr);
      // NOLINTNEXTLINE(bugprone-suspicious-memory-comparison): equal to the bit, the sign of zero included
      EXPECT_EQ(std::memcmp(&v.values[r - 1], &want, sizeof want), 0) << name << " row " << r;
    }
  }
  EXPECT_EQ(vars.count("glucose"), 0u) << "no fields without --fields-every";
  // Every parameter under the name `check` prints, the seed, the program,
  // the start and how the run ended.
  const auto ps = read_params_file(kSmall, {{"Npas", "40"}, {"Pinf0", "0.1"}});
  // Values that are not integers are expected with float precision: 0.1 is compared as about
  // 0.10000000149, the double nearest to its float. Comparing with the parsed double itself would
  // fail.
  for (const ParamEntry& e : ps.entries)
    EXPECT_EQ(f.number(e.name), e.is_int ? e.value : static_cast<double>(static_cast<float>(e.value))) << e.name;
  EXPECT_EQ(f.number("Npas"), 40);
  EXPECT_EQ(f.number("seed"), 3);
  // The overrides are listed in the order of the command line.
  EXPECT_EQ(f.text("overrides"), "Npas=40 Pinf0=0.1");
  EXPECT_EQ(f.text("Conventions"), "CF-1.8");
  EXPECT_EQ(f.text("version"), build_info().version);
  for (const char* a : {"build_compiler", "build_flags", "build_type", "start_time", "end_time"})
    EXPECT_NE(f.text(a), "<absent>") << a;
  EXPECT_EQ(f.text("end_reason"), "completed");
  EXPECT_EQ(f.number("end_step"), 40);
}

// Given a build and an end time, a run's file is the same bytes whenever
// and wherever it is written (the fuzz targets' seeds rely on it).
TEST(Netcdf, GivenBuildAndEndTimeTheSameRunWritesTheSameBytes) {
  const ParamSet ps = read_params_file(kSmall, {{"Npas", "6"}});
  // Runs the whole simulation in this process and returns the file's bytes. The two calls differ
  // in path and clock time only, so neither may find its way into the file.
  auto write = [&](const std::string& nc) {
    clear(nc);
    NetcdfRun r;
    r.path = nc;
    // The run holds a pointer to the parameters, so ps is declared outside and outlives the
    // writer.
    r.params = &ps;
    r.param_file = "small.par";
    r.fields_every = 3;
    r.build = BuildInfo{"9.9", "cc", "-O", "Release", "abc"};
    r.end_time = "2000-01-01T00:00:00Z";
    NetcdfWriter w(std::move(r));
    auto S = std::make_unique<State>();
    setup(*S, ps.p, &w);
    EXPECT_EQ(run(*S, &w).kind, EndKind::Completed);
    // Read while w still exists: the file must be complete and in place once run returns, not just
    // after the writer's destructor.
    return slurp(nc);
  };
  const std::string a = write(tmp("same-a.nc"));
  // Without the wait, a time stamp in whole seconds could be equal in both files by chance and go
  // unnoticed.
  sleep(1);  // another second on the clock
  EXPECT_EQ(write(tmp("same-b.nc")), a);
  File f(tmp("same-a.nc"));
  EXPECT_EQ(f.text("end_time"), "2000-01-01T00:00:00Z");
  EXPECT_EQ(f.text("build_git_commit"), "abc");
  EXPECT_EQ(f.text("build_compiler"), "cc");
  EXPECT_EQ(f.text("version"), "9.9");
}

TEST(Netcdf, FieldsAreTheModelsOwnArraysAtTheirSteps) {
  const std::string nc = tmp("fields.nc");
  clear(nc);
  const ParamSet ps = read_params_file(kSmall, {{"Npas", "25"}});
  // The model's arrays at step 20, copied as the run passes it.
  struct Copy : Observer {
    std::vector<double> glucose, lactate, parasites;
    std::vector<int32_t> cells, infected;
    void on_step(const State& S, int32_t s) override {
      if (s != 20) return;
      // Planes 1 to Nclas hold the parasites by class, and the two after them glucose and lactate.
      // Appending the classes one after another makes class the outer dimension, as in the file.
      const size_t n = static_cast<size_t>(S.sites());
      glucose.assign(S.plane[S.Nclas + 1], S.plane[S.Nclas + 1] + n);
      lactate.assign(S.plane[S.Nclas + 2], S.plane[S.Nclas + 2] + n);
      for (int k = 1; k <= S.Nclas; ++k) parasites.insert(parasites.end(), S.plane[k], S.plane[k] + n);
      // Nocu keeps six entries per site, side by side; the loops turn them round so that cell type
      // is the outer dimension, as in the file. Type 1 of site 2, for example, is read from
      // Nocu[13].
      for (int t = 0; t <= S.Nfase; ++t)
        for (size_t site = 0; site < n; ++site) cells.push_back(S.Nocu[site * 6 + static_cast<size_t>(t)]);
      infected_by_stage_class(S, infected);
    }
  } copy;
  {
    NetcdfRun r;
    r.path = nc;
    r.params = &ps;
    r.param_file = kSmall;
    r.fields_every = 10;
    NetcdfWriter w(r);
    // setup and run take one observer, so this one passes each call on to the writer and then to
    // the copy, which thus see the same state at the same step.
    struct Both : Observer {
      Observer* a;
      Observer* b;
      void on_start(const State& S) override { a->on_start(S), b->on_start(S); }
      void on_step(const State& S, int32_t s) override { a->on_step(S, s), b->on_step(S, s); }
      void on_end(const State& S, const RunEnd& e) override { a->on_end(S, e), b->on_end(S, e); }
    } both;
    both.a = &w;
    both.b = &copy;
    auto S = std::make_unique<State>();
    setup(*S, ps.p, &both);
    ASSERT_EQ(run(*S, &both).kind, EndKind::Completed);
  }
  ASSERT_FALSE(copy.glucose.empty());
  // Guards the later comparison: if the counts were all 0, an infected_cells variable that was
  // never filled with real counts could still match.
  int64_t infected_total = 0;
  for (int32_t c : copy.infected) infected_total += c;
  EXPECT_GT(infected_total, 0) << "the example has infected cells at step 20";

  // The writer went out of scope with the block above, so the file is opened only after it is
  // gone.
  const auto vars = File(nc).vars();
  const size_t n = copy.glucose.size();
  // Cuts one record out of a variable. Npas=25 gives 26 records with step 0, so 26 must change
  // with Npas; step 20 is the range from 20 * per up to, not including, 21 * per.
  auto at_step = [&](const std::string& name, size_t step) {
    const Var& v = vars.at(name);
    const size_t per = v.values.size() / 26;
    return std::vector<double>(v.values.begin() + static_cast<std::ptrdiff_t>(step * per),
                               v.values.begin() + static_cast<std::ptrdiff_t>((step + 1) * per));
  };
  // Exact equality, with no tolerance. A NaN equals nothing, so a snapshot left at the fill value
  // fails here.
  auto same = [](const std::vector<double>& got, const auto& want) {
    if (got.size() != want.size()) return false;
    for (size_t k = 0; k < got.size(); ++k)
      if (got[k] != static_cast<double>(want[k])) return false;
    return true;
  };
  EXPECT_EQ(vars.at("glucose").dims, (std::vector<std::string>{"time", "y", "x"}));
  EXPECT_EQ(vars.at("cells").dims, (std::vector<std::string>{"time", "cell_type", "y", "x"}));
  EXPECT_TRUE(same(at_step("glucose", 20), copy.glucose));
  EXPECT_TRUE(same(at_step("lactate", 20), copy.lactate));
  EXPECT_TRUE(same(at_step("free_parasites", 20), copy.parasites));
  EXPECT_TRUE(same(at_step("cells", 20), copy.cells));
  EXPECT_TRUE(same(at_step("infected_cells", 20), copy.infected));
  EXPECT_EQ(at_step("infected_cells", 20).size(), n * kStageClasses);
  // Steps between the snapshots hold the fill value.
  for (double v : at_step("glucose", 15)) ASSERT_TRUE(std::isnan(v));
  // Integers have no NaN; -1 serves as their fill, a value that no count can take.
  for (double v : at_step("cells", 15)) ASSERT_EQ(v, -1);
  // Step 10 is a snapshot, which shows that NaN marks the gaps only.
  for (double v : at_step("glucose", 10)) ASSERT_FALSE(std::isnan(v));
}

TEST(Netcdf, FieldsDeflateChangesTheStorageNotTheValues) {
  // Default (level 1): the counts deflated here, plane by plane; 0: all as
  // they are; 3: all through the library's deflate.
  const std::string plain = tmp("default.nc"), raw = tmp("raw.nc"), packed = tmp("packed.nc");
  for (const auto& f : {plain, raw, packed}) clear(f);
  const std::string args = " --fields-every 5 --set Npas=20 " + kSmall;
  prog(" --netcdf " + plain + args);
  prog(" --netcdf " + raw + " --fields-deflate 0" + args);
  prog(" --netcdf " + packed + " --fields-deflate 3" + args);
  expect_same_values(raw, plain);
  expect_same_values(raw, packed);
  // Packs the storage settings into one number: the deflate level, negative if the bytes are
  // shuffled first, and 0 without deflate. Level 3 with shuffle gives -3.
  auto deflate_of = [](const std::string& path, const char* name) {
    File f(path);
    int v = -1, shuffle = -1, deflate = -1, level = -1;
    EXPECT_EQ(nc_inq_varid(f.nc, name, &v), NC_NOERR);
    EXPECT_EQ(nc_inq_var_deflate(f.nc, v, &shuffle, &deflate, &level), NC_NOERR);
    return deflate ? level * (shuffle ? -1 : 1) : 0;  // negative: with shuffle
  };
  // By default the two concentration fields stay uncompressed and only the counts are deflated. At
  // level 3 the concentrations are also shuffled, the counts are not. The records keep their
  // setting whatever the option says.
  const struct {
    const char* var;
    int plain, raw, packed;
  } cases[] = {
      {"Npt", -1, -1, -1},  // the records always
      {"glucose", 0, 0, -3},       {"lactate", 0, 0, -3},       {"cells", 1, 0, 3},
      {"free_parasites", 1, 0, 3}, {"infected_cells", 1, 0, 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(deflate_of(plain, c.var), c.plain) << c.var;
    EXPECT_EQ(deflate_of(raw, c.var), c.raw) << c.var;
    EXPECT_EQ(deflate_of(packed, c.var), c.packed) << c.var;
  }
  EXPECT_LT(fs::file_size(plain) * 4, fs::file_size(raw));
  EXPECT_LT(fs::file_size(packed), fs::file_size(raw));
  // Refused because --fields-every is missing, so there are no fields to deflate; below, the level
  // 10 lies outside deflate's 0 to 9.
  EXPECT_NE(prog(" --netcdf " + tmp("x.nc") + " --fields-deflate 2 " + kSmall, 2).find("--fields-deflate needs"),
            std::string::npos);
  EXPECT_NE(
      prog(" --netcdf " + tmp("x.nc") + " --fields-every 5 --fields-deflate 10 " + kSmall, 2).find("fields-deflate"),
      std::string::npos);
}

TEST(Netcdf, ResumedRunContinuesTheFileToTheUninterruptedOne) {
  // The stop at step 30 falls between the snapshots at 28 and 35, so the resumed run has to keep
  // counting from step 0: counting from 30 would put the next snapshot at 37.
  const std::string args = " --fields-every 7 --set Npas=60 " + kSmall;
  const std::string whole = tmp("whole.nc"), cont = tmp("cont.nc"), ck = tmp("cont.ckpt");
  clear(whole);
  clear(cont);
  prog(" --netcdf " + whole + args);
  // Interrupted after step 30 (a checkpoint there), then continued.
  prog(" --netcdf " + cont + " --checkpoint " + ck + " --stop-after 30" + args);
  EXPECT_EQ(File(cont).text("end_reason"), "interrupted");
  // No clear before this: with --resume the finished file is extended, where a fresh run would
  // refuse it.
  prog(" --netcdf " + cont + " --resume " + ck + args);
  expect_same_values(whole, cont);
  File f(cont);
  EXPECT_EQ(f.text("end_reason"), "completed");
  EXPECT_EQ(f.number("resumed_step"), 30);
  // The file of another run is not continued.
  const std::string out = prog(" --netcdf " + cont + " --resume " + ck + " --seed 1" + args, 2);
  EXPECT_NE(out.find("written for another run"), std::string::npos) << out;
  // The whole run's file has snapshots every 7 steps; asking for every 5 is refused with status 2.
  const std::string other =
      prog(" --netcdf " + whole + " --resume " + ck + " --fields-every 5 --set Npas=60 " + kSmall, 2);
  EXPECT_NE(other.find(whole + ": cannot be continued"), std::string::npos) << other;
}

TEST(Netcdf, KilledRunLeavesThePartFileAndItsResumeEqualsTheWholeRun) {
  const std::string args = " --fields-every 50 --set Npas=3000 " + kSmall;
  const std::string whole = tmp("k_whole.nc"), nc = tmp("killed.nc"), ck = tmp("killed.ckpt");
  clear(whole);
  clear(nc);
  // The wait below ends as soon as this file exists, so one left behind would let the kill come
  // before the run has written its own.
  std::remove(ck.c_str());
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // With exec the program replaces the shell and keeps its pid. Otherwise SIGKILL would hit the
    // shell and the program would run on.
    const std::string cmd = "exec " + binary() + " --headless --quiet --netcdf " + nc + " --checkpoint " + ck +
                            " --checkpoint-every 100" + args;
    execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
    // Reached only if the shell cannot be started. _exit keeps the forked copy from running the
    // test process's exit handlers and static destructors.
    _exit(127);
  }
  // Killed once a checkpoint is there and the run has gone on past it.
  for (int k = 0; k < 6000 && !fs::exists(ck); ++k) usleep(5000);
  // The wait above gives up after 6000 * 5 ms, about 30 s. This further 0.3 s lets the run write
  // steps beyond the checkpoint, and Npas=3000 must be enough to keep it busy until then.
  usleep(300000);
  kill(pid, SIGKILL);
  int st = 0;
  waitpid(pid, &st, 0);
  ASSERT_TRUE(WIFSIGNALED(st)) << "the run should still be going when killed";
  EXPECT_FALSE(fs::exists(nc)) << "a killed run leaves no finished file";
  // Read from the checkpoint, since the moment of the kill decides which one was the last.
  const int32_t at = read_checkpoint(ck).step;
  // The piece of the checkpoint's step is on the disk; FILE.part (perhaps
  // damaged: the kill may strike while the HDF5 library rewrites its index)
  // holds the steps after it.
  ASSERT_TRUE(fs::exists(NetcdfWriter::piece_path(nc, at)));
  // However damaged FILE.part is, here its second half scribbled over.
  if (fs::exists(NetcdfWriter::part_path(nc))) {
    const std::string part = NetcdfWriter::part_path(nc);
    const auto size = fs::file_size(part);
    // "r+b" opens the file without truncating it, so the first half and the length stay as they
    // were.
    std::FILE* f = std::fopen(part.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    std::fseek(f, static_cast<long>(size / 2), SEEK_SET);
    for (auto k = size / 2; k < size; ++k) std::fputc(0x5A, f);
    std::fclose(f);
  }

  // Continued from the checkpoint for 60 steps: the rows the killed run
  // wrote past the checkpoint are written again, as the whole run has them.
  const std::string upto = " --stop-after " + std::to_string(at + 60);
  const auto r = run_cmd(binary() + " --headless --quiet --netcdf " + nc + " --resume " + ck + upto + args);
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_FALSE(fs::exists(NetcdfWriter::part_path(nc)));
  EXPECT_TRUE(NetcdfWriter::pieces(nc).empty()) << "the pieces go once the whole file is in place";
  // Stopped at the same step as the resumed run, so both files have the same number of records.
  prog(" --netcdf " + whole + upto + args);
  expect_same_values(whole, nc);
}

TEST(Netcdf, FinishedFileIsNotOverwrittenAndOutputFaultsEndWithStatus3) {
  const std::string nc = tmp("once.nc");
  clear(nc);
  prog(" --set Npas=5 --netcdf " + nc + " " + kSmall);
  // An unchanged write time shows below that the refused run did not touch the file.
  const auto before = fs::last_write_time(nc);
  const std::string again = prog(" --set Npas=5 --netcdf " + nc + " " + kSmall, 2);
  EXPECT_NE(again.find(nc + ": the file exists"), std::string::npos) << again;
  EXPECT_EQ(fs::last_write_time(nc), before);
  EXPECT_NE(prog(" --fields-every 5 " + kSmall, 2).find("--fields-every needs --netcdf"), std::string::npos);

  // A folder that is not there.
  const std::string nowhere = tmp("no/such/folder/run.nc");
  // Status 3 stands for an output fault, as against 2 for a refused request.
  const std::string o1 = prog(" --set Npas=5 --netcdf " + nowhere + " " + kSmall, 3);
  EXPECT_NE(o1.find(NetcdfWriter::part_path(nowhere) + ": cannot create"), std::string::npos) << o1;
  // A full disk: the file may grow to 64 KiB only.
  const std::string big = tmp("full.nc");
  clear(big);
  // An ignored signal stays ignored across exec, so passing the limit makes the write fail with an
  // error the program can report. Without the trap, SIGXFSZ would kill it and there would be
  // neither message nor status 3.
  const auto r = run_cmd("ulimit -f 64; trap '' XFSZ; exec " + binary() +
                         " --headless --quiet --set Npas=200 --netcdf " + big + " --fields-every 1 " + kSmall);
  EXPECT_EQ(r.status, 3) << r.out;
  EXPECT_NE(r.out.find(NetcdfWriter::part_path(big) + ": cannot"), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(big));
}
