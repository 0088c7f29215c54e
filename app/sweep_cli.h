// `plasmosim sweep SWEEPFILE [--jobs N] [--quiet]`: the runs of a sweep file
// on this machine.
#pragma once
#include <CLI/CLI.hpp>
#include <memory>
#include <string>

#include "sweep/local.h"

namespace plasmosim::sweep {

struct SweepCommand {
  CLI::App* sub = nullptr;
  std::string file;
  unsigned jobs = 0;  // 0: one per core
  bool quiet = false;
  bool chosen() const { return sub && sub->parsed(); }
  int run();
};

// Adds the sweep subcommand to the program's command line.
std::unique_ptr<SweepCommand> add_sweep_command(CLI::App& app);

// What ends a sweep on the terminal: the counts, where the summary is, and
// the exit status (0; 1 when a run was stopped by a failed check of the
// model; 128 + the signal when interrupted).
int report_outcome(const Outcome& oc, const Output& out, bool quiet, int signal);

// SIGINT and SIGTERM set `cancel` instead of ending the program; a second
// one ends it at once.  caught_signal(): the number of the last one, or 0.
void catch_signals(std::atomic<bool>* cancel);
void release_signals();
int caught_signal();

}  // namespace plasmosim::sweep
