// Files written whole: complete or absent, the old file kept until the new
// one is complete, and the temporaries of killed writers cleaned up.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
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

// What is at the path decides how it is written: a file (through any
// links) replaced whole, a device or a FIFO written in place and kept, a
// socket refused; and a file that must be renamed into place never
// replaces a device or a FIFO.
TEST_F(AtomicFileTest, WhatIsAtThePathDecidesHowItIsWritten) {
  alarm(30);  // a writer waiting for ever fails the test
  fs::create_directory(dir + "sub");
  const bool as_root = ::geteuid() == 0;
  struct Case {
    std::string label;
    std::function<void()> make;  // what is at dir + "out" before
    std::string written;         // the file that holds the data after ("" in place: a FIFO or a device)
    mode_t type;                 // of dir + "out" after (through no link)
    bool movable;                // move_file_into_place puts a file there
  };
  const std::vector<Case> cases = {
      {"nothing", [] {}, "out", S_IFREG, true},
      {"a file", [&] { put("out", "old"); }, "out", S_IFREG, true},
      {"a link to a file",
       [&] {
         put("sub/real", "old");
         fs::create_symlink("sub/real", dir + "out");
       },
       "sub/real", S_IFLNK, true},
      {"a chain of links",
       [&] {
         put("sub/real", "old");
         fs::create_symlink("real", dir + "sub/link");
         fs::create_symlink(dir + "sub/link", dir + "out");
       },
       "sub/real", S_IFLNK, true},
      {"a link to nothing", [&] { fs::create_symlink("sub/new", dir + "out"); }, "sub/new", S_IFLNK, true},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo((dir + "out").c_str(), 0600), 0); }, "", S_IFIFO, false},
      {"a link to a FIFO",
       [&] {
         ASSERT_EQ(::mkfifo((dir + "sub/fifo").c_str(), 0600), 0);
         fs::create_symlink("sub/fifo", dir + "out");
       },
       "", S_IFLNK, false},
      {"a character device", [&] { ASSERT_EQ(::mknod((dir + "out").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0); }, "",
       S_IFCHR, false},
  };
  for (const Case& c : cases) {
    for (int way = 0; way < 3; ++way) {
      SCOPED_TRACE(c.label + " way " + std::to_string(way));
      if (c.type == S_IFCHR && !as_root) continue;  // only root makes devices
      fs::remove_all(dir);
      fs::create_directories(dir + "sub");
      c.make();
      const std::string out = dir + "out";
      if (c.type == S_IFCHR) {
        const int fd = ::open(out.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) continue;  // a folder on a file system without devices
        ::close(fd);
      }
      struct stat before {};
      ASSERT_EQ(::lstat(out.c_str(), &before) == 0, c.label != "nothing");
      // A FIFO's reader takes what is written.
      std::future<std::string> reader;
      const bool fifo = c.written.empty() && c.type != S_IFCHR;
      if (fifo && way < 2) reader = std::async(std::launch::async, [&] { return testutil::slurp(out); });
      if (way == 2) {
        put("done.part", "moved");
        if (c.movable) {
          move_file_into_place(dir + "done.part", out);
        } else {
          try {
            move_file_into_place(dir + "done.part", out);
            ADD_FAILURE() << "moved over it";
          } catch (const OutputError& e) {
            EXPECT_EQ(std::string(e.what()).rfind(out + ": cannot move the file into place: not a regular file", 0), 0u)
                << e.what();
          }
          EXPECT_EQ(testutil::slurp(dir + "done.part"), "moved") << "the file is left where it was";
        }
      } else if (way == 0) {
        write_file_atomic(out, "new");
      } else {
        write_file_atomic(out, [](AtomicFile& a) {
          a.write("ne");
          a.write("w");
        });
      }
      struct stat after {};
      ASSERT_EQ(::lstat(out.c_str(), &after), 0);
      EXPECT_EQ(after.st_mode & S_IFMT, c.type);
      if (c.type != S_IFREG) {
        EXPECT_EQ(after.st_ino, before.st_ino) << "the same node, not replaced";
      }
      if (c.type == S_IFCHR) {
        EXPECT_EQ(after.st_rdev, makedev(1, 3));
      }
      const std::string want = way == 2 ? "moved" : "new";
      if (!c.written.empty()) {
        EXPECT_EQ(testutil::slurp(dir + c.written), want);
      }
      if (reader.valid()) {
        EXPECT_EQ(reader.get(), want);
      }
      for (const auto& e : fs::recursive_directory_iterator(dir))
        EXPECT_EQ(e.path().filename().string().find(".part-"), std::string::npos) << e.path();
    }
  }
  alarm(0);
}

TEST_F(AtomicFileTest, ASocketIsRefusedNamingIt) {
  const std::string out = dir + "sock";
  const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  ASSERT_LT(out.size(), sizeof a.sun_path);
  std::strcpy(a.sun_path, out.c_str());
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  try {
    write_file_atomic(out, "x");
    ADD_FAILURE() << "written";
  } catch (const OutputError& e) {
    EXPECT_EQ(std::string(e.what()), out + ": cannot write: a socket (not a file)");
  }
  EXPECT_TRUE(fs::is_socket(out));
  EXPECT_EQ(names(), (std::vector<std::string>{"sock"}));
  ::close(s);
}

// Something put under the name of a temporary first (a link to another
// file, a file) is never written through nor removed: another name is
// drawn; when every name is taken, the write fails and names the file.
TEST_F(AtomicFileTest, SomethingPlantedAtATemporaryNameIsNeitherFollowedNorRemoved) {
  const std::string f = dir + "f.csv", victim = put("victim", "precious");
  fs::create_symlink(victim, dir + "planted-link");
  put("planted-file", "theirs");
  for (const std::string& planted : {dir + "planted-link", dir + "planted-file"}) {
    SCOPED_TRACE(planted);
    int calls = 0;
    {
      AtomicFile a(f, [&](const std::string& p) { return calls++ == 0 ? planted : temporary_path(p); });
      a.write("data");
      a.commit();
    }
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(testutil::slurp(f), "data");
    try {
      AtomicFile a(f, [&](const std::string&) { return planted; });
      ADD_FAILURE() << "written";
    } catch (const OutputError& e) {
      EXPECT_EQ(std::string(e.what()).rfind(f + ": cannot write: cannot create " + planted + ": File exists", 0), 0u)
          << e.what();
    }
  }
  EXPECT_EQ(testutil::slurp(victim), "precious");
  EXPECT_TRUE(fs::is_symlink(dir + "planted-link"));
  EXPECT_EQ(testutil::slurp(dir + "planted-file"), "theirs");
  EXPECT_EQ(names(), (std::vector<std::string>{"f.csv", "planted-file", "planted-link", "victim"}));
  // The names cannot be told ahead: two in a row differ in more than a count.
  const std::string a = temporary_path(f), b = temporary_path(f);
  EXPECT_NE(a.substr(0, a.size() - 4), b.substr(0, b.size() - 4));
}

}  // namespace
