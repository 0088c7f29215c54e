// The model state: every value of a run in one object.
//
// Tables are laid out once by `allocate` from the parameters and never
// resized while the model runs.  Indices follow the model: sites (i, j) are
// 1-based with i varying fastest, record numbers and fields are 1-based,
// types run 0..5 and stages 0..Nstage_top.  Every table takes its size from
// the parameters; the ones the model's first version fixed (500000 records,
// 10 medium fields, stages 0..700) keep at least that size, so that the
// tables, and the checkpoints that carry them, of a run inside those limits
// are what they always were.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "model/pages.h"
#include "model/params.h"
#include "model/rng.h"
#include "model/workers.h"

namespace plasmosim {

constexpr int32_t kBaseRecords = 500000;  // the record table holds at least this many
constexpr int kBaseFields = 10;           // Ctot and the field pointers: at least 0..10
constexpr int kBaseStage = 700;           // Nstage: at least 0..700
// The largest lattice side whose Ngrid*Ngrid sites a 4-byte integer counts.
constexpr int32_t kMaxGrid = 46340;
constexpr int kMaxHalo = 5;
constexpr int kMaxOrders = 20;
constexpr int kRecFields = 15;
constexpr int kNeighMax = 121;

// Record fields.
enum RecordField : int {
  kAlive = 1,
  kType = 2,
  kAge = 3,
  kIx = 4,
  kIy = 5,
  kVigour = 6,
  kF7 = 7,
  kHinf = 8,
  kPhase1 = 9  // phase durations 9..8+Nfase, then the cycle length at 9+Nfase
};

// A zero-filled table whose pages are only touched when used, so a record
// table sized for the model's limit costs memory only for the records a run
// really fills (large ones on large pages: model/pages.h).
template <class T>
class ZeroTable {
 public:
  ZeroTable() = default;
  explicit ZeroTable(size_t n) { reset(n); }
  void reset(size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    p_.reset(static_cast<T*>(map_zeroed(n * sizeof(T))));
    p_.get_deleter().bytes = n * sizeof(T);
    n_ = n;
  }
  T* data() { return p_.get(); }
  const T* data() const { return p_.get(); }
  size_t size() const { return n_; }
  T& operator[](size_t k) { return p_.get()[k]; }
  const T& operator[](size_t k) const { return p_.get()[k]; }

 private:
  struct Free {
    size_t bytes = 0;
    void operator()(T* q) const { unmap_zeroed(q, bytes); }
  };
  std::unique_ptr<T, Free> p_;
  size_t n_ = 0;
};

// A table of the lattice's size, zero-filled on large pages when large.
template <class T>
using LatticeTable = std::vector<T, ZeroedAllocator<T>>;

// The random streams, one per owner.
struct Streams {
  uint32_t Iseed = 0;  // shared by DESCEL, INICI, ACTUAL
  uint32_t destri = 0;
  uint32_t iterac = 0;
  uint32_t fluxind = 0;
  uint32_t actual = 0;
  uint32_t infect = 0;
  uint32_t inici = 0;
  uint32_t menjad = 0;
  uint32_t mort = 0;
  uint32_t movxy = 0;
  uint32_t sortid = 0;
  G05 g05;

  // The twelve seeds in the order of the streams' numbers 1..12, the one
  // list that seeding and the checkpoints walk: f(seed) for each.
  template <class Self, class F>
  static void each_seed(Self& s, F&& f) {
    for (auto* v : {&s.Iseed, &s.destri, &s.iterac, &s.fluxind, &s.actual, &s.infect, &s.inici, &s.menjad, &s.mort,
                    &s.movxy, &s.sortid, &s.g05.seed})
      f(*v);
  }
};

// The longest parasite cycle, in steps, that these parameters let a new
// parasite draw: each phase but the last at the edge of its truncated normal
// (1.96 spreads either side), the last phase at 20*(Ndiv0 + 1) - 20 steps, or
// -20 while no parasite has burst yet.  No stage beyond it can be reached.
int64_t longest_cycle(const Params& p);

// The last entry of the stage table: the longest cycle, and at least 700.
int32_t stage_top(const Params& p);

// The records a run can hold at once: the initial culture, and after a
// dilution whose fraction f passes 1 the INT(Neri0*f) fresh cells that
// replace everyone.  `from` names the parameter that sets it (Neri0, Fdil1..3).
int64_t records_needed(const Params& p, std::string* from = nullptr);

// The record table of a run: the records it needs, and at least 500000.
int32_t record_table(const Params& p);

struct State : Params {
  Params initial;  // the parameters as set up (Kdil changes during a run)

  // Individual records Ind(15, capacity) and the free-slot stack.
  int32_t rec_capacity = kBaseRecords;
  ZeroTable<int32_t> Ind;    // (f, r) at (r-1)*15 + (f-1)
  ZeroTable<int32_t> Ifree;  // (0:capacity)
  int32_t Npt = 0;

