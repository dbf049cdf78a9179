// Value-parameterized test patterns shared by the ellipsoidal models: each model is one row
// (EllipsoidalModel: its five entry points on a FitFixture, the covariance its parameters stand
// for, and the rules its entry points state), and each property is one body, instantiated by the
// model's test program with its row (the pattern of support/diagonal_suites.h):
//   EllipsoidalDensities    den against Gaussian elimination on the formed covariances, from
//                           factors or from covariances factored in place
//   EllipsoidalDensityExit  den's conditioning and factorization exits
//   EllipsoidalEStep        es against long-double log-sum-exp, with and without noise
//   EllipsoidalEStepExit    es's factorization, conditioning and empty-data exits
//   EllipsoidalMStep        ms against weighted covariances summed in the test, by the ms rule
//   EllipsoidalFits         the first M-step's divisors, EM ascent, ME from the true partition,
//                           the equal-proportion rules
//   EllipsoidalFitExit      every exit of em/me with the values it must write
// A model whose parameters are not upper-triangular factors (EEV, VEV) gives its own
// `covariance` and `expected_covariance`; the bodies only compare covariances.
#ifndef ZELVAR_TESTS_SUPPORT_ELLIPSOIDAL_SUITES_H
#define ZELVAR_TESTS_SUPPORT_ELLIPSOIDAL_SUITES_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "support/ascent.h"
#include "support/data.h"
#include "support/ellipsoidal_fixture.h"
#include "support/ellipsoidal_oracle.h"

