// plasmosim_bench: the per-step passes against their floors, whole runs of
// the standard and the large culture with and without pictures, and the
// growth of the cost with cells and sites, closing with one summary table.
//
//   plasmosim_bench [--quick] [--no-passes] [--no-runs] [--no-scaling] [--no-large] [--no-threads]
//                   [--no-sweep] [--only-large] [--only-threads] [--only-sweep] [--pass-threads=N] [--plain]
//                   [--plain-visits] [--benchmark_...]
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <tuple>
#include <vector>

#include "bench/context.h"
#include "bench/pass_bytes.h"
#include "bench/sweeps.h"
#include "bench/whole.h"

using namespace plasmosim;
using namespace plasmosim::bench;

namespace {

// Keeps the time per iteration of every benchmark besides printing it.
class Keeper : public benchmark::ConsoleReporter {
 public:
  // Keyed by the first two parts of the benchmark's name, as the summary asks for them
  // ("pass/recount", "floor/recount").
  std::map<std::string, double> seconds;  // real time per iteration
  std::map<std::string, std::map<std::string, double>> counters;
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      // Leaves out the aggregate rows (mean, median and the like) that the library reports for
      // repeated benchmarks, and runs without iterations, which would divide by zero below.
      if (r.run_type != Run::RT_Iteration || r.error_occurred || r.iterations == 0) continue;
      std::string name = r.benchmark_name();
      // "pass/recount/min_time:.../repeats:5/real_time" -> "pass/recount"
      const auto second = name.find('/', name.find('/') + 1);
      if (second != std::string::npos) name.resize(second);
      // Of repeated measurements the fastest: on a shared machine the
      // others mostly measure the neighbours.
      const double t = r.real_accumulated_time / static_cast<double>(r.iterations);
      auto it = seconds.find(name);
      // Time and counters are replaced together, so the counters kept belong to the fastest run:
      // after 5 ms and 4 ms, a repeat of 6 ms changes neither.
      if (it != seconds.end() && it->second <= t) continue;
      seconds[name] = t;
      for (const auto& [k, c] : r.counters) counters[name][k] = c.value;
    }
  }
  // NAN stands for a benchmark that was not run, for example one left out by a filter. It passes
  // through the arithmetic of the summary, so callers test it with isnan or let "nan" be printed.
  double get(const std::string& name) const {
    auto it = seconds.find(name);
    return it == seconds.end() ? NAN : it->second;
  }
};

double mb(uint64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

void rule() { std::printf("%s\n", std::string(86, '-').c_str()); }

void print_run_row(const char* name, bool pictures, const WholeResult& r) {
  // The row below divides by steps and state_bytes, so a failed run must leave here with its error
  // text.
  if (!r.ok) {
    std::printf("%-10s %-8s failed: %s\n", name, pictures ? "yes" : "no", r.error.c_str());
    return;
  }
  std::printf("%-10s %-8s %6d %9.1f %9.1f %9.2f %9.1f %9.1f %9.2f %8llu\n", name, pictures ? "yes" : "no", r.steps,
              r.steps_per_second(), r.ns_per_visit(), r.cpu_seconds * 1e3 / r.steps, mb(r.peak_rss), mb(r.state_bytes),
              static_cast<double>(r.peak_rss) / static_cast<double>(r.state_bytes),
              static_cast<unsigned long long>(r.allocations));
}

// Least-squares fit of t = a*cells + b*sites + c.
bool fit3(const std::vector<std::array<double, 3>>& pts, double& a, double& b, double& c) {
  // The normal equations as an augmented matrix: the left three columns add up the products of
  // cells, sites and 1 with each other, the last column their products with the time. A point of 2
  // cells, 3 sites and time 5 adds 4, 6, 2 and 10 to the first row.
  double m[3][4] = {};
  for (const auto& p : pts) {
    const double x[3] = {p[0], p[1], 1.0};
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) m[i][j] += x[i] * x[j];
      m[i][3] += x[i] * p[2];
    }
  }
  // Gauss-Jordan elimination. The row with the largest entry in the column is swapped up as the
  // pivot, which limits rounding errors when cells, sites and the constant differ by orders of
  // magnitude.
  for (int i = 0; i < 3; ++i) {
    int piv = i;
    for (int r = i + 1; r < 3; ++r)
      if (std::fabs(m[r][i]) > std::fabs(m[piv][i])) piv = r;
    // Without a pivot the points do not settle all three coefficients, as when every run had the
    // same lattice. a, b and c are then left unset, so the caller must check the result.
    if (std::fabs(m[piv][i]) < 1e-300) return false;
    for (int j = 0; j < 4; ++j) std::swap(m[i][j], m[piv][j]);
    for (int r = 0; r < 3; ++r) {
      if (r == i) continue;
      // Taken before the inner loop, which clears m[r][i]. Rows above the pivot are cleared as
      // well as those below, so no back substitution is needed.
      const double f = m[r][i] / m[i][i];
      for (int j = 0; j < 4; ++j) m[r][j] -= f * m[i][j];
    }
  }
  // Only the diagonal and the last column are left, so each coefficient is one division.
  a = m[0][3] / m[0][0];
  b = m[1][3] / m[1][1];
  c = m[2][3] / m[2][2];
  return true;
}

