// MORT: whether one individual dies in this step: burst, chance, age, then
// starvation, in that order.
#include <string>

#include "individuals/individuals.h"
#include "model/errors.h"

namespace plasmosim {

void MORT(State& S, Turn& t) {
  if (!t.survive) return;
  bool dies = t.kill;
  if (!dies) {
    const float u = static_cast<float>(RAN(S.rs.mort));
    dies = u < S.Pmort[t.type] || t.age >= S.Maxage[t.type] || t.vigour < 1;
  }
  if (!dies) return;
  t.survive = false;
  if (S.Ifree[0] >= S.rec_capacity) throw Stop("free-slot stack full at record " + std::to_string(t.r));
  S.Ifree[0] += 1;
  S.Ifree[S.Ifree[0]] = t.r;
}

}  // namespace plasmosim
