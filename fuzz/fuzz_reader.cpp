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

#include "model/errors.h"
#include "model/state.h"
#include "params/llegir.h"

namespace {

// The memory the runs of these files may take: files asking for more are
// refused as they would be on a machine of that size.
constexpr uint64_t kMemory = 256u << 20;

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "accepted parameter set breaks a bound: %s\n", what);
  std::abort();
}

// The bounds every accepted parameter set keeps.
void check_bounds(const plasmosim::Params& P) {
  if (P.Ngrid < 1 || P.Ngrid > plasmosim::kMaxGrid) broken("Ngrid");
  if (P.Nhalo < 0 || P.Nhalo > 5 || P.Nhalo > P.Ngrid) broken("Nhalo");
  if (P.Nperm < 1 || P.Nperm > 20) broken("Nperm");
  if (P.Nvord < 0 || P.Nvord > 20) broken("Nvord");
  if (P.Nrad < 0 || P.Nrad >= P.Nhalo) broken("Nrad");
  if (P.Nclas < 1 || P.Nsubs != P.Nclas + 2) broken("Nclas");
  const size_t fields = static_cast<size_t>(P.Nsubs) + 1;
  if (P.Dif.size() < fields || P.Cini.size() < fields || P.Frac.size() < fields || P.Idem[1].size() < fields)
    broken("the tables indexed by field");
  if (plasmosim::State::bytes_for(P) > kMemory) broken("the memory the run needs");
  if (P.Nfase < 0 || P.Nfase > 5) broken("Nfase");
  if (P.Maxage0 < 1 || P.Maxage0 > 20000) broken("Maxage0");
  if (P.Neri0 < 1) broken("Neri0");
  if (P.Ndiv0 > 29) broken("Ndiv0");
  for (int t = 0; t <= P.Nfase; ++t) {
    if (!(P.Pmov[t] >= 0 && P.Pmov[t] <= P.Nhalo)) broken("Pmov");
    if (P.Maxage[t] != P.Maxage0) broken("Maxage");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    const plasmosim::ParamSet ps = plasmosim::LLEGIR(text, "fuzz.par", {}, kMemory);
    check_bounds(ps.p);
  } catch (const plasmosim::Stop&) {
  } catch (const plasmosim::InputError&) {
  }
  return 0;
}
