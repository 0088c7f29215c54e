#include "pictures/pictures.h"

#include <algorithm>
#include <atomic>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "io/binio.h"
#include "model/convert.h"
#include "model/simd.h"
#include "pictures/format.h"

namespace plasmosim::display {

namespace {

constexpr const char* kFontDescriptor = "t'Arial'h12w5";
constexpr int kPlaceH = 570, kPlaceW = 770;
constexpr uint32_t kMagic = 0x50534450;  // "PDSP"
constexpr uint32_t kVersion = 1;
// The sizes of the windows that do not grow with the lattice: the
// population curves (9), the counters (22) and the stage histogram (55).
constexpr int kCurvesW = 450, kCurvesH = 350;
constexpr int kCountersW = 300, kCountersH = 80;
constexpr int kHistogramW = 300, kHistogramH = 220;

// The glucose and lactate fields follow the free-parasite classes.
int glucose_field(const State& S) { return S.Nclas + 1; }
int lactate_field(const State& S) { return S.Nclas + 2; }

// Mean initial amount per site of field k, as a 4-byte real.
float mean_per_site(const State& S, int k) {
  const float A = static_cast<float>(S.Ngrid * S.Ngrid);
  return static_cast<float>(static_cast<double>(S.Cini[k]) / A);
}

// The heat scale's two corrections: 47 and above shows white, below 1 black.
int32_t heat_index(int32_t c) {
  if (c >= 47) c = 50;
  if (c < 1) c = 0;
  return c;
}

}  // namespace

std::vector<uint32_t> heat_palette() {
  std::vector<uint32_t> p(256, 0);
  for (uint32_t k = 1; k <= 15; ++k) p[k] = 0x0F + 16 * k;                               // red ramp
  for (uint32_t k = 16; k <= 31; ++k) p[k] = 0x0000FF | ((0x0F + 16 * (k - 16)) << 8);   // then green
  for (uint32_t k = 32; k <= 47; ++k) p[k] = 0x00FFFF | ((0x0F + 16 * (k - 32)) << 16);  // then blue
  p[50] = 0xFFFFFF;
  return p;
}

namespace {

// heat_index(INT(v)) of a value v computed with a division, from `near`:
// the same value with the division taken as a product by the divisor's
// reciprocal, which differs from v by less than 1e-9 wherever |near| is
// below 1e6.  Where no integer lies within 1e-9 of `near`, both truncate
// to the same index (and any value from 48 up shows white, any below 0
// black); elsewhere `exact` computes v itself.  A division costs a map's
// site as much as all the rest of its colour.
template <class Exact>
inline int32_t heat_near(double near, Exact exact) {
  if (near >= 0.0 && near < 48.0) {
    const int32_t k = static_cast<int32_t>(near);
    const double f = near - k;
    if (f > 1e-9 && f < 1.0 - 1e-9) return heat_index(k);
  } else if (near >= 48.0 && near < 1e6) {
    return 50;
  } else if (near < 0.0 && near > -1e6) {
    return 0;
  }
  return exact();
}

}  // namespace

int32_t glucose_colour(float Gmean, double c) {
  const double x = (static_cast<double>(Gmean) - c) * 400.0;
  return heat_near(50.0 - x * (1.0 / 150000.0), [x] { return heat_index(INT(50.0 - x / 150000.0)); });
}

int32_t lactate_colour(float Lmean, double c) {
  const double x = (c - static_cast<double>(Lmean)) * 400.0;
  return heat_near(x * (1.0 / 250000.0), [x] { return heat_index(INT(x / 250000.0)); });
}

namespace {

// heat_near without `exact`, for two values `near` at once: the integer
// parts k (0..47) in lanes 0 and 1, the colour being heat_index(k); `ok`
// tells whether both are the colour.  Only the integers 1 to 47 part two
// colours: every value below 1 shows black and every value from 47 up
// white, so a value held within [0.5, 47.5] keeps its colour, and only
// where that is within 1e-9 of an integer (or |near| is not below 1e6,
// or not a number) must heat_near's `exact` decide.
#if defined(__SSE2__)
inline __m128i heat_lanes(__m128d near, int& ok) {
  const __m128d held = _mm_min_pd(_mm_max_pd(near, _mm_set1_pd(0.5)), _mm_set1_pd(47.5));
  const __m128i k = _mm_cvttpd_epi32(held);
  const __m128d f = _mm_sub_pd(held, _mm_cvtepi32_pd(k));
  const __m128d magnitude = _mm_andnot_pd(_mm_set1_pd(-0.0), near);
  const __m128d clear = _mm_and_pd(_mm_cmpgt_pd(f, _mm_set1_pd(1e-9)), _mm_cmplt_pd(f, _mm_set1_pd(1.0 - 1e-9)));
  ok = _mm_movemask_pd(_mm_and_pd(clear, _mm_cmplt_pd(magnitude, _mm_set1_pd(1e6)))) == 3;
  return k;
}
#endif

// The vector widths a row path takes on this processor, asked once a
// drawing rather than once a row.
struct Lanes {
  bool sixteen = false;  // the erythrocytes sixteen sites at a time (AVX-512 and BMI2)
  bool eight = false;    // the heat maps eight at a time (AVX-512)
  bool four = false;     // both four at a time (AVX2)
};

Lanes lanes_of([[maybe_unused]] RowPath path) {
  Lanes l;
#if PLASMOSIM_HAVE_AVX2
  l.four = path != RowPath::Plain && has_avx2();
  l.eight = path == RowPath::Wide && has_avx512();
  l.sixteen = path == RowPath::Wide && has_avx512_bmi2();
#endif
  return l;
}

// The colours by heat_lanes' integer part k = 0..47: rgb[heat_index(k)].
struct HeatRgb {
  uint32_t by_part[48];
  explicit HeatRgb(const uint32_t* rgb) {
    for (int32_t k = 0; k < 48; ++k) by_part[k] = rgb[heat_index(k)];
  }
};

// A row of a heat map: out[i] = rgb[colour(c[i])], with `near2` the values
// heat_near takes for two sites.
template <class Near2, class Colour>
inline void heat_row(const double* c, int n, const uint32_t* rgb, const HeatRgb& heat, uint32_t* out,
                     [[maybe_unused]] Near2 near2, Colour colour) {
  const uint32_t* heat_rgb = heat.by_part;
  int i = 0;
#if defined(__SSE2__)
  for (; i + 2 <= n; i += 2) {
    int ok;
    const __m128i k = heat_lanes(near2(_mm_loadu_pd(c + i)), ok);
    if (ok) {
      out[i] = heat_rgb[_mm_cvtsi128_si32(k)];
      out[i + 1] = heat_rgb[_mm_cvtsi128_si32(_mm_srli_si128(k, 4))];
    } else {
      out[i] = rgb[colour(c[i])];
      out[i + 1] = rgb[colour(c[i + 1])];
    }
  }
#endif
  for (; i < n; ++i) out[i] = rgb[colour(c[i])];
}

#if PLASMOSIM_HAVE_AVX2
// heat_lanes for four values.
PLASMOSIM_AVX2 inline __m128i heat_lanes4(__m256d near, int& ok) {
  const __m256d held = _mm256_min_pd(_mm256_max_pd(near, _mm256_set1_pd(0.5)), _mm256_set1_pd(47.5));
  const __m128i k = _mm256_cvttpd_epi32(held);
  const __m256d f = _mm256_sub_pd(held, _mm256_cvtepi32_pd(k));
  const __m256d magnitude = _mm256_andnot_pd(_mm256_set1_pd(-0.0), near);
  const __m256d clear = _mm256_and_pd(_mm256_cmp_pd(f, _mm256_set1_pd(1e-9), _CMP_GT_OQ),
                                      _mm256_cmp_pd(f, _mm256_set1_pd(1.0 - 1e-9), _CMP_LT_OQ));
  ok = _mm256_movemask_pd(_mm256_and_pd(clear, _mm256_cmp_pd(magnitude, _mm256_set1_pd(1e6), _CMP_LT_OQ))) == 15;
  return k;
}

// heat_row's first sites, four at a time, for the glucose map (`glucose`)
// or the lactate map of mean `mean`: the number of sites done (a multiple
// of four).  The same arithmetic as the pairs', lane by lane.
template <bool glucose>
PLASMOSIM_AVX2 int heat_row4(float mean, const double* c, int n, const uint32_t* rgb, const HeatRgb& heat,
                             uint32_t* out) {
  const uint32_t* heat_rgb = heat.by_part;
  const __m256d m = _mm256_set1_pd(static_cast<double>(mean));
  int i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m256d v = _mm256_loadu_pd(c + i);
    __m256d near;
    if constexpr (glucose) {
      const __m256d x = _mm256_mul_pd(_mm256_sub_pd(m, v), _mm256_set1_pd(400.0));
      near = _mm256_sub_pd(_mm256_set1_pd(50.0), _mm256_mul_pd(x, _mm256_set1_pd(1.0 / 150000.0)));
    } else {
      const __m256d x = _mm256_mul_pd(_mm256_sub_pd(v, m), _mm256_set1_pd(400.0));
      near = _mm256_mul_pd(x, _mm256_set1_pd(1.0 / 250000.0));
    }
    int ok;
    const __m128i k = heat_lanes4(near, ok);
    if (ok) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i),
                       _mm_i32gather_epi32(reinterpret_cast<const int*>(heat_rgb), k, 4));
    } else {
      for (int q = 0; q < 4; ++q)
        out[i + q] = rgb[glucose ? glucose_colour(mean, c[i + q]) : lactate_colour(mean, c[i + q])];
    }
  }
  return i;
}

