// The output folder of a sweep:
//
//   OUTPUT/runs/<run id>.csv                 the run's per-step CSV
//   OUTPUT/runs/<run id>.csv.manifest.json   how to repeat it, how it ended
//   OUTPUT/runs.csv                          one row per finished run
//
// A run's CSV is written under a temporary name and moved into place when
// the run has ended; its summary row follows.  A run is complete when both
// its CSV and its row exist: a sweep started again over the same folder
// skips those and makes the rest.  The summary is rewritten whole to a
// temporary file and renamed over the old one, so a reader (or a crash)
// never sees half of it.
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

class Output {
 public:
  // Creates the folders (OutputError when it cannot), makes sure no other
  // sweep writes there (InputError when one does) and takes over the
  // complete runs of an earlier start.
  explicit Output(const Plan& plan);
  ~Output();
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // The runs still to make, in the sweep's order.
  std::vector<size_t> pending() const;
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
  int lock_fd_ = -1;
  std::mutex mu_;
  std::vector<std::optional<Result>> results_;
  bool dirty_ = false;
  std::chrono::steady_clock::time_point last_write_{};
};

}  // namespace plasmosim::sweep
