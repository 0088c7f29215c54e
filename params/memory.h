// The memory budget of a run: what the machine gives a run, and whether the
// tables of a parameter set's run (and its pictures) fit in it.  Reading a
// parameter file (params/param_files.h) and checking that its run fits the
// machine are separate steps; whoever sets a run up checks it.
#pragma once
#include <cstdint>

#include "model/params.h"

namespace plasmosim {

// The memory a run may use: the machine's physical memory, or less where a
// control group or a resource limit of the process caps it.
uint64_t memory_available();

// Refuses (InputError naming the file, the line and the parameter whose
// tables weigh most) parameters whose run needs more than `available` bytes.
// `pictures`: the bytes the run's pictures hold besides (their lattice
// windows grow with Ngrid), 0 for a run that draws none.
void check_memory(const ParamSet& ps, uint64_t available, uint64_t pictures = 0);

// The same against the memory this machine gives a run, for a run that
// draws no pictures.
inline void check_memory(const ParamSet& ps) { check_memory(ps, memory_available()); }

}  // namespace plasmosim
