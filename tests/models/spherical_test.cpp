// Spherical models EII and VII, single steps: log densities against the p-variate normal
// density with covariance v I written out in long double, E-steps against a long-double
// log-sum-exp, M-steps against group statistics and weighted formulas, the thresholds with
// their sentinels, and the p = 1 identity with the univariate models.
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
  for (std::size_t i = 0; i < count; ++i) values[i] = -777.25 - double(i);
  return values;
}

oracle::Data as_data(const testing::ClusteredData& sample) {
  return {sample.n, sample.p, sample.x};
}
oracle::Parameters parameters(int p, const std::vector<double>& mu,
                              const std::vector<double>& variances, bool common,
                              const std::vector<double>& pro) {
  const int G = static_cast<int>(mu.size()) / p;
  oracle::Parameters theta{p, G, oracle::widen(mu), {}, oracle::widen(pro)};
  for (int k = 0; k < G; ++k) theta.variance.push_back(common ? variances[0] : variances[k]);
  return theta;
}

// Three components in p = 3: means on a line, one off it.
const std::vector<double> kMu = {0.0, 0.0, 0.0, 4.0, 4.0, 4.0, -3.0, 5.0, 1.0};
constexpr int kP = 3, kG = 3;

struct ThresholdCase {
  const char* name;
  bool common;  // EII (variances[0]) or VII
  std::vector<double> variances;
  double eps;
  bool den_fails, es_fails;
  double returned;  // what den returns in eps on success
};
const ThresholdCase kThresholdCases[] = {
    {"eii_ordinary", true, {1.7}, 0.0, false, false, 1.7},
    {"eii_equal_to_threshold", true, {0.25}, 0.25, true, true, 0.0},
    {"eii_zero_with_negative_threshold", true, {0.0}, -3.0, true, true, 0.0},
    {"eii_tiny_with_negative_threshold", true, {1e-300}, -3.0, false, false, 1e-300},
    {"vii_smallest_returned", false, {2.0, 0.5, 8.0}, 0.1, false, false, 0.5},
    {"vii_smallest_equal_to_threshold", false, {2.0, 0.5, 8.0}, 0.5, true, true, 0.0},
    // The log densities scan from the first variance (a NaN there fails untouched); the
    // E-step's test scans from BIG, so a NaN is skipped and the memberships are computed, but a
    // non-finite variance fails the call all the same.
    {"vii_nan_first_variance", false, {kNan, 0.5, 8.0}, 0.0, true, true, 0.0},
};
void PrintTo(const ThresholdCase& c, std::ostream* os) { *os << c.name; }
class SphericalThreshold : public ::testing::TestWithParam<ThresholdCase> {};

TEST_P(SphericalThreshold, LogDensitiesMatchNormalDensityOrFailUntouched) {
  const ThresholdCase& c = GetParam();
  const testing::ClusteredData sample = testing::clustered_data(25, kP, 3, 5, 4.0, 1.0);
  const int n = sample.n, p = kP, G = kG;
  std::vector<double> z = canary(std::size_t(n) * G);
  const std::vector<double> untouched = z;
  double eps = c.eps;
  if (c.common) {
    deneii_(sample.x.data(), kMu.data(), c.variances.data(), &n, &p, &G, &eps, z.data());
  } else {
    denvii_(sample.x.data(), kMu.data(), c.variances.data(), &n, &p, &G, &eps, z.data());
  }
  if (c.den_fails) {
    EXPECT_EQ(eps, kBig);
    EXPECT_TRUE(oracle::same_bytes(z, untouched)) << "z written on failure";
    return;
  }
  EXPECT_EQ(eps, c.returned);
  const oracle::Parameters theta = parameters(p, kMu, c.variances, c.common, {});
  for (int k = 0; k < G; ++k) {
    const double v = double(theta.variance[k]);
    for (int i = 0; i < n; ++i) {
      const long double d = oracle::squared_distance(as_data(sample), i, theta.mu, k);
      const long double expected = oracle::log_density(as_data(sample), i, theta.mu, k, v);
      // Each of the p squares, the p - 1 sums, the quotient, the log and the last sums is
      // rounded once, and the literal for log 2 pi is 4.4e-16 low: 8 p eps relative to the size
      // of the terms d / v and p |log v| + 2 p that are added.
      const double tolerance =
          8.0 * p * kEpsilon * double(d / v + p * std::abs(std::log(v)) + 2 * p);
      EXPECT_NEAR(z[i + k * n], double(expected), tolerance) << "i = " << i << ", k = " << k;
    }
  }
}

