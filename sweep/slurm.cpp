/*
 * Builds the bash script of a Slurm job array from a sweep plan, writes it to the output folder
 * and hands it to sbatch. A task makes the runs whose place modulo the task count is its own
 * number, so the count decides which task owns which run. slurm_script therefore records the count
 * in the script, and script_tasks reads it back when the script is written again without a count
 * given.
 */
#include "sweep/slurm.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>  // environ (glibc declares it under _GNU_SOURCE, which g++ and clang++ set)
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "io/checkpoint.h"
#include "model/errors.h"

namespace plasmosim::sweep {

namespace {

namespace fs = std::filesystem;

// slurm_script writes this line and script_tasks looks for it. With another text here, scripts
// already on disk would read as having no count, and their shards could be divided anew.
const char* const kMarker = "# plasmosim: tasks ";

// Nothing can be escaped inside single quotes, so a quote closes the string, adds an escaped quote
// and opens it again: it's becomes 'it'\''s'. The shell takes every other character literally.
std::string sh_quote(const std::string& s) {
  std::string o = "'";
  for (char c : s) o += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return o + "'";
}

// A value on an #SBATCH line: one line; in double quotes when it holds a
// space.
std::string sbatch_value(const std::string& what, const std::string& v) {
  if (v.empty()) throw InputError(what + ": empty value");
  bool space = false;
  // As unsigned char, the bytes of UTF-8 text from 0x80 up do not turn negative and fall under the
  // control character test.
  for (unsigned char c : v) {
    if (c < 0x20 || c == 0x7f || c == '"')
      throw InputError(what + ": " + v + ": the value must be one line without quotes or control characters");
    space = space || c == ' ';
  }
  if (!space) return v;
  std::string q = "\"";
  q.append(v).append("\"");
  return q;
}

// Works on the text of the path alone: nothing has to exist, and ".." is removed without following
// links.
std::string absolute(const std::string& p) { return fs::absolute(fs::path(p)).lexically_normal().string(); }

}  // namespace

SlurmScript slurm_script(const Plan& plan, const SlurmJob& job, const std::string& program) {
  std::map<std::string, const SlurmSetting*> table;
  for (const SlurmSetting& s : plan.slurm) table[s.key] = &s;
  auto from_table = [&](const char* key) -> std::string {
    const auto it = table.find(key);
    return it == table.end() ? std::string() : it->second->value;
  };
  auto count = [&](size_t given, const char* key) -> size_t {
    // Zero stands for "not given" throughout: the command line comes first, then the table, and a
    // 0 returned here leaves the default to the caller.
    if (given > 0) return given;
    const std::string t = from_table(key);
    return t.empty() ? 0 : static_cast<size_t>(std::stoull(t));  // checked when the sweep file was read
  };
  SlurmScript s;
  s.path = absolute(plan.output) + "/slurm/sweep.sbatch";
  s.cpus_per_task = static_cast<unsigned>(count(job.cpus_per_task, "cpus-per-task"));
  if (s.cpus_per_task == 0) s.cpus_per_task = 1;
  const size_t runs = plan.runs.size();
  s.tasks = count(job.tasks, "tasks");
  // The N of an earlier script: submitting again keeps the shards as they were.
  if (s.tasks == 0) s.tasks = script_tasks(plan.output);
  // Rounds up so that the last few runs get a task too: 10 runs at 4 CPUs a task give (10 + 3) / 4
  // = 3 tasks.
  if (s.tasks == 0) s.tasks = std::min(kMaxArrayTasks, (runs + s.cpus_per_task - 1) / s.cpus_per_task);
  // A task beyond the number of runs would have nothing to do; the lower bound of 1 keeps the
  // array specification from being empty for a plan without runs.
  s.tasks = std::max<size_t>(1, std::min(s.tasks, runs));
  s.array_max = count(job.array_max, "array-max");

  const std::string out = absolute(plan.output);
  std::string t = "#!/bin/bash\n";
  t += "# The runs of " + absolute(plan.file) + " as a Slurm job array, written by\n";
  t += "# `plasmosim sweep --slurm`.  Array task I makes shard I of " + std::to_string(s.tasks) +
       " (the runs whose\n# place in the sweep is I modulo " + std::to_string(s.tasks) +
       ") into the output folder, skipping those\n# already complete.\n";
  t += "# `plasmosim sweep SWEEPFILE --status` shows what is done; `--slurm --submit`\n";
  t += "# again submits only the tasks with runs missing.\n";
  if (!table.count("job-name")) t += "#SBATCH --job-name=plasmosim-sweep\n";
  std::vector<size_t> all(s.tasks);
  for (size_t k = 0; k < s.tasks; ++k) all[k] = k;
  // This line names every task. submit passes an --array of its own, which sbatch prefers to the
  // one in the script.
  t += "#SBATCH --array=" + array_spec(all, s.array_max) + "\n";
  t += "#SBATCH --ntasks=1\n";
  t += "#SBATCH --cpus-per-task=" + std::to_string(s.cpus_per_task) + "\n";
  // Slurm puts the array's job id for %A and the task number for %a, so each task has its own log.
  t += "#SBATCH --output=" + sbatch_value("output", out + "/slurm/task-%A_%a.out") + "\n";
  const std::pair<const char*, const std::string*> given[] = {
      {"partition", &job.partition}, {"time", &job.time}, {"mem", &job.mem}};
  for (const auto& [key, value] : given) {
    const std::string v = value->empty() ? from_table(key) : *value;
    if (!v.empty())
      t.append("#SBATCH --")
          .append(key)
          .append("=")
          .append(sbatch_value(std::string("--").append(key), v))
          .append("\n");
  }
  for (const SlurmSetting& e : plan.slurm) {
    const std::string& k = e.key;
    // These keys have been dealt with above, where the command line can override them; letting
    // them through would write them a second time. Any other key becomes an sbatch option under
    // its own name.
    if (k == "tasks" || k == "cpus-per-task" || k == "array-max" || k == "partition" || k == "time" || k == "mem")
      continue;
    t += "#SBATCH --" + k + "=" + sbatch_value(plan.file + ":" + std::to_string(e.line) + ": slurm: " + k, e.value) +
         "\n";
  }
  t += kMarker + std::to_string(s.tasks) + "\n";
  // The setup has to follow all #SBATCH lines, since sbatch stops looking for them at the first
  // command. It also follows the marker, so script_tasks meets the real count first whatever the
  // setup lines hold.
  if (!plan.slurm_setup.empty()) {
    t += "# The setup of the sweep file's [slurm] table, line by line; a line that\n"
         "# fails ends the task (set -e) before the program runs.\n"
         "set -e\n"
         "trap 'echo \"plasmosim: a setup line failed (status $?), the task ends without making its runs: "
         "$BASH_COMMAND\" >&2' ERR\n";
    for (const std::string& line : plan.slurm_setup) t += line + "\n";
    // Ends the setup's error handling, so that the program check below reports with its own
    // message and status.
    t += "trap - ERR\nset +e\n";
  }
  // The program that wrote the script, by its path: the nodes must see it
  // there too.
  const std::string prog = sh_quote(program);
  t += "[ -f " + prog + " ] && [ -x " + prog + " ] || {\n";
  t += "  printf 'plasmosim: %s: no such program on node %s; the script runs the program that wrote it by this "
       "path: install plasmosim where every node sees it and write the script again with that one "
       "(plasmosim sweep SWEEPFILE --slurm)\\n' " +
       prog + " \"${SLURMD_NODENAME:-$HOSTNAME}\" >&2\n";
  t += "  exit 127\n}\n";
  // With exec the program takes the place of the shell, and its exit status is the task's. The
  // task number is expanded on the node while the count is fixed now: of 3 tasks, task 2 gets
  // "2/3" and makes runs 2, 5, 8 and so on.
  t += "exec " + sh_quote(program) + " sweep --jobs " + std::to_string(s.cpus_per_task) +
       " --shard \"$SLURM_ARRAY_TASK_ID/" + std::to_string(s.tasks) + "\" " + sh_quote(absolute(plan.file)) + "\n";
  s.text = t;
  return s;
}

void write_slurm_script(const SlurmScript& script) {
  std::error_code ec;
  fs::create_directories(fs::path(script.path).parent_path(), ec);
  if (ec) throw OutputError(script.path + ": cannot create the folder: " + ec.message());
  write_file_atomic(script.path, script.text);
  ::chmod(script.path.c_str(), 0755);
}

size_t script_tasks(const std::string& output) {
  std::ifstream in(output + "/slurm/sweep.sbatch");
  std::string line;
  const std::string marker = kMarker;
  // A file that does not open yields no lines and so ends at 0, like a script without the marker.
  while (std::getline(in, line))
    if (line.rfind(marker, 0) == 0)
      return static_cast<size_t>(std::strtoull(line.c_str() + marker.size(), nullptr, 10));
  return 0;
}

// Only neighbours in the list that differ by one are joined, so the numbers should come in
// ascending order. For 0, 1, 2, 5, 7, 8 and a limit of 4, i and j mark the ends of each stretch
// and the result is "0-2,5,7-8%4".
std::string array_spec(const std::vector<size_t>& tasks, size_t array_max) {
  const std::vector<size_t>& list = tasks;
  std::string out;
  for (size_t i = 0; i < list.size();) {
    size_t j = i;
    while (j + 1 < list.size() && list[j + 1] == list[j] + 1) ++j;
    if (!out.empty()) out += ',';
    out += std::to_string(list[i]);
    if (j > i) out.append("-").append(std::to_string(list[j]));
    i = j + 1;
  }
  if (array_max > 0) out.append("%").append(std::to_string(array_max));
  return out;
}

std::string find_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    // An empty entry in PATH means the working folder.
    const std::string p = (dir.empty() ? std::string(".") : dir) + "/" + name;
    struct stat sb {};
    // stat follows links, so a link to a program counts; the regular file test keeps out folders,
    // which can have execute permission as well.
    if (::stat(p.c_str(), &sb) == 0 && S_ISREG(sb.st_mode) && ::access(p.c_str(), X_OK) == 0) return absolute(p);
  }
  return "";
}

