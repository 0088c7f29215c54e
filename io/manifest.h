// The run manifest: beside a CSV file FILE, FILE.manifest.json records
// everything needed to repeat the run that wrote it (the resolved parameters,
// the seed, the program and its build, the command line) and how the run
// went (start and end time, end reason and step).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/params.h"
#include "sim/sim.h"

namespace plasmosim {

struct BuildInfo {
  std::string version, compiler, flags, build_type, git_commit;
};
const BuildInfo& build_info();

struct ManifestRun {
  std::vector<std::string> command_line;
  std::string param_file;
  const ParamSet* params = nullptr;
  Overrides overrides;
  uint64_t seed = 0;
  std::string csv;
  std::string resumed_from;  // checkpoint file, empty for a run from the start
  int32_t resumed_step = 0;
  std::string start_time;  // ISO 8601, UTC
};

// The manifest as JSON; `end` null and `end_time` empty give null end fields.
std::string manifest_json(const ManifestRun& m, const RunEnd* end, const std::string& end_time);

// "2026-01-31T12:00:00Z"
std::string utc_now();

// Writes FILE.manifest.json beside the CSV: at the start with null end
// fields, and again, complete, when the run ends; none when FILE is a
// device or a FIFO (special_file), beside which nothing is written.
class ManifestWriter : public Observer {
 public:
  explicit ManifestWriter(ManifestRun m);
  static std::string path_for(const std::string& csv) { return csv + ".manifest.json"; }
  void write_start();
  void on_end(const State& S, const RunEnd& e) override;
  void write_end(const RunEnd& e);

 private:
  ManifestRun m_;
};

}  // namespace plasmosim