// heat_row4's first sites eight at a time: the same arithmetic lane by lane.
// (GCC 12 sees the undefined source operand its AVX-512 intrinsics pass
// internally as maybe uninitialized.)
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
template <bool glucose>
PLASMOSIM_AVX512 int heat_row8(float mean, const double* c, int n, const uint32_t* rgb, const HeatRgb& heat,
                               uint32_t* out) {
  const uint32_t* heat_rgb = heat.by_part;
  const __m512d m = _mm512_set1_pd(static_cast<double>(mean));
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m512d v = _mm512_loadu_pd(c + i);
    __m512d near;
    if constexpr (glucose) {
      const __m512d x = _mm512_mul_pd(_mm512_sub_pd(m, v), _mm512_set1_pd(400.0));
      near = _mm512_sub_pd(_mm512_set1_pd(50.0), _mm512_mul_pd(x, _mm512_set1_pd(1.0 / 150000.0)));
    } else {
      const __m512d x = _mm512_mul_pd(_mm512_sub_pd(v, m), _mm512_set1_pd(400.0));
      near = _mm512_mul_pd(x, _mm512_set1_pd(1.0 / 250000.0));
    }
    const __m512d held = _mm512_min_pd(_mm512_max_pd(near, _mm512_set1_pd(0.5)), _mm512_set1_pd(47.5));
    const __m256i k = _mm512_cvttpd_epi32(held);
    const __m512d f = _mm512_sub_pd(held, _mm512_cvtepi32_pd(k));
    const __mmask8 ok = _mm512_cmp_pd_mask(f, _mm512_set1_pd(1e-9), _CMP_GT_OQ) &
                        _mm512_cmp_pd_mask(f, _mm512_set1_pd(1.0 - 1e-9), _CMP_LT_OQ) &
                        _mm512_cmp_pd_mask(_mm512_abs_pd(near), _mm512_set1_pd(1e6), _CMP_LT_OQ);
    if (ok == 0xFF) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i),
                          _mm256_i32gather_epi32(reinterpret_cast<const int*>(heat_rgb), k, 4));
    } else {
      for (int q = 0; q < 8; ++q)
        out[i + q] = rgb[glucose ? glucose_colour(mean, c[i + q]) : lactate_colour(mean, c[i + q])];
    }
  }
  return i;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#endif

