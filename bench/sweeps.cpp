/*
 * Times the same sweep of the large culture with one job and then two, each from a plan file
 * written into a fresh temporary folder. Failures come back as text in the result, and the folder
 * is removed after either outcome.
 */
#include "bench/sweeps.h"

#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>

#include "sweep/local.h"
#include "sweep/output.h"
#include "sweep/plan.h"

namespace plasmosim::bench {

namespace {

double sweep_seconds(const std::filesystem::path& dir, int runs, int steps, unsigned jobs) {
  const std::filesystem::path file = dir / ("jobs" + std::to_string(jobs) + ".toml");
  {
    // The inner scope closes the stream, so the plan is flushed to disk before read_plan opens it.
    std::ofstream f(file);
    f << "base = \"" << PLASMOSIM_SOURCE_DIR << "/bench/large.par\"\n"
      << "output = \"out-jobs" << jobs << "\"\n"
      << "seeds = { from = 1, to = " << runs << " }\n";
    // With zero or fewer steps, Npas is not varied.
    if (steps > 0) f << "[vary]\nNpas = [" << steps << "]\n";
  }
  const sweep::Plan plan = sweep::read_plan(file.string());
  sweep::Output out(plan);
  sweep::LocalOptions opt;
  opt.jobs = jobs;
  // Reading the plan and constructing the output stay outside the measured time.
  const auto t0 = std::chrono::steady_clock::now();
  sweep::run_local(plan, out, opt);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

SweepTimes time_sweeps(int runs, int steps) {
  SweepTimes t;
  t.runs = runs;
  t.steps = steps;
  std::error_code ec;
  // mkdtemp overwrites the six X in place, hence a mutable string.
  std::string dir = (std::filesystem::temp_directory_path(ec) / "plasmosim-bench-XXXXXX").string();
  if (ec || !mkdtemp(dir.data())) {
    t.error = "no temporary folder";
    return t;
  }
  try {
    t.one = sweep_seconds(dir, runs, steps, 1);
    t.two = sweep_seconds(dir, runs, steps, 2);
    t.ok = true;
  } catch (const std::exception& e) {
    t.error = e.what();
  }
  // Passing ec keeps a failed removal from throwing and losing the timings.
  std::filesystem::remove_all(dir, ec);
  return t;
}

}  // namespace plasmosim::bench
