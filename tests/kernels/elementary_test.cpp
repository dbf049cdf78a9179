// The library's scalar exp over the whole double range, against exp in long double (64-bit
// significand: its own error is far below 0.001 units in the last place of a double): a dense
// uniform sweep of [-746, 710], the ends where the result overflows, turns subnormal and
// underflows to 0, the boundary -708 of the lane version, the neighbourhood of 0 and the
// multiples of ln2 / 16 where the reduction changes table entry. The bound asserted is the
// code's, kElementaryUlpBound = 1 ulp (of the smallest subnormal where the result is
// subnormal), and std::exp must agree with long double within it too. On [-708, 0] the result
// must equal the lane version's scalar reference bit for bit, and log is the lane log's scalar
// version (its own sweep lives beside the lane log). The public C functions give the same bits.
#include "kernels/elementary.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "frame/elementary.h"
#include "kernels/lane_exp.h"
#include "kernels/lane_log.h"

namespace zelvar {
namespace {

/// |y - exp(x)| in units of the last place of the double nearest exp(x) (of 2^-1074 in the
/// subnormal range); 0 when both are the same infinity or 0.
double ulp_error(double x, double y) {
  const long double exact = std::exp(static_cast<long double>(x));
  const double nearest = static_cast<double>(exact);
  if (std::isinf(nearest)) return std::isinf(y) ? 0.0 : HUGE_VAL;
  int exponent = 0;
  std::frexp(nearest, &exponent);
  const long double ulp = std::ldexp(1.0L, std::max(exponent - 53, -1074));
  return static_cast<double>(std::fabs(static_cast<long double>(y) - exact) / ulp);
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(Elementary, ExpWithinOneUlpOverTheRange) {
  constexpr double kHighest = 0x1.62e42fefa39efp+9, kLowest = -0x1.74910d52d3051p+9;
  std::vector<double> arguments;
  std::mt19937_64 engine(2903);
  for (int t = 0; t < (1 << 20); ++t)
    arguments.push_back(std::uniform_real_distribution<double>(-746.0, 710.0)(engine));
  // Each end with 64 doubles on either side; the last normal result (x near -708.4) and the
  // lane range's end -708.
  for (const double edge : {kHighest, kLowest, std::log(0x1p-1022), -708.0, 0.0}) {
    double up = edge, down = edge;
    for (int t = 0; t < 64; ++t) {
      arguments.push_back(up);
      arguments.push_back(down);
      up = std::nextafter(up, HUGE_VAL);
      down = std::nextafter(down, -HUGE_VAL);
    }
  }
  // Small |x|, where exp(x) - 1 is below one ulp of 1, and the table's steps k ln2 / 16.
  for (int j = 1; j <= 1074; j += 7) {
    arguments.push_back(std::ldexp(1.0, -j));
    arguments.push_back(-std::ldexp(1.0, -j));
  }
  for (int k = -17200; k <= 16400; k += 3) {
    const double x = k * 0x1.62e42fefa39efp-5;
    arguments.push_back(x);
    arguments.push_back(std::nextafter(x, HUGE_VAL));
  }

  double worst = 0.0, worst_argument = 0.0, worst_library = 0.0;
  long lane_differences = 0;
  for (const double x : arguments) {
    const double y = kernels::exp(x);
    const double error = ulp_error(x, y);
    if (!(error <= worst)) {
      worst = error;
      worst_argument = x;
    }
    worst_library = std::max(worst_library, ulp_error(x, std::exp(x)));
    if (x >= -708.0 && x <= 0.0 && !same_bits(y, kernels::exp_nonpositive(x))) ++lane_differences;
    if (!same_bits(y, zelvar_exp(x))) ++lane_differences;
  }
  RecordProperty("worst_ulp_error", std::to_string(worst));
  EXPECT_LE(worst, kernels::kElementaryUlpBound) << "at x = " << std::hexfloat << worst_argument;
  EXPECT_LE(worst_library, kernels::kElementaryUlpBound);
  EXPECT_EQ(lane_differences, 0);
  // Past the ends: the exact value rounds to +inf and to 0.
  EXPECT_EQ(kernels::exp(std::nextafter(kHighest, HUGE_VAL)), HUGE_VAL);
  EXPECT_TRUE(std::isfinite(kernels::exp(kHighest)));
  EXPECT_EQ(kernels::exp(kLowest), 0x1p-1074);
  EXPECT_EQ(kernels::exp(std::nextafter(kLowest, -HUGE_VAL)), 0.0);
}

TEST(Elementary, SpecialValues) {
  const double infinity = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double x, exp, log;
  };
  const Case cases[] = {{0.0, 1.0, -infinity},
                        {-0.0, 1.0, -infinity},
                        {1.0, std::exp(1.0), 0.0},
                        {infinity, infinity, infinity},
                        {-infinity, 0.0, nan},
                        {nan, nan, nan},
                        {-1.0, 1.0 / std::exp(1.0), nan},
                        {1e300, infinity, std::log(1e300)},
                        {-1e300, 0.0, nan}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.x);
    const double e = kernels::exp(c.x), l = kernels::log(c.x);
    if (std::isnan(c.exp)) {
      EXPECT_TRUE(std::isnan(e));
    } else if (std::isfinite(c.exp) && c.exp != 0.0) {
      EXPECT_LE(std::fabs(e - c.exp), std::ldexp(std::fabs(c.exp), -52));
    } else {
      EXPECT_EQ(e, c.exp);
    }
    if (std::isnan(c.log)) {
      EXPECT_TRUE(std::isnan(l));
    } else {
      EXPECT_EQ(l, c.log);
    }
    EXPECT_TRUE(same_bits(l, kernels::log_any(c.x)) || (std::isnan(l) && std::isnan(c.log)));
    EXPECT_TRUE(same_bits(l, zelvar_log(c.x)));
  }
}

}  // namespace
}  // namespace zelvar
