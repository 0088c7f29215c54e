#include "sim/sim.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "individuals/individuals.h"
#include "medium/medium.h"
#include "model/convert.h"
#include "model/errors.h"
#include "model/invariants.h"
#include "model/simd.h"
#include "model/tables.h"

namespace plasmosim {

void check_medium(const State& S) {
  const int N = S.Ngrid;
  for (int k = 1; k <= S.Nsubs; ++k) {
    double sum = 0.0;
    for (int i = 1; i <= N; ++i)
      for (int j = 1; j <= N; ++j) sum += S.cmed(i, j, k);
    if (sum != S.Ctot[k])
      throw Stop("medium check: field " + std::to_string(k) + " sums to " + std::to_string(sum) +
                 " on the lattice but its total is " + std::to_string(S.Ctot[k]));
  }
}

void setup(State& S, const Params& p, Observer* obs, int32_t record_capacity) {
  static_cast<Params&>(S) = p;
  S.allocate(record_capacity);
  if (obs) obs->on_setup(S);
  DESCEL(S);
  CPC(S);
  ITERAC(S);
  INICI(S);
  initial_medium(S);
  check_medium(S);
  S.Kflux = 0;
  S.step = 0;
  if (obs) obs->on_start(S);
}

namespace {

// A move drawn ahead from a copy of MOVXY's stream: the displacement for a
// cell of `type` starting from seed `from`, which leaves the seed at `to`,
// and the cell's place before it (site `old_site`) and after it ((x, y),
// site `new_site`).
struct MoveAhead {
  uint32_t from = 0, to = 0;
  int32_t type = -1;
  int32_t di = 0, dj = 0;
  int32_t x = 0, y = 0;
  int32_t old_site = 0, new_site = 0;
};

// The visit; `ahead`, if given, is a move drawn ahead for this individual,
// taken in place of MOVXY's draw and the place it leads to when the stream's
// seed, the type and the cell's site are the ones it was drawn from.  The
// draw is a function of the seed and the type alone, and the place it leads
// to of the draw and the cell's coordinates, which the site fixes (every
// live cell lies on the lattice, 1..Ngrid each way, where a site is one pair
// of coordinates), so the values and the stream's state are MOVXY's either
// way: the site is checked, not assumed, so that a turn that moved another
// cell before its own turn leaves that cell's move to be drawn plainly.
//
// Every turn leaves Ifase and Ifasac holding its record's phases and their
// ends, and no turn reads them (phase_end reads the record): they are made
// once, for the last turn, by the caller (phases_of), or here for a turn
// whose record is about to be cleared.
inline void visit_with(State& S, int32_t r, const MoveAhead* ahead) {
  Turn t = turn_of(S, r);

  int32_t x, y, old_site, new_site;
  if (ahead && ahead->from == S.rs.movxy && ahead->type == t.type && ahead->old_site == t.site) {
    t.di = ahead->di;
    t.dj = ahead->dj;
    S.rs.movxy = ahead->to;
    x = ahead->x;
    y = ahead->y;
    old_site = ahead->old_site;
    new_site = ahead->new_site;
  } else {
    MOVXY(S, t);
    x = S.iwrap(1, t.ix + t.di, t.iy + t.dj);
    y = S.iwrap(2, t.ix + t.di, t.iy + t.dj);
    old_site = t.site;
    new_site = S.site(x, y);
  }
  S.Nocu[static_cast<size_t>(old_site) * 6 + static_cast<size_t>(t.type)] -= 1;
  t.ix = x;
  t.iy = y;
  t.site = new_site;
  S.ind(kIx, r) = x;
  S.ind(kIy, r) = y;
  S.Nocu[static_cast<size_t>(new_site) * 6 + static_cast<size_t>(t.type)] += 1;

  MENJAD(S, t);
  INFECT(S, t);
  MORT(S, t);

  if (!t.survive) {
    phases_of(S, r);
    S.Npt -= 1;
    S.Ntype[t.type] -= 1;
    unstage(S, t.hinf);
    S.Nocu[static_cast<size_t>(t.site) * 6 + static_cast<size_t>(t.type)] -= 1;
    S.clear_record(r);
  }
}

}  // namespace

namespace {

// The phase tables as the turn of record r leaves them, unless it died (its
// turn made them before clearing the record).
void phases_after(State& S, int32_t r) {
  if (S.ind(kAlive, r) != 0) phases_of(S, r);
}

}  // namespace

void visit(State& S, int32_t /*s*/, int32_t r) {
  try {
    visit_with(S, r, nullptr);
  } catch (...) {
    phases_of(S, r);  // a turn that fails leaves its record as it was
    throw;
  }
  phases_after(S, r);
}

namespace {

// How far ahead of the individual whose turn it is the visit loop fetches
// the records, and the sites those individuals will move to.
constexpr int32_t kRecordsAhead = 16;
constexpr int32_t kSitesAhead = 8;

inline void prefetch_record(const State& S, int32_t r) {
  __builtin_prefetch(&S.ind(kAlive, r), 1);
  __builtin_prefetch(&S.ind(kRecFields, r), 1);
}

// Fetches what the turn of record r will touch: its old and new place in the
// occupancy table, and the glucose, lactate and free parasites of its new
// site.  The move is drawn as MOVXY will draw it, from a copy of its stream
// kept `kSitesAhead` turns ahead (every turn draws two uniforms), and kept
// in `m` for the turn to take.  Nothing here changes the state.
inline void prefetch_turn(const State& S, int32_t r, uint32_t& ahead, MoveAhead& m) {
  const int32_t type = S.ind(kType, r), ix = S.ind(kIx, r), iy = S.ind(kIy, r);
  int32_t di, dj;
  m.from = ahead;
  movxy_draw(S.Pmov[type], ahead, di, dj);
  m.to = ahead;
  m.type = type;
  m.di = di;
  m.dj = dj;
  m.x = S.iwrap(1, ix + di, iy + dj);
  m.y = S.iwrap(2, ix + di, iy + dj);
  const int32_t from = S.site(ix, iy), to = S.site(m.x, m.y);
  m.old_site = from;
  m.new_site = to;
  __builtin_prefetch(&S.Nocu[static_cast<size_t>(from) * 6], 1);
  __builtin_prefetch(&S.Nocu[static_cast<size_t>(to) * 6], 1);
  __builtin_prefetch(&S.plane[S.Nclas + 1][to], 1);
  __builtin_prefetch(&S.plane[S.Nclas + 2][to], 1);
  __builtin_prefetch(&S.Cpar[static_cast<size_t>(to)], 1);
}

// The visit loop, in two forms that give the same state to the bit: the
// plain one, each turn drawing its move as it comes to it, and the one that
// looks ahead.  Each returns false when a turn leaves no cell alive (that
// turn made the phase tables).

// The plain visits: the turns of order[1..n] one after the other.
bool visit_plain(State& S, int32_t n) {
  const int32_t* order = S.Iorder.data();
  int32_t k = 1;
  try {
    for (; k <= n; ++k) {
      visit_with(S, order[k], nullptr);
      if (S.Npt < 1) return false;
    }
  } catch (...) {
    phases_of(S, order[k]);  // a turn that fails leaves its record as it was
    throw;
  }
  if (n >= 1) phases_after(S, order[n]);
  return true;
}

// The visits looking ahead.  The turns themselves are strictly one after the
// other; only the memory they will touch is requested early, so that it
// arrives while the turns before it run, and their moves are drawn early
// (MoveAhead), so that no turn waits for its move's draws before it reaches
// its sites.
bool visit_ahead(State& S, int32_t n) {
  const int32_t* order = S.Iorder.data();
  uint32_t ahead = S.rs.movxy;
  // The moves drawn ahead, turn k's at k % kSitesAhead.
  MoveAhead moves[kSitesAhead];
  for (int32_t k = 1; k <= std::min(n, kRecordsAhead); ++k) prefetch_record(S, order[k]);
  for (int32_t k = 1; k <= std::min(n, kSitesAhead); ++k) prefetch_turn(S, order[k], ahead, moves[k % kSitesAhead]);
  int32_t k = 1;
  try {
    for (; k <= n; ++k) {
      if (k + kRecordsAhead <= n) prefetch_record(S, order[k + kRecordsAhead]);
      // Turn k's move is taken before turn k + kSitesAhead's is drawn into its place.
      const MoveAhead m = moves[k % kSitesAhead];
      if (k + kSitesAhead <= n) prefetch_turn(S, order[k + kSitesAhead], ahead, moves[k % kSitesAhead]);
      visit_with(S, order[k], &m);
      if (S.Npt < 1) return false;  // that turn's cell died: it made the phase tables
    }
  } catch (...) {
    phases_of(S, order[k]);  // a turn that fails leaves its record as it was
    throw;
  }
  if (n >= 1) phases_after(S, order[n]);
  return true;
}

}  // namespace

bool visit_listed(State& S, int32_t /*s*/, int32_t n) {
  return S.workers->look_ahead() ? visit_ahead(S, n) : visit_plain(S, n);
}

int32_t list_turns(State& S) {
  const int32_t used = S.records_in_use();
  int32_t n = 0;
  if (S.Iedat != 0 && (S.Itria == 0 || S.Itria == 2)) {
    // The ageing and TRIA's listing of every live record in one pass over
    // the records (the listing reads no age).
    int32_t* order = S.Iorder.data();
    for (int32_t i = 1; i <= used; ++i) {
      if (S.ind(kAlive, i) != 0) {
        S.ind(kAge, i) += 1;
        order[++n] = i;
      }
    }
  } else {
    if (S.Iedat != 0) {
      for (int32_t i = 1; i <= used; ++i)
        if (S.ind(kAlive, i) != 0) S.ind(kAge, i) += 1;
    }
    TRIA(S, n);
  }
  DESTRI(S, n);
  return n;
}

void finish_step(State& S, int32_t s) {
  ACTUAL(S, s);
  SORTID(S, s);
  S.step = s;
#ifdef PLASMOSIM_CHECK_INVARIANTS
  check_invariants(S);
#endif
}

StepOutcome run_step(State& S, int32_t s) {
  if (!visit_listed(S, s, list_turns(S))) return StepOutcome::DiedOut;
  finish_step(S, s);
  return S.Nsort > S.Nsortmax ? StepOutcome::OutputLimit : StepOutcome::Continue;
}

namespace {

// Cpar of the sites [b, e): each class rounded, each addition held as a
// float.  The sites go in blocks: a block whose values all lie inside
// NINT_inside's range rounds them side by side; any other block takes NINT
// value by value.
void rebuild_cpar_block(const State& S, int32_t s0, int32_t m, float* c) {
  const int n = S.Nclas;
  bool inside = true;
  for (int k = 1; k <= n; ++k) inside = inside && nint_inside(S.plane[k] + s0, m);
  if (inside) {
    for (int32_t i = 0; i < m; ++i) c[i] = 0.0f;
    for (int k = 1; k <= n; ++k) {
      const double* x = S.plane[k] + s0;
      for (int32_t i = 0; i < m; ++i) c[i] = static_cast<float>(c[i] + static_cast<double>(NINT_inside(x[i])));
    }
  } else {
    for (int32_t i = 0; i < m; ++i) {
      float v = 0.0f;
      for (int k = 1; k <= n; ++k) v = static_cast<float>(v + static_cast<double>(NINT(S.plane[k][s0 + i])));
      c[i] = v;
    }
  }
}

constexpr int32_t kCparBlock = 64;

// Whether every class is zero on the m sites from s0: their Cpar is then +0
// (0 + 0 in floats), whatever the signs of the zeros.  Most blocks of a
// culture are: its free parasites are few and short-lived.
bool classes_zero(const State& S, int32_t s0, int32_t m) {
  for (int k = 1; k <= S.Nclas; ++k)
    if (!all_zero(S.plane[k] + s0, m)) return false;
  return true;
}

void rebuild_cpar_plain(const State& S, int32_t b, int32_t e, float* cpar) {
  for (int32_t s0 = b; s0 < e; s0 += kCparBlock) {
    const int32_t m = std::min(kCparBlock, e - s0);
    if (classes_zero(S, s0, m))
      std::fill(cpar + s0, cpar + s0 + m, 0.0f);
    else
      rebuild_cpar_block(S, s0, m, cpar + s0);
  }
}

#if PLASMOSIM_HAVE_AVX2
// The same, four sites at a time, for the blocks whose class values all lie
// below 2^20 in magnitude with at most 16 classes: every rounded value is
// then a whole number of magnitude at most 2^20 and every partial sum one of
// at most 2^24, which a float holds exactly, so the chain of float additions
// gives the exact integer sum (+0 for a zero sum, as the chain gives).  Other
// blocks go as above.
PLASMOSIM_AVX2 void rebuild_cpar_avx2(const State& S, int32_t b, int32_t e, float* cpar) {
  const int n = S.Nclas;
  if (n > 16) return rebuild_cpar_plain(S, b, e, cpar);
  const double* const* planes = S.plane.data() + 1;
  const __m256i magnitude = _mm256_set1_epi64x(0x7FFFFFFFFFFFFFFF);
  const __m256i below = _mm256_set1_epi64x(0x412FFFFFFFFFFFFF);  // the largest double below 2^20
  const __m256d two = _mm256_set1_pd(2.0);
  for (int32_t s0 = b; s0 < e; s0 += kCparBlock) {
    const int32_t m = std::min(kCparBlock, e - s0);
    const int32_t m4 = m & ~3;
    float* c = cpar + s0;
    if (classes_zero(S, s0, m)) {
      std::fill(c, c + m, 0.0f);
      continue;
    }
    // The sums are made while the values are checked, and made again the
    // plain way if any value was not below 2^20.
    __m256i out = _mm256_setzero_si256();
    for (int32_t i = 0; i < m4; i += 4) {
      __m128i sum = _mm_setzero_si128();
      for (int k = 0; k < n; ++k) {
        const double* p = planes[k] + s0 + i;
        const __m256i v = _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), magnitude);
        out = _mm256_or_si256(out, _mm256_cmpgt_epi64(v, below));
        const __m256d x = _mm256_loadu_pd(p);
        const __m128i t = _mm256_cvttpd_epi32(x);
        const __m256d f = _mm256_sub_pd(x, _mm256_cvtepi32_pd(t));
        sum = _mm_add_epi32(sum, _mm_add_epi32(t, _mm256_cvttpd_epi32(_mm256_mul_pd(f, two))));
      }
      _mm_storeu_ps(c + i, _mm_cvtepi32_ps(sum));
    }
    bool small = _mm256_testz_si256(out, out);
    for (int32_t i = m4; i < m && small; ++i) {
      int32_t sum = 0;
      for (int k = 0; k < n; ++k) {
        const double x = planes[k][s0 + i];
        small = small && std::fabs(x) < 1048576.0;
        sum += small ? NINT_inside(x) : 0;
      }
      c[i] = static_cast<float>(sum);
    }
    if (!small) rebuild_cpar_block(S, s0, m, c);
  }
}
#endif

