/*
 * Measures whole runs by having the benchmark program re-execute itself and report back through a
 * pipe. The parent turns a spec into arguments, forks, collects the child's stdout and parses its
 * result line, keeping the fastest of several repeats. The child rebuilds the spec from those
 * arguments, runs the scenario with an observer attached and prints key=value pairs. The argument
 * order and the key names are therefore a contract between the two sides and must change together.
 */
#include "bench/whole.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <sstream>

#include "bench/pass_bytes.h"
#include "model/errors.h"
#include "scenario/scenario.h"
#ifdef PLASMOSIM_BENCH_PICTURES
#include "pictures/pictures.h"
#endif

namespace plasmosim::bench {

namespace {

using Clock = std::chrono::steady_clock;

// Processor time of this process so far, all its threads.
double cpu_now() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

// The peak resident memory of this process (its own, not inherited from the
// program that started it).
uint64_t peak_rss() {
  // The kernel gives the figure in kB, so 2048 becomes 2097152 bytes. An unopenable file or an
  // absent line yields 0.
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  uint64_t kb = 0;
  while (std::fgets(line, sizeof line, f))
    if (std::sscanf(line, "VmHWM: %" SCNu64 " kB", &kb) == 1) break;
  std::fclose(f);
  return kb * 1024;
}

// Counts the visits of each step (every live individual acts once) and the
// allocations of the first step, and passes the events on to the pictures.
struct Watch : Observer {
  Observer* pictures = nullptr;
  int64_t visits = 0;
  int32_t live = 0;
  uint64_t first_step_allocations = 0;
  bool first = true;
  void on_setup(const State& S) override {
    if (pictures) pictures->on_setup(S);
  }
  void on_start(const State& S) override {
    live = S.Npt;
    if (pictures) pictures->on_start(S);
  }
  void on_step(const State& S, int32_t s) override {
    if (pictures) pictures->on_step(S, s);
    // `live` still holds the count from the end of the previous step, so it is added before being
    // refreshed. Starting with 100 and ending two steps with 120 and 90 gives 100 + 120 = 220
    // visits.
    visits += live;
    live = S.Npt;
    if (first) {
      first = false;
      // Reading and zeroing in one operation leaves the counter holding only what later steps
      // allocate.
      first_step_allocations = g_allocations.exchange(0);
    }
  }
};

// Any name other than the first two is taken as scaled, with whatever sizes the spec holds.
scenario::Scenario scenario_of(const WholeSpec& w) {
  if (w.scenario == "standard") return scenario::standard();
  if (w.scenario == "large") return scenario::large();
  return scenario::scaled(w.ngrid, w.cells, w.steps);
}

std::vector<std::string> child_args(const WholeSpec& w) {
  std::vector<std::string> a = {"--child", w.scenario};
  if (w.scenario == "scaled") {
    a.push_back(std::to_string(w.ngrid));
    a.push_back(std::to_string(w.cells));
    a.push_back(std::to_string(w.steps));
  }
  if (w.pictures) a.push_back("--pictures");
  // Zero is left out, so the child keeps its own default of 0.
  if (w.threads > 0) a.push_back("--threads=" + std::to_string(w.threads));
  return a;
}

WholeResult run_once(const WholeSpec& spec) {
  WholeResult res;
  int fd[2];
  if (pipe(fd) != 0) {
    res.error = "pipe failed";
    return res;
  }
  std::vector<std::string> args = child_args(spec);
  args.insert(args.begin(), "plasmosim_bench");
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  // These pointers refer into the strings of `args`, which must stay unchanged until execv.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fd[1], STDOUT_FILENO);
    close(fd[0]);
    close(fd[1]);
    execv("/proc/self/exe", argv.data());
    // Reached only when execv fails; the parent sees a nonzero status.
    _exit(127);
  }
  // The parent must drop its write end, or the read loop would never see end of file. Reading to
  // the end before waiting also keeps a child with much output from blocking on a full pipe.
  close(fd[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fd[0]);
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) {
    res.error = "could not start the run";
    return res;
  }
  const auto at = out.find("RESULT ");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || at == std::string::npos) {
    // A failing child prints its reason to stdout, so that text becomes the error.
    res.error = out.empty() ? "the run failed" : out;
    return res;
  }
  std::istringstream in(out.substr(at + 7));
  std::string kv;
  // Tokens are split at whitespace, so no value may contain a space. Unknown keys are skipped and
  // missing ones keep their defaults.
  while (in >> kv) {
    const auto eq = kv.find('=');
    if (eq == std::string::npos) continue;
    const std::string k = kv.substr(0, eq), v = kv.substr(eq + 1);
    if (k == "steps") res.steps = std::stoi(v);
    if (k == "seconds") res.seconds = std::stod(v);
    if (k == "setup") res.setup_seconds = std::stod(v);
    if (k == "cpu") res.cpu_seconds = std::stod(v);
    if (k == "visits") res.visits = std::stoll(v);
    if (k == "state_bytes") res.state_bytes = std::stoull(v);
    if (k == "peak_rss") res.peak_rss = std::stoull(v);
    if (k == "allocations") res.allocations = std::stoull(v);
    if (k == "first_step_allocations") res.first_step_allocations = std::stoull(v);
    if (k == "threads") res.threads = std::stoi(v);
  }
  res.ok = true;
  return res;
}

}  // namespace

