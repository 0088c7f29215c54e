// The four things an individual does in its turn: MOVXY, MENJAD, INFECT and
// MORT.  They are defined here, inline, so that the visit loop compiles a
// whole turn as one body (a call to each, with its saving and restoring of
// registers and nothing scheduled across it, cost about a twentieth of a
// run); their failures are raised out of line (turn.cpp).
//
// Included at the end of individuals.h, which declares what they use.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

#include "individuals/individuals.h"
#include "model/convert.h"

#define PLASMOSIM_TURN [[gnu::always_inline]] inline

namespace plasmosim {

namespace turn_detail {

[[noreturn, gnu::cold]] void infect_fail(int32_t r, const std::string& what);
[[noreturn, gnu::cold]] void negative_tally(int q, int32_t n);
[[noreturn, gnu::cold]] void free_slots_full(int32_t r);

// The coordinate c + d on the periodic lattice of side N.  Within one period
// (|d| <= N) this is the single fold; a dispersal Ddisp beyond the side
// wraps round as many times as it takes.
inline int32_t wrap_site(int32_t c, int32_t d, int32_t N) {
  int64_t x = int64_t{c} + d;
  if (x > N)
    x -= N;
  else if (x < 1)
    x += N;
  if (x < 1 || x > N) x = ((x - 1) % N + N) % N + 1;
  return static_cast<int32_t>(x);
}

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

}  // namespace turn_detail

// MOVXY: the displacement of one individual for this step.
PLASMOSIM_TURN void MOVXY(State& S, Turn& t) { movxy_draw(S.Pmov[t.type], S.rs.movxy, t.di, t.dj); }

// MENJAD: glucose uptake of one individual; each unit of glucose taken
// becomes two units of lactate at the site it came from.
PLASMOSIM_TURN void MENJAD(State& S, Turn& t) {
  const int32_t ix = t.ix, iy = t.iy;
  const int g = S.Nclas + 1, l = S.Nclas + 2;
  int64_t T = 0;  // wider than the model's integer only so that no sum can overflow

  // Demand factor of an infected erythrocyte, by its steps since infection.
  const int32_t h = S.ind(kHinf, t.r);
  int32_t D0 = S.Idem[1][g];
  if (h >= 1) {
    const int32_t C1 = phase_end(S, t.r, 1), C2 = phase_end(S, t.r, 2);
    int32_t f;
    if (h <= C1 - 50)
      f = 1;  // NOLINT(bugprone-branch-clone): the factor is 1 before the rise as after the fall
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
  bool end = turn_detail::take_at(S, glu, lac, t.site, Q, T, frac);

  if (!end && (S.Nrad != 0 || S.Frac[0] != 0)) {
    const int32_t n = S.Nsq[S.Nrad] - 1 + INT(S.Nring[S.Nrad] * static_cast<double>(S.Frac[0]));
    const int32_t q = INT(RAN(S.rs.menjad) * (S.Nvord + 1));
    for (int32_t m = 1; m <= n; ++m) {
      const int32_t di = S.Ioff[q][m + 1][0], dj = S.Ioff[q][m + 1][1];
      const int32_t p = S.site(S.iwrap(1, ix + di, iy + dj), S.iwrap(2, ix + di, iy + dj));
      if (turn_detail::take_at(S, glu, lac, p, Q, T, frac)) break;
    }
  }

  S.Ctot[g] -= static_cast<double>(T);
  S.Ctot[l] += 2.0 * static_cast<double>(T);
  S.Ctot[0] += static_cast<double>(T);

  if (T < Q) t.vigour -= 1;
  if (T > Q) t.vigour = std::min(t.vigour + 1, 3);
  S.ind(kVigour, t.r) = t.vigour;
}

// INFECT: the parasite side of one individual's turn: invasion of an
// uninfected erythrocyte by the free parasites at its site, the step through
// the phases of an infected one, or the burst at the end of the cycle.
PLASMOSIM_TURN void INFECT(State& S, Turn& turn) {
  // The type, the steps since infection and the cycle as the record holds them.
  const int32_t r = turn.r;
  turn.kill = false;
  turn.type = S.ind(kType, r);
  turn.hinf = S.ind(kHinf, r);
  turn.cycle = S.ind(kPhase1 + S.Nfase, r);
  int32_t& type = turn.type;
  int32_t& hinf = turn.hinf;
  const int32_t cycle = turn.cycle;
  const int32_t h = hinf, t = type, a = turn.age;
  const int i = turn.ix, j = turn.iy;
  const int32_t site = turn.site;

  if (h == 0) {
    if (t != 0) turn_detail::infect_fail(r, "uninfected but of type " + std::to_string(t));
    const float pinf =
        static_cast<float>(S.Pinfa - (static_cast<double>(S.Pinfa) - S.Pinfb) * (a - 1) / (S.Maxage[0] - 1.0));
    float& cpar = S.Cpar[site];
    if (cpar > 0) {
      const int32_t c = INT(cpar);
      int32_t entered = 0;
      for (int32_t contact = 0; contact < c; ++contact) {
        const float u = static_cast<float>(RAN(S.rs.infect));
        if (!(entered < S.Minf && u < pinf)) continue;
        float* P = S.class_share.data();
        for (int k = 1; k <= S.Nclas; ++k) P[k] = static_cast<float>(S.plane[k][site] / cpar);
        int k = 0;
        for (int64_t tries = 0;; ++tries) {
          if (tries > (int64_t{1} << 33)) turn_detail::infect_fail(r, "no parasite class could be chosen at its site");
          const float v = static_cast<float>(RAN(S.rs.infect) / S.Nclas);
          for (k = 1; k <= S.Nclas; ++k)
            if (v <= P[k]) break;
          if (k <= S.Nclas) break;
        }
        if (S.plane[k][site] <= 0)
          turn_detail::infect_fail(r, "parasite class " + std::to_string(k) + " chosen at site (" + std::to_string(i) +
                                          ", " + std::to_string(j) + ") holds no parasite");
        S.plane[k][site] -= 1;
        S.Ctot[k] -= 1;
        cpar = static_cast<float>(cpar - 1.0);
        S.ind(kHinf, r) = 1;
        S.ind(kType, r) = 1;
        S.ind(kF7, r) = INT(S.Pmort[1]);
        hinf = 1;
        type = 1;
        if (entered == 0) {
          entered = 1;
          S.Ntype[0] -= 1;
          S.Nocu[static_cast<size_t>(site) * 6 + 0] -= 1;
          S.Ntype[1] += 1;
          S.Nocu[static_cast<size_t>(site) * 6 + 1] += 1;
          S.Nstage[0] -= 1;
          S.Nstage[1] += 1;
        } else {
          entered += 1;
        }
      }
    }
  } else if (h >= 1 && h < cycle) {
    if (t == 0) turn_detail::infect_fail(r, "infected for " + std::to_string(h) + " steps but of type 0");
    S.Ntype[t] -= 1;
    S.Nocu[static_cast<size_t>(site) * 6 + t] -= 1;
    S.Nstage[h] -= 1;
    const int32_t h1 = h + 1;
    // The stage table reaches the longest cycle the parameters allow, and
    // h1 is at most this cell's cycle: a guard only.
    if (h1 > S.Nstage_top)
      turn_detail::infect_fail(
          r, "steps since infection beyond the stage table (0.." + std::to_string(S.Nstage_top) + ")");
    hinf = h1;
    S.ind(kHinf, r) = h1;
    S.Nstage[h1] += 1;
    int32_t end = 0;  // Ifasac(k), the end of phase k
    for (int k = 1; k <= S.Nfase; ++k) {
      end = end + S.ind(kPhase1 - 1 + k, r);
      if (h1 <= end) {
        type = k;
        S.ind(kType, r) = k;
        S.ind(kF7, r) = INT(S.Pmort[k]);
        S.Ntype[k] += 1;
        S.Nocu[static_cast<size_t>(site) * 6 + k] += 1;
        break;
      }
    }
  } else if (h >= 1) {
    if (t == 0) turn_detail::infect_fail(r, "bursting but of type 0");
    turn.kill = true;
    (void)G05DDF(S.rs.g05, 0.0f, 1.0f);
    S.Ifase[S.Nfase] = S.ind(kPhase1 - 1 + S.Nfase, r);
    S.Ndiv = NINT(S.Ifase[S.Nfase] / 20.0 + 1.0);
    const int32_t M = (S.Ndiv < 0 || S.Ndiv >= 32) ? 0 : static_cast<int32_t>(1u << S.Ndiv);
    S.Nfreep += M;
    S.Ctot[1] += M;
    S.Ctot[0] += M;
    const int32_t N = S.Ngrid;
    if (S.Irel < 2) {
      const int32_t di = INT(S.Ddisp * ((RAN(S.rs.infect) - 0.5) * 2.0));
      const int32_t dj = INT(S.Ddisp * ((RAN(S.rs.infect) - 0.5) * 2.0));
      const int32_t p = S.site(turn_detail::wrap_site(i, di, N), turn_detail::wrap_site(j, dj, N));
      S.plane[1][p] += M;
      S.Cpar[p] = static_cast<float>(S.Cpar[p] + static_cast<double>(M));
    } else if (S.Irel == 2) {
      for (int32_t m = 0; m < M; ++m) {
        const int32_t di = INT(S.Ddisp * ((RAN(S.rs.infect) - 0.5) * 2.0));
        const int32_t dj = INT(S.Ddisp * ((RAN(S.rs.infect) - 0.5) * 2.0));
        const int32_t p = S.site(turn_detail::wrap_site(i, di, N), turn_detail::wrap_site(j, dj, N));
        S.plane[1][p] += 1;
        S.Cpar[p] = static_cast<float>(S.Cpar[p] + 1.0);
      }
    }
  }

  // Whether any tally is below 0 (the sign of their bitwise or); then the
  // first one.
  int32_t tallies = 0;
  for (int q = 0; q <= S.Nfase; ++q) tallies |= S.Ntype[q];
  if (tallies < 0) [[unlikely]]
    for (int q = 0; q <= S.Nfase; ++q)
      if (S.Ntype[q] < 0) turn_detail::negative_tally(q, S.Ntype[q]);
}

// MORT: whether one individual dies in this step: burst, chance, age, then
// starvation, in that order.
PLASMOSIM_TURN void MORT(State& S, Turn& t) {
  if (!t.survive) return;
  bool dies = t.kill;
  if (!dies) {
    const float u = static_cast<float>(RAN(S.rs.mort));
    dies = u < S.Pmort[t.type] || t.age >= S.Maxage[t.type] || t.vigour < 1;
  }
  if (!dies) return;
  t.survive = false;
  if (S.Ifree[0] >= S.rec_capacity) turn_detail::free_slots_full(t.r);
  S.Ifree[0] += 1;
  S.Ifree[S.Ifree[0]] = t.r;
}

}  // namespace plasmosim

#undef PLASMOSIM_TURN
