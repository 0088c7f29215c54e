// The one check that a state is whole: every index the model takes from its
// tables points inside them, the tallies agree with the records, and each
// stored total is its field's lattice sum.  True after set-up and after
// every completed step; used when a checkpoint is restored, by the tests and
// the model fuzzer, and after every step in a build with
// PLASMOSIM_CHECK_INVARIANTS=ON.
#pragma once
#include "model/state.h"

namespace plasmosim {

// Throws Stop naming the first thing that does not hold.
void check_invariants(const State& S);

}  // namespace plasmosim
