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

/// exp(d) for d in [-708, 0] with an error of at most about 0.501 units in the last place: the
/// correctly rounded value for all but very few arguments, and glibc's exp agrees with it on all
/// but about 0.1% of them (where, mostly, glibc's own result is not the nearest double).
/// d = -0 or 0 gives exactly 1.
///   d = (16 e + j) ln2/16 + r,  k = 16 e + j = round(16 d / ln2),  0 <= j < 16,
///   exp(d) = 2^e * 2^(j/16) * exp(r),  |r| <= ln2/32 (plus a rounding of 16 d / ln2).
/// ln2/16 is split into a 37-bit head (k times it is exact for |k| < 2^16, and d minus that
/// product is exact) and a tail, and r is carried as r_hi + r_lo. exp(r) - 1 - r = r^2 Q(r) with
/// Q the Taylor polynomial to degree 6 (truncation below 3e-21 relative). 2^(j/16) comes from a
/// table as T = hi + lo (hi split once more into 26-bit halves, so that T hi r_hi is formed
/// exactly by Dekker's product); T + T r then enters one compensated sum, and the only rounding
/// above 0.001 ulp is the last addition. 2^e is built from the exponent bits, a normal number for
/// every e >= -1022 that d >= -708 gives, so the final product is exact. Lanes outside the range
/// give unspecified values (callers select them away). Table lookups are lane shuffles.
ZELVAR_LANE_INLINE Lanes exp_nonpositive(const Lanes& d) {
  // 2^(j/16), j = 0 .. 15: the double nearest, as a 26-bit head and the rest, and the error of
  // the double nearest. Two vectors per column of the table (j < 8, j >= 8).
  constexpr Lanes kHead[2] = {
      {0x1.0000000000000p+0, 0x1.0b55868000000p+0, 0x1.172b838000000p+0, 0x1.2387a68000000p+0,
       0x1.306fe08000000p+0, 0x1.3dea648000000p+0, 0x1.4bfdad0000000p+0, 0x1.5ab07d8000000p+0},
      {0x1.6a09e60000000p+0, 0x1.7a11470000000p+0, 0x1.8ace540000000p+0, 0x1.9c49180000000p+0,
       0x1.ae89f98000000p+0, 0x1.c199bd8000000p+0, 0x1.d5818d8000000p+0, 0x1.ea4afa0000000p+0}};
  constexpr Lanes kRest[2] = {
      {0x0.0p+0, 0x1.3e6243c000000p-26, 0x1.1f545ec000000p-26, 0x1.9d588e0000000p-26,
       0x1.18db8a8000000p-27, 0x1.048d088000000p-26, 0x1.4d8a89c000000p-26,
       0x1.52150a4000000p-26},
      {0x1.9fcef34000000p-26, 0x1.f580c38000000p-27, 0x1.15506d8000000p-27,
       0x1.51f8480000000p-27, 0x1.5ad3ad0000000p-28, 0x1.6154a70000000p-26,
       0x1.3ee921c000000p-26, 0x1.52486d0000000p-27}};
  constexpr Lanes kError[2] = {
      {0x0.0p+0, 0x1.8a62e4adc610bp-54, -0x1.19041b9d78a76p-55, 0x1.9b07eb6c70573p-54,
       0x1.6f46ad23182e4p-55, 0x1.ada0911f09ebcp-55, 0x1.d4397afec42e2p-56,
       0x1.6324c054647adp-54},
      {-0x1.bdd3413b26456p-54, -0x1.41577ee04992fp-55, 0x1.6e9f156864b27p-54,
       0x1.c7c46b071f2bep-56, 0x1.7a1cd345dcc81p-54, 0x1.11065895048ddp-55,
       0x1.2ed02d75b3707p-55, -0x1.e9c23179c2893p-54}};
  const double sixteen_over_ln2 = 0x1.71547652b82fep+4, step_head = 0x1.62e42fefa0000p-5,
               step_tail = 0x1.cf79abc9e3b3ap-44;
  // 1.5 2^52: adding it rounds to an integer, held in the low bits of the sum's representation.
  const double shifter = 6755399441055744.0;
  const Lanes shifted = d * sixteen_over_ln2 + shifter;
  const Lanes k = shifted - shifter;
  const Lanes reduced = d - k * step_head;
  const Lanes correction = k * step_tail;
  const Lanes r = reduced - correction;
  const Lanes r_low = (reduced - r) - correction;

  // 1/m! for m = 8 .. 2: Q(r) = 1/2 + r/6 + ... + r^6/8!.
  constexpr double kInverseFactorials[] = {1.0 / 40320.0, 1.0 / 5040.0, 1.0 / 720.0,
                                           1.0 / 120.0,   1.0 / 24.0,   1.0 / 6.0,
                                           1.0 / 2.0};
  Lanes q = broadcast(kInverseFactorials[0]);
  for (Index m = 1; m < Index(sizeof kInverseFactorials / sizeof(double)); ++m)
    q = q * r + kInverseFactorials[m];
  const Lanes square_part = (r * r) * q;

  Mask bits, shifter_bits;
  std::memcpy(&bits, &shifted, sizeof bits);
  const Lanes shifter_lanes = broadcast(shifter);
  std::memcpy(&shifter_bits, &shifter_lanes, sizeof shifter_bits);
  const Mask k_integer = bits - shifter_bits;
  const Mask column = k_integer & 15;
  const Lanes head = __builtin_shuffle(kHead[0], kHead[1], column);
  const Lanes rest = __builtin_shuffle(kRest[0], kRest[1], column);
  const Lanes error = __builtin_shuffle(kError[0], kError[1], column);
  const Lanes table = head + rest;  // exact: the double nearest 2^(j/16)

  // Dekker: table r = product + product_error exactly (26-bit halves of both factors).
  const Lanes split = r * 134217729.0;  // 2^27 + 1
  const Lanes r_head = split - (split - r);
  const Lanes r_rest = r - r_head;
  const Lanes product = table * r;
  const Lanes product_error =
      (((head * r_head - product) + head * r_rest) + rest * r_head) + rest * r_rest;
  // |table| >= 1 > |product|: the error of their sum is exact (Fast2Sum).
  const Lanes sum = table + product;
  const Lanes sum_error = (table - sum) + product;
  const Lanes small = table * (r_low + square_part) + error * (1.0 + r);
  const Lanes mantissa = sum + (sum_error + (product_error + small));

  const Mask power_bits = ((k_integer >> 4) + 1023) << 52;
  Lanes power;
  std::memcpy(&power, &power_bits, sizeof power);
  return mantissa * power;
}

}  // namespace zelvar::lanes

#endif  // ZELVAR_FRAME_LANES_H
