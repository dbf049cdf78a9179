// Model VVV through its entry points: per-component densities and memberships against textbook
// computations, the M-step against each component's weighted covariance, slice-by-slice
// factorization failures, EM ascent, ME from the true partition, the identity with EEE when
// G = 1, and every failure exit.
#include "models/vvv.h"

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
  denvvv_(&f.factored, f.x.data(), f.mu.data(), f.chol.data(), &f.n, &f.p, &f.G, f.work.data(),
          &f.eps, f.z.data());
}
void call_es(FitFixture& f) {
  esvvv_(&f.factored, f.x.data(), f.mu.data(), f.chol.data(), f.pro.data(), &f.n, &f.p, &f.G,
         &f.noise_density, f.work.data(), &f.eps, f.z.data());
}
void call_ms(FitFixture& f) {
  msvvv_(f.x.data(), f.z.data(), &f.n, &f.p, &f.G, f.work.data(), f.mu.data(), f.chol.data(),
         f.pro.data());
}
void call_em(FitFixture& f) {
  emvvv_(&f.factored, &f.equal_pro, f.x.data(), &f.n, &f.p, &f.G, &f.noise_density, f.mu.data(),
         f.chol.data(), f.pro.data(), &f.max_iter, &f.tol, &f.eps, f.work.data(), f.z.data());
}
void call_me(FitFixture& f) {
  mevvv_(&f.equal_pro, f.x.data(), &f.n, &f.p, &f.G, &f.noise_density, f.z.data(), &f.max_iter,
         &f.tol, &f.eps, f.mu.data(), f.chol.data(), f.pro.data(), f.work.data());
}

/// G clusters of 30 observations in 3 variables, 10 apart; slice k a random factor of mixed
/// signs with |diag| in [1, 3].
FitFixture clusters(int G = 3, std::uint64_t seed = 7) {
  FitFixture f = testing::fit_fixture(testing::clustered_data(30 * G, 3, G, seed), G);
  for (int k = 0; k < G; ++k) {
    const std::vector<double> u = testing::random_factor(3, seed + 10 + k, true);
    for (int e = 0; e < 9; ++e) f.slice(k)[e] = 2.0 * u[e];
  }
  return f;
}

/// Slice k replaced by Sigma_k = U_k'U_k in both triangles (for factored = 0).
void store_covariances(FitFixture& f) {
  for (int k = 0; k < f.slices; ++k) {
    const LongMatrix sigma = testing::upper_cross_product(f.slice(k), f.p);
    for (int e = 0; e < f.p * f.p; ++e) f.slice(k)[e] = double(sigma[e]);
  }
}

double smallest_ratio(const std::vector<double>& chol, int p, int G) {
  double smallest = kBigValue;
  for (int k = 0; k < G; ++k) {
    double low = kBigValue, high = 0.0;
    for (int j = 0; j < p; ++j) {
      const double d = std::abs(chol[std::size_t(k) * p * p + at(j, j, p)]);
      low = std::min(low, d);
      high = std::max(high, d);
    }
    smallest = std::min(smallest, low / (1.0 + high));
  }
  return smallest;
}

// Well-conditioned factors (cond(U_k) < 10): densities to 1e-12 (1 + |f|), as for EEE.
double density_tolerance(long double expected) {
  return 1e-12 * (1.0 + std::abs(double(expected)));
}

class DenVvv : public ::testing::TestWithParam<int> {};
TEST_P(DenVvv, LogDensitiesAndSmallestRatioMatchTextbook) {
  FitFixture f = clusters();
  const std::vector<double> factors = f.chol;
  const LongMatrix expected = testing::log_density_table(f);
  f.factored = GetParam();
  if (f.factored == 0) store_covariances(f);
  f.eps = 0.0;
  call_den(f);
  for (int i = 0; i < f.n; ++i)
    for (int k = 0; k < f.G; ++k)
      EXPECT_NEAR(f.z[at(i, k, f.n)], double(expected[at(i, k, f.n)]),
                  density_tolerance(expected[at(i, k, f.n)]));
  // |diag| of the factorization reproduces |U_k(j,j)| to a few ulps.
  EXPECT_NEAR(f.eps, smallest_ratio(factors, f.p, f.G), 16 * kEpsilon);
  EXPECT_EQ(f.work[0], 0.0);
}
INSTANTIATE_TEST_SUITE_P(Factored, DenVvv, ::testing::Values(1, 0), [](const auto& info) {
  return info.param ? "given_factors" : "covariances_factored";
});

