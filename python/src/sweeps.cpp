// plasmosim._core: sweep files made as `plasmosim sweep` makes them, for
// the experiment tools of the Python package (designs, sensitivity,
// calibration).
#include <nanobind/nanobind.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "io/manifest.h"
#include "model/errors.h"
#include "params/memory.h"
#include "params/param_files.h"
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

// Waits for `done` without the GIL, looking for signals every 0.1 s; true
// when one came (its exception is set, and `cancel` too).
bool wait_watching_signals(const std::atomic<bool>& done, std::atomic<bool>& cancel) {
  bool interrupted = false;
  while (!done.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (done.load() || interrupted) continue;
    nb::gil_scoped_acquire acquire;
    if (PyErr_CheckSignals() != 0) {
      interrupted = true;
      cancel.store(true);
    }
  }
  return interrupted;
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
  std::atomic<bool> cancel{false}, done{false};
  sweep::LocalOptions opt;
  opt.jobs = std::max(1u, jobs);
  opt.threads = threads;
  opt.cancel = &cancel;
  sweep::Outcome oc;
  std::exception_ptr error;
  bool interrupted = false;
  {
    nb::gil_scoped_release release;
    std::thread worker([&] {
      try {
        oc = sweep::run_local(plan, out, opt);
      } catch (...) {
        error = std::current_exception();
      }
      done.store(true);
    });
    interrupted = wait_watching_signals(done, cancel);
    worker.join();
  }
  if (interrupted) throw nb::python_error();
  if (error) std::rethrow_exception(error);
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

// Every row of overrides over a parameter text with every seed, `jobs` at a
// time, each run as a sweep makes it (sweep::run_one) with its record kept
// in memory: for evaluations whose files nobody wants.  Returns, row by row
// and seed by seed, how the run ended and its CSV text.  Every row is read
// before any run starts (ParameterError).
std::vector<std::pair<std::string, std::string>> run_rows(const std::string& text, const std::string& file,
                                                          const std::vector<Row>& rows,
                                                          const std::vector<uint64_t>& seeds, unsigned jobs,
                                                          int threads) {
  std::vector<ParamSet> sets;
  sets.reserve(rows.size());
  for (const Row& r : rows) {
    sets.push_back(read_params(text, file, Overrides(r.begin(), r.end())));
    check_memory(sets.back());
  }
  const size_t total = rows.size() * seeds.size();
  std::vector<std::pair<std::string, std::string>> out(total);
  std::atomic<size_t> next{0};
  std::atomic<bool> cancel{false}, done{false};
  std::exception_ptr error;
  std::mutex mu;
  bool interrupted = false;
  {
    nb::gil_scoped_release release;
    std::thread boss([&] {
      auto work = [&] {
        for (size_t k; !cancel.load() && (k = next.fetch_add(1)) < total;) {
          try {
            sweep::CsvText csv;
            const sweep::Result r =
                sweep::run_one(sets[k / seeds.size()].p, seeds[k % seeds.size()], csv, nullptr, &cancel, threads);
            out[k] = {end_reason(r.kind), std::move(csv.text)};
          } catch (...) {
            std::lock_guard<std::mutex> g(mu);
            if (!error) error = std::current_exception();
            cancel.store(true);
          }
        }
      };
      std::vector<std::thread> pool;
      for (unsigned j = 1; j < std::max(1u, jobs); ++j) pool.emplace_back(work);
      work();
      for (auto& t : pool) t.join();
      done.store(true);
    });
    interrupted = wait_watching_signals(done, cancel);
    boss.join();
  }
  if (interrupted) throw nb::python_error();
  if (error) std::rethrow_exception(error);
  return out;
}

}  // namespace

void add_sweep_functions(nb::module_& m) {
  m.def("run_sweep_file", &run_sweep_file, "path"_a, "jobs"_a, "threads"_a,
        "Makes the missing runs of a sweep file `jobs` at a time (each on `threads` threads, 0: as the lattice "
        "size says) and writes runs.csv and stats.csv, as `plasmosim sweep` does; returns the counts.");
  m.def("run_rows", &run_rows, "text"_a, "file"_a, "rows"_a, "seeds"_a, "jobs"_a, "threads"_a,
        "Every row of overrides with every seed, `jobs` at a time, as a sweep makes each run; returns "
        "(end reason, CSV text) row by row, seed by seed.");
}

}  // namespace plasmosim::python
