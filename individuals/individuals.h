// The individuals: the initial culture, the four things an individual does in
// its turn, the inflow of fresh erythrocytes, and the culture as a whole
// (parasitaemia, mixing, dilution).
// The per-individual routines take the individual's working values (Turn)
// and may change them; the visit uses the changed values afterwards.
#pragma once
#include "model/convert.h"
#include "model/state.h"

namespace plasmosim {

// The working values of one individual through its turn: read from its
// record when the turn starts (turn_of); MOVXY, MENJAD, INFECT and MORT read
// and change them, and each writes to the record what the model writes there.
struct Turn {
  int32_t r = 0;  // the record
  int32_t type = 0, age = 0, ix = 0, iy = 0, vigour = 0, hinf = 0;
  int32_t cycle = 0;       // INFECT: the cycle length, from the record
  int32_t di = 0, dj = 0;  // MOVXY: the displacement
  int32_t site = 0;        // the index of the site at (ix, iy)
  bool kill = false;       // INFECT: the cell bursts in this turn
  bool survive = true;     // MORT
};

// The working values of record r at the start of its turn.
inline Turn turn_of(const State& S, int32_t r) {
  Turn t;
  t.r = r;
  t.type = S.ind(kType, r);
  t.age = S.ind(kAge, r);
  t.ix = S.ind(kIx, r);
  t.iy = S.ind(kIy, r);
  t.vigour = S.ind(kVigour, r);
  t.hinf = S.ind(kHinf, r);
  t.site = S.site(t.ix, t.iy);
  return t;
}

void INICI(State& S);

// The displacement for the movement parameter D, drawn from `seed` (two
// uniforms, always): MOVXY, and the visit loop looking ahead at where the
// coming individuals will move.
inline void movxy_draw(float D, uint32_t& seed, int32_t& di, int32_t& dj) {
  const float w = static_cast<float>((D + 0.5) * 2.0);
  const double x = RAN(seed) * w - D - 0.5;
  const double y = RAN(seed) * w - D - 0.5;
  // |x|, |y| <= 3|D| + 1.5, below 2^30 wherever |D| < 2^28: NINT_inside is
  // NINT there, without its range checks.
  if (std::fabs(D) < 268435456.0f) {
    di = NINT_inside(x);
    dj = NINT_inside(y);
  } else {
    di = NINT(x);
    dj = NINT(y);
  }
  const int32_t m = INT(D);
  // For a whole D the one draw (u = 0) that would step D+1 back stays put.
  if (D - m == 0) {
    if (di == -(m + 1)) di = 0;
    if (dj == -(m + 1)) dj = 0;
  }
}

// FLUXIND: n fresh uninfected erythrocytes added to the culture.
void FLUXIND(State& S, int32_t n);

// The culture's stages of ACTUAL: the infected count and the parasitaemia;
// the culture mixed once; a dilution by the fraction f (after a mixing),
// followed by the inflow of fresh erythrocytes.
void parasitaemia(State& S);
void mix(State& S);
void dilute(State& S, int32_t step, double f);

// Draws the phase durations of a new individual into Ifase/Ifasac and its
// record (shared by INICI and FLUXIND): a truncated normal for each phase but
// the last, then the number of divisions for the last.
void draw_phases(State& S, int32_t r);

// Ifasac(k): the step at which phase k ends, the running sums of Ifase
// (MENJAD, INFECT and draw_phases).
inline void phase_ends(State& S) {
  S.Ifasac[0] = 0;
  for (int k = 1; k <= S.Nfase; ++k) S.Ifasac[k] = S.Ifasac[k - 1] + S.Ifase[k];
}

// Ifasac(k) as a turn of record r sees it: the end of its phase k where the
// record holds k phases, and the table's own entry past them (which no turn
// writes).  A turn needs only these, and only when its cell is infected; the
// tables themselves are those of the last turn of a step (phases_of).
inline int32_t phase_end(const State& S, int32_t r, int k) {
  if (k > S.Nfase) return S.Ifasac[k];
  int32_t end = 0;
  for (int m = 1; m <= k; ++m) end = end + S.ind(kPhase1 - 1 + m, r);
  return end;
}

// Ifase and Ifasac as every turn leaves them: the phases of its record and
// their ends.
inline void phases_of(State& S, int32_t r) {
  for (int k = 1; k <= S.Nfase; ++k) S.Ifase[k] = S.ind(kPhase1 - 1 + k, r);
  phase_ends(S);
}

// The composition in parts per 10000 (Iperc, Iperci) from the type tallies,
// its shares brought to add up to Iperci: raised on type 1, or lowered on
// types drawn from 1..kinds with `stream` (INICI: 5 kinds and its own
// stream; SORTID: Nfase kinds and its stream).
void composition(State& S, uint32_t& stream, int32_t kinds);

// Takes a removed individual off the stage table at its steps since
// infection h.  With Nfase = 0 a fresh cell's field 8 holds its last phase
// (20 * Ndiv - 20), which may lie below the table: the run cannot go on.
[[noreturn]] void stage_outside(const State& S, int32_t h);
inline void unstage(State& S, int32_t h) {
  if (h < 0 || h > S.Nstage_top) stage_outside(S, h);
  S.Nstage[static_cast<size_t>(h)] -= 1;
}

}  // namespace plasmosim

// MOVXY, MENJAD, INFECT and MORT, defined inline.
#include "individuals/turn.h"  // IWYU pragma: export
