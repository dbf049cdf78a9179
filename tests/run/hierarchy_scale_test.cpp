// Agglomerations of data far beyond the range where sums of squares can be formed: the merges
// are those of the same data at unit scale, and the costs follow each criterion's scaling law.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "run/run.h"

namespace zelvar::run {
namespace {

// 14 points in p dimensions, all entries in (-1, 1) and the largest 0.9375: a binary magnitude
// of 0, so the data times 2^e are agglomerated exactly as these.
std::vector<double> fixture(Index p) {
  std::vector<double> x;
  const Index n = 14;
  for (Index j = 0; j < p; ++j)
    for (Index i = 0; i < n; ++i)
      x.push_back(std::sin(1.7 * double(i + 1) * double(j + 2)) * (i % 3 == 0 ? 0.3 : 0.8));
  x[3] = 0.9375;
  return x;
}

std::vector<double> times_power_of_two(std::vector<double> x, int exponent) {
  for (double& value : x) value = std::ldexp(value, exponent);
  return x;
}

struct Case {
  Hierarchy hierarchy;
  Index p;
};

class HierarchyScale : public ::testing::TestWithParam<Case> {};

TEST_P(HierarchyScale, HugeAndTinyDataMergeAsAtUnitScale) {
  const auto [hierarchy, p] = GetParam();
  const std::vector<double> unit = fixture(p);
  const Index n = static_cast<Index>(unit.size()) / p;
  const bool univariate = p == 1;
  const bool ward = univariate ? hierarchy == Hierarchy::EII || hierarchy == Hierarchy::EEE
                               : hierarchy == Hierarchy::EII;
  for (const int e : {600, -600}) {
    SCOPED_TRACE("data times 2^" + std::to_string(e));
    const std::vector<double> data = times_power_of_two(unit, e);
    // alpha = 1 and beta = 1 at scale 2^e are alpha 2^-2e and beta 2^-(2p-2)e at unit scale;
    // beyond [2^-500, 2^500] they are clamped to it (and alpha then to its floor 2^-52 by the
    // agglomeration itself).
    auto clamped = [](double value) {
      return std::clamp(value, std::ldexp(1.0, -500), std::ldexp(1.0, 500));
    };
    const double alpha = clamped(std::ldexp(1.0, -2 * e));
    const double beta = clamped(std::ldexp(1.0, -(2 * int(p) - 2) * e));
    const Merges scaled = agglomerate(data.data(), n, p, hierarchy);
    const Merges reference = agglomerate(unit.data(), n, p, hierarchy, alpha, beta);
    EXPECT_EQ(scaled.smaller, reference.smaller);
    EXPECT_EQ(scaled.larger, reference.larger);
    for (std::size_t m = 0; m < scaled.costs.size(); ++m) {
      SCOPED_TRACE("merge " + std::to_string(m + 1));
      const double got = scaled.costs[m], at_unit = reference.costs[m];
      EXPECT_FALSE(std::isnan(got));
      if (ward) {
        // The increase of a sum of squares: times 2^2e, exactly (infinite or zero where the
        // true cost leaves the doubles).
        EXPECT_EQ(got, std::ldexp(at_unit, 2 * e));
      } else if (hierarchy == Hierarchy::EEE) {
        // log det W shifts by 2pe log 2 and log trace W by 2e log 2: one of the two.
        const double det_shift = 2.0 * double(p) * e * std::numbers::ln2,
                     trace_shift = 2.0 * e * std::numbers::ln2;
        const double tolerance = 1e-12 * (std::abs(at_unit) + std::abs(det_shift));
        EXPECT_TRUE(std::abs(got - (at_unit + det_shift)) <= tolerance ||
                    std::abs(got - (at_unit + trace_shift)) <= tolerance)
            << got << " vs " << at_unit;
      } else {
        // The likelihood criteria's merge costs do not change with the scale.
        EXPECT_EQ(got, at_unit);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Criteria, HierarchyScale,
                         ::testing::Values(Case{Hierarchy::EII, 1}, Case{Hierarchy::VII, 1},
                                           Case{Hierarchy::EII, 3}, Case{Hierarchy::VII, 3},
                                           Case{Hierarchy::EEE, 3}, Case{Hierarchy::VVV, 3}),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return std::string(hierarchy_name(info.param.hierarchy)) + "_p" +
                                  std::to_string(info.param.p);
                         });

}  // namespace
}  // namespace zelvar::run