TEST_P(SphericalThreshold, EStepTestsItsOwnWay) {
  const ThresholdCase& c = GetParam();
  const testing::ClusteredData sample = testing::clustered_data(25, kP, 3, 5, 4.0, 1.0);
  const int n = sample.n, p = kP, G = kG;
  const std::vector<double> pro = {0.2, 0.3, 0.5};
  const double noise_density = 0.0;
  std::vector<double> z = canary(std::size_t(n) * G);
  const std::vector<double> untouched = z;
  double eps = c.eps;
  if (c.common) {
    eseii_(sample.x.data(), kMu.data(), c.variances.data(), pro.data(), &n, &p, &G, &noise_density,
           &eps, z.data());
  } else {
    esvii_(sample.x.data(), kMu.data(), c.variances.data(), pro.data(), &n, &p, &G, &noise_density,
           &eps, z.data());
  }
  bool finite = true;
  for (const double v : c.variances) finite = finite && std::isfinite(v);
  if (c.es_fails) {
    EXPECT_EQ(eps, kBig);
    // A threshold failure leaves z untouched; a non-finite variance that passes the test
    // leaves z as the normalization computed it.
    EXPECT_EQ(oracle::same_bytes(z, untouched), finite) << "z after the failure";
  } else {
    EXPECT_NE(eps, kBig);
    EXPECT_FALSE(oracle::same_bytes(z, untouched));
  }
}
INSTANTIATE_TEST_SUITE_P(Table, SphericalThreshold, ::testing::ValuesIn(kThresholdCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct EStepCase {
  const char* name;
  bool common;
  int p;
  std::vector<double> mu, variances, pro;
  double noise_density;
};
const EStepCase kEStepCases[] = {
    {"eii_three_components", true, 3, kMu, {2.0}, {0.3, 0.3, 0.4}, 0.0},
    {"vii_three_components", false, 3, kMu, {0.5, 2.0, 6.0}, {0.2, 0.5, 0.3}, 0.0},
    {"eii_with_noise", true, 2, {0.0, 0.0, 8.0, 8.0}, {1.5}, {0.45, 0.45, 0.1}, 0.004},
    {"vii_with_noise", false, 2, {0.0, 0.0, 8.0, 8.0}, {0.4, 3.0}, {0.4, 0.4, 0.2}, 0.004},
    {"vii_switched_off_component", false, 3, kMu, {1.0, 1.0, 1.0}, {0.5, 0.0, 0.5}, 0.0},
};
void PrintTo(const EStepCase& c, std::ostream* os) { *os << c.name; }
class SphericalEStep : public ::testing::TestWithParam<EStepCase> {};

TEST_P(SphericalEStep, MatchesLogSumExpOfNormalDensities) {
  const EStepCase& c = GetParam();
  const testing::ClusteredData sample = testing::clustered_data(50, c.p, 3, 23, 4.0, 2.0);
  const int n = sample.n, p = c.p, G = static_cast<int>(c.mu.size()) / p;
  const int K = G + (c.noise_density > 0.0 ? 1 : 0);
  ASSERT_EQ(static_cast<int>(c.pro.size()), K);
  std::vector<double> z(std::size_t(n) * K, kNan);
  double eps = 0.0;
  if (c.common) {
    eseii_(sample.x.data(), c.mu.data(), c.variances.data(), c.pro.data(), &n, &p, &G,
           &c.noise_density, &eps, z.data());
  } else {
    esvii_(sample.x.data(), c.mu.data(), c.variances.data(), c.pro.data(), &n, &p, &G,
           &c.noise_density, &eps, z.data());
  }
  const oracle::EStep expected = oracle::e_step(
      as_data(sample), parameters(p, c.mu, c.variances, c.common, c.pro), c.noise_density);
  // Log terms below 1e3 in size with a few eps of relative error each; exp turns the absolute
  // error into the relative error of a membership: 1e-11 is ample.
  for (std::size_t t = 0; t < z.size(); ++t)
    EXPECT_NEAR(z[t], double(expected.z[t]), 1e-11) << "entry " << t;
  // The noise memberships are pro_K noise_density over the mixture density of the row.
  if (c.noise_density > 0.0) {
    const oracle::Parameters theta = parameters(p, c.mu, c.variances, c.common, c.pro);
    for (int i = 0; i < n; ++i) {
      long double mixture = c.pro[G] * (long double)c.noise_density;
      for (int k = 0; k < G; ++k)
        mixture += theta.pro[k] * std::exp(oracle::log_density(as_data(sample), i, theta.mu, k,
                                                               theta.variance[k]));
      EXPECT_NEAR(z[i + G * n], double(c.pro[G] * c.noise_density / mixture), 1e-11);
    }
  }
  EXPECT_NEAR(eps, double(expected.log_likelihood),
              1e-13 * n * (1.0 + std::abs(double(expected.log_likelihood)) / n));
}
INSTANTIATE_TEST_SUITE_P(Table, SphericalEStep, ::testing::ValuesIn(kEStepCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SphericalEStep, NoObservationsGiveZeroLogLikelihood) {
  const std::vector<double> x = {0.0}, mu = {0.0, 1.0}, sigsq = {1.0}, pro = {0.5, 0.5};
  const int n = 0, p = 1, G = 2;
  const double noise_density = 0.0;
  std::vector<double> z = canary(4);
  const std::vector<double> untouched = z;
  double eps = 0.0;
  eseii_(x.data(), mu.data(), sigsq.data(), pro.data(), &n, &p, &G, &noise_density, &eps, z.data());
  EXPECT_EQ(eps, 0.0);
  EXPECT_TRUE(oracle::same_bytes(z, untouched));
}

// mseii_ with an indicator matrix: group mean vectors, group fractions, and the pooled
// within-group sum of squares over n p; msvii_: each group's sum of squares over n_k p.
TEST(SphericalMStep, IndicatorMembershipsGiveGroupStatistics) {
  const testing::ClusteredData sample = testing::clustered_data(60, 4, 3, 31, 6.0, 1.0);
  const int n = sample.n, p = sample.p, G = 3;
  const std::vector<double> z = sample.indicator();
  std::vector<long double> mean(std::size_t(p) * G, 0.0L), count(G, 0.0L), squares(G, 0.0L);
  for (int i = 0; i < n; ++i) {
    count[sample.labels[i]] += 1.0L;
    for (int j = 0; j < p; ++j) mean[j + sample.labels[i] * p] += sample.x[i + j * n];
  }
  for (int k = 0; k < G; ++k)
    for (int j = 0; j < p; ++j) mean[j + k * p] /= count[k];
  long double pooled = 0.0L;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < p; ++j) {
      const long double t = sample.x[i + j * n] - mean[j + sample.labels[i] * p];
      squares[sample.labels[i]] += t * t;
      pooled += t * t;
    }

  std::vector<double> mu(std::size_t(p) * G, kNan), sigsq(1, kNan), pro(G, kNan);
  mseii_(sample.x.data(), z.data(), &n, &p, &G, mu.data(), sigsq.data(), pro.data());
  // 1e-13: sums of 20 terms of size up to 20, relative to the values.
  for (int t = 0; t < p * G; ++t)
    EXPECT_NEAR(mu[t], double(mean[t]), 1e-13 * (1.0 + std::abs(double(mean[t]))));
  for (int k = 0; k < G; ++k) EXPECT_NEAR(pro[k], double(count[k] / n), 4 * kEpsilon);
  EXPECT_NEAR(sigsq[0], double(pooled / (n * p)), 1e-12 * double(pooled / (n * p)));

  std::vector<double> variances(G, kNan);
  msvii_(sample.x.data(), z.data(), &n, &p, &G, mu.data(), variances.data(), pro.data());
  for (int k = 0; k < G; ++k) {
    const double expected = double(squares[k] / (count[k] * p));
    EXPECT_NEAR(variances[k], expected, 1e-12 * expected);
  }
}

// Rows that do not sum to 1: mseii_ divides the pooled sum by p (W_1 + ... + W_G).
TEST(SphericalMStep, FractionalMembershipsGiveWeightedEstimates) {
  const testing::ClusteredData sample = testing::clustered_data(40, 3, 2, 41, 3.0, 1.0);
  const int n = sample.n, p = sample.p, G = 2;
  const std::vector<double> z = testing::uniform_values(std::size_t(n) * G, 0.05, 0.6, 42);
  const oracle::Parameters common =
      oracle::m_step(as_data(sample), G, oracle::widen(z), {.common_variance = true}, {});
  const oracle::Parameters varying = oracle::m_step(as_data(sample), G, oracle::widen(z), {}, {});
  std::vector<double> mu(std::size_t(p) * G), sigsq(1), pro(G), variances(G);
  mseii_(sample.x.data(), z.data(), &n, &p, &G, mu.data(), sigsq.data(), pro.data());
  // 1e-12: weighted sums of 40 positive terms, no cancellation beyond the centring.
  EXPECT_NEAR(sigsq[0], double(common.variance[0]), 1e-12 * double(common.variance[0]));
  for (int t = 0; t < p * G; ++t)
    EXPECT_NEAR(mu[t], double(common.mu[t]), 1e-13 * (1.0 + std::abs(double(common.mu[t]))));
  for (int k = 0; k < G; ++k) EXPECT_NEAR(pro[k], double(common.pro[k]), 1e-14);
  msvii_(sample.x.data(), z.data(), &n, &p, &G, mu.data(), variances.data(), pro.data());
  for (int k = 0; k < G; ++k)
    EXPECT_NEAR(variances[k], double(varying.variance[k]), 1e-12 * double(varying.variance[k]));
}

// With p = 1 the spherical models are the univariate ones: the same log densities, E-steps and
// M-steps up to rounding (the spherical mean is scaled by 1 / W, the univariate one divided).
TEST(SphericalWithOneVariable, AgreesWithUnivariateModels) {
  const testing::ClusteredData sample = testing::clustered_data(30, 1, 3, 53, 3.0, 1.0);
  const int n = sample.n, p = 1, G = 3;
  const std::vector<double> mu = {-0.5, 3.0, 6.5}, variances = {0.8, 1.3, 2.1};
  const std::vector<double> pro = {0.3, 0.3, 0.3, 0.1};
  const double no_noise = 0.0, noise_density = 0.05;
  const auto near_ulps = [](const std::vector<double>& a, const std::vector<double>& b) {
    for (std::size_t t = 0; t < a.size(); ++t)
      EXPECT_NEAR(a[t], b[t], 4 * kEpsilon * (1.0 + std::abs(b[t]))) << "entry " << t;
  };

  std::vector<double> spherical_z(std::size_t(n) * G), univariate_z(std::size_t(n) * G);
  double spherical_eps = 0.0, univariate_eps = 0.0;
  deneii_(sample.x.data(), mu.data(), variances.data(), &n, &p, &G, &spherical_eps,
          spherical_z.data());
  den1e_(sample.x.data(), mu.data(), variances.data(), &n, &G, &univariate_eps,
         univariate_z.data());
  near_ulps(spherical_z, univariate_z);
  denvii_(sample.x.data(), mu.data(), variances.data(), &n, &p, &G, &spherical_eps,
          spherical_z.data());
  den1v_(sample.x.data(), mu.data(), variances.data(), &n, &G, &univariate_eps,
         univariate_z.data());
  near_ulps(spherical_z, univariate_z);
  EXPECT_EQ(spherical_eps, univariate_eps);

  std::vector<double> spherical_w(std::size_t(n) * (G + 1)), univariate_w(std::size_t(n) * (G + 1));
  spherical_eps = univariate_eps = 0.0;
  esvii_(sample.x.data(), mu.data(), variances.data(), pro.data(), &n, &p, &G, &noise_density,
         &spherical_eps, spherical_w.data());
  es1v_(sample.x.data(), mu.data(), variances.data(), pro.data(), &n, &G, &noise_density,
        &univariate_eps, univariate_w.data());
  near_ulps(spherical_w, univariate_w);
  EXPECT_NEAR(spherical_eps, univariate_eps, 1e-14 * std::abs(univariate_eps));
  spherical_eps = univariate_eps = 0.0;
  eseii_(sample.x.data(), mu.data(), variances.data(), pro.data(), &n, &p, &G, &no_noise,
         &spherical_eps, spherical_z.data());
  es1e_(sample.x.data(), mu.data(), variances.data(), pro.data(), &n, &G, &no_noise,
        &univariate_eps, univariate_z.data());
  near_ulps(spherical_z, univariate_z);
  EXPECT_NEAR(spherical_eps, univariate_eps, 1e-14 * std::abs(univariate_eps));

  const std::vector<double> z = sample.indicator();
  std::vector<double> spherical_mu(G), univariate_mu(G), spherical_v(G), univariate_v(G),
      spherical_pro(G), univariate_pro(G);
  msvii_(sample.x.data(), z.data(), &n, &p, &G, spherical_mu.data(), spherical_v.data(),
         spherical_pro.data());
  ms1v_(sample.x.data(), z.data(), &n, &G, univariate_mu.data(), univariate_v.data(),
        univariate_pro.data());
  near_ulps(spherical_mu, univariate_mu);
  // The variances see the means' last-place difference through the squared deviations.
  for (int k = 0; k < G; ++k) EXPECT_NEAR(spherical_v[k], univariate_v[k], 1e-13 * univariate_v[k]);
  EXPECT_EQ(spherical_pro, univariate_pro);
}

}  // namespace
}  // namespace zelvar
