// `plasmosim sweep SWEEPFILE [--jobs N] [--quiet]`: the runs of a sweep file
// on this machine; with --shard I/N only shard I of N of them.  --slurm
// writes the job array that makes every shard on a Slurm cluster, --submit
// submits it, --status shows what the output folder holds, --merge rebuilds
// its runs.csv.
#pragma once
#include <CLI/CLI.hpp>
#include <memory>
#include <string>

#include "sweep/local.h"
#include "sweep/slurm.h"

namespace plasmosim::sweep {

// The exit status of --submit when sbatch refuses the job or cannot run.
inline constexpr int kExitSubmitRefused = 4;
// The exit status of --status when runs are missing.
inline constexpr int kExitRunsMissing = 1;

struct SweepCommand {
  CLI::App* sub = nullptr;
  std::string file;
  unsigned jobs = 0;  // 0: one per core
  bool quiet = false;
  std::string shard;  // "I/N"
  bool slurm = false, submit = false, status = false, merge = false;
  SlurmJob job;
  std::string argv0;
  bool chosen() const { return sub && sub->parsed(); }
  int run();

 private:
  int run_slurm();
  int run_status();
  int run_merge();
};

// Adds the sweep subcommand to the program's command line.
std::unique_ptr<SweepCommand> add_sweep_command(CLI::App& app);

// What ends a sweep on the terminal: the counts, where the summary is, and
// the exit status (0; 1 when a run was stopped by a failed check of the
// model; 128 + the signal when interrupted).  `what` names the runs
// ("sweep", "sweep shard 1/4").
int report_outcome(const Outcome& oc, const Output& out, bool quiet, int signal, const std::string& what = "sweep");

}  // namespace plasmosim::sweep