// The first failed run ends the series and is returned as it is. With `repeat` below 1 nothing
// runs and `ok` stays false.
WholeResult run_whole(const WholeSpec& spec, int repeat) {
  WholeResult best;
  for (int k = 0; k < repeat; ++k) {
    WholeResult r = run_once(spec);
    if (!r.ok) return r;
    if (!best.ok || r.seconds < best.seconds) {
      const uint64_t rss = std::max(best.peak_rss, r.peak_rss);
      best = r;
      best.peak_rss = rss;
    }
  }
  return best;
}

int child_main(int argc, char** argv) {
  WholeSpec w;
  int k = 0;
  if (k < argc) w.scenario = argv[k++];
  if (w.scenario == "scaled" && k + 3 <= argc) {
    w.ngrid = std::atoi(argv[k++]);
    w.cells = std::atoi(argv[k++]);
    w.steps = std::atoi(argv[k++]);
  }
  // The prefix is 10 characters long, so for "--threads=4" the number parsed starts at "4".
  // Unrecognised arguments are ignored.
  for (; k < argc; ++k)
    if (std::strcmp(argv[k], "--pictures") == 0)
      w.pictures = true;
    else if (std::strncmp(argv[k], "--threads=", 10) == 0)
      w.threads = std::atoi(argv[k] + 10);
  try {
    const scenario::Scenario sc = scenario_of(w);
    Watch watch;
#ifdef PLASMOSIM_BENCH_PICTURES
    std::unique_ptr<display::Pictures> pictures;
    if (w.pictures) {
      pictures = std::make_unique<display::Pictures>();
      watch.pictures = pictures.get();
    }
#else
    if (w.pictures) {
      std::printf("this benchmark program was built without the display\n");
      return 1;
    }
#endif
    const auto t0 = Clock::now();
    auto S = std::make_unique<State>();
    if (w.threads > 0) S->set_threads(w.threads);
    setup(*S, scenario::read(sc).p, &watch);
    const auto t1 = Clock::now();
    // Zeroed after set-up and before counting starts, so set-up allocations stay out of the first
    // step's figure.
    g_allocations = 0;
    g_counting = true;
    const double c1 = cpu_now();
    const RunEnd end = run(*S, &watch);
    const double c2 = cpu_now();
    g_counting = false;
    const auto t2 = Clock::now();
    // A stopped run prints no result line and exits with 1, which the parent reports as a failure.
    if (end.kind == EndKind::Stopped) {
      std::printf("%s: %s\n", sc.name.c_str(), describe(end).c_str());
      return 1;
    }
    std::printf("RESULT steps=%d cpu=%.9f seconds=%.9f setup=%.6f visits=%" PRId64
                " state_bytes=%zu allocations=%" PRIu64 " first_step_allocations=%" PRIu64 " peak_rss=%" PRIu64
                " threads=%d\n",
                end.step, c2 - c1, std::chrono::duration<double>(t2 - t1).count(),
                std::chrono::duration<double>(t1 - t0).count(), watch.visits, S->bytes(), g_allocations.load(),
                watch.first_step_allocations, peak_rss(), S->workers->count());
    return 0;
  } catch (const std::exception& e) {
    std::printf("%s\n", e.what());
    return 1;
  }
}

}  // namespace plasmosim::bench
