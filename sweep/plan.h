// A sweep: many runs of one parameter file, each with some parameters set
// to other values and a replicate seed.  The sweep file (TOML) names the
// base parameter file, the parameters to vary (lists of values or ranges,
// by the names `--set` accepts), the seeds and the output folder:
//
//   base = "standard.par"        # relative to the sweep file
//   output = "sweep-out"         # relative to the sweep file
//   seeds = [0, 1, 2]            # or { from = 0, to = 9 }
//   netcdf = true                # optional: OUTPUT/records.nc too (sweep/records.h)
//   [vary]
//   Pinf0 = [0.05, 0.1]
//   Kmix = { from = 0, to = 120, step = 60 }
//   [slurm]                      # optional: the job array of --slurm
//   partition = "short"
//   account = "lab42"
//   setup = ["module load netcdf"]   # commands each task runs first
//
// The runs are the Cartesian product of the values (first parameter
// slowest) and the seeds (fastest).  In place of [vary], a design table
// (sweep/design.h) may list the combinations one per row:
//
//   design = "design.csv"        # relative to the sweep file
//
// each row with every seed, or, when the table has a column `seed`, each
// row once with its own seed.  Rows that come to the same run (the same
// resolved parameters and seed) share it.  Every run is read and checked
// against the base file before any of them starts.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "model/params.h"

namespace plasmosim::sweep {

// One varied parameter: the name as the parameter file knows it (e.g.
// "Fdil2" for "Fdil(2)"), its values as the text handed to the reader, and
// the line of the sweep file it comes from.
struct Varied {
  std::string name;
  std::vector<std::string> values;
  int line = 0;
};

struct Run {
  size_t index = 0;     // place in the sweep's order
  std::string id;       // stable: derived from the resolved parameters and the seed
  Overrides overrides;  // one per varied parameter, in the sweep's order
  uint64_t seed = 0;
  size_t combination = 0;  // the runs of one combination of values differ only in the seed; numbered from 0
};

// One setting of the [slurm] table: an sbatch option (without its "--")
// and its value, as the file writes them.
struct SlurmSetting {
  std::string key, value;
  int line = 0;
};

// The keys [slurm] takes: the options of --slurm (tasks, partition, time,
// cpus-per-task, mem, array-max), as defaults for its command line; setup,
// the commands each task runs before the program (Plan::slurm_setup); and
// further sbatch options written into the script as #SBATCH lines.
extern const char* const kSlurmKeys[];

struct Plan {
  std::string file;          // the sweep file
  std::string source;        // its contents
  std::string base;          // the base parameter file, as the runs read it
  std::string base_text;     // its contents
  std::string output;        // the output folder
  std::string design;        // the design table, when it gives the runs ("" otherwise)
  std::string design_text;   // its contents
  std::vector<Varied> vary;  // with a design: its parameter columns, values in order of first appearance
  std::vector<uint64_t> seeds;
  std::vector<Run> runs;
  size_t combinations = 0;          // distinct combinations of values among the runs
  std::vector<SlurmSetting> slurm;  // the [slurm] table but setup, in the file's order
  // [slurm] setup: shell commands, one a line, that each array task runs in
  // this order before the program (e.g. module load, a virtual
  // environment's activation); none holds a line break or a NUL.
  std::vector<std::string> slurm_setup;
  bool netcdf = false;  // every run's records in OUTPUT/records.nc too
};

// Shard `index` of `count` (--shard I/N): the runs whose place in the
// sweep's order is I modulo N.  The split follows the sweep file only, so
// every process that reads it agrees on it.
struct Shard {
  size_t index = 0, count = 1;
  bool has(size_t run_index) const { return run_index % count == index; }
  std::string text() const { return std::to_string(index) + "/" + std::to_string(count); }
};

// "I/N" as --shard takes it; InputError for anything else, for N < 1 or I
// outside 0..N-1.
Shard parse_shard(const std::string& text);

// Limits that keep a typo in a range from asking for millions of runs.
inline constexpr size_t kMaxRangeValues = 100000;
inline constexpr size_t kMaxRuns = 1000000;

// Reads the sweep file and the base file it names, and builds the runs.
// InputError (message naming the file, line and parameter) for anything
// that cannot be used, before any run starts.
Plan read_plan(const std::string& path);

// The same from texts already read; `path` names the sweep file (paths in it
// are relative to its folder), `base_text` is the base file's contents and
// `design_text` the design table's (each read from disk when null).
Plan parse_plan(const std::string& toml_text, const std::string& path, const std::string* base_text = nullptr,
                const std::string* design_text = nullptr);

// The values of a range from `from` to `to` (included when hit within a
// small tolerance) by `step`: from + k*step, each as the shortest decimal
// text the step's precision allows.  InputError for a zero or non-finite
// step, an empty range or one past kMaxRangeValues.
std::vector<std::string> range_values(double from, double to, double step);
std::vector<std::string> range_values(int64_t from, int64_t to, int64_t step);

// The run id of a resolved parameter set and seed: 16 hexadecimal digits.
std::string run_id(const ParamSet& ps, uint64_t seed);

// The command that makes the same run alone:
// plasmosim --headless --set NAME=VALUE... --seed N --csv CSV BASE
std::vector<std::string> single_run_command(const Plan& plan, const Run& run, const std::string& csv);

}  // namespace plasmosim::sweep
