// The medium's part of ACTUAL: diffusion, recount, ageing of the free
// parasites, renewal and its stirring.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <type_traits>

#include "medium/medium.h"
#include "model/convert.h"
#include "model/errors.h"
#include "model/simd.h"

namespace plasmosim {

namespace {

// The Laplacian is written once (laplacian_at), for a double and for the
// vectors of the wide body, whose lanes go through the same operations.

// The values at p on: one, or one a lane.
template <class V>
PLASMOSIM_LANE_INLINE void lanes_at(const double* p, V& v) {
  if constexpr (std::is_same_v<V, double>)
    v = *p;
  else
    std::memcpy(&v, p, sizeof v);
}
// x rounded to a float, lane by lane.  The vector form takes the
// conversions' instructions themselves: GCC 12 widens a vector written with
// __builtin_convertvector half by half, which costs the wide body a fifth.
PLASMOSIM_LANE_INLINE void float_rounded(const double& x, double& out) { out = static_cast<float>(x); }
#if PLASMOSIM_HAVE_AVX2
PLASMOSIM_AVX2 inline void float_rounded(const __m256d& x, __m256d& out) { out = _mm256_cvtps_pd(_mm256_cvtpd_ps(x)); }
#endif

// The nine-point Laplacian of site i of a row (for a vector, of the sites
// from i on, one a lane) from the old values of the rows above (j-1),
// itself and below (j+1), its neighbours in the row at im and ip: the
// neighbour sums in the model's order, each partial result rounded to a
// float exactly where the model rounds it; the value is rounded to a float
// as it is stored.
template <class V>
PLASMOSIM_LANE_INLINE void laplacian_at(const double* up, const double* mid, const double* dn, int i, int im, int ip,
                                        const V& w, V& out) {
  V c, west, east, north, south, north_west, south_west, north_east, south_east;
  lanes_at(mid + i, c);
  lanes_at(mid + im, west);
  lanes_at(mid + ip, east);
  lanes_at(up + i, north);
  lanes_at(dn + i, south);
  lanes_at(up + im, north_west);
  lanes_at(dn + im, south_west);
  lanes_at(up + ip, north_east);
  lanes_at(dn + ip, south_east);
  const V c4 = 4.0 * c;
  V so, a, sd, b;
  float_rounded(west + east + north + south, so);
  float_rounded(c4 - so, a);
  float_rounded(north_west + south_west + north_east + south_east, sd);
  float_rounded((c4 - sd) * w, b);
  out = b + a;
}

// One site's Laplacian into L[i].
inline void laplacian_site(const double* up, const double* mid, const double* dn, float* L, int i, int im, int ip,
                           double w) {
  double l;
  laplacian_at(up, mid, dn, i, im, ip, w, l);
  L[i] = static_cast<float>(l);
}

// Kept scalar: GCC 12's vectorized form of this loop was seen to drop the
// float rounding of the neighbour sums in its two-wide tail.  The plain row
// also goes without predictive commoning, whose form of it (two sites a
// turn, each reusing the last one's loads) the benchmark measured about 4 %
// slower.  (Clang, used for the fuzz builds, has no such attribute.)
#if defined(__GNUC__) && !defined(__clang__)
#define PLASMOSIM_SCALAR_LOOP __attribute__((optimize("no-tree-vectorize")))
#define PLASMOSIM_PLAIN_ROW __attribute__((optimize("no-tree-vectorize", "no-predictive-commoning")))
#else
#define PLASMOSIM_SCALAR_LOOP
#define PLASMOSIM_PLAIN_ROW
#endif
PLASMOSIM_PLAIN_ROW void laplacian_row(const double* __restrict up, const double* __restrict mid,
                                       const double* __restrict dn, float* __restrict L, int N, float w) {
  const double wd = w;
  laplacian_site(up, mid, dn, L, 0, N - 1, N > 1 ? 1 : 0, wd);
  for (int i = 1; i < N - 1; ++i) laplacian_site(up, mid, dn, L, i, i - 1, i + 1, wd);
  if (N > 1) laplacian_site(up, mid, dn, L, N - 1, N - 2, 0, wd);
}

void update_row(double* __restrict C, const float* __restrict L, int N, double d) {
  for (int i = 0; i < N; ++i) C[i] = C[i] - d * L[i];
}

#if PLASMOSIM_HAVE_AVX2
// The same two rows, four sites at a time (laplacian_at's lanes).
PLASMOSIM_SCALAR_LOOP PLASMOSIM_AVX2 void laplacian_row_avx2(const double* __restrict up, const double* __restrict mid,
                                                             const double* __restrict dn, float* __restrict L, int N,
                                                             float w) {
  const double wd = w;
  laplacian_site(up, mid, dn, L, 0, N - 1, N > 1 ? 1 : 0, wd);
  const __m256d w4 = _mm256_set1_pd(wd);
  int i = 1;
  for (; i + 4 < N; i += 4) {
    __m256d l;
    laplacian_at(up, mid, dn, i, i - 1, i + 1, w4, l);
    _mm_storeu_ps(L + i, _mm256_cvtpd_ps(l));
  }
  for (; i < N - 1; ++i) laplacian_site(up, mid, dn, L, i, i - 1, i + 1, wd);
  if (N > 1) laplacian_site(up, mid, dn, L, N - 1, N - 2, 0, wd);
}

PLASMOSIM_AVX2 void update_row_avx2(double* __restrict C, const float* __restrict L, int N, double d) {
  const __m256d dd = _mm256_set1_pd(d);
  int i = 0;
  for (; i + 4 <= N; i += 4)
    _mm256_storeu_pd(C + i,
                     _mm256_sub_pd(_mm256_loadu_pd(C + i), _mm256_mul_pd(dd, _mm256_cvtps_pd(_mm_loadu_ps(L + i)))));
  for (; i < N; ++i) C[i] = C[i] - d * L[i];
}
#endif

// One field: every Laplacian value comes from the old field, so row j is
// updated only once the Laplacian of row j+1 (which reads it) is known;
// the first row, which the last one reads, is kept as it was.  `ring` holds
// two rows of the Laplacian, `first` one row of the field.
template <auto laplacian, auto update>
void diffuse_field(double* C, int N, double d, float w, float* ring, double* first) {
  auto row = [&](int j) { return C + static_cast<size_t>(j) * N; };
  std::copy(row(0), row(0) + N, first);
  laplacian(row(N - 1), row(0), row(N > 1 ? 1 : 0), ring, N, w);
  for (int j = 1; j < N; ++j) {
    const double* dn = j + 1 < N ? row(j + 1) : first;
    laplacian(row(j - 1), row(j), dn, ring + (j % 2) * N, N, w);
    update(row(j - 1), ring + ((j - 1) % 2) * N, N, d);
  }
  update(row(N - 1), ring + ((N - 1) % 2) * N, N, d);
}

void diffuse_field([[maybe_unused]] bool avx2, double* C, int N, double d, float w, float* ring, double* first) {
#if PLASMOSIM_HAVE_AVX2
  if (avx2) return diffuse_field<laplacian_row_avx2, update_row_avx2>(C, N, d, w, ring, first);
#endif
  diffuse_field<laplacian_row, update_row>(C, N, d, w, ring, first);
}

}  // namespace

// A. One explicit step of the nine-point diffusion operator for glucose and
// lactate, each on a thread of its own when there are two.
void diffuse(State& S) {
  const int N = S.Ngrid;
  const float w = static_cast<float>(1.0 / std::sqrt(2.0));
  const int first = S.Nclas + 1, fields = S.Nsubs - S.Nclas;
  S.workers->split(fields, [&](int, int32_t b, int32_t e) {
    for (int32_t f = b; f < e; ++f)
      diffuse_field(S.workers->avx2(), S.plane[first + f], N, S.Dif[first + f], w,
                    S.Lap.data() + static_cast<size_t>(f) * 2 * N, S.Lap_row.data() + static_cast<size_t>(f) * N);
  });
}

namespace {

// The lattice sums of G fields in one sweep: each field's total still adds
// its sites one after the other in site order (so its rounding is that of
// the plain loop), but the G sums run side by side instead of one after
// another.
template <int G>
void sum_fields(double* const* planes, int32_t M, double* out) {
  double acc[G] = {};
  for (int32_t s = 0; s < M; ++s)
    for (int k = 0; k < G; ++k) acc[k] += planes[k][s];
  for (int k = 0; k < G; ++k) out[k] = acc[k];
}

void sum_fields(double* const* planes, int n, int32_t M, double* out) {
  // Each field's sum is its own chain, so more than ten fields are summed
  // ten at a time.
  for (; n > 10; n -= 10, planes += 10, out += 10) sum_fields<10>(planes, M, out);
  switch (n) {
    case 1: return sum_fields<1>(planes, M, out);
    case 2: return sum_fields<2>(planes, M, out);
    case 3: return sum_fields<3>(planes, M, out);
    case 4: return sum_fields<4>(planes, M, out);
    case 5: return sum_fields<5>(planes, M, out);
    case 6: return sum_fields<6>(planes, M, out);
    case 7: return sum_fields<7>(planes, M, out);
    case 8: return sum_fields<8>(planes, M, out);
    case 9: return sum_fields<9>(planes, M, out);
    default: return sum_fields<10>(planes, M, out);
  }
}

// The free-parasite count: INT(count + Cpar) site after site.  Cpar holds
// whole numbers of parasites, and while their magnitudes add up to less than
// 2^31 every step of that chain is exact, so the count is their plain
// integer sum; any other content takes the step-by-step chain.
struct WholeSum {
  bool whole = true;  // every value so far a whole number below 2^24
  int64_t sum = 0, magnitude = 0;
};

// Adds the sites [b, e) to `w`.
void add_whole(const float* cpar, int32_t b, int32_t e, WholeSum& w) {
  for (int32_t s = b; s < e; ++s) {
    const float c = cpar[s];
    const bool small = std::fabs(c) < 16777216.0f;  // also false for NaN
    const int32_t q = static_cast<int32_t>(small ? c : 0.0f);
    w.whole = w.whole & small & (static_cast<float>(q) == c);
    w.sum += q;
    w.magnitude += q < 0 ? -static_cast<int64_t>(q) : q;
  }
}

// The count of the M sites from their sum `w`, or by the chain.
int32_t count_from(const WholeSum& w, const float* cpar, int32_t M) {
  if (w.whole && w.magnitude < 2147483648LL) return static_cast<int32_t>(w.sum);
  int32_t nf = 0;
  for (int32_t s = 0; s < M; ++s) nf = INT(static_cast<double>(nf) + cpar[s]);
  return nf;
}

int32_t count_free_parasites(const float* cpar, int32_t M) {
  WholeSum w;
  add_whole(cpar, 0, M, w);
  return count_from(w, cpar, M);
}

#if PLASMOSIM_HAVE_AVX2
// The same sum, eight sites at a time: the sites' whole values and their
// magnitudes added as integers in eight lanes, 512 sites (64 values below
// 2^24 a lane) before the lanes go into the 8-byte totals.
PLASMOSIM_AVX2 int32_t count_free_parasites_avx2(const float* cpar, int32_t M) {
  const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
  const __m256 limit = _mm256_set1_ps(16777216.0f);
  __m256 whole = _mm256_castsi256_ps(_mm256_set1_epi32(-1));
  WholeSum w;
  const int32_t M8 = M & ~7;
  for (int32_t s0 = 0; s0 < M8; s0 += 512) {
    const int32_t e = std::min(M8, s0 + 512);
    __m256i part = _mm256_setzero_si256(), size = _mm256_setzero_si256();
    for (int32_t s = s0; s < e; s += 8) {
      const __m256 c = _mm256_loadu_ps(cpar + s);
      const __m256i q = _mm256_cvttps_epi32(c);
      const __m256 ok = _mm256_and_ps(_mm256_cmp_ps(_mm256_and_ps(c, magnitude), limit, _CMP_LT_OQ),
                                      _mm256_cmp_ps(_mm256_cvtepi32_ps(q), c, _CMP_EQ_OQ));
      whole = _mm256_and_ps(whole, ok);
      part = _mm256_add_epi32(part, q);
      size = _mm256_add_epi32(size, _mm256_abs_epi32(q));
    }
    alignas(32) int32_t p[8], z[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(p), part);
    _mm256_store_si256(reinterpret_cast<__m256i*>(z), size);
    for (int k = 0; k < 8; ++k) {
      w.sum += p[k];
      w.magnitude += z[k];
    }
  }
  w.whole = _mm256_movemask_ps(whole) == 0xFF;
  add_whole(cpar, M8, M, w);
  return count_from(w, cpar, M);
}
#endif

int32_t count_free_parasites([[maybe_unused]] bool avx2, const float* cpar, int32_t M) {
#if PLASMOSIM_HAVE_AVX2
  if (avx2) return count_free_parasites_avx2(cpar, M);
#endif
  return count_free_parasites(cpar, M);
}

}  // namespace

// B. The stored totals and the free-parasite count from the lattice.
// The fields are shared out between the threads (each sum stays whole in
// one of them), the free-parasite count going with the last fields.
void recount(State& S) {
  const int32_t M = S.sites();
  const int n = S.Nsubs;
  double* sums = S.Ctot.data();  // each field's sum goes straight to its total
  int32_t nf = 0;
  S.workers->split(n + 1, [&](int, int32_t b, int32_t e) {
    const int32_t last = std::min<int32_t>(e, n);
    if (last > b) sum_fields(&S.plane[1 + b], last - b, M, &sums[1 + b]);
    if (e == n + 1) nf = count_free_parasites(S.workers->avx2(), S.Cpar.data(), M);
  });
  S.Nfreep = nf;
}

namespace {

// Whether the oldest class holds +0 on the sites [s0, e) and their Cpar no
// NaN: then nothing changes there (each Cpar less 0 is itself, and the class
// is already emptied).  Most blocks of a culture are so.
inline bool nothing_to_remove(const double* old, const float* cpar, int32_t s0, int32_t e) {
  uint64_t bits = 0;
  bool nan = false;
  for (int32_t s = s0; s < e; ++s) {
    uint64_t b;
    std::memcpy(&b, &old[s], sizeof b);
    bits |= b;
    nan |= cpar[s] != cpar[s];
  }
  return bits == 0 && !nan;
}

// The sites [b, e), each value rounded by `round`.
template <int32_t (*round)(double)>
int64_t remove_rounded(double* old, float* cpar, int32_t b, int32_t e) {
  int64_t part = 0;
  for (int32_t s = b; s < e; ++s) {
    const int32_t q = round(old[s]);
    part += q;
    cpar[s] = static_cast<float>(cpar[s] - static_cast<double>(q));
    old[s] = 0.0;
  }
  return part;
}

// Removes the oldest class's parasites of the sites [s0, e) from their Cpar,
// each value rounded by NINT, and empties the class there; returns their sum.
// A block whose values all lie inside NINT_inside's range rounds them side by
// side; any other takes NINT value by value.
int64_t remove_oldest_plain(double* old, float* cpar, int32_t s0, int32_t e) {
  if (nothing_to_remove(old, cpar, s0, e)) return 0;
  if (nint_inside(old + s0, e - s0)) return remove_rounded<NINT_inside>(old, cpar, s0, e);
  return remove_rounded<NINT>(old, cpar, s0, e);
}

#if PLASMOSIM_HAVE_AVX2
// The same, four sites at a time in a block inside NINT_inside's range.
PLASMOSIM_AVX2 int64_t remove_oldest_avx2(double* old, float* cpar, int32_t s0, int32_t e) {
  if (nothing_to_remove(old, cpar, s0, e)) return 0;
  const int32_t m4 = (e - s0) & ~3;
  const __m256i magnitude = _mm256_set1_epi64x(0x7FFFFFFFFFFFFFFF);
  const __m256i below = _mm256_set1_epi64x(0x41CFFFFFFFFFFFFF);  // the largest double below 2^30
  __m256i out = _mm256_setzero_si256();
  for (int32_t i = 0; i < m4; i += 4) {
    const __m256i v = _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(old + s0 + i)), magnitude);
    out = _mm256_or_si256(out, _mm256_cmpgt_epi64(v, below));
  }
  if (!_mm256_testz_si256(out, out) || !nint_inside(old + s0 + m4, e - s0 - m4))
    return remove_oldest_plain(old, cpar, s0, e);
  const __m256d two = _mm256_set1_pd(2.0), zero = _mm256_setzero_pd();
  __m256i part = _mm256_setzero_si256();
  for (int32_t s = s0; s < s0 + m4; s += 4) {
    const __m256d x = _mm256_loadu_pd(old + s);
    const __m128i t = _mm256_cvttpd_epi32(x);
    const __m256d f = _mm256_sub_pd(x, _mm256_cvtepi32_pd(t));
    const __m128i q = _mm_add_epi32(t, _mm256_cvttpd_epi32(_mm256_mul_pd(f, two)));
    part = _mm256_add_epi64(part, _mm256_cvtepi32_epi64(q));
    _mm_storeu_ps(cpar + s,
                  _mm256_cvtpd_ps(_mm256_sub_pd(_mm256_cvtps_pd(_mm_loadu_ps(cpar + s)), _mm256_cvtepi32_pd(q))));
    _mm256_storeu_pd(old + s, zero);
  }
  alignas(32) int64_t p[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(p), part);
  return p[0] + p[1] + p[2] + p[3] + remove_rounded<NINT_inside>(old, cpar, s0 + m4, e);
}
#endif

}  // namespace