// The sites of a row the widest vectors allow (a multiple of their width).
template <bool glucose>
int wide_rows([[maybe_unused]] float mean, [[maybe_unused]] const double* c, [[maybe_unused]] int n,
              [[maybe_unused]] const uint32_t* rgb, [[maybe_unused]] const HeatRgb& heat,
              [[maybe_unused]] uint32_t* out, [[maybe_unused]] Lanes lanes) {
#if PLASMOSIM_HAVE_AVX2
  if (lanes.eight) {
    const int done = heat_row8<glucose>(mean, c, n, rgb, heat, out);
    return done + heat_row4<glucose>(mean, c + done, n - done, rgb, heat, out + done);
  }
  if (lanes.four) return heat_row4<glucose>(mean, c, n, rgb, heat, out);
#endif
  return 0;
}

// A row of the glucose map (`glucose`) or the lactate map of mean `mean`,
// its colours made ahead (`heat`).
template <bool glucose>
void heat_map_row(float mean, const double* c, int n, const uint32_t* rgb, const HeatRgb& heat, uint32_t* out,
                  Lanes lanes) {
  const int done = wide_rows<glucose>(mean, c, n, rgb, heat, out, lanes);
  c += done;
  n -= done;
  out += done;
  const double m = static_cast<double>(mean);
  heat_row(
      c, n, rgb, heat, out,
#if defined(__SSE2__)
      [m](__m128d v) {
        if constexpr (glucose) {
          const __m128d x = _mm_mul_pd(_mm_sub_pd(_mm_set1_pd(m), v), _mm_set1_pd(400.0));
          return _mm_sub_pd(_mm_set1_pd(50.0), _mm_mul_pd(x, _mm_set1_pd(1.0 / 150000.0)));
        } else {
          const __m128d x = _mm_mul_pd(_mm_sub_pd(v, _mm_set1_pd(m)), _mm_set1_pd(400.0));
          return _mm_mul_pd(x, _mm_set1_pd(1.0 / 250000.0));
        }
      },
#else
      0,
#endif
      [mean](double v) { return glucose ? glucose_colour(mean, v) : lactate_colour(mean, v); });
}

}  // namespace

void glucose_row(float Gmean, const double* c, int n, const uint32_t* rgb, uint32_t* out, RowPath path) {
  heat_map_row<true>(Gmean, c, n, rgb, HeatRgb(rgb), out, lanes_of(path));
}

