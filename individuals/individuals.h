// The individuals: the initial culture, the four things an individual does in
// its turn, the inflow of fresh erythrocytes, and the culture as a whole
// (parasitaemia, mixing, dilution).
// The per-individual routines take the caller's working copies by reference
// and may change them; the caller uses the changed copies afterwards.
#pragma once
#include "model/convert.h"
#include "model/state.h"

namespace plasmosim {

void INICI(State& S);
void MOVXY(State& S, int32_t type, int32_t& di, int32_t& dj);

// The displacement for the movement parameter D, drawn from `seed` (two
// uniforms, always): MOVXY, and the visit loop looking ahead at where the
// coming individuals will move.
inline void movxy_draw(float D, uint32_t& seed, int32_t& di, int32_t& dj) {
  const float w = static_cast<float>((D + 0.5) * 2.0);
  di = NINT(RAN(seed) * w - D - 0.5);
  dj = NINT(RAN(seed) * w - D - 0.5);
  const int32_t m = INT(D);
  // For a whole D the one draw (u = 0) that would step D+1 back stays put.
  if (D - m == 0) {
    if (di == -(m + 1)) di = 0;
    if (dj == -(m + 1)) dj = 0;
  }
}

void MENJAD(State& S, int32_t s, int32_t& type, int32_t& vigour, int32_t& ix, int32_t& iy, int32_t r);
void INFECT(State& S, int32_t& type, int32_t& ix, int32_t& iy, int32_t r, int32_t& hinf, int32_t& cycle,
            int32_t& kill, int32_t s, int32_t& age);
void MORT(State& S, int32_t& type, int32_t& alive, int32_t& ix, int32_t& iy, int32_t& age, int32_t& vigour,
          int32_t& kill, int32_t r, int32_t& f7, int32_t& survive, int32_t s);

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

}  // namespace plasmosim
