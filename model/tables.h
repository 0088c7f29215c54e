// Tables built once before the first step: the wrap table, the random site
// orders, the neighbourhood orders; and the visiting order of each step.
#pragma once
#include "model/state.h"

namespace plasmosim {

void CPC(State& S);
void DESCEL(State& S);
void ITERAC(State& S);
void TRIA(State& S, int32_t& n);
void DESTRI(State& S, int32_t& n);

}  // namespace plasmosim
