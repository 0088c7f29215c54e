// A sweep as a Slurm job array: OUTPUT/slurm/sweep.sbatch runs shard I of
// N in array task I (`plasmosim sweep SWEEPFILE --shard $SLURM_ARRAY_TASK_ID/N`),
// and its submission with sbatch.
#pragma once
#include <stdexcept>
#include <string>
#include <vector>

#include "sweep/plan.h"

namespace plasmosim::sweep {

// Slurm's default MaxArraySize allows the task numbers 0..1000.
inline constexpr size_t kMaxArrayTasks = 1000;

// The settings of the job array as the command line gives them (empty or 0:
// not given; the [slurm] table's value then, or the default).
struct SlurmJob {
  size_t tasks = 0;            // default: [slurm] tasks, else the N of the script already written, else
                               // one task per cpus-per-task runs, at most kMaxArrayTasks
  unsigned cpus_per_task = 0;  // default 1; each task makes that many runs at a time (--jobs)
  std::string partition, time, mem;
  size_t array_max = 0;  // tasks running at once (sbatch --array=...%K); default no limit
};

struct SlurmScript {
  std::string path;  // OUTPUT/slurm/sweep.sbatch
  std::string text;
  size_t tasks = 0;
  unsigned cpus_per_task = 1;
  size_t array_max = 0;
};

// The script for `plan`, run by `program` (an absolute path) on the sweep
// file (by its absolute path), after the plan's setup lines (under set -e);
// a task on a node where `program` is missing ends with status 127 and says
// so.  InputError for a value that cannot go on an #SBATCH line; more tasks
// than runs are cut to the runs.
SlurmScript slurm_script(const Plan& plan, const SlurmJob& job, const std::string& program);

// Writes the script (executable) to script.path.
void write_slurm_script(const SlurmScript& script);

// The N of the script in OUTPUT/slurm, 0 when there is none.
size_t script_tasks(const std::string& output);

// Task numbers as sbatch --array takes them: "0-2,5,7-8", then "%K" when
// `array_max` limits the tasks at once.
std::string array_spec(const std::vector<size_t>& tasks, size_t array_max);

// The absolute path of a program on the PATH; empty when there is none.
std::string find_on_path(const std::string& name);

// The path of the running program (where `self_link` points), else `argv0`:
// found on the PATH when it names no folder, else made absolute.
std::string own_program(const std::string& argv0, const std::string& self_link = "/proc/self/exe");

// Submits the script with `sbatch --parsable --array=SPEC SCRIPT` and
// returns the job id.  SubmitError with sbatch's own words when it fails.
struct SubmitError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
std::string submit(const std::string& sbatch, const std::string& script, const std::string& array);

}  // namespace plasmosim::sweep
