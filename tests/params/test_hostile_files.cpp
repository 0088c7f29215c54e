// The real program given hostile parameter files: empty, cut short, binary,
// huge, values of every wrong form, negative counts, paths that are not
// readable files.  Each ends with the stop notice (status 1) or a message
// naming the file and the line (status 2), never with a crash or a hang:
// every run has a deadline and is killed when it passes it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "tests/util.h"

using testutil::par_with;

namespace {

constexpr int kTimedOut = -1;

struct Outcome {
  int status = kTimedOut;  // exit status, 128 + signal, or kTimedOut
  std::string out;         // standard output and error together
};

// Runs the program with `args`, FORT12 set to `fort12` (unset when empty),
// standard input closed, and kills it after `seconds`.
Outcome run_program(const std::vector<std::string>& args, const std::string& fort12 = "", int seconds = 30) {
  Outcome o;
  int fds[2];
  if (pipe(fds) != 0) return o;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    close(fds[0]);
    close(fds[1]);
    const int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    if (fort12.empty())
      unsetenv("FORT12");
    else
      setenv("FORT12", fort12.c_str(), 1);
    unsetenv("DISPLAY");
    std::vector<char*> argv;
    const std::string bin = testutil::binary();
    argv.push_back(const_cast<char*>(bin.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(bin.c_str(), argv.data());
    _exit(127);
  }
  close(fds[1]);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  bool killed = false;
  char buf[4096];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      killed = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    if (o.out.size() < (1u << 20)) o.out.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  if (killed)
    o.status = kTimedOut;
  else
    o.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return o;
}

// A directory of its own for this test process (parallel runs of the tests
// in other build directories share /tmp).
const std::string& workdir() {
  static const std::string dir = [] {
    std::string t = ::testing::TempDir() + "plasmosim-hostile-XXXXXX";
    if (!mkdtemp(t.data())) std::abort();
    return t + "/";
  }();
  return dir;
}

std::string put(const std::string& name, const std::string& text) {
  std::string path = workdir() + name;
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

// The small example with a short run, so that a file that is accepted ends
// quickly, and some of its lines (1-based, labels too) replaced whole: these
// tests are about the lines of the file, whatever they hold.
std::string small_with(const std::map<int, std::string>& lines) {
  return testutil::lines_replaced(par_with({{"Npas", "3"}}), lines);
}

// What every refusal must show: status 2, the file and the line, and no stop
// notice; every stop: status 1 and the notice first.
void expect_refusal(const Outcome& o, const std::string& path, int line, const std::string& mentions,
                    const std::string& label) {
  EXPECT_EQ(o.status, 2) << label << "\n" << o.out;
  EXPECT_NE(o.out.find(path + ":" + std::to_string(line) + ":"), std::string::npos)
      << label << ": names the file and line " << line << "\n"
      << o.out;
  EXPECT_NE(o.out.find(mentions), std::string::npos) << label << "\n" << o.out;
  EXPECT_EQ(o.out.find("Stop - Program terminated."), std::string::npos) << label << "\n" << o.out;
}

// Whether `out` holds "path:N: " for some line number N.
bool names_a_line(const std::string& out, const std::string& path) {
  for (size_t at = out.find(path + ":"); at != std::string::npos; at = out.find(path + ":", at + 1)) {
    size_t k = at + path.size() + 1, digits = 0;
    while (k < out.size() && std::isdigit(static_cast<unsigned char>(out[k]))) ++k, ++digits;
    if (digits > 0 && out.compare(k, 2, ": ") == 0) return true;
  }
  return false;
}

}  // namespace

TEST(HostileFiles, EmptySingleLineAndCutAfterEveryValueLine) {
  const auto lines = testutil::lines_of(small_with({}));
  ASSERT_EQ(lines.size(), 122u);
  // Cut after line n (0 = the empty file, 1 = a single line, then a few
  // label lines and every value line but the last): the message names line
  // n + 1, the first one missing, and what was expected there.
  std::vector<int> cuts = {0, 1, 4, 46, 100, 121};
  for (int v : {3,  6,  9,  12, 14, 16, 18, 20, 22, 24, 26, 30, 33, 36,  39,  42,  45,  48,  51,  55, 58,
                61, 64, 67, 70, 73, 76, 79, 82, 85, 88, 92, 95, 98, 102, 104, 108, 110, 113, 116, 119})
    cuts.push_back(v);
  for (int n : cuts) {
    std::string text;
    for (int k = 0; k < n; ++k) text += lines[static_cast<size_t>(k)] + "\n";
    const std::string path = put("cut" + std::to_string(n) + ".par", text);
    const Outcome o = run_program({"--headless", path});
    expect_refusal(o, path, n + 1, "the file ends here", "cut after line " + std::to_string(n));
  }
  // The last value line without its line end is read as usual.
  std::string whole;
  for (const auto& l : lines) whole += l + "\n";
  whole.pop_back();
  const Outcome o = run_program({"--headless", put("noeol.par", whole)});
  EXPECT_EQ(o.status, 0) << o.out;
}

TEST(HostileFiles, BinaryBytes) {
  // Random bytes, NUL bytes and high bytes: as a whole file, and as a value.
  std::string noise;
  uint32_t seed = 12345;
  for (int k = 0; k < 8192; ++k) {
    seed = seed * 69069u + 1u;
    noise += static_cast<char>(seed >> 24);
  }
  const std::string p1 = put("noise.par", noise);
  Outcome o = run_program({"--headless", p1});
  EXPECT_EQ(o.status, 2) << o.out;
  EXPECT_TRUE(names_a_line(o.out, p1)) << o.out;

  const struct {
    int line;
    std::string value, mentions;
  } cases[] = {
      {12, std::string("\x00\xff\x80", 3), "parameter Ngrid"},
      {22, std::string("1.0\x00", 4), "parameter Pmov"},
      {48, "0.5 \xc3\xa9 0.9 0.5", "parameter Fdil2"},
      {79, "0.00002 0.0001 \x7f 0.0001", "parameter Pmort2"},
  };
  for (const auto& c : cases) {
    const std::string path = put("binary" + std::to_string(c.line) + ".par", small_with({{c.line, c.value}}));
    expect_refusal(run_program({"--headless", path}), path, c.line, c.mentions,
                   "binary on line " + std::to_string(c.line));
  }
  // Bytes of any kind in a label line are skipped with it.
  const std::string labels =
      put("binlabel.par", small_with({{1, std::string("\x00\xff\x01\x1b[2J", 7)}, {121, "\xfe"}}));
  o = run_program({"--headless", labels});
  EXPECT_EQ(o.status, 0) << o.out;
}

TEST(HostileFiles, TenMegabytes) {
  const size_t ten = 10u << 20;
  // One huge line of digits where the first value is due.
  const std::string digits = put("digits.par", "a\nb\n" + std::string(ten, '7') + "\n");
  expect_refusal(run_program({"--headless", digits}), digits, 3, "out of the 4-byte range", "10 MB integer");
  // One huge label line, then nothing.
  const std::string label = put("label.par", std::string(ten, 'x'));
  expect_refusal(run_program({"--headless", label}), label, 2, "the file ends here", "10 MB label");
  // Ten million empty lines after the first value line's label: the read of
  // Unused3 goes on through all of them and finds the end of the file.
  const std::string blank = put("blank.par", "a\nb\n" + std::string(ten, '\n'));
  expect_refusal(run_program({"--headless", blank}), blank, static_cast<int>(ten) + 3, "the file ends here",
                 "10 MB of empty lines");
  // A good file with 10 MB of garbage after its last line: the rest is never read.
  const std::string tail = put("tail.par", small_with({}) + std::string(ten, '\x01'));
  const Outcome o = run_program({"--headless", tail});
  EXPECT_EQ(o.status, 0) << o.out;
}

TEST(HostileFiles, NumbersOfEveryWrongForm) {
  const struct {
    int line;
    const char* value;
    const char* mentions;
  } cases[] = {
      {22, "inf", "parameter Pmov: not a finite number"},
      {22, "-Infinity", "parameter Pmov: not a finite number"},
      {48, "nan 0.75 0.9 0.5", "parameter Fdil1: not a finite number"},
      {48, "0.5 0.75 0.9 NaN(0x1)", "parameter Fmed: not a finite number"},
      {61, "1e39 0.05", "parameter Dif7: real number out of the 4-byte range"},
      {61, "0.05 -3.5d38", "parameter Dif8: real number out of the 4-byte range"},
      {119, "1e999999999", "parameter Cini7: real number out of the 4-byte range"},
      {95, "1e", "parameter Sdem: expected a real number"},
      {95, "1.2.3", "parameter Sdem: expected a real number"},
      {12, "2147483648", "parameter Ngrid: integer out of the 4-byte range"},
      {102, "-2147483649", "parameter Neri0: integer out of the 4-byte range"},
      {6, "99999999999999999999999", "parameter Npas: integer out of the 4-byte range"},
      {12, "40.0", "parameter Ngrid: expected an integer"},
      {12, "1e3", "parameter Ngrid: expected an integer"},
      {12, "0x28", "parameter Ngrid: expected an integer"},
      {14, "--5", "parameter Nperm: expected an integer"},
      {14, "5*", "parameter Nperm = 0"},
      {14, "0*5", "parameter Nperm: bad repeat count"},
      {14, "99999999999*5", "parameter Nperm: bad repeat count"},
      // Values the 4-byte types hold but the tables cannot.
      {12, "2147483647", "parameter Ngrid = 2147483647"},
      {102, "2147483647", "parameter Neri0 = 2147483647"},
      {58, "2147483647", "parameter Nclas = 2147483647"},
      {88, "-2147483648", "parameter Maxage0 = -2147483648"},
      {119, "3.4e38", "parameter Cini7"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string path = put("form" + std::to_string(n++) + ".par", small_with({{c.line, c.value}}));
    expect_refusal(run_program({"--headless", path}), path, c.line, c.mentions, c.value);
  }
}

TEST(HostileFiles, NegativeCounts) {
  const struct {
    int line;
    const char* value;
    const char* mentions;
  } cases[] = {
      {12, "-40", "parameter Ngrid = -40"},   {14, "-1", "parameter Nperm = -1"},
      {18, "-2147483648", "parameter Nvord"}, {58, "-1", "parameter Nclas = -1"},
      {70, "-1", "parameter Nfase = -1"},     {88, "-12000", "parameter Maxage0 = -12000"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string path = put("neg" + std::to_string(n++) + ".par", small_with({{c.line, c.value}}));
    expect_refusal(run_program({"--headless", path}), path, c.line, c.mentions, c.value);
  }
  // Negative halo and radii meet the model's own limit checks first; a
  // negative culture places no cell and the start stops there.
  for (const auto& [line, value] : std::map<int, std::string>{{16, "-1"}, {102, "-1600"}}) {
    const std::string path = put("negstop" + std::to_string(line) + ".par", small_with({{line, value}}));
    const Outcome o = run_program({"--headless", path});
    EXPECT_EQ(o.status, 1) << "line " << line << "\n" << o.out;
    EXPECT_EQ(o.out.rfind("Stop - Program terminated.\n", 0), 0u) << "line " << line << "\n" << o.out;
  }
  // Counts whose negative value the model reads as "none": no step, no
  // invasion, a plot with no height; periods tested only for divisibility,
  // and a dispersal, which are as good negative.  These runs end normally.
  for (const auto& [line, value] : std::map<int, std::string>{
           {6, "-5"}, {64, "-3"}, {9, "-1"}, {55, "-2147483648"}, {33, "-120"}, {45, "-2147483648"}}) {
    const std::string path = put("negok" + std::to_string(line) + ".par", small_with({{line, value}}));
    const Outcome ok = run_program({"--headless", path});
    EXPECT_EQ(ok.status, 0) << "line " << line << "\n" << ok.out;
  }
}

TEST(HostileFiles, PathsThatAreNotReadableFiles) {
  const std::string dir = workdir() + "adir";
  mkdir(dir.c_str(), 0755);
  const std::string fifo = workdir() + "fifo";
  mkfifo(fifo.c_str(), 0644);
  // A FIFO whose writer stays open (this process's, not the program's).
  const std::string held = workdir() + "held-fifo";
  mkfifo(held.c_str(), 0644);
  const int writer = open(held.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(write(writer, "Npas 5\n", 7), 7);
  const std::string file = put("plain.par", small_with({}));
  // A TOML file whose base is the held FIFO.
  const std::string toml = put("on-fifo.toml", "base = \"" + held + "\"\n");
  const struct {
    const char* label;
    std::string path;
    std::string mentions;
  } cases[] = {
      {"missing", workdir() + "missing.par", "cannot open the parameter file"},
      {"directory", dir, "is a directory"},
      {"through a file", file + "/x.par", "cannot open the parameter file"},
      // Refused at once, never read nor waited on.
      {"an empty device", "/dev/null", "/dev/null: is a device or a socket, not a regular file"},
      {"an endless device", "/dev/zero", "/dev/zero: is a device or a socket, not a regular file"},
      {"named pipe", fifo, fifo + ": is a FIFO, not a regular file"},
      {"named pipe with a writer", held, held + ": is a FIFO, not a regular file"},
      {"base that is a named pipe", toml, toml + ":1: base: " + held + ": is a FIFO, not a regular file"},
  };
  for (const auto& c : cases) {
    for (bool by_env : {false, true}) {
      const Outcome o = by_env ? run_program({"--headless"}, c.path, 20) : run_program({"--headless", c.path}, "", 20);
      const std::string label = std::string(c.label) + (by_env ? " (FORT12)" : " (argument)");
      EXPECT_EQ(o.status, 2) << label << "\n" << o.out;
      EXPECT_NE(o.out.find(c.path), std::string::npos) << label << "\n" << o.out;
      EXPECT_NE(o.out.find(c.mentions), std::string::npos) << label << "\n" << o.out;
    }
  }
  // A sweep whose base or design table is a FIFO.
  const std::string sweep_base = put(
      "fifo-base.toml", "base = \"" + held + "\"\noutput = \"" + workdir() + "sw\"\nseeds = [1]\n[vary]\nNpas = [5]\n");
  const std::string sweep_design = put("fifo-design.toml", "base = \"" + file + "\"\ndesign = \"" + held +
                                                               "\"\noutput = \"" + workdir() + "sw\"\nseeds = [1]\n");
  for (const std::string& sweep : {sweep_base, sweep_design, held}) {
    const Outcome o = run_program({"sweep", "--quiet", sweep}, "", 20);
    EXPECT_EQ(o.status, 2) << sweep << "\n" << o.out;
    EXPECT_NE(o.out.find(held + ": is a FIFO, not a regular file"), std::string::npos) << sweep << "\n" << o.out;
  }
  close(writer);
}

// TOML nested 40000 levels deep, in every way TOML nests, read by every
// command that reads TOML: a run, check, convert, a sweep file and a sweep
// file's base.  Each is refused before the TOML library descends into it.
TEST(HostileFiles, TomlNestedThousandsDeep) {
  const auto rep = [](const std::string& s, int n) {
    std::string out;
    for (int k = 0; k < n; ++k) out += s;
    return out;
  };
  const int n = 40000;
  const struct {
    const char* label;
    std::string text;
  } cases[] = {
      {"dotted key", "[time]\nNpas = 3\n" + rep("a.", n) + "a = 1\n"},
      {"table header", "[time]\nNpas = 3\n[" + rep("a.", n) + "a]\n"},
      {"arrays", "[time]\nNpas = 3\nx = " + rep("[", n) + rep("]", n) + "\n"},
      {"inline tables", "[time]\nNpas = 3\nx = " + rep("{a=", n) + "1" + rep("}", n) + "\n"},
  };
  const std::string sweep_base = put("deep-base.sweep.toml", "base = \"deep.toml\"\noutput = \"out\"\n");
  for (const auto& c : cases) {
    const std::string deep = put("deep.toml", c.text);
    const std::string deep_sweep =
        put("deep.sweep.toml", "base = \"deep.toml\"\noutput = \"out\"\n" + c.text.substr(c.text.find('\n', 8) + 1));
    const struct {
      std::vector<std::string> args;
      std::string path;
    } reads[] = {
        {{"--headless", deep}, deep},
        {{"check", deep}, deep},
        {{"convert", deep, workdir() + "deep.par"}, deep},
        {{"sweep", deep_sweep}, deep_sweep},
        {{"sweep", sweep_base}, deep},
    };
    for (const auto& r : reads)
      expect_refusal(run_program(r.args), r.path, 3, "nested more than 64 levels deep",
                     std::string(c.label) + ": " + r.args[0]);
  }
}