TEST(DenVvvExit, SingularSliceOrNoComponents) {
  {
    SCOPED_TRACE("one singular slice among several: eps = 0, z untouched");
    FitFixture f = clusters();
    f.slice(1)[at(2, 2, f.p)] = 0.0;
    f.eps = -1.0;
    const FitFixture before = f;
    call_den(f);
    EXPECT_EQ(f.eps, 0.0);
    EXPECT_EQ(f.z, before.z);
  }
  {
    SCOPED_TRACE("G = 0: the smallest ratio starts at BIG");
    FitFixture f = clusters();
    f.G = 0;
    f.eps = 0.5;
    call_den(f);
    EXPECT_EQ(f.eps, kBigValue);
  }
}

// Slice 2 (index 1) is not positive definite; the factorizations run in order and stop there.
// Sigma_2 = diag(4, -1, 1): dpotrf takes the square root 2 of the first pivot, then fails on
// the second leading minor (info = 2).
void make_second_slice_indefinite(FitFixture& f) {
  store_covariances(f);
  const std::vector<double> indefinite{4, 0, 0, 0, -1, 0, 0, 0, 1};
  std::copy(indefinite.begin(), indefinite.end(), f.slice(1));
}
void expect_factored_up_to_second_slice(const FitFixture& before, const FitFixture& after) {
  const LongMatrix back = testing::upper_cross_product(after.chol.data(), after.p);
  const LongMatrix sigma = testing::upper_cross_product(before.chol.data(), before.p);
  LongMatrix given(sigma.size());
  for (std::size_t e = 0; e < given.size(); ++e) given[e] = before.chol[e];
  EXPECT_LE(double(testing::max_difference(back, given)),
            16 * kEpsilon * double(testing::max_magnitude(given)))
      << "slice 1 holds the factor of Sigma_1";
  EXPECT_EQ(after.chol[after.p * after.p], 2.0) << "slice 2 holds the partial factorization";
  for (int k = 2; k < after.G; ++k)
    for (int e = 0; e < after.p * after.p; ++e)
      EXPECT_EQ(after.chol[std::size_t(k) * after.p * after.p + e],
                before.chol[std::size_t(k) * after.p * after.p + e])
          << "slice " << k + 1 << " untouched";
}

TEST(DenVvvExit, FactorizationStopsAtFirstIndefiniteSlice) {
  FitFixture f = clusters(4);
  f.factored = 0;
  make_second_slice_indefinite(f);
  f.eps = 0.25;
  f.z.assign(std::size_t(f.n) * f.G, -123.0);
  const FitFixture before = f;
  call_den(f);
  EXPECT_EQ(f.work[0], kBigValue);
  EXPECT_EQ(f.eps, 0.25);
  EXPECT_EQ(f.z, before.z);
  expect_factored_up_to_second_slice(before, f);
}

TEST(EsVvv, MembershipsWithNoiseMatchTextbook) {
  FitFixture f = clusters();
  f.noise_density = 1e-3;
  f.reset_columns();
  f.pro = {0.3, 0.2, 0.4, 0.1};
  const testing::Posterior expected = testing::fixture_posterior(f);
  store_covariances(f);
  f.factored = 0;
  call_es(f);
  // As for EEE: log terms to 1e-12 (1 + |f|), memberships to 1e-9, the log-likelihood relative.
  for (std::size_t e = 0; e < f.z.size(); ++e) EXPECT_NEAR(f.z[e], expected.z[e], 1e-9);
  EXPECT_NEAR(f.eps, double(expected.log_likelihood),
              1e-9 * std::abs(double(expected.log_likelihood)));
  EXPECT_EQ(f.work[0], 0.0);
}

