// ACTUAL: once per step, after every individual has had its turn: the medium
// (diffusion, recount, ageing of the free parasites, renewal) and then the
// culture as a whole (parasitaemia, mixing, dilution, end checks).
#include <string>

#include "individuals/individuals.h"
#include "medium/medium.h"
#include "model/errors.h"
#include "sim/sim.h"

namespace plasmosim {

void ACTUAL(State& S, int32_t step) {
  diffuse(S);
  recount(S);
  age_parasites(S);
  renew(S, step);

  // E. Parasitaemia.
  parasitaemia(S);

  // F. Periodic mixing.
  bool periodic = true;
  if (S.Mdil != 0) {
    if (S.Kdil == 0) throw Stop("a dilution mode (Mdil = " + std::to_string(S.Mdil) + ") with no period (Kdil = 0)");
    if (S.Irel == 0) periodic = false;
  }
  if (periodic && S.Kmix != 0 && (step - S.Imix) % S.Kmix == 0) {
    S.Imix = step;
    mix(S);
  }

  // G. Dilution.
  if (S.Mdil == 0) return;
  if (S.Kdil == 0) throw Stop("a dilution mode (Mdil = " + std::to_string(S.Mdil) + ") with no period (Kdil = 0)");
  if (S.Mdil == 2 && (step == 720 || step == 6720 || step == 9120)) {
    dilute(S, step, step == 720 ? 0.75 : step == 6720 ? 0.96 : 0.0);
  } else if (S.Mdil == 3 && step == 721) {
    dilute(S, step, 0.75);
  } else if ((step - S.Idil) % S.Kdil == 0) {
    if (S.Mdil == 3) return;
    if (S.Mdil == 1) {
      dilute(S, step, S.Fdil[1]);
    } else if (S.Mdil == 2) {
      const float pc = static_cast<float>(S.Iperci);
      int which = 0;
      if (pc > S.Parlim[3])
        which = 3;
      else if (pc > S.Parlim[2])
        which = 2;
      else if (pc > S.Parlim[1])
        which = 1;
      if (which == 0) {
        S.Kdil = 240;
        return;
      }
      dilute(S, step, S.Fdil[which]);
      S.Kdil = 720;
    } else {
      dilute(S, step, S.last_fraction);
    }
  }

  // H. End checks.
  if (S.Ntype[S.last_type] < 0)
    throw Stop("negative tally after mixing: Ntype(" + std::to_string(S.last_type) +
               ") = " + std::to_string(S.Ntype[S.last_type]));
  parasitaemia(S);
  if (S.Ctot[0] == 0.0) S.Nzero += 1;
  if (S.Nzero >= S.Nsortmax) throw Stop("the medium has been empty for " + std::to_string(S.Nzero) + " steps");
}

}  // namespace plasmosim
