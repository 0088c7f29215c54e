// Shared helpers of the tests: parameter files derived from the examples
// with values set by name and the states set up from them (both from the
// scenarios of scenario/), and running the real program.
#pragma once
#include <sys/wait.h>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "model/state.h"
#include "model/tables.h"
#include "params/llegir.h"
#include "params/param_files.h"
#include "params/reader.h"
#include "scenario/scenario.h"
#include "sim/sim.h"

namespace testutil {

inline std::string source_dir() { return PLASMOSIM_SOURCE_DIR; }
inline std::string example(const std::string& name) { return source_dir() + "/examples/" + name; }

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

using plasmosim::scenario::lines_of;

// Values set by name, as `plasmosim check` prints them: {{"Npas", "150"}}.
using plasmosim::scenario::Values;

// The text of an example with some values set by name.
inline std::string par_with(const Values& values, const std::string& base = "small.par") {
  return plasmosim::scenario::text(plasmosim::scenario::example(base, values));
}

// A text with some of its lines (1-based) replaced whole.
inline std::string lines_replaced(const std::string& text, const std::map<int, std::string>& lines) {
  auto all = lines_of(text);
  for (const auto& [n, l] : lines) all.at(static_cast<size_t>(n - 1)) = l;
  std::string out;
  for (const auto& l : all) out += l + "\n";
  return out;
}

// A directory of this test process's own (other builds may run the same
// tests at the same time), removed when the process ends.
struct PrivateDir {
  std::string path;
  explicit PrivateDir(const std::string& prefix) {
    std::string t = ::testing::TempDir() + prefix + "XXXXXX";
    path = mkdtemp(t.data()) ? t + "/" : ::testing::TempDir();
  }
  ~PrivateDir() {
    if (path != ::testing::TempDir()) std::filesystem::remove_all(path);
  }
};

inline std::string write_temp(const std::string& text, const std::string& name) {
  std::string path = ::testing::TempDir() + name;
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

struct ProcResult {
  int status = -1;
  std::string out;  // stdout and stderr together
};

// Runs a shell command line, capturing its output and exit status.
inline ProcResult run_cmd(const std::string& cmd) {
  ProcResult r;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return r;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

inline std::string binary() { return PLASMOSIM_BINARY; }

// A state set up from an example with some values set by name (no windows).
inline std::unique_ptr<plasmosim::State> state_from(const Values& values, const std::string& base = "small.par",
                                                    int32_t capacity = 20000) {
  return plasmosim::scenario::state(plasmosim::scenario::example(base, values), capacity);
}

// Parameters of an example with some values set by name, tables allocated
// and built (wrap, site orders, neighbourhoods) but no culture.
inline std::unique_ptr<plasmosim::State> bare_state(const Values& values, const std::string& base = "small.par",
                                                    int32_t capacity = 2000) {
  return plasmosim::scenario::bare_state(plasmosim::scenario::example(base, values), capacity);
}

}  // namespace testutil
