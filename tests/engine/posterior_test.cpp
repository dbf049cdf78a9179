// Posterior normalization against a long-double log-sum-exp computed in the test, plus the
// documented cut-off, switched-off components, underflow-scale rows and the zero-sum guard.
#include "engine/posterior.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "frame/constants.h"
#include "frame/entry_points.h"
#include "support/data.h"

namespace zelvar {
namespace {

// Oracle: memberships pro_k f_ik / sum_l pro_l f_il and sum_i log sum_k pro_k f_ik, from the log
// densities by log-sum-exp in long double (no cut-off).
struct Posterior {
  std::vector<double> z;
  long double log_likelihood = 0.0L;
};
Posterior oracle(const std::vector<double>& log_densities, const std::vector<double>& pro, int n) {
  const int K = static_cast<int>(pro.size());
  Posterior result{std::vector<double>(log_densities.size(), 0.0)};
  for (int i = 0; i < n; ++i) {
    long double m = -std::numeric_limits<long double>::infinity();
    for (int k = 0; k < K; ++k)
      if (pro[k] != 0.0) m = std::max(m, std::log((long double)pro[k]) + log_densities[i + k * n]);
    long double s = 0.0L;
    for (int k = 0; k < K; ++k)
      if (pro[k] != 0.0)
        s += std::exp(std::log((long double)pro[k]) + log_densities[i + k * n] - m);
    for (int k = 0; k < K; ++k)
      if (pro[k] != 0.0)
        result.z[i + k * n] =
            double(std::exp(std::log((long double)pro[k]) + log_densities[i + k * n] - m) / s);
    result.log_likelihood += m + std::log(s);
  }
  return result;
}

struct PosteriorCase {
  const char* name;
  int n;
  std::vector<double> pro;
  double offset;  // added to every log density: -1000 puts every row far below exp's range
  double width;   // log densities drawn from [offset - width, offset]
};
const PosteriorCase kPosteriorCases[] = {
    {"ordinary", 50, {0.2, 0.5, 0.3}, 0.0, 20.0},
    {"rows_near_minus_1000", 30, {0.25, 0.25, 0.5}, -1000.0, 5.0},
    {"unnormalized_proportions", 20, {2.0, 0.5}, -3.0, 4.0},
    {"switched_off_component", 25, {0.4, 0.0, 0.6}, 0.0, 10.0},
    {"single_component", 15, {1.0}, -2.0, 3.0},
};
void PrintTo(const PosteriorCase& c, std::ostream* os) { *os << c.name; }
class Normalization : public ::testing::TestWithParam<PosteriorCase> {};
TEST_P(Normalization, MatchesLongDoubleLogSumExp) {
  const PosteriorCase& c = GetParam();
  const int K = static_cast<int>(c.pro.size());
  std::vector<double> z =
      testing::uniform_values(std::size_t(c.n) * K, c.offset - c.width, c.offset, 17);
  const std::vector<double> log_densities = z;
  const Posterior expected = oracle(log_densities, c.pro, c.n);
  double log_likelihood = 0.0;
  estep2_(&c.n, &K, c.pro.data(), z.data(), &log_likelihood);

  // Every term lies above the cut-off, so the only differences are rounding. The log term
  // t = log pro + log f of magnitude up to |offset| + width is rounded to half an ulp of itself,
  // so t - m carries an absolute error of about (|offset| + width) eps, which exp turns into the
  // same relative error of each membership.
  const double eps = std::numeric_limits<double>::epsilon();
  const double membership_bound = 4.0 * (std::abs(c.offset) + c.width + 1.0) * eps;
  for (int i = 0; i < c.n; ++i) {
    double row_sum = 0.0;
    for (int k = 0; k < K; ++k) {
      EXPECT_NEAR(z[i + k * c.n], expected.z[i + k * c.n], membership_bound);
      if (c.pro[k] == 0.0) {
        EXPECT_EQ(z[i + k * c.n], 0.0);
      }
      row_sum += z[i + k * c.n];
    }
    EXPECT_NEAR(row_sum, 1.0, 4 * K * eps);
  }
  const double bound = 8.0 * c.n * (std::abs(c.offset) + c.width + 2.0) * eps;
  EXPECT_NEAR(log_likelihood, double(expected.log_likelihood), bound);
}
INSTANTIATE_TEST_SUITE_P(Table, Normalization, ::testing::ValuesIn(kPosteriorCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(NormalizationCutoff, TermExactlyAtCutoffCountsAndOneBelowIsDropped) {
  // Row 1: the second term lies exactly 708 below the first; row 2: just beyond it.
  const int n = 2, K = 2;
  const std::vector<double> pro = {1.0, 1.0};  // log(1) = 0 leaves the differences exact
  std::vector<double> z = {0.0, 0.0, -708.0, std::nextafter(-708.0, -1000.0)};
  double log_likelihood = 0.0;
  estep2_(&n, &K, pro.data(), z.data(), &log_likelihood);
  EXPECT_EQ(z[2], std::exp(-708.0) / (1.0 + std::exp(-708.0)));
  EXPECT_GT(z[2], 0.0);
  EXPECT_EQ(z[3], 0.0);
  EXPECT_EQ(z[1], 1.0);
  EXPECT_EQ(log_likelihood, std::log(1.0 + std::exp(-708.0)) + 0.0);
}

TEST(NormalizationEdges, NoObservationsGivesZeroAndLeavesZUntouched) {
  const int n = 0, K = 2;
  const std::vector<double> pro = {0.5, 0.5};
  std::vector<double> z = {7.0, 8.0};
  double log_likelihood = 123.0;
  estep2_(&n, &K, pro.data(), z.data(), &log_likelihood);
  EXPECT_EQ(log_likelihood, 0.0);
  EXPECT_EQ(z, (std::vector<double>{7.0, 8.0}));
}

TEST(NormalizationEdges, SingleActiveComponentSumsItsLogTerms) {
  const int n = 3, K = 2;
  const std::vector<double> pro = {0.0, 0.7};
  std::vector<double> z = {1.0, 2.0, 3.0, -1.0, -2.0, -3.5};
  double log_likelihood = 0.0;
  estep2_(&n, &K, pro.data(), z.data(), &log_likelihood);
  for (int i = 0; i < n; ++i) {
    EXPECT_EQ(z[i], 0.0);
    EXPECT_EQ(z[i + n], 1.0);
  }
  // Each row contributes log(1) + (log 0.7 + log f): three exactly rounded sums.
  const double expected = (std::log(0.7) - 1.0) + (std::log(0.7) - 2.0) + (std::log(0.7) - 3.5);
  EXPECT_NEAR(log_likelihood, expected, 1e-14);
}

TEST(NormalizationEdges, NoiseColumnBehavesLikeAnyOtherColumn) {
  const int n = 4, K = 3;
  const std::vector<double> pro = {0.3, 0.5, 0.2};
  const double log_noise = std::log(1.0 / 50.0);
  std::vector<double> with_noise = testing::uniform_values(n * K, -6.0, -1.0, 3);
  for (int i = 0; i < n; ++i) with_noise[i + 2 * n] = log_noise;
  const Posterior expected = oracle(with_noise, pro, n);
  double log_likelihood = 0.0;
  estep2_(&n, &K, pro.data(), with_noise.data(), &log_likelihood);
  for (int i = 0; i < n * K; ++i) EXPECT_NEAR(with_noise[i], expected.z[i], 1e-15);
  EXPECT_NEAR(log_likelihood, double(expected.log_likelihood), 1e-13);
}

TEST(NormalizationEdges, RowWithNoActiveComponentIsVisibleNotNaN) {
  // Row 2 has every log density -inf: its row sum is 0. Its memberships become 0 (not NaN),
  // the log-likelihood becomes -inf, and row 1 is normalized as usual.
  const int n = 2, K = 2;
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<double> pro = {0.5, 0.5};
  std::vector<double> z = {0.0, -inf, 0.0, -inf};
  double log_likelihood = 0.0;
  estep2_(&n, &K, pro.data(), z.data(), &log_likelihood);
  EXPECT_EQ(z[0], 0.5);
  EXPECT_EQ(z[2], 0.5);
  EXPECT_EQ(z[1], 0.0);
  EXPECT_EQ(z[3], 0.0);
  EXPECT_EQ(log_likelihood, -inf);

  const std::vector<double> all_off = {0.0, 0.0};
  std::vector<double> z2 = {1.0, 2.0, 3.0, 4.0};
  estep2_(&n, &K, all_off.data(), z2.data(), &log_likelihood);
  EXPECT_EQ(z2, (std::vector<double>{0.0, 0.0, 0.0, 0.0}));
  EXPECT_EQ(log_likelihood, -inf);
}

}  // namespace
}  // namespace zelvar
