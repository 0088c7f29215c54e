// Fuzz target: the first steps of a tiny culture from a fuzzed parameter set.
//
// The bytes go through the reader and its refusals exactly as a parameter
// file does; a set that is accepted is shrunk to a small lattice, a few
// cells and a few steps (only in ways that keep it acceptable) and run.
// Stops are normal outcomes.  A crash, a sanitizer report, a hang, a leak or
// a state that is not whole (model/invariants.h) is a finding.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "model/errors.h"
#include "model/invariants.h"
#include "model/state.h"
#include "params/llegir.h"
#include "params/memory.h"
#include "sim/sim.h"

namespace {

using plasmosim::Params;
using plasmosim::State;

constexpr int32_t kGrid = 12;      // lattice side at most
constexpr int32_t kCells = 60;     // initial erythrocytes at most
constexpr int32_t kSteps = 30;     // steps at most
constexpr int32_t kRecords = 400;  // record table of the run
constexpr int32_t kClasses = 12;   // a few more medium fields than ten at most
constexpr int32_t kDiv = 8;        // at most 2^9 parasites per burst

// Keeps the run small.  Every change keeps the set within what the reader
// accepts: a smaller lattice with the amounts per site still inside it,
// fewer cells, a shorter last phase, a narrower negative draw range of the
// infection ages.  The free parasites are kept to a few per site, since
// every one of them is a contact an uninfected cell draws for.
void shrink(Params& P) {
  if (P.Nclas > kClasses) {
    // Glucose and lactate move down with the last class.
    const int g = P.Nclas + 1, l = P.Nclas + 2, n = kClasses;
    P.Dif[n + 1] = P.Dif[g], P.Dif[n + 2] = P.Dif[l];
    P.Cini[n + 1] = P.Cini[g], P.Cini[n + 2] = P.Cini[l];
    P.Frac[n + 1] = P.Frac[g], P.Idem[1][n + 1] = P.Idem[1][g];
    P.Nclas = n;
    P.Nsubs = n + 2;
  }
  P.Ngrid = std::min(P.Ngrid, kGrid);
  P.Neri0 = std::min(P.Neri0, kCells);
  P.Npas = std::min(P.Npas, kSteps);
  P.Ndiv0 = std::min(P.Ndiv0, kDiv);
  const float sites = static_cast<float>(P.Ngrid * P.Ngrid);
  P.Cini[1] = std::clamp(P.Cini[1], -20.0f * sites, 20.0f * sites);
  for (int k = P.Nclas + 1; k <= P.Nclas + 2; ++k) P.Cini[k] = std::clamp(P.Cini[k], -2.0e9f * sites, 2.0e9f * sites);
  // A draw range Minf0 + 3*Sinf0 far below 0 draws an infection age again
  // until |range|*u1 is below 1 (up to 2^24 pairs a cell): a slow start,
  // not a hang.  A range of -1000 at most keeps the same kind of draw.
  if (P.Iinf0 == 1 && P.Minf0 + 3.0 * P.Sinf0 < -1000.0) P.Sinf0 = static_cast<float>(-(P.Minf0 + 1000.0) / 3.0);
}

// The state is whole (model/invariants.h) after set-up and every completed
// step: anything else is a finding.
void check_whole(const State& S) {
  try {
    plasmosim::check_invariants(S);
  } catch (const plasmosim::Stop& e) {
    std::fprintf(stderr, "step %d: %s\n", S.step, e.what());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  plasmosim::ParamSet ps;
  try {
    ps = plasmosim::LLEGIR(text, "fuzz.par");
    plasmosim::check_memory(ps, 256u << 20);
  } catch (const plasmosim::Stop&) {
    return 0;
  } catch (const plasmosim::InputError&) {
    return 0;
  }
  shrink(ps.p);
  auto S = std::make_unique<State>();
  // One thread: the numbers are the same with two, and starting a helper
  // thread for every input would cost more than the tiny run itself.
  S->set_threads(1);
  try {
    plasmosim::setup(*S, ps.p, nullptr, kRecords);
  } catch (const plasmosim::Stop&) {
    return 0;
  }
  check_whole(*S);
  try {
    for (int32_t s = 1; s <= S->Npas; ++s) {
      const plasmosim::StepOutcome o = plasmosim::run_step(*S, s);
      if (o != plasmosim::StepOutcome::DiedOut) check_whole(*S);
      if (o != plasmosim::StepOutcome::Continue) break;
    }
  } catch (const plasmosim::Stop&) {}
  return 0;
}
