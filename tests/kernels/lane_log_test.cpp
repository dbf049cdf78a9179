// The lane log against log in long double (64-bit significand: its own error, below 2^-63
// relative, is under 0.001 units in the last place of a double) over a dense table of doubles:
// every binade from the smallest subnormal to the largest double, sampled across its mantissas
// and at its ends; the neighbourhood of 1, where the result is smallest and cancellation would
// show; the halving points near sqrt(2) and the ends of the two formulas' ranges; random bit
// patterns. The bound asserted is the code's, kLaneLogUlpBound = 1 ulp, and std::log must agree
// within it too (both are within half an ulp and a bit of the exact value). Each lane of the
// eight- and four-wide versions must equal the scalar version bit for bit. Special values as
// std::log: 0, -0, inf, -inf, NaN, negatives.
#include "kernels/lane_log.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace zelvar {
namespace {

namespace lanes = kernels::lanes;

/// |y - log(x)| in units of the last place of the double nearest log(x).
double ulp_error(double x, double y) {
  const long double exact = std::log(static_cast<long double>(x));
  if (exact == 0.0L) return y == 0.0 ? 0.0 : HUGE_VAL;
  int exponent = 0;
  std::frexp(static_cast<double>(exact), &exponent);
  const long double ulp = std::ldexp(1.0L, exponent - 53);
  return static_cast<double>(std::fabs(static_cast<long double>(y) - exact) / ulp);
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

struct Sweep {
  double worst_error = 0.0, worst_argument = 0.0, worst_library_error = 0.0;
  long differing_lanes = 0, arguments = 0;
};

void evaluate(const std::vector<double>& arguments, Sweep& sweep) {
  for (std::size_t first = 0; first < arguments.size(); first += lanes::kLaneCount) {
    double group[lanes::kLaneCount];
    for (Index l = 0; l < lanes::kLaneCount; ++l)
      group[l] = first + l < arguments.size() ? arguments[first + l] : 1.0;
    double wide[lanes::kLaneCount], quads[lanes::kLaneCount];
    lanes::store(wide, kernels::log_any(lanes::load(group)));
    lanes::store_quad(quads, kernels::log_any(lanes::load_quad(group)));
    lanes::store_quad(quads + lanes::kQuadWidth,
                      kernels::log_any(lanes::load_quad(group + lanes::kQuadWidth)));
    for (Index l = 0; l < lanes::kLaneCount && first + l < arguments.size(); ++l) {
      const double scalar = kernels::log_any(group[l]);
      if (!same_bits(scalar, wide[l]) || !same_bits(scalar, quads[l])) ++sweep.differing_lanes;
      const double error = ulp_error(group[l], scalar);
      if (!(error <= sweep.worst_error)) {
        sweep.worst_error = error;
        sweep.worst_argument = group[l];
      }
      const double library = ulp_error(group[l], std::log(group[l]));
      if (library > sweep.worst_library_error) sweep.worst_library_error = library;
      ++sweep.arguments;
    }
  }
}

TEST(LaneLog, WithinOneUlpOverEveryBinade) {
  std::vector<double> arguments;
  std::mt19937_64 engine(1301);
  // Every binade 2^e, e = -1074 .. 1023: its first and last doubles and 64 random mantissas
  // (the subnormal binades hold fewer doubles; the same draws are masked to them).
  for (int e = -1074; e <= 1023; ++e) {
    const double low = std::ldexp(1.0, e);
    const double high = e == 1023 ? std::numeric_limits<double>::max() : std::ldexp(1.0, e + 1);
    arguments.push_back(low);
    arguments.push_back(std::nextafter(high, 0.0));
    for (int t = 0; t < 64; ++t) {
      const double fraction = std::uniform_real_distribution<double>(1.0, 2.0)(engine);
      const double x = e >= -1022 ? std::ldexp(fraction, e)
                                  : std::ldexp(std::floor(std::ldexp(fraction, e + 1074)), -1074);
      if (x > 0.0) arguments.push_back(x);
    }
  }
  // Around 1: the doubles within 2^12 ulps on both sides, and 1 +- 2^-j.
  for (int t = 0; t < 4096; ++t) {
    arguments.push_back(1.0 + t * 0x1p-52);
    arguments.push_back(1.0 - t * 0x1p-53);
  }
  for (int j = 1; j <= 60; ++j) {
    arguments.push_back(1.0 + std::ldexp(1.0, -j));
    arguments.push_back(1.0 - std::ldexp(1.0, -j));
  }
  // The mantissas where m is halved (about sqrt(2)) and where the two formulas meet (1.38 and
  // 1.42 before the halving), each with its neighbours, in several binades.
  for (const double mantissa : {std::sqrt(2.0), 1.0 + 0x6147a * 0x1p-20, 1.0 + 0x6b851 * 0x1p-20,
                                1.0 + 0x6147b * 0x1p-20, 1.0 + 0x6b852 * 0x1p-20}) {
    for (const int e : {-1074, -1060, -1022, -30, -1, 0, 1, 7, 500, 1023}) {
      double x = std::ldexp(mantissa, e);
      if (!(x > 0.0) || !std::isfinite(x)) continue;
      for (int t = 0; t < 16; ++t) {
        arguments.push_back(x);
        x = std::nextafter(x, HUGE_VAL);
      }
    }
  }
  // Dense over the range of the posterior's sums, [1, 64], and random positive bit patterns.
  for (int t = 0; t < (1 << 18); ++t)
    arguments.push_back(std::uniform_real_distribution<double>(1.0, 64.0)(engine));
  for (int t = 0; t < (1 << 18); ++t) {
    const std::uint64_t bits = engine() & 0x7fffffffffffffff;
    double x;
    std::memcpy(&x, &bits, sizeof x);
    if (x > 0.0 && std::isfinite(x)) arguments.push_back(x);
  }

  Sweep sweep;
  evaluate(arguments, sweep);
  RecordProperty("worst_ulp_error", std::to_string(sweep.worst_error));
  EXPECT_LE(sweep.worst_error, kernels::kLaneLogUlpBound)
      << "at x = " << std::hexfloat << sweep.worst_argument;
  EXPECT_LE(sweep.worst_library_error, kernels::kLaneLogUlpBound);
  EXPECT_EQ(sweep.differing_lanes, 0) << "of " << sweep.arguments << " arguments";
  EXPECT_EQ(kernels::log_any(1.0), 0.0);
  EXPECT_EQ(kernels::log_any(2.0), std::log(2.0));
}

TEST(LaneLog, SpecialValuesAsTheLibrary) {
  const double infinity = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double x;
    const char* name;
  };
  const Case cases[] = {{0.0, "0"},   {-0.0, "-0"}, {infinity, "inf"},    {-infinity, "-inf"},
                        {nan, "NaN"}, {-1.0, "-1"}, {-0x1p-1074, "-min"}, {-1e300, "-big"}};
  double group[lanes::kLaneCount];
  for (Index l = 0; l < lanes::kLaneCount; ++l) group[l] = cases[l].x;
  double wide[lanes::kLaneCount];
  lanes::store(wide, kernels::log_any(lanes::load(group)));
  for (Index l = 0; l < lanes::kLaneCount; ++l) {
    SCOPED_TRACE(cases[l].name);
    const double expected = std::log(cases[l].x), scalar = kernels::log_any(cases[l].x);
    if (std::isnan(expected)) {
      EXPECT_TRUE(std::isnan(scalar));
      EXPECT_TRUE(std::isnan(wide[l]));
    } else {
      EXPECT_EQ(scalar, expected);
      EXPECT_EQ(wide[l], expected);
    }
  }
}

}  // namespace
}  // namespace zelvar
