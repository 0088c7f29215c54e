#include "model/invariants.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "model/errors.h"

namespace plasmosim {

namespace {

[[noreturn]] void broken(const std::string& what) { throw Stop(what); }

// Equal, or both not a number (a field that overflowed stays consistent).
bool same(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

}  // namespace

void check_invariants(const State& S) {
  const int32_t used = S.records_in_use();
  const int32_t N = S.Ngrid, M = S.sites();
  if (S.step < 0 || S.step > S.Npas) broken("step " + std::to_string(S.step) + " outside 0..Npas");
  if (S.Npt < 0 || S.Ifree[0] < 0 || used > S.rec_capacity)
    broken("Npt = " + std::to_string(S.Npt) + " with " + std::to_string(S.Ifree[0]) + " free slots");
  for (int32_t k = 1; k <= S.Ifree[0]; ++k) {
    const int32_t r = S.Ifree[k];
    if (r < 1 || r > used || S.ind(kAlive, r) != 0) broken("free-slot stack entry " + std::to_string(k));
  }

  // The records against the tallies.
  std::vector<int32_t> nocu(S.Nocu.size(), 0);
  int32_t ntype[6] = {}, live = 0;
  std::vector<int32_t> nstage(S.Nstage.size(), 0);
  for (int32_t r = 1; r <= used; ++r) {
    const int32_t* rec = &S.Ind[static_cast<size_t>(r - 1) * kRecFields];
    if (rec[kAlive - 1] == 0) {
      if (std::any_of(rec, rec + kRecFields, [](int32_t v) { return v != 0; }))
        broken("record " + std::to_string(r) + " is dead but not cleared");
      continue;
    }
    const int32_t a = rec[kAlive - 1], t = rec[kType - 1], x = rec[kIx - 1], y = rec[kIy - 1], h = rec[kHinf - 1];
    // With Nfase = 0 field 8 of a fresh cell holds its last phase, and the
    // cell is booked at stage 0.
    const int32_t stage = S.Nfase == 0 && t == 0 ? 0 : h;
    if (a != 1 || t < 0 || t > S.Nfase || x < 1 || x > N || y < 1 || y > N || stage < 0 || stage > S.Nstage_top)
      broken("record " + std::to_string(r));
    ++live;
    ++ntype[t];
    ++nstage[stage];
    ++nocu[static_cast<size_t>(S.site(x, y)) * 6 + t];
  }
  for (int32_t r = used + 1; r <= std::min(used + 50, S.rec_capacity); ++r)
    if (S.ind(kAlive, r) != 0) broken("record " + std::to_string(r) + " is live beyond the records in use");
  if (live != S.Npt) broken("Npt = " + std::to_string(S.Npt) + " but " + std::to_string(live) + " live records");
  // A start mode other than 0, 1 and 2 places its cells booked under no
  // type, site or stage, and the tallies stay short of the records for good.
  const bool booked = S.Iinf0 >= 0 && S.Iinf0 <= 2;
  if (booked && !std::equal(nocu.begin(), nocu.end(), S.Nocu.begin(), S.Nocu.end()))
    broken("site occupancy disagrees with the records");
  if (booked && (!std::equal(ntype, ntype + 6, S.Ntype) || nstage != S.Nstage))
    broken("type or stage tallies disagree with the records");
  int32_t inf = 0;
  for (int t = 1; t <= S.Nfase; ++t) inf += S.Ntype[t];
  if (inf != S.Ninft)
    broken("Ninft = " + std::to_string(S.Ninft) + " but the type tallies hold " + std::to_string(inf));

  // The tables the visits index.
  for (int32_t k = 1; k <= used; ++k)
    if (S.Iorder[k] < 0 || S.Iorder[k] > used) broken("visiting order entry " + std::to_string(k));
  for (int32_t v : S.fold)
    if (v < 1 || v > N) broken("wrap table");
  for (int32_t v : S.Isitord)
    if (v < 0 || v >= M) broken("random site orders");
  for (int r = 0; r <= kMaxHalo; ++r)
    if (S.Nsq[r] != (r <= S.Nhalo ? (2 * r + 1) * (2 * r + 1) : 0) || S.Nring[r] < 0 || S.Nring[r] > kNeighMax)
      broken("neighbourhood sizes");
  for (const auto& version : S.Ioff)
    for (const auto& off : version)
      if (off[0] < -S.Nhalo || off[0] > S.Nhalo || off[1] < -S.Nhalo || off[1] > S.Nhalo)
        broken("neighbourhood offsets");
  if (S.last_type < 0 || S.last_type > 5) broken("ACTUAL's last type");

  // Each stored total is its field's lattice sum, added in site order.
  for (int k = 1; k <= S.Nsubs; ++k) {
    double sum = 0.0;
    for (int32_t s = 0; s < M; ++s) sum += S.plane[k][s];
    if (!same(sum, S.Ctot[k]))
      broken("field " + std::to_string(k) + " sums to " + std::to_string(sum) + " on the lattice but its total is " +
             std::to_string(S.Ctot[k]));
  }
}

}  // namespace plasmosim
