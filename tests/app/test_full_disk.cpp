// A full disk: every writer run with a limit on the size of the files it may
// write (RLIMIT_FSIZE, as `ulimit -f` sets it; the program itself ignores
// SIGXFSZ, so that the write fails with EFBIG as it does with ENOSPC) ends
// with the output-fault status and a message naming the file, leaves nothing
// that looks complete but is not, and goes on correctly once the space is
// there again.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "model/errors.h"
#include "sweep/plan.h"
#include "tests/util.h"

using namespace plasmosim;
using testutil::binary;
using testutil::example;
using testutil::lines_of;
using testutil::slurp;

namespace {

namespace fs = std::filesystem;

struct Ended {
  int status = -1;
  std::string out;
};

// Runs the program with files limited to `limit` bytes (0: no limit).
Ended run_limited(const std::vector<std::string>& args, rlim_t limit, const std::string& log) {
  std::vector<std::string> all{binary()};
  all.insert(all.end(), args.begin(), args.end());
  fs::remove(log);
  const pid_t pid = fork();
  if (pid == 0) {
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    // The signal a write past the limit raises ends the process unless the
    // program ignores it.
    std::signal(SIGXFSZ, SIG_DFL);
    if (limit > 0) {
      const rlimit rl{limit, limit};
      ::setrlimit(RLIMIT_FSIZE, &rl);
    }
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st), slurp(log)};
}

bool starts_with(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

class FullDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string t = ::testing::TempDir() + "plasmosim_full_XXXXXX";
    ASSERT_NE(mkdtemp(t.data()), nullptr);
    dir = t + "/";
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string dir;
};

// A 10 x 10 culture over 600 steps: a checkpoint of about 45 kB, a CSV of
// about 59 kB.
std::vector<std::string> run_args(const std::string& csv, const std::string& ckpt, bool resume) {
  std::vector<std::string> a{"--headless", "--quiet", "--set", "Npas=600", "--set", "Ngrid=10", "--set", "Neri0=100",
                             "--set", "Cini7=3e8", "--set", "Cini8=1e7", "--csv", csv};
  if (!ckpt.empty()) a.insert(a.end(), {"--checkpoint", ckpt, "--checkpoint-every", "50"});
  if (resume) a.insert(a.end(), {"--resume", ckpt});
  a.push_back(example("small.par"));
  return a;
}

}  // namespace

TEST_F(FullDisk, CsvEndsWithTheOutputFaultAndResumesFromTheCheckpoint) {
  const std::string want_csv = dir + "ref.csv";
  ASSERT_EQ(run_limited(run_args(want_csv, dir + "ref.ckpt", false), 0, dir + "log").status, 0);
  const std::string want = slurp(want_csv);
  ASSERT_GT(want.size(), 50000u);
  ASSERT_LT(fs::file_size(dir + "ref.ckpt"), 50000u);

  // The CSV reaches the limit; the checkpoints stay below it.
  const std::string csv = dir + "run.csv", ckpt = dir + "run.ckpt";
  const Ended e = run_limited(run_args(csv, ckpt, false), 50000, dir + "log");
  EXPECT_EQ(e.status, kExitOutputFault) << e.out;
  EXPECT_NE(e.out.find(csv), std::string::npos) << e.out;
  EXPECT_TRUE(starts_with(want, slurp(csv))) << "the rows written are the run's";
  EXPECT_NE(slurp(csv + ".manifest.json").find("\"end_reason\": null"), std::string::npos)
      << "the manifest claims no end";
  // With the space back, the run goes on from its last checkpoint.
  const Ended r = run_limited(run_args(csv, ckpt, true), 0, dir + "log");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(slurp(csv), want);
}

TEST_F(FullDisk, CheckpointEndsWithTheOutputFaultAndLeavesNoPartialFile) {
  const std::string csv = dir + "run.csv", ckpt = dir + "run.ckpt";
  const Ended e = run_limited(run_args(csv, ckpt, false), 30000, dir + "log");
  EXPECT_EQ(e.status, kExitOutputFault) << e.out;
  EXPECT_NE(e.out.find(ckpt + ": cannot write"), std::string::npos) << e.out;
  EXPECT_FALSE(fs::exists(ckpt)) << "no checkpoint cut short";
  for (const auto& f : fs::directory_iterator(dir))
    EXPECT_EQ(f.path().filename().string().find(".tmp"), std::string::npos) << f.path() << " left behind";
  const Ended r = run_limited(run_args(csv, ckpt, false), 0, dir + "log");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(lines_of(slurp(csv)).size(), 602u);
  EXPECT_TRUE(fs::exists(ckpt));
}

TEST_F(FullDisk, SweepEndsWithTheOutputFaultAndMakesTheRestLater) {
  std::ofstream(dir + "tiny.par") << testutil::par_with({{6, "150"}});
  for (const char* out : {"out", "ref"})
    std::ofstream(dir + out + ".toml") << "base = \"tiny.par\"\noutput = \"" << out
                                       << "\"\nseeds = [0, 3]\n[vary]\nPinf0 = [0.05, 0.1]\n";
  ASSERT_EQ(run_limited({"sweep", "--jobs", "2", dir + "ref.toml"}, 0, dir + "log").status, 0);
  const sweep::Plan plan = sweep::read_plan(dir + "out.toml");

  // The run CSVs (about 15 kB) pass the limit.
  const Ended e = run_limited({"sweep", "--jobs", "2", dir + "out.toml"}, 8000, dir + "log");
  EXPECT_EQ(e.status, kExitOutputFault) << e.out;
  EXPECT_NE(e.out.find(dir + "out/runs/"), std::string::npos) << e.out;
  for (const sweep::Run& r : plan.runs)
    EXPECT_FALSE(fs::exists(dir + "out/runs/" + r.id + ".csv")) << "a run's CSV cut short but in place";
  EXPECT_EQ(lines_of(slurp(dir + "out/runs.csv")).size(), 1u) << "no run counted as complete";

  const Ended r = run_limited({"sweep", "--jobs", "2", dir + "out.toml"}, 0, dir + "log");
  ASSERT_EQ(r.status, 0) << r.out;
  for (const sweep::Run& run : plan.runs)
    EXPECT_EQ(slurp(dir + "out/runs/" + run.id + ".csv"), slurp(dir + "ref/runs/" + run.id + ".csv")) << run.id;
  EXPECT_EQ(lines_of(slurp(dir + "out/runs.csv")).size(), plan.runs.size() + 1);
}
