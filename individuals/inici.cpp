// INICI: the culture at time zero and the initial medium.
#include <charconv>
#include <cmath>
#include <string>

#include "individuals/individuals.h"
#include "model/convert.h"
#include "model/errors.h"

namespace plasmosim {

namespace {

// Books an uninfected erythrocyte at (i, j).
void book_uninfected(State& S, int32_t r, int i, int j, bool count_stage) {
  S.ind(kType, r) = 0;
  S.ind(kF7, r) = INT(S.Pmort[0]);
  S.ind(kHinf, r) = 0;
  S.Ntype[0] += 1;
  S.nocu(i, j, 0) += 1;
  if (count_stage) S.Nstage[0] += 1;
}

// Books an infected erythrocyte h steps into its cycle: the phase is the
// first whose cumulative end reaches h.
void book_infected(State& S, int32_t r, int i, int j, int32_t h) {
  if (h > S.Nstage_top || h < 0)
    throw Stop("initial culture: record " + std::to_string(r) + " drew " + std::to_string(h) +
               " steps since infection, beyond the stage table (0.." + std::to_string(S.Nstage_top) + ")");
  S.ind(kHinf, r) = h;
  S.Nstage[h] += 1;
  for (int k = 1; k <= S.Nfase; ++k) {
    if (h <= S.Ifasac[k]) {
      S.ind(kType, r) = k;
      S.ind(kF7, r) = INT(S.Pmort[k]);
      S.Ntype[k] += 1;
      S.nocu(i, j, k) += 1;
      return;
    }
  }
}

// The shortest decimal text that reads back as v.
std::string shortest(float v) {
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// Whether the start mode 1 draw of the steps since infection can ever be
// accepted.  With Minf0 of 1 or more the first step lies on the plateau and
// is always taken.  With Minf0 = 0 the bound 1/Minf0 is infinite: a draw is
// taken only where the bound is infinite too, and the first step, reached by
// the smallest uniform, has the largest Gaussian factor.  Where that factor
// is 0 (Sinf0 = 0, or a spread too small for it) every bound is NaN and the
// draw never ends.
bool infection_age_drawable(const State& S) {
  if (S.Minf0 != 0) return true;
  const int32_t h = 1;
  if (h <= S.Minf0 - static_cast<double>(S.Sinf0)) return true;
  const double x = h - S.Minf0 + static_cast<double>(S.Sinf0);
  return std::exp(-(x * x) / (2.0 * S.Sinf0 * S.Sinf0)) > 0.0;
}

}  // namespace

void INICI(State& S) {
  const int N = S.Ngrid;
  // Step 1: clear the tallies (Nstage(0) is left as it is).
  S.Npt = 0;
  std::fill(S.Nocu.begin(), S.Nocu.end(), 0);
  for (int t = 0; t <= S.Nfase; ++t) S.Ntype[t] = 0;
  for (int32_t h = 1; h <= S.Nstage_top; ++h) S.Nstage[h] = 0;
  S.Ninft = 0;

  if (S.Neri0 > S.rec_capacity)
    throw Stop("initial culture: " + std::to_string(S.Neri0) + " erythrocytes exceed the record table (" +
               std::to_string(S.rec_capacity) + ")");

  // Step 2: the individuals.
  for (int32_t n = 1; n <= S.Neri0; ++n) {
    S.ind(kAlive, n) = 1;
    S.ind(kType, n) = 0;
    S.ind(kAge, n) = INT(RAN(S.rs.inici) * (S.Maxage0 - 1) + 1);
    const int i = NINT(RAN(S.rs.inici) * N + 0.5);
    const int j = NINT(RAN(S.rs.inici) * N + 0.5);
    S.ind(kIx, n) = i;
    S.ind(kIy, n) = j;
    S.ind(kVigour, n) = S.Ivig0;
    S.Npt += 1;
    draw_phases(S, n);

    if (S.Iinf0 == 0) {
      book_uninfected(S, n, i, j, true);
    } else if (S.Iinf0 == 1) {
      const double u0 = RAN(S.rs.Iseed);
      if (static_cast<float>(u0) <= S.Pinf0) {
        S.Ninft += 1;
        if (!infection_age_drawable(S))
          throw Stop("initial culture: record " + std::to_string(n) +
                     " is infected but no steps since infection can be drawn with Minf0 = " + std::to_string(S.Minf0) +
                     " and Sinf0 = " + shortest(S.Sinf0) + " (Iinf0 = 1)");
        const double inv = 1.0 / S.Minf0;
        int32_t h;
        for (;;) {
          const double u1 = RAN(S.rs.Iseed);
          const double u2 = RAN(S.rs.Iseed);
          h = INT((S.Minf0 + 3.0 * S.Sinf0) * u1) + 1;
          double f;
          if (h <= S.Minf0 - static_cast<double>(S.Sinf0)) {
            f = inv;
          } else {
            const double x = h - S.Minf0 + static_cast<double>(S.Sinf0);
            f = inv * std::exp(-(x * x) / (2.0 * S.Sinf0 * S.Sinf0));
          }
          if (static_cast<float>(u2 * inv) <= static_cast<float>(f) && h >= 1) break;
        }
        book_infected(S, n, i, j, h);
      } else {
        book_uninfected(S, n, i, j, true);
      }
    } else if (S.Iinf0 == 2) {
      const double u0 = RAN(S.rs.Iseed);
      (void)RAN(S.rs.inici);
      if (u0 < S.Pinf0) {
        S.Ninft += 1;
        int32_t h;
        do {
          h = INT(RAN(S.rs.inici) * S.Minf0 + 1.0);
        } while (h < 1);
        book_infected(S, n, i, j, h);
      } else {
        book_uninfected(S, n, i, j, true);
      }
    }
    const int32_t h = S.ind(kHinf, n), t = S.ind(kType, n);
    if ((h > 0 && t == 0) || (h == 0 && t != 0))
      throw Stop("initial culture: record " + std::to_string(n) + " has type " + std::to_string(t) + " but " +
                 std::to_string(h) + " steps since infection (beyond its cycle of " +
                 std::to_string(S.Ifasac[S.Nfase]) + " steps)");
  }

  // Step 3: initial shares in parts per 10000.
  if (S.Npt == 0) throw Stop("initial culture: no erythrocyte was placed (Neri0 = " + std::to_string(S.Neri0) + ")");
  composition(S, S.rs.inici, 5);
  // Steps 4 and 5, the medium, are initial_medium (medium/), which set-up
  // calls next.
}

}  // namespace plasmosim
