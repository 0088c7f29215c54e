// The culture as a whole, in ACTUAL: the parasitaemia, the mixing of the
// culture and its dilution (with the inflow of fresh erythrocytes).
#include <algorithm>
#include <string>

#include "individuals/individuals.h"
#include "model/convert.h"
#include "model/errors.h"

namespace plasmosim {

namespace {

// A uniformly drawn record slot that holds a live individual.
int32_t pick(State& S) {
  const int32_t used = S.records_in_use();
  // Without this stop, the loop below would never end in an empty culture.
  if (S.Npt < 1) throw Stop("no live individual to pick");
  for (;;) {
    // Slots run from 1: with used = 4, a draw of 0.1 gives NINT(0.9) = 1 and 0.9 gives NINT(4.1) =
    // 4. Dead slots are drawn again.
    const int32_t n = NINT(RAN(S.rs.Iseed) * used + 0.5);
    if (S.ind(kAlive, n) > 0) return n;
  }
}

}  // namespace

void parasitaemia(State& S) {
  int32_t inf = 0;
  for (int t = 1; t <= S.Nfase; ++t) inf += S.Ntype[t];
  S.Ninft = inf;
  // Parts per 10000: 50 infected among 2000 give 250. Npt must not be 0.
  S.Iperci = NINT(S.Ninft * 10000.0 / S.Npt);
}

void composition(State& S, uint32_t& stream, int32_t kinds) {
  int32_t sum = 0;
  for (int k = 1; k <= S.Nfase; ++k) {
    // Truncated shares can fall short of the rounded total: with Npt = 3 and one cell in each of
    // two types, 3333 + 3333 = 6666 against 6667, so type 1 becomes 3334. Ninft must be up to date
    // beforehand.
    S.Iperc[k] = INT(S.Ntype[k] * 10000.0 / S.Npt);
    sum += S.Iperc[k];
  }
  S.Iperc[0] = NINT(S.Ntype[0] * 10000.0 / S.Npt);
  S.Iperci = NINT(S.Ninft * 10000.0 / S.Npt);
  while (sum != S.Iperci) {
    if (sum < S.Iperci) {
      S.Iperc[1] += 1;
      sum += 1;
    } else {
      int k;
      do {
        k = INT(RAN(stream) * static_cast<double>(kinds)) + 1;
      } while (S.Iperc[k] < 1);
      S.Iperc[k] -= 1;
      sum -= 1;
    }
  }
}

// Individuals picked with replacement are put on uniformly drawn sites.
void mix(State& S) {
  const int32_t M = S.records_in_use();
  const float N = static_cast<float>(S.Ngrid);
  for (int32_t c = 0; c < M; ++c) {
    const int32_t n = pick(S);
    const int32_t t = S.ind(kType, n);
    S.last_type = t;
    // The occupancy leaves the old site before the record's coordinates are overwritten. An
    // individual may be moved several times or not at all.
    S.nocu(S.ind(kIx, n), S.ind(kIy, n), t) -= 1;
    const int32_t p = INT(RAN(S.rs.actual) * N) + 1;
    const int32_t q = INT(RAN(S.rs.actual) * N) + 1;
    const int32_t x = S.iwrap(1, p, q), y = S.iwrap(2, p, q);
    S.ind(kIx, n) = x;
    S.ind(kIy, n) = y;
    S.nocu(x, y, t) += 1;
  }
}

void stage_outside(const State& S, int32_t h) {
  throw Stop("removal of an individual whose steps since infection, " + std::to_string(h) +
             ", lie outside the stage table (0.." + std::to_string(S.Nstage_top) +
             "; Nfase = " + std::to_string(S.Nfase) + ")");
}

void dilute(State& S, int32_t step, double f) {
  S.Idil = step;
  int32_t r = INT(S.Npt * f);
  S.Imix = step;
  S.last_fraction = f;
  mix(S);
  // Capped so that pick() does not run out of live individuals.
  if (r >= S.Npt) r = S.Npt;
  for (int32_t c = 0; c < r; ++c) {
    const int32_t n = pick(S);
    const int32_t t = S.ind(kType, n);
    S.last_type = t;
    S.Ntype[t] -= 1;
    S.nocu(S.ind(kIx, n), S.ind(kIy, n), t) -= 1;
    // The record's fields are needed for the tallies, so they are read before it is cleared.
    unstage(S, S.ind(kHinf, n));
    S.Npt -= 1;
    S.clear_record(n);
    S.Ifree[0] += 1;
    // Ifree[0] counts the free slots stacked above it; FLUXIND reuses the last one freed first.
    S.Ifree[S.Ifree[0]] = n;
  }
  // The inflow scales with Neri0, not with the number removed.
  FLUXIND(S, INT(S.Neri0 * f));
}

}  // namespace plasmosim