// C. The oldest class dies and the others move up by one.  The classes move
// by passing the planes along, not by copying them.
void age_parasites(State& S) {
  if (S.Nfreep == 0) return;
  const int n = S.Nclas;
  const int32_t M = S.sites();
  S.Ctot[n] = 0;
  int64_t removed = 0;
  double* old = S.plane[n];
  float* cpar = S.Cpar.data();
  auto remove = remove_oldest_plain;
#if PLASMOSIM_HAVE_AVX2
  if (S.workers->avx2()) remove = remove_oldest_avx2;
#endif
  constexpr int32_t kBlock = 256;
  for (int32_t s0 = 0; s0 < M; s0 += kBlock) removed += remove(old, cpar, s0, std::min(M, s0 + kBlock));
  S.Ctot[0] -= static_cast<double>(removed);
  if (S.Nfreep - removed < 0)
    throw Stop("ageing of the free parasites: the oldest class holds " + std::to_string(removed) +
               " parasites but only " + std::to_string(S.Nfreep) + " were counted");
  for (int k = n - 1; k >= 1; --k) {
    S.Ctot[k + 1] = S.Ctot[k];
    S.Ctot[k] = 0;
    S.plane[k + 1] = S.plane[k];
  }
  if (n > 1) S.plane[1] = old;
}

