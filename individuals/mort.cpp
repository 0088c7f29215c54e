// MORT: whether one individual dies in this step: burst, chance, age, then
// starvation, in that order.
#include <string>

#include "model/errors.h"
#include "individuals/individuals.h"

namespace plasmosim {

void MORT(State& S, int32_t& type, int32_t& /*alive*/, int32_t& /*ix*/, int32_t& /*iy*/, int32_t& age,
          int32_t& vigour, int32_t& kill, int32_t r, int32_t& /*f7*/, int32_t& survive, int32_t /*s*/) {
  if (survive != 1) return;
  bool dies = kill == 1;
  if (!dies) {
    const float u = static_cast<float>(RAN(S.rs.mort));
    dies = u < S.Pmort[type] || age >= S.Maxage[type] || vigour < 1;
  }
  if (!dies) return;
  survive = 0;
  if (S.Ifree[0] >= S.rec_capacity) throw Stop("free-slot stack full at record " + std::to_string(r));
  S.Ifree[0] += 1;
  S.Ifree[S.Ifree[0]] = r;
}

}  // namespace plasmosim
