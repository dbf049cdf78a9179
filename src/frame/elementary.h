// zelvar02: the natural logarithm and exponential the library computes its results with.
//
// A C library may choose among several versions of log and exp by the processor it runs on,
// and they differ in the last bit on some arguments; a result that must be the same on every
// machine takes these instead. They use plain IEEE double operations only, so they give the
// same bits on every processor and instruction-set level.
//   zelvar_log(x): within 1 unit in the last place (ulp) of the exact value for every positive
//     finite x, subnormals included; -inf at +-0, +inf at +inf, NaN for x < 0 and NaN.
//   zelvar_exp(x): within 1 ulp where the exact value is a normal double, within 1 unit of the
//     smallest subnormal below that; +inf past the overflow point, 0 past the underflow point,
//     0 at -inf, +inf at +inf, NaN at NaN.
//
// Nothing here allocates, starts a thread, prints or keeps state; the header is C and C++.
#ifndef ZELVAR_FRAME_ELEMENTARY_H
#define ZELVAR_FRAME_ELEMENTARY_H

#if defined(__GNUC__)
#define ZELVAR_ELEMENTARY_API __attribute__((visibility("default")))
#else
#define ZELVAR_ELEMENTARY_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

ZELVAR_ELEMENTARY_API double zelvar_log(double x);
ZELVAR_ELEMENTARY_API double zelvar_exp(double x);

#ifdef __cplusplus
}
#endif

#endif  // ZELVAR_FRAME_ELEMENTARY_H
