// plasmosim._core: sweep files made as `plasmosim sweep` makes them, for
// the experiment tools of the Python package (designs, sensitivity,
// calibration).
#include <nanobind/nanobind.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <thread>
#include <tuple>
#include <vector>

#include "io/manifest.h"
#include "model/errors.h"
#include "params/memory.h"
#include "params/param_files.h"
#include "run/observers.h"
#include "sweep/local.h"
#include "sweep/output.h"
#include "sweep/plan.h"
#include "sweep/records.h"
#include "sweep/run.h"
#include "sweep/stats.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace plasmosim::python {

namespace {

// Runs `work` in a thread of its own without the GIL, while this thread,
// holding the GIL only for a moment every 0.1 s, looks for signals and
// calls `poll` (the sweep's progress).  A KeyboardInterrupt, or an
// exception of `poll`, sets `cancel`, so that the runs under way end after
// their step, and is raised once `work` has returned; an error of `work`
// is passed on.
template <class Work, class Poll>
void run_watching_signals(std::atomic<bool>& cancel, Work&& work, Poll&& poll) {
  std::atomic<bool> done{false};
  std::exception_ptr error;
  bool interrupted = false;
  {
    nb::gil_scoped_release release;
    std::thread worker([&] {
      try {
        work();
      } catch (...) {
        error = std::current_exception();
      }
      done.store(true);
    });
    while (!done.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (done.load() || interrupted) continue;
      nb::gil_scoped_acquire acquire;
      try {
        if (PyErr_CheckSignals() != 0) throw nb::python_error();
        poll();
      } catch (nb::python_error& e) {
        e.restore();
        interrupted = true;
        cancel.store(true);
      }
    }
    worker.join();
  }
  if (interrupted) throw nb::python_error();
  if (error) std::rethrow_exception(error);
}

// Reads the sweep file, makes its missing runs `jobs` at a time and writes
// the summary and the statistics, as `plasmosim sweep --jobs N` does.  The
// runs go on in threads of their own while this thread, holding the GIL
// only for a moment every 0.1 s, looks for signals: a KeyboardInterrupt
// ends the runs under way after their step (they are made again next time)
// and is raised once they have ended.
nb::dict run_sweep_file(const std::string& path, unsigned jobs, int threads) {
  const sweep::Plan plan = sweep::read_plan(path);
  sweep::Output out(plan);
  sweep::drop_stale_records(plan, out);
  std::atomic<bool> cancel{false};
  sweep::LocalOptions opt;
  opt.jobs = std::max(1u, jobs);
  opt.threads = threads;
  opt.cancel = &cancel;
  sweep::Outcome oc;
  run_watching_signals(
      cancel, [&] { oc = sweep::run_local(plan, out, opt); }, [] {});
  sweep::write_stats(plan, out);
  sweep::write_records(plan, out);
  nb::dict d;
  d["total"] = oc.total;
  d["before"] = oc.before;
  d["made"] = oc.made;
  d["stopped"] = oc.stopped;
  d["interrupted"] = oc.interrupted;
  d["output"] = plan.output;
  return d;
}

using Row = std::vector<std::pair<std::string, std::string>>;

// What the Python package keeps of a run: how it ended (end reason, end
// step, the reason of a stop), the population at the end, the peak of the
// parasitaemia, the wall time and the record as its CSV's text.
using RunOut =
    std::tuple<std::string, int32_t, std::string, int32_t, int32_t, int32_t, int32_t, int32_t, double, std::string>;

// Ends a run after step `after`, or after the step under way once `cut`
// (the pool's flag) is set.
struct StopAfter : Observer {
  int32_t after = -1;
  const std::atomic<bool>* cut = nullptr;
  std::atomic<bool> flag{false};
  void on_step(const State&, int32_t step) override {
    if ((after >= 0 && step >= after) || cut->load()) flag = true;
  }
};

// The runs of a sweep made in this process by the pool `plasmosim sweep`
// uses: run k is row runs[k].first of overrides over a parameter text with
// seed runs[k].second, made as a sweep makes it (sweep::run_one), `jobs` at
// a time, its record kept in memory; with `steps` 1 or more, only its first
// `steps` steps (a run ended there has end reason "").  Every row is read
// before any run starts (ParameterError).  `progress` (may be None) is
// called with the number of runs ended whenever it grows.  Returns the runs
// in order.
std::vector<RunOut> run_runs(const std::string& text, const std::string& file, const std::vector<Row>& rows,
                             const std::vector<std::pair<size_t, uint64_t>>& runs, unsigned jobs, int threads,
                             int32_t steps, const nb::object& progress) {
  std::vector<ParamSet> sets;
  sets.reserve(rows.size());
  for (const Row& r : rows) {
    sets.push_back(read_params(text, file, Overrides(r.begin(), r.end())));
    check_memory(sets.back());
  }
  for (const auto& [row, seed] : runs)
    if (row >= rows.size()) throw nb::index_error("run_runs: a run of a row that is not there");
  if (steps == 0 || steps < -1) throw nb::value_error("steps: 1 or more (or -1: every step)");
  std::vector<RunOut> out(runs.size());
  std::atomic<bool> cancel{false};
  std::atomic<size_t> ended{0};
  size_t shown = 0;
  sweep::PoolOptions opt;
  opt.jobs = std::max(1u, jobs);
  opt.cancel = &cancel;
  opt.progress = [&](size_t made, size_t, double) { ended.store(made); };
  auto poll = [&] {
    const size_t now = ended.load();
    if (progress.is_none() || now == shown) return;
    shown = now;
    progress(now);
  };
  run_watching_signals(
      cancel,
      [&] {
        sweep::run_pool(runs.size(), opt, [&](size_t k, Observer& watch, const std::atomic<bool>& cut) {
          const Params& p = sets[runs[k].first].p;
          sweep::CsvText csv;
          StopAfter stop;
          stop.after = steps;
          stop.cut = &cut;
          Fanout chain{&watch, &stop};
          sweep::Result r = sweep::run_one(p, runs[k].second, csv, &chain, &stop.flag, threads);
          std::string why = end_reason(r.kind);
          // Ended by `steps`, not by the sweep: made (for the pool), and
          // complete when that was its last step.
          if (r.kind == EndKind::Interrupted && !cut.load()) {
            r.kind = EndKind::Completed;
            why = r.end_step < p.Npas ? "" : end_reason(r.kind);
          }
          out[k] = RunOut{std::move(why), r.end_step,    std::move(r.reason), r.Npt,          r.Ninft,
                          r.Nfreep,       r.peak_Iperci, r.peak_step,         r.wall_seconds, std::move(csv.text)};
          return r;
        });
      },
      poll);
  poll();
  return out;
}

}  // namespace

void add_sweep_functions(nb::module_& m) {
  m.def("run_sweep_file", &run_sweep_file, "path"_a, "jobs"_a, "threads"_a,
        "Makes the missing runs of a sweep file `jobs` at a time (each on `threads` threads, 0: as the lattice "
        "size says) and writes runs.csv and stats.csv, as `plasmosim sweep` does; returns the counts.");
  m.def("run_runs", &run_runs, "text"_a, "file"_a, "rows"_a, "runs"_a, "jobs"_a, "threads"_a, "steps"_a = -1,
        "progress"_a = nb::none(),
        "Runs (row, seed) over rows of overrides, `jobs` at a time in the pool of `plasmosim sweep`, each as a "
        "sweep makes it; returns (end reason, end step, stop reason, Npt, Ninft, Nfreep, peak Iperci, peak step, "
        "wall seconds, CSV text) run by run.");
}

}  // namespace plasmosim::python
