#include "kernels/elementary.h"

#include <cstdint>
#include <cstring>
#include <limits>

#include "frame/elementary.h"
#include "kernels/lane_exp.h"
#include "kernels/lane_log.h"

namespace zelvar::kernels {

namespace {

/// 2^e as a double, for -1022 <= e <= 1023 (a normal number: built from the exponent bits).
double power_of_two(std::int64_t e) {
  const std::int64_t bits = (e + 1023) << 52;
  double v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

}  // namespace

double log(double x) noexcept { return log_any(x); }

double exp(double x) noexcept {
  // The largest double whose exponential is finite, ln(DBL_MAX) rounded down, and the
  // smallest whose exponential does not round to 0: just above ln(2^-1075), half the smallest
  // subnormal (which itself rounds to 0, to even).
  constexpr double kHighest = 0x1.62e42fefa39efp+9, kLowest = -0x1.74910d52d3051p+9;
  if (x != x) return x + x;
  if (x > kHighest) return std::numeric_limits<double>::infinity();
  if (!(x >= kLowest)) return 0.0;  // -inf included
  if (x >= -708.0 && x <= 0.0) return exp_nonpositive(x);
  std::int64_t k = 0;
  const double mantissa = exp_detail::exp_mantissa(x, k);
  const std::int64_t e = k >> 4;  // floor(k / 16)
  // Outside the normal powers, two factors: the first product is exact (a normal result),
  // so the only rounding is the last one, into the subnormals or to the largest binade.
  if (e > 1023) return (mantissa * power_of_two(e - 1)) * 2.0;
  if (e < -1022) return (mantissa * power_of_two(e + 64)) * 0x1p-64;
  return mantissa * power_of_two(e);
}

}  // namespace zelvar::kernels

extern "C" double zelvar_log(double x) { return zelvar::kernels::log(x); }
extern "C" double zelvar_exp(double x) { return zelvar::kernels::exp(x); }
