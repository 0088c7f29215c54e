// A full disk: every writer run with a limit on the size of the files it may
// write (RLIMIT_FSIZE, as `ulimit -f` sets it; the program itself ignores
// SIGXFSZ, so that the write fails with EFBIG as it does with ENOSPC) ends
// with the output-fault status and a message naming the file, leaves nothing
// that looks complete but is not, and goes on correctly once the space is
// there again.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "model/errors.h"
#include "sweep/plan.h"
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
    argv.reserve(all.size() + 1);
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

using FullDisk = testutil::FolderTest;

// The step the manifest beside `csv` gives as the end of a run that an
// output fault ended (-1 when it gives none), with a message naming `file`.
int fault_step(const std::string& csv, const std::string& file) {
  const auto j = nlohmann::json::parse(slurp(csv + ".manifest.json"), nullptr, false);
  EXPECT_EQ(j.value("end_reason", nlohmann::json()), "output fault") << j.dump(1);
  const auto message = j.value("end_message", nlohmann::json());
  EXPECT_TRUE(message.is_string() && message.get<std::string>().find(file) != std::string::npos) << j.dump(1);
  EXPECT_TRUE(j.value("end_time", nlohmann::json()).is_string()) << j.dump(1);
  const auto step = j.value("end_step", nlohmann::json());
  return step.is_number_integer() ? step.get<int>() : -1;
}

// A 10 x 10 culture over 600 steps: a checkpoint of about 45 kB, a CSV of
// about 59 kB.
std::vector<std::string> run_args(const std::string& csv, const std::string& ckpt, bool resume) {
  std::vector<std::string> a{"--headless", "--quiet", "--set",     "Npas=600", "--set",     "Ngrid=10", "--set",
                             "Neri0=100",  "--set",   "Cini7=3e8", "--set",    "Cini8=1e7", "--csv",    csv};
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
  // The manifest ends the run in the step whose row could not be written:
  // the header and the rows before it are there.
  const std::string rows = slurp(csv);
  EXPECT_EQ(fault_step(csv, csv), std::count(rows.begin(), rows.end(), '\n') - 1);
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
    EXPECT_EQ(f.path().filename().string().find(".part-"), std::string::npos) << f.path() << " left behind";
  const Ended r = run_limited(run_args(csv, ckpt, false), 0, dir + "log");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(lines_of(slurp(csv)).size(), 602u);
  EXPECT_TRUE(fs::exists(ckpt));
}

