// FLUXIND: fresh uninfected erythrocytes added to the culture.
#include <string>

#include "individuals/individuals.h"
#include "model/convert.h"
#include "model/errors.h"

namespace plasmosim {

void FLUXIND(State& S, int32_t n) {
  // Kflux is a 4-byte counter: with a period Mflux of 0 or less it only
  // grows, and past the 4-byte range it wraps as the model's integers do.
  S.Kflux = wrap_add(S.Kflux, 1);
  if (S.Kflux > S.Mflux) S.Kflux = wrap_sub(S.Kflux, S.Mflux);
  // The ages drawn lie between Kflux + 1 and Maxage(0): with Kflux + 1 above
  // Maxage(0) no draw is ever accepted and the inflow cannot go on.
  if (n > 0 && int64_t{S.Kflux} + 1 > S.Maxage[0])
    throw Stop("inflow of fresh erythrocytes: no age can be drawn, the counter Kflux = " + std::to_string(S.Kflux) +
               " is not below Maxage0 = " + std::to_string(S.Maxage[0]) + " (Mflux = " + std::to_string(S.Mflux) + ")");
  const int N = S.Ngrid;
  for (int32_t c = 0; c < n; ++c) {
    int32_t i;
    if (S.Ifree[0] != 0) {
      i = S.Ifree[S.Ifree[0]];
      S.Ifree[0] -= 1;
    } else {
      i = S.Npt + 1;
      if (i > S.rec_capacity)
        throw Stop("inflow of fresh erythrocytes: record " + std::to_string(i) + " beyond the record table (" +
                   std::to_string(S.rec_capacity) + ")");
    }
    S.ind(kAlive, i) = 1;
    S.ind(kType, i) = 0;
    int32_t a;
    do {
      const double u = RAN(S.rs.fluxind);
      a = INT(S.Kflux + ((S.Maxage[0] - 1) * u + 1));
    } while (a > S.Maxage[0]);
    S.ind(kAge, i) = a;
    const int x = NINT(RAN(S.rs.fluxind) * N + 0.5);
    const int y = NINT(RAN(S.rs.fluxind) * N + 0.5);
    S.ind(kIx, i) = x;
    S.ind(kIy, i) = y;
    S.ind(kVigour, i) = INT(RAN(S.rs.fluxind) * S.Ivig0) + 1;
    (void)G05DDF(S.rs.g05, 0.0f, 1.0f);
    S.ind(kF7, i) = INT(S.Pmort[0]);
    S.ind(kHinf, i) = 0;
    draw_phases(S, i);
    S.Npt += 1;
    S.Ntype[0] += 1;
    S.Nstage[0] += 1;
    S.nocu(x, y, 0) += 1;
  }
  if (S.Npt == 0) throw Stop("no erythrocyte left after the inflow of fresh cells");
}

}  // namespace plasmosim