TEST(EsVvvExit, FailuresLeaveZAndReportStatus) {
  {
    SCOPED_TRACE("slice 2 not positive definite: its info in work(1)");
    FitFixture f = clusters(4);
    f.factored = 0;
    make_second_slice_indefinite(f);
    const FitFixture before = f;
    call_es(f);
    EXPECT_EQ(f.work[0], 2.0);
    EXPECT_EQ(f.eps, kBigValue);
    EXPECT_EQ(f.z, before.z);
    expect_factored_up_to_second_slice(before, f);
  }
  {
    SCOPED_TRACE("smallest ratio not above the root of the threshold");
    FitFixture f = clusters();
    const double r = smallest_ratio(f.chol, f.p, f.G);
    f.eps = r * r * (1.0 + 1e-12);  // its root exceeds r by about 5e-13 relative
    const FitFixture before = f;
    call_es(f);
    EXPECT_EQ(f.work[0], 0.0);
    EXPECT_EQ(f.eps, kBigValue);
    EXPECT_EQ(f.z, before.z);
  }
}

/// Per component, U_k'U_k against W_k / n_k summed in the test; means against weighted means.
void expect_component_factors(const FitFixture& f, const std::vector<double>& z) {
  for (int k = 0; k < f.G; ++k) {
    SCOPED_TRACE("component " + std::to_string(k + 1));
    const testing::WeightedMoments m =
        testing::weighted_moments(f.x, f.n, f.p, z.data() + std::size_t(k) * f.n);
    LongMatrix expected = m.covariance;
    for (long double& v : expected) v /= m.total;
    const LongMatrix actual =
        testing::upper_cross_product(f.chol.data() + std::size_t(k) * f.p * f.p, f.p);
    // Backward-stable rotations: 8 (n + p) eps of the trace (see the scatter-factor test).
    long double trace = 0.0L;
    for (int j = 0; j < f.p; ++j) trace += expected[at(j, j, f.p)];
    EXPECT_LE(double(testing::max_difference(actual, expected)),
              8.0 * (f.n + f.p) * kEpsilon * double(trace));
    // n-term weighted sums of values at most max |x|: 4 n eps max |x|.
    double magnitude = 0.0;
    for (double v : f.x) magnitude = std::max(magnitude, std::abs(v));
    for (int j = 0; j < f.p; ++j)
      EXPECT_NEAR(f.mu[at(j, k, f.p)], double(m.mean[j]), 4.0 * f.n * kEpsilon * magnitude);
  }
}

TEST(MsVvv, EachFactorIsItsComponentsCovariance) {
  FitFixture f = clusters();
  f.z = testing::uniform_values(std::size_t(f.n) * f.G, 0.0, 1.0, 61);
  const std::vector<double> z = f.z;
  f.chol.assign(f.chol.size(), 55.0);  // canaries: lower triangles are left as they were
  call_ms(f);
  expect_component_factors(f, z);
  for (int k = 0; k < f.G; ++k) {
    long double total = 0.0L;
    for (int i = 0; i < f.n; ++i) total += z[at(i, k, f.n)];
    EXPECT_NEAR(f.pro[k], double(total / f.n), 1e-15);
    for (int j = 0; j < f.p; ++j)
      for (int i = j + 1; i < f.p; ++i) EXPECT_EQ(f.slice(k)[at(i, j, f.p)], 55.0);
  }
  EXPECT_EQ(f.z, z);
}

// With noise the divisor of each component stays its own total n_k.
TEST(MeVvv, FirstMStepWithNoiseScalesEachComponentByItsTotal) {
  FitFixture f = clusters();
  f.noise_density = 1e-3;
  f.reset_columns();
  f.z = testing::uniform_values(std::size_t(f.n) * f.columns(), 0.1, 1.0, 63);
  const std::vector<double> z = f.z;
  f.max_iter = 1;
  call_me(f);
  ASSERT_EQ(f.max_iter, 1);
  expect_component_factors(f, z);
}