void rebuild_cpar(State& S, int32_t b, int32_t e) {
#if PLASMOSIM_HAVE_AVX2
  if (S.workers->avx2()) return rebuild_cpar_avx2(S, b, e, S.Cpar.data());
#endif
  rebuild_cpar_plain(S, b, e, S.Cpar.data());
}

}  // namespace

bool sortid_draws(const State& S, int32_t Ipas) { return !(S.Nsort < 10 && Ipas % S.Nfreq != 0); }

void SORTID(State& S, int32_t Ipas) {
  int32_t s1 = 0;
  for (int k = 1; k <= S.Nfase; ++k) s1 += S.Ntype[k];
  if (S.Ninft != s1)
    throw Stop("step output: " + std::to_string(S.Ninft) + " infected counted but the type tallies hold " +
               std::to_string(s1));

  // Composition in parts per 10000.
  composition(S, S.rs.sortid, S.Nfase);

  S.Nsort += 1;

  // The free parasites per site, rebuilt from the class fields on every
  // drawing step (each class rounded, each addition held as a float).
  if (sortid_draws(S, Ipas)) {
    // Site by site, so the sites are shared out between the threads.
    S.workers->split(S.sites(), [&](int, int32_t b, int32_t e) { rebuild_cpar(S, b, e); });
  }

  // The stage histogram's 49 normal deviates, drawn and discarded.
  for (int i = 1; i <= 49; ++i) (void)G05DDF(S.rs.g05, 0.0f, 1.0f);
}

