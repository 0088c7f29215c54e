// Crash consistency: real runs of the program killed with SIGKILL at random
// moments, then resumed or started again, end with exactly what an
// uninterrupted run writes.  After every kill nothing partial looks complete:
// the CSV holds the uninterrupted run's rows (the last one perhaps cut), a
// checkpoint is whole, a manifest claims no end, a sweep's summary names only
// runs whose CSV is whole, and runs finished before a kill are never lost.
//
// The moments are drawn from a generator whose seed is printed with any
// failure, so that a failing sequence can be replayed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "io/checkpoint.h"
#include "model/errors.h"
#include "params/reader.h"
#include "sweep/output.h"
#include "tests/app/netcdf_values.h"
#include "tests/folder.h"
#include "tests/util.h"

using namespace plasmosim;
using testutil::binary;
using testutil::example;
using testutil::lines_of;
using testutil::netcdf_values;
using testutil::slurp;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Starts the program with `args` (output to `log`); returns its process id.
pid_t start(const std::vector<std::string>& args, const std::string& log) {
  std::vector<std::string> all{binary()};
  all.insert(all.end(), args.begin(), args.end());
  const pid_t pid = fork();
  if (pid == 0) {
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    std::vector<char*> argv;
    argv.reserve(all.size() + 1);
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

// Waits for the process; its exit status, or 128 + the signal that ended it.
int finish(pid_t pid) {
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {}
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

double run_seconds(const std::vector<std::string>& args, const std::string& log) {
  const auto t0 = Clock::now();
  EXPECT_EQ(finish(start(args, log)), 0) << slurp(log);
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Kills the process after `delay` seconds; true when the kill found it still
// running (otherwise it ended by itself, with status 0).
bool kill_after(pid_t pid, double delay, const std::string& log) {
  std::this_thread::sleep_for(std::chrono::duration<double>(delay));
  ::kill(pid, SIGKILL);
  const int status = finish(pid);
  if (status == 128 + SIGKILL) return true;
  EXPECT_EQ(status, 0) << slurp(log);
  return false;
}

// The text up to and with its last newline.
std::string whole_lines(const std::string& t) {
  const size_t nl = t.rfind('\n');
  return nl == std::string::npos ? std::string() : t.substr(0, nl + 1);
}

bool starts_with(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// Files of a folder whose name contains `part`.
std::vector<std::string> files_with(const std::string& dir, const std::string& part) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.path().filename().string().find(part) != std::string::npos) out.push_back(e.path().string());
  return out;
}

// The arguments of a run of the small example writing `file` (through the
// option `output`) and a checkpoint every 7 steps, resumed from that
// checkpoint when `resume` is set.
std::vector<std::string> checkpointed(std::vector<std::string> a, const std::string& output, const std::string& file,
                                      const std::string& ckpt, bool resume) {
  a.insert(a.end(), {output, file, "--checkpoint", ckpt, "--checkpoint-every", "7"});
  if (resume) a.insert(a.end(), {"--resume", ckpt});
  a.push_back(example("small.par"));
  return a;
}

class Crash : public testutil::FolderTest {
 protected:
  void SetUp() override {
    FolderTest::SetUp();
    seed = std::random_device{}();
    rng.seed(seed);
  }
  double uniform(double hi) { return std::uniform_real_distribution<double>(0.0, hi)(rng); }
  uint32_t seed = 0;
  std::mt19937 rng;
};

constexpr int kKills = 4;

}  // namespace

TEST_F(Crash, RunWithCsvAndCheckpointsResumesToTheUninterruptedRun) {
  SCOPED_TRACE("kill moments from generator seed " + std::to_string(seed));
  const std::vector<std::string> common{"--headless", "--quiet", "--set", "Npas=300", "--seed", "3"};
  auto args = [&](const std::string& sub, bool resume) {
    return checkpointed(common, "--csv", dir + sub + "/run.csv", dir + sub + "/run.ckpt", resume);
  };
  fs::create_directories(dir + "ref");
  fs::create_directories(dir + "cut");
  const double t = run_seconds(args("ref", false), dir + "ref.log");
  const std::string want = slurp(dir + "ref/run.csv");
  const std::string csv = dir + "cut/run.csv", ckpt = dir + "cut/run.ckpt";
  const ParamSet ps = read_params_file(example("small.par"), {{"Npas", "300"}});

  int killed = 0;
  for (int k = 0; k < kKills; ++k) {
    const bool resume = fs::exists(ckpt);
    const double delay = uniform(t);
    SCOPED_TRACE("kill " + std::to_string(k) + " after " + std::to_string(delay) + " s" +
                 (resume ? " of a resumed run" : " of a fresh run"));
    if (!kill_after(start(args("cut", resume), dir + "cut.log"), delay, dir + "cut.log")) break;
    ++killed;
    // The rows so far are the uninterrupted run's, the last perhaps cut short.
    const std::string have = slurp(csv);
    EXPECT_TRUE(starts_with(want, whole_lines(have))) << "rows that differ from the uninterrupted run";
    // A checkpoint is whole and of this run, and its step's row is written.
    if (fs::exists(ckpt)) {
      try {
        const Checkpoint c = read_checkpoint(ckpt);
        check_identity(c, run_identity(ps, 3));
        EXPECT_GE(lines_of(whole_lines(have)).size(), static_cast<size_t>(c.step) + 2) << "step " << c.step;
      } catch (const InputError& e) {
        ADD_FAILURE() << "checkpoint left unusable: " << e.what();
      }
    }
    // The manifest claims no end, unless the run had finished and written its
    // last row and its end when the kill came just before it exited.
    if (fs::exists(csv + ".manifest.json")) {
      const std::string m = slurp(csv + ".manifest.json");
      if (m.find("\"end_reason\": \"completed\"") != std::string::npos)
        EXPECT_EQ(have, want) << "a manifest claims the end of an unfinished CSV";
      else
        EXPECT_NE(m.find("\"end_reason\": null"), std::string::npos) << m;
    }
  }
  const bool resume = fs::exists(ckpt);
  ASSERT_EQ(finish(start(args("cut", resume), dir + "cut.log")), 0) << slurp(dir + "cut.log");
  EXPECT_EQ(slurp(csv), want) << killed << " kills";
  EXPECT_NE(slurp(csv + ".manifest.json").find("\"end_reason\": \"completed\""), std::string::npos);
}

TEST_F(Crash, SweepWithTwoJobsLosesNoFinishedRunAndEndsAsUninterrupted) {
  SCOPED_TRACE("kill moments from generator seed " + std::to_string(seed));
  std::ofstream(dir + "tiny.par") << testutil::par_with({{"Npas", "150"}});
  std::ofstream(dir + "s.toml") << "base = \"tiny.par\"\noutput = \"out\"\nseeds = [0, 3]\n[vary]\n"
                                   "Pinf0 = [0.05, 0.1]\nKmix = { from = 10, to = 20, step = 10 }\n";
  std::ofstream(dir + "r.toml") << "base = \"tiny.par\"\noutput = \"ref\"\nseeds = [0, 3]\n[vary]\n"
                                   "Pinf0 = [0.05, 0.1]\nKmix = { from = 10, to = 20, step = 10 }\n";
  const std::vector<std::string> sweep{"sweep", "--jobs", "2", dir + "s.toml"};
  const double t = run_seconds({"sweep", "--jobs", "2", dir + "r.toml"}, dir + "ref.log");
  const sweep::Plan plan = sweep::read_plan(dir + "s.toml");
  auto csv_of = [&](const std::string& out, const sweep::Run& r) { return dir + out + "/runs/" + r.id + ".csv"; };
  // The summary's rows without the wall time, by run id.
  auto rows = [&](const std::string& out) {
    std::map<std::string, std::string> m;
    const auto lines = lines_of(slurp(dir + out + "/runs.csv"));
    for (size_t k = 1; k < lines.size(); ++k) m[lines[k].substr(0, 16)] = lines[k].substr(0, lines[k].rfind(','));
    return m;
  };
  const auto want_rows = rows("ref");
  ASSERT_EQ(want_rows.size(), plan.runs.size());

  std::set<std::string> finished;  // runs complete at some kill
  for (int k = 0; k < kKills; ++k) {
    const double delay = uniform(t);
    SCOPED_TRACE("kill " + std::to_string(k) + " after " + std::to_string(delay) + " s");
    if (!kill_after(start(sweep, dir + "cut.log"), delay, dir + "cut.log")) break;
    // A run in the summary has its whole CSV in place; a CSV in place is whole.
    const auto have = rows("out");
    for (const sweep::Run& r : plan.runs) {
      if (fs::exists(csv_of("out", r))) {
        EXPECT_EQ(slurp(csv_of("out", r)), slurp(csv_of("ref", r))) << r.id;
      }
      if (have.count(r.id)) {
        EXPECT_TRUE(fs::exists(csv_of("out", r))) << r.id;
        EXPECT_EQ(have.at(r.id), want_rows.at(r.id));
      }
    }
    // Nothing finished at an earlier kill is lost.
    for (const std::string& id : finished) EXPECT_EQ(have.count(id), 1u) << id << " lost";
    for (const auto& [id, row] : have) finished.insert(id);
  }
  ASSERT_EQ(finish(start(sweep, dir + "cut.log")), 0) << slurp(dir + "cut.log");
  const std::string log = slurp(dir + "cut.log");
  EXPECT_NE(log.find("from before)"), std::string::npos) << log;
  EXPECT_EQ(rows("out"), want_rows);
  for (const sweep::Run& r : plan.runs) EXPECT_EQ(slurp(csv_of("out", r)), slurp(csv_of("ref", r))) << r.id;
  EXPECT_TRUE(files_with(dir + "out", ".part").empty()) << "a run left under way";
}

TEST_F(Crash, SlurmShardKilledAndStartedAgainMergesToTheUninterruptedSweep) {
  // A shard of a sweep split in two, as one task of a Slurm job array runs
  // it, killed and started again; then the other shard and the merge.
  SCOPED_TRACE("kill moments from generator seed " + std::to_string(seed));
  std::ofstream(dir + "tiny.par") << testutil::par_with({{"Npas", "150"}});
  for (const char* out : {"out", "ref"})
    std::ofstream(dir + out + ".toml") << "base = \"tiny.par\"\noutput = \"" << out
                                       << "\"\nseeds = [0, 3, 4]\n[vary]\nPinf0 = [0.05, 0.1]\n";
  const double t = run_seconds({"sweep", "--jobs", "2", dir + "ref.toml"}, dir + "ref.log");
  const sweep::Plan plan = sweep::read_plan(dir + "out.toml");
  const std::vector<std::string> shard0{"sweep", "--jobs", "2", "--shard", "0/2", dir + "out.toml"};
  for (int k = 0; k < kKills; ++k) {
    const double delay = uniform(t);
    SCOPED_TRACE("kill " + std::to_string(k) + " after " + std::to_string(delay) + " s");
    if (!kill_after(start(shard0, dir + "cut.log"), delay, dir + "cut.log")) break;
    for (const sweep::Run& r : plan.runs) {
      const std::string csv = dir + "out/runs/" + r.id + ".csv";
      if (fs::exists(csv)) {
        EXPECT_EQ(slurp(csv), slurp(dir + "ref/runs/" + r.id + ".csv")) << r.id;
      }
    }
  }
  for (const std::vector<std::string>& args :
       {shard0, std::vector<std::string>{"sweep", "--jobs", "2", "--shard", "1/2", dir + "out.toml"},
        std::vector<std::string>{"sweep", "--merge", dir + "out.toml"}})
    ASSERT_EQ(finish(start(args, dir + "cut.log")), 0) << slurp(dir + "cut.log");
  auto rows = [&](const std::string& out) {
    std::map<std::string, std::string> m;
    const auto lines = lines_of(slurp(dir + out + "/runs.csv"));
    for (size_t k = 1; k < lines.size(); ++k) m[lines[k].substr(0, 16)] = lines[k].substr(0, lines[k].rfind(','));
    return m;
  };
  EXPECT_EQ(rows("out"), rows("ref"));
  for (const sweep::Run& r : plan.runs)
    EXPECT_EQ(slurp(dir + "out/runs/" + r.id + ".csv"), slurp(dir + "ref/runs/" + r.id + ".csv")) << r.id;
}

TEST_F(Crash, NetcdfRunKilledLeavesOnlyItsPartAndEndsAsTheUninterruptedFile) {
  // A killed run leaves FILE.part, never FILE.  Resumed from its checkpoint
  // it continues the part; a part the kill left damaged (the HDF5 library
  // was rewriting its index) is refused with a message naming it, and the
  // run is then started again from the beginning.
  SCOPED_TRACE("kill moments from generator seed " + std::to_string(seed));
  const std::vector<std::string> common{"--headless", "--quiet", "--set",          "Npas=150",
                                        "--seed",     "3",       "--fields-every", "10"};
  auto args = [&](const std::string& sub, bool resume) {
    return checkpointed(common, "--netcdf", dir + sub + "/run.nc", dir + sub + "/run.ckpt", resume);
  };
  fs::create_directories(dir + "ref");
  fs::create_directories(dir + "cut");
  const double t = run_seconds(args("ref", false), dir + "ref.log");
  const std::string want = netcdf_values(dir + "ref/run.nc");
  ASSERT_NE(want, "");
  const std::string nc = dir + "cut/run.nc", ckpt = dir + "cut/run.ckpt";
  int killed = 0, refused = 0;
  // A resumed run that refuses the part: the run starts over.
  auto refused_part = [&](const std::string& log) {
    const std::string out = slurp(log);
    if (out.find(nc + ".part: cannot be continued") == std::string::npos) return false;
    ++refused;
    fs::remove(nc + ".part");
    fs::remove(ckpt);
    return true;
  };
  for (int k = 0; k < kKills; ++k) {
    const bool resume = fs::exists(ckpt);
    const double delay = uniform(t);
    SCOPED_TRACE("kill " + std::to_string(k) + " after " + std::to_string(delay) + " s" +
                 (resume ? " of a resumed run" : " of a fresh run"));
    fs::remove(dir + "cut.log");
    const pid_t pid = start(args("cut", resume), dir + "cut.log");
    std::this_thread::sleep_for(std::chrono::duration<double>(delay));
    ::kill(pid, SIGKILL);
    const int status = finish(pid);
    if (status == 2 && refused_part(dir + "cut.log")) continue;
    if (status != 128 + SIGKILL) {
      ASSERT_EQ(status, 0) << slurp(dir + "cut.log");
      break;
    }
    ++killed;
    if (fs::exists(nc)) {
      // The kill came after the file was finished, before the process ended:
      // then the file is the whole run.
      EXPECT_TRUE(netcdf_values(nc) == want) << "a killed run's file looks finished";
      fs::remove(nc);
      fs::remove(ckpt);
    }
  }
  for (int attempt = 0; attempt < 2; ++attempt) {
    fs::remove(dir + "cut.log");
    const int status = finish(start(args("cut", fs::exists(ckpt)), dir + "cut.log"));
    if (status == 2 && attempt == 0 && refused_part(dir + "cut.log")) continue;
    ASSERT_EQ(status, 0) << slurp(dir + "cut.log");
    break;
  }
  EXPECT_TRUE(netcdf_values(nc) == want) << "the file differs from the uninterrupted run's after " << killed
                                         << " kills, " << refused << " damaged parts refused";
  EXPECT_FALSE(fs::exists(nc + ".part"));
  EXPECT_TRUE(files_with(dir + "cut", ".part-").empty()) << "temporaries left behind";
}

TEST_F(Crash, MovieOfAKilledRunIsOnlyEverAPartAndARunAgainMakesTheWholeMovie) {
  // A movie cannot be continued: a killed run leaves FILE.part only, and the
  // run started again writes the movie an uninterrupted run writes.
  SCOPED_TRACE("kill moments from generator seed " + std::to_string(seed));
  auto args = [&](const std::string& sub) {
    return std::vector<std::string>{"--headless",           "--quiet",       "--set", "Npas=150",       "--movie",
                                    dir + sub + "/run.gif", "--movie-every", "3",     "--movie-window", "7",
                                    example("small.par")};
  };
  fs::create_directories(dir + "ref");
  fs::create_directories(dir + "cut");
  const double t = run_seconds(args("ref"), dir + "ref.log");
  const std::string want = slurp(dir + "ref/run.gif");
  ASSERT_GT(want.size(), 30000u);
  const std::string movie = dir + "cut/run.gif";
  for (int k = 0; k < kKills; ++k) {
    const double delay = uniform(t);
    SCOPED_TRACE("kill " + std::to_string(k) + " after " + std::to_string(delay) + " s");
    if (!kill_after(start(args("cut"), dir + "cut.log"), delay, dir + "cut.log")) {
      EXPECT_EQ(slurp(movie), want);
      fs::remove(movie);
      continue;
    }
    if (fs::exists(movie)) {
      // The kill came after the movie was finished, before the process ended.
      EXPECT_EQ(slurp(movie), want) << "a killed run's movie looks finished";
      fs::remove(movie);
    }
  }
  ASSERT_EQ(finish(start(args("cut"), dir + "cut.log")), 0) << slurp(dir + "cut.log");
  EXPECT_EQ(slurp(movie), want);
  EXPECT_FALSE(fs::exists(movie + ".part"));
}