void lactate_row(float Lmean, const double* c, int n, const uint32_t* rgb, uint32_t* out, RowPath path) {
  heat_map_row<false>(Lmean, c, n, rgb, HeatRgb(rgb), out, lanes_of(path));
}

unsigned occupancy_mask(const int32_t* o) {
  return static_cast<unsigned>(o[0] >= 1) | static_cast<unsigned>(o[1] >= 1) << 1 |
         static_cast<unsigned>(o[2] >= 1) << 2 | static_cast<unsigned>(o[3] >= 1) << 3 |
         static_cast<unsigned>(o[4] >= 1) << 4 |
         static_cast<unsigned>((o[0] | o[1] | o[2] | o[3] | o[4] | o[5]) != 0) << 5;
}

namespace {

// The colour of site q of a group whose counts gave the bits `pos` (a count
// from 1 up) and `nonzero` (a count that is not 0), six bits a site.
inline uint32_t group_rgb(const uint32_t* rgb_by_mask, unsigned pos, unsigned nonzero, int q) {
  return rgb_by_mask[((pos >> (6 * q)) & 0x1F) | static_cast<unsigned>(((nonzero >> (6 * q)) & 0x3F) != 0) << 5];
}

// The erythrocytes' colours by a site's mask (`by_mask`) and, where no count
// of the site is below 0 (a count is then not 0 exactly when it is from 1
// up), by its six bits "from 1 up" alone (`by_positive`).
struct OccupancyRgb {
  const uint32_t* by_mask;
  alignas(64) uint32_t by_positive[64];
  explicit OccupancyRgb(const uint32_t* rgb_by_mask) : by_mask(rgb_by_mask) {
    for (unsigned m = 0; m < 64; ++m) by_positive[m] = rgb_by_mask[(m & 0x1F) | static_cast<unsigned>(m != 0) << 5];
  }
};

}  // namespace

#if PLASMOSIM_HAVE_AVX2
namespace {

// occupancy_row's first sites, four (24 counts) at a time: the number of
// sites done (a multiple of four).  A group with no count below 0 takes the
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

// occupancy_row4's first sites sixteen (96 counts) at a time, up to the
// first group with a count below 0: the number of sites done (a multiple of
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

}  // namespace
#endif

