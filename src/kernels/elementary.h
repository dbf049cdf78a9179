// The natural logarithm and exponential of the library, for every double.
//
// Every result of the library that passes through log or exp takes it from here (or from the
// lane versions these share their arithmetic with, kernels/lane_log.h and kernels/lane_exp.h),
// never from the C library: a C library may pick among several implementations by the
// processor it runs on, and those differ in the last bit on some arguments. These use plain
// IEEE double additions, multiplications, divisions and bit manipulation only (no fused
// multiply-add: the build contracts nothing), so they give the same bits on every processor
// and instruction-set level.
//
// log(x): within 1 unit in the last place (ulp) of the exact value for every positive finite x,
//   normal or subnormal; log(+-0) = -inf, log(+inf) = +inf, log(x < 0) and log(NaN) NaN.
//   Bit for bit the scalar lane log, log_any.
// exp(x): within 1 ulp of the exact value wherever that is a normal double, and within 1 unit
//   of the smallest subnormal where it is subnormal; exp(x) = +inf above the largest x whose
//   exponential is finite, 0 below the point where it rounds to 0, exp(-inf) = 0,
//   exp(+inf) = +inf, exp(NaN) NaN. On [-708, 0] bit for bit the lane exp, exp_nonpositive.
#ifndef ZELVAR_KERNELS_ELEMENTARY_H
#define ZELVAR_KERNELS_ELEMENTARY_H

namespace zelvar::kernels {

/// The error bound of log and exp, in units in the last place of the exact value.
constexpr double kElementaryUlpBound = 1.0;

double log(double x) noexcept;
double exp(double x) noexcept;

}  // namespace zelvar::kernels

#endif  // ZELVAR_KERNELS_ELEMENTARY_H
