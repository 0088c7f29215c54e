// Files written whole: complete or absent, the old file kept until the new
// one is complete, and the temporaries of killed writers cleaned up.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <vector>

#include "io/atomic_file.h"
#include "model/errors.h"
#include "tests/folder.h"

using namespace plasmosim;
namespace fs = std::filesystem;

namespace {

class AtomicFileTest : public testutil::FolderTest {
 protected:
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

// This machine's name as the temporaries carry it.
std::string host() {
  char h[256] = "";
  EXPECT_EQ(::gethostname(h, sizeof h - 1), 0);
  std::string s = h;
  for (char& c : s)
    if (c == '.' || c == '/') c = '-';
  return s;
}

TEST_F(AtomicFileTest, WritesTheWholeFileAndReplacesTheOldOneOnlyWhenComplete) {
  const std::string f = dir + "f.csv";
  write_file_atomic(f, "first\n");
  write_file_atomic(f, [](AtomicFile& a) {
    a.write("sec");
    a.write("ond\n");
  });
  EXPECT_EQ(testutil::slurp(f), "second\n");
  // A writer that fails half-way leaves the old file as it was.
  EXPECT_THROW(write_file_atomic(f,
                                 [](AtomicFile& a) {
                                   a.write("half of a");
                                   throw OutputError("disk full");
                                 }),
               OutputError);
  EXPECT_EQ(testutil::slurp(f), "second\n");
  // A file a library wrote, adopted.
  put("lib.part", "by a library");
  move_file_into_place(dir + "lib.part", dir + "lib.nc");
  EXPECT_EQ(testutil::slurp(dir + "lib.nc"), "by a library");
  EXPECT_EQ(names(), (std::vector<std::string>{"f.csv", "lib.nc"})) << "no temporary is left behind";
}

TEST_F(AtomicFileTest, AFileThatCannotBeWrittenIsAnOutputErrorNamingIt) {
  put("not-a-folder", "x");
  for (const std::string& f : {dir + "no/such/folder/f.csv", dir + "not-a-folder/f.csv"}) {
    for (int way = 0; way < 3; ++way) {
      try {
        if (way == 0) write_file_atomic(f, "x");
        if (way == 1) write_file_atomic(f, [](AtomicFile& a) { a.write("x"); });
        if (way == 2) move_file_into_place(dir + "missing.part", f);
        ADD_FAILURE() << f << " way " << way << " written";
      } catch (const OutputError& e) {
        EXPECT_EQ(std::string(e.what()).rfind(f + ": cannot", 0), 0u) << e.what();
      }
    }
  }
  EXPECT_EQ(names(), (std::vector<std::string>{"not-a-folder"}));
}

TEST_F(AtomicFileTest, StaleTemporariesOfEveryKindAreRemoved) {
  // The temporaries a writer makes, left by a process that was killed: its
  // pid is no process any more.
  const std::vector<std::string> kinds = {
      "run.ckpt",  "run.csv.manifest.json", "runs.csv", "run.nc.part", "stats.csv", "records.nc", "abc.csv",
      "design.csv"};
  const pid_t gone = fork();
  if (gone == 0) {
    for (const std::string& k : kinds) std::ofstream(temporary_path(dir + k)) << "cut short";
    _exit(0);
  }
  ASSERT_GT(gone, 0);
  waitpid(gone, nullptr, 0);
  const std::string dead = std::to_string(gone), live = std::to_string(getppid()), h = host();
  // What stays: files, the runs under way that a resume reads, a running
  // writer's, this process's own, another machine's, and look-alikes.
  const std::vector<std::string> stay = {
      "run.ckpt",
      "run.nc.part",
      "run.nc.part.120",
      "run.gif.part",
      "f.part-" + h + "-" + live + "-1a",
      "f.part-" + h + "-" + std::to_string(getpid()) + "-1a",
      "f.part-another-machine-" + dead + "-1a",
      "f.part-" + h + "-" + dead,
      "f.part-" + h + "-" + dead + "x-1a",
      "f.part-" + h + "-" + dead + "-",
      ".part-" + h + "-" + dead + "-1a",
  };
  for (const std::string& s : stay) put(s, "x");
  put("other.csv.part-" + h + "-" + dead + "-1a", "x");
  // Of one file: its own temporaries only.
  EXPECT_EQ(remove_stale_temporaries(dir + "run.ckpt"), 1);
  EXPECT_EQ(remove_stale_temporaries(dir + "run.nc.part"), 1);
  EXPECT_EQ(remove_stale_temporaries_in(dir), static_cast<int>(kinds.size()) - 2 + 1);
  std::vector<std::string> want = stay;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names(), want);
  EXPECT_EQ(remove_stale_temporaries_in(dir + "no/such/folder"), 0);
}

}  // namespace