std::string own_program(const std::string& argv0, const std::string& self_link) {
  std::error_code ec;
  // The link names the program really running, whatever argv0 claims; argv0 serves only when the
  // link cannot be read.
  const fs::path self = fs::read_symlink(self_link, ec);
  if (!ec && !self.empty()) return self.string();
  // A bare name was found on the PATH, not in the working folder.
  if (argv0.find('/') == std::string::npos) {
    std::string found = find_on_path(argv0);
    if (!found.empty()) return found;
  }
  return absolute(argv0);
}

// `sbatch` has to be a path, as posix_spawn does not search the PATH. Output and errors share one
// pipe, so a refusal can be reported in sbatch's own words and warnings may precede the job id.
std::string submit(const std::string& sbatch, const std::string& script, const std::string& array) {
  int fds[2];
  // Close-on-exec shuts both original pipe ends in the child; the copies made by adddup2 do not
  // carry the flag and stay open as its output.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw SubmitError(std::string("cannot run sbatch: ") + std::strerror(errno));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&fa, fds[1], STDERR_FILENO);
  const std::string a = "--array=" + array;
  std::vector<std::string> args{sbatch, "--parsable", a, script};
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  // argv points into the strings of `args`, which must stay unchanged until the spawn.
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);
  // sbatch starts with the signals this program ignores (a file size past
  // the limit) back at their defaults.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t dfl;
  sigemptyset(&dfl);
  sigaddset(&dfl, SIGXFSZ);
  posix_spawnattr_setsigdefault(&attr, &dfl);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, sbatch.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  // posix_spawn returns the error number itself, so the message is made from rc and not from
  // errno.
  if (rc != 0) {
    ::close(fds[0]);
    throw SubmitError("cannot run " + sbatch + ": " + std::strerror(rc));
  }
  std::string out;
  char buf[4096];
  // Reading ends when no write end is left open, which is why the parent closed its own first.
  // Waiting for the child before draining the pipe could block both sides once the pipe is full.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {}
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
  // Death by a signal counts as a refusal too.
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0)
    throw SubmitError("sbatch refused the job" + (out.empty() ? std::string() : ": " + out));
  // --parsable: "JOBID" or "JOBID;CLUSTER", after any warnings.
  std::string id = out.substr(out.find_last_of('\n') == std::string::npos ? 0 : out.find_last_of('\n') + 1);
  // Of a warning line followed by "1234;west", the last line is kept and then cut at the
  // semicolon, leaving "1234"; without a semicolon the whole line stays.
  id = id.substr(0, id.find(';'));
  if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos)
    throw SubmitError("sbatch gave no job id: " + out);
  return id;
}

}  // namespace plasmosim::sweep
