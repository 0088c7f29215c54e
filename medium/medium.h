// The medium update, the mixing and dilution of the culture, and the inflow
// of fresh erythrocytes.
#pragma once
#include "core/state.h"

namespace plasmosim {

void ACTUAL(State& S, int32_t step);
void FLUXIND(State& S, int32_t n);

// The stages of ACTUAL, callable on their own (tests and benchmarks).
void diffuse(State& S);          // A
void recount(State& S);          // B
void age_parasites(State& S);    // C
void renew(State& S, int32_t step);  // D (when due)
void mix(State& S);              // the culture mixed once
void dilute(State& S, int32_t step, double f);

}  // namespace plasmosim
