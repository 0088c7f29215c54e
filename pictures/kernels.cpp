#include "pictures/kernels.h"

#include "model/convert.h"

namespace plasmosim::display {

Lanes lanes_of([[maybe_unused]] RowPath path) {
  Lanes l;
#if PLASMOSIM_HAVE_AVX2
  l.four = path != RowPath::Plain && has_avx2();
  l.eight = path == RowPath::Wide && has_avx512();
  l.sixteen = path == RowPath::Wide && has_avx512_bmi2();
#endif
  return l;
}

// ---- The glucose and lactate maps ----

namespace {

// A scale's value `near` (its division taken as a product) differs from its
// value with the division by less than kNearSlack wherever |near| is below
// kNearRange.  Where no integer lies within kNearSlack of `near`, both
// truncate to the same integer part; elsewhere the value itself decides.
constexpr double kNearSlack = 1e-9, kNearRange = 1e6;

// The colour index of the scale's value, from `near` where that decides
// it (any value from kHeatWhiteFrom + 1 up shows white, any below 0 black).
// A division costs a map's site as much as all the rest of its colour.
template <class Scale>
inline int32_t heat_colour(double mean, double c) {
  double near;
  Scale::near(mean, c, near);
  if (near >= 0.0 && near < kHeatWhiteFrom + 1) {
    const int32_t k = static_cast<int32_t>(near);
    const double f = near - k;
    if (f > kNearSlack && f < 1.0 - kNearSlack) return heat_index(k);
  } else if (near >= kHeatWhiteFrom + 1 && near < kNearRange) {
    return kHeatWhite;
  } else if (near < 0.0 && near > -kNearRange) {
    return kHeatBlack;
  }
  return heat_index(INT(Scale::value(mean, c)));
}

// The vector bodies' form of heat_colour: a value `near` held within
// [kHeatBlackBelow - 0.5, kHeatWhiteFrom + 0.5] keeps its colour (only the
// integers kHeatBlackBelow to kHeatWhiteFrom part two colours), its integer
// part k then giving the colour by HeatRgb::by_part; only where that is
// within kNearSlack of an integer (or |near| is not below kNearRange, or
// not a number) must heat_colour decide, site by site.
constexpr double kHeldLow = kHeatBlackBelow - 0.5, kHeldHigh = kHeatWhiteFrom + 0.5;

template <class Scale>
inline uint32_t heat_rgb(const HeatRgb& rgb, float mean, double c) {
  return rgb.rgb[heat_colour<Scale>(static_cast<double>(mean), c)];
}

#if defined(__SSE2__)
// Two sites: the integer parts k in lanes 0 and 1; `ok` tells whether both
// give the colour.
inline __m128i heat_lanes(__m128d near, int& ok) {
  const __m128d held = _mm_min_pd(_mm_max_pd(near, _mm_set1_pd(kHeldLow)), _mm_set1_pd(kHeldHigh));
  const __m128i k = _mm_cvttpd_epi32(held);
  const __m128d f = _mm_sub_pd(held, _mm_cvtepi32_pd(k));
  const __m128d magnitude = _mm_andnot_pd(_mm_set1_pd(-0.0), near);
  const __m128d clear =
      _mm_and_pd(_mm_cmpgt_pd(f, _mm_set1_pd(kNearSlack)), _mm_cmplt_pd(f, _mm_set1_pd(1.0 - kNearSlack)));
  ok = _mm_movemask_pd(_mm_and_pd(clear, _mm_cmplt_pd(magnitude, _mm_set1_pd(kNearRange)))) == 3;
  return k;
}
#endif

// A row two sites at a time (SSE2), then site by site: the plain body.
template <class Scale>
void heat_row2(float mean, const double* c, int n, const HeatRgb& rgb, uint32_t* out) {
  int i = 0;
#if defined(__SSE2__)
  const __m128d m = _mm_set1_pd(static_cast<double>(mean));
  for (; i + 2 <= n; i += 2) {
    __m128d near;
    Scale::near(m, _mm_loadu_pd(c + i), near);
    int ok;
    const __m128i k = heat_lanes(near, ok);
    if (ok) {
      out[i] = rgb.by_part[_mm_cvtsi128_si32(k)];
      out[i + 1] = rgb.by_part[_mm_cvtsi128_si32(_mm_srli_si128(k, 4))];
    } else {
      out[i] = heat_rgb<Scale>(rgb, mean, c[i]);
      out[i + 1] = heat_rgb<Scale>(rgb, mean, c[i + 1]);
    }
  }
#endif
  for (; i < n; ++i) out[i] = heat_rgb<Scale>(rgb, mean, c[i]);
}

#if PLASMOSIM_HAVE_AVX2
// The row's first sites four at a time: the number of sites done (a
// multiple of four).  The same arithmetic as the pairs', lane by lane.
template <class Scale>
PLASMOSIM_AVX2 int heat_row4(float mean, const double* c, int n, const HeatRgb& rgb, uint32_t* out) {
  const __m256d m = _mm256_set1_pd(static_cast<double>(mean));
  int i = 0;
  for (; i + 4 <= n; i += 4) {
    __m256d near;
    Scale::near(m, _mm256_loadu_pd(c + i), near);
    const __m256d held = _mm256_min_pd(_mm256_max_pd(near, _mm256_set1_pd(kHeldLow)), _mm256_set1_pd(kHeldHigh));
    const __m128i k = _mm256_cvttpd_epi32(held);
    const __m256d f = _mm256_sub_pd(held, _mm256_cvtepi32_pd(k));
    const __m256d magnitude = _mm256_andnot_pd(_mm256_set1_pd(-0.0), near);
    const __m256d clear = _mm256_and_pd(_mm256_cmp_pd(f, _mm256_set1_pd(kNearSlack), _CMP_GT_OQ),
                                        _mm256_cmp_pd(f, _mm256_set1_pd(1.0 - kNearSlack), _CMP_LT_OQ));
    const __m256d inside = _mm256_cmp_pd(magnitude, _mm256_set1_pd(kNearRange), _CMP_LT_OQ);
    if (_mm256_movemask_pd(_mm256_and_pd(clear, inside)) == 15) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i),
                       _mm_i32gather_epi32(reinterpret_cast<const int*>(rgb.by_part), k, 4));
    } else {
      for (int q = 0; q < 4; ++q) out[i + q] = heat_rgb<Scale>(rgb, mean, c[i + q]);
    }
  }
  return i;
}

