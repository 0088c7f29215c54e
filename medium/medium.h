// The fields of the medium: the stages of ACTUAL that touch only them.
#pragma once
#include "model/state.h"

namespace plasmosim {

// The stages of ACTUAL (sim/) that work on the fields, callable on their own
// (tests and benchmarks).
void diffuse(State& S);              // A
void recount(State& S);              // B
void age_parasites(State& S);        // C
void renew(State& S, int32_t step);  // D (when due)

// INICI's steps 4 and 5: every field spread over the lattice from its
// initial amount (Cini), then the totals from the lattice.
void initial_medium(State& S);

// Field k stirred into whole units: its total shared out evenly, the
// remainder less `held_back` units added one a site along a random site
// order from a random start (INICI holds back 20, the renewal none).
void stir(State& S, int k, int32_t held_back);

// The stored totals, Ctot(0) and the free-parasite count from the lattice,
// each field's sites added in site order.
void totals_from_lattice(State& S);

}  // namespace plasmosim