class EmVvvAscent : public ::testing::TestWithParam<double> {};
TEST_P(EmVvvAscent, LogLikelihoodNeverFalls) {
  FitFixture f = testing::fit_fixture(testing::clustered_data(150, 3, 3, 17, 3.0), 3, 1.0, 2.0);
  f.noise_density = GetParam();
  f.reset_columns();
  testing::expect_em_ascent(f, call_em);
}
INSTANTIATE_TEST_SUITE_P(Noise, EmVvvAscent, ::testing::Values(0.0, 1e-3), [](const auto& info) {
  return info.param > 0 ? "with_noise" : "without_noise";
});

TEST(MeVvv, TruePartitionOfSeparatedDataGivesPerGroupEstimates) {
  // Clusters 40 apart on each of 4 coordinates against standard deviations below 2: as for EEE,
  // the memberships stay exact indicators (every other group lies beyond the exp cut-off).
  const testing::ClusteredData data = testing::clustered_data(150, 4, 3, 19, 40.0);
  FitFixture f = testing::fit_fixture(data, 3);
  f.z = data.indicator();
  const std::vector<double> indicator = f.z;
  f.chol.assign(f.chol.size(), 9.0);  // lower triangles must come back cleared
  f.tol = 1e-12;
  call_me(f);
  ASSERT_NE(f.eps, kBigValue);
  EXPECT_LT(f.max_iter, 100);
  EXPECT_EQ(f.z, indicator);
  expect_component_factors(f, indicator);
  for (int k = 0; k < f.G; ++k) {
    EXPECT_NEAR(f.pro[k], 1.0 / 3.0, 1e-15);
    for (int j = 0; j < f.p; ++j)
      for (int i = j + 1; i < f.p; ++i) EXPECT_EQ(f.slice(k)[at(i, j, f.p)], 0.0);
  }
  FitFixture check = f;
  check.factored = 1;
  check.eps = 0.0;
  call_es(check);
  EXPECT_EQ(check.eps, f.eps);  // the returned log-likelihood belongs to the returned parameters
}

TEST(EmVvv, EqualProportionsWithNoiseStartAtOneOverK) {
  FitFixture f = clusters();
  f.noise_density = 1e-3;
  f.reset_columns();
  f.pro = {0.7, 0.1, 0.1, 0.1};  // replaced by 1/K before the first E-step
  f.equal_pro = 1;
  f.max_iter = 1;
  FitFixture uniform = f;
  uniform.pro.assign(4, 0.25);
  const testing::Posterior first = testing::fixture_posterior(uniform);
  call_em(f);
  for (std::size_t e = 0; e < f.z.size(); ++e) EXPECT_NEAR(f.z[e], first.z[e], 1e-9);
  double noise_total = 0.0;
  for (int i = 0; i < f.n; ++i) noise_total += f.z[at(i, f.G, f.n)];
  EXPECT_EQ(f.pro[f.G], noise_total / f.n);
  for (int k = 0; k < f.G; ++k) EXPECT_EQ(f.pro[k], (1.0 - f.pro[f.G]) / f.G);
}