// The fit of the time per step over cells and sites, and the largest
// deviation of a measured point from it.
void print_fit(const std::vector<std::array<double, 3>>& pts) {
  double a, b, c;
  // Three points would be met exactly by three coefficients and show a deviation of 0, hence at
  // least four. The coefficients are read only after fit3 has set them.
  if (pts.size() >= 4 && fit3(pts, a, b, c)) {
    double worst = 0;
    // The deviation is relative to the measured time: 11 ms fitted against 10 ms measured counts
    // as 10 %.
    for (const auto& p : pts) worst = std::max(worst, std::fabs(a * p[0] + b * p[1] + c - p[2]) / p[2]);
    // The points hold seconds, so the coefficients are scaled here: 2e-8 s per cell is printed as
    // 20.0 ns, and a constant of 0.0005 s as 0.500 ms.
    std::printf("fit: ms per step = %.1f ns x cells + %.2f ns x sites + %.3f ms; largest deviation %.0f %%\n", a * 1e9,
                b * 1e9, c * 1e3, worst * 100.0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Tested before all other arguments, so a child process gets what follows --child untouched and
  // never reaches the benchmark library or the summary.
  if (argc >= 2 && std::strcmp(argv[1], "--child") == 0) return child_main(argc - 2, argv + 2);

  bool quick = false, passes = true, runs = true, scaling = true, large_growth = true, threads = true, sweeps = true;
  // Collects the arguments not known here for the benchmark library, which expects the program's
  // name in front.
  std::vector<char*> rest = {argv[0]};
  // Flags take effect in the order given. The --only- flags only switch the other parts off, so
  // two of them together leave no part on. --pass-threads= without a readable number gives 0, the
  // model's choice.
  for (int k = 1; k < argc; ++k) {
    if (std::strcmp(argv[k], "--quick") == 0)
      quick = true;
    else if (std::strcmp(argv[k], "--no-passes") == 0)
      passes = false;
    else if (std::strcmp(argv[k], "--no-runs") == 0)
      runs = false;
    else if (std::strcmp(argv[k], "--no-scaling") == 0)
      scaling = false;
    else if (std::strcmp(argv[k], "--no-large") == 0)
      large_growth = false;
    else if (std::strncmp(argv[k], "--pass-threads=", 15) == 0)
      g_pass_threads = std::atoi(argv[k] + 15);
    else if (std::strcmp(argv[k], "--plain") == 0)
      g_pass_plain = true;
    else if (std::strcmp(argv[k], "--plain-visits") == 0)
      g_visits_plain = true;
    else if (std::strcmp(argv[k], "--no-threads") == 0)
      threads = false;
    else if (std::strcmp(argv[k], "--no-sweep") == 0)
      sweeps = false;
    else if (std::strcmp(argv[k], "--only-large") == 0)
      passes = runs = scaling = threads = sweeps = false;
    else if (std::strcmp(argv[k], "--only-threads") == 0)
      passes = runs = scaling = large_growth = sweeps = false;
    else if (std::strcmp(argv[k], "--only-sweep") == 0)
      passes = runs = scaling = large_growth = threads = false;
    else
      rest.push_back(argv[k]);
  }
  int bargc = static_cast<int>(rest.size());
  // Initialize takes out the --benchmark_ flags it knows and lowers bargc to match. Whatever is
  // left is unknown to both sides and ends the program with status 2 before anything is measured.
  benchmark::Initialize(&bargc, rest.data());
  if (benchmark::ReportUnrecognizedArguments(bargc, rest.data())) return 2;

  Keeper keeper;
  // The culture's switches must be set by now, because context() reads them once, when it builds
  // the culture.
  if (passes) {
    register_pass_benchmarks();
    benchmark::RunSpecifiedBenchmarks(&keeper);
  }

  // Whole runs.
  WholeResult std_plain, std_pics, large_plain, large_pics;
  const int repeat = quick ? 1 : 2;
  if (runs) {
    std::printf("\nwhole runs (each in its own process; best of %d)...\n", repeat);
    // The runs that follow are long, and a buffered standard output would hold the message back
    // until after them.
    std::fflush(stdout);
    auto go = [&](const char* sc, bool pics) {
      WholeSpec w;
      w.scenario = sc;
      w.pictures = pics;
      // With --quick both cultures become scaled ones of 20 steps: 501 sites a side with 150000
      // cells for "large", 200 with 40000 for "standard". The results still go under the names of
      // the full cultures.
      if (quick) {
        w.scenario = "scaled";
        w.ngrid = std::strcmp(sc, "large") == 0 ? 501 : 200;
        w.cells = std::strcmp(sc, "large") == 0 ? 150000 : 40000;
        w.steps = 20;
      }
      return run_whole(w, repeat);
    };
    std_plain = go("standard", false);
    std_pics = go("standard", true);
    large_plain = go("large", false);
    large_pics = go("large", true);
  }

  // Growth with cells and sites.
  const int grids[] = {100, 200, 501};
  const int cells[] = {10000, 50000, 150000, 500000};
  WholeResult grid[3][4];
  const int scale_steps = quick ? 5 : 40;
  if (scaling) {
    std::printf("scaling runs (%d steps each)...\n", scale_steps);
    std::fflush(stdout);
    // The place in grid is the only link between a result and its lattice and cell count; the
    // summary uses the same g and c to look them up in grids and cells.
    for (int g = 0; g < 3; ++g)
      for (int c = 0; c < 4; ++c) {
        WholeSpec w;
        w.scenario = "scaled";
        w.ngrid = grids[g];
        w.cells = cells[c];
        w.steps = scale_steps;
        grid[g][c] = run_whole(w, 1);
      }
  }

  // Growth past the first version's tables: lattices of 1001 to 4001 sites a
  // side with 1 to 10 million cells, a few steps each (not with --quick).
  const int big_grids[] = {1001, 2001, 4001};
  const int big_cells[] = {1000000, 4000000, 10000000};
  WholeResult big[3][3];
  const int big_steps = 3;
  // Changed here and not only tested, so that the summary leaves out its table too.
  large_growth = large_growth && !quick;
  if (large_growth) {
    std::printf("large growth runs (%d steps each)...\n", big_steps);
    std::fflush(stdout);
    for (int g = 0; g < 3; ++g)
      for (int c = 0; c < 3; ++c) {
        WholeSpec w;
        w.scenario = "scaled";
        w.ngrid = big_grids[g];
        w.cells = big_cells[c];
        w.steps = big_steps;
        big[g][c] = run_whole(w, 1);
      }
  }

  // The model's choice of threads against one thread, at each lattice side
  // of the growth tables (with the fewest cells of its table, where the
  // lattice sweeps weigh most), and on the standard culture.
  struct ThreadRow {
    const char* scenario;
    int32_t ngrid, cells, steps;
    WholeResult chosen, one, two;
  };
  std::vector<ThreadRow> thread_rows;
  if (threads) {
    // Step counts for the smaller lattices (ts) and for those from 1001 sites a side (tb), where a
    // single step costs far more.
    const int ts = quick ? 5 : 40, tb = quick ? 2 : 3;
    thread_rows = {{"scaled", 100, 10000, ts, {}, {}, {}},
                   {"scaled", 200, 10000, ts, {}, {}, {}},
                   {"standard", 200, 40000, quick ? 100 : 2000, {}, {}, {}},
                   {"scaled", 501, 10000, ts, {}, {}, {}},
                   {"scaled", 1001, 1000000, tb, {}, {}, {}},
                   {"scaled", 2001, 1000000, tb, {}, {}, {}}};
    // The largest lattice is left out with --quick, so the table then has six rows and otherwise
    // seven.
    if (!quick) thread_rows.push_back({"scaled", 4001, 1000000, tb, {}, {}, {}});
    std::printf("thread choice runs (the model's choice, one thread, two threads; best of %d)...\n", repeat);
    std::fflush(stdout);
    for (ThreadRow& t : thread_rows) {
      WholeSpec w;
      w.scenario = t.scenario;
      // With --quick the standard row runs as a scaled culture of the same side and cells for 100
      // steps, though the table still calls it "standard".
      if (quick && w.scenario == "standard") w.scenario = "scaled";
      w.ngrid = t.ngrid;
      w.cells = t.cells;
      w.steps = t.steps;
      // Where the model chooses one thread (or two), its runs are those of
      // one thread (of two): measuring the same runs again would compare
      // the machine's noise with itself.
      t.chosen = run_whole(w, repeat);
      w.threads = 1;
      // A result is reused only if the chosen run succeeded; after a failure its thread count says
      // nothing, and one thread is measured by itself. A choice of 1 thus costs two measurements,
      // this row's chosen one and the one with two threads.
      t.one = t.chosen.ok && t.chosen.threads == 1 ? t.chosen : run_whole(w, repeat);
      w.threads = 2;
      t.two = t.chosen.ok && t.chosen.threads == 2 ? t.chosen : run_whole(w, repeat);
    }
  }

  // A sweep of replicates of the large culture, one run at a time and two.
  SweepTimes sweep_times;
  if (sweeps) {
    std::printf("sweep runs (4 replicates of the large culture, --jobs 1 and --jobs 2)...\n");
    std::fflush(stdout);
    // A step count of 0 leaves the length of the runs to the sweep file; the summary then prints
    // "the file's" in place of a number.
    sweep_times = time_sweeps(4, quick ? 40 : 0);
  }

  // The summary.
  std::printf("\n");
  rule();
  std::printf("plasmosim benchmark summary\n");
  rule();
  if (passes) {
    // The culture as the passes left it, so the cell count can be lower than at set-up. If no
    // benchmark has built it yet, this call does, warm-up included.
    const State& S = *context().S;
    std::printf("passes of one step, large culture (lattice %d, %d cells), ms per call\n", S.Ngrid, S.Npt);
    std::printf("%-16s %10s %10s %10s   %s\n", "pass", "time", "floor", "x floor", "(target: at most 1.5)");
    const char* names[] = {"diffusion", "recount", "ageing", "stirring", "cpar_rebuild", "pictures"};
    for (const char* n : names) {
      // A pass and its floor share the part of the name after the slash, so a name added to the
      // list needs both benchmarks.
      const double t = keeper.get(std::string("pass/") + n), f = keeper.get(std::string("floor/") + n);
      // A pass that was not run gets no row. A missing floor still gives one, with nan for the
      // floor and the ratio.
      if (std::isnan(t)) continue;
      std::printf("%-16s %10.3f %10.3f %10.2f\n", n, t * 1e3, f * 1e3, t / f);
    }
    // The individuals' part of the step (listing, shuffle and turns), and
    // the turns alone, whose lines the random-access floor counts.  The
    // ratio is per visit: the floor's lines are those of the culture as set
    // up, and the culture thins out while the passes run its turns over and
    // over (nothing flows in without ACTUAL).
    const double fv = keeper.get("floor/visit_lines");
    // The floor's time covers the lines of all the visits counted at set-up, so it is divided by
    // that count: 3 ms over 150000 visits make 20 ns per visit.
    const double floor_per_visit = context().lines.visits > 0 ? fv / context().lines.visits : NAN;
    for (const auto& [pass, label, target] : {std::tuple{"pass/visits", "visits", ""},
                                              std::tuple{"pass/turns", " turns alone", "   (target: at most 2)"}}) {
      const double tv = keeper.get(pass);
      // Looking up a missing name adds an empty map, so the reference holds even when the pass was
      // not run; the test for ns_per_visit then skips the row.
      const auto& vc = keeper.counters[pass];
      if (!std::isnan(tv) && vc.count("ns_per_visit"))
        std::printf("%-16s %10.3f %10.3f %10.2f   %.1f ns per visit, floor %.1f%s\n", label, tv * 1e3, fv * 1e3,
                    vc.at("ns_per_visit") / floor_per_visit, vc.at("ns_per_visit") * 1e9, floor_per_visit * 1e9,
                    target);
    }
    // These are the counts taken while the culture was built, so the passes run since do not
    // change them.
    const VisitLines& vl = context().lines;
    if (vl.visits > 0)
      std::printf(
          "random-access floor of the visits: %.2f lines per visit at random places (record %.2f, old and\n"
          " new site %.2f, %.2f further sites searched %.2f) in %.1f MB, prefetched %d ahead\n",
          static_cast<double>(vl.total()) / vl.visits, static_cast<double>(vl.record) / vl.visits,
          static_cast<double>(vl.site) / vl.visits, static_cast<double>(vl.searched_sites) / vl.visits,
          static_cast<double>(vl.search) / vl.visits, mb(vl.span), context().ahead);
    // Where those tables fit in the processor's last cache, the floor is
    // the cache's, and the turns' own arithmetic weighs the more against it.
    if (const uint64_t llc = last_level_cache_bytes(); vl.visits > 0 && llc > 0)
      std::printf("(those %.1f MB %s this processor's %.0f MB last-level cache)\n", mb(vl.span),
                  vl.span <= llc ? "fit in" : "exceed", mb(llc));
    // Either floor can be NAN when it was filtered out; the lines below then print nan instead of
    // stopping.
    const double fb = keeper.get("floor/step_bandwidth"), fd = keeper.get("floor/step_draws");
    const auto& dc = keeper.counters["floor/step_draws"];
    std::printf(
        "floors of one step: bandwidth %.3f ms (%.1f MB of lattice passes), draws %.3f ms (%.0f uniforms, "
        "%.0f normals)\n",
        fb * 1e3, mb(step_bytes(S, false).total()), fd * 1e3, dc.count("uniforms") ? dc.at("uniforms") : 0.0,
        dc.count("normals") ? dc.at("normals") : 0.0);
    if (runs && large_plain.ok) {
      // A step of 12 ms against floors of 2 ms and 3 ms is printed as 2.40 x. With --quick the
      // large run is the shortened one, so the ratio then describes that smaller culture.
      const double step = large_plain.seconds / large_plain.steps;
      std::printf(
          "large culture, whole step %.3f ms = %.2f x the sum of the two floors (%.3f ms)   (target: at most 3;\n"
          " at most 11.4 ms)\n",
          step * 1e3, step / (fb + fd), (fb + fd) * 1e3);
    }
    rule();
  }
  if (runs) {
    std::printf("whole runs, headless\n");
    std::printf("%-10s %-8s %6s %9s %9s %9s %9s %9s %9s %8s\n", "scenario", "pictures", "steps", "steps/s", "ns/visit",
                "cpu ms/st", "peak MB", "state MB", "peak/st", "allocs");
    print_run_row("standard", false, std_plain);
    print_run_row("standard", true, std_pics);
    print_run_row("large", false, large_plain);
    print_run_row("large", true, large_pics);
    std::printf(
        "(cpu ms/st: processor time per step, both threads; peak: the run's peak resident memory;\n"
        " state: State::bytes(), target peak/state at most 1.3; allocs: allocations in the time loop\n"
        " after its first step)\n");
    // Compares times per step, so the two runs may differ in length: 10 ms without pictures and 11
    // ms with them give +10.0 %. If either run failed the result is NAN.
    auto overhead = [](const WholeResult& a, const WholeResult& b) {
      return a.ok && b.ok ? 100.0 * (b.seconds / b.steps) / (a.seconds / a.steps) - 100.0 : NAN;
    };
    // Processor time shows work that elapsed time can hide, when a second thread does it alongside
    // the first.
    auto cpu_overhead = [](const WholeResult& a, const WholeResult& b) {
      return a.ok && b.ok ? 100.0 * (b.cpu_seconds / b.steps) / (a.cpu_seconds / a.steps) - 100.0 : NAN;
    };
    std::printf(
        "pictures drawn every step cost: standard %+.1f %%, large %+.1f %% of the time "
        "(%+.1f %%, %+.1f %% of the processor time)   (target: at most +10 %%)\n",
        overhead(std_plain, std_pics), overhead(large_plain, large_pics), cpu_overhead(std_plain, std_pics),
        cpu_overhead(large_plain, large_pics));
    // Left out with --quick, whose 20 steps cannot be held against a target for the whole run.
    if (!quick && std_plain.ok)
      std::printf("standard culture, whole run headless: %.2f s, %.2f s of processor time   (target: at most 3.4 s)\n",
                  std_plain.seconds, std_plain.cpu_seconds);
    rule();
  }
  if (sweeps) {
    if (!sweep_times.ok)
      std::printf("sweep failed: %s\n", sweep_times.error.c_str());
    else
      std::printf(
          "sweep of %d replicates of the large culture (%s steps each): --jobs 1 %.2f s, --jobs 2 %.2f s,\n"
          " %.2f x as fast   (target: at least 1.9 on two cores)\n",
          sweep_times.runs, sweep_times.steps > 0 ? std::to_string(sweep_times.steps).c_str() : "the file's",
          sweep_times.one, sweep_times.two, sweep_times.one / sweep_times.two);
    rule();
  }
  if (scaling) {
    std::printf("growth with cells and sites: steps per second (%d steps each)\n", scale_steps);
    std::printf("%-14s", "lattice\\cells");
    for (int c : cells) std::printf(" %10d", c);
    std::printf("\n");
    std::vector<std::array<double, 3>> pts;
    for (int g = 0; g < 3; ++g) {
      std::printf("%-14d", grids[g]);
      for (int c = 0; c < 4; ++c) {
        const WholeResult& r = grid[g][c];
        if (r.ok) {
          std::printf(" %10.1f", r.steps_per_second());
          // One point for the fit: cells, sites and seconds per step. The sites are the square of
          // the side, so 501 gives 251001. Failed runs add no point and only fill their column.
          pts.push_back({static_cast<double>(cells[c]), static_cast<double>(grids[g]) * grids[g], r.seconds / r.steps});
        } else {
          std::printf(" %10s", "failed");
        }
      }
      std::printf("\n");
    }
    // Prints nothing when fewer than four runs succeeded.
    print_fit(pts);
    rule();
  }
  if (large_growth) {
    std::printf("growth past 501 sites and 500000 cells (%d steps each)\n", big_steps);
    std::printf("%8s %9s %10s %10s %10s %10s %10s %9s\n", "lattice", "cells", "ms/step", "ns/visit", "setup s",
                "state MB", "peak MB", "peak/st");
    // A list of its own, so that the fit covers these lattices alone and can be compared with that
    // of the smaller table.
    std::vector<std::array<double, 3>> pts;
    for (int g = 0; g < 3; ++g)
      for (int c = 0; c < 3; ++c) {
        const WholeResult& r = big[g][c];
        // Leaves before the divisions by steps and state_bytes and before the point is added, so a
        // run that failed, for lack of memory for instance, cannot distort the fit.
        if (!r.ok) {
          std::printf("%8d %9d failed: %s\n", big_grids[g], big_cells[c], r.error.c_str());
          continue;
        }
        std::printf("%8d %9d %10.1f %10.1f %10.1f %10.1f %10.1f %9.2f\n", big_grids[g], big_cells[c],
                    r.seconds / r.steps * 1e3, r.ns_per_visit(), r.setup_seconds, mb(r.state_bytes), mb(r.peak_rss),
                    static_cast<double>(r.peak_rss) / static_cast<double>(r.state_bytes));
        pts.push_back(
            {static_cast<double>(big_cells[c]), static_cast<double>(big_grids[g]) * big_grids[g], r.seconds / r.steps});
      }
    std::printf("(peak: the run's peak resident memory; state: State::bytes(); target peak/state at most 1.3)\n");
    print_fit(pts);
    rule();
  }
  if (threads) {
    std::printf("the model's choice of threads against one thread, whole runs headless\n");
    std::printf("%-9s %7s %8s %5s %7s %9s %9s %9s %9s %9s %9s %6s %6s\n", "scenario", "lattice", "cells", "steps",
                "chosen", "ms/step", "1 thread", "2 threads", "cpu ms", "1 thread", "2 threads", "ratio", "2/1");
    for (const ThreadRow& t : thread_rows) {
      // The ratios need all three results. The error printed is that of the first to fail, in the
      // order chosen, one thread, two threads.
      if (!t.chosen.ok || !t.one.ok || !t.two.ok) {
        std::printf("%-9s %7d %8d failed: %s\n", t.scenario, t.ngrid, t.cells,
                    (!t.chosen.ok ? t.chosen
                     : !t.one.ok  ? t.one
                                  : t.two)
                        .error.c_str());
        continue;
      }
      auto per = [](const WholeResult& r) { return r.seconds / r.steps * 1e3; };
      auto cpu = [](const WholeResult& r) { return r.cpu_seconds / r.steps * 1e3; };
      // Where the model chose one thread, chosen and one are the same result and the ratio is
      // exactly 1.000; otherwise 8 ms chosen against 10 ms with one thread gives 0.800.
      std::printf("%-9s %7d %8d %5d %7d %9.3f %9.3f %9.3f %9.3f %9.3f %9.3f %6.3f %6.3f\n", t.scenario, t.ngrid,
                  t.cells, t.chosen.steps, t.chosen.threads, per(t.chosen), per(t.one), per(t.two), cpu(t.chosen),
                  cpu(t.one), cpu(t.two), per(t.chosen) / per(t.one), per(t.two) / per(t.one));
    }
    std::printf(
        "(per step: time and processor time; ratio: the model's choice over one thread   (target: at most 1\n"
        " on every row); 2/1: two threads over one; where the model chooses one thread, its runs are the\n"
        " one-thread runs)\n");
    rule();
  }
  benchmark::Shutdown();
  // Failed runs are reported in the tables, not in the exit status.
  return 0;
}