// The row's first sites eight at a time: the same arithmetic lane by lane.
// (GCC 12 sees the undefined source operand its AVX-512 intrinsics pass
// internally as maybe uninitialized.)
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
template <class Scale>
PLASMOSIM_AVX512 int heat_row8(float mean, const double* c, int n, const HeatRgb& rgb, uint32_t* out) {
  const __m512d m = _mm512_set1_pd(static_cast<double>(mean));
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    __m512d near;
    Scale::near(m, _mm512_loadu_pd(c + i), near);
    const __m512d held = _mm512_min_pd(_mm512_max_pd(near, _mm512_set1_pd(kHeldLow)), _mm512_set1_pd(kHeldHigh));
    const __m256i k = _mm512_cvttpd_epi32(held);
    const __m512d f = _mm512_sub_pd(held, _mm512_cvtepi32_pd(k));
    const __mmask8 ok = _mm512_cmp_pd_mask(f, _mm512_set1_pd(kNearSlack), _CMP_GT_OQ) &
                        _mm512_cmp_pd_mask(f, _mm512_set1_pd(1.0 - kNearSlack), _CMP_LT_OQ) &
                        _mm512_cmp_pd_mask(_mm512_abs_pd(near), _mm512_set1_pd(kNearRange), _CMP_LT_OQ);
    if (ok == 0xFF) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i),
                          _mm256_i32gather_epi32(reinterpret_cast<const int*>(rgb.by_part), k, 4));
    } else {
      for (int q = 0; q < 8; ++q) out[i + q] = heat_rgb<Scale>(rgb, mean, c[i + q]);
    }
  }
  return i;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#endif

