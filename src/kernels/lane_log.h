// The natural logarithm for a lane group or for one double, the same bits for both.
//
// What lives here: log_any(x) for every double x, one template over the value type, so that the
// lane versions (lanes::Quad, lanes::Lanes) and the scalar one (double) perform the same
// operations in the same order and give the same bits for the same argument. The scalar
// version is the plain reference of the lane versions. It serves the posterior normalization's
// log(s) per row, where a call to the mathematics library per lane cost more than the rest of
// the row's work at few components.
//
// Accuracy: within kLaneLogUlpBound = 1 unit in the last place of the exact value for every
// positive finite x, normal or subnormal. Special values as std::log: log(+-0) = -inf,
// log(+inf) = +inf, log(x < 0) and log(NaN) NaN.
//
//   x = 2^k m,  sqrt(2)/2 <= m < sqrt(2),  f = m - 1 (exact: Sterbenz),
//   log(x) = k ln2 + log(1 + f),  log(1 + f) = 2 atanh(s) = 2 s + s R(z),
//   s = f / (2 + f),  z = s^2 <= (3 - 2 sqrt(2))^2 < 0.0295,
//   R(z) = sum_{j >= 1} 2 z^j / (2 j + 1), the Taylor series, here to j = 11 (the first term
//          left out is below 1.5e-20 of R).
// Since 2 s = f - s f, log(1 + f) = f - s (f - R) = f - (f^2/2 - s (f^2/2 + R)); the second form
// serves the m near sqrt(2) and sqrt(2)/2 where |f| is largest (so that f^2/2 carries the
// leading correction exactly enough), the first the rest, both with f last so that the only
// large rounding is the final one. ln2 = ln2_hi + ln2_lo with ln2_hi of 32 significant bits,
// so k ln2_hi is exact for every |k| <= 1074 + 54. Subnormal x are scaled by 2^54 first.
#ifndef ZELVAR_KERNELS_LANE_LOG_H
#define ZELVAR_KERNELS_LANE_LOG_H

#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

#include "kernels/lanes.h"

namespace zelvar::kernels {

/// The error bound of log_any over the positive finite doubles, in units in the last place of
/// the exact value.
constexpr double kLaneLogUlpBound = 1.0;

namespace log_detail {

// The bit views of a value (lanes.h), used for the exponent and mantissa fields.
using lanes::Bits;
using lanes::bits_of;
using lanes::value_of;
/// Where `mask` holds, a; elsewhere b (a lane select, or the plain choice for one double).
ZELVAR_LANE_INLINE double choose(bool mask, double a, double b) { return mask ? a : b; }
ZELVAR_LANE_INLINE std::int64_t choose(bool mask, std::int64_t a, std::int64_t b) {
  return mask ? a : b;
}
template <class Mask, class Value>
ZELVAR_LANE_INLINE Value choose(const Mask& mask, const Value& a, const Value& b) {
  return mask ? a : b;
}
/// The integer k of a lane as a double (exact: |k| < 2^11).
ZELVAR_LANE_INLINE double to_value(std::int64_t k) { return double(k); }
ZELVAR_LANE_INLINE lanes::Quad to_value(const lanes::QuadMask& k) {
  return __builtin_convertvector(k, lanes::Quad);
}
ZELVAR_LANE_INLINE lanes::Lanes to_value(const lanes::Mask& k) {
  return __builtin_convertvector(k, lanes::Lanes);
}

}  // namespace log_detail

/// log(x) for every double x (see the file comment), Value = double, lanes::Quad or
/// lanes::Lanes; every lane is computed on its own, exactly as the scalar version computes it.
template <class Value>
ZELVAR_LANE_INLINE Value log_any(const Value& x) {
  using log_detail::Bits;
  using log_detail::bits_of;
  using log_detail::choose;
  using log_detail::value_of;
  constexpr double kSmallestNormal = 0x1p-1022, kInfinity = std::numeric_limits<double>::infinity();
  const double ln2_hi = 0x1.62e42feep-1, ln2_lo = 0x1.a39ef35793c76p-33;

  // Subnormals scaled into the normal range.
  const auto subnormal = x < kSmallestNormal;
  const Value normal = choose(subnormal, x * 0x1p54, x);
  const Bits<Value> bits = bits_of(normal);
  const Bits<Value> mantissa = bits & 0x000fffffffffffff;
  // The top 20 bits of the mantissa; `up` (2^20 or 0) says whether m = 1.mantissa reaches
  // about sqrt(2) (0x6a09e is sqrt(2)'s, 0x95f64 its complement in 20 bits), and then m/2 is
  // taken instead, one more power of 2 in k.
  const Bits<Value> high = mantissa >> 32;
  const Bits<Value> up = (high + 0x95f64) & 0x100000;
  const Value m = value_of<Value>(mantissa | ((up ^ 0x3ff00000) << 32));
  const Bits<Value> k = ((bits >> 52) & 0x7ff) - 1023 + (up >> 20) +
                        choose(subnormal, Bits<Value>{} - 54, Bits<Value>{});
  const Value dk = log_detail::to_value(k);

  const Value f = m - 1.0;
  const Value s = f / (2.0 + f);
  const Value z = s * s;
  // 2 / (2 j + 1) for j = 11 .. 1, then R = z (L_1 + z (L_2 + ...)).
  constexpr double kCoefficients[] = {2.0 / 23.0, 2.0 / 21.0, 2.0 / 19.0, 2.0 / 17.0,
                                      2.0 / 15.0, 2.0 / 13.0, 2.0 / 11.0, 2.0 / 9.0,
                                      2.0 / 7.0,  2.0 / 5.0,  2.0 / 3.0};
  Value sum = Value{} + kCoefficients[0];
  // Unrolled, so that the steps of neighbouring calls interleave (the same operations).
#pragma GCC unroll 16
  for (Index j = 1; j < Index(sizeof kCoefficients / sizeof(double)); ++j)
    sum = sum * z + kCoefficients[j];
  const Value r = z * sum;

  const Value half_square = 0.5 * f * f;
  const Value far = dk * ln2_hi - ((half_square - (s * (half_square + r) + dk * ln2_lo)) - f);
  const Value near = dk * ln2_hi - ((s * (f - r) - dk * ln2_lo) - f);
  // 1.38 <= 1.mantissa <= 1.42 before the halving: m near sqrt(2) or sqrt(2)/2, |f| largest.
  // That is 0x6147a <= high <= 0x6b851, tested on 1.mantissa as a double (the order of the
  // mantissas is that of the doubles with exponent 0): the same lanes, by floating-point
  // comparisons, which compilers keep in vector registers where 64-bit integer ones may not.
  const Value unit = value_of<Value>(mantissa | 0x3ff0000000000000);
  const auto use_far = (unit >= 0x1.6147ap+0) & (unit <= 0x1.6b851ffffffffp+0);
  const Value result = choose(use_far, far, near);

  const Value nan = Value{} + std::numeric_limits<double>::quiet_NaN();
  const Value special = choose(x == 0.0, Value{} - kInfinity, choose(x == kInfinity, x, nan));
  return choose((x > 0.0) & (x < kInfinity), result, special);
}

}  // namespace zelvar::kernels

#endif  // ZELVAR_KERNELS_LANE_LOG_H
