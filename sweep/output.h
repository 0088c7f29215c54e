// The output folder of a sweep:
//
//   OUTPUT/runs/<run id>.csv                 the run's per-step CSV
//   OUTPUT/runs/<run id>.csv.manifest.json   how to repeat it, how it ended
//   OUTPUT/runs.csv                          one row per finished run
//   OUTPUT/parts/shard-I-of-N.<writer>.csv   the rows of one --shard process
//
// A run's CSV is written under a temporary name and moved into place when
// the run has ended; its summary row follows.  A run is complete when both
// its CSV and its row exist: a sweep started again over the same folder
// skips those and makes the rest.  The summary is rewritten whole to a
// temporary file and renamed over the old one, so a reader (or a crash)
// never sees half of it.
//
// Shards (--shard I/N) may write into one folder from several machines at
// once, over a file system whose locks cannot be trusted.  None of them
// writes a file another writes: a run's CSV grows under a name of its
// writer's own and is renamed into place (two shards making the same run
// rename the same bytes), and each shard process keeps its rows in a
// summary part of its own.  runs.csv is rebuilt from runs.csv and every
// part, one row per run whose CSV is in place, by each shard as it starts
// and ends, by --status and --merge, and by the next sweep.  A sweep without
// --shard holds the folder alone (OUTPUT/.lock, exclusive; shards hold it
// shared where the file system honours it): it folds the parts into
// runs.csv and removes them.
#pragma once
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "model/params.h"
#include "sweep/plan.h"
#include "sweep/run.h"

namespace plasmosim::sweep {

// The summary table.
std::string summary_header(const Plan& plan);
std::string summary_row(const Plan& plan, const Run& run, const Result& r);

// The fields of one CSV line (quotes as RFC 4180 writes them).
std::vector<std::string> csv_fields(const std::string& line);

// What the folder holds: for every run of the plan, its result when it is
// complete (CSV in place and a row in runs.csv or a part).
std::vector<std::optional<Result>> complete_runs(const Plan& plan);

// Rebuilds runs.csv from runs.csv, the parts and the CSVs in place, and
// returns what it wrote.  Read again after the write: when a part changed
// meanwhile, the rebuild is made again, so the last rebuild to land holds
// every row of the parts it follows.
std::vector<std::optional<Result>> merge_summary(const Plan& plan);

// merge_summary, unless a sweep without --shard holds the folder (it keeps
// runs.csv itself): then only what the folder holds.
std::vector<std::optional<Result>> merge_unless_held(const Plan& plan);

// The state of a sweep's folder for --status.
struct SweepStatus {
  size_t total = 0, done = 0, stopped = 0;
  std::vector<size_t> missing;  // runs, in the sweep's order
  size_t growing = 0;           // of those, with a CSV under way (or left by a process cut short)
  size_t shards = 0;            // the N of the shards (0: none known)
  struct ShardState {
    size_t index = 0, runs = 0, attempts = 0;  // attempts: shard processes started on it
    std::vector<size_t> missing;
  };
  std::vector<ShardState> unfinished;  // the shards with missing runs
};

// Merges runs.csv (merge_unless_held) and reads the state of the folder; `shards` (0: the N of
// the latest parts) splits the missing runs by shard.
SweepStatus sweep_status(const Plan& plan, size_t shards);

class Output {
 public:
  // Creates the folders (OutputError when it cannot), makes sure no other
  // sweep writes there (InputError when one does) and takes over the
  // complete runs of an earlier start.  With a shard, only its runs are
  // pending, and the folder is shared with the other shards.
  explicit Output(const Plan& plan, const Shard* shard = nullptr);
  ~Output();
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // The runs still to make (of the shard), in the sweep's order; the runs
  // of the shard, and how many of them are complete.
  std::vector<size_t> pending() const;
  size_t total() const;
  size_t complete() const;

  std::string csv_path(const Run& run) const;
  std::string part_path(const Run& run) const;  // where the CSV grows while the run is under way
  std::string summary_path() const { return plan_.output + "/runs.csv"; }

  // Records an ended run: moves its CSV into place (from part_path, or writes
  // `csv_text` when given), writes its manifest and adds its summary row.
  // Safe to call from several threads.  OutputError when a file cannot be
  // written.
  void finish(const Run& run, const ParamSet& ps, const Result& r, const std::string* csv_text = nullptr);

  // Writes the summary now if a write was held back.
  void flush();

 private:
  void write_summary_locked(bool force);

  const Plan& plan_;
  std::optional<Shard> shard_;
  std::string tag_;         // a shard process's own name: host, process id, start time
  std::string part_file_;   // its summary part
  std::vector<char> made_;  // the runs it made
  int lock_fd_ = -1;
  std::mutex mu_;
  std::vector<std::optional<Result>> results_;
  bool dirty_ = false;
  bool unmerged_ = false;  // a shard's rows not yet in runs.csv
  std::chrono::steady_clock::time_point last_write_{};
};

}  // namespace plasmosim::sweep
