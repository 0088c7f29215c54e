#include "model/rng.h"

#include <cmath>
#include <initializer_list>

#include "model/simd.h"

#if PLASMOSIM_HAVE_AVX2
#include <immintrin.h>
#endif

namespace plasmosim {

float polar_factor(float s) {
  const double ds = s;
  return static_cast<float>(std::sqrt(-((2.0 * std::log(ds)) / ds)));
}

namespace {

#if PLASMOSIM_HAVE_AVX2
// a + b x.
PLASMOSIM_AVX2 inline __m256d two_terms(__m256d x, double a, double b) {
  return _mm256_add_pd(_mm256_set1_pd(a), _mm256_mul_pd(_mm256_set1_pd(b), x));
}

// polar_factor of four values s in [2^-46, 1).
//
// The logarithm is worked out here, not by the library, to within about
// 2^-48 of its size, and the factor from it as a double lies within about
// 2^-46 of its size from the library's.  Where the doubles 2^-40 of its
// size below and above it round to the same float, that float is the
// factor; elsewhere (about one value in 45,000) the factor is taken from
// polar_factor itself.  Every value is therefore polar_factor's (checked on
// every float in the range).
//
// s = 2^e m with m in [sqrt(1/2), sqrt(2)] (exact, from the float's bits),
// and log m = 2 atanh(r) for r = (m - 1) / (m + 1), |r| < 0.172: the series
// 2r (1 + r^2/3 + r^4/5 + ... + r^16/17) leaves out less than 2^-50 of it.
PLASMOSIM_AVX2 void polar_factors4(const float* s, float* f) {
  const __m128 sf = _mm_loadu_ps(s);
  const __m128i bits = _mm_castps_si128(sf);
  __m128i e = _mm_sub_epi32(_mm_srli_epi32(bits, 23), _mm_set1_epi32(127));
  __m128 m =
      _mm_castsi128_ps(_mm_or_si128(_mm_and_si128(bits, _mm_set1_epi32(0x007FFFFF)), _mm_set1_epi32(0x3F800000)));
  const __m128 halve = _mm_cmpgt_ps(m, _mm_set1_ps(1.41421354f));
  m = _mm_blendv_ps(m, _mm_mul_ps(m, _mm_set1_ps(0.5f)), halve);
  e = _mm_sub_epi32(e, _mm_castps_si128(halve));  // -1 where halved: e + 1
  const __m256d md = _mm256_cvtps_pd(m);
  const __m256d one = _mm256_set1_pd(1.0);
  const __m256d r = _mm256_div_pd(_mm256_sub_pd(md, one), _mm256_add_pd(md, one));
  const __m256d r2 = _mm256_mul_pd(r, r);
  // 1 + r^2/3 + ... + r^16/17 in pairs of terms (a shorter chain than one
  // term after the other).
  const __m256d r4 = _mm256_mul_pd(r2, r2), r8 = _mm256_mul_pd(r4, r4);
  const __m256d low =
      _mm256_add_pd(two_terms(r2, 1.0, 1.0 / 3.0), _mm256_mul_pd(r4, two_terms(r2, 1.0 / 5.0, 1.0 / 7.0)));
  const __m256d high =
      _mm256_add_pd(two_terms(r2, 1.0 / 9.0, 1.0 / 11.0), _mm256_mul_pd(r4, two_terms(r2, 1.0 / 13.0, 1.0 / 15.0)));
  const __m256d p = _mm256_add_pd(_mm256_add_pd(low, _mm256_mul_pd(r8, high)),
                                  _mm256_mul_pd(_mm256_mul_pd(r8, r8), _mm256_set1_pd(1.0 / 17.0)));
  const __m256d log_m = _mm256_mul_pd(_mm256_add_pd(r, r), p);
  const __m256d log_s =
      _mm256_add_pd(_mm256_mul_pd(_mm256_cvtepi32_pd(e), _mm256_set1_pd(0.69314718055994530942)), log_m);
  const __m256d ds = _mm256_cvtps_pd(sf);
  const __m256d q = _mm256_div_pd(_mm256_mul_pd(_mm256_set1_pd(-2.0), log_s), ds);
  const __m256d v = _mm256_sqrt_pd(q);
  const __m128 lo = _mm256_cvtpd_ps(_mm256_mul_pd(v, _mm256_set1_pd(1.0 - 0x1p-40)));
  const __m128 hi = _mm256_cvtpd_ps(_mm256_mul_pd(v, _mm256_set1_pd(1.0 + 0x1p-40)));
  _mm_storeu_ps(f, lo);
  const int unsure = _mm_movemask_ps(_mm_cmpneq_ps(lo, hi));
  if (unsure != 0)
    for (int k = 0; k < 4; ++k)
      if (unsure >> k & 1) f[k] = polar_factor(s[k]);
}
#endif

}  // namespace

void polar_factors(const float* s, int n, float* f, bool wide) {
  int k = 0;
#if PLASMOSIM_HAVE_AVX2
  if (wide && has_avx2())
    for (; k + 4 <= n; k += 4) polar_factors4(s + k, f + k);
#else
  (void)wide;
#endif
  for (; k < n; ++k) f[k] = polar_factor(s[k]);
}

}  // namespace plasmosim
