// exp on the range the posterior normalization needs, for a lane group or for one double.
//
// What lives here: exp_nonpositive(d) for d in [-708, 0], one template over the value type, so
// that the lane version (Lanes, eight arguments at once) and the scalar one (double) perform the
// same operations in the same order and give the same bits for the same argument. The scalar
// version is the plain reference of the lane version.
//
// Accuracy: at most kLaneExpUlpBound = 0.501 units in the last place over the whole range (the
// correctly rounded value for all but very few arguments; glibc's exp agrees with it on all but
// about 0.1% of them, where, mostly, glibc's own result is not the nearest double). d = -0 or 0
// gives exactly 1, d = -708 a normal double.
//
//   d = (16 e + j) ln2/16 + r,  k = 16 e + j = round(16 d / ln2),  0 <= j < 16,
//   exp(d) = 2^e * 2^(j/16) * exp(r),  |r| <= ln2/32 (plus a rounding of 16 d / ln2).
// ln2/16 is split into a 37-bit head (k times it is exact for |k| < 2^16, and d minus that
// product is exact) and a tail, and r is carried as r_hi + r_lo. exp(r) - 1 - r = r^2 Q(r) with
// Q the Taylor polynomial to degree 6 (truncation below 3e-21 relative). 2^(j/16) comes from a
// table as T = hi + lo (hi split once more into 26-bit halves, so that T hi r_hi is formed
// exactly by Dekker's product); T + T r then enters one compensated sum, and the only rounding
// above 0.001 ulp is the last addition. 2^e is built from the exponent bits, a normal number for
// every e >= -1022 that d >= -708 gives, so the final product is exact. Arguments outside the
// range give unspecified values (callers select them away).
#ifndef ZELVAR_KERNELS_LANE_EXP_H
#define ZELVAR_KERNELS_LANE_EXP_H

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "kernels/lanes.h"

