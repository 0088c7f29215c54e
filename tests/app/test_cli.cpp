// The scripting side of the program: check, --set, --seed, the progress line
// and the run manifest, mostly through the real program.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <pty.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdlib>
#include <filesystem>

#include "io/manifest.h"
#include "model/version.h"
#include "run/progress.h"
#include "tests/util.h"

using testutil::binary;
using testutil::example;
using testutil::lines_of;
using testutil::par_with;
using testutil::run_cmd;
using testutil::slurp;

namespace {

// The directory object is static, so the first call makes it and every later call in this process
// shares it. Tests that must not see each other's files therefore need different names. The name
// is appended to the path as it is, with no separator added.
std::string tmp(const std::string& name) {
  static const testutil::PrivateDir dir("plasmosim_cli_");
  return dir.path + name;
}

// The unnamed stream is destroyed at the end of this statement, which flushes and closes the file,
// so a program started afterwards reads the whole text. An existing file is replaced. Returning
// the path lets the call stand inside a command being built.
std::string put(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

// Compares whole lines, leading blanks included, so a value in the wrong column or with extra text
// after it does not match, as it could with a plain find.
bool has_line(const std::string& out, const std::string& line) {
  for (const auto& l : lines_of(out))
    if (l == line) return true;
  return false;
}

// Runs a command with its standard error (and output) on a pseudo-terminal.
std::string run_on_terminal(const std::string& cmd) {
  int master = -1;
  // A new pseudo-terminal reports 0 rows and 0 columns unless told otherwise, so a program that
  // asks for the width gets a usable one here.
  struct winsize ws {};
  ws.ws_col = 200;
  ws.ws_row = 24;
  // The child gets the terminal side as its standard input, output and error, so its terminal
  // checks succeed; the parent reads what it writes through `master`.
  const pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
  // The failure is returned as if it were output, so the caller's expectations fail and print it.
  if (pid < 0) return "forkpty failed";
  if (pid == 0) {
    execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
    // Reached only when execl fails. _exit ends the child without running the test program's exit
    // handlers or flushing its copy of the stdio buffers a second time.
    _exit(127);
  }
  std::string out;
  char buf[4096];
  // Reading to the end has to come before waitpid: a child that fills the terminal's buffer blocks
  // until someone reads, and waiting for it first would then hang both.
  for (;;) {
    const ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the child has gone
    out.append(buf, static_cast<size_t>(n));
  }
  int st = 0;
  // Reaps the child so that no zombie stays behind. Its status is not passed on; callers judge the
  // run by its text alone.
  waitpid(pid, &st, 0);
  close(master);
  return out;
}

// Starts with a blank so that it can be appended directly to a command or to another option.
const std::string kSmall60 = " --set Npas=60 " + example("small.par");

}  // namespace

// ---- check ----

TEST(Check, ShowsEveryValueItsLineOverridesAndDerivedValues) {
  // The parentheses of Fdil(2) are shell syntax, hence the single quotes. The listing names the
  // same element Fdil2.
  const auto r = run_cmd(binary() + " check " + example("small.par") + " --set Npas=60 --set 'Fdil(2)=0.8'");
  ASSERT_EQ(r.status, 0) << r.out;
  for (const char* line : {
           " line  name      value",
           "    3  Unused3   1",
           "    6  Npas      60  (set by --set; the file holds 600)",
           "   12  Ngrid     40",
           "   22  Pmov      1",
           "   48  Fdil1     0.5",
           "   48  Fdil2     0.8  (set by --set; the file holds 0.75)",
           "   61  Dif7      0.05",
           "   73  Ifase03   0",
           "   79  Pmort0    2e-05",
           "   92  Idem      300",
           "  119  Cini7     4.8e+09",
           "  122  Cini8     1.6e+08",
           "       Nsubs     8  (medium fields: 6 free-parasite classes, glucose, lactate)",
           "       Maxage    12000  (every type 0..3)",
           "       glucose   field 7",
           "       lactate   field 8",
           "seed: 0 (every random stream starts at zero)",
           "a run would start: the initial culture holds 1600 erythrocytes, 67 infected; the medium totals check out",
       })
    EXPECT_TRUE(has_line(r.out, line)) << "missing: " << line << "\n" << r.out;
  // One line per value read, 54 of them for this file.
  int values = 0;
  // A value's line number is right-aligned to end at index 4 with a blank at index 5, as in "    3
  // " and "  119  ". The heading has a letter at index 4, derived values a blank and the seed line
  // a colon, so none of them is counted. The size test keeps the indexing in range.
  for (const auto& l : lines_of(r.out))
    if (l.size() > 7 && l[4] >= '0' && l[4] <= '9' && l[5] == ' ') ++values;
  EXPECT_EQ(values, 54);

  // The counterpart without overrides: no value is marked as set, and Npas shows the file's own
  // 600.
  const auto plain = run_cmd(binary() + " check " + example("small.par"));
  EXPECT_EQ(plain.status, 0);
  EXPECT_EQ(plain.out.find("set by"), std::string::npos);
  EXPECT_TRUE(has_line(plain.out, "    6  Npas      600"));
}

TEST(Check, AnOverrideIsDerivedAsIfTheFileHeldIt) {
  // With four classes the glucose and lactate values are fields 5 and 6.
  const auto r = run_cmd(binary() + " check " + example("small.par") + " --set Nclas=4");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(has_line(r.out, "   61  Dif5      0.05")) << r.out;
  EXPECT_TRUE(has_line(r.out, "  122  Cini6     1.6e+08")) << r.out;
  EXPECT_TRUE(has_line(r.out, "       glucose   field 5")) << r.out;
  EXPECT_TRUE(has_line(r.out, "       Nsubs     6  (medium fields: 4 free-parasite classes, glucose, lactate)"));

  // A run with an override writes exactly what the edited file writes.
  const std::string edited = put(tmp("edited.par"), par_with({{"Ngrid", "30"}, {"Npas", "40"}}));
  const auto a = run_cmd(binary() + " --headless --quiet --csv " + tmp("edit_a.csv") + " " + edited);
  const auto b = run_cmd(binary() + " --headless --quiet --csv " + tmp("edit_b.csv") +
                         " --set Ngrid=30 --set Npas=40 " + example("small.par"));
  ASSERT_EQ(a.status, 0) << a.out;
  ASSERT_EQ(b.status, 0) << b.out;
  // 42 lines are the header, the row of step 0 and 40 steps. Without this count, two files cut
  // short in the same way would also compare equal.
  EXPECT_EQ(lines_of(slurp(tmp("edit_a.csv"))).size(), 42u);
  EXPECT_EQ(slurp(tmp("edit_a.csv")), slurp(tmp("edit_b.csv")));

  // So does a run with more phases than the file holds, their values set
  // in the same command.
  const std::string phases =
      put(tmp("phases.par"), par_with({{"Npas", "40"}, {"Nfase", "4"}, {"Ifase04", "30"}, {"Pmort4", "0.001"}}));
  const auto c = run_cmd(binary() + " --headless --quiet --csv " + tmp("edit_c.csv") + " " + phases);
  const auto d = run_cmd(binary() + " --headless --quiet --csv " + tmp("edit_d.csv") +
                         " --set Npas=40 --set Nfase=4 --set Ifase04=30 --set Pmort4=0.001 " + example("small.par"));
  ASSERT_EQ(c.status, 0) << c.out;
  ASSERT_EQ(d.status, 0) << d.out;
  EXPECT_EQ(slurp(tmp("edit_c.csv")), slurp(tmp("edit_d.csv")));
  EXPECT_NE(slurp(tmp("edit_c.csv")), slurp(tmp("edit_a.csv")));
}

TEST(Check, RefusalsAndStops) {
  struct Case {
    const char* args;
    int status;
    const char* mentions;
  };
  const std::string small = example("small.par");
  // Dif7 is refused although its option comes before Nclas=4: names are judged with all overrides
  // in force, and four classes leave only fields 1 to 6. In the last case phases 4 and 5 are new;
  // Ifase05 is given, so the message lists just Ifase04, Pmort4 and Pmort5.
  const Case cases[] = {
      {" --set Foo=1", 2, "--set Foo=1: no parameter of that name in"},
      {" --set Npas=1.5", 2, "--set Npas=1.5: expected an integer"},
      {" --set Pmov=fast", 2, "--set Pmov=fast: expected a real number"},
      {" --set Npas", 2, "--set Npas: expected NAME=VALUE"},
      {" --set Dif7=0.1 --set Nclas=4", 2, "--set Dif7=0.1: no parameter of that name"},
      {" --set Nhalo=6", 1, "Stop - Program terminated."},
      {" --set Ngrid=0", 2, "parameter Ngrid = 0"},
      // More phases than the file holds: their values are named to set along.
      {" --set Nfase=5 --set Ifase05=40", 2,
       "small.par:70: parameter Nfase = 5: the file holds the values of 3 phases; the new phases' values are to be "
       "set with it: Ifase04 (a duration in steps), Pmort4 (a probability), Pmort5 (a probability)"},
  };
  for (const auto& c : cases) {
    // Each case goes through both the check and a real run, which must agree on status and
    // message. The options follow the file name here, while the other headless runs put them
    // before it.
    for (const std::string& mode : {" check " + small, " --headless " + small}) {
      const auto r = run_cmd(binary() + mode + c.args);
      EXPECT_EQ(r.status, c.status) << mode << c.args << "\n" << r.out;
      EXPECT_NE(r.out.find(c.mentions), std::string::npos) << mode << c.args << "\n" << r.out;
    }
  }
  const auto missing = run_cmd(binary() + " check " + tmp("no_such.par"));
  EXPECT_EQ(missing.status, 2);
  EXPECT_NE(missing.out.find("no_such.par: cannot open the parameter file"), std::string::npos) << missing.out;
  EXPECT_NE(missing.out.find("a run would not start"), std::string::npos);
}

// An output that cannot be written (a full disk, a folder that cannot be
// made) ends the program with status 3, naming the file; a refused command
// line stays status 2.  (Checkpoints and frames: test_checkpoint.cpp,
// test_display_run.cpp.)
TEST(Program, OutputFaultsHaveTheirOwnStatus) {
  const std::string small = example("small.par");
  const std::string in_way = tmp("output_fault_file");
  std::ofstream(in_way) << "a file where a folder is wanted\n";
  struct Case {
    std::string args;
    std::string mentions;
  };
  // /dev/full opens normally and fails on writing, so it exercises the write fault. A path below a
  // regular file cannot be opened at all, even by a privileged user, so the second case does not
  // depend on permissions.
  const Case cases[] = {
      {" --csv /dev/full", "/dev/full: write failed"},
      {" --csv " + in_way + "/a.csv", in_way + "/a.csv: cannot write the CSV file"},
  };
  for (const auto& c : cases) {
    const auto r = run_cmd(binary() + " --headless --quiet --set Npas=10" + c.args + " " + small);
    EXPECT_EQ(r.status, 3) << c.args << "\n" << r.out;
    EXPECT_NE(r.out.find(c.mentions), std::string::npos) << c.args << "\n" << r.out;
  }
  // The same obstacle for a sweep, whose output is a folder: creating it below a regular file
  // fails, and the status must again be 3.
  const auto sweep_file = tmp("output_fault.toml");
  std::ofstream(sweep_file) << "base = \"" << small << "\"\noutput = \"" << in_way
                            << "/sweep\"\nseeds = [1]\n[vary]\nNpas = [5]\n";
  const auto s = run_cmd(binary() + " sweep --quiet " + sweep_file);
  EXPECT_EQ(s.status, 3) << s.out;
  EXPECT_NE(s.out.find(in_way + "/sweep: cannot create the output folder"), std::string::npos) << s.out;
}

// A count outside what its option takes is refused naming the option, the
// value and the range (not a range up to the largest double, nor "Could not
// convert"), with status 2 before anything runs; a count in the range is
// read in decimal.
TEST(Program, CountsOutOfRangeNameTheirOptionValueAndRange) {
  const std::string small = example("small.par");
  const std::pair<std::string, std::string> cases[] = {
      {"--checkpoint-every 0", "--checkpoint-every: 0 is not a whole number from 1 to 2147483647"},
      {"--stop-after 99999999999", "--stop-after: 99999999999 is not a whole number from 0 to 2147483647"},
      {"--stop-after -1", "--stop-after: -1 is not a whole number from 0 to 2147483647"},
      {"--every 2.5", "--every: 2.5 is not a whole number from 0 to 2147483647"},
      {"--fields-every ten", "--fields-every: ten is not a whole number from 1 to 2147483647"},
      {"--fps 1001", "--fps: 1001 is not a whole number from 1 to 1000"},
      {"sweep --jobs 0 s.toml", "--jobs: 0 is not a whole number from 1 to 4294967295"},
      {"sweep --slurm --tasks 99999999999999999999 s.toml",
       "--tasks: 99999999999999999999 is not a whole number from 1 to 9223372036854775807"},
  };
  for (const auto& [args, message] : cases) {
    const auto r = run_cmd(binary() + " " + args + " " + small);
    EXPECT_EQ(r.status, 2) << args << "\n" << r.out;
    EXPECT_EQ(lines_of(r.out).at(0), message) << args;
  }
  // 010 is ten steps, as it reads (not the octal eight).
  const auto r = run_cmd(binary() + " --headless --quiet --stop-after 010 --csv " + tmp("decimal.csv") + " " + small);
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(lines_of(slurp(tmp("decimal.csv"))).size(), 12u);
}

// A command whose result goes to standard output ends with the output-fault
// status when it cannot be written there (/dev/full: every write fails
// with ENOSPC); a refusal or a stop keeps its own status.  The results are
// of every size: below and above the buffer of standard output.
TEST(Program, AResultThatCannotBeWrittenIsAnOutputFault) {
  const std::string small = example("small.par");
  const std::pair<std::string, int> cases[] = {
      {"schema", 3},
      {"docs", 3},
      {"check " + small, 3},
      {"--help", 3},
      {"--version", 3},
      {"check --set Nhalo=6 " + small, 1},
      {"check " + tmp("no_such.par"), 2},
  };
  for (const auto& [args, status] : cases) {
    const auto ok = run_cmd("{ " + binary() + " " + args + " > /dev/null; }");
    EXPECT_EQ(ok.status, status == 3 ? 0 : status) << args << "\n" << ok.out;
    EXPECT_EQ(ok.out.find("standard output"), std::string::npos) << args << "\n" << ok.out;
    const auto r = run_cmd("{ " + binary() + " " + args + " > /dev/full; }");
    EXPECT_EQ(r.status, status) << args << "\n" << r.out;
    EXPECT_NE(r.out.find("plasmosim: standard output: cannot write the result: No space left on device"),
              std::string::npos)
        << args << "\n"
        << r.out;
  }
}

// ---- replicate seeds ----

TEST(Seeds, ReplicatesDifferAndRepeat) {
  // `opt` needs a leading blank, since it follows the file name directly. The status is checked
  // with EXPECT because gtest's ASSERT macros return without a value, which a lambda returning a
  // string does not allow.
  auto csv_for = [&](const std::string& opt, const std::string& name) {
    const auto r = run_cmd(binary() + " --headless --quiet --csv " + tmp(name) + opt + kSmall60);
    EXPECT_EQ(r.status, 0) << r.out;
    return slurp(tmp(name));
  };
  const std::string plain = csv_for("", "seed_plain.csv");
  const std::string s0 = csv_for(" --seed 0", "seed0.csv");
  const std::string s1 = csv_for(" --seed 1", "seed1.csv");
  const std::string s1b = csv_for(" --seed 1", "seed1b.csv");
  const std::string s2 = csv_for(" --seed 2", "seed2.csv");
  ASSERT_EQ(lines_of(plain).size(), 62u);
  // Leaving out --seed means seed 0, so both must give identical bytes.
  EXPECT_EQ(s0, plain);
  EXPECT_NE(s1, plain);
  EXPECT_EQ(s1b, s1);
  EXPECT_NE(s2, s1);
  // The seeds reach the start-up tables and the initial culture: replicate 1
  // starts from another culture already in its row of step 0.
  EXPECT_NE(lines_of(s1).at(1), lines_of(plain).at(1));

  // 18446744073709551616 is 2^64, one more than an unsigned 64-bit integer holds. It has to be
  // refused, not wrapped round to seed 0.
  for (const char* n : {"-1", "x", "18446744073709551616"}) {
    const auto bad = run_cmd(binary() + " --headless --seed " + n + kSmall60);
    EXPECT_EQ(bad.status, 2) << bad.out;
    EXPECT_NE(bad.out.find(std::string("--seed ") + n + ": expected a whole number"), std::string::npos) << bad.out;
  }
}

// ---- progress ----

TEST(Progress, OnlyOnATerminalAndNotWhenQuiet) {
  const std::string run = binary() + " --headless --csv " + tmp("prog.csv") + " --set Npas=200 " + example("small.par");
  const auto piped = run_cmd(run);
  ASSERT_EQ(piped.status, 0) << piped.out;
  EXPECT_EQ(piped.out.find('\r'), std::string::npos);
  EXPECT_EQ(piped.out.find("steps/s"), std::string::npos);
  // Exact equality, so any further output to a pipe fails the test, not just a progress line.
  EXPECT_EQ(piped.out, "run ended after step 200\n");

  const std::string term = run_on_terminal(run);
  // Step 200 stands at 20.0 h, that is 0.1 h a step. These checks search for parts of the text
  // because the speed varies and a terminal normally turns each newline into a carriage return and
  // newline.
  EXPECT_NE(term.find("\rstep 200/200  20.0 h  Npt "), std::string::npos) << term;
  EXPECT_NE(term.find("steps/s  left 0:00:00"), std::string::npos) << term;
  EXPECT_NE(term.find("run ended after step 200"), std::string::npos) << term;

  // --quiet silences the closing message as well as the progress line, even on a terminal.
  const std::string quiet = run_on_terminal(run + " --quiet");
  EXPECT_EQ(quiet, "") << quiet;
}

// ---- manifest ----

TEST(Manifest, RecordsWhatRepeatsTheRunAndHowItEnded) {
  const std::string csv = tmp("man.csv");
  std::remove((csv + ".manifest.json").c_str());
  const auto r = run_cmd(binary() + " --headless --quiet --seed 3 --csv " + csv +
                         " --set Npas=20 --set 'Fdil(2)=0.8' " + example("small.par"));
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string text = slurp(csv + ".manifest.json");
  const auto j = nlohmann::json::parse(text);
  EXPECT_EQ(j["program"], "plasmosim");
  EXPECT_EQ(j["version"], plasmosim::kVersion);
  EXPECT_EQ(j["seed"], 3);
  EXPECT_EQ(j["overrides"], (nlohmann::json{{"Npas", "20"}, {"Fdil(2)", "0.8"}}));
  EXPECT_EQ(j["parameters"]["Npas"], 20);
  EXPECT_TRUE(j["parameters"]["Npas"].is_number_integer());
  // Reals read back to the same 4-byte real.
  EXPECT_EQ(static_cast<float>(j["parameters"]["Fdil2"].get<double>()), 0.8f);
  EXPECT_EQ(static_cast<float>(j["parameters"]["Cini8"].get<double>()), 1.6e8f);
  EXPECT_EQ(j["derived"],
            (nlohmann::json{{"Nsubs", 8}, {"Maxage", 12000}, {"glucose_field", 7}, {"lactate_field", 8}}));
  EXPECT_TRUE(j["resumed_from"].is_null());
  EXPECT_EQ(j["end_reason"], "completed");
  EXPECT_EQ(j["end_step"], 20);
  EXPECT_EQ(j["end_message"], "run ended after step 20");
  EXPECT_TRUE(j["build"].contains("git_commit"));
  EXPECT_NE(j["build"]["flags"].get<std::string>().find("-ffp-contract=off"), std::string::npos);
  EXPECT_FALSE(j["build"]["compiler"].get<std::string>().empty());
  const auto cl = j["command_line"].get<std::vector<std::string>>();
  ASSERT_GE(cl.size(), 3u);
  EXPECT_EQ(cl[0], binary());
  EXPECT_EQ(std::vector<std::string>(cl.begin() + 3, cl.begin() + 5), (std::vector<std::string>{"--seed", "3"}));
  EXPECT_EQ(j["parameter_file"], example("small.par"));
  for (const char* key : {"start_time", "end_time"}) {
    const std::string t = j[key].get<std::string>();
    ASSERT_EQ(t.size(), 20u) << key;
    EXPECT_EQ(t[4], '-');
    EXPECT_EQ(t[10], 'T');
    EXPECT_EQ(t[19], 'Z') << t;
  }
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find(".part-"), std::string::npos);

