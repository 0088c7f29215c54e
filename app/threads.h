// The number of threads a run's lattice sweeps use, as the user asks for it
// in PLASMOSIM_THREADS (1 or 2).  Only the command line reads it; the model
// and the sweeps are given the number.
#pragma once
#include <cstdlib>

namespace plasmosim {

// The threads PLASMOSIM_THREADS asks for (2 for any number from 2 up, 1
// otherwise), or 0 when it is unset or empty (the model chooses).
inline int threads_from_environment() {
  const char* env = std::getenv("PLASMOSIM_THREADS");
  if (!env || !*env) return 0;
  return std::atoi(env) >= 2 ? 2 : 1;
}

}  // namespace plasmosim