TEST_F(FullDisk, SweepEndsWithTheOutputFaultAndMakesTheRestLater) {
  std::ofstream(dir + "tiny.par") << testutil::par_with({{"Npas", "150"}});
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

namespace {

// The 10 x 10 culture over 100 steps with its lattice fields every step in
// the NetCDF file (about 3.4 MB), and a checkpoint every 5 steps.
std::vector<std::string> netcdf_args(const std::string& nc, const std::string& ckpt, bool resume) {
  std::vector<std::string> a{
      "--headless", "--quiet", "--set",          "Npas=100", "--set",        "Ngrid=10", "--set",
      "Neri0=100",  "--set",   "Cini7=3e8",      "--set",    "Cini8=1e7",    "--csv",    nc + ".csv",
      "--netcdf",   nc,        "--fields-every", "1",        "--checkpoint", ckpt,       "--checkpoint-every",
      "5"};
  if (resume) a.insert(a.end(), {"--resume", ckpt});
  a.push_back(example("small.par"));
  return a;
}

// A GIF of the lattice's window over 150 steps (about 48 kB).
std::vector<std::string> movie_args(const std::string& movie) {
  return {"--headless",    "--quiet", "--set",          "Npas=150", "--movie",           movie,
          "--movie-every", "3",       "--movie-window", "7",        example("small.par")};
}

}  // namespace

TEST_F(FullDisk, NetcdfEndsWithTheOutputFaultAndResumesFromTheCheckpoint) {
  ASSERT_EQ(run_limited(netcdf_args(dir + "ref.nc", dir + "ref.ckpt", false), 0, dir + "log").status, 0);
  const std::string want = netcdf_values(dir + "ref.nc");
  ASSERT_NE(want, "");
  const uintmax_t whole = fs::file_size(dir + "ref.nc");
  ASSERT_GT(whole, 200000u);

  // The limit cuts the file at about half its size.
  const std::string nc = dir + "run.nc", ckpt = dir + "run.ckpt";
  const Ended e = run_limited(netcdf_args(nc, ckpt, false), static_cast<rlim_t>(whole / 2), dir + "log");
  EXPECT_EQ(e.status, kExitOutputFault) << e.out;
  EXPECT_NE(e.out.find(nc + ".part"), std::string::npos) << e.out;
  EXPECT_FALSE(fs::exists(nc)) << "a file cut short looks finished";
  const int step = fault_step(nc + ".csv", nc + ".part");
  EXPECT_GT(step, 0);
  EXPECT_LE(step, 100) << "the step under way when the fault came to light";
  ASSERT_TRUE(fs::exists(ckpt));
  // With the space back, the run goes on from its last checkpoint and the
  // part: the file is the uninterrupted run's.  (A part the fault left
  // damaged, the HDF5 library's index written halfway, is refused with a
  // message naming it; the run then starts again.)
  Ended r = run_limited(netcdf_args(nc, ckpt, true), 0, dir + "log");
  if (r.status == 2) {
    EXPECT_NE(r.out.find(nc + ".part: cannot be continued"), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(nc));
    fs::remove(nc + ".part");
    r = run_limited(netcdf_args(nc, ckpt, false), 0, dir + "log");
  }
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(netcdf_values(nc) == want) << "the file differs from the uninterrupted run's";
  EXPECT_FALSE(fs::exists(nc + ".part"));
}

TEST_F(FullDisk, MovieEndsWithTheOutputFaultAndARunAgainMakesTheWholeMovie) {
  ASSERT_EQ(run_limited(movie_args(dir + "ref.gif"), 0, dir + "log").status, 0);
  const std::string want = slurp(dir + "ref.gif");
  ASSERT_GT(want.size(), 30000u);
  const std::string movie = dir + "run.gif";
  const Ended e = run_limited(movie_args(movie), 20000, dir + "log");
  EXPECT_EQ(e.status, kExitOutputFault) << e.out;
  EXPECT_NE(e.out.find(movie + ".part"), std::string::npos) << e.out;
  EXPECT_FALSE(fs::exists(movie)) << "a movie cut short looks finished";
  const Ended r = run_limited(movie_args(movie), 0, dir + "log");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(slurp(movie), want);
  EXPECT_FALSE(fs::exists(movie + ".part"));
}

namespace {

// The same writers on a real small file system, where a write fails with
// ENOSPC: a tmpfs of a few pages mounted by the test, grown again after the
// fault.  Mounting needs root (CAP_SYS_ADMIN): elsewhere the test is
// skipped with a message, and the file-size limits above stand in for it.
class SmallFileSystem : public FullDisk {
 protected:
  void TearDown() override {
    for (const std::string& m : mounted) ::umount2(m.c_str(), MNT_DETACH);
    FullDisk::TearDown();
  }
  // A tmpfs of `bytes` on the new folder `at`; false when not permitted.
  bool mount_small(const std::string& at, size_t bytes) {
    fs::create_directories(at);
    const std::string opt = "size=" + std::to_string(bytes) + ",mode=0755";
    if (::mount("tmpfs", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, opt.c_str()) != 0) {
      why = std::strerror(errno);
      return false;
    }
    mounted.push_back(at);
    return true;
  }
  void grow(const std::string& at) {
    ASSERT_EQ(::mount("tmpfs", at.c_str(), "tmpfs", MS_REMOUNT | MS_NOSUID | MS_NODEV, "size=64m,mode=0755"), 0)
        << std::strerror(errno);
  }
  std::vector<std::string> mounted;
  std::string why;
};

struct Writer {
  std::string name;
  size_t bytes;  // of the small file system
  // The program's arguments writing into folder `d`; `again`: after the fault.
  std::function<std::vector<std::string>(const std::string& d, bool again)> args;
  // What the run made, to compare with the uninterrupted run's.
  std::function<std::string(const std::string& d)> result;
  // Nothing in `d` looks complete after the fault (given the whole result).
  std::function<void(const std::string& d, const std::string& want)> after_fault;
};

}  // namespace

TEST_F(SmallFileSystem, EveryWriterEndsWithTheOutputFaultAndGoesOnOnceThereIsSpace) {
  std::ofstream(dir + "tiny.par") << testutil::par_with({{"Npas", "150"}});
  auto sweep_file = [&](const std::string& d, bool netcdf = false) {
    std::string f = d + ".toml";
    std::ofstream(f) << "base = \"" << dir << "tiny.par\"\noutput = \"" << d << "\"\nseeds = [0, 3]\n"
                     << (netcdf ? "netcdf = true\n" : "") << "[vary]\nPinf0 = [0.05, 0.1]\n";
    return f;
  };
  auto no_tmp = [](const std::string& d) {
    for (const auto& f : fs::recursive_directory_iterator(d))
      EXPECT_EQ(f.path().filename().string().find(".part-"), std::string::npos) << f.path() << " left behind";
  };
  const std::vector<Writer> writers{
      {"csv", 64 << 10,
       [](const std::string& d, bool again) {
         return run_args(d + "/run.csv", d + "/run.ckpt", again && fs::exists(d + "/run.ckpt"));
       },
       [](const std::string& d) { return slurp(d + "/run.csv"); },
       [&](const std::string& d, const std::string& want) {
         EXPECT_TRUE(starts_with(want, slurp(d + "/run.csv"))) << "the rows written are the run's";
         EXPECT_EQ(slurp(d + "/run.csv.manifest.json").find("\"end_reason\": \"completed\""), std::string::npos);
         no_tmp(d);
       }},
      {"netcdf", 1 << 20,
       [](const std::string& d, bool again) {
         return netcdf_args(d + "/run.nc", d + "/run.ckpt", again && fs::exists(d + "/run.ckpt"));
       },
       [](const std::string& d) { return netcdf_values(d + "/run.nc"); },
       [&](const std::string& d, const std::string&) {
         EXPECT_FALSE(fs::exists(d + "/run.nc")) << "a file cut short looks finished";
         no_tmp(d);
       }},
      {"movie", 16 << 10, [](const std::string& d, bool) { return movie_args(d + "/run.gif"); },
       [](const std::string& d) { return slurp(d + "/run.gif"); },
       [](const std::string& d, const std::string&) {
         EXPECT_FALSE(fs::exists(d + "/run.gif")) << "a movie cut short looks finished";
       }},
      {"sweep", 24 << 10,
       [&](const std::string& d, bool) {
         return std::vector<std::string>{"sweep", "--jobs", "2", sweep_file(d)};
       },
       [](const std::string& d) {
         std::string all;
         std::vector<std::string> names;
         for (const auto& f : fs::directory_iterator(d + "/runs"))
           if (f.path().extension() == ".csv") names.push_back(f.path().filename().string());
         std::sort(names.begin(), names.end());
         for (const auto& n : names) all += n + "\n" + slurp(d + "/runs/" + n);
         return all + std::to_string(lines_of(slurp(d + "/runs.csv")).size());
       },
       [&](const std::string& d, const std::string&) {
         const sweep::Plan plan = sweep::read_plan(d + ".toml");
         const size_t rows = lines_of(slurp(d + "/runs.csv")).size() - 1;
         size_t csvs = 0;
         for (const sweep::Run& r : plan.runs)
           if (fs::exists(d + "/runs/" + r.id + ".csv")) {
             ++csvs;
             EXPECT_EQ(slurp(d + "/runs/" + r.id + ".csv"), slurp(dir + "sweep-ref/runs/" + r.id + ".csv")) << r.id;
           }
         EXPECT_LE(rows, csvs) << "a run counted as complete without its CSV";
         no_tmp(d);
       }},
      // The runs' CSVs (some 80 kB) and stats.csv (136 kB) fit, the sweep's
      // records.nc (92 kB) does not: the HDF5 library must not crash at exit.
      {"records", 256 << 10,
       [&](const std::string& d, bool) {
         return std::vector<std::string>{"sweep", "--jobs", "2", sweep_file(d, true)};
       },
       [](const std::string& d) { return netcdf_values(d + "/records.nc"); },
       [&](const std::string& d, const std::string&) {
         EXPECT_FALSE(fs::exists(d + "/records.nc")) << "a file cut short looks finished";
         no_tmp(d);
       }},
  };
  for (const Writer& w : writers) {
    SCOPED_TRACE(w.name);
    const std::string ref = dir + w.name + "-ref", at = dir + w.name;
    fs::create_directories(ref);
    const Ended r0 = run_limited(w.args(ref, false), 0, dir + "log");
    ASSERT_EQ(r0.status, 0) << r0.out;
    const std::string want = w.result(ref);
    if (!mount_small(at, w.bytes)) GTEST_SKIP() << "cannot mount a small tmpfs here (" << why << ")";
    const Ended e = run_limited(w.args(at, false), 0, dir + "log");
    EXPECT_EQ(e.status, kExitOutputFault) << e.out;
    EXPECT_NE(e.out.find(at + "/"), std::string::npos) << "the message names the file: " << e.out;
    w.after_fault(at, want);
    grow(at);
    Ended r = run_limited(w.args(at, true), 0, dir + "log");
    if (r.status == 2 && r.out.find(".part: cannot be continued") != std::string::npos) {
      // A NetCDF part the fault left damaged: refused, and the run starts again.
      for (const char* f : {"/run.nc.part", "/run.ckpt"}) fs::remove(at + f);
      r = run_limited(w.args(at, true), 0, dir + "log");
    }
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(w.result(at) == want) << "what the run made differs from the uninterrupted run's";
  }
}
