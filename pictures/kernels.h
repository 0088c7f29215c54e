// The pictures' row kernels: the colours of a row of the lattice pictures,
// each vector body (SSE2, AVX2, AVX-512) beside its plain form, and the
// heat maps' colour rule they all take.
//
// A drawing chooses its bodies once (`lanes_of`), by the switch the
// model's passes take theirs by (`Workers::avx2`, model/simd.h): every body
// gives the same pixels, the vector ones only more of them at once.
#pragma once
#include <cstdint>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "model/simd.h"
#include "model/workers.h"

namespace plasmosim::display {

// ---- The heat maps' colour rule ----
//
// A site's amount c against its map's mean per site m gives the scale's
// value, glucose 50 - (m - c) * 400 / 150000 and lactate (c - m) * 400 /
// 250000; its integer part (INT) k shows palette index heat_index(k): from
// 47 up white, below 1 black, k itself between.  Every body of the maps
// takes its constants from here.
inline constexpr int32_t kHeatWhiteFrom = 47, kHeatWhite = 50;
inline constexpr int32_t kHeatBlackBelow = 1, kHeatBlack = 0;

constexpr int32_t heat_index(int32_t k) {
  return k >= kHeatWhiteFrom ? kHeatWhite : k < kHeatBlackBelow ? kHeatBlack : k;
}

// The two scales.  `value` is the scale's value with its division;
// `near` the same with the division taken as a product by the divisor's
// reciprocal (one rounding more), for a double or for a vector of them
// (GCC's vector operators; always inlined, so that a vector body compiles
// it for its own target).
struct GlucoseScale {
  static constexpr double kTop = 50.0, kUnits = 400.0, kDivisor = 150000.0;
  static double value(double mean, double c) { return kTop - (mean - c) * kUnits / kDivisor; }
  template <class V>
  PLASMOSIM_LANE_INLINE static void near(const V& mean, const V& c, V& out) {
    out = kTop - (mean - c) * kUnits * (1.0 / kDivisor);
  }
};
struct LactateScale {
  static constexpr double kUnits = 400.0, kDivisor = 250000.0;
  static double value(double mean, double c) { return (c - mean) * kUnits / kDivisor; }
  template <class V>
  PLASMOSIM_LANE_INLINE static void near(const V& mean, const V& c, V& out) {
    out = (c - mean) * kUnits * (1.0 / kDivisor);
  }
};

// Palette indices of the maps: heat_index(INT(value)).
int32_t glucose_colour(float Gmean, double c);
int32_t lactate_colour(float Lmean, double c);

// ---- The bodies a drawing takes ----

// Wide: the heat maps eight sites at a time where the processor has
// AVX-512, four where it has AVX2 (two elsewhere), the erythrocytes sixteen
// where it also has BMI2; Four: at most four at a time; Plain: two at a time
// whatever it has (the same pixels on every path).
enum class RowPath { Wide, Four, Plain };

// The path of the model's passes: the plain one once `set_avx2(false)`.
inline RowPath row_path(const Workers& w) { return w.avx2() ? RowPath::Wide : RowPath::Plain; }

// The vector widths a path takes on this processor, asked once a drawing
// rather than once a row.
struct Lanes {
  bool sixteen = false;  // the erythrocytes sixteen sites at a time (AVX-512 and BMI2)
  bool eight = false;    // the heat maps eight at a time (AVX-512)
  bool four = false;     // four at a time (AVX2)
};
Lanes lanes_of(RowPath path);

// ---- The glucose and lactate maps ----

// A map's colours made ahead: `rgb` its palette entries 0..kHeatWhite, and
// the colour by a scale value's integer part k = 0..kHeatWhiteFrom,
// rgb[heat_index(k)].
struct HeatRgb {
  const uint32_t* rgb;
  uint32_t by_part[kHeatWhiteFrom + 1];
  explicit HeatRgb(const uint32_t* rgb);
};

// One row of n sites of a map straight into its pixels: out[i] =
// rgb[glucose_colour(Gmean, c[i])], and the same for lactate.
void glucose_row(float Gmean, const double* c, int n, const HeatRgb& rgb, uint32_t* out, Lanes lanes);
void lactate_row(float Lmean, const double* c, int n, const HeatRgb& rgb, uint32_t* out, Lanes lanes);
// The same with the colours made for this row alone (rgb holding palette
// entries 0..kHeatWhite).
void glucose_row(float Gmean, const double* c, int n, const uint32_t* rgb, uint32_t* out, RowPath path = RowPath::Wide);
void lactate_row(float Lmean, const double* c, int n, const uint32_t* rgb, uint32_t* out, RowPath path = RowPath::Wide);

// ---- The erythrocyte map ----

// What decides a site's colour on the erythrocyte map, from its counts of
// types 0..5: bit t (t = 0..4) for a count of type t from 1 up, bit 5 for
// a site where any count is not 0.
unsigned occupancy_mask(const int32_t* counts);

// The erythrocytes' colours by a site's mask (`by_mask`, 64 entries) and,
// where no count of the site is below 0 (a count is then not 0 exactly when
// it is from 1 up), by its six bits "from 1 up" alone (`by_positive`).
struct OccupancyRgb {
  const uint32_t* by_mask;
  alignas(64) uint32_t by_positive[64];
  explicit OccupancyRgb(const uint32_t* rgb_by_mask);
};

// One row of n sites (6 counts each, as in Nocu): out[i] =
// by_mask[occupancy_mask(nocu + 6 * i)].
void occupancy_row(const int32_t* nocu, int n, const OccupancyRgb& rgb, uint32_t* out, Lanes lanes);
void occupancy_row(const int32_t* nocu, int n, const uint32_t* rgb_by_mask, uint32_t* out,
                   RowPath path = RowPath::Wide);

// ---- The free parasites ----

// Whether any of c[0..n) is above 0.
bool any_positive(const float* c, int n, Lanes lanes);

#if PLASMOSIM_HAVE_AVX2
// The parasite picture's sites from i on, eight at a time, up to the first
// group of eight holding a site whose state changed: its first site, or
// where the groups of eight end.
PLASMOSIM_AVX2 int parasites_unchanged8(const float* c, const int32_t* v, int i, int n);
#endif

// Every site i of a row of the parasite picture (amounts c, what it shows
// v: 1 drawn, 0 not) whose state may have changed goes to at(i), in order:
// shown (c > 0) but not drawn (v = 0), or hidden (c <= 0) but drawn
// (v >= 1).  Groups of sites none of which changed are passed over; at(i)
// may change v[i] (and only v at sites already passed to it).
template <class At>
void parasite_changes(const float* c, const int32_t* v, int n, [[maybe_unused]] Lanes lanes, At at) {
  int i = 0;
#if PLASMOSIM_HAVE_AVX2
  // Eight sites at a time past those where nothing changed.
  if (lanes.four)
    while ((i = parasites_unchanged8(c, v, i, n)) + 8 <= n)
      for (const int e = i + 8; i < e; ++i) at(i);
#endif
#if defined(__SSE2__)
  // Four sites at a time past those where nothing changed.
  for (; i + 4 <= n; i += 4) {
    const __m128 cv = _mm_loadu_ps(c + i);
    const __m128i vv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + i));
    const __m128i shown = _mm_castps_si128(_mm_cmpgt_ps(cv, _mm_setzero_ps()));
    const __m128i hidden = _mm_castps_si128(_mm_cmple_ps(cv, _mm_setzero_ps()));
    const __m128i drawn = _mm_cmpgt_epi32(vv, _mm_setzero_si128());
    const __m128i blank = _mm_cmpeq_epi32(vv, _mm_setzero_si128());
    const __m128i change = _mm_or_si128(_mm_and_si128(shown, blank), _mm_and_si128(hidden, drawn));
    if (_mm_movemask_epi8(change) == 0) continue;
    for (int q = i; q < i + 4; ++q) at(q);
  }
#endif
  for (; i < n; ++i) at(i);
}

}  // namespace plasmosim::display
