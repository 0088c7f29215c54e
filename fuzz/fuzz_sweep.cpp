// Fuzz target: bytes -> a sweep file over a fixed base parameter file.
//
// The bytes are the sweep file (TOML); the base file it names is always the
// fuzz fixture's parameter file.  A refusal (InputError) is a normal
// outcome.  A crash, a sanitizer report, a hang, any other exception, or a
// plan that is accepted but breaks what the runs rely on (a run without its
// values, two runs with one id, more runs than the limit) is a finding.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include "model/errors.h"
#include "fuzz/fixture.h"
#include "sweep/plan.h"

namespace {

[[noreturn]] void finding(const char* what) {
  std::fprintf(stderr, "accepted sweep: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string base = fuzzfix::params_text();
  const std::string text(reinterpret_cast<const char*>(data), size);
  plasmosim::sweep::Plan plan;
  try {
    plan = plasmosim::sweep::parse_plan(text, "fuzz/sweep.toml", &base);
  } catch (const plasmosim::InputError&) {
    return 0;
  }
  if (plan.runs.empty() || plan.runs.size() > plasmosim::sweep::kMaxRuns) finding("number of runs");
  size_t combos = 1;
  for (const auto& v : plan.vary) {
    if (v.values.empty()) finding("a varied parameter without values");
    combos *= v.values.size();
  }
  if (plan.runs.size() != combos * plan.seeds.size()) finding("runs are not every combination and seed");
  std::set<std::string> ids;
  for (size_t k = 0; k < plan.runs.size(); ++k) {
    const auto& r = plan.runs[k];
    if (r.index != k || r.overrides.size() != plan.vary.size() || r.id.size() != 16) finding("a malformed run");
    if (!ids.insert(r.id).second) finding("two runs with one id");
  }
  return 0;
}