// A row of a map: as many sites as the widest vectors allow, the rest two
// at a time and alone.
template <class Scale>
void heat_row(float mean, const double* c, int n, const HeatRgb& rgb, uint32_t* out, [[maybe_unused]] Lanes lanes) {
  int done = 0;
#if PLASMOSIM_HAVE_AVX2
  if (lanes.eight) done = heat_row8<Scale>(mean, c, n, rgb, out);
  if (lanes.four) done += heat_row4<Scale>(mean, c + done, n - done, rgb, out + done);
#endif
  heat_row2<Scale>(mean, c + done, n - done, rgb, out + done);
}

}  // namespace

int32_t glucose_colour(float Gmean, double c) { return heat_colour<GlucoseScale>(static_cast<double>(Gmean), c); }

int32_t lactate_colour(float Lmean, double c) { return heat_colour<LactateScale>(static_cast<double>(Lmean), c); }

HeatRgb::HeatRgb(const uint32_t* palette) : rgb(palette) {
  for (int32_t k = 0; k <= kHeatWhiteFrom; ++k) by_part[k] = rgb[heat_index(k)];
}

void glucose_row(float Gmean, const double* c, int n, const HeatRgb& rgb, uint32_t* out, Lanes lanes) {
  heat_row<GlucoseScale>(Gmean, c, n, rgb, out, lanes);
}

void lactate_row(float Lmean, const double* c, int n, const HeatRgb& rgb, uint32_t* out, Lanes lanes) {
  heat_row<LactateScale>(Lmean, c, n, rgb, out, lanes);
}

void glucose_row(float Gmean, const double* c, int n, const uint32_t* rgb, uint32_t* out, RowPath path) {
  glucose_row(Gmean, c, n, HeatRgb(rgb), out, lanes_of(path));
}

void lactate_row(float Lmean, const double* c, int n, const uint32_t* rgb, uint32_t* out, RowPath path) {
  lactate_row(Lmean, c, n, HeatRgb(rgb), out, lanes_of(path));
}

// ---- The erythrocyte map ----

unsigned occupancy_mask(const int32_t* o) {
  return static_cast<unsigned>(o[0] >= 1) | static_cast<unsigned>(o[1] >= 1) << 1 |
         static_cast<unsigned>(o[2] >= 1) << 2 | static_cast<unsigned>(o[3] >= 1) << 3 |
         static_cast<unsigned>(o[4] >= 1) << 4 |
         static_cast<unsigned>((o[0] | o[1] | o[2] | o[3] | o[4] | o[5]) != 0) << 5;
}

OccupancyRgb::OccupancyRgb(const uint32_t* rgb_by_mask) : by_mask(rgb_by_mask) {
  for (unsigned m = 0; m < 64; ++m) by_positive[m] = rgb_by_mask[(m & 0x1F) | static_cast<unsigned>(m != 0) << 5];
}

