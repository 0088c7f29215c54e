// plasmosim hands a run with windows over to plasmosim-desktop beside it,
// before it does anything the desktop would do again; everything else, and
// every run where no desktop program lies beside it, it runs itself.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <unistd.h>
#include <filesystem>
#include <sstream>
#include <vector>

#include "tests/util.h"

using namespace testutil;
namespace fs = std::filesystem;

namespace {

// A folder holding a copy of plasmosim, and what it is given as its
// desktop program.
struct Folder {
  PrivateDir dir{"plasmosim_launch_"};
  std::string program = dir.path + "plasmosim";
  std::string desktop = dir.path + "plasmosim-desktop";
  Folder() { fs::copy_file(binary(), program); }
  // A stand-in desktop program: it writes its arguments to `handed`, one a
  // line, and ends with status 7.
  std::string handed = dir.path + "handed";
  void fake_desktop() const {
    std::ofstream(desktop) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > " << handed << "\nexit 7\n";
    fs::permissions(desktop, fs::perms::owner_all);
  }
  // The program run with exactly the display variables of `env`.
  ProcResult run(const std::string& env, const std::string& args) const {
    return run_cmd("cd " + dir.path + " && env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM " + env +
                   " timeout 120 " + program + " " + args);
  }
};

std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

std::string host_suffix() {
  char host[256] = "";
  if (::gethostname(host, sizeof host - 1) != 0 || !*host) return "";
  return std::string(".") + host;
}

}  // namespace

TEST(Launch, HandsOnlyARunWithWindowsOverAndBeforeItTouchesAFile) {
  Folder f;
  f.fake_desktop();
  const std::string par = f.dir.path + "small.par";
  std::ofstream(par) << par_with({{"Npas", "5"}});
  const std::string run = "--csv out.csv --checkpoint ck.bin --checkpoint-every 2 --netcdf out.nc small.par";
  const struct {
    const char* env;
    std::string args;
    bool handed;
  } cases[] = {
      {"DISPLAY=:77", run, true},
      {"WAYLAND_DISPLAY=wayland-7", run, true},
      {"QT_QPA_PLATFORM=offscreen", run, true},
      {"DISPLAY=:77", "--set Npas=3 --seed 4 small.par", true},
      {"", run, false},
      {"DISPLAY=", run, false},
      {"DISPLAY=:77", "--headless " + run, false},
      {"DISPLAY=:77", "--quiet check small.par", false},
      {"DISPLAY=:77", "convert small.par small.toml", false},
      {"DISPLAY=:77", "schema", false},
      {"DISPLAY=:77", "sweep missing.toml", false},
      {"DISPLAY=:77", "--version", false},
      {"DISPLAY=:77", "--seed x small.par", false},
      {"DISPLAY=:77", "--fields-every 2 small.par", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.env) + " plasmosim " + c.args);
    for (const char* name : {"handed", "out.csv", "out.csv.manifest.json", "ck.bin", "out.nc", "out.nc.part"})
      fs::remove(f.dir.path + name);
    // A temporary a killed writer left: a run removes it, a hand-over must not.
    const std::string stale = f.dir.path + "ck.bin.tmp999999999" + host_suffix();
    std::ofstream(stale) << "x";
    const auto r = f.run(c.env, c.args);
    if (c.handed) {
      EXPECT_EQ(r.status, 7) << r.out;
      EXPECT_EQ(r.out, "");  // nothing said before the hand-over
      std::string want;
      for (const auto& word : words(c.args)) want += word + "\n";
      EXPECT_EQ(slurp(f.handed), want);
      for (const char* name : {"out.csv", "out.csv.manifest.json", "ck.bin", "out.nc", "out.nc.part"})
        EXPECT_FALSE(fs::exists(f.dir.path + name)) << name;
      EXPECT_TRUE(fs::exists(stale));
    } else {
      EXPECT_NE(r.status, 7) << r.out;
      EXPECT_FALSE(fs::exists(f.handed));
    }
  }
}

// No desktop program beside it (a compute node, an install without Qt), or
// one that is this very program: the run goes without windows, as a build
// without Qt runs it, and says that its window script is not carried out.
TEST(Launch, WithoutADesktopProgramTheRunGoesWithoutWindows) {
  Folder f;
  const std::string script = f.dir.path + "actions.txt";
  std::ofstream(script) << "quit\n";
  const std::string args = "--quiet --gui-script " + script + " --csv out.csv " + example("small.par");
  const std::string note = "plasmosim: note: --gui-script " + script + " is not carried out: the run has no windows\n";
  ASSERT_EQ(f.run("", "--headless --quiet --csv plain.csv " + example("small.par")).status, 0);
  for (const bool link_to_itself : {false, true}) {
    SCOPED_TRACE(link_to_itself ? "plasmosim-desktop links to plasmosim" : "no plasmosim-desktop");
    if (link_to_itself) fs::create_symlink(f.program, f.desktop);
    fs::remove(f.dir.path + "out.csv");
    const auto r = f.run("DISPLAY=:77", args);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, note);
    EXPECT_EQ(slurp(f.dir.path + "out.csv"), slurp(f.dir.path + "plain.csv"));
  }
}

#if PLASMOSIM_HAVE_QT
// The real desktop program beside it, on a display it cannot reach: it says
// so once and runs without windows; the run is the one asked for, and its
// manifest gives the command line as it was typed (plasmosim, not the
// desktop program).
TEST(Launch, DesktopProgramThatCannotReachTheDisplayRunsWithoutWindows) {
  Folder f;
  fs::copy_file(PLASMOSIM_DESKTOP_BINARY, f.desktop);
  const std::string args = "--quiet --csv out.csv --seed 3 " + example("small.par");
  const auto r = f.run("DISPLAY=:77", args);
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string fallback = "plasmosim: the display cannot be opened; running without windows";
  const auto at = r.out.find(fallback);
  EXPECT_NE(at, std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(fallback, at + 1), std::string::npos) << r.out;
  ASSERT_EQ(f.run("", "--headless --quiet --csv plain.csv --seed 3 " + example("small.par")).status, 0);
  EXPECT_EQ(slurp(f.dir.path + "out.csv"), slurp(f.dir.path + "plain.csv"));
  const auto manifest = nlohmann::json::parse(slurp(f.dir.path + "out.csv.manifest.json"));
  std::vector<std::string> typed = words(args);
  typed.insert(typed.begin(), f.program);
  EXPECT_EQ(manifest.at("command_line").get<std::vector<std::string>>(), typed) << manifest.dump(2);
}
#endif