std::optional<RunEnd> advance(State& S, int64_t n, Observer* obs, const std::atomic<bool>* cancel) {
  RunEnd end;
  int32_t s = S.step;
  const auto ended = [&](EndKind k, int32_t step) {
    end.kind = k;
    end.step = step;
    if (obs) obs->on_end(S, end);
    return end;
  };
  try {
    for (int64_t made = 0; made < n; ++made) {
      if (s >= S.Npas) return ended(EndKind::Completed, S.step);
      ++s;
      const StepOutcome o = run_step(S, s);
      if (o == StepOutcome::DiedOut) return ended(EndKind::DiedOut, s);
      if (obs) obs->on_step(S, s);
      if (o == StepOutcome::OutputLimit) return ended(EndKind::OutputLimit, s);
      if (cancel && cancel->load()) return ended(EndKind::Interrupted, s);
    }
  } catch (const Stop& e) {
    end.reason = e.what();
    return ended(EndKind::Stopped, s);
  }
  if (s >= S.Npas) return ended(EndKind::Completed, S.step);
  return std::nullopt;
}

RunEnd run(State& S, Observer* obs, const std::atomic<bool>* cancel) {
  return *advance(S, std::numeric_limits<int64_t>::max(), obs, cancel);
}

std::string end_reason(EndKind k) {
  switch (k) {
    case EndKind::Completed: return "completed";
    case EndKind::OutputLimit: return "output limit";
    case EndKind::DiedOut: return "died out";
    case EndKind::Stopped: return "stopped";
    case EndKind::Interrupted: return "interrupted";
    case EndKind::OutputFault: return "output fault";
  }
  return "unknown";
}

std::string describe(const RunEnd& e) {
  switch (e.kind) {
    case EndKind::Completed: return "run ended after step " + std::to_string(e.step);
    case EndKind::OutputLimit:
      return "run ended after step " + std::to_string(e.step) + ": the output count passed its limit";
    case EndKind::DiedOut: return "run ended inside step " + std::to_string(e.step) + ": the population died out";
    case EndKind::Stopped: return "run stopped in step " + std::to_string(e.step) + ": " + e.reason;
    case EndKind::Interrupted: return "run interrupted after step " + std::to_string(e.step);
    case EndKind::OutputFault: return "run ended in step " + std::to_string(e.step) + ": " + e.reason;
  }
  return {};
}

}  // namespace plasmosim