namespace {

// A row of the erythrocyte map, its colours made ahead.
void occupancy_row_with(const int32_t* nocu, int n, const OccupancyRgb& rgb, uint32_t* out,
                        [[maybe_unused]] Lanes lanes) {
  const uint32_t* rgb_by_mask = rgb.by_mask;
  int i = 0;
#if PLASMOSIM_HAVE_AVX2
  if (lanes.sixteen) i = occupancy_row16(nocu, n, rgb, out);
  if (lanes.four) i += occupancy_row4(nocu + static_cast<size_t>(i) * 6, n - i, rgb, out + i);
#endif
#if defined(__SSE2__)
  // Two sites (12 counts) at a time: a bit per count from 1 up and a bit
  // per count that is not 0.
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

}  // namespace

void occupancy_row(const int32_t* nocu, int n, const uint32_t* rgb_by_mask, uint32_t* out, RowPath path) {
  occupancy_row_with(nocu, n, OccupancyRgb(rgb_by_mask), out, lanes_of(path));
}

namespace {

// The colour of a site by its counts of types 0..5.
inline int occupancy_colour(const int32_t* o, bool occupied) {
  if (!occupied) return 0;
  // The highest type present decides; a site holding only type 5 (for
  // which no colour is defined) shows light magenta.
  int c = 13;
  if (o[0] >= 1) c = 12;
  if (o[1] >= 1) c = 14;
  if (o[2] >= 1) c = 6;
  if (o[3] >= 1) c = 7;
  if (o[4] >= 1) c = 5;
  return c;
}

}  // namespace

std::string initial_mean_text(const State& S, int k) {
  const float ini = k >= 1 && static_cast<size_t>(k) < S.Cini.size() ? S.Cini[k] : 0.0f;
  return fmt_I(INT(ini / static_cast<float>(S.Ngrid * S.Ngrid)), 9);
}

void counter_lines(const State& S, int32_t Ipas, std::string (&out)[4]) {
  const float Hores = static_cast<float>(Ipas / 10.0);
  out[0].assign("  Hores    =");
  out[0] += fmt_F(Hores, 10, 2);
  out[0] += "    Npt =";
  out[0] += fmt_I(Ipas, 7);
  out[1].assign("  Neritro   =");
  out[1] += fmt_I(S.Npt, 9);
  out[2].assign("  Ninfect   =");
  out[2] += fmt_I(S.Ninft, 9);
  out[3].assign("  Nplasmo  =");
  out[3] += fmt_I(S.Nfreep, 9);
}

std::vector<std::string> counter_lines(const State& S, int32_t Ipas) {
  std::string out[4];
  counter_lines(S, Ipas, out);
  return {out[0], out[1], out[2], out[3]};
}

uint64_t pictures_bytes(int32_t Ngrid, int copies) {
  const uint64_t N = static_cast<uint64_t>(std::max(Ngrid, 0));
  const uint64_t side = N + static_cast<uint64_t>(lattice_margin(Ngrid));
  const uint64_t fixed = kCurvesW * kCurvesH + kCountersW * kCountersH + kHistogramW * kHistogramH;
  const uint64_t windows = (4 * side * side + fixed) * sizeof(uint32_t);
  return windows * (1 + static_cast<uint64_t>(std::max(copies, 0))) + N * N * sizeof(int32_t);
}

void Pictures::on_setup(const State& S) { INIGRAF(S); }

void Pictures::on_step(const State& S, int32_t step) { SORTID(S, step); }

Workers& Pictures::row_workers(const State& S) {
  if (S.workers->count() > 1 || S.Ngrid < helper_from_) return *S.workers;
  if (!helper_) helper_ = std::make_unique<Workers>(2);
  return *helper_;
}

void Pictures::INIGRAF(const State& S) {
  const int32_t N = S.Ngrid;
  ngrid_ = N;
  row_workers(S);
  g_ = Graphics();
  g_.size_frame(0, 0, kFrameWidth, kFrameHeight);
  Marg = lattice_margin(N);
  Xoff = Marg / 2;
  Yoff = Marg / 2;
  const std::string Tgrid = fmt_I(N, 4);

  // The two caption lines and the frame of a lattice window.
  auto captions_and_frame = [&](const char* caption, const std::string& extra) {
    g_.init_fonts();
    g_.select_font(kFontDescriptor);
    g_.move_to(2, 2);
    g_.draw_text("Q ");
    g_.draw_text(Tgrid);
    g_.move_to(2, 14);
    g_.draw_text(caption);
    if (!extra.empty()) g_.draw_text(extra);
    g_.rectangle(kOutline, Xoff + N, Yoff + N, Xoff, Yoff);
  };

  // The erythrocytes and the free parasites.
  struct Lattice {
    int channel;
    const char* title;
    int column;
    const char* caption;
  };
  for (const Lattice& w :
       {Lattice{7, "7 els eritrocits", 0, "  eritrocits "}, Lattice{8, "8 els plasmodiums", 25, "  plasmodiums"}}) {
    g_.open(w.channel);
    g_.configure(Marg + N, Marg + N, -1, -1, -1, -1, w.title);
    g_.clear(0);
    g_.place(w.channel, w.column, 0, kPlaceH, kPlaceW);
    captions_and_frame(w.caption, "");
  }

  // The population curves: x over the run's steps, y upwards to Nmax.
  g_.open(9);
  g_.configure(kCurvesW, kCurvesH, -1, -1, -1, -1, "9 poblacio");
  g_.set_text_color_rgb(0xFFFFFF);
  g_.set_background_rgb(0x000000);
  g_.set_color_rgb(0xFFFFFF);
  g_.clear(0);
  g_.place(9, 0, 12, kPlaceH, kPlaceW);
  g_.set_window(true, 1.025 * S.Npas, 1.12 * S.Nmax, -0.025 * S.Npas, -0.025 * S.Nmax);
  g_.write(9, std::string("Vermell: Neritr/10") + "    " + " Groc: Neritr inf" + "    " + "Nmax =" + fmt_I(S.Nmax, 6));
  g_.rectangle_w(kOutline, S.Npas, S.Nmax, 0.0, 0.0);

  // The counters.
  g_.open(22);
  g_.configure(kCountersW, kCountersH, -1, -1, -1, -1, "22 temporal");
  g_.set_color_index(9);
  g_.set_text_color_rgb(0xFFFFFF);
  g_.set_background_rgb(0x000000);
  g_.clear(0);
  g_.place(22, 66, 28, kPlaceH, kPlaceW);
  g_.prepare_lines(22);
  for (std::string& line : lines_) line.reserve(64);

  // The glucose and lactate maps, on the heat palette.
  const std::vector<uint32_t> Ipal = heat_palette();
  struct Map {
    int channel;
    const char* title;
    int column;
    const char* caption;
    int field;
  };
  for (const Map& w : {Map{51, "51 glucosa", 50, "  glucosa ini ", glucose_field(S)},
                       Map{52, "52 lactat", 75, "  lactosa ini ", lactate_field(S)}}) {
    g_.open(w.channel);
    const std::string Tini = initial_mean_text(S, w.field);
    g_.configure(Marg + N, Marg + N, -1, -1, -1, -1, w.title);
    g_.remap_palette(Ipal.data(), static_cast<int>(Ipal.size()));
    g_.set_text_color_rgb(0xFFFFFF);
    g_.set_background_rgb(0x000000);
    g_.clear(0);
    g_.place(w.channel, w.column, 0, kPlaceH, kPlaceW);
    g_.set_color_rgb(0xFFFFFF);
    captions_and_frame(w.caption, Tini);
  }

  // The stage histogram; its bars take colour 9.
  g_.open(55);
  g_.configure(kHistogramW, kHistogramH, -1, -1, -1, -1, "Cell biomass distribution");
  g_.set_color_index(9);
  g_.clear(0);
  g_.place(55, 66, 12, kPlaceH, kPlaceW);

  Ivis.assign(static_cast<size_t>(N) * N, 0);
  drawn_in_row_.assign(static_cast<size_t>(N), 0);
  marker = 0;
  Hmax = 0;
  last_step_ = 0;
}

namespace {
// Rows a thread takes at a time.
constexpr int32_t kRowsTaken = 8;

#if PLASMOSIM_HAVE_AVX2
// any_positive eight at a time: -1 where one is, else the sites looked at.
PLASMOSIM_AVX2 int any_positive8(const float* c, int n) {
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 positive = _mm256_cmp_ps(_mm256_loadu_ps(c + i), _mm256_setzero_ps(), _CMP_GT_OQ);
    if (!_mm256_testz_ps(positive, positive)) return -1;
  }
  return i;
}
#endif

// Whether any of c[0..n) is above 0.
bool any_positive(const float* c, int n, [[maybe_unused]] bool avx2) {
  int i = 0;
#if PLASMOSIM_HAVE_AVX2
  if (avx2 && (i = any_positive8(c, n)) < 0) return true;
#endif
  for (; i < n; ++i)
    if (c[i] > 0) return true;
  return false;
}

#if PLASMOSIM_HAVE_AVX2
// The parasite picture's sites from i on, eight at a time, up to the first
// group of eight holding a site whose state changed (shown, c > 0, but not
// drawn, v = 0; or hidden, c <= 0, but drawn, v >= 1): its first site, or
// where the groups of eight end.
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
}  // namespace

