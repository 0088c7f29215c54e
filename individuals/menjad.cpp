// MENJAD: glucose uptake of one individual; each unit of glucose taken
// becomes two units of lactate at the site it came from.
#include <algorithm>
#include <cmath>

#include "individuals/individuals.h"
#include "model/convert.h"

namespace plasmosim {

namespace {

// What an individual with demand Q may take in all at a site whose lactate
// is c.
inline int32_t site_cap(const State& S, int32_t Q, double c) {
  if (c <= S.Lacmax) return Q;
  return std::min(Q, INT(Q / (c + 1 - S.Lacmax)) + 1);
}

// Takes glucose at site index p; returns true when the search ends here.
inline bool take_at(State& S, double* glu, double* lac, int32_t p, int32_t Q, int64_t& T, float frac) {
  const double G = glu[p];
  if (G == 0) return false;
  const int32_t cap = site_cap(S, Q, lac[p]);
  int64_t take = NINT(static_cast<double>(static_cast<float>(G)) * frac);
  T += take;
  bool end = false;
  if (T > cap) {
    take = take - (T - cap);
    T = cap;
    end = true;
  }
  glu[p] -= static_cast<double>(take);
  lac[p] += 2.0 * static_cast<double>(take);
  return end;
}

}  // namespace

void MENJAD(State& S, Turn& t) {
  const int32_t ix = t.ix, iy = t.iy;
  const int g = S.Nclas + 1, l = S.Nclas + 2;
  int64_t T = 0;  // wider than the model's integer only so that no sum can overflow

  // Demand factor of an infected erythrocyte, by its steps since infection.
  phase_ends(S);
  const int32_t h = S.ind(kHinf, t.r);
  const int32_t C1 = S.Ifasac[1], C2 = S.Ifasac[2];
  int32_t D0 = S.Idem[1][g];
  if (h >= 1) {
    int32_t f;
    if (h <= C1 - 50)
      f = 1;
    else if (h <= C1)
      f = 2 * (h - C1) + 100;
    else if (h <= C2 - 30)
      f = 100;
    else if (h <= C2 + 20)
      f = 2 * (C2 - h) + 41;
    else
      f = 1;
    D0 = wrap_mul(D0, f);
  }

  // Demand of this step.
  const int32_t D = INT((1.375 - 0.125 * t.vigour) * D0);
  float z;
  do {
    z = G05DDF(S.rs.g05, 0.0f, 1.0f);
  } while (std::fabs(z) > 1.98f);
  // The 4-byte sum wraps like every demand past the 4-byte range (INT gives
  // INT32_MIN there), so such a demand ends up as one unit below.
  int32_t Q = static_cast<int32_t>(static_cast<uint32_t>(INT(static_cast<double>(S.Sdem) * z + D)) + 1u);
  if (Q < 1) Q = 1;  // a demand below one unit is taken as one unit

  double* glu = S.plane[g];
  double* lac = S.plane[l];
  const float frac = S.Frac[g];
  bool end = take_at(S, glu, lac, S.site(ix, iy), Q, T, frac);

  if (!end && (S.Nrad != 0 || S.Frac[0] != 0)) {
    const int32_t n = S.Nsq[S.Nrad] - 1 + INT(S.Nring[S.Nrad] * static_cast<double>(S.Frac[0]));
    const int32_t q = INT(RAN(S.rs.menjad) * (S.Nvord + 1));
    for (int32_t m = 1; m <= n; ++m) {
      const int32_t di = S.Ioff[q][m + 1][0], dj = S.Ioff[q][m + 1][1];
      const int32_t p = S.site(S.iwrap(1, ix + di, iy + dj), S.iwrap(2, ix + di, iy + dj));
      if (take_at(S, glu, lac, p, Q, T, frac)) break;
    }
  }

  S.Ctot[g] -= static_cast<double>(T);
  S.Ctot[l] += 2.0 * static_cast<double>(T);
  S.Ctot[0] += static_cast<double>(T);

  if (T < Q) t.vigour -= 1;
  if (T > Q) t.vigour = std::min(t.vigour + 1, 3);
  S.ind(kVigour, t.r) = t.vigour;
}

}  // namespace plasmosim
