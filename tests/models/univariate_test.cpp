// Univariate models E and V, single steps: log densities against the normal density written out
// in long double, E-steps against a long-double log-sum-exp of those, M-steps against weighted
// group statistics, and the singularity thresholds with their sentinels. The fits are covered
// with the spherical ones in isotropic_fit_test.cpp.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "frame/constants.h"
#include "frame/entry_points.h"
#include "support/data.h"
#include "support/spherical_oracle.h"

namespace zelvar {
namespace {

namespace oracle = testing::isotropic;
constexpr double kEpsilon = std::numeric_limits<double>::epsilon();
const double kNan = std::numeric_limits<double>::quiet_NaN();

std::vector<double> canary(std::size_t count) {
  std::vector<double> values(count);
  for (std::size_t i = 0; i < count; ++i) values[i] = 1234.5 + double(i);
  return values;
}

// Observations from the far left tail to the far right one, and three means.
const std::vector<double> kX = {-100.0, -7.5, -1.0, 0.0, 0.3, 2.0, 5.0, 11.25, 40.0};
const std::vector<double> kMu = {0.0, 2.5, -3.0};

oracle::Data univariate_data(const std::vector<double>& x) {
  return {static_cast<int>(x.size()), 1, x};
}
oracle::Parameters univariate_parameters(const std::vector<double>& mu,
                                         const std::vector<double>& variances, bool common,
                                         const std::vector<double>& pro) {
  const int G = static_cast<int>(mu.size());
  oracle::Parameters theta{1, G, oracle::widen(mu), {}, oracle::widen(pro)};
  for (int k = 0; k < G; ++k) theta.variance.push_back(common ? variances[0] : variances[k]);
  return theta;
}

// Rounding of one log density -1/2 (d / v + (log v + log 2 pi)): each of the quotient, the log
// and the two sums is rounded once (relative eps / 2 each), and the literal for log 2 pi lies
// 4.4e-16 below the true value; relative to the size of the terms that are added, not to their
// sum, which may be smaller when log v is negative.
double log_density_tolerance(double x, double mean, double variance) {
  const double scale = (x - mean) * (x - mean) / variance + std::abs(std::log(variance)) + 2.0;
  return 8.0 * kEpsilon * scale;
}

struct ThresholdCase {
  const char* name;
  bool common;  // model E (variances[0]) or model V
  std::vector<double> variances;
  double eps;
  bool fails;
  double returned;  // the variance den returns on success
};
const ThresholdCase kThresholdCases[] = {
    {"e_ordinary", true, {2.5}, 0.0, false, 2.5},
    {"e_negative_threshold_counts_as_zero", true, {0.0}, -1.0, true, 0.0},
    {"e_above_threshold", true, {2.0}, 0.5, false, 2.0},
    {"e_equal_to_threshold", true, {0.5}, 0.5, true, 0.0},
    {"e_nan_variance", true, {kNan}, 0.0, true, 0.0},
    {"e_tiny_variance_negative_threshold", true, {1e-3}, -5.0, false, 1e-3},
    {"v_smallest_returned", false, {4.0, 1.0, 9.0}, 0.0, false, 1.0},
    {"v_smallest_equal_to_threshold", false, {4.0, 1.0, 9.0}, 1.0, true, 0.0},
    {"v_one_variance_zero", false, {4.0, 0.0, 9.0}, -2.0, true, 0.0},
    // The scan for the smallest variance starts from the first: a NaN there is never beaten.
    {"v_nan_first_variance", false, {kNan, 1.0, 9.0}, 0.0, true, 0.0},
};
void PrintTo(const ThresholdCase& c, std::ostream* os) { *os << c.name; }

class UnivariateThreshold : public ::testing::TestWithParam<ThresholdCase> {};

TEST_P(UnivariateThreshold, LogDensitiesMatchNormalDensityOrFailUntouched) {
  const ThresholdCase& c = GetParam();
  const int n = static_cast<int>(kX.size()), G = static_cast<int>(kMu.size());
  std::vector<double> z = canary(std::size_t(n) * G);
  const std::vector<double> untouched = z;
  double eps = c.eps;
  if (c.common) {
    den1e_(kX.data(), kMu.data(), c.variances.data(), &n, &G, &eps, z.data());
  } else {
    den1v_(kX.data(), kMu.data(), c.variances.data(), &n, &G, &eps, z.data());
  }
  if (c.fails) {
    EXPECT_EQ(eps, kBig);
    EXPECT_TRUE(oracle::same_bytes(z, untouched)) << "z written on failure";
    return;
  }
  EXPECT_EQ(eps, c.returned);
  for (int k = 0; k < G; ++k) {
    const double v = c.common ? c.variances[0] : c.variances[k];
    for (int i = 0; i < n; ++i) {
      const long double expected =
          oracle::log_density(univariate_data(kX), i, oracle::widen(kMu), k, v);
      EXPECT_NEAR(z[i + k * n], double(expected), log_density_tolerance(kX[i], kMu[k], v))
          << "i = " << i << ", k = " << k;
    }
  }
}

TEST_P(UnivariateThreshold, EStepFailsExactlyWhenLogDensitiesFail) {
  const ThresholdCase& c = GetParam();
  const int n = static_cast<int>(kX.size()), G = static_cast<int>(kMu.size());
  const std::vector<double> pro = {0.5, 0.25, 0.25};
  const double noise_density = 0.0;
  std::vector<double> z = canary(std::size_t(n) * G);
  const std::vector<double> untouched = z;
  double eps = c.eps;
  if (c.common) {
    es1e_(kX.data(), kMu.data(), c.variances.data(), pro.data(), &n, &G, &noise_density, &eps,
          z.data());
  } else {
    es1v_(kX.data(), kMu.data(), c.variances.data(), pro.data(), &n, &G, &noise_density, &eps,
          z.data());
  }
  if (c.fails) {
    EXPECT_EQ(eps, kBig);
    EXPECT_TRUE(oracle::same_bytes(z, untouched)) << "z written on failure";
  } else {
    EXPECT_NE(eps, kBig);
    EXPECT_FALSE(oracle::same_bytes(z, untouched));
  }
}
INSTANTIATE_TEST_SUITE_P(Table, UnivariateThreshold, ::testing::ValuesIn(kThresholdCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct EStepCase {
  const char* name;
  bool common;
  std::vector<double> mu, variances, pro;  // pro has G + 1 entries with noise
  double noise_density;
};
const EStepCase kEStepCases[] = {
    {"e_three_components", true, {-2.0, 1.0, 6.0}, {2.0}, {0.3, 0.3, 0.4}, 0.0},
    {"v_three_components", false, {-2.0, 1.0, 6.0}, {0.5, 2.0, 9.0}, {0.2, 0.5, 0.3}, 0.0},
    {"e_with_noise", true, {-2.0, 6.0}, {1.5}, {0.45, 0.45, 0.1}, 0.01},
    {"v_with_noise", false, {-2.0, 6.0}, {0.3, 4.0}, {0.4, 0.4, 0.2}, 0.02},
    {"v_switched_off_component", false, {-2.0, 1.0, 6.0}, {1.0, 1.0, 1.0}, {0.5, 0.0, 0.5}, 0.0},
    // A variance this small puts most observations far more than 708 below their row maximum
    // under the narrow component: those memberships are exactly 0 by the cut-off, and the
    // log-likelihood still matches.
    {"v_narrow_component", false, {0.0, 5.0}, {1e-4, 4.0}, {0.5, 0.5}, 0.0},
};
void PrintTo(const EStepCase& c, std::ostream* os) { *os << c.name; }
class UnivariateEStep : public ::testing::TestWithParam<EStepCase> {};

TEST_P(UnivariateEStep, MatchesLogSumExpOfNormalDensities) {
  const EStepCase& c = GetParam();
  const testing::ClusteredData sample = testing::clustered_data(60, 1, 3, 101, 4.0, 2.0);
  const int n = sample.n, G = static_cast<int>(c.mu.size());
  const int K = G + (c.noise_density > 0.0 ? 1 : 0);
  ASSERT_EQ(static_cast<int>(c.pro.size()), K);
  std::vector<double> z(std::size_t(n) * K, kNan);
  double eps = 0.0;
  if (c.common) {
    es1e_(sample.x.data(), c.mu.data(), c.variances.data(), c.pro.data(), &n, &G, &c.noise_density,
          &eps, z.data());
  } else {
    es1v_(sample.x.data(), c.mu.data(), c.variances.data(), c.pro.data(), &n, &G, &c.noise_density,
          &eps, z.data());
  }
  const oracle::EStep expected =
      oracle::e_step(univariate_data(sample.x),
                     univariate_parameters(c.mu, c.variances, c.common, c.pro), c.noise_density);
  // Memberships: each log term carries an absolute rounding error of a few eps times its size,
  // which exp turns into that relative error. The terms that count lie within 708 of their row
  // maximum and are below 1e3 in size, so 1e-11 absolute is ample; the larger ones (the narrow
  // component's far rows) give memberships of 0 on both sides.
  for (std::size_t t = 0; t < z.size(); ++t)
    EXPECT_NEAR(z[t], double(expected.z[t]), 1e-11) << "entry " << t;
  for (int i = 0; i < n; ++i) {
    double row = 0.0;
    for (int k = 0; k < K; ++k) row += z[i + k * n];
    EXPECT_NEAR(row, 1.0, 4 * K * kEpsilon);
  }
  // Log-likelihood: a sum of n terms each with relative error ~1e-15 of its own log terms.
  EXPECT_NEAR(eps, double(expected.log_likelihood),
              1e-13 * n * (1.0 + std::abs(double(expected.log_likelihood)) / n));
}
INSTANTIATE_TEST_SUITE_P(Table, UnivariateEStep, ::testing::ValuesIn(kEStepCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(UnivariateEStep, SingleComponentGivesMembershipOneAndSumOfLogDensities) {
  const std::vector<double> mu = {1.0}, sigsq = {3.0}, pro = {1.0};
  const int n = static_cast<int>(kX.size()), G = 1;
  const double noise_density = 0.0;
  std::vector<double> z(n, kNan);
  double eps = 0.0;
  es1e_(kX.data(), mu.data(), sigsq.data(), pro.data(), &n, &G, &noise_density, &eps, z.data());
  long double expected = 0.0L;
  for (int i = 0; i < n; ++i) {
    // The only term of each row is its own maximum: exp(0) / 1 is exactly 1.
    EXPECT_EQ(z[i], 1.0);
    expected += oracle::log_density(univariate_data(kX), i, oracle::widen(mu), 0, 3.0);
  }
  EXPECT_NEAR(eps, double(expected), 1e-13 * std::abs(double(expected)));
}

TEST(UnivariateEStep, NoObservationsGiveZeroLogLikelihood) {
  const std::vector<double> x = {0.0}, mu = {0.0, 1.0}, sigsq = {1.0, 2.0}, pro = {0.5, 0.5};
  const int n = 0, G = 2;
  const double noise_density = 0.0;
  std::vector<double> z = canary(4);
  const std::vector<double> untouched = z;
  double eps = 0.0;
  es1v_(x.data(), mu.data(), sigsq.data(), pro.data(), &n, &G, &noise_density, &eps, z.data());
  EXPECT_EQ(eps, 0.0);
  EXPECT_TRUE(oracle::same_bytes(z, untouched));
  eps = -1.0;
  es1e_(x.data(), mu.data(), sigsq.data(), pro.data(), &n, &G, &noise_density, &eps, z.data());
  EXPECT_EQ(eps, 0.0);
}

// M-step against group statistics computed from the labels: group means, the pooled
// within-group variance (sum of squares over n) and per-group variances, group fractions.
TEST(UnivariateMStep, IndicatorMembershipsGiveGroupStatistics) {
  const testing::ClusteredData sample = testing::clustered_data(45, 1, 3, 7, 5.0, 1.5);
  const int n = sample.n, G = 3;
  const std::vector<double> z = sample.indicator();
  std::vector<long double> sum(G, 0.0L), count(G, 0.0L), mean(G), squares(G, 0.0L);
  for (int i = 0; i < n; ++i) {
    sum[sample.labels[i]] += sample.x[i];
    count[sample.labels[i]] += 1.0L;
  }
  for (int k = 0; k < G; ++k) mean[k] = sum[k] / count[k];
  long double pooled = 0.0L;
  for (int i = 0; i < n; ++i) {
    const long double t = sample.x[i] - mean[sample.labels[i]];
    squares[sample.labels[i]] += t * t;
    pooled += t * t;
  }

  std::vector<double> mu(G, kNan), sigsq(1, kNan), pro(G, kNan);
  ms1e_(sample.x.data(), z.data(), &n, &G, mu.data(), sigsq.data(), pro.data());
  // 1e-13: sums of 15 terms of size up to 12 and one division, relative to the values.
  for (int k = 0; k < G; ++k) {
    EXPECT_NEAR(mu[k], double(mean[k]), 1e-13 * (1.0 + std::abs(double(mean[k]))));
    EXPECT_NEAR(pro[k], double(count[k] / n), 4 * kEpsilon);
  }
  EXPECT_NEAR(sigsq[0], double(pooled / n), 1e-12 * double(pooled / n));

  std::vector<double> variances(G, kNan);
  ms1v_(sample.x.data(), z.data(), &n, &G, mu.data(), variances.data(), pro.data());
  for (int k = 0; k < G; ++k) {
    const double expected = double(squares[k] / count[k]);
    EXPECT_NEAR(variances[k], expected, 1e-12 * expected);
    EXPECT_NEAR(mu[k], double(mean[k]), 1e-13 * (1.0 + std::abs(double(mean[k]))));
  }
}

// Memberships whose rows do not sum to 1: the pooled sum of squares is divided by the total
// weight W_1 + ... + W_G, and the proportions are still W_k / n.
TEST(UnivariateMStep, FractionalMembershipsGiveWeightedEstimates) {
  const testing::ClusteredData sample = testing::clustered_data(40, 1, 2, 11, 3.0, 1.0);
  const int n = sample.n, G = 2;
  const std::vector<double> z = testing::uniform_values(std::size_t(n) * G, 0.05, 0.45, 12);
  const oracle::Parameters common =
      oracle::m_step(univariate_data(sample.x), G, oracle::widen(z),
                     {.common_variance = true, .fit_divisor = false}, {});
  const oracle::Parameters varying =
      oracle::m_step(univariate_data(sample.x), G, oracle::widen(z), {}, {});

  std::vector<double> mu(G), sigsq(1), pro(G), variances(G);
  ms1e_(sample.x.data(), z.data(), &n, &G, mu.data(), sigsq.data(), pro.data());
  // 1e-12: weighted sums of 40 positive terms, no cancellation beyond the centring.
  EXPECT_NEAR(sigsq[0], double(common.variance[0]), 1e-12 * double(common.variance[0]));
  for (int k = 0; k < G; ++k) {
    EXPECT_NEAR(mu[k], double(common.mu[k]), 1e-13 * (1.0 + std::abs(double(common.mu[k]))));
    EXPECT_NEAR(pro[k], double(common.pro[k]), 1e-14);
  }
  ms1v_(sample.x.data(), z.data(), &n, &G, mu.data(), variances.data(), pro.data());
  for (int k = 0; k < G; ++k)
    EXPECT_NEAR(variances[k], double(varying.variance[k]), 1e-12 * double(varying.variance[k]));
}

}  // namespace
}  // namespace zelvar