namespace {

// The colour of site q of a group whose counts gave the bits `pos` (a count
// from 1 up) and `nonzero` (a count that is not 0), six bits a site.
inline uint32_t group_rgb(const uint32_t* rgb_by_mask, unsigned pos, unsigned nonzero, int q) {
  return rgb_by_mask[((pos >> (6 * q)) & 0x1F) | static_cast<unsigned>(((nonzero >> (6 * q)) & 0x3F) != 0) << 5];
}

// A row two sites (12 counts) at a time (SSE2), then site by site: the
// plain body.
void occupancy_row2(const int32_t* nocu, int n, const OccupancyRgb& rgb, uint32_t* out) {
  const uint32_t* rgb_by_mask = rgb.by_mask;
  int i = 0;
#if defined(__SSE2__)
  // A bit per count from 1 up and a bit per count that is not 0.
  const __m128i zero = _mm_setzero_si128();
  for (; i + 2 <= n; i += 2) {
    const int32_t* o = nocu + static_cast<size_t>(i) * 6;
    unsigned pos = 0, nonzero = 0;
    for (int q = 0; q < 3; ++q) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(o + 4 * q));
      pos |= static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpgt_epi32(v, zero)))) << (4 * q);
      nonzero |= static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(v, zero)))) << (4 * q);
    }
    nonzero = ~nonzero;
    out[i] = group_rgb(rgb_by_mask, pos, nonzero, 0);
    out[i + 1] = group_rgb(rgb_by_mask, pos, nonzero, 1);
  }
#endif
  for (; i < n; ++i) out[i] = rgb_by_mask[occupancy_mask(nocu + static_cast<size_t>(i) * 6)];
}

#if PLASMOSIM_HAVE_AVX2
// The row's first sites four (24 counts) at a time: the number of sites
// done (a multiple of four).  A group with no count below 0 takes the
// colours by its bits "from 1 up" alone, one with a count below 0 both kinds
// of bit.
PLASMOSIM_AVX2 int occupancy_row4(const int32_t* nocu, int n, const OccupancyRgb& rgb, uint32_t* out) {
  const uint32_t* by_positive = rgb.by_positive;
  const __m256i zero = _mm256_setzero_si256();
  int i = 0;
  for (; i + 4 <= n; i += 4) {
    const int32_t* o = nocu + static_cast<size_t>(i) * 6;
    unsigned pos = 0, negative = 0;
    __m256i v[3];
    for (int q = 0; q < 3; ++q) {
      v[q] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(o + 8 * q));
      pos |= static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(v[q], zero)))) << (8 * q);
      negative |= static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(v[q])));
    }
    if (negative == 0) {
      for (int q = 0; q < 4; ++q) out[i + q] = by_positive[(pos >> (6 * q)) & 0x3F];
      continue;
    }
    unsigned nonzero = 0;
    for (int q = 0; q < 3; ++q)
      nonzero |= static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(v[q], zero))))
                 << (8 * q);
    nonzero = ~nonzero;
    for (int q = 0; q < 4; ++q) out[i + q] = group_rgb(rgb.by_mask, pos, nonzero, q);
  }
  return i;
}

// The row's first sites sixteen (96 counts) at a time, up to the first
// group with a count below 0: the number of sites done (a multiple of
// sixteen).  The bits "from 1 up" of eight sites make 48 bits, which
// _pdep_u64 spreads into eight bytes, one site's six bits in each; the
// sixteen bytes index the 64 colours (two tables of 32 by their bit 5).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
PLASMOSIM_AVX512_BMI2 int occupancy_row16(const int32_t* nocu, int n, const OccupancyRgb& rgb, uint32_t* out) {
  const uint32_t* by_positive = rgb.by_positive;
  const __m512i low0 = _mm512_load_si512(by_positive), low1 = _mm512_load_si512(by_positive + 16);
  const __m512i high0 = _mm512_load_si512(by_positive + 32), high1 = _mm512_load_si512(by_positive + 48);
  const __m512i zero = _mm512_setzero_si512(), bit5 = _mm512_set1_epi32(32);
  constexpr uint64_t kSixBits = 0x3F3F3F3F3F3F3F3FULL;
  int i = 0;
  for (; i + 16 <= n; i += 16) {
    const int32_t* o = nocu + static_cast<size_t>(i) * 6;
    __m512i v[6];
    for (int q = 0; q < 6; ++q) v[q] = _mm512_loadu_si512(o + 16 * q);
    const __m512i any = _mm512_or_si512(_mm512_ternarylogic_epi32(v[0], v[1], v[2], 0xFE),
                                        _mm512_ternarylogic_epi32(v[3], v[4], v[5], 0xFE));
    if (_mm512_cmplt_epi32_mask(any, zero) != 0) break;
    uint64_t pos[2];
    for (int h = 0; h < 2; ++h)
      pos[h] = static_cast<uint64_t>(_mm512_cmpgt_epi32_mask(v[3 * h], zero)) |
               static_cast<uint64_t>(_mm512_cmpgt_epi32_mask(v[3 * h + 1], zero)) << 16 |
               static_cast<uint64_t>(_mm512_cmpgt_epi32_mask(v[3 * h + 2], zero)) << 32;
    const __m128i bytes = _mm_set_epi64x(static_cast<long long>(_pdep_u64(pos[1], kSixBits)),
                                         static_cast<long long>(_pdep_u64(pos[0], kSixBits)));
    const __m512i index = _mm512_cvtepu8_epi32(bytes);
    const __m512i low = _mm512_permutex2var_epi32(low0, index, low1);
    const __m512i high = _mm512_permutex2var_epi32(high0, index, high1);
    _mm512_storeu_si512(out + i, _mm512_mask_blend_epi32(_mm512_test_epi32_mask(index, bit5), low, high));
  }
  return i;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#endif

}  // namespace

