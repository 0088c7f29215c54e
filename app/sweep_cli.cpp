/*
 * Defines the sweep subcommand and carries it out. Parsing the command line fills the fields of
 * one SweepCommand, and its run() then chooses a single way to go on: show the status, merge,
 * write or submit a Slurm job array, or make the runs on this machine. Each way reads the plan
 * afresh from the sweep file, and a run's place in that plan is what ties results, shards and
 * array tasks together. Problems are thrown as exceptions and become a message and an exit status
 * at the end of run(), apart from a refused submission, which run_slurm reports itself.
 */
#include "app/sweep_cli.h"
#include "app/standard_output.h"
#include "app/threads.h"
#include "app/whole_number.h"
#include "run/signals.h"

#include <unistd.h>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include "model/errors.h"
#include "run/progress.h"
#include "run/session.h"
#include "sweep/output.h"
#include "sweep/plan.h"
#include "sweep/records.h"
#include "sweep/stats.h"

namespace plasmosim::sweep {

// The options keep references to the fields of *c and write to them during app.parse. The object
// therefore lives on the heap, where its address stays the same when the pointer is returned, and
// the caller has to keep it until parsing is over and run() has returned.
std::unique_ptr<SweepCommand> add_sweep_command(CLI::App& app) {
  auto c = std::make_unique<SweepCommand>();
  c->sub = app.add_subcommand("sweep",
                              "make every run of a sweep file (TOML: base parameter file, varied "
                              "parameters, seeds, output folder), N at a time");
  c->sub->add_option("SWEEPFILE", c->file, "the sweep file")->required();
  // 0 cannot be typed, which leaves it free to mean "not given": run() then takes the number of
  // cores.
  c->sub->add_option("--jobs,-j", c->jobs, "runs at a time (default: one per core)")
      ->transform(positive_number<unsigned>());
  c->sub->add_flag("--quiet", c->quiet, "no progress or closing lines");
  auto* shard = c->sub->add_option("--shard", c->shard,
                                   "make only shard I (from 0) of N: the runs whose place in the "
                                   "sweep is I modulo N (e.g. 2/8)");
  auto* slurm = c->sub->add_flag("--slurm", c->slurm,
                                 "write OUTPUT/slurm/sweep.sbatch: a Slurm job array, one shard "
                                 "of the runs per task");
  auto* submit = c->sub->add_flag("--submit", c->submit,
                                  "with --slurm: write the script and submit it with sbatch "
                                  "(only the tasks with runs missing); prints the job id");
  auto* status = c->sub->add_flag("--status", c->status,
                                  "show the runs done, missing and stopped, and the shards "
                                  "with runs missing");
  auto* merge = c->sub->add_flag("--merge", c->merge,
                                 "rebuild OUTPUT/runs.csv from the shards' parts and the runs "
                                 "in place");
  auto* group = c->sub->add_option_group("slurm", "options of --slurm");
  group
      ->add_option("--tasks", c->job.tasks,
                   "array tasks, i.e. shards (default: one per cpus-per-task runs, at most "
                   "1000)")
      ->transform(positive_number<size_t>());
  group->add_option("--partition", c->job.partition, "the partition to run in");
  group->add_option("--time", c->job.time, "time limit of a task (as sbatch --time takes it)");
  group
      ->add_option("--cpus-per-task", c->job.cpus_per_task,
                   "cores of a task, each making one run at a time "
                   "(--jobs; default 1)")
      ->transform(positive_number<unsigned>());
  group->add_option("--mem", c->job.mem, "memory of a task (as sbatch --mem takes it)");
  group
      ->add_option("--array-max", c->job.array_max,
                   "tasks running at once (default: as many as the cluster "
                   "gives)")
      ->transform(positive_number<size_t>());
  // Makes the modes exclude one another, so that --merge with --status or --shard with --slurm is
  // a parse error. The one pair let through is --submit with --slurm, as submitting includes
  // writing the script. CLI11 applies an exclusion in both directions, so --submit need not stand
  // in the inner list.
  for (auto* o : {slurm, submit, status, merge, shard})
    for (auto* p : {slurm, status, merge, shard})
      if (o != p && !(o == submit && p == slurm)) o->excludes(p);
  return c;
}

// Prints the closing lines and chooses the exit status. An interruption outranks stopped runs,
// since the sweep is not finished then: 128 plus the signal's number, so 143 for SIGTERM (15), or
// 130 when no signal is known. --quiet silences the lines and leaves the status alone.
int report_outcome(const Outcome& oc, const Output& out, bool quiet, int signal, const std::string& what) {
  if (!quiet) {
    std::fprintf(stderr, "%s: %zu of %zu runs complete (%zu made now, %zu from before); summary in %s\n", what.c_str(),
                 oc.before + oc.made, oc.total, oc.made, oc.before, out.summary_path().c_str());
    if (oc.stopped > 0)
      std::fprintf(stderr, "sweep: %zu run%s stopped by a failed check of the model (end_reason \"stopped\")\n",
                   oc.stopped, oc.stopped == 1 ? "" : "s");
    if (oc.interrupted) std::fprintf(stderr, "sweep interrupted; start it again to make the remaining runs\n");
  }
  if (oc.interrupted) return signal > 0 ? 128 + signal : 130;
  return oc.stopped > 0 ? kExitStopped : 0;
}

namespace {

// A folder the nodes of a cluster do not share as a rule.
bool node_local(const std::string& path) {
  std::error_code ec;
  // Follows symbolic links in the part of the path that exists, so a folder linked into /tmp is
  // recognised too. If that fails, the path is only tidied as text.
  std::string p = std::filesystem::weakly_canonical(std::filesystem::absolute(path), ec).string();
  if (ec) p = std::filesystem::absolute(path).lexically_normal().string();
  // The slash added to the prefix keeps /tmpfiles from matching /tmp; the folder itself is matched
  // by the plain comparison.
  for (const char* d : {"/tmp", "/var/tmp", "/dev/shm"})
    if (p == d || p.rfind(std::string(d) + "/", 0) == 0) return true;
  return false;
}

// Makes a path fit to paste into a shell command. A text of plain characters stays as it is;
// another goes into single quotes, inside which a quote has to be closed, escaped and opened
// again: it's becomes 'it'\''s'.
std::string quoted_arg(const std::string& s) {
  if (s.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-./=:+,") ==
      std::string::npos)
    return s;
  std::string o = "'";
  for (char c : s) o += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return o + "'";
}

}  // namespace

int SweepCommand::run_slurm() {
  const Plan plan = read_plan(file);
  std::string sbatch;
  if (submit) {
    // Looked up before the script is written, so that --submit on a machine without Slurm is
    // refused and leaves nothing behind.
    sbatch = find_on_path("sbatch");
    if (sbatch.empty())
      throw InputError(
          "--submit: sbatch is not on the PATH (no Slurm here?); write the script with --slurm alone "
          "and submit it where Slurm runs");
  }
  const SlurmScript script = slurm_script(plan, job, own_program(argv0));
  write_slurm_script(script);
  const std::string again = "plasmosim sweep " + quoted_arg(file);
  std::fprintf(stderr, "sweep: job array of %zu task%s (%zu runs, %u at a time in each task) written to %s\n",
               script.tasks, script.tasks == 1 ? "" : "s", plan.runs.size(), script.cpus_per_task, script.path.c_str());
  if (!submit) {
    std::fprintf(stderr, "sweep: submit it with: %s --slurm --submit   (or: sbatch %s)\n", again.c_str(),
                 quoted_arg(script.path).c_str());
    return 0;
  }
  // A warning and no refusal: the submission goes on, as some clusters may share such a folder.
  if (node_local(plan.output))
    std::fprintf(stderr,
                 "plasmosim: warning: the output folder %s is under a node's own temporary space, which the "
                 "cluster's machines do not share as a rule: each task would write its runs where the others and "
                 "this machine cannot see them\n",
                 std::filesystem::absolute(plan.output).lexically_normal().c_str());
  // One entry for each run, in the order of the plan; an entry without a value is a run still
  // missing.
  const auto results = merge_unless_held(plan);
  std::vector<size_t> tasks;
  size_t missing = 0;
  for (size_t k = 0; k < results.size(); ++k) {
    if (results[k]) continue;
    ++missing;
    const size_t t = k % script.tasks;
    if (tasks.empty() || tasks.back() < t) tasks.push_back(t);
  }
  std::sort(tasks.begin(), tasks.end());
  tasks.erase(std::unique(tasks.begin(), tasks.end()), tasks.end());
  // The first missing run puts its task in the list whatever the number, so an empty list means
  // that no run is missing.
  if (tasks.empty()) {
    std::fprintf(stderr, "sweep: all %zu runs are complete; nothing to submit\n", plan.runs.size());
    return 0;
  }
  const std::string spec = array_spec(tasks, script.array_max);
  std::string id;
  try {
    // The qualified name is needed: inside this class a bare submit is the flag of --submit.
    id = sweep::submit(sbatch, script.path, spec);
  } catch (const SubmitError& e) {
    std::fprintf(stderr, "plasmosim: %s\n", e.what());
    return kExitSubmitRefused;
  }
  // The job id stands alone on standard output, so a script can capture it; the explanation goes
  // to standard error.
  std::printf("%s\n", id.c_str());
  std::fflush(stdout);
  std::fprintf(stderr,
               "sweep: submitted job %s: task%s %s of %zu, for %zu missing run%s; follow it with: %s --status\n",
               id.c_str(), tasks.size() == 1 ? "" : "s", spec.c_str(), script.tasks, missing, missing == 1 ? "" : "s",
               again.c_str());
  return 0;
}

// Reports without making or merging a run. The exit status answers too: 0 when nothing is missing,
// kExitRunsMissing otherwise, so a script can test it without reading the text.
int SweepCommand::run_status() {
  const Plan plan = read_plan(file);
  std::error_code ec;
  // With the error code given, a folder that cannot be examined counts as absent instead of
  // throwing, and every run is then reported missing.
  if (!std::filesystem::is_directory(plan.output, ec)) {
    std::printf("%s: %zu runs: 0 done, %zu missing (no output folder %s yet)\n", file.c_str(), plan.runs.size(),
                plan.runs.size(), plan.output.c_str());
    return kExitRunsMissing;
  }
  // --tasks sets the number of shards to report by; without it the number comes from the script in
  // the output folder. If no shards are known, the advice below is to start the sweep directly.
  const size_t tasks = job.tasks > 0 ? job.tasks : script_tasks(plan.output);
  const SweepStatus st = sweep_status(plan, tasks);
  std::printf("%s: %zu runs: %zu done", file.c_str(), st.total, st.done);
  if (st.stopped > 0) std::printf(" (%zu stopped by a failed check of the model)", st.stopped);
  std::printf(", %zu missing", st.missing.size());
  if (st.growing > 0) std::printf(" (%zu under way or cut short)", st.growing);
  std::printf("\n");
  const std::string again = "plasmosim sweep " + quoted_arg(file);
  if (st.shards > 0 && !st.unfinished.empty()) {
    std::printf("shards of %zu: %zu with runs missing\n", st.shards, st.unfinished.size());
    for (const auto& s : st.unfinished) {
      std::printf("  task %zu: %zu of %zu runs missing, ", s.index, s.missing.size(), s.runs);
      if (s.attempts == 0)
        std::printf("never started:");
      else
        std::printf("started %zu time%s, never finished:", s.attempts, s.attempts == 1 ? "" : "s");
      // At most five runs are named for a task. Places count from 0 inside the program and from 1
      // for the reader, so place 10 is shown as run 11; task numbers stay counted from 0.
      for (size_t k = 0; k < s.missing.size() && k < 5; ++k)
        std::printf(" run %zu (%s)", s.missing[k] + 1, plan.runs[s.missing[k]].id.c_str());
      if (s.missing.size() > 5) std::printf(" ...");
      std::printf("\n");
    }
    std::printf("submit them again: %s --slurm --submit\n", again.c_str());
  } else if (!st.missing.empty()) {
    std::printf("make them: %s\n", again.c_str());
  }
  return st.missing.empty() ? 0 : kExitRunsMissing;
}

int SweepCommand::run_merge() {
  const Plan plan = read_plan(file);
  std::error_code ec;
  if (!std::filesystem::is_directory(plan.output, ec)) throw InputError(plan.output + ": no output folder to merge");
  // Alone in the folder: the parts folded into runs.csv, and the
  // statistics; while shards write there, runs.csv alone.
  std::unique_ptr<Output> out;
  try {
    // An InputError here is taken to mean that another sweep holds the folder and leaves out null;
    // other exceptions go on to run().
    out = std::make_unique<Output>(plan);
  } catch (const InputError&) {}
  size_t done = 0;
  if (out) {
    write_stats(plan, *out);
    write_records(plan, *out);
    done = out->complete();
  } else {
    // Adds 1 for each entry that holds a result.
    for (const auto& r : merge_unless_held(plan)) done += r.has_value();
  }
  std::fprintf(stderr, "sweep: %zu of %zu runs complete; summary in %s/runs.csv%s\n", done, plan.runs.size(),
               plan.output.c_str(), out ? "" : " (another sweep is writing to the folder: statistics not written)");
  // A merge that finds runs missing has still done its work and gives 0, unlike run_status.
  return 0;
}

int SweepCommand::run() {
  try {
    // --submit alone is enough: it implies --slurm, and this has to be settled before the test
    // below.
    if (submit) slurm = true;
    if (!slurm) {
      // --tasks is let through with --status, which uses it as the number of shards. The first
      // other Slurm option found without --slurm is named in the refusal, instead of being
      // ignored.
      const bool tasks_ok = status;
      for (const auto& [given, name] :
           std::initializer_list<std::pair<bool, const char*>>{{job.tasks > 0 && !tasks_ok, "--tasks"},
                                                               {!job.partition.empty(), "--partition"},
                                                               {!job.time.empty(), "--time"},
                                                               {job.cpus_per_task > 0, "--cpus-per-task"},
                                                               {!job.mem.empty(), "--mem"},
                                                               {job.array_max > 0, "--array-max"}})
        if (given) throw InputError(std::string(name) + " is an option of --slurm");
    }
    std::optional<Shard> part;
    if (!shard.empty()) part = parse_shard(shard);
    if (status) return close_standard_output(run_status());
    // Not passed through close_standard_output like its neighbours, because run_merge reports on
    // standard error.
    if (merge) return run_merge();
    if (slurm) return close_standard_output(run_slurm());
    const Plan plan = read_plan(file);
    // A null pointer stands for the whole sweep. part is declared earlier and so outlives out,
    // which is given its address.
    Output out(plan, part ? &*part : nullptr);
    drop_stale_records(plan, out);
    unsigned n = jobs;
    // hardware_concurrency may return 0 when the number of cores is unknown; max keeps at least
    // one job.
    if (n == 0) n = std::max(1u, std::thread::hardware_concurrency());
    // The runs share the cores: each computes in one thread unless told
    // otherwise (the numbers are the same either way).
    int threads = threads_from_environment();
    // 0 means that the environment sets no number. With 8 jobs each run then gets one thread,
    // while a single job keeps 0 and leaves the choice open.
    if (threads == 0 && n > 1) threads = 1;
    std::unique_ptr<SweepProgress> progress;
    if (progress_wanted(STDERR_FILENO, quiet))
      progress = std::make_unique<SweepProgress>(stderr, terminal_width(STDERR_FILENO), out.total(), out.complete());
    std::atomic<bool> cancel{false};
    // The signals are tied to a local flag, so they are released below whether run_local returns
    // or throws, before cancel goes out of scope.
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
    // The statistics need every run of a combination: a shard leaves them
    // to --merge or the next sweep without --shard.
    if (!part) {
      write_stats(plan, out);
      write_records(plan, out);
    }
    // The caught signal is still known after the release, and report_outcome turns it into the
    // exit status.
    return report_outcome(oc, out, quiet, caught_signal(), part ? "sweep shard " + part->text() : "sweep");
  } catch (const std::exception&) {
    // What the memory check of each run's tables could not foresee.
    const Failure f = failure_of(std::current_exception(), "plasmosim",
                                 file + ": a run needs more memory than this machine gives it");
    std::fprintf(stderr, "%s\n", f.text.c_str());
    return f.status;
  }
}

}  // namespace plasmosim::sweep
