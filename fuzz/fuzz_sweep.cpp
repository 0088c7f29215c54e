// Fuzz target: bytes -> a sweep file, read as `plasmosim sweep` reads it.
//
// The bytes are the sweep file (TOML), in a folder of its own that holds
// the fuzz fixture's parameter file in both formats (fuzz.par, and fuzz.toml
// naming fuzz.par as its base) and a design table of it (design.csv), so
// that a base, a TOML base over a base and a design named by the file are
// read from disk as in a real sweep.  A refusal (InputError) is a normal
// outcome.  A crash, a sanitizer report, a hang, any other exception, or a
// plan that is accepted but breaks what the runs rely on (a run without its
// values, two runs with one id, more runs than the limit) is a finding.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "fuzz/fixture.h"
#include "fuzz/paths.h"
#include "model/errors.h"
#include "sweep/plan.h"

namespace {

[[noreturn]] void finding(const char* what) {
  std::fprintf(stderr, "accepted sweep: %s\n", what);
  std::abort();
}

// The folder, made once (removed at the end).
const std::string& folder() {
  static const std::string dir = [] {
    std::string t = fuzzfix::work_dir();
    std::ofstream(t + "/fuzz.par") << fuzzfix::params_text();
    std::ofstream(t + "/fuzz.toml") << "base = \"fuzz.par\"\n[time]\nNpas = 30\n";
    std::ofstream(t + "/design.csv") << "Pinf0,Kmix,seed\n0.05,10,0\n0.0731,60,1\n0.1,0,2\n";
    return t;
  }();
  return dir;
}

}  // namespace

// The folder is made first.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  folder();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string file = folder() + "/sweep.toml";
  const std::string text(reinterpret_cast<const char*>(data), size);
  plasmosim::sweep::Plan plan;
  try {
    plan = plasmosim::sweep::parse_plan(text, file);
  } catch (const plasmosim::InputError&) {
    return 0;
  }
  if (plan.runs.empty() || plan.runs.size() > plasmosim::sweep::kMaxRuns) finding("number of runs");
  size_t combos = 1;
  for (const auto& v : plan.vary) {
    if (v.values.empty()) finding("a varied parameter without values");
    combos *= v.values.size();
  }
  // From [vary]: every combination with every seed; from a design: each
  // run's values are values of the design's columns.
  if (plan.design.empty() && plan.runs.size() != combos * plan.seeds.size())
    finding("runs are not every combination and seed");
  if (!plan.design.empty())
    for (const auto& r : plan.runs)
      for (size_t j = 0; j < r.overrides.size() && j < plan.vary.size(); ++j)
        if (std::find(plan.vary[j].values.begin(), plan.vary[j].values.end(), r.overrides[j].second) ==
            plan.vary[j].values.end())
          finding("a run with a value its design column does not hold");
  std::set<std::string> ids;
  for (size_t k = 0; k < plan.runs.size(); ++k) {
    const auto& r = plan.runs[k];
    if (r.index != k || r.overrides.size() != plan.vary.size() || r.id.size() != 16) finding("a malformed run");
    if (!ids.insert(r.id).second) finding("two runs with one id");
  }
  return 0;
}
