// The fields of the medium: the stages of ACTUAL that touch only them.
#pragma once
#include "model/state.h"

namespace plasmosim {

// The stages of ACTUAL (sim/) that work on the fields, callable on their own
// (tests and benchmarks).
void diffuse(State& S);          // A
void recount(State& S);          // B
void age_parasites(State& S);    // C
void renew(State& S, int32_t step);  // D (when due)

}  // namespace plasmosim