void occupancy_row(const int32_t* nocu, int n, const OccupancyRgb& rgb, uint32_t* out, [[maybe_unused]] Lanes lanes) {
  int done = 0;
#if PLASMOSIM_HAVE_AVX2
  if (lanes.sixteen) done = occupancy_row16(nocu, n, rgb, out);
  if (lanes.four) done += occupancy_row4(nocu + static_cast<size_t>(done) * 6, n - done, rgb, out + done);
#endif
  occupancy_row2(nocu + static_cast<size_t>(done) * 6, n - done, rgb, out + done);
}

void occupancy_row(const int32_t* nocu, int n, const uint32_t* rgb_by_mask, uint32_t* out, RowPath path) {
  occupancy_row(nocu, n, OccupancyRgb(rgb_by_mask), out, lanes_of(path));
}

// ---- The free parasites ----

#if PLASMOSIM_HAVE_AVX2
namespace {

// any_positive eight at a time: -1 where one is, else the sites looked at.
PLASMOSIM_AVX2 int any_positive8(const float* c, int n) {
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 positive = _mm256_cmp_ps(_mm256_loadu_ps(c + i), _mm256_setzero_ps(), _CMP_GT_OQ);
    if (!_mm256_testz_ps(positive, positive)) return -1;
  }
  return i;
}

}  // namespace

PLASMOSIM_AVX2 int parasites_unchanged8(const float* c, const int32_t* v, int i, int n) {
  const __m256i zero = _mm256_setzero_si256();
  for (; i + 8 <= n; i += 8) {
    const __m256 cv = _mm256_loadu_ps(c + i);
    const __m256i vv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v + i));
    const __m256i shown = _mm256_castps_si256(_mm256_cmp_ps(cv, _mm256_setzero_ps(), _CMP_GT_OQ));
    const __m256i hidden = _mm256_castps_si256(_mm256_cmp_ps(cv, _mm256_setzero_ps(), _CMP_LE_OQ));
    const __m256i drawn = _mm256_cmpgt_epi32(vv, zero);
    const __m256i blank = _mm256_cmpeq_epi32(vv, zero);
    const __m256i change = _mm256_or_si256(_mm256_and_si256(shown, blank), _mm256_and_si256(hidden, drawn));
    if (!_mm256_testz_si256(change, change)) return i;
  }
  return i;
}
#endif

bool any_positive(const float* c, int n, [[maybe_unused]] Lanes lanes) {
  int i = 0;
#if PLASMOSIM_HAVE_AVX2
  if (lanes.four && (i = any_positive8(c, n)) < 0) return true;
#endif
  for (; i < n; ++i)
    if (c[i] > 0) return true;
  return false;
}

}  // namespace plasmosim::display
