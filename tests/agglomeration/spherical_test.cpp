// Variable-volume spherical agglomerations hcvii_ (VII) and hc1v_ (V) against a brute-force
// agglomeration that recomputes every candidate union's term n log((alpha + W) / n) from the raw
// data of its members, the exact cases, the fast selection against the plain scan, and the
// calls outside the limits.
#include "agglomeration/spherical.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "agglomeration/brute_force.h"
#include "agglomeration/vectors.h"
#include "frame/entry_points.h"

namespace zelvar::agglomeration {
namespace {

using testing::Merges;
using testing::Problem;

struct SphericalRun {
  Merges merges;
  double alpha;
};
// hc1v_ (p = 1) or hcvii_ on copies, d and v at their exact minimal lengths.
SphericalRun run_entry_point(const Problem& problem, int ns, double alpha) {
  std::vector<double> x = problem.x;
  std::vector<int> ic = problem.labels;
  const int n = problem.n, p = problem.p, ng = problem.groups();
  const int nd = int(p == 1 ? spherical::univariate_length(ng, ns) : triangle_and_records(ng, ns));
  std::vector<double> d(static_cast<std::size_t>(nd)), v(static_cast<std::size_t>(p));
  SphericalRun run{{}, alpha};
  if (p == 1) {
    hc1v_(x.data(), &n, ic.data(), &ng, &ns, &run.alpha, &nd, d.data());
  } else {
    hcvii_(x.data(), &n, &p, ic.data(), &ng, &ns, &run.alpha, v.data(), &nd, d.data());
  }
  for (int m = 0; m < ns; ++m) {
    run.merges.smaller.push_back(int(x[std::size_t(m)]));
    run.merges.larger.push_back(p == 1 ? ic[std::size_t(m)] : int(x[std::size_t(m + n)]));
    run.merges.costs.push_back(d[std::size_t(m)]);
  }
  return run;
}

// The term from the raw data: n log((alpha + W) / n), W the sum of squared deviations from the
// group mean over all variables; log(alpha) for one observation.
long double spherical_term(const Problem& problem, const std::vector<int>& members,
                           long double alpha) {
  const long double l = (long double)members.size();
  const testing::Scatter s = testing::scatter_of(problem, members);
  return l * std::log((alpha + s.trace) / l);
}

struct BruteForceCase {
  const char* name;
  int n, p, values_from, values_to, duplicates, groups, merges;  // merges 0: ng - 1
  double alpha;
  bool strict;
};
const BruteForceCase kBruteForceCases[] = {
    {"univariate_small_range", 10, 1, 0, 4, 0, 0, 0, 0.5, false},
    {"univariate_copies", 8, 1, 0, 3, 4, 0, 0, 1.0, false},
    {"univariate_partition", 16, 1, 0, 9, 0, 6, 0, 0.1, false},
    {"univariate_partial", 13, 1, 0, 20, 0, 0, 5, 1.0, false},
    {"univariate_wide", 12, 1, -100000, 100000, 0, 0, 0, 1.0, true},
    {"univariate_wide_copies", 6, 1, -100000, 100000, 6, 0, 0, 1.0, true},
    {"univariate_wide_partition", 15, 1, -100000, 100000, 0, 6, 0, 1.0, true},
    {"bivariate_small_range", 10, 2, 0, 3, 0, 0, 0, 0.5, false},
    {"trivariate_copies", 8, 3, -2, 2, 4, 0, 0, 1.0, false},
    {"bivariate_partition", 16, 2, 0, 9, 0, 6, 0, 0.1, false},
    {"four_variables_partition", 15, 4, -3, 3, 0, 5, 0, 1.0, false},
    {"bivariate_wide", 12, 2, -100000, 100000, 0, 0, 0, 1.0, true},
    {"bivariate_wide_copies", 6, 2, -100000, 100000, 6, 0, 0, 1.0, true},
    {"floored_alpha", 9, 2, 0, 20, 0, 0, 0, 0.0, false},
};
void PrintTo(const BruteForceCase& c, std::ostream* os) { *os << c.name; }
class SphericalBruteForce : public ::testing::TestWithParam<BruteForceCase> {};
TEST_P(SphericalBruteForce, EveryMergeIsALeastCostPairWithItsCost) {
  const BruteForceCase& c = GetParam();
  const double alpha = c.alpha >= kAlphaFloor ? c.alpha : kAlphaFloor;
  testing::for_each_seed(c, [&](const Problem& problem, int merges) {
    const SphericalRun run = run_entry_point(problem, merges, c.alpha);
    EXPECT_EQ(run.alpha, alpha);
    // 1e-11 relative: W of a union is a sum of n rounded squares of the size of the data, and
    // each term one logarithm of it; the library's W differs from the exact one by a few ulp
    // per member.
    testing::check_against_brute_force(
        problem, run.merges,
        [&](const std::vector<int>& members) { return spherical_term(problem, members, alpha); },
        1e-11, c.strict);
  });
}
INSTANTIATE_TEST_SUITE_P(Table, SphericalBruteForce, ::testing::ValuesIn(kBruteForceCases),
                         [](const auto& info) { return std::string(info.param.name); });

// hc1v_ on 0, 1, 2: (1, 2) and (2, 3) tie at 2 log((alpha + 1/2) / 2) - 2 log(alpha), the later
// pair (2, 3) goes first; then {0} joins {1, 2} at 3 log((alpha + 2) / 3) - T_23 - log(alpha).
TEST(SphericalExamples, ThreeEquallySpacedValuesMergeTheLaterTieFirst) {
  std::vector<double> x = {0.0, 1.0, 2.0};
  std::vector<int> ic = {1, 2, 3};
  const int n = 3, ng = 3, ns = 2, nd = 10;
  double alpha = 0.25;
  std::vector<double> d(nd);
  hc1v_(x.data(), &n, ic.data(), &ng, &ns, &alpha, &nd, d.data());
  EXPECT_EQ(x[0], 2.0);
  EXPECT_EQ(ic[0], 3);
  EXPECT_EQ(x[1], 1.0);
  EXPECT_EQ(ic[1], 2);
  const double t23 = 2.0 * std::log((alpha + 0.5) / 2.0);
  // 1e-15: sqrt(1/2) squared carries an ulp, and a logarithm of numbers near 1.
  EXPECT_NEAR(d[0], t23 - 2.0 * std::log(alpha), 1e-15);
  EXPECT_NEAR(d[1], 3.0 * std::log((alpha + 2.0) / 3.0) - t23 - std::log(alpha), 1e-14);
}

// Two identical observations among distinct ones, each alone: their merge costs
// 2 log(alpha / 2) - 2 log(alpha) = -2 log 2 (W exactly 0), below every other pair; among two
// such pairs the later one in storage order goes first.
TEST(SphericalExamples, IdenticalObservationsJoinFirstAtMinusTwoLogTwo) {
  const int n = 6, p = 2, ng = 6, ns = 5, nd = 15;
  // Observations 2 and 5 are copies, and so are 3 and 6.
  std::vector<double> x = {0.5, 3.0, -2.0, 7.0, 3.0, -2.0, /* second */ 1.0,
                           4.0, 6.0, -1.0, 4.0, 6.0};
  std::vector<int> ic = {1, 2, 3, 4, 5, 6};
  double alpha = 1.0;
  std::vector<double> d(nd), v(p);
  hcvii_(x.data(), &n, &p, ic.data(), &ng, &ns, &alpha, v.data(), &nd, d.data());
  EXPECT_EQ(x[0], 3.0);
  EXPECT_EQ(x[n], 6.0);
  EXPECT_NEAR(d[0], -2.0 * std::log(2.0), 1e-15);  // 1e-15: two logarithms near 0
  EXPECT_EQ(x[1], 2.0);
  EXPECT_EQ(x[1 + n], 5.0);
  EXPECT_NEAR(d[1], -2.0 * std::log(2.0), 1e-15);
}

TEST(SphericalLimits, OneGroupChangesNothingAndAlphaIsFlooredOtherwise) {
  for (int p : {1, 2}) {
    SCOPED_TRACE("p " + std::to_string(p));
    const int n = 4, one = 1, ns = 1, nd = 10;
    std::vector<double> x(std::size_t(n * p), 1.5), d(nd, 3.0), v(std::size_t(p), 2.0);
    std::vector<int> ic(n, 1);
    double alpha = -2.0;
    if (p == 1) {
      hc1v_(x.data(), &n, ic.data(), &one, &ns, &alpha, &nd, d.data());
    } else {
      hcvii_(x.data(), &n, &p, ic.data(), &one, &ns, &alpha, v.data(), &nd, d.data());
    }
    EXPECT_EQ(alpha, -2.0);
    EXPECT_EQ(x, std::vector<double>(std::size_t(n * p), 1.5));
    EXPECT_EQ(d, std::vector<double>(nd, 3.0));
    EXPECT_EQ(ic, std::vector<int>(n, 1));
    for (double start : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN(), 1e-300}) {
      const Problem problem = testing::make_problem(n, p, 0, 9, 0, 0, 5);
      EXPECT_EQ(run_entry_point(problem, 3, start).alpha, kAlphaFloor);
    }
  }
}

// Outside the limits (d too short for the records, including hc1v_'s five-number records
// beside the shrinking triangle; p < 2 for hcvii_; labels not numbered by first appearance)
// nothing is written, alpha included.
TEST(SphericalLimits, CallsOutsideTheLimitsWriteNothing) {
  struct Call {
    const char* name;
    bool univariate;
    int n, p, ng, ns, nd;
    std::vector<int> ic;
  };
  // hc1v_ with ng = 6, ns = 5 needs 5 ns = 25; with ng = 5, ns = 2 the triangle of 4 slots
  // beside one record needs 6 + 5 = 11, more than the triangle (10) or the records (10).
  const Call calls[] = {
      {"v_records", true, 6, 1, 6, 5, 24, {1, 2, 3, 4, 5, 6}},
      {"v_records_beside_triangle", true, 5, 1, 5, 2, 10, {1, 2, 3, 4, 5}},
      {"v_label_above_n", true, 6, 1, 5, 4, 30, {1, 2, 3, 4, 5, 60}},
      {"vii_short", false, 6, 2, 6, 5, 14, {1, 2, 3, 4, 5, 6}},
      {"vii_one_variable", false, 6, 1, 6, 5, 15, {1, 2, 3, 4, 5, 6}},
      {"vii_zero_label", false, 6, 2, 5, 4, 15, {1, 2, 0, 3, 4, 5}},
      {"vii_negative_label", false, 6, 2, 5, 4, 15, {1, -1, 2, 3, 4, 5}},
  };
  for (const Call& c : calls) {
    SCOPED_TRACE(c.name);
    std::vector<double> x(std::size_t(c.n * c.p)), d(std::size_t(c.nd), 42.0),
        v(std::size_t(c.p), 7.0);
    for (std::size_t k = 0; k < x.size(); ++k) x[k] = double(k * k % 7);
    const std::vector<double> x_before = x, d_before = d;
    std::vector<int> ic = c.ic;
    double alpha = -1.0;
    if (c.univariate) {
      hc1v_(x.data(), &c.n, ic.data(), &c.ng, &c.ns, &alpha, &c.nd, d.data());
    } else {
      hcvii_(x.data(), &c.n, &c.p, ic.data(), &c.ng, &c.ns, &alpha, v.data(), &c.nd, d.data());
    }
    EXPECT_EQ(x, x_before);
    EXPECT_EQ(d, d_before);
    EXPECT_EQ(ic, c.ic);
    EXPECT_EQ(alpha, -1.0);
  }
  EXPECT_EQ(spherical::univariate_length(5, 2), 11);
  EXPECT_EQ(spherical::univariate_length(7, 6), 30);
  EXPECT_EQ(spherical::univariate_length(7, 3), 21);
  EXPECT_EQ(spherical::univariate_length(20, 2), 190);
  // The triangle beside the records decides: 9 slots after merge 1 (36) and one record.
  EXPECT_EQ(spherical::univariate_length(10, 9), 45);
  EXPECT_EQ(spherical::univariate_length(4, 3), 15);
  EXPECT_EQ(spherical::univariate_length(5, 4), 20);
}

// The fast selection against the plain scan, bit for bit, for both criteria, on inputs full of
// ties and copies, with partitions and partial hierarchies.
TEST(SphericalSelection, RowMinimaReproduceThePlainScanExactly) {
  int exercised = 0, runs = 0;
  for (int p : {1, 2, 3}) {
    for (std::uint64_t seed = 1; seed <= 12; ++seed) {
      SCOPED_TRACE("p " + std::to_string(p) + " seed " + std::to_string(seed));
      const int n = 40 + int(seed * 13 % 80);
      const bool partition = seed % 3 == 0, copies = seed % 4 == 1;
      const Problem problem = testing::make_problem(n, p, 0, seed % 2 ? 2 : 6, copies ? n / 2 : 0,
                                                    partition ? n / 3 : 0, seed);
      const int ng = problem.groups(), ns = seed % 5 == 0 ? ng / 2 : ng - 1;
      const Index length =
          p == 1 ? spherical::univariate_length(ng, ns) : triangle_and_records(ng, ns);
      std::vector<double> outputs[2];
      for (int method = 0; method < 2; ++method) {
        std::vector<double> x = problem.x, d(static_cast<std::size_t>(length)),
                            v(static_cast<std::size_t>(p));
        std::vector<int> ic = problem.labels;
        const MatrixView<double> xv{x.data(), problem.n, p, problem.n};
        const VectorView<int> icv{ic.data(), problem.n};
        const VectorView<double> dv{d.data(), length};
        const Selection selection = method == 0 ? Selection::PlainScan : Selection::RowMinima;
        const auto ran =
            p == 1 ? spherical::agglomerate<true>(xv, icv, ng, ns, 0.3, VectorView<double>{}, dv,
                                                  selection)
                   : spherical::agglomerate<false>(xv, icv, ng, ns, 0.3,
                                                   VectorView<double>{v.data(), p}, dv, selection);
        ASSERT_TRUE(ran.has_value());
        for (int m = 0; m < ns; ++m) {
          outputs[method].push_back(x[std::size_t(m)]);
          outputs[method].push_back(p == 1 ? double(ic[std::size_t(m)])
                                           : x[std::size_t(m + problem.n)]);
          outputs[method].push_back(d[std::size_t(m)]);
        }
      }
      ASSERT_EQ(
          std::memcmp(outputs[0].data(), outputs[1].data(), sizeof(double) * outputs[0].size()), 0);
      const Index start = first_cached_merge(length, ng, ns, p == 1 ? 5 : 3);
      ++runs;
      if (start >= 1 && 2 * start < ns) ++exercised;
    }
  }
  EXPECT_GE(exercised, runs * 3 / 4);  // otherwise the comparison says nothing about the cache
}

}  // namespace
}  // namespace zelvar::agglomeration
