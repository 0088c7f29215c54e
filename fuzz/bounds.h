// The bounds every parameter set the reader accepts keeps, shared by the
// fuzz targets that read parameter files (either format).
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "model/state.h"

namespace fuzzbounds {

// The memory the runs of these files may take: files asking for more are
// refused as they would be on a machine of that size.
constexpr uint64_t kMemory = 256u << 20;

[[noreturn]] inline void broken(const char* what) {
  std::fprintf(stderr, "accepted parameter set breaks a bound: %s\n", what);
  std::abort();
}

// The bounds every accepted parameter set keeps.
inline void check_bounds(const plasmosim::Params& P) {
  if (P.Ngrid < 1 || P.Ngrid > plasmosim::kMaxGrid) broken("Ngrid");
  if (P.Nhalo < 0 || P.Nhalo > 5 || P.Nhalo > P.Ngrid) broken("Nhalo");
  if (P.Nperm < 1 || P.Nperm > 20) broken("Nperm");
  if (P.Nvord < 0 || P.Nvord > 20) broken("Nvord");
  if (P.Nrad < 0 || P.Nrad >= P.Nhalo) broken("Nrad");
  if (P.Nclas < 1 || P.Nsubs != P.Nclas + 2) broken("Nclas");
  const size_t fields = static_cast<size_t>(P.Nsubs) + 1;
  if (P.Dif.size() < fields || P.Cini.size() < fields || P.Frac.size() < fields || P.Idem[1].size() < fields)
    broken("the tables indexed by field");
  if (plasmosim::State::bytes_for(P) > kMemory) broken("the memory the run needs");
  if (P.Nfase < 0 || P.Nfase > 5) broken("Nfase");
  if (P.Maxage0 < 1 || P.Maxage0 > 20000) broken("Maxage0");
  if (P.Ndiv0 > 29) broken("Ndiv0");
  for (int t = 0; t <= P.Nfase; ++t) {
    if (!(P.Pmov[t] >= 0 && P.Pmov[t] <= P.Nhalo)) broken("Pmov");
    if (P.Maxage[t] != P.Maxage0) broken("Maxage");
  }
}

}  // namespace fuzzbounds
