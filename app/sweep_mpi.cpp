// plasmosim-mpi: the runs of a sweep file spread over the ranks of an MPI job.
//
//   mpirun -n K plasmosim-mpi sweep SWEEPFILE [--quiet]
//
// Rank 0 reads the sweep file and the base file, hands the runs out one at
// a time to the other ranks as they become free, and writes everything into
// the output folder exactly as `plasmosim sweep` does.  The other ranks get
// the two files' contents from rank 0 and send each run's result and CSV
// back, so they need no access to the files or the folder.  With one rank,
// rank 0 makes the runs itself.
#include <mpi.h>

#include <unistd.h>
#include <CLI/CLI.hpp>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <thread>

#include "app/standard_output.h"
#include "app/sweep_cli.h"
#include "app/threads.h"
#include "model/errors.h"
#include "params/memory.h"
#include "params/param_files.h"
#include "run/observers.h"
#include "run/progress.h"
#include "run/session.h"
#include "run/signals.h"
#include "sweep/local.h"
#include "sweep/output.h"
#include "sweep/plan.h"
#include "sweep/records.h"
#include "sweep/run.h"
#include "sweep/stats.h"

using namespace plasmosim;
using namespace plasmosim::sweep;

namespace {

enum Tag : int { kRun = 1, kDone = 2, kResult = 3 };

void send_text(const std::string& s, int to, int tag) {
  if (s.size() > static_cast<size_t>(INT_MAX)) throw InputError("a message of more than 2 GB cannot be sent");
  MPI_Send(s.data(), static_cast<int>(s.size()), MPI_CHAR, to, tag, MPI_COMM_WORLD);
}

std::string recv_text(int from, int tag, MPI_Status* st = nullptr) {
  MPI_Status probe;
  MPI_Probe(from, tag, MPI_COMM_WORLD, &probe);
  int n = 0;
  MPI_Get_count(&probe, MPI_CHAR, &n);
  std::string s(static_cast<size_t>(n), '\0');
  MPI_Recv(s.data(), n, MPI_CHAR, probe.MPI_SOURCE, probe.MPI_TAG, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
  if (st) *st = probe;
  return s;
}

// Rank 0's text to all: sent only by rank 0, returned on every rank.
std::string broadcast(const std::string& s) {
  uint64_t n = s.size();
  MPI_Bcast(&n, 1, MPI_UINT64_T, 0, MPI_COMM_WORLD);
  std::string out = s;
  out.resize(n);
  for (uint64_t at = 0; at < n;) {
    const int chunk = static_cast<int>(std::min<uint64_t>(n - at, 1u << 30));
    MPI_Bcast(out.data() + at, chunk, MPI_CHAR, 0, MPI_COMM_WORLD);
    at += static_cast<uint64_t>(chunk);
  }
  return out;
}

// A result message: the run's number, the length of its result, the result,
// then the CSV.
std::string result_message(uint64_t index, const Result& r, const std::string& csv) {
  const std::string enc = encode_result(r);
  return std::to_string(index) + "\n" + std::to_string(enc.size()) + "\n" + enc + csv;
}

void read_message(const std::string& m, const Plan& plan, uint64_t& index, Result& r, std::string& csv) {
  const size_t a = m.find('\n');
  const size_t b = a == std::string::npos ? a : m.find('\n', a + 1);
  if (b == std::string::npos) throw InputError("a run's result arrived damaged");
  index = std::stoull(m.substr(0, a));
  const size_t len = std::stoull(m.substr(a + 1, b - a - 1));
  if (index >= plan.runs.size() || len > m.size() - b - 1) throw InputError("a run's result arrived damaged");
  r = decode_result(m.substr(b + 1, len));
  csv = m.substr(b + 1 + len);
}

void worker(const Plan& plan, std::atomic<bool>& cancel, int threads) {
  for (;;) {
    uint64_t index = 0;
    MPI_Status st;
    MPI_Recv(&index, 1, MPI_UINT64_T, 0, MPI_ANY_TAG, MPI_COMM_WORLD, &st);
    if (st.MPI_TAG == kDone) return;
    if (index >= plan.runs.size()) throw InputError("rank 0 asked for a run the sweep does not have");
    const Run& run = plan.runs[index];
    const ParamSet ps = read_params(plan.base_text, plan.base, run.overrides);
    check_memory(ps);
    CsvText csv;
    // Ends the run after its step when the job is cancelled.
    Cancel c;
    c.watch = {&cancel};
    const Result r = run_one(ps.p, run.seed, csv, &c, &c.flag, threads);
    send_text(result_message(index, r, csv.text), 0, kResult);
  }
}

Outcome coordinate(const Plan& plan, Output& out, int ranks, SweepProgress* progress, std::atomic<bool>& cancel) {
  const std::vector<size_t> todo = out.pending();
  Outcome oc;
  oc.total = out.total();
  oc.before = oc.total - todo.size();
  size_t next = 0, active = 0;
  auto hand_out = [&](int to) {
    if (next < todo.size() && !cancel.load()) {
      uint64_t k = todo[next++];
      MPI_Send(&k, 1, MPI_UINT64_T, to, kRun, MPI_COMM_WORLD);
      ++active;
    } else {
      uint64_t none = 0;
      MPI_Send(&none, 1, MPI_UINT64_T, to, kDone, MPI_COMM_WORLD);
    }
  };
  for (int w = 1; w < ranks; ++w) hand_out(w);
  while (active > 0) {
    int ready = 0;
    MPI_Status st;
    MPI_Iprobe(MPI_ANY_SOURCE, kResult, MPI_COMM_WORLD, &ready, &st);
    if (!ready) {
      if (progress) progress->show(oc.made, active, 0.0);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    const std::string m = recv_text(st.MPI_SOURCE, kResult);
    --active;
    uint64_t index = 0;
    Result r;
    std::string csv;
    read_message(m, plan, index, r, csv);
    const Run& run = plan.runs[index];
    if (r.kind == EndKind::Interrupted) {
      oc.interrupted = true;
    } else {
      out.finish(run, read_params(plan.base_text, plan.base, run.overrides), r, &csv);
      ++oc.made;
      if (r.kind == EndKind::Stopped) ++oc.stopped;
    }
    hand_out(st.MPI_SOURCE);
  }
  if (progress) progress->clear();
  out.flush();
  if (cancel.load() && oc.before + oc.made < oc.total) oc.interrupted = true;
  return oc;
}

}  // namespace

// Only a std::bad_alloc of the command line's set-up, before the try below,
// can leave main; nothing has been written then.
int main(int argc, char** argv) {  // NOLINT(bugprone-exception-escape)
  // A file past the size limit (ulimit -f) is an output fault, not a signal.
  std::signal(SIGXFSZ, SIG_IGN);
  MPI_Init(&argc, &argv);
  int rank = 0, ranks = 1;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Comm_size(MPI_COMM_WORLD, &ranks);

  CLI::App app{"plasmosim-mpi: the runs of a plasmosim sweep file spread over the ranks of an MPI job"};
  app.require_subcommand(1);
  CLI::App* cmd = app.add_subcommand("sweep",
                                     "make every run of a sweep file; rank 0 hands the runs out to the "
                                     "other ranks and writes the output folder");
  std::string file;
  bool quiet = false;
  cmd->add_option("SWEEPFILE", file, "the sweep file")->required();
  cmd->add_flag("--quiet", quiet, "no progress or closing lines");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    int rc = 0;
    if (rank == 0) {
      std::ostringstream out;
      rc = app.exit(e, out);
      put_standard_output(out.str());
    } else {
      rc = e.get_exit_code();
    }
    MPI_Finalize();
    // Rank 0's --help went to standard output.
    if (rc == 0) return rank == 0 ? close_standard_output(0, "plasmosim-mpi") : 0;
    return 2;
  }

  // A rank is one run at a time on one core: its runs compute in one thread
  // unless told otherwise (the numbers are the same either way).
  int threads = threads_from_environment();
  if (threads == 0 && ranks > 1) threads = 1;
  std::atomic<bool> cancel{false};
  catch_signals(&cancel);
  int status = 0;
  try {
    // Rank 0 reads and checks everything first; the others wait for its word.
    std::unique_ptr<Plan> plan;
    std::unique_ptr<Output> out;
    std::string error;
    int failed = 0;  // the exit status when rank 0 cannot start the sweep
    if (rank == 0) {
      try {
        plan = std::make_unique<Plan>(read_plan(file));
        out = std::make_unique<Output>(*plan);
        drop_stale_records(*plan, *out);
      } catch (const InputError& e) {
        error = e.what();
        failed = kExitRefused;
      } catch (const OutputError& e) {
        error = e.what();
        failed = kExitOutputFault;
      }
    }
    MPI_Bcast(&failed, 1, MPI_INT, 0, MPI_COMM_WORLD);
    if (failed) {
      if (rank == 0) std::fprintf(stderr, "plasmosim-mpi: %s\n", error.c_str());
      release_signals();
      MPI_Finalize();
      return failed;
    }
    const std::string path = broadcast(rank == 0 ? plan->file : std::string());
    const std::string source = broadcast(rank == 0 ? plan->source : std::string());
    const std::string base_text = broadcast(rank == 0 ? plan->base_text : std::string());
    const std::string design_text = broadcast(rank == 0 ? plan->design_text : std::string());
    if (rank != 0) {
      plan = std::make_unique<Plan>(parse_plan(source, path, &base_text, &design_text));
      worker(*plan, cancel, threads);
    } else {
      std::unique_ptr<SweepProgress> progress;
      if (progress_wanted(STDERR_FILENO, quiet))
        progress =
            std::make_unique<SweepProgress>(stderr, terminal_width(STDERR_FILENO), out->total(), out->complete());
      Outcome oc;
      if (ranks == 1) {
        LocalOptions opt;
        opt.jobs = 1;
        opt.threads = threads;
        opt.progress = progress.get();
        opt.cancel = &cancel;
        oc = run_local(*plan, *out, opt);
      } else {
        oc = coordinate(*plan, *out, ranks, progress.get(), cancel);
      }
      write_stats(*plan, *out);
      write_records(*plan, *out);
      status = report_outcome(oc, *out, quiet, caught_signal());
    }
  } catch (const std::exception&) {
    const Failure f = failure_of(std::current_exception(), "plasmosim-mpi (rank " + std::to_string(rank) + ")",
                                 file + ": a run needs more memory than this machine gives it");
    std::fprintf(stderr, "%s\n", f.text.c_str());
    MPI_Abort(MPI_COMM_WORLD, f.status);
    return f.status;
  }
  release_signals();
  MPI_Finalize();
  return status;
}
