// The lattice passes' wide forms: where the compiler targets x86 and knows
// GCC's target attribute, a pass may keep a second body compiled for AVX2
// (PLASMOSIM_AVX2 before it), which the sweeps take when the processor has
// AVX2 (`has_avx2`; `Workers::avx2` in model/workers.h).  Both bodies give
// the same bits: the wide one makes the same operations on the same values
// in the same order, only more of them at once (IEEE arithmetic and the
// conversions give the same bits at any width, and no multiply and add are
// ever fused: the build keeps -ffp-contract=off, so even a body whose target
// has fused instructions, as AVX-512's has, never uses them), or, where it
// takes a shorter way, its comment shows why the result is the same.
//
// Elsewhere PLASMOSIM_HAVE_AVX2 is 0 and only the plain bodies are built.
#pragma once

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#define PLASMOSIM_HAVE_AVX2 1
#include <immintrin.h>
#define PLASMOSIM_AVX2 __attribute__((target("avx2")))
// A body eight doubles wide, for processors with AVX-512 (`has_avx512`).
#define PLASMOSIM_AVX512 __attribute__((target("avx2,avx512f")))
// The same with BMI2's bit deposits (`has_avx512_bmi2`).
#define PLASMOSIM_AVX512_BMI2 __attribute__((target("avx2,avx512f,bmi2")))
#else
#define PLASMOSIM_HAVE_AVX2 0
#define PLASMOSIM_AVX2
#define PLASMOSIM_AVX512
#define PLASMOSIM_AVX512_BMI2
#endif

// A piece of arithmetic written once for a double and for the vectors of
// them (GCC's vector operators, which Clang shares): always inlined, so
// that each body compiles it for its own target.  Its vectors go by
// reference, never by value, since a function of no target of its own
// may not pass them in registers.
#if defined(__GNUC__) || defined(__clang__)
#define PLASMOSIM_LANE_INLINE [[gnu::always_inline]] inline
#else
#define PLASMOSIM_LANE_INLINE inline
#endif

namespace plasmosim {

// Whether this processor runs the AVX2 bodies.
inline bool has_avx2() {
#if PLASMOSIM_HAVE_AVX2
  __builtin_cpu_init();  // when asked before the run library's own start-up
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

// Whether this processor runs the AVX-512 bodies (its foundation set).
inline bool has_avx512() {
#if PLASMOSIM_HAVE_AVX2
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f");
#else
  return false;
#endif
}

// Whether this processor runs the bodies that also take BMI2.
inline bool has_avx512_bmi2() {
#if PLASMOSIM_HAVE_AVX2
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("bmi2");
#else
  return false;
#endif
}

}  // namespace plasmosim
