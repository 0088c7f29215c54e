// Shared helpers of the tests: parameter files derived from the examples,
// running the real program, and small hand-built states.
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

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : text) {
    if (c == '\n') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

// The text of an example with some lines (1-based) replaced.
inline std::string par_with(const std::map<int, std::string>& repl, const std::string& base = "small.par") {
  auto lines = lines_of(slurp(example(base)));
  for (const auto& [n, v] : repl) lines.at(static_cast<size_t>(n - 1)) = v;
  std::string out;
  for (const auto& l : lines) out += l + "\n";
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
  const std::string path = ::testing::TempDir() + name;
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

// A state set up from an example with some lines replaced (no windows).
inline std::unique_ptr<plasmosim::State> state_from(const std::map<int, std::string>& repl,
                                                    const std::string& base = "small.par", int32_t capacity = 20000) {
  auto ps = plasmosim::LLEGIR(par_with(repl, base), base);
  auto S = std::make_unique<plasmosim::State>();
  plasmosim::setup(*S, ps.p, nullptr, capacity);
  return S;
}

// Parameters of an example with some lines replaced, tables allocated and
// built (wrap, site orders, neighbourhoods) but no culture.
inline std::unique_ptr<plasmosim::State> bare_state(const std::map<int, std::string>& repl,
                                                    const std::string& base = "small.par", int32_t capacity = 2000) {
  auto ps = plasmosim::LLEGIR(par_with(repl, base), base);
  auto S = std::make_unique<plasmosim::State>();
  static_cast<plasmosim::Params&>(*S) = ps.p;
  S->allocate(capacity);
  plasmosim::DESCEL(*S);
  plasmosim::CPC(*S);
  plasmosim::ITERAC(*S);
  return S;
}

}  // namespace testutil
