// Model EEE through its entry points: densities and memberships against textbook computations,
// the M-step against weighted covariances summed in the test (with each divisor the entry points
// use), EM ascent, ME from the true partition, equal proportions, and every failure exit.
#include "models/eee.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "frame/entry_points.h"
#include "support/data.h"
#include "support/ellipsoidal_fixture.h"
#include "support/ellipsoidal_oracle.h"

namespace zelvar {
namespace {

using testing::at;
using testing::FitFixture;
using testing::LongMatrix;
constexpr double kBigValue = std::numeric_limits<double>::max();
constexpr double kEpsilon = std::numeric_limits<double>::epsilon();

void call_den(FitFixture& f) {
  deneee_(&f.factored, f.x.data(), f.mu.data(), f.chol.data(), &f.n, &f.p, &f.G, f.work.data(),
          &f.eps, f.z.data());
}
void call_es(FitFixture& f) {
  eseee_(&f.factored, f.x.data(), f.mu.data(), f.chol.data(), f.pro.data(), &f.n, &f.p, &f.G,
         &f.noise_density, f.work.data(), &f.eps, f.z.data());
}
void call_ms(FitFixture& f) {
  mseee_(f.x.data(), f.z.data(), &f.n, &f.p, &f.G, f.work.data(), f.mu.data(), f.chol.data(),
         f.pro.data());
}
void call_em(FitFixture& f) {
  emeee_(&f.factored, &f.equal_pro, f.x.data(), &f.n, &f.p, &f.G, &f.noise_density, f.mu.data(),
         f.chol.data(), f.pro.data(), &f.max_iter, &f.tol, &f.eps, f.work.data(), f.z.data());
}
void call_me(FitFixture& f) {
  meeee_(&f.equal_pro, f.x.data(), &f.n, &f.p, &f.G, &f.noise_density, f.z.data(), &f.max_iter,
         &f.tol, &f.eps, f.mu.data(), f.chol.data(), f.pro.data(), f.work.data());
}

/// Three clusters of 30 observations in 3 variables, 10 apart, with a factor of mixed signs.
FitFixture three_clusters(std::uint64_t seed = 5) {
  FitFixture f = testing::fit_fixture(testing::clustered_data(90, 3, 3, seed), 1);
  f.chol = testing::random_factor(3, seed + 1, true);
  for (double& v : f.chol) v *= 2.0;
  f.pro = {0.2, 0.5, 0.3};
  return f;
}

/// Sigma = U'U stored in full (both triangles), for calls with factored = 0.
std::vector<double> full_covariance(const std::vector<double>& u, int p) {
  const LongMatrix sigma = testing::upper_cross_product(u.data(), p);
  std::vector<double> full(sigma.size());
  for (std::size_t e = 0; e < sigma.size(); ++e) full[e] = double(sigma[e]);
  return full;
}

// Densities of well-conditioned factors (|diag| in [1, 3], off-diagonal below 1: cond(U) < 10)
// lose about p cond(U) eps relative to the squared distance: 1e-12 (1 + |f|) is ample.
double density_tolerance(long double expected) {
  return 1e-12 * (1.0 + std::abs(double(expected)));
}

struct DensityCase {
  const char* name;
  int factored;  // 0: chol holds Sigma in both triangles, factored in place
};
const DensityCase kDensityCases[] = {{"given_factor", 1}, {"covariance_factored", 0}};
void PrintTo(const DensityCase& c, std::ostream* os) { *os << c.name; }
class DenEee : public ::testing::TestWithParam<DensityCase> {};
TEST_P(DenEee, LogDensitiesAndRatioMatchTextbook) {
  FitFixture f = three_clusters();
  const std::vector<double> factor = f.chol;
  const LongMatrix expected = testing::log_density_table(f);
  if (GetParam().factored == 0) f.chol = full_covariance(factor, f.p);
  const std::vector<double> covariance = f.chol;
  f.factored = GetParam().factored;
  f.eps = -1.0;
  call_den(f);

  for (int i = 0; i < f.n; ++i)
    for (int k = 0; k < f.G; ++k)
      EXPECT_NEAR(f.z[at(i, k, f.n)], double(expected[at(i, k, f.n)]),
                  density_tolerance(expected[at(i, k, f.n)]));
  // r(U) from the magnitudes of the factor's diagonal, whatever its signs; the factorization
  // reproduces |U(j,j)| to a few ulps.
  double smallest = kBigValue, largest = 0.0;
  for (int j = 0; j < f.p; ++j) {
    smallest = std::min(smallest, std::abs(factor[at(j, j, f.p)]));
    largest = std::max(largest, std::abs(factor[at(j, j, f.p)]));
  }
  EXPECT_NEAR(f.eps, smallest / (1.0 + largest), 16 * kEpsilon);
  EXPECT_EQ(f.work[0], 0.0);
  if (GetParam().factored == 0) {
    for (int j = 0; j < f.p; ++j)
      for (int i = j + 1; i < f.p; ++i)
        EXPECT_EQ(f.chol[at(i, j, f.p)], covariance[at(i, j, f.p)]) << "lower triangle kept";
  }
}
INSTANTIATE_TEST_SUITE_P(Table, DenEee, ::testing::ValuesIn(kDensityCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct DensityExitCase {
  const char* name;
  int factored;
  std::vector<double> chol;  // 3 by 3
  double threshold;
  std::optional<double> eps;    // expected eps; empty: unchanged
  std::optional<double> work0;  // expected work(1); empty: work untouched
};
const DensityExitCase kDensityExitCases[] = {
    // A zero on the diagonal gives r = 0, which no threshold passes; eps reports it.
    {"zero_diagonal_negative_threshold", 1, {1, 0, 0, 0.5, 0, 0, 0.2, 0.3, 2}, -1.0, 0.0, {}},
    {"zero_diagonal_zero_threshold", 1, {1, 0, 0, 0.5, 0, 0, 0.2, 0.3, 2}, 0.0, 0.0, {}},
    {"zero_diagonal_positive_threshold", 1, {1, 0, 0, 0.5, 0, 0, 0.2, 0.3, 2}, 0.3, 0.0, {}},
    // diag(0.5, -1, 1): r = 0.5 / 2 = 0.25 = sqrt(0.0625) exactly; the test is strict.
    {"ratio_equal_to_root_of_threshold", 1, {0.5, 0, 0, 0.1, -1, 0, 0.2, 0.3, 1}, 0.0625, 0.25, {}},
    // Leading minor of order 2 not positive: dpotrf fails, eps and z stay as they were.
    {"covariance_not_positive_definite", 0, {1, 0, 0, 0, -1, 0, 0, 0, 1}, 0.0, {}, kBigValue},
    // factored = 0 and ill-conditioned: the successful factorization already set work(1) = 0.
    {"factored_then_ill_conditioned", 0, {0.25, 0, 0, 0, 1, 0, 0, 0, 1}, 0.0625, 0.25, 0.0},
};
void PrintTo(const DensityExitCase& c, std::ostream* os) { *os << c.name; }
class DenEeeExit : public ::testing::TestWithParam<DensityExitCase> {};
TEST_P(DenEeeExit, LeavesZAndReportsRatio) {
  const DensityExitCase& c = GetParam();
  FitFixture f = three_clusters();
  f.z.assign(std::size_t(f.n) * f.G, -123.0);
  f.chol = c.chol;
  f.factored = c.factored;
  f.eps = c.threshold;
  const FitFixture before = f;
  call_den(f);
  EXPECT_EQ(f.eps, c.eps ? *c.eps : before.eps);
  if (c.work0)
    EXPECT_EQ(f.work[0], *c.work0);
  else
    EXPECT_EQ(f.work, before.work);
  EXPECT_EQ(f.z, before.z);
}
INSTANTIATE_TEST_SUITE_P(Table, DenEeeExit, ::testing::ValuesIn(kDensityExitCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct EStepCase {
  const char* name;
  int factored;
  double noise_density;
};
const EStepCase kEStepCases[] = {
    {"given_factor", 1, 0.0}, {"covariance_factored", 0, 0.0}, {"noise_component", 1, 1e-3}};
void PrintTo(const EStepCase& c, std::ostream* os) { *os << c.name; }
class EsEee : public ::testing::TestWithParam<EStepCase> {};
TEST_P(EsEee, MembershipsAndLogLikelihoodMatchTextbook) {
  const EStepCase& c = GetParam();
  FitFixture f = three_clusters();
  f.noise_density = c.noise_density;
  f.reset_columns();
  f.pro = c.noise_density > 0.0 ? std::vector<double>{0.2, 0.4, 0.3, 0.1}
                                : std::vector<double>{0.2, 0.5, 0.3};
  const testing::Posterior expected = testing::fixture_posterior(f);
  const std::vector<double> factor = f.chol;
  if (c.factored == 0) f.chol = full_covariance(factor, f.p);
  f.factored = c.factored;
  call_es(f);

  // Log terms agree to 1e-12 (1 + |f|) with |f| below ~1e3 here, and a membership moves by at
  // most its own value times that: 1e-9 absolute. The log-likelihood sums 90 such rows.
  for (std::size_t e = 0; e < f.z.size(); ++e) EXPECT_NEAR(f.z[e], expected.z[e], 1e-9);
  EXPECT_NEAR(f.eps, double(expected.log_likelihood),
              1e-9 * std::abs(double(expected.log_likelihood)));
  EXPECT_EQ(f.work[0], 0.0);
  if (c.factored == 0) {
    // The factorization left a factor of Sigma in the upper triangle (signs positive), and
    // Sigma's own lower triangle.
    const LongMatrix back = testing::upper_cross_product(f.chol.data(), f.p);
    const LongMatrix sigma = testing::upper_cross_product(factor.data(), f.p);
    EXPECT_LE(double(testing::max_difference(back, sigma)),
              16 * kEpsilon * double(testing::max_magnitude(sigma)));
    for (int j = 0; j < f.p; ++j)
      for (int i = j + 1; i < f.p; ++i)
        EXPECT_EQ(f.chol[at(i, j, f.p)], double(sigma[at(i, j, f.p)]));
  }
}
INSTANTIATE_TEST_SUITE_P(Table, EsEee, ::testing::ValuesIn(kEStepCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(EsEeeExit, FailuresLeaveZAndReportStatus) {
  {
    SCOPED_TRACE("covariance not positive definite: LAPACK's info in work(1)");
    FitFixture f = three_clusters();
    f.factored = 0;
    f.chol = {1, 0, 0, 0, 1, 0, 0, 0, -2};  // the third leading minor fails: info = 3
    const FitFixture before = f;
    call_es(f);
    EXPECT_EQ(f.work[0], 3.0);
    EXPECT_EQ(f.eps, kBigValue);
    EXPECT_EQ(f.z, before.z);
  }
  {
    SCOPED_TRACE("ill-conditioned factor");
    FitFixture f = three_clusters();
    f.eps = 1.0;  // sqrt(1) = 1 exceeds every ratio min/(1 + max) < 1
    const FitFixture before = f;
    call_es(f);
    EXPECT_EQ(f.work[0], 0.0);
    EXPECT_EQ(f.eps, kBigValue);
    EXPECT_EQ(f.z, before.z);
  }
  {
    SCOPED_TRACE("no observations: log-likelihood 0");
    FitFixture f = three_clusters();
    f.n = 0;
    f.eps = 5.0e-3;
    call_es(f);
    EXPECT_EQ(f.eps, 0.0);
    EXPECT_EQ(f.work[0], 0.0);
  }
}

// Oracle for the M-step: per component mu_k and W_k from the definitions in long double; the
// factor must reproduce (W_1 + ... + W_G) / divisor.
struct PooledScatter {
  std::vector<long double> means;  // p by G
  LongMatrix scatter;              // sum of W_k (unscaled)
  long double gaussian_total = 0.0L;
};
PooledScatter pooled_scatter(const FitFixture& f, const std::vector<double>& z) {
  PooledScatter pooled{std::vector<long double>(std::size_t(f.p) * f.G),
                       LongMatrix(std::size_t(f.p) * f.p, 0.0L)};
  for (int k = 0; k < f.G; ++k) {
    const testing::WeightedMoments m =
        testing::weighted_moments(f.x, f.n, f.p, z.data() + std::size_t(k) * f.n);
    for (int j = 0; j < f.p; ++j) pooled.means[at(j, k, f.p)] = m.mean[j];
    for (std::size_t e = 0; e < m.covariance.size(); ++e) pooled.scatter[e] += m.covariance[e];
    pooled.gaussian_total += m.total;
  }
  return pooled;
}
void expect_factor_of(const FitFixture& f, const PooledScatter& pooled, long double divisor) {
  LongMatrix expected = pooled.scatter;
  for (long double& v : expected) v /= divisor;
  const LongMatrix actual = testing::upper_cross_product(f.chol.data(), f.p);
  // Rotations are backward stable (see the scatter-factor test): 8 (n + p) eps of the trace.
  long double trace = 0.0L;
  for (int j = 0; j < f.p; ++j) trace += expected[at(j, j, f.p)];
  EXPECT_LE(double(testing::max_difference(actual, expected)),
            8.0 * (f.n + f.p) * kEpsilon * double(trace));
  // n-term weighted sums of values at most max |x|: 4 n eps max |x|.
  double magnitude = 0.0;
  for (double v : f.x) magnitude = std::max(magnitude, std::abs(v));
  for (std::size_t e = 0; e < pooled.means.size(); ++e)
    EXPECT_NEAR(f.mu[e], double(pooled.means[e]), 4.0 * f.n * kEpsilon * magnitude);
}

TEST(MsEee, FactorOfPooledScatterOverTotalMembership) {
  FitFixture f = three_clusters();
  // Memberships whose rows do not sum to 1: the divisor is their total, not n.
  f.z = testing::uniform_values(std::size_t(f.n) * f.G, 0.0, 1.0, 41);
  f.chol.assign(9, 55.0);
  const std::vector<double> z = f.z;
  call_ms(f);
  const PooledScatter pooled = pooled_scatter(f, z);
  expect_factor_of(f, pooled, pooled.gaussian_total);
  for (int j = 0; j < f.p; ++j)
    for (int i = j + 1; i < f.p; ++i) EXPECT_EQ(f.chol[at(i, j, f.p)], 0.0);
  for (int k = 0; k < f.G; ++k) {
    long double total = 0.0L;
    for (int i = 0; i < f.n; ++i) total += z[at(i, k, f.n)];
    EXPECT_NEAR(f.pro[k], double(total / f.n), 1e-15);  // n-term sum of values in [0, 1], over n
  }
  EXPECT_EQ(f.z, z);
}

TEST(MsEee, SingleComponentGivesMaximumLikelihoodCovariance) {
  FitFixture f = testing::fit_fixture(testing::clustered_data(50, 4, 1, 43), 1);
  f.z.assign(f.n, 1.0);
  call_ms(f);
  expect_factor_of(f, pooled_scatter(f, f.z), f.n);
  EXPECT_EQ(f.pro[0], 1.0);
}

// The divisor of the fits' M-steps: n without noise (even when the memberships given to the first
// ME M-step do not sum to 1 per row), the Gaussian components' total membership with noise.
struct DivisorCase {
  const char* name;
  bool em;
  double noise_density;
};
const DivisorCase kDivisorCases[] = {{"em_without_noise", true, 0.0},
                                     {"em_with_noise", true, 2e-3},
                                     {"me_without_noise_rows_below_one", false, 0.0},
                                     {"me_with_noise", false, 2e-3}};
void PrintTo(const DivisorCase& c, std::ostream* os) { *os << c.name; }
class EeeFitDivisor : public ::testing::TestWithParam<DivisorCase> {};
TEST_P(EeeFitDivisor, FirstMStepScalesByItsDivisor) {
  const DivisorCase& c = GetParam();
  FitFixture f = three_clusters();
  f.noise_density = c.noise_density;
  f.reset_columns();
  f.max_iter = 1;
  std::vector<double> fed;  // the memberships that fed the M-step
  if (c.em) {
    call_em(f);
    fed = f.z;
  } else {
    f.z = testing::uniform_values(std::size_t(f.n) * f.columns(), 0.1, 1.0, 47);
    if (c.noise_density <= 0.0) {
      for (double& v : f.z) v *= 0.7 / f.G;  // rows sum to less than 1
    } else {
      for (int i = 0; i < f.n; ++i) {
        double row = 0.0;
        for (int k = 0; k < f.columns(); ++k) row += f.z[at(i, k, f.n)];
        for (int k = 0; k < f.columns(); ++k) f.z[at(i, k, f.n)] /= row;
      }
    }
    fed = f.z;
    call_me(f);
  }
  ASSERT_EQ(f.max_iter, 1);
  ASSERT_NE(f.eps, kBigValue);
  const PooledScatter pooled = pooled_scatter(f, fed);
  expect_factor_of(f, pooled, c.noise_density > 0.0 ? pooled.gaussian_total : (long double)f.n);
}
INSTANTIATE_TEST_SUITE_P(Table, EeeFitDivisor, ::testing::ValuesIn(kDivisorCases),
                         [](const auto& info) { return std::string(info.param.name); });

class EmEeeAscent : public ::testing::TestWithParam<double> {};
TEST_P(EmEeeAscent, LogLikelihoodNeverFalls) {
  // Overlapping clusters (separation 2) and a poor start, so the fit moves for many iterations.
  FitFixture f = testing::fit_fixture(testing::clustered_data(120, 3, 3, 11, 2.0), 1, 1.5, 3.0);
  f.noise_density = GetParam();
  f.reset_columns();
  testing::expect_em_ascent(f, call_em);
}
INSTANTIATE_TEST_SUITE_P(Noise, EmEeeAscent, ::testing::Values(0.0, 1e-3), [](const auto& info) {
  return info.param > 0 ? "with_noise" : "without_noise";
});

TEST(MeEee, TruePartitionOfSeparatedDataGivesPerGroupEstimates) {
  // Clusters 40 apart on each of 4 coordinates against standard deviations of at most 1.75: a
  // point's log density under another group is lower by about 4 (40 / 1.75)^2 / 2 > 1000, beyond
  // the exp cut-off of 708, so the memberships stay exact indicators.
  const testing::ClusteredData data = testing::clustered_data(150, 4, 3, 13, 40.0);
  FitFixture f = testing::fit_fixture(data, 1);
  f.z = data.indicator();
  const std::vector<double> indicator = f.z;
  f.tol = 1e-12;
  call_me(f);
  ASSERT_NE(f.eps, kBigValue);
  EXPECT_LT(f.max_iter, 100);
  EXPECT_LE(f.tol, 1e-12);
  // Per-group means, and the pooled within-group scatter over n, summed in the test.
  const PooledScatter pooled = pooled_scatter(f, indicator);
  expect_factor_of(f, pooled, f.n);
  for (int k = 0; k < f.G; ++k) EXPECT_NEAR(f.pro[k], 50.0 / 150.0, 1e-15);
  EXPECT_EQ(f.z, indicator);

  // The returned log-likelihood and memberships belong to the returned parameters.
  FitFixture check = f;
  check.factored = 1;
  check.eps = 0.0;
  call_es(check);
  EXPECT_EQ(check.eps, f.eps);
  EXPECT_EQ(check.z, f.z);
}

TEST(EeeEqualProportions, SetupAndUpdatesFollowTheNoiseComponent) {
  {
    SCOPED_TRACE("em without noise: 1/G throughout");
    FitFixture f = three_clusters();
    f.equal_pro = 2;  // any nonzero value
    f.max_iter = 5;
    call_em(f);
    for (int k = 0; k < f.G; ++k) EXPECT_EQ(f.pro[k], 1.0 / 3.0);
  }
  {
    SCOPED_TRACE("em with noise: the caller's proportions, then (1 - pro(K)) / G");
    FitFixture f = three_clusters();
    f.noise_density = 1e-3;
    f.reset_columns();
    f.pro = {0.1, 0.5, 0.3, 0.1};
    f.equal_pro = 1;
    f.max_iter = 1;
    const testing::Posterior first = testing::fixture_posterior(f);
    call_em(f);
    for (std::size_t e = 0; e < f.z.size(); ++e) EXPECT_NEAR(f.z[e], first.z[e], 1e-9);
    double noise_total = 0.0;
    for (int i = 0; i < f.n; ++i) noise_total += f.z[at(i, f.G, f.n)];
    EXPECT_EQ(f.pro[f.G], noise_total / f.n);
    for (int k = 0; k < f.G; ++k) EXPECT_EQ(f.pro[k], (1.0 - f.pro[f.G]) / f.G);
  }
  {
    SCOPED_TRACE("me without noise: 1/G");
    FitFixture f = three_clusters();
    f.z = testing::clustered_data(90, 3, 3, 5).indicator();
    f.equal_pro = 1;
    f.pro.assign(3, 0.0);
    call_me(f);
    for (int k = 0; k < f.G; ++k) EXPECT_EQ(f.pro[k], 1.0 / 3.0);
  }
}

TEST(EmEee, OneIterationReportsChangeFromHalfBig) {
  FitFixture f = three_clusters();
  f.max_iter = 1;
  f.tol = -1.0;  // counts as 0
  f.eps = -1.0;
  const testing::Posterior expected = testing::fixture_posterior(f);
  call_em(f);
  EXPECT_EQ(f.max_iter, 1);
  EXPECT_NEAR(f.eps, double(expected.log_likelihood), 1e-9 * std::abs(f.eps));
  EXPECT_EQ(f.tol, testing::first_relative_change(f.eps));
  EXPECT_EQ(f.work[0], 0.0);
}

// ---- Failure exits -------------------------------------------------------------------------

/// The first variable is 0 for every observation: every mean of it is exactly 0, every centred
/// row has an exact 0 there, and the rotations keep the factor's first column exactly 0.
FitFixture zero_first_variable() {
  FitFixture f = three_clusters();
  for (int i = 0; i < f.n; ++i) f.x[at(i, 0, f.n)] = 0.0;
  for (int k = 0; k < f.G; ++k) f.mu[at(0, k, f.p)] = 0.0;
  return f;
}

struct FitExitCase {
  const char* name;
  bool em;
  void (*prepare)(FitFixture&, testing::ExitExpectation&);
};
const FitExitCase kFitExitCases[] = {
    {"em_no_iterations_writes_nothing", true,
     [](FitFixture& f, testing::ExitExpectation& e) {
       f.max_iter = 0;
       f.factored = 0;  // not even the factorization runs
       e.max_iter = 0;
       e.untouched_z = true;
       e.untouched_parameters = true;
       e.untouched_work = true;
       e.tol = f.tol;
       e.eps = f.eps;
     }},
    {"em_covariance_not_positive_definite", true,
     [](FitFixture& f, testing::ExitExpectation& e) {
       f.factored = 0;
       f.chol = {1, 0, 0, 0, -1, 0, 0, 0, 1};
       f.max_iter = 17;
       e.max_iter = 17;
       e.tol = kBigValue;
       e.eps = kBigValue;
       e.work0 = 2.0;
       e.untouched_z = true;
     }},
    {"em_starting_factor_fails_test", true,
     [](FitFixture& f, testing::ExitExpectation& e) {
       f.eps = 1.0;
       e.max_iter = 0;
       e.tol = kBigValue;
       e.eps = kBigValue;
       e.work0 = 0.0;
       e.untouched_z = true;
     }},
    {"em_factor_of_first_m_step_fails_test", true,
     [](FitFixture& f, testing::ExitExpectation& e) {
       f = zero_first_variable();
       f.eps = 0.0;
       // Iteration 1 runs its E-step from the caller's factor; the test before iteration 2 fails
       // and reports the change of iteration 1, which a call limited to one iteration returns.
       FitFixture one = f;
       one.max_iter = 1;
       call_em(one);
       e.max_iter = 1;
       e.eps = kBigValue;
       e.work0 = 0.0;
       e.tol = one.tol;
     }},
    {"me_no_iterations_writes_nothing", false,
     [](FitFixture& f, testing::ExitExpectation& e) {
       f.max_iter = -3;
       e.max_iter = -3;
       e.untouched_z = true;
       e.untouched_parameters = true;
       e.untouched_work = true;
       e.tol = f.tol;
       e.eps = f.eps;
     }},
    {"me_first_m_step_fails_test", false,
     [](FitFixture& f, testing::ExitExpectation& e) {
       f = zero_first_variable();
       f.z = testing::clustered_data(90, 3, 3, 5).indicator();
       f.eps = -1.0;  // counts as 0, and r = 0 still fails
       // z keeps the memberships that fed the failed M-step.
       e.max_iter = 1;
       e.tol = kBigValue;
       e.eps = kBigValue;
       e.untouched_z = true;
     }},
};
void PrintTo(const FitExitCase& c, std::ostream* os) { *os << c.name; }
class EeeFitExit : public ::testing::TestWithParam<FitExitCase> {};
TEST_P(EeeFitExit, WritesTheDocumentedValues) {
  FitFixture f = three_clusters();
  testing::ExitExpectation expected;
  GetParam().prepare(f, expected);
  const FitFixture before = f;
  if (GetParam().em)
    call_em(f);
  else
    call_me(f);
  testing::expect_exit(before, f, expected);
}
INSTANTIATE_TEST_SUITE_P(Table, EeeFitExit, ::testing::ValuesIn(kFitExitCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(EeeFitExit, MeFailureInSecondIterationReportsPreviousChange) {
  // Start from random memberships: the first pooled scatter is nearly the total scatter, which
  // dominates the within-group scatter of later M-steps, and so do its factor's diagonal
  // entries (conditional variances). On data scaled down by 64, 1 + max |U(j,j)| is close to 1
  // and the ratio follows min |U(j,j)|, so it falls from the first M-step to the second. A
  // threshold between the two ratios lets the first pass and the second fail.
  FitFixture start = three_clusters();
  for (double& v : start.x) v /= 64.0;
  start.z = testing::uniform_values(std::size_t(start.n) * start.G, 0.0, 1.0, 53);
  const auto ratio = [](const FitFixture& f) {
    double smallest = kBigValue, largest = 0.0;
    for (int j = 0; j < f.p; ++j) {
      smallest = std::min(smallest, std::abs(f.chol[at(j, j, f.p)]));
      largest = std::max(largest, std::abs(f.chol[at(j, j, f.p)]));
    }
    return smallest / (1.0 + largest);
  };
  FitFixture one = start, two = start;
  one.max_iter = 1;
  call_me(one);
  two.max_iter = 2;
  two.tol = 0.0;
  call_me(two);
  ASSERT_LT(ratio(two), ratio(one)) << "fixture: the ratio must fall between the M-steps";
  const double root = 0.5 * (ratio(one) + ratio(two));

  FitFixture f = start;
  f.eps = root * root;
  f.tol = 0.0;
  call_me(f);
  EXPECT_EQ(f.max_iter, 2);
  EXPECT_EQ(f.eps, kBigValue);
  EXPECT_EQ(f.tol, one.tol);    // the change of iteration 1, the last one computed
  EXPECT_EQ(f.chol, two.chol);  // the factor that failed
}

}  // namespace
}  // namespace zelvar