  // The values recorded repeat the run: the same seed and the recorded
  // parameters in a file give the same CSV.
  const std::string again = tmp("man_again.csv");
  const std::string edited =
      put(tmp("man.par"),
          par_with({{"Npas", "20"}, {"Fdil1", "0.5"}, {"Fdil2", "0.8"}, {"Fdil3", "0.9"}, {"Fmed", "0.5"}}));
  ASSERT_EQ(run_cmd(binary() + " --headless --quiet --seed 3 --csv " + again + " " + edited).status, 0);
  EXPECT_EQ(slurp(again), slurp(csv));
}

// ---- outputs that are no regular files ----

// A FIFO, a device or a link as an output: the FIFO and the device written
// in place and kept, nothing beside them; the link followed; a file that is
// renamed into place refused.  Every run has a deadline (timeout), so a
// writer that waits for ever fails instead of hanging.
TEST(Program, OutputsThatAreNoRegularFiles) {
  const std::string d = tmp("special/");
  std::filesystem::remove_all(d);
  std::filesystem::create_directories(d);
  const std::string small = example("small.par"), run = binary() + " --headless --quiet --set Npas=10 ";
  auto sh = [](const std::string& cmd) { return run_cmd("timeout 60 sh -c '" + cmd + "'"); };
  ASSERT_EQ(run_cmd(binary() + " convert " + small + " " + d + "plain.toml").status, 0);
  const std::string converted = slurp(d + "plain.toml");
  ASSERT_FALSE(converted.empty());

  // convert to a FIFO: read on the other side, the FIFO still there.
  ASSERT_EQ(mkfifo((d + "fifo.toml").c_str(), 0600), 0);
  auto r = sh("cat " + d + "fifo.toml > " + d + "got & " + binary() + " convert " + small + " " + d +
              "fifo.toml; s=$?; wait; exit $s");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(std::filesystem::is_fifo(d + "fifo.toml"));
  EXPECT_EQ(slurp(d + "got"), converted);

  // convert to a device (only root makes one).
  if (geteuid() == 0 && mknod((d + "null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) {
    r = run_cmd(binary() + " convert " + small + " " + d + "null");
    EXPECT_EQ(r.status, 0) << r.out;
    struct stat sb {};
    ASSERT_EQ(lstat((d + "null").c_str(), &sb), 0);
    EXPECT_TRUE(S_ISCHR(sb.st_mode) && sb.st_rdev == makedev(1, 3));
    r = run_cmd(run + "--csv " + d + "null " + small);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_FALSE(std::filesystem::exists(d + "null.manifest.json"));
  }

  // convert through a link: the file it names written, the link kept.
  std::filesystem::create_symlink("real.toml", d + "link.toml");
  r = run_cmd(binary() + " convert " + small + " " + d + "link.toml");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(std::filesystem::is_symlink(d + "link.toml"));
  EXPECT_EQ(slurp(d + "real.toml"), converted);

  // --csv to a FIFO: the rows arrive, and no manifest is made beside it.
  ASSERT_EQ(mkfifo((d + "fifo.csv").c_str(), 0600), 0);
  r = sh("cat " + d + "fifo.csv > " + d + "rows & " + run + "--csv " + d + "fifo.csv " + small +
         "; s=$?; wait; exit $s");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(lines_of(slurp(d + "rows")).size(), 12u);
  EXPECT_FALSE(std::filesystem::exists(d + "fifo.csv.manifest.json"));

  // A NetCDF file is renamed into place: a FIFO is refused at the start.
  r = sh(run + "--netcdf " + d + "fifo.csv " + small);
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_NE(r.out.find(d + "fifo.csv: not a regular file"), std::string::npos) << r.out;
  EXPECT_TRUE(std::filesystem::is_fifo(d + "fifo.csv"));
}