  // Occupancy and tallies.
  LatticeTable<int32_t> Nocu;  // (i, j, 0:5) at site*6 + t
  int32_t Ntype[6] = {};
  std::vector<int32_t> Nstage = std::vector<int32_t>(kBaseStage + 1);  // 0..Nstage_top
  int32_t Nstage_top = kBaseStage;
  int32_t Ninft = 0;
  int32_t Iperci = 0;
  int32_t Iperc[6] = {};

  // The medium: one plane of Ngrid*Ngrid doubles per field 1..Nsubs.
  LatticeTable<double> cmed_store;
  std::vector<double*> plane = std::vector<double*>(kBaseFields + 1);  // plane[k] -> field k
  std::vector<double> Ctot = std::vector<double>(kBaseFields + 1);     // 0..max(10, Nsubs)
  std::vector<float> Cpar;                                             // per site
  int32_t Nfreep = 0;

  // Lattice tables.
  std::vector<int32_t> fold;     // folded coordinate of c, c in 1-Nhalo..Ngrid+Nhalo
  std::vector<int32_t> Isitord;  // site index (0-based, i fastest) of position m of order p
  int32_t Nsq[kMaxHalo + 1] = {};
  int32_t Nring[kMaxHalo + 1] = {};
  int32_t Ioff[kMaxOrders + 1][kNeighMax + 1][2] = {};  // [p][m][0=di,1=dj]

  // Work areas of a step.
  ZeroTable<int32_t> Iorder;  // 1..capacity
  int32_t Ifase[6] = {};
  int32_t Ifasac[6] = {};
  int32_t Ndiv = 0;
  std::vector<float> class_share;  // INFECT: each class's share of a site's free parasites, 1..Nclas

  // Run control.
  int32_t Nsort = 0;
  int32_t Kflux = 0;
  int32_t Imix = 0;
  int32_t Idil = 0;
  int32_t step = 0;  // last completed step

  Streams rs;

  // Private data of ACTUAL kept between calls.
  std::vector<float> Lap;       // Laplacian work: two rows per diffused field
  std::vector<double> Lap_row;  // each diffused field's first row as it was
  double last_fraction = 0.0;
  int32_t last_type = 0;
  int32_t Nzero = 0;

  // ---- access helpers ----
  int32_t sites() const { return Ngrid * Ngrid; }
  int32_t site(int i, int j) const { return (j - 1) * Ngrid + (i - 1); }
  int32_t& ind(int f, int r) { return Ind[static_cast<size_t>(r - 1) * kRecFields + (f - 1)]; }
  const int32_t& ind(int f, int r) const { return Ind[static_cast<size_t>(r - 1) * kRecFields + (f - 1)]; }
  int32_t* record(int r) { return &Ind[static_cast<size_t>(r - 1) * kRecFields]; }
  void clear_record(int r) { std::fill(record(r), record(r) + kRecFields, 0); }
  int32_t& nocu(int i, int j, int t) { return Nocu[static_cast<size_t>(site(i, j)) * 6 + t]; }
  int32_t nocu(int i, int j, int t) const { return Nocu[static_cast<size_t>(site(i, j)) * 6 + t]; }
  double& cmed(int i, int j, int k) { return plane[k][site(i, j)]; }
  double cmed(int i, int j, int k) const { return plane[k][site(i, j)]; }
  float& cpar(int i, int j) { return Cpar[site(i, j)]; }
  float cpar(int i, int j) const { return Cpar[site(i, j)]; }
  // Iwrap(c, i, j): the folded first (c = 1) or second (c = 2) coordinate.
  int32_t iwrap(int c, int i, int j) const { return fold[(c == 1 ? i : j) - 1 + Nhalo]; }
  int32_t isitord(int c, int m, int p) const {
    const int32_t s = Isitord[static_cast<size_t>(p - 1) * sites() + (m - 1)];
    return c == 1 ? s % Ngrid + 1 : s / Ngrid + 1;
  }
  int32_t records_in_use() const { return Ifree[0] + Npt; }

  // The threads of the lattice sweeps (not part of the model: a run's
  // numbers are the same with one or two).
  std::unique_ptr<Workers> workers = std::make_unique<Workers>(1);
  bool threads_chosen = false;  // by set_threads; otherwise `allocate` takes default_threads
  // The threads a run on a lattice of this side takes unless told: one.
  static int default_threads(int32_t /*ngrid*/) { return 1; }
  void set_threads(int n) {
    workers = std::make_unique<Workers>(n);
    threads_chosen = true;
  }

  // Lays out every table for the parameters now held; all values zero.
  // A capacity of 0 takes the record table the parameters need.
  void allocate(int32_t record_capacity = 0);
  // Bytes held by the model's tables.
  size_t bytes() const;
  // The bytes `allocate` will lay out for these parameters, as a count that
  // cannot overflow (the tables of any file, held or not).
  static unsigned __int128 bytes_for(const Params& p, int32_t record_capacity = 0);
};

}  // namespace plasmosim
