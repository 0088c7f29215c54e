#include "model/state.h"

#include <algorithm>

#include "model/convert.h"

namespace plasmosim {

void Params::size_fields(int32_t nclas) {
  const size_t n = static_cast<size_t>(std::max<int64_t>(kFieldEntries, static_cast<int64_t>(nclas) + 3));
  Dif.resize(n, 0.0f);
  Cini.resize(n, 0.0f);
  Frac.resize(n, 0.0f);
  for (auto& row : Idem) row.resize(n, 0);
}

int64_t longest_cycle(const Params& p) {
  int64_t longest = std::max<int64_t>(20 * static_cast<int64_t>(p.Ndiv0), -20);
  for (int k = 1; k <= p.Nfase - 1 && k <= 5; ++k) {
    const int64_t a = INT(p.Ifase0[k] * (static_cast<double>(p.Vfase) * 1.96f + 1.0));
    const int64_t b = INT(p.Ifase0[k] * (static_cast<double>(p.Vfase) * -1.96f + 1.0));
    longest += std::max(a, b);
  }
  return longest;
}

int32_t stage_top(const Params& p) {
  return static_cast<int32_t>(std::clamp<int64_t>(longest_cycle(p), kBaseStage, INT32_MAX - 1));
}

int64_t records_needed(const Params& p, std::string* from) {
  int64_t n = p.Neri0;
  if (from) *from = "Neri0";
  // Mode 1 dilutes by Fdil1, mode 2 by one of Fdil1..3; the other modes
  // only by fractions below 1, after which no more cells are held than
  // before or at the start.
  const int last = p.Mdil == 1 ? 1 : p.Mdil == 2 ? 3 : 0;
  for (int k = 1; k <= last; ++k) {
    const int32_t fresh = INT(p.Neri0 * static_cast<double>(p.Fdil[k]));
    if (fresh > n) {
      n = fresh;
      if (from) *from = "Fdil" + std::to_string(k);
    }
  }
  return n;
}

int32_t record_table(const Params& p) {
  return static_cast<int32_t>(std::clamp<int64_t>(records_needed(p), kBaseRecords, INT32_MAX - 1));
}

namespace {

using U128 = unsigned __int128;

// Entries of the tables indexed by medium field (0..max(10, Nsubs)).
U128 field_entries(const Params& p) { return static_cast<U128>(std::max<int64_t>(kBaseFields, p.Nclas + 2LL)) + 1; }

// The bytes of the parameters' own field tables (Dif, Cini, Frac and the
// six rows of Idem), in one copy of the parameters.
U128 param_field_bytes(const Params& p) { return field_entries(p) * (3 * sizeof(float) + 6 * sizeof(int32_t)); }

}  // namespace

U128 State::bytes_for(const Params& p, int32_t record_capacity) {
  const U128 cap = record_capacity > 0 ? record_capacity : record_table(p);
  const U128 n = static_cast<U128>(std::max(p.Ngrid, 0)) * static_cast<U128>(std::max(p.Ngrid, 0));
  const U128 N = static_cast<U128>(std::max(p.Ngrid, 0));
  const U128 subs = static_cast<U128>(std::max(p.Nsubs, 0));
  const U128 fields = field_entries(p);
  U128 b = sizeof(State);
  b += cap * kRecFields * sizeof(int32_t) + 2 * (cap + 1) * sizeof(int32_t);  // Ind, Ifree, Iorder
  b += n * 6 * sizeof(int32_t);                                               // Nocu
  b += n * subs * sizeof(double);                                             // the medium
  b += n * sizeof(float);                                                     // Cpar
  b += (N + 2 * static_cast<U128>(std::max(p.Nhalo, 0))) * sizeof(int32_t);   // fold
  b += n * static_cast<U128>(std::max(p.Nperm, 0)) * sizeof(int32_t);         // Isitord
  b += 4 * N * sizeof(float) + 2 * N * sizeof(double);                        // Lap, Lap_row
  b += (static_cast<U128>(stage_top(p)) + 1) * sizeof(int32_t);               // Nstage
  b += fields * (sizeof(double) + sizeof(double*));                           // Ctot, plane
  b += static_cast<U128>(std::max(p.Nclas, 0) + 1) * sizeof(float);           // class_share
  b += 2 * param_field_bytes(p);                                              // the parameters, as run and initial
  return b;
}

void State::allocate(int32_t record_capacity) {
  initial = static_cast<const Params&>(*this);
  rec_capacity = record_capacity > 0 ? record_capacity : record_table(*this);
  const size_t n = static_cast<size_t>(Ngrid) * Ngrid;
  Ind.reset(static_cast<size_t>(rec_capacity) * kRecFields);
  Ifree.reset(static_cast<size_t>(rec_capacity) + 1);
  Iorder.reset(static_cast<size_t>(rec_capacity) + 1);
  Nocu.assign(n * 6, 0);
  Nstage_top = stage_top(*this);
  Nstage.assign(static_cast<size_t>(Nstage_top) + 1, 0);
  const size_t fields = static_cast<size_t>(field_entries(*this));
  cmed_store.assign(n * static_cast<size_t>(Nsubs), 0.0);
  plane.assign(fields, nullptr);
  for (int k = 1; k <= Nsubs; ++k) plane[k] = cmed_store.data() + n * static_cast<size_t>(k - 1);
  Ctot.assign(fields, 0.0);
  class_share.assign(static_cast<size_t>(std::max(Nclas, 0)) + 1, 0.0f);
  Cpar.assign(n, 0.0f);
  fold.assign(static_cast<size_t>(Ngrid) + 2 * static_cast<size_t>(Nhalo), 0);
  Isitord.assign(n * static_cast<size_t>(Nperm), 0);
  Lap.assign(4 * static_cast<size_t>(Ngrid), 0.0f);
  Lap_row.assign(2 * static_cast<size_t>(Ngrid), 0.0);
  // Unless the caller chose the threads (set_threads), one: measured on two
  // cores at every lattice side of the benchmark's growth tables (100 to
  // 4001 sites, standard culture included), a second thread's share of the
  // sweeps never made a run faster (the hand-overs and the planes moving
  // between the cores' caches cost what it saved), and it takes a core from
  // whatever else runs.
  const int want = default_threads(Ngrid);
  if (!threads_chosen && workers->count() != want) workers = std::make_unique<Workers>(want);
}

size_t State::bytes() const {
  auto vec = [](const auto& v) { return v.size() * sizeof(v[0]); };
  auto params = [&](const Params& p) {
    size_t b = vec(p.Dif) + vec(p.Cini) + vec(p.Frac);
    for (const auto& row : p.Idem) b += vec(row);
    return b;
  };
  return sizeof(State) + Ind.size() * sizeof(int32_t) + Ifree.size() * sizeof(int32_t) +
         Iorder.size() * sizeof(int32_t) + vec(Nocu) + vec(cmed_store) + vec(Cpar) + vec(fold) + vec(Isitord) +
         vec(Lap) + vec(Lap_row) + vec(Nstage) + vec(Ctot) + vec(plane) + vec(class_share) + params(*this) +
         params(initial);
}

}  // namespace plasmosim
