// INFECT: the parasite side of one individual's turn: invasion of an
// uninfected erythrocyte by the free parasites at its site, the step through
// the phases of an infected one, or the burst at the end of the cycle.
#include <string>

#include "individuals/individuals.h"
#include "model/convert.h"
#include "model/errors.h"

namespace plasmosim {

namespace {

[[noreturn]] void fail(int32_t r, const std::string& what) {
  throw Stop("infection of record " + std::to_string(r) + ": " + what);
}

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

}  // namespace

void INFECT(State& S, Turn& turn) {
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
  const int32_t site = S.site(i, j);

  if (h == 0) {
    if (t != 0) fail(r, "uninfected but of type " + std::to_string(t));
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
          if (tries > (int64_t{1} << 33)) fail(r, "no parasite class could be chosen at its site");
          const float v = static_cast<float>(RAN(S.rs.infect) / S.Nclas);
          for (k = 1; k <= S.Nclas; ++k)
            if (v <= P[k]) break;
          if (k <= S.Nclas) break;
        }
        if (S.plane[k][site] <= 0)
          fail(r, "parasite class " + std::to_string(k) + " chosen at site (" + std::to_string(i) + ", " +
                      std::to_string(j) + ") holds no parasite");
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
    if (t == 0) fail(r, "infected for " + std::to_string(h) + " steps but of type 0");
    S.Ntype[t] -= 1;
    S.Nocu[static_cast<size_t>(site) * 6 + t] -= 1;
    S.Nstage[h] -= 1;
    const int32_t h1 = h + 1;
    // The stage table reaches the longest cycle the parameters allow, and
    // h1 is at most this cell's cycle: a guard only.
    if (h1 > S.Nstage_top)
      fail(r, "steps since infection beyond the stage table (0.." + std::to_string(S.Nstage_top) + ")");
    hinf = h1;
    S.ind(kHinf, r) = h1;
    S.Nstage[h1] += 1;
    phase_ends(S);
    for (int k = 1; k <= S.Nfase; ++k) {
      if (h1 <= S.Ifasac[k]) {
        type = k;
        S.ind(kType, r) = k;
        S.ind(kF7, r) = INT(S.Pmort[k]);
        S.Ntype[k] += 1;
        S.Nocu[static_cast<size_t>(site) * 6 + k] += 1;
        break;
      }
    }
  } else if (h >= 1) {
    if (t == 0) fail(r, "bursting but of type 0");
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
      const int32_t p = S.site(wrap_site(i, di, N), wrap_site(j, dj, N));
      S.plane[1][p] += M;
      S.Cpar[p] = static_cast<float>(S.Cpar[p] + static_cast<double>(M));
    } else if (S.Irel == 2) {
      for (int32_t m = 0; m < M; ++m) {
        const int32_t di = INT(S.Ddisp * ((RAN(S.rs.infect) - 0.5) * 2.0));
        const int32_t dj = INT(S.Ddisp * ((RAN(S.rs.infect) - 0.5) * 2.0));
        const int32_t p = S.site(wrap_site(i, di, N), wrap_site(j, dj, N));
        S.plane[1][p] += 1;
        S.Cpar[p] = static_cast<float>(S.Cpar[p] + 1.0);
      }
    }
  }

  for (int q = 0; q <= S.Nfase; ++q)
    if (S.Ntype[q] < 0) throw Stop("negative tally: Ntype(" + std::to_string(q) + ") = " + std::to_string(S.Ntype[q]));
}

}  // namespace plasmosim
