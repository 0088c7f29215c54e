#include "model/state.h"

#include <algorithm>

namespace plasmosim {

void State::allocate(int32_t record_capacity) {
  initial = static_cast<const Params&>(*this);
  rec_capacity = record_capacity;
  const size_t n = static_cast<size_t>(Ngrid) * Ngrid;
  Ind.reset(static_cast<size_t>(rec_capacity) * kRecFields);
  Ifree.reset(static_cast<size_t>(rec_capacity) + 1);
  Iorder.reset(static_cast<size_t>(rec_capacity) + 1);
  Nocu.assign(n * 6, 0);
  cmed_store.assign(n * static_cast<size_t>(Nsubs), 0.0);
  for (int k = 0; k <= kMaxFields; ++k) plane[k] = nullptr;
  for (int k = 1; k <= Nsubs; ++k) plane[k] = cmed_store.data() + n * static_cast<size_t>(k - 1);
  Cpar.assign(n, 0.0f);
  fold.assign(static_cast<size_t>(Ngrid) + 2 * static_cast<size_t>(Nhalo), 0);
  Isitord.assign(n * static_cast<size_t>(Nperm), 0);
  Lap.assign(4 * static_cast<size_t>(Ngrid), 0.0f);
  Lap_row.assign(2 * static_cast<size_t>(Ngrid), 0.0);
  // Unless the caller chose the threads (set_threads): a small lattice's
  // sweeps are too short to share (handing them to the second thread costs
  // more than it saves), so such runs keep one thread; larger ones take the
  // machine's.
  const int want = n < 160 * 160 ? 1 : Workers::machine_threads();
  if (!threads_chosen && workers->count() != want) workers = std::make_unique<Workers>(want);
}

size_t State::bytes() const {
  return sizeof(State) + Ind.size() * sizeof(int32_t) + Ifree.size() * sizeof(int32_t) +
         Iorder.size() * sizeof(int32_t) + Nocu.size() * sizeof(int32_t) + cmed_store.size() * sizeof(double) +
         Cpar.size() * sizeof(float) + fold.size() * sizeof(int32_t) + Isitord.size() * sizeof(int32_t) +
         Lap.size() * sizeof(float) + Lap_row.size() * sizeof(double);
}

}  // namespace plasmosim
