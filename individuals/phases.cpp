/*
 * Draws one record's phase lengths, the last from a division count, and stores them with the cycle
 * length that INFECT compares against.
 */
#include <cmath>

#include "individuals/individuals.h"
#include "model/convert.h"

namespace plasmosim {

void draw_phases(State& S, int32_t r) {
  const int f = S.Nfase;
  for (int k = 1; k <= f - 1; ++k) {
    float z;
    do {
      z = G05DDF(S.rs.g05, 0.0f, 1.0f);
    } while (std::fabs(z) > 1.96f);
    S.Ifase[k] = INT(S.Ifase0[k] * (static_cast<double>(S.Vfase) * z + 1.0));
    S.ind(kPhase1 - 1 + k, r) = S.Ifase[k];
  }
  const float z = G05DDF(S.rs.g05, 0.0f, 1.0f);
  if (z > 0.5f) S.Ndiv = S.Ndiv0 + 1;
  if (z < -0.5f) S.Ndiv = S.Ndiv0 - 1;
  // INFECT inverts this at burst: Ndiv 5 gives 80 steps, and 80 / 20 + 1 restores 5.
  S.Ifase[f] = 20 * S.Ndiv - 20;
  S.ind(kPhase1 - 1 + f, r) = S.Ifase[f];
  phase_ends(S);
  S.ind(kPhase1 + f, r) = S.Ifasac[f];
}

}  // namespace plasmosim