// With one component VVV and EEE are the same model: the same operations in the same order
// (one factor, scaled by 1/sqrt(n_1), and n_1 = n when every membership is 1), so every output
// agrees to the last bit.
TEST(VvvWithOneComponent, EqualsEee) {
  const testing::ClusteredData data = testing::clustered_data(60, 4, 1, 23);
  FitFixture vvv = testing::fit_fixture(data, 1, 0.3, 1.2);
  vvv.chol = testing::random_factor(4, 24, true);
  {
    SCOPED_TRACE("den");
    FitFixture a = vvv, b = vvv;
    call_den(a);
    deneee_(&b.factored, b.x.data(), b.mu.data(), b.chol.data(), &b.n, &b.p, &b.G, b.work.data(),
            &b.eps, b.z.data());
    EXPECT_EQ(a.z, b.z);
    EXPECT_EQ(a.eps, b.eps);
  }
  {
    SCOPED_TRACE("ms");
    FitFixture a = vvv, b = vvv;
    a.z.assign(a.n, 1.0);
    b.z = a.z;
    b.chol.assign(b.chol.size(), 0.0);
    a.chol = b.chol;
    call_ms(a);
    mseee_(b.x.data(), b.z.data(), &b.n, &b.p, &b.G, b.work.data(), b.mu.data(), b.chol.data(),
           b.pro.data());
    EXPECT_EQ(a.mu, b.mu);
    EXPECT_EQ(a.chol, b.chol);
    EXPECT_EQ(a.pro, b.pro);
  }
  {
    SCOPED_TRACE("em");
    FitFixture a = vvv, b = vvv;
    call_em(a);
    emeee_(&b.factored, &b.equal_pro, b.x.data(), &b.n, &b.p, &b.G, &b.noise_density, b.mu.data(),
           b.chol.data(), b.pro.data(), &b.max_iter, &b.tol, &b.eps, b.work.data(), b.z.data());
    EXPECT_EQ(a.chol, b.chol);
    EXPECT_EQ(a.mu, b.mu);
    EXPECT_EQ(a.eps, b.eps);
    EXPECT_EQ(a.tol, b.tol);
    EXPECT_EQ(a.max_iter, b.max_iter);
  }
  {
    SCOPED_TRACE("me");
    FitFixture a = vvv, b = vvv;
    a.z.assign(a.n, 1.0);
    b.z = a.z;
    call_me(a);
    meeee_(&b.equal_pro, b.x.data(), &b.n, &b.p, &b.G, &b.noise_density, b.z.data(), &b.max_iter,
           &b.tol, &b.eps, b.mu.data(), b.chol.data(), b.pro.data(), b.work.data());
    EXPECT_EQ(a.chol, b.chol);
    EXPECT_EQ(a.eps, b.eps);
    EXPECT_EQ(a.max_iter, b.max_iter);
  }
}

// ---- Failure exits -------------------------------------------------------------------------

