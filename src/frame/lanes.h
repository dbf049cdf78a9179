// Fixed-width groups of doubles for kernels that vectorize across observations.
//
// What lives here: the Lanes type (kLaneCount doubles operated on element by element, mapped by
// the compiler onto whatever vector registers the target has), loads and stores from
// contiguous memory, a lane select, and exp on the range the posterior normalization needs.
// Kernels that use Lanes keep, lane by lane, the operation order of their scalar reference, so
// the vector width never changes a result: arithmetic is IEEE (no contraction into fused
// multiply-adds, no reassociation) and every lane is computed independently.
//
// ZELVAR_VECTOR_CLONES marks a hot kernel for function multi-versioning: the compiler emits it
// for the baseline target and for the x86-64-v3 (AVX2) and v4 (AVX-512) levels, and the loader
// picks the best one once. The clones compute identical results; only their speed differs.
#ifndef ZELVAR_FRAME_LANES_H
#define ZELVAR_FRAME_LANES_H

#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "frame/view.h"

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && defined(__ELF__)
#define ZELVAR_VECTOR_CLONES \
  __attribute__((target_clones("default", "arch=x86-64-v3", "arch=x86-64-v4")))
#else
#define ZELVAR_VECTOR_CLONES
#endif

// The helpers below take and return vectors by value; they are always inlined, so no call ever
// crosses between clones built for different vector widths (whose calling conventions for such
// values differ, which is what -Wpsabi warns about). Files that include this header use Lanes
// only inside their own kernels, so the warning is off for them.
#define ZELVAR_LANE_INLINE inline __attribute__((always_inline))
#pragma GCC diagnostic ignored "-Wpsabi"

namespace zelvar::lanes {

/// Doubles per group. Eight fill one AVX-512 register, two AVX2 or four SSE2 registers.
constexpr Index kLaneCount = 8;

using Lanes = double __attribute__((vector_size(kLaneCount * sizeof(double))));
/// Result of a lane comparison: all bits set where true, 0 where false.
using Mask = std::int64_t __attribute__((vector_size(kLaneCount * sizeof(double))));

ZELVAR_LANE_INLINE Lanes load(const double* first) {
  Lanes v;
  std::memcpy(&v, first, sizeof v);
  return v;
}
ZELVAR_LANE_INLINE void store(double* first, const Lanes& v) { std::memcpy(first, &v, sizeof v); }
ZELVAR_LANE_INLINE Lanes broadcast(double value) { return Lanes{} + value; }
/// Lane by lane: where `mask` is true, the lane of a; elsewhere that of b.
ZELVAR_LANE_INLINE Lanes select(const Mask& mask, const Lanes& a, const Lanes& b) {
  return mask ? a : b;
}

/// Square root lane by lane (IEEE, correctly rounded, as std::sqrt), two lanes per SSE2
/// instruction where the target has it.
ZELVAR_LANE_INLINE Lanes sqrt(const Lanes& v) {
  Lanes r;
#if defined(__SSE2__)
  double values[kLaneCount], roots[kLaneCount];
  std::memcpy(values, &v, sizeof values);
  for (Index l = 0; l < kLaneCount; l += 2)
    _mm_storeu_pd(roots + l, _mm_sqrt_pd(_mm_loadu_pd(values + l)));
  std::memcpy(&r, roots, sizeof r);
#else
  for (Index l = 0; l < kLaneCount; ++l) r[l] = std::sqrt(v[l]);
#endif
  return r;
}

/// exp(d) for d in [-708, 0], to about one unit in the last place. d = -0 or 0 gives exactly 1.
/// Range reduction d = k ln2 + r with k = round(d / ln2) and ln2 split into a 33-bit head
/// (k ln2_head is exact for |k| < 2^20) and a tail, so |r| <= ln2 / 2 + a rounding; exp(r) by its
/// Taylor polynomial to degree 13 (truncation below 1e-17 relative); 2^k built from the exponent
/// bits, a normal number for every k >= -1021 that d >= -708 gives. Lanes outside the range give
/// unspecified values (callers select them away).
ZELVAR_LANE_INLINE Lanes exp_nonpositive(const Lanes& d) {
  const double log2e = 1.4426950408889634, ln2_head = 6.93147180369123816490e-01,
               ln2_tail = 1.90821492927058770002e-10;
  // 1.5 2^52: adding it rounds to an integer, held in the low bits of the sum's representation.
  const double shifter = 6755399441055744.0;
  const Lanes shifted = d * log2e + shifter;
  const Lanes k = shifted - shifter;
  const Lanes r = (d - k * ln2_head) - k * ln2_tail;
  // 1/m! for m = 13 .. 2, then the 1 + r (1 + ...) of the last two Horner steps.
  constexpr double kInverseFactorials[] = {
      1.0 / 6227020800.0, 1.0 / 479001600.0, 1.0 / 39916800.0, 1.0 / 3628800.0,
      1.0 / 362880.0,     1.0 / 40320.0,     1.0 / 5040.0,     1.0 / 720.0,
      1.0 / 120.0,        1.0 / 24.0,        1.0 / 6.0,        1.0 / 2.0};
  Lanes polynomial = broadcast(kInverseFactorials[0]);
  for (Index m = 1; m < Index(sizeof kInverseFactorials / sizeof(double)); ++m)
    polynomial = polynomial * r + kInverseFactorials[m];
  polynomial = polynomial * r + 1.0;
  polynomial = polynomial * r + 1.0;
  Mask bits;
  std::memcpy(&bits, &shifted, sizeof bits);
  Mask shifter_bits;
  const Lanes shifter_lanes = broadcast(shifter);
  std::memcpy(&shifter_bits, &shifter_lanes, sizeof shifter_bits);
  const Mask power_bits = ((bits - shifter_bits) + 1023) << 52;
  Lanes power;
  std::memcpy(&power, &power_bits, sizeof power);
  return polynomial * power;
}

}  // namespace zelvar::lanes

#endif  // ZELVAR_FRAME_LANES_H
