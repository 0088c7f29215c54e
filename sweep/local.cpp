/*
 * Runs a sweep's pending runs on a pool of threads and shows their joint progress. run_local asks
 * the Output which runs are left and hands run_pool a callback that reads the parameters, makes
 * the run and records it. Workers claim run numbers under one mutex, while the calling thread only
 * reports progress and waits. A cancel flag from the caller and the pool's own abort flag both
 * stop new claims and reach the runs under way through Watch.
 */
#include "sweep/local.h"

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "io/csv.h"
#include "model/errors.h"
#include "params/memory.h"
#include "params/param_files.h"
#include "run/observers.h"
#include "run/progress.h"

namespace plasmosim::sweep {

std::string progress_text(size_t done, size_t total, size_t running, double elapsed, double left) {
  std::string t = "runs " + std::to_string(done) + "/" + std::to_string(total);
  if (running > 0) t += "  running " + std::to_string(running);
  t += "  elapsed " + clock_text(elapsed);
  if (left >= 0) t += "  left " + clock_text(left);
  return t;
}

SweepProgress::SweepProgress(std::FILE* out, int width, size_t total, size_t before)
    : line_(out, width), total_(total), before_(before), t0_(std::chrono::steady_clock::now()) {}

void SweepProgress::show(size_t made, size_t running, double running_part) {
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0_).count();
  // The time left from the pace so far, counting the steps of the runs
  // under way.
  const double work = static_cast<double>(made) + running_part;
  // Runs complete from an earlier start are kept out of the pace. With 64 runs, 12 of them before,
  // 10 made and 3.0 under way after 26 s, work is 13 and (52 - 13) * 26 / 13 leaves 78 s.
  const double left = work > 0 && elapsed > 0 ? (static_cast<double>(total_ - before_) - work) * elapsed / work : -1.0;
  line_.show(progress_text(before_ + made, total_, running, elapsed, left));
}

void SweepProgress::clear() { line_.clear(); }

namespace {

// Follows one run for the progress line, and ends it after its step when
// the sweep is cancelled or given up (Cancel's watched flags).
struct Watch : Cancel {
  std::atomic<double>* part;
  void on_step(const State& S, int32_t step) override {
    // Step 25 of 100 stores 0.25. Relaxed order is enough, since the number is only displayed and
    // guards no other data.
    if (S.Npas > 0) part->store(static_cast<double>(step) / S.Npas, std::memory_order_relaxed);
    Cancel::on_step(S, step);
  }
};

}  // namespace

PoolOutcome run_pool(size_t count, const PoolOptions& opt, const PoolRun& make_run) {
  // Never more threads than runs, and at least one: 8 jobs for 3 runs give 3, and an empty sweep
  // gets one worker that returns at once.
  const unsigned jobs = std::max(1u, std::min<unsigned>(opt.jobs, static_cast<unsigned>(std::max<size_t>(count, 1))));

  std::mutex mu;
  std::condition_variable cv;
  size_t next = 0, made = 0, stopped = 0;
  bool interrupted = false;
  std::exception_ptr error;  // the first error of a run (an output that cannot be written)
  std::atomic<bool> abort{false};
  std::vector<std::atomic<double>> parts(jobs);
  std::vector<char> busy(jobs, 0);
  auto cancelled = [&] { return abort.load() || (opt.cancel && opt.cancel->load()); };

  auto worker = [&](unsigned slot) {
    for (;;) {
      size_t k;
      {
        std::lock_guard<std::mutex> g(mu);
        // Checked and claimed under one lock, so no index is handed out twice.
        if (next >= count || cancelled()) return;
        k = next++;
        busy[slot] = 1;
      }
      parts[slot].store(0.0);
      bool ok = true, stop = false, cut = false;
      try {
        Watch watch;
        watch.part = &parts[slot];
        watch.watch = {opt.cancel, &abort};
        const Result r = make_run(k, watch, watch.flag);
        cut = r.kind == EndKind::Interrupted;
        stop = r.kind == EndKind::Stopped;
      } catch (...) {
        ok = false;
        abort.store(true);
        std::lock_guard<std::mutex> g(mu);
        // Later errors are dropped.
        if (!error) error = std::current_exception();
      }
      {
        std::lock_guard<std::mutex> g(mu);
        busy[slot] = 0;
        // A run the model stopped counts in both totals; one cut short or failed counts in
        // neither.
        if (ok && !cut) ++made;
        if (ok && stop) ++stopped;
        if (cut) interrupted = true;
      }
      cv.notify_all();
    }
  };

  std::vector<std::thread> threads;
  for (unsigned s = 0; s < jobs; ++s) threads.emplace_back(worker, s);
  {
    std::unique_lock<std::mutex> lk(mu);
    for (;;) {
      size_t running = 0;
      double part = 0;
      for (unsigned s = 0; s < jobs; ++s)
        if (busy[s]) ++running, part += parts[s].load();
      if (opt.progress) opt.progress(made, running, part);
      const bool idle = running == 0;
      const bool no_more = next >= count || cancelled();
      if (idle && no_more) break;
      // Setting the cancel flag notifies nobody, so the timeout is what gets it noticed here. A
      // spurious wake only recomputes the counts.
      cv.wait_for(lk, std::chrono::milliseconds(200));
    }
  }
  // After the joins, error and the counts can be read without the lock.
  for (auto& t : threads) t.join();
  if (error) std::rethrow_exception(error);
  PoolOutcome oc;
  oc.made = made;
  oc.stopped = stopped;
  // Cancelling between runs cuts none short, hence the made < count test; a cancel after the last
  // run ended is no interruption.
  oc.interrupted = interrupted || (opt.cancel && opt.cancel->load() && made < count);
  return oc;
}

Outcome run_local(const Plan& plan, Output& out, const LocalOptions& opt) {
  const std::vector<size_t> todo = out.pending();
  Outcome oc;
  oc.total = out.total();
  oc.before = oc.total - todo.size();
  PoolOptions po;
  po.jobs = opt.jobs;
  po.cancel = opt.cancel;
  if (opt.progress)
    po.progress = [&](size_t made, size_t running, double part) { opt.progress->show(made, running, part); };
  PoolOutcome p;
  try {
    p = run_pool(todo.size(), po, [&](size_t k, Observer& watch, const std::atomic<bool>& cut) {
      const Run& run = plan.runs[todo[k]];
      const ParamSet ps = read_params(plan.base_text, plan.base, run.overrides);
      check_memory(ps);
      auto csv = std::make_unique<CsvWriter>(out.part_path(run));
      Result r = run_one(ps.p, run.seed, *csv, &watch, &cut, opt.threads);
      // The writer must be gone before finish moves its file into place.
      csv.reset();
      // An interrupted run gets no row, so it stays pending for the next start.
      if (r.kind != EndKind::Interrupted) out.finish(run, ps, r);
      return r;
    });
  } catch (...) {
    if (opt.progress) opt.progress->clear();
    // Writes out rows of finished runs that the summary's rate limit may have held back.
    out.flush();
    throw;
  }
  if (opt.progress) opt.progress->clear();
  out.flush();
  oc.made = p.made;
  oc.stopped = p.stopped;
  oc.interrupted = p.interrupted;
  return oc;
}

}  // namespace plasmosim::sweep
