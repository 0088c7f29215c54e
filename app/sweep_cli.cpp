#include "app/sweep_cli.h"
#include "app/threads.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <unistd.h>

#include "model/errors.h"
#include "run/progress.h"
#include "sweep/output.h"
#include "sweep/plan.h"
#include "sweep/stats.h"

namespace plasmosim::sweep {

namespace {

std::atomic<bool>* g_cancel = nullptr;
volatile std::sig_atomic_t g_signal = 0;

extern "C" void on_sweep_signal(int sig) {
  g_signal = sig;
  if (g_cancel) g_cancel->store(true);
  std::signal(sig, SIG_DFL);
}

}  // namespace

void catch_signals(std::atomic<bool>* cancel) {
  g_cancel = cancel;
  g_signal = 0;
  std::signal(SIGINT, on_sweep_signal);
  std::signal(SIGTERM, on_sweep_signal);
}

int caught_signal() { return static_cast<int>(g_signal); }

void release_signals() {
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
}

std::unique_ptr<SweepCommand> add_sweep_command(CLI::App& app) {
  auto c = std::make_unique<SweepCommand>();
  c->sub = app.add_subcommand("sweep", "make every run of a sweep file (TOML: base parameter file, varied "
                                       "parameters, seeds, output folder), N at a time");
  c->sub->add_option("SWEEPFILE", c->file, "the sweep file")->required();
  c->sub->add_option("--jobs,-j", c->jobs, "runs at a time (default: one per core)")->check(CLI::PositiveNumber);
  c->sub->add_flag("--quiet", c->quiet, "no progress or closing lines");
  return c;
}

int report_outcome(const Outcome& oc, const Output& out, bool quiet, int signal) {
  if (!quiet) {
    std::fprintf(stderr, "sweep: %zu of %zu runs complete (%zu made now, %zu from before); summary in %s\n",
                 oc.before + oc.made, oc.total, oc.made, oc.before, out.summary_path().c_str());
    if (oc.stopped > 0)
      std::fprintf(stderr, "sweep: %zu run%s stopped by a failed check of the model (end_reason \"stopped\")\n",
                   oc.stopped, oc.stopped == 1 ? "" : "s");
    if (oc.interrupted) std::fprintf(stderr, "sweep interrupted; start it again to make the remaining runs\n");
  }
  if (oc.interrupted) return signal > 0 ? 128 + signal : 130;
  return oc.stopped > 0 ? 1 : 0;
}

int SweepCommand::run() {
  try {
    const Plan plan = read_plan(file);
    Output out(plan);
    unsigned n = jobs;
    if (n == 0) n = std::max(1u, std::thread::hardware_concurrency());
    // The runs share the cores: each computes in one thread unless told
    // otherwise (the numbers are the same either way).
    int threads = threads_from_environment();
    if (threads == 0 && n > 1) threads = 1;
    std::unique_ptr<SweepProgress> progress;
    if (progress_wanted(STDERR_FILENO, quiet))
      progress = std::make_unique<SweepProgress>(stderr, terminal_width(STDERR_FILENO), plan.runs.size(),
                                                        out.complete());
    std::atomic<bool> cancel{false};
    catch_signals(&cancel);
    LocalOptions opt;
    opt.jobs = n;
    opt.threads = threads;
    opt.progress = progress.get();
    opt.cancel = &cancel;
    Outcome oc;
    try {
      oc = run_local(plan, out, opt);
    } catch (...) {
      release_signals();
      throw;
    }
    release_signals();
    write_stats(plan, out);
    return report_outcome(oc, out, quiet, caught_signal());
  } catch (const InputError& e) {
    std::fprintf(stderr, "plasmosim: %s\n", e.what());
    return 2;
  } catch (const OutputError& e) {
    std::fprintf(stderr, "plasmosim: %s\n", e.what());
    return kExitOutputFault;
  }
}

}  // namespace plasmosim::sweep