void Pictures::SORTID(const State& S, int32_t Ipas) {
  if (!ready() || S.Ngrid != ngrid_) return;
  if (marker != 2001) {
    Islo = 1;
    Ishi = 700;
    Iwid = 14;
    Xlo = Islo - 2 * Iwid;
    Xhi = Ishi + 2 * Iwid;
    Ylo = 0;
    Hmax = 0;
    Nbin = (Ishi - Islo) / Iwid;
    marker = 2001;
    for (int i = 1; i <= Nbin; ++i) Ixc[i] = INT(Islo + (i - 0.5) * Iwid);
  }

  const int N = S.Ngrid;
  if (sortid_draws(S, Ipas)) {
    g_.activate(22);
    g_.clear(0);
    counter_lines(S, Ipas, lines_);
    for (const std::string& line : lines_) g_.write(22, line);

    // The erythrocytes, glucose and lactate, site by site straight into the
    // three canvases.  Every site has a pixel of its own, so the order the
    // sites are drawn in does not matter; row by row (i fastest) follows
    // the model's tables and the canvases' rows, one picture at a time
    // along a row (each loop a few instructions a site).  A site is
    // occupied when any individual lives there: its counts by type in
    // Nocu, which after every step agree with the records (a restored state
    // is checked for it).
    const float Gmean = mean_per_site(S, glucose_field(S));
    const float Lmean = mean_per_site(S, lactate_field(S));
    const double* glu = S.plane[glucose_field(S)];
    const double* lac = S.plane[lactate_field(S)];
    const int32_t* nocu = S.Nocu.data();
    const float* cpar = S.Cpar.data();
    int32_t* ivis = Ivis.data();
    Window* w7 = g_.window(7);
    Window* w51 = g_.window(51);
    Window* w52 = g_.window(52);
    Window* w8 = g_.window(8);
    // The colours of this drawing by what decides them: a site's
    // occupancy by its mask of types present (bit t for a count of type t
    // from 1 up, t = 0..4, and bit 5 when any type is there), and the heat
    // maps by their index 0..50.
    uint32_t occupancy_rgb[64] = {};
    uint32_t glucose_rgb[51] = {}, lactate_rgb[51] = {};
    if (w7) {
      for (unsigned m = 0; m < 64; ++m) {
        const int32_t o[6] = {static_cast<int32_t>(m & 1),        static_cast<int32_t>((m >> 1) & 1),
                              static_cast<int32_t>((m >> 2) & 1), static_cast<int32_t>((m >> 3) & 1),
                              static_cast<int32_t>((m >> 4) & 1), 0};
        occupancy_rgb[m] = w7->canvas.palette(occupancy_colour(o, (m >> 5) != 0));
      }
    }
    for (int k = 0; k <= 50; ++k) {
      if (w51) glucose_rgb[k] = w51->canvas.palette(k);
      if (w52) lactate_rgb[k] = w52->canvas.palette(k);
    }
    const uint32_t rgb8[2] = {w8 ? w8->canvas.palette(0) : 0u, w8 ? w8->canvas.palette(8) : 0u};
    // A row's pixels, or null where a canvas does not hold the whole row
    // (each pixel is then clipped on its own).
    auto span = [&](Window* w, int y) { return w ? w->canvas.row_span(Xoff + 1, y, N) : nullptr; };
    auto put = [&](Window* w, int y, int i, uint32_t rgb) { w->canvas.set_pixel(i + 1 + Xoff, y, rgb); };
    // Two threads take the rows a few at a time, each as soon as it is
    // ready; each site's pixels and its entry of Ivis belong to one row, so
    // the pictures do not depend on which thread drew what.
    int changed[2] = {0, 0};
    // The rows' bodies as the model's passes take theirs.
    const Lanes lanes = lanes_of(S.workers->avx2() ? RowPath::Wide : RowPath::Plain);
    const OccupancyRgb occupancy(occupancy_rgb);
    const HeatRgb glucose_heat(glucose_rgb), lactate_heat(lactate_rgb);
    std::atomic<int32_t> next_row{0};
    row_workers(S).split(2, [&](int part, int32_t, int32_t) {
      int count = 0;
      for (int32_t b; (b = next_row.fetch_add(kRowsTaken, std::memory_order_relaxed)) < N;)
        for (int j = b + 1, e = std::min(N, b + kRowsTaken); j <= e; ++j) {
          const int y = j + Yoff;
          const size_t s0 = static_cast<size_t>(S.site(1, j));
          uint32_t* r7 = span(w7, y);
          uint32_t* r51 = span(w51, y);
          uint32_t* r52 = span(w52, y);
          if (r7)
            occupancy_row_with(nocu + s0 * 6, N, occupancy, r7, lanes);
          else if (w7)
            for (int i = 0; i < N; ++i) put(w7, y, i, occupancy_rgb[occupancy_mask(nocu + (s0 + i) * 6)]);
          if (r51)
            heat_map_row<true>(Gmean, glu + s0, N, glucose_rgb, glucose_heat, r51, lanes);
          else if (w51)
            for (int i = 0; i < N; ++i) put(w51, y, i, glucose_rgb[glucose_colour(Gmean, glu[s0 + i])]);
          if (r52)
            heat_map_row<false>(Lmean, lac + s0, N, lactate_rgb, lactate_heat, r52, lanes);
          else if (w52)
            for (int i = 0; i < N; ++i) put(w52, y, i, lactate_rgb[lactate_colour(Lmean, lac[s0 + i])]);
          // Free parasites: only the sites whose state changed are drawn.
          // In a row where no site is drawn, none changes unless its Cpar
          // is above 0 somewhere.
          const float* c = cpar + s0;
          int32_t* v = ivis + s0;
          int32_t& drawn = drawn_in_row_[static_cast<size_t>(j - 1)];
          if (drawn == 0 && !any_positive(c, N, lanes.four)) continue;
          auto parasites_at = [&](int i) {
            const bool shown = c[i] > 0;
            if (shown ? v[i] == 0 : c[i] <= 0 && v[i] >= 1) {
              v[i] = shown ? 1 : 0;
              drawn += shown ? 1 : -1;
              ++count;
              if (w8) w8->canvas.set_pixel(i + 1 + Xoff, y, rgb8[shown]);
            }
          };
          int i = 0;
#if PLASMOSIM_HAVE_AVX2
          // Eight sites at a time past those where nothing changed.
          if (lanes.four)
            while ((i = parasites_unchanged8(c, v, i, N)) + 8 <= N)
              for (const int e = i + 8; i < e; ++i) parasites_at(i);
#endif
#if defined(__SSE2__)
          // Four sites at a time past those where nothing changed.
          for (; i + 4 <= N; i += 4) {
            const __m128 cv = _mm_loadu_ps(c + i);
            const __m128i vv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + i));
            const __m128i shown = _mm_castps_si128(_mm_cmpgt_ps(cv, _mm_setzero_ps()));
            const __m128i hidden = _mm_castps_si128(_mm_cmple_ps(cv, _mm_setzero_ps()));
            const __m128i drawn = _mm_cmpgt_epi32(vv, _mm_setzero_si128());
            const __m128i blank = _mm_cmpeq_epi32(vv, _mm_setzero_si128());
            const __m128i change = _mm_or_si128(_mm_and_si128(shown, blank), _mm_and_si128(hidden, drawn));
            if (_mm_movemask_epi8(change) == 0) continue;
            for (int q = i; q < i + 4; ++q) parasites_at(q);
          }
#endif
          for (; i < N; ++i) parasites_at(i);
        }
      changed[part] = count;
    });
    g_.activate(7);
    g_.activate(51);
    g_.activate(52);
    g_.activate(8);
    const int np = changed[0] + changed[1];
    parasite_pixels_ = np;
  }

  // One point per curve on every call.
  g_.activate(9);
  g_.set_color_index(12);
  g_.set_pixel_w(Ipas, S.Npt / 10);
  g_.set_color_index(14);
  g_.set_pixel_w(Ipas, S.Ninft);
  g_.set_color_index(8);
  g_.set_pixel_w(Ipas, S.Nfreep);

  histogram(S);
  last_step_ = Ipas;
}

