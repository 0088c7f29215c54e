// Fuzz target: bytes -> a TOML parameter file, read as a run reads it.
//
// The bytes are a parameter file in TOML, at a place beside the examples so
// that a `base = "small.par"` (or any other example, in either format)
// resolves.  Refusals (InputError) and the model's limit checks (Stop) are
// normal outcomes.  A crash, a sanitizer report, a hang, a leak, an accepted
// set that breaks a bound the model's tables rely on, or an accepted set that
// does not read back to the same values once written in either format, is a
// finding.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/bounds.h"
#include "fuzz/paths.h"
#include "io/checkpoint.h"
#include "model/errors.h"
#include "params/llegir.h"
#include "params/memory.h"
#include "params/param_files.h"
#include "params/toml_params.h"

namespace {

using namespace plasmosim;

[[noreturn]] void finding(const std::string& what) {
  std::fprintf(stderr, "accepted TOML parameter file: %s\n", what.c_str());
  std::abort();
}

std::vector<std::string> values_of(const ParamSet& ps) {
  std::vector<std::string> v;
  for (const ParamEntry& e : ps.entries) v.push_back(e.name + "=" + entry_value_text(e));
  return v;
}

void same_values(const ParamSet& a, const ParamSet& b, const char* how) {
  const auto x = values_of(a), y = values_of(b);
  if (x.size() != y.size()) finding(std::string("written ") + how + ", it reads back to another number of values");
  for (size_t k = 0; k < x.size(); ++k)
    if (x[k] != y[k]) finding(std::string("written ") + how + ", " + x[k] + " reads back as " + y[k]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string file = fuzzfix::examples_dir() + "/fuzz.toml";
  const std::string text(reinterpret_cast<const char*>(data), size);
  ParamSet ps;
  try {
    ps = read_params(text, file, {}, true);
    check_memory(ps, fuzzbounds::kMemory);
  } catch (const Stop&) {
    return 0;
  } catch (const InputError&) {
    return 0;
  }
  fuzzbounds::check_bounds(ps.p);
  try {
    same_values(ps, read_params(write_toml(ps), file, {}, true), "as TOML");
    same_values(ps, read_params(write_par(ps), "fuzz.par", {}, true), "in the 122-line format");
  } catch (const std::exception& e) {
    finding(std::string("written again, it is refused: ") + e.what());
  }
  return 0;
}