namespace zelvar::testing::ellipsoidal {

constexpr double kBigValue = std::numeric_limits<double>::max();
constexpr double kEpsilon = std::numeric_limits<double>::epsilon();

/// Which divisor rule an M-step's covariances follow.
enum class Step { OnItsOwn, InAFit };

/// One ellipsoidal model as the suites see it.
struct EllipsoidalModel {
  const char* name;
  bool per_component;  // one factor per component (VVV) or one common factor (EEE)
  void (*den)(FitFixture&);
  void (*es)(FitFixture&);
  void (*ms)(FitFixture&);
  void (*em)(FitFixture&);
  void (*me)(FitFixture&);
  /// Sigma_k as the fixture's parameters give it.
  LongMatrix (*covariance)(const FitFixture&, int k);
  /// Sigma_k of the maximum-likelihood step from memberships z (n by K), by the rule of `step`.
  LongMatrix (*expected_covariance)(const FitFixture&, const std::vector<double>& z, int k,
                                    Step step);
  // The rules the entry points state:
  bool em_equal_setup_all_columns;  // em: 1/K on all K entries (else 1/G, only without noise)
  int start_up_failure_iterations;  // em's max_iter after a failed start-up factorization;
                                    // kLimitAsGiven: the caller's limit
  bool ms_clears_lower_triangle;    // ms writes zeros below the diagonal (else leaves it)
};
inline constexpr int kLimitAsGiven = -1000;
inline void PrintTo(const EllipsoidalModel* m, std::ostream* os) { *os << m->name; }
inline std::string model_name(const ::testing::TestParamInfo<const EllipsoidalModel*>& info) {
  return info.param->name;
}

// ---- Rows of the factor models --------------------------------------------------------------

/// Sigma_k = U'U from slice k (one slice: the common factor).
inline LongMatrix factor_covariance(const FitFixture& f, int k) {
  return upper_cross_product(f.chol.data() + std::size_t(f.slices == 1 ? 0 : k) * f.p * f.p, f.p);
}
/// The weighted scatter W_k of component k about its weighted mean, and its total n_k.
inline WeightedMoments component_moments(const FitFixture& f, const std::vector<double>& z, int k) {
  return weighted_moments(f.x, f.n, f.p, z.data() + std::size_t(k) * f.n);
}
/// EEE: (W_1 + ... + W_G) / N with N = n_1 + ... + n_G on its own and with noise in a fit, n in
/// a fit without noise.
inline LongMatrix pooled_covariance(const FitFixture& f, const std::vector<double>& z, int,
                                    Step step) {
  LongMatrix scatter(std::size_t(f.p) * f.p, 0.0L);
  long double total = 0.0L;
  for (int k = 0; k < f.G; ++k) {
    const WeightedMoments m = component_moments(f, z, k);
    for (std::size_t e = 0; e < scatter.size(); ++e) scatter[e] += m.covariance[e];
    total += m.total;
  }
  const long double divisor =
      step == Step::InAFit && !(f.noise_density > 0.0) ? (long double)f.n : total;
  for (long double& v : scatter) v /= divisor;
  return scatter;
}
/// VVV: W_k / n_k, always.
inline LongMatrix component_covariance(const FitFixture& f, const std::vector<double>& z, int k,
                                       Step) {
  const WeightedMoments m = component_moments(f, z, k);
  LongMatrix c = m.covariance;
  for (long double& v : c) v /= m.total;
  return c;
}

// ---- Fixtures -------------------------------------------------------------------------------

/// G clusters of 30 observations in 3 variables, 10 apart; every slice a random factor of mixed
/// signs with |diag| in [1, 3] (cond(U) < 10); proportions (1, 2, ..., G) / sum.
inline FitFixture model_fixture(const EllipsoidalModel& model, int G = 3, std::uint64_t seed = 7) {
  FitFixture f = fit_fixture(clustered_data(30 * G, 3, G, seed), model.per_component ? G : 1);
  for (int k = 0; k < f.slices; ++k) {
    const std::vector<double> u = random_factor(3, seed + 10 + k, true);
    for (int e = 0; e < 9; ++e) f.slice(k)[e] = 2.0 * u[e];
  }
  for (int k = 0; k < G; ++k) f.pro[k] = (1.0 + k) / (G * (G + 1) / 2.0);
  return f;
}
/// Every slice replaced by Sigma_k = U_k'U_k in both triangles (for factored = 0).
inline void store_covariances(FitFixture& f) {
  for (int k = 0; k < f.slices; ++k) {
    const LongMatrix sigma = upper_cross_product(f.slice(k), f.p);
    for (int e = 0; e < f.p * f.p; ++e) f.slice(k)[e] = double(sigma[e]);
  }
}
/// The slice a one-slice change goes to: the common factor, or the second of several.
inline int probe_slice(const FitFixture& f) { return f.slices > 1 ? 1 : 0; }
inline void set_slice(FitFixture& f, int k, const std::vector<double>& values) {
  std::copy(values.begin(), values.end(), f.slice(k));
}
/// min_k r(U_k), r = min |U(j,j)| / (1 + max |U(j,j)|), over the slices.
inline double smallest_ratio(const FitFixture& f) {
  double smallest = kBigValue;
  for (int k = 0; k < f.slices; ++k) {
    double low = kBigValue, high = 0.0;
    for (int j = 0; j < f.p; ++j) {
      const double d = std::abs(f.chol[std::size_t(k) * f.p * f.p + at(j, j, f.p)]);
      low = std::min(low, d);
      high = std::max(high, d);
    }
    smallest = std::min(smallest, low / (1.0 + high));
  }
  return smallest;
}
/// The first variable is 0 for every observation (and in every mean): every mean of it is
/// exactly 0, every centred row has an exact 0 there, and the rotations keep each factor's first
/// column exactly 0, so the first M-step's factors have r = 0.
inline FitFixture zero_first_variable(const EllipsoidalModel& model) {
  FitFixture f = model_fixture(model);
  for (int i = 0; i < f.n; ++i) f.x[at(i, 0, f.n)] = 0.0;
  for (int k = 0; k < f.G; ++k) f.mu[at(0, k, f.p)] = 0.0;
  return f;
}

// Densities of well-conditioned factors (cond(U) < 10) lose about p cond(U) eps relative to the
// squared distance: 1e-12 (1 + |f|) is ample.
inline double density_tolerance(long double expected) {
  return 1e-12 * (1.0 + std::abs(double(expected)));
}
/// The textbook table of the fixture's parameters through the model's covariances.
inline LongMatrix model_log_densities(const EllipsoidalModel& model, const FitFixture& f) {
  LongMatrix table(std::size_t(f.n) * f.columns(), 0.0L);
  for (int k = 0; k < f.G; ++k) {
    const LongMatrix sigma = model.covariance(f, k);
    for (int i = 0; i < f.n; ++i)
      table[at(i, k, f.n)] = row_log_density(f.x, f.n, i, f.mu, k, sigma);
  }
  if (f.noise_density > 0.0)
    for (int i = 0; i < f.n; ++i) table[at(i, f.G, f.n)] = std::log((long double)f.noise_density);
  return table;
}
inline Posterior model_posterior(const EllipsoidalModel& model, const FitFixture& f) {
  return mixture_posterior(model_log_densities(model, f), f.n, f.pro);
}

/// Every component's covariance and mean against the step of `step` from memberships z.
/// Rotations are backward stable (see the scatter-factor test): 8 (n + p) eps of the trace;
/// means are n-term weighted sums of values at most max |x|: 4 n eps max |x|.
inline void expect_step_of(const EllipsoidalModel& model, const FitFixture& f,
                           const std::vector<double>& z, Step step) {
  double magnitude = 0.0;
  for (double v : f.x) magnitude = std::max(magnitude, std::abs(v));
  for (int k = 0; k < f.G; ++k) {
    SCOPED_TRACE("component " + std::to_string(k + 1));
    const LongMatrix expected = model.expected_covariance(f, z, k, step);
    long double trace = 0.0L;
    for (int j = 0; j < f.p; ++j) trace += expected[at(j, j, f.p)];
    EXPECT_LE(double(max_difference(model.covariance(f, k), expected)),
              8.0 * (f.n + f.p) * kEpsilon * double(trace));
    const WeightedMoments m = component_moments(f, z, k);
    for (int j = 0; j < f.p; ++j)
      EXPECT_NEAR(f.mu[at(j, k, f.p)], double(m.mean[j]), 4.0 * f.n * kEpsilon * magnitude);
  }
}

// ---- Log densities --------------------------------------------------------------------------

class EllipsoidalDensities : public ::testing::TestWithParam<const EllipsoidalModel*> {};

TEST_P(EllipsoidalDensities, MatchTextbookFromFactorsOrCovariances) {
  const EllipsoidalModel& model = *GetParam();
  for (const int factored : {1, 0}) {
    SCOPED_TRACE(factored ? "factors given" : "covariances factored in place");
    FitFixture f = model_fixture(model);
    const FitFixture given = f;
    const LongMatrix expected = model_log_densities(model, f);
    if (factored == 0) store_covariances(f);
    const std::vector<double> covariances = f.chol;
    f.factored = factored;
    f.eps = -1.0;
    f.z.assign(std::size_t(f.n) * f.G, -123.0);
    model.den(f);
    for (int i = 0; i < f.n; ++i)
      for (int k = 0; k < f.G; ++k)
        EXPECT_NEAR(f.z[at(i, k, f.n)], double(expected[at(i, k, f.n)]),
                    density_tolerance(expected[at(i, k, f.n)]));
    // The smallest ratio from the magnitudes of the given factors' diagonals, whatever their
    // signs; a factorization reproduces |U(j,j)| to a few ulps.
    EXPECT_NEAR(f.eps, smallest_ratio(given), 16 * kEpsilon);
    EXPECT_EQ(f.work[0], 0.0);
    if (factored == 0) {
      for (int k = 0; k < f.slices; ++k)
        for (int j = 0; j < f.p; ++j)
          for (int i = j + 1; i < f.p; ++i)
            EXPECT_EQ(f.slice(k)[at(i, j, f.p)],
                      covariances[std::size_t(k) * f.p * f.p + at(i, j, f.p)])
                << "lower triangle kept";
    }
  }
}

/// One exit of den: the matrix put into the probe slice (every other slice a well-conditioned
/// factor, or its covariance when factored = 0), the threshold, and what must come back.
struct DensityExitCase {
  const char* name;
  int factored;
  std::vector<double> slice;  // 3 by 3
  double threshold;
  std::optional<double> eps;    // expected eps; empty: unchanged
  std::optional<double> work0;  // expected work(1); empty: work untouched
};
inline void PrintTo(const DensityExitCase& c, std::ostream* os) { *os << c.name; }
/// The exits every factor model shares. The other slices' ratios are at least 1 / (1 + 3).
inline const DensityExitCase kDensityExitCases[] = {
    // A zero on the diagonal gives r = 0, which no threshold passes; eps reports it.
    {"zero_diagonal_negative_threshold", 1, {1, 0, 0, 0.5, 0, 0, 0.2, 0.3, 2}, -1.0, 0.0, {}},
    {"zero_diagonal_zero_threshold", 1, {1, 0, 0, 0.5, 0, 0, 0.2, 0.3, 2}, 0.0, 0.0, {}},
    {"zero_diagonal_positive_threshold", 1, {1, 0, 0, 0.5, 0, 0, 0.2, 0.3, 2}, 0.3, 0.0, {}},
    // diag(0.25, -1, 1): r = 0.25 / 2 = 0.125 = sqrt(0.015625) exactly; the test is strict.
    {"ratio_equal_to_root_of_threshold",
     1,
     {0.25, 0, 0, 0.1, -1, 0, 0.2, 0.3, 1},
     0.015625,
     0.125,
     {}},
    // Leading minor of order 2 not positive: dpotrf fails, eps and z stay as they were.
    {"covariance_not_positive_definite", 0, {1, 0, 0, 0, -1, 0, 0, 0, 1}, 0.0, {}, kBigValue},
    // factored = 0 and ill-conditioned: Sigma = diag(1/64, 1, 1) has r = 0.125 / 2 = 0.0625;
    // the successful factorizations already set work(1) = 0.
    {"factored_then_ill_conditioned",
     0,
     {0.015625, 0, 0, 0, 1, 0, 0, 0, 1},
     0.00390625,
     0.0625,
     0.0},
};
class EllipsoidalDensityExit
    : public ::testing::TestWithParam<std::tuple<const EllipsoidalModel*, DensityExitCase>> {};

TEST_P(EllipsoidalDensityExit, LeavesZAndReportsTheRatio) {
  const EllipsoidalModel& model = *std::get<0>(GetParam());
  const DensityExitCase& c = std::get<1>(GetParam());
  FitFixture f = model_fixture(model);
  if (c.factored == 0) store_covariances(f);
  set_slice(f, probe_slice(f), c.slice);
  f.z.assign(std::size_t(f.n) * f.G, -123.0);
  f.factored = c.factored;
  f.eps = c.threshold;
  const FitFixture before = f;
  model.den(f);
  EXPECT_EQ(f.eps, c.eps ? *c.eps : before.eps);
  if (c.work0) {
    EXPECT_EQ(f.work[0], *c.work0);
  } else {
    EXPECT_EQ(f.work, before.work);
  }
  EXPECT_EQ(f.z, before.z);
}
inline std::string density_exit_name(
    const ::testing::TestParamInfo<std::tuple<const EllipsoidalModel*, DensityExitCase>>& info) {
  return std::string(std::get<0>(info.param)->name) + "_" + std::get<1>(info.param).name;
}

// ---- E-steps --------------------------------------------------------------------------------

class EllipsoidalEStep : public ::testing::TestWithParam<const EllipsoidalModel*> {};

TEST_P(EllipsoidalEStep, MembershipsAndLogLikelihoodMatchTextbook) {
  const EllipsoidalModel& model = *GetParam();
  struct Case {
    const char* name;
    int factored;
    double noise_density;
  };
  for (const Case c : {Case{"factors given", 1, 0.0}, Case{"covariances factored", 0, 0.0},
                       Case{"noise component, covariances factored", 0, 1e-3}}) {
    SCOPED_TRACE(c.name);
    FitFixture f = model_fixture(model);
    f.noise_density = c.noise_density;
    f.reset_columns();
    f.pro = c.noise_density > 0.0 ? std::vector<double>{0.2, 0.4, 0.3, 0.1}
                                  : std::vector<double>{0.2, 0.5, 0.3};
    const FitFixture given = f;
    const Posterior expected = model_posterior(model, f);
    if (c.factored == 0) store_covariances(f);
    f.factored = c.factored;
    model.es(f);
    // Log terms agree to 1e-12 (1 + |f|) with |f| below ~1e3 here, and a membership moves by
    // at most its own value times that: 1e-9 absolute. The log-likelihood sums 90 such rows.
    for (std::size_t e = 0; e < f.z.size(); ++e) EXPECT_NEAR(f.z[e], expected.z[e], 1e-9);
    EXPECT_NEAR(f.eps, double(expected.log_likelihood),
                1e-9 * std::abs(double(expected.log_likelihood)));
    EXPECT_EQ(f.work[0], 0.0);
    if (c.factored == 0) {
      // The factorization left a factor of each Sigma_k in the upper triangle (signs
      // positive), and Sigma_k's own lower triangle.
      for (int k = 0; k < f.slices; ++k) {
        const LongMatrix back = upper_cross_product(f.slice(k), f.p);
        const LongMatrix sigma = model.covariance(given, k);
        EXPECT_LE(double(max_difference(back, sigma)),
                  16 * kEpsilon * double(max_magnitude(sigma)));
        for (int j = 0; j < f.p; ++j)
          for (int i = j + 1; i < f.p; ++i)
            EXPECT_EQ(f.slice(k)[at(i, j, f.p)], double(sigma[at(i, j, f.p)]));
      }
    }
  }
}

class EllipsoidalEStepExit : public ::testing::TestWithParam<const EllipsoidalModel*> {};

TEST_P(EllipsoidalEStepExit, FailuresLeaveZAndReportStatus) {
  const EllipsoidalModel& model = *GetParam();
  {
    SCOPED_TRACE("covariance not positive definite: LAPACK's info in work(1)");
    FitFixture f = model_fixture(model);
    store_covariances(f);
    set_slice(f, probe_slice(f), {1, 0, 0, 0, 1, 0, 0, 0, -2});  // order 3 fails: info = 3
    f.factored = 0;
    const FitFixture before = f;
    model.es(f);
    EXPECT_EQ(f.work[0], 3.0);
    EXPECT_EQ(f.eps, kBigValue);
    EXPECT_EQ(f.z, before.z);
  }
  for (const double factor : {1.0 + 1e-12, -1.0}) {
    SCOPED_TRACE(factor > 0 ? "smallest ratio just below the root of the threshold"
                            : "threshold 1, above every ratio min / (1 + max) < 1");
    FitFixture f = model_fixture(model);
    const double r = smallest_ratio(f);
    f.eps = factor > 0 ? r * r * factor : 1.0;  // its root exceeds r by about 5e-13 relative
    const FitFixture before = f;
    model.es(f);
    EXPECT_EQ(f.work[0], 0.0);
    EXPECT_EQ(f.eps, kBigValue);
    EXPECT_EQ(f.z, before.z);
  }
  {
    SCOPED_TRACE("no observations: log-likelihood 0");
    FitFixture f = model_fixture(model);
    f.n = 0;
    f.eps = 5.0e-3;
    model.es(f);
    EXPECT_EQ(f.eps, 0.0);
    EXPECT_EQ(f.work[0], 0.0);
  }
}

// ---- M-steps --------------------------------------------------------------------------------

class EllipsoidalMStep : public ::testing::TestWithParam<const EllipsoidalModel*> {};

TEST_P(EllipsoidalMStep, FactorsAreTheWeightedCovariancesOfTheMemberships) {
  const EllipsoidalModel& model = *GetParam();
  for (const int G : {3, 1}) {
    SCOPED_TRACE(G == 3 ? "memberships whose rows do not sum to 1" : "one component, all in it");
    FitFixture f = model_fixture(model, G, 41);
    f.z = G == 1 ? std::vector<double>(f.n, 1.0)
                 : uniform_values(std::size_t(f.n) * f.G, 0.0, 1.0, 41);
    f.chol.assign(f.chol.size(), 55.0);  // canaries below the diagonal
    const std::vector<double> z = f.z;
    model.ms(f);
    expect_step_of(model, f, z, Step::OnItsOwn);
    for (int k = 0; k < f.G; ++k) {
      long double total = 0.0L;
      for (int i = 0; i < f.n; ++i) total += z[at(i, k, f.n)];
      // An n-term sum of values in [0, 1], over n.
      EXPECT_NEAR(f.pro[k], double(total / f.n), 1e-15);
    }
    for (int k = 0; k < f.slices; ++k)
      for (int j = 0; j < f.p; ++j)
        for (int i = j + 1; i < f.p; ++i)
          EXPECT_EQ(f.slice(k)[at(i, j, f.p)], model.ms_clears_lower_triangle ? 0.0 : 55.0);
    EXPECT_EQ(f.z, z);
  }
}

// ---- Fits -----------------------------------------------------------------------------------

class EllipsoidalFits : public ::testing::TestWithParam<const EllipsoidalModel*> {};

// The divisors of the fits' first M-step: the model's fit rule, whose memberships differ from
// the ms rule without noise when the first ME memberships' rows do not sum to 1.
TEST_P(EllipsoidalFits, FirstMStepFollowsTheFitRule) {
  const EllipsoidalModel& model = *GetParam();
  for (const bool em : {true, false}) {
    for (const double noise : {0.0, 2e-3}) {
      SCOPED_TRACE(std::string(em ? "em" : "me") + (noise > 0 ? " with noise" : ""));
      FitFixture f = model_fixture(model);
      f.noise_density = noise;
      f.reset_columns();
      f.max_iter = 1;
      std::vector<double> fed;  // the memberships that fed the M-step
      if (em) {
        model.em(f);
        fed = f.z;
      } else {
        f.z = uniform_values(std::size_t(f.n) * f.columns(), 0.1, 1.0, 47);
        for (int i = 0; i < f.n; ++i) {
          double row = 0.0;
          for (int k = 0; k < f.columns(); ++k) row += f.z[at(i, k, f.n)];
          // Without noise the rows sum to 0.7, with noise to 1.
          const double target = noise > 0.0 ? 1.0 : 0.7;
          for (int k = 0; k < f.columns(); ++k) f.z[at(i, k, f.n)] *= target / row;
        }
        fed = f.z;
        model.me(f);
      }
      ASSERT_EQ(f.max_iter, 1);
      ASSERT_NE(f.eps, kBigValue);
      expect_step_of(model, f, fed, Step::InAFit);
    }
  }
}

TEST_P(EllipsoidalFits, EmLogLikelihoodNeverFalls) {
  const EllipsoidalModel& model = *GetParam();
  for (const double noise : {0.0, 1e-3}) {
    SCOPED_TRACE(noise > 0 ? "with noise" : "without noise");
    // Overlapping clusters (separation 2) and a poor start, so the fit moves for many
    // iterations; one-iteration calls in a row, each from the last one's estimates.
    FitFixture f =
        fit_fixture(clustered_data(120, 3, 3, 11, 2.0), model.per_component ? 3 : 1, 1.5, 3.0);
    f.noise_density = noise;
    f.reset_columns();
    // 1e-10 relative covers sums of a few hundred terms of size ~10.
    expect_log_likelihood_ascent(40, 1e-10, [&](int) -> std::optional<double> {
      f.max_iter = 1;
      f.tol = 0.0;
      f.eps = 0.0;
      model.em(f);
      EXPECT_EQ(f.max_iter, 1);
      return f.eps;
    });
  }
}

TEST_P(EllipsoidalFits, MeFromTheTruePartitionGivesPerGroupEstimates) {
  const EllipsoidalModel& model = *GetParam();
  // Clusters 40 apart on each of 4 coordinates against standard deviations below 2: a point's
  // log density under another group is lower by about 4 (40 / 2)^2 / 2 > 708, beyond the exp
  // cut-off, so the memberships stay exact indicators.
  const ClusteredData data = clustered_data(150, 4, 3, 13, 40.0);
  FitFixture f = fit_fixture(data, model.per_component ? 3 : 1);
  f.z = data.indicator();
  const std::vector<double> indicator = f.z;
  f.chol.assign(f.chol.size(), 9.0);  // lower triangles must come back cleared
  f.tol = 1e-12;
  model.me(f);
  ASSERT_NE(f.eps, kBigValue);
  EXPECT_LT(f.max_iter, 100);
  EXPECT_LE(f.tol, 1e-12);
  EXPECT_EQ(f.z, indicator);
  expect_step_of(model, f, indicator, Step::InAFit);
  for (int k = 0; k < f.G; ++k) EXPECT_NEAR(f.pro[k], 50.0 / 150.0, 1e-15);
  for (int k = 0; k < f.slices; ++k)
    for (int j = 0; j < f.p; ++j)
      for (int i = j + 1; i < f.p; ++i) EXPECT_EQ(f.slice(k)[at(i, j, f.p)], 0.0);

  // The returned log-likelihood and memberships belong to the returned parameters.
  FitFixture check = f;
  check.factored = 1;
  check.eps = 0.0;
  model.es(check);
  EXPECT_EQ(check.eps, f.eps);
  EXPECT_EQ(check.z, f.z);
}

TEST_P(EllipsoidalFits, EqualProportionsFollowTheEntryPointsRules) {
  const EllipsoidalModel& model = *GetParam();
  {
    SCOPED_TRACE("em without noise: 1/G throughout");
    FitFixture f = model_fixture(model);
    f.equal_pro = 2;  // any nonzero value
    f.max_iter = 5;
    model.em(f);
    for (int k = 0; k < f.G; ++k) EXPECT_EQ(f.pro[k], 1.0 / 3.0);
  }
  {
    SCOPED_TRACE("em with noise: 1/K or the caller's proportions, then (1 - pro(K)) / G");
    FitFixture f = model_fixture(model);
    f.noise_density = 1e-3;
    f.reset_columns();
    f.pro = {0.7, 0.1, 0.1, 0.1};
    f.equal_pro = 1;
    f.max_iter = 1;
    FitFixture first = f;
    if (model.em_equal_setup_all_columns) first.pro.assign(4, 0.25);
    const Posterior expected = model_posterior(model, first);
    model.em(f);
    for (std::size_t e = 0; e < f.z.size(); ++e) EXPECT_NEAR(f.z[e], expected.z[e], 1e-9);
    double noise_total = 0.0;
    for (int i = 0; i < f.n; ++i) noise_total += f.z[at(i, f.G, f.n)];
    EXPECT_EQ(f.pro[f.G], noise_total / f.n);
    for (int k = 0; k < f.G; ++k) EXPECT_EQ(f.pro[k], (1.0 - f.pro[f.G]) / f.G);
  }
  {
    SCOPED_TRACE("me without noise: 1/G");
    FitFixture f = model_fixture(model);
    f.z = clustered_data(90, 3, 3, 7).indicator();
    f.equal_pro = 1;
    f.pro.assign(3, 0.0);
    model.me(f);
    for (int k = 0; k < f.G; ++k) EXPECT_EQ(f.pro[k], 1.0 / 3.0);
  }
}

TEST_P(EllipsoidalFits, EmOneIterationReportsTheChangeFromHalfBig) {
  const EllipsoidalModel& model = *GetParam();
  FitFixture f = model_fixture(model);
  f.max_iter = 1;
  f.tol = -1.0;  // counts as 0
  f.eps = -1.0;
  const Posterior expected = model_posterior(model, f);
  model.em(f);
  EXPECT_EQ(f.max_iter, 1);
  EXPECT_NEAR(f.eps, double(expected.log_likelihood), 1e-9 * std::abs(f.eps));
  EXPECT_EQ(f.tol, first_relative_change(f.eps));
  EXPECT_EQ(f.work[0], 0.0);
}

// ---- Exits of the fits ----------------------------------------------------------------------

/// One exit of an em or me call: `prepare` builds the fixture from the model's and states what
/// must come back.
struct FitExitCase {
  const char* name;
  bool em;
  void (*prepare)(const EllipsoidalModel&, FitFixture&, ExitExpectation&);
};
inline void PrintTo(const FitExitCase& c, std::ostream* os) { *os << c.name; }
/// The exits every factor model shares.
/// em's test before iteration 2 fails: the exit reports iteration 1 and its change, which a
/// call limited to one iteration returns, with eps BIG and 0 in work(1).
inline void expect_failure_before_second_iteration(const EllipsoidalModel& model,
                                                   const FitFixture& f, ExitExpectation& e) {
  FitFixture one = f;
  one.max_iter = 1;
  model.em(one);
  e.max_iter = 1;
  e.tol = one.tol;
  e.eps = kBigValue;
  e.work0 = 0.0;
}
inline const FitExitCase kFitExitCases[] = {
    {"em_no_iterations_writes_nothing", true,
     [](const EllipsoidalModel&, FitFixture& f, ExitExpectation& e) {
       f.max_iter = 0;
       f.factored = 0;  // not even the factorization runs
       e.max_iter = 0;
       e.tol = f.tol;
       e.eps = f.eps;
       e.untouched_z = e.untouched_parameters = e.untouched_work = true;
     }},
    {"em_covariance_not_positive_definite", true,
     [](const EllipsoidalModel& model, FitFixture& f, ExitExpectation& e) {
       store_covariances(f);
       set_slice(f, probe_slice(f), {1, 0, 0, 0, -1, 0, 0, 0, 1});  // fails at order 2
       f.factored = 0;
       f.max_iter = 17;
       e.max_iter = model.start_up_failure_iterations == kLimitAsGiven
                        ? 17
                        : model.start_up_failure_iterations;
       e.tol = e.eps = kBigValue;
       e.work0 = 2.0;
       e.untouched_z = true;
     }},
    {"em_starting_factors_fail_test", true,
     [](const EllipsoidalModel&, FitFixture& f, ExitExpectation& e) {
       f.slice(probe_slice(f))[at(1, 1, f.p)] = 0.0;
       e.max_iter = 0;
       e.tol = e.eps = kBigValue;
       e.work0 = 0.0;
       e.untouched_z = true;
     }},
    {"em_factors_of_first_m_step_fail_test", true,
     [](const EllipsoidalModel& model, FitFixture& f, ExitExpectation& e) {
       f = zero_first_variable(model);
       // Iteration 1 runs its E-step from the caller's factors.
       expect_failure_before_second_iteration(model, f, e);
     }},
    {"me_no_iterations_writes_nothing", false,
     [](const EllipsoidalModel&, FitFixture& f, ExitExpectation& e) {
       f.max_iter = -3;
       e.max_iter = -3;
       e.tol = f.tol;
       e.eps = f.eps;
       e.untouched_z = e.untouched_parameters = e.untouched_work = true;
     }},
    {"me_first_m_step_fails_test", false,
     [](const EllipsoidalModel& model, FitFixture& f, ExitExpectation& e) {
       f = zero_first_variable(model);
       f.z = clustered_data(90, 3, 3, 7).indicator();
       f.eps = -1.0;  // counts as 0, and r = 0 still fails
       // z keeps the memberships that fed the failed M-step.
       e.max_iter = 1;
       e.tol = e.eps = kBigValue;
       e.untouched_z = true;
     }},
};
class EllipsoidalFitExit
    : public ::testing::TestWithParam<std::tuple<const EllipsoidalModel*, FitExitCase>> {};

TEST_P(EllipsoidalFitExit, WritesTheDocumentedValues) {
  const EllipsoidalModel& model = *std::get<0>(GetParam());
  const FitExitCase& c = std::get<1>(GetParam());
  FitFixture f = model_fixture(model);
  ExitExpectation expected;
  c.prepare(model, f, expected);
  const FitFixture before = f;
  if (c.em) {
    model.em(f);
  } else {
    model.me(f);
  }
  expect_exit(before, f, expected);
}
inline std::string fit_exit_name(
    const ::testing::TestParamInfo<std::tuple<const EllipsoidalModel*, FitExitCase>>& info) {
  return std::string(std::get<0>(info.param)->name) + "_" + std::get<1>(info.param).name;
}

TEST_P(EllipsoidalFits, MeWithNoiseRefillsTheNoiseColumnBeforeFailing) {
  const EllipsoidalModel& model = *GetParam();
  FitFixture f = zero_first_variable(model);
  f.noise_density = 1e-4;
  f.reset_columns();
  const std::vector<double> indicator = clustered_data(90, 3, 3, 7).indicator();
  std::copy(indicator.begin(), indicator.end(), f.z.begin());
  for (int i = 0; i < f.n; ++i) f.z[at(i, f.G, f.n)] = 0.0;
  const FitFixture before = f;
  model.me(f);
  EXPECT_EQ(f.eps, kBigValue);
  EXPECT_EQ(f.max_iter, 1);
  for (int i = 0; i < f.n; ++i) {
    for (int k = 0; k < f.G; ++k) EXPECT_EQ(f.z[at(i, k, f.n)], before.z[at(i, k, f.n)]);
    EXPECT_EQ(f.z[at(i, f.G, f.n)], std::log(1e-4));
  }
}

}  // namespace zelvar::testing::ellipsoidal

#endif  // ZELVAR_TESTS_SUPPORT_ELLIPSOIDAL_SUITES_H