void Pictures::histogram(const State& S) {
  float T = 0.0f;
  g_.activate(55);
  for (int i = 1; i <= Nbin; ++i) {
    float h = 0.0f;
    for (int s = (i - 1) * Iwid + 1; s <= i * Iwid && s <= S.Nstage_top; ++s)
      h = static_cast<float>(h + static_cast<double>(S.Nstage[s]));
    Hist[i] = h;
    T = static_cast<float>(T + static_cast<double>(h));
  }
  // With no individual in the binned stages there is nothing to scale:
  // the chart is cleared and no bar drawn.
  if (T > 0.0f) {
    for (int i = 1; i <= Nbin; ++i) {
      Hist[i] = Hist[i] / T;
      if (Hist[i] > Hmax) Hmax = Hist[i];
    }
  }
  Hmax = static_cast<float>(Hmax + 0.0001);
  g_.clear(0);
  g_.set_window(true, Xhi, Hmax, Xlo, Ylo);
  if (T > 0.0f) {
    const double half = Iwid / 2;
    for (int i = 1; i <= Nbin; ++i) g_.rectangle_w(kFilled, Ixc[i] + half, Hist[i], Ixc[i] - half, 0.0);
  }
}

template <class Ar, class Self>
void Pictures::fields(Ar& ar, Self& p) {
  uint32_t magic = kMagic, version = kVersion;
  ar.value(magic, "the magic number");
  ar.check(magic == kMagic, "not a saved display state");
  ar.value(version, "the version");
  if constexpr (Ar::kLoading)
    if (version != kVersion) ar.fail("display state version " + std::to_string(version) + " is not known");
  ar.value(p.ngrid_, "the lattice side");
  if constexpr (Ar::kLoading)
    if (p.ngrid_ < 0 || p.ngrid_ > kMaxGrid) ar.fail("lattice side " + std::to_string(p.ngrid_) + " is out of range");
  ar.value(p.last_step_, "the step");
  ar.value(p.Marg, "the lattice geometry");
  ar.value(p.Xoff, "the lattice geometry");
  ar.value(p.Yoff, "the lattice geometry");
  ar.check(p.Marg == lattice_margin(p.ngrid_) && p.Xoff == p.Marg / 2 && p.Yoff == p.Marg / 2,
           "the lattice geometry does not match the lattice side");
  ar.vec(p.Ivis, static_cast<size_t>(p.ngrid_) * static_cast<size_t>(p.ngrid_), "Ivis");
  ar.value(p.marker, "the histogram");
  ar.value(p.Islo, "the histogram");
  ar.value(p.Ishi, "the histogram");
  ar.value(p.Iwid, "the histogram");
  ar.value(p.Nbin, "the histogram");
  ar.check(p.Nbin >= 0 && p.Nbin <= 1000 && p.Iwid >= 0 &&
               (p.Nbin == 0 || (static_cast<int64_t>(p.Nbin) * p.Iwid <= kBaseStage && p.Islo >= 0)),
           "the histogram's bins are out of range");
  ar.value(p.Ixc, "the histogram");
  ar.value(p.Xlo, "the histogram");
  ar.value(p.Xhi, "the histogram");
  ar.value(p.Ylo, "the histogram");
  ar.value(p.Hmax, "the histogram");
  ar.value(p.Hist, "the histogram");
  Graphics::fields(ar, p.g_);
}

void Pictures::save(BinWriter& out) const { fields(out, *this); }

void Pictures::load(BinReader& in) {
  Pictures p(helper_from_);
  fields(in, p);
  p.drawn_in_row_.assign(static_cast<size_t>(p.ngrid_), 0);
  for (size_t s = 0; s < p.Ivis.size(); ++s) p.drawn_in_row_[s / static_cast<size_t>(p.ngrid_)] += p.Ivis[s] != 0;
  p.g_.prepare_lines(22);
  for (std::string& line : p.lines_) line.reserve(64);
  p.helper_ = std::move(helper_);
  *this = std::move(p);
}

}  // namespace plasmosim::display