namespace zelvar::kernels {

/// The error bound of exp_nonpositive over [-708, 0], in units in the last place of the exact
/// value.
constexpr double kLaneExpUlpBound = 0.501;

namespace exp_detail {

/// 2^(j/16), j = 0 .. 15: the double nearest, as a 26-bit head and the rest, and the error of
/// the double nearest.
// clang-format off
alignas(64) constexpr double kHead[16] = {
    0x1.0000000000000p+0, 0x1.0b55868000000p+0, 0x1.172b838000000p+0, 0x1.2387a68000000p+0,
    0x1.306fe08000000p+0, 0x1.3dea648000000p+0, 0x1.4bfdad0000000p+0, 0x1.5ab07d8000000p+0,
    0x1.6a09e60000000p+0, 0x1.7a11470000000p+0, 0x1.8ace540000000p+0, 0x1.9c49180000000p+0,
    0x1.ae89f98000000p+0, 0x1.c199bd8000000p+0, 0x1.d5818d8000000p+0, 0x1.ea4afa0000000p+0,
};
alignas(64) constexpr double kRest[16] = {
    0x0.0p+0, 0x1.3e6243c000000p-26, 0x1.1f545ec000000p-26, 0x1.9d588e0000000p-26,
    0x1.18db8a8000000p-27, 0x1.048d088000000p-26, 0x1.4d8a89c000000p-26, 0x1.52150a4000000p-26,
    0x1.9fcef34000000p-26, 0x1.f580c38000000p-27, 0x1.15506d8000000p-27, 0x1.51f8480000000p-27,
    0x1.5ad3ad0000000p-28, 0x1.6154a70000000p-26, 0x1.3ee921c000000p-26, 0x1.52486d0000000p-27,
};
alignas(64) constexpr double kError[16] = {
    0x0.0p+0, 0x1.8a62e4adc610bp-54, -0x1.19041b9d78a76p-55, 0x1.9b07eb6c70573p-54,
    0x1.6f46ad23182e4p-55, 0x1.ada0911f09ebcp-55, 0x1.d4397afec42e2p-56, 0x1.6324c054647adp-54,
    -0x1.bdd3413b26456p-54, -0x1.41577ee04992fp-55, 0x1.6e9f156864b27p-54, 0x1.c7c46b071f2bep-56,
    0x1.7a1cd345dcc81p-54, 0x1.11065895048ddp-55, 0x1.2ed02d75b3707p-55, -0x1.e9c23179c2893p-54,
};
// clang-format on

// The bit views of a value (lanes.h), used for the exponent and mantissa fields.
using lanes::Bits;
using lanes::bits_of;
using lanes::value_of;

/// table[column], entry by entry (0 <= column < 16). Pure data movement: with GCC two-register
/// lane shuffles, elsewhere plain loads.
ZELVAR_LANE_INLINE double lookup(const double* table, std::int64_t column) { return table[column]; }
ZELVAR_LANE_INLINE lanes::Lanes lookup(const double* table, const lanes::Mask& column) {
#if defined(__GNUC__) && !defined(__clang__)
  return __builtin_shuffle(lanes::load(table), lanes::load(table + lanes::kLaneCount), column);
#else
  lanes::Lanes v;
  for (Index l = 0; l < lanes::kLaneCount; ++l) v[l] = table[column[l]];
  return v;
#endif
}
ZELVAR_LANE_INLINE lanes::Quad lookup(const double* table, const lanes::QuadMask& column) {
  lanes::Quad v;
  for (Index l = 0; l < lanes::kQuadWidth; ++l) v[l] = table[column[l]];
  return v;
}

}  // namespace exp_detail

namespace exp_detail {

/// The reduction and the polynomial of the file comment: returns the mantissa 2^(j/16) exp(r)
/// (within [0.97, 2.06]) and sets k_integer = 16 e + j. Valid for |d| <= 746, where |k| < 2^16.
template <class Value>
ZELVAR_LANE_INLINE Value exp_mantissa(const Value& d, Bits<Value>& k_integer) {
  const double sixteen_over_ln2 = 0x1.71547652b82fep+4, step_head = 0x1.62e42fefa0000p-5,
               step_tail = 0x1.cf79abc9e3b3ap-44;
  // 1.5 2^52: adding it rounds to an integer, held in the low bits of the sum's representation.
  const double shifter = 6755399441055744.0;
  const Value shifted = d * sixteen_over_ln2 + shifter;
  const Value k = shifted - shifter;
  const Value reduced = d - k * step_head;
  const Value correction = k * step_tail;
  const Value r = reduced - correction;
  const Value r_low = (reduced - r) - correction;

  // 1/m! for m = 8 .. 2: Q(r) = 1/2 + r/6 + ... + r^6/8!.
  constexpr double kInverseFactorials[] = {1.0 / 40320.0, 1.0 / 5040.0, 1.0 / 720.0, 1.0 / 120.0,
                                           1.0 / 24.0,    1.0 / 6.0,    1.0 / 2.0};
  Value q = Value{} + kInverseFactorials[0];
  // Unrolled, so that the steps of neighbouring calls interleave (the same operations).
#pragma GCC unroll 16
  for (Index m = 1; m < Index(sizeof kInverseFactorials / sizeof(double)); ++m)
    q = q * r + kInverseFactorials[m];
  const Value square_part = (r * r) * q;

  k_integer = exp_detail::bits_of(shifted) - exp_detail::bits_of(Value{} + shifter);
  const Bits<Value> column = k_integer & 15;
  const Value head = exp_detail::lookup(exp_detail::kHead, column);
  const Value rest = exp_detail::lookup(exp_detail::kRest, column);
  const Value error = exp_detail::lookup(exp_detail::kError, column);
  const Value table = head + rest;  // exact: the double nearest 2^(j/16)

  // Dekker: table r = product + product_error exactly (26-bit halves of both factors).
  const Value split = r * 134217729.0;  // 2^27 + 1
  const Value r_head = split - (split - r);
  const Value r_rest = r - r_head;
  const Value product = table * r;
  const Value product_error =
      (((head * r_head - product) + head * r_rest) + rest * r_head) + rest * r_rest;
  // |table| >= 1 > |product|: the error of their sum is exact (Fast2Sum).
  const Value sum = table + product;
  const Value sum_error = (table - sum) + product;
  const Value small = table * (r_low + square_part) + error * (1.0 + r);
  return sum + (sum_error + (product_error + small));
}

}  // namespace exp_detail

/// exp(d) for d in [-708, 0] (see the file comment), Value = double, lanes::Quad or
/// lanes::Lanes; every lane is computed on its own, exactly as the scalar version computes it.
template <class Value>
ZELVAR_LANE_INLINE Value exp_nonpositive(const Value& d) {
  exp_detail::Bits<Value> k_integer;
  const Value mantissa = exp_detail::exp_mantissa(d, k_integer);
  const exp_detail::Bits<Value> power_bits = ((k_integer >> 4) + 1023) << 52;
  return mantissa * exp_detail::value_of<Value>(power_bits);
}

}  // namespace zelvar::kernels

#endif  // ZELVAR_KERNELS_LANE_EXP_H