/// Clusters 100 apart; the first variable of every observation of component 3 is 0 (and so is
/// that mean). Under the starting factors another cluster's point lies so far from component 3
/// that its membership there is exactly 0 (below the exp cut-off), so component 3's mean of the
/// first variable is exactly 0, its centred rows carry exact zeros there, and its factor gets
/// an exactly zero first diagonal entry.
FitFixture flat_third_component() {
  const testing::ClusteredData data = testing::clustered_data(90, 3, 3, 29, 100.0);
  FitFixture f = testing::fit_fixture(data, 3, 0.2, 1.5);
  for (int i = 0; i < f.n; ++i)
    if (data.labels[i] == 2) f.x[at(i, 0, f.n)] = 0.0;
  f.mu[at(0, 2, f.p)] = 0.0;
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
       f.factored = 0;
       e.max_iter = 0;
       e.tol = f.tol;
       e.eps = f.eps;
       e.untouched_z = e.untouched_parameters = e.untouched_work = true;
     }},
    {"em_slices_two_and_four_not_positive_definite", true,
     [](FitFixture& f, testing::ExitExpectation& e) {
       f = clusters(4);
       store_covariances(f);
       // diag(1, -1, 1) fails at order 2, diag(1, 1, -1) at order 3: work(1) = 3, the last one.
       const std::vector<double> two{1, 0, 0, 0, -1, 0, 0, 0, 1}, four{1, 0, 0, 0, 1, 0, 0, 0, -1};
       std::copy(two.begin(), two.end(), f.slice(1));
       std::copy(four.begin(), four.end(), f.slice(3));
       f.factored = 0;
       e.max_iter = -1;
       e.tol = e.eps = kBigValue;
       e.work0 = 3.0;
       e.untouched_z = true;
     }},
    {"em_starting_factors_fail_test", true,
     [](FitFixture& f, testing::ExitExpectation& e) {
       f.slice(2)[at(1, 1, f.p)] = 0.0;
       e.max_iter = 0;
       e.tol = e.eps = kBigValue;
       e.work0 = 0.0;
       e.untouched_z = true;
     }},
    {"em_component_flattened_by_first_m_step", true,
     [](FitFixture& f, testing::ExitExpectation& e) {
       f = flat_third_component();
       // The test before iteration 2 fails and reports the change of iteration 1.
       FitFixture one = f;
       one.max_iter = 1;
       call_em(one);
       e.max_iter = 1;
       e.tol = one.tol;
       e.eps = kBigValue;
       e.work0 = 0.0;
     }},
    {"me_no_iterations_writes_nothing", false,
     [](FitFixture& f, testing::ExitExpectation& e) {
       f.max_iter = -1;
       e.max_iter = -1;
       e.tol = f.tol;
       e.eps = f.eps;
       e.untouched_z = e.untouched_parameters = e.untouched_work = true;
     }},
    {"me_first_m_step_flat_component", false,
     [](FitFixture& f, testing::ExitExpectation& e) {
       f = flat_third_component();
       f.z = testing::clustered_data(90, 3, 3, 29, 100.0).indicator();
       e.max_iter = 1;
       e.tol = e.eps = kBigValue;
       e.untouched_z = true;  // the memberships that fed the failed M-step
     }},
};
void PrintTo(const FitExitCase& c, std::ostream* os) { *os << c.name; }
class VvvFitExit : public ::testing::TestWithParam<FitExitCase> {};
TEST_P(VvvFitExit, WritesTheDocumentedValues) {
  FitFixture f = clusters();
  testing::ExitExpectation expected;
  GetParam().prepare(f, expected);
  const FitFixture before = f;
  if (GetParam().em) {
    call_em(f);
  } else {
    call_me(f);
  }
  testing::expect_exit(before, f, expected);
}
INSTANTIATE_TEST_SUITE_P(Table, VvvFitExit, ::testing::ValuesIn(kFitExitCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(VvvFitExit, EmProcessesEverySliceBeforeReportingFailure) {
  FitFixture f = clusters(4);
  const FitFixture factors = f;
  store_covariances(f);
  const std::vector<double> two{1, 0, 0, 0, -1, 0, 0, 0, 1}, four{1, 0, 0, 0, 1, 0, 0, 0, -1};
  std::copy(two.begin(), two.end(), f.slice(1));
  std::copy(four.begin(), four.end(), f.slice(3));
  f.factored = 0;
  call_em(f);
  // Slices 1 and 3 were factored although slice 2 had failed before slice 3.
  for (int k : {0, 2}) {
    const LongMatrix back = testing::upper_cross_product(f.slice(k), f.p);
    const LongMatrix sigma =
        testing::upper_cross_product(factors.chol.data() + std::size_t(k) * f.p * f.p, f.p);
    EXPECT_LE(double(testing::max_difference(back, sigma)),
              16 * kEpsilon * double(testing::max_magnitude(sigma)))
        << "slice " << k + 1;
  }
}

TEST(VvvFitExit, MeWithNoiseRefillsNoiseColumnBeforeFailing) {
  FitFixture f = flat_third_component();
  f.noise_density = 1e-4;
  f.reset_columns();
  const std::vector<double> indicator = testing::clustered_data(90, 3, 3, 29, 100.0).indicator();
  std::copy(indicator.begin(), indicator.end(), f.z.begin());
  for (int i = 0; i < f.n; ++i) f.z[at(i, f.G, f.n)] = 0.0;
  const FitFixture before = f;
  call_me(f);
  EXPECT_EQ(f.eps, kBigValue);
  EXPECT_EQ(f.max_iter, 1);
  for (int i = 0; i < f.n; ++i) {
    for (int k = 0; k < f.G; ++k) EXPECT_EQ(f.z[at(i, k, f.n)], before.z[at(i, k, f.n)]);
    EXPECT_EQ(f.z[at(i, f.G, f.n)], std::log(1e-4));
  }
}

}  // namespace
}  // namespace zelvar
