// The lane exp against exp in long double (64-bit significand: its own error, below 2^-63
// relative, is under 0.001 units in the last place of a double, so the measured error is the
// kernel's to within that), over its whole range [-708, 0]: a dense sweep, the reduction's
// interval ends k ln2/16 and the midpoints between them, and the special points. The bound
// asserted is the one the code claims, kLaneExpUlpBound = 0.501 ulp, with no margin: the
// reference's own error is accounted for by evaluating it in long double.
#include "kernels/lane_exp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "support/data.h"

namespace zelvar {
namespace {

namespace lanes = kernels::lanes;

/// |y - exp(d)| in units of the last place of the double nearest exp(d) (the spacing of the
/// doubles in the binade of exp(d), as the ulp of a correctly rounded result is defined).
double ulp_error(double d, double y) {
  const long double exact = std::exp(static_cast<long double>(d));
  int exponent = 0;
  std::frexp(static_cast<double>(exact), &exponent);  // exact = m 2^exponent, 1/2 <= m < 1
  const long double ulp = std::ldexp(1.0L, exponent - 53);
  return static_cast<double>(std::fabs(static_cast<long double>(y) - exact) / ulp);
}

/// Every argument: the lanes are filled eight at a time with consecutive arguments, and each
/// lane must equal the scalar version bit for bit (the same operations, lane by lane).
struct Sweep {
  double worst_error = 0.0, worst_argument = 0.0;
  long differing_lanes = 0, arguments = 0;
};
void evaluate(const std::vector<double>& arguments, Sweep& sweep) {
  for (std::size_t first = 0; first < arguments.size(); first += lanes::kLaneCount) {
    double group[lanes::kLaneCount];
    for (Index l = 0; l < lanes::kLaneCount; ++l)
      group[l] = first + l < arguments.size() ? arguments[first + l] : 0.0;
    double results[lanes::kLaneCount];
    lanes::store(results, kernels::exp_nonpositive(lanes::load(group)));
    for (Index l = 0; l < lanes::kLaneCount && first + l < arguments.size(); ++l) {
      const double scalar = kernels::exp_nonpositive(group[l]);
      if (std::memcmp(&scalar, &results[l], sizeof scalar) != 0) ++sweep.differing_lanes;
      const double error = ulp_error(group[l], results[l]);
      if (!(error <= sweep.worst_error)) {
        sweep.worst_error = error;
        sweep.worst_argument = group[l];
      }
      ++sweep.arguments;
    }
  }
}

TEST(LaneExp, WithinItsUlpBoundOverTheWholeRange) {
  Sweep sweep;
  std::vector<double> arguments;
  // A dense sweep: 2^21 uniform arguments over [-708, 0] and 2^19 over [-1, 0] (where most of
  // the posterior terms fall), in runs of a few thousand at a time.
  const std::vector<double> wide = testing::uniform_values(std::size_t(1) << 21, -708.0, 0.0, 1201);
  const std::vector<double> near = testing::uniform_values(std::size_t(1) << 19, -1.0, 0.0, 1202);
  evaluate(wide, sweep);
  evaluate(near, sweep);
  // Ends and midpoints of every reduction interval, k ln2/16 for k = 0 .. -16342, and their
  // neighbouring doubles: where the table index and the power of two change.
  const double step = std::log(2.0) / 16.0;
  for (int k = 0; - k * step >= -708.0; ++k) {
    for (const double d : {-k * step, -(k + 0.5) * step}) {
      if (d < -708.0) continue;
      arguments.push_back(d);
      arguments.push_back(std::nextafter(d, 0.0));
      if (std::nextafter(d, -1.0) >= -708.0) arguments.push_back(std::nextafter(d, -1.0));
    }
  }
  // The special points: both zeros, the smallest magnitudes, the cut-off and its neighbour.
  for (const double d : {0.0, -0.0, -0x1p-1074, -0x1p-1022, -1e-300, -1e-17, -0x1p-53, -0x1p-27,
                         -0.5, -1.0, -708.0, std::nextafter(-708.0, 0.0)})
    arguments.push_back(d);
  evaluate(arguments, sweep);

  RecordProperty("worst_ulp_error", std::to_string(sweep.worst_error));
  EXPECT_LE(sweep.worst_error, kernels::kLaneExpUlpBound)
      << "at d = " << std::hexfloat << sweep.worst_argument;
  EXPECT_EQ(sweep.differing_lanes, 0) << "of " << sweep.arguments << " arguments";
  // Exactly 1 at both zeros; exp(-708) is a normal double.
  EXPECT_EQ(kernels::exp_nonpositive(0.0), 1.0);
  EXPECT_EQ(kernels::exp_nonpositive(-0.0), 1.0);
  EXPECT_TRUE(std::isnormal(kernels::exp_nonpositive(-708.0)));
}

}  // namespace
}  // namespace zelvar
