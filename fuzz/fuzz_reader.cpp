// Fuzz target: bytes -> a validated parameter set.
//
// The bytes are a parameter file.  The list-directed reader, the model's
// four limit checks (Stop) and every refusal (InputError) run on it; both
// exceptions are normal outcomes.  A crash, a sanitizer report, a hang, a
// leak, or a parameter set accepted although it breaks a bound the model's
// tables rely on, is a finding.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/bounds.h"
#include "model/errors.h"
#include "params/llegir.h"
#include "params/memory.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    const plasmosim::ParamSet ps = plasmosim::LLEGIR(text, "fuzz.par");
    plasmosim::check_memory(ps, fuzzbounds::kMemory);
    fuzzbounds::check_bounds(ps.p);
  } catch (const plasmosim::Stop&) {
  } catch (const plasmosim::InputError&) {}
  return 0;
}
