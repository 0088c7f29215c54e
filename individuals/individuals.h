// The initial culture and the four things an individual does in its turn.
// The per-individual routines take the caller's working copies by reference
// and may change them; the caller uses the changed copies afterwards.
#pragma once
#include "core/state.h"

namespace plasmosim {

void INICI(State& S);
void MOVXY(State& S, int32_t type, int32_t& di, int32_t& dj);
void MENJAD(State& S, int32_t s, int32_t& type, int32_t& vigour, int32_t& ix, int32_t& iy, int32_t r);
void INFECT(State& S, int32_t& type, int32_t& ix, int32_t& iy, int32_t r, int32_t& hinf, int32_t& cycle,
            int32_t& kill, int32_t s, int32_t& age);
void MORT(State& S, int32_t& type, int32_t& alive, int32_t& ix, int32_t& iy, int32_t& age, int32_t& vigour,
          int32_t& kill, int32_t r, int32_t& f7, int32_t& survive, int32_t s);

// Draws the phase durations of a new individual into Ifase/Ifasac and its
// record (shared by INICI and FLUXIND): a truncated normal for each phase but
// the last, then the number of divisions for the last.
void draw_phases(State& S, int32_t r);

}  // namespace plasmosim
