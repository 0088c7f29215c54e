// Conversions of reals to 4-byte integers.
//
// INT truncates toward zero and NINT rounds halves away from zero.  A value
// outside the 4-byte range (or NaN) gives INT32_MIN, as the hardware
// conversion does, instead of undefined behaviour.
#pragma once
#include <cmath>
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace plasmosim {

inline int32_t INT(double x) {
#if defined(__SSE2__)
  // The hardware's truncation, which gives INT32_MIN (its "integer
  // indefinite") for NaN and for every value outside the range: one
  // instruction, no compare.
  return _mm_cvttsd_si32(_mm_set_sd(x));
#else
  if (!(x > -2147483649.0 && x < 2147483648.0)) return INT32_MIN;
  return static_cast<int32_t>(x);
#endif
}

// Computed inline, without a library call: the truncation t and the part
// x - t it left (exact in double for every |x| < 2^63) decide the step away
// from zero.  Equal to std::round(x) on every double.
inline int32_t NINT(double x) {
  if (!(x > -9.2e18 && x < 9.2e18)) return INT32_MIN;
  const int64_t t = static_cast<int64_t>(x);
  const double f = x - static_cast<double>(t);
  const int64_t r = t + (f >= 0.5) - (f <= -0.5);
  if (r < INT32_MIN || r > INT32_MAX) return INT32_MIN;
  return static_cast<int32_t>(r);
}

// NINT of a value of magnitude below 2^30, without a branch or a compare so
// that a loop of them runs side by side: the truncation t and twice the part
// it left (exact, inside (-2, 2)) truncated give the step away from zero.
// Equal to NINT there; `nint_inside` says whether all of n values are.
inline int32_t NINT_inside(double x) {
  const int32_t t = static_cast<int32_t>(x);
  const double f = x - static_cast<double>(t);
  return t + static_cast<int32_t>(f * 2.0);
}
inline bool nint_inside(const double* x, int32_t n) {
  // |x| < 2^30 exactly when the high word of |x| is below that of 2^30
  // (NaN and infinity lie above it).
  uint32_t out = 0;
  for (int32_t i = 0; i < n; ++i) {
    uint64_t b;
    std::memcpy(&b, &x[i], sizeof b);
    out |= static_cast<uint32_t>((b >> 32) & 0x7FFFFFFFu) >= 0x41D00000u;
  }
  return out == 0;
}

// Whether n values are all zero (+0 or -0): then each rounds to 0.
inline bool all_zero(const double* x, int32_t n) {
  uint64_t bits = 0;
  for (int32_t i = 0; i < n; ++i) {
    uint64_t b;
    std::memcpy(&b, &x[i], sizeof b);
    bits |= b << 1;
  }
  return bits == 0;
}

// 4-byte integer product with wrap-around instead of overflow.
inline int32_t wrap_mul(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}

// 4-byte integer sum and difference with wrap-around instead of overflow.
inline int32_t wrap_add(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
inline int32_t wrap_sub(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}

}  // namespace plasmosim