// D. Renewal of a fraction of the medium and a complete stirring of every
// field into whole units.
void renew(State& S, int32_t step) {
  if (S.Kmed == 0 || step % S.Kmed != 0) return;
  const int g = S.Nclas + 1, l = S.Nclas + 2;
  const double q = 1.0 - static_cast<double>(S.Fmed);
  for (int k = 1; k <= S.Nsubs; ++k) S.Ctot[k] = q * S.Ctot[k];
  const float fg = static_cast<float>(static_cast<double>(S.Fmed) * S.Cini[g]);
  const float fl = static_cast<float>(static_cast<double>(S.Fmed) * S.Cini[l]);
  S.Ctot[g] += fg;
  S.Ctot[l] += fl;
  for (int k = 1; k <= S.Nsubs; ++k) stir(S, k, 0);
  totals_from_lattice(S);
}

void stir(State& S, int k, int32_t held_back) {
  const int32_t M = S.sites();
  const int32_t q = INT(S.Ctot[k] / M);
  const int32_t rest = INT(static_cast<float>(S.Ctot[k] - static_cast<double>(q) * M));
  double* c = S.plane[k];
  std::fill(c, c + M, static_cast<double>(q));
  if (rest == 0) return;
  const int32_t p = INT(RAN(S.rs.Iseed) * S.Nperm + 1.0);
  const int32_t s = INT(RAN(S.rs.Iseed) * M + 1.0);
  const int32_t* order = &S.Isitord[static_cast<size_t>(p - 1) * M];
  int32_t t = s;
  for (int32_t u = 0; u < rest - held_back; ++u) {
    c[order[t - 1]] += 1.0;
    t = t == M ? 1 : t + 1;
  }
}

void totals_from_lattice(State& S) {
  const int32_t M = S.sites();
  S.Nfreep = 0;
  for (int k = 1; k <= S.Nsubs; ++k) {
    double sum = 0.0;
    const double* c = S.plane[k];
    for (int32_t s = 0; s < M; ++s) sum += c[s];
    S.Ctot[k] = sum;
    if (k <= S.Nclas) S.Nfreep = INT(S.Nfreep + S.Ctot[k]);
  }
  double total = 0.0;
  for (int k = 1; k <= S.Nsubs; ++k) total += S.Ctot[k];
  S.Ctot[0] = total;
}

void initial_medium(State& S) {
  for (int k = 1; k <= S.Nsubs; ++k) S.Ctot[k] = S.Cini[k];
  for (int k = 1; k <= S.Nsubs; ++k) stir(S, k, 20);
  totals_from_lattice(S);
}

}  // namespace plasmosim
