// Value-parameterized test patterns shared by the EEI/VVI, EVI and VEI test programs: each
// program instantiates them with its own case tables (the pattern of gtest's shared
// parameterized tests), so that every model is checked by one body per property:
//   DiagonalDensities      den against the textbook diagonal Gaussian, shape returned as sds
//   DiagonalEStep          es against long-double log-sum-exp, with and without noise
//   DiagonalThreshold      den/es threshold failures: BIG, z untouched, which columns are sds
//   DiagonalMStep          ms against weighted means and sums of squares, product-1 shapes
//   DiagonalMStepExit      ms zero-sum and threshold exits on exact fixtures
//                          (closed-form M-steps only: VEI's inner iteration has its own tests)
//   DiagonalFitFailure     every failure exit of em/me (see FitFailureCase)
//   DiagonalFits           per model: zero limit, negative eps/tol, one-iteration exit, the
//                          correspondence of estimates, memberships and log-likelihood
//   DiagonalAscent         EM/ME log-likelihood does not fall
//   DiagonalEqualProportions  the equal-proportion rules of each em/me entry point
#ifndef ZELVAR_TESTS_SUPPORT_DIAGONAL_SUITES_H
#define ZELVAR_TESTS_SUPPORT_DIAGONAL_SUITES_H

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "frame/entry_points.h"
#include "support/ascent.h"
#include "support/data.h"
#include "support/diagonal_fits.h"

namespace zelvar::testing::diagonal {

constexpr double kBigValue = std::numeric_limits<double>::max();
constexpr double kMinusBig = -kBigValue;
constexpr double kUlp = std::numeric_limits<double>::epsilon();

// The den and es entry points of the four models share their argument lists, and so do the ms
// entry points of EEI, VVI and EVI (msvei_ adds its inner iteration's arguments).
using DenFunction = void (*)(const double*, const double*, const double*, double*, const int*,
                             const int*, const int*, double*, double*);
using EsFunction = void (*)(const double*, const double*, const double*, double*, const double*,
                            const int*, const int*, const int*, const double*, double*, double*);
using MsFunction = void (*)(const double*, double*, const int*, const int*, const int*, double*,
                            double*, double*, double*, double*);
inline DenFunction den_of(Model m) {
  return m == Model::Eei   ? deneei_
         : m == Model::Vvi ? denvvi_
         : m == Model::Evi ? denevi_
                           : denvei_;
}
inline EsFunction es_of(Model m) {
  return m == Model::Eei ? eseei_ : m == Model::Vvi ? esvvi_ : m == Model::Evi ? esevi_ : esvei_;
}
/// The closed-form M-steps (not VEI).
inline MsFunction ms_of(Model m) {
  return m == Model::Eei ? mseei_ : m == Model::Vvi ? msvvi_ : msevi_;
}
inline const char* model_name(Model m) {
  return m == Model::Eei ? "eei" : m == Model::Vvi ? "vvi" : m == Model::Evi ? "evi" : "vei";
}
inline void PrintTo(Model m, std::ostream* os) { *os << model_name(m); }

// Parameters of a den/es call: random means, volumes in [0.5, 4), shapes of product 1.
struct Parameters {
  int n, p, G;
  std::vector<double> x, mu, scale, shape;
};
inline Parameters random_parameters(Model model, int n, int p, int G, std::uint64_t seed) {
  return {n,
          p,
          G,
          uniform_values(std::size_t(n) * p, -5.0, 5.0, seed),
          uniform_values(std::size_t(p) * G, -3.0, 3.0, seed + 1),
          uniform_values(volume_count(model, G), 0.5, 4.0, seed + 2),
          unit_product_shapes(p, shape_columns(model, G), seed + 3)};
}
// Variances of component k: volume * shape(j).
inline std::vector<Real> variances(Model model, const Parameters& a, int k) {
  const double volume = a.scale[volume_index(model, k)];
  const int column = shape_column(model, k);
  std::vector<Real> v(a.p);
  for (int j = 0; j < a.p; ++j) v[j] = Real(volume) * a.shape[j + std::size_t(column) * a.p];
  return v;
}

template <class Case>
std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  return info.param.name;
}

// ---- Log densities --------------------------------------------------------------------------

struct DensityCase {
  const char* name;
  Model model;
  int n, p, G;
  double eps;
  std::uint64_t seed;
};
inline void PrintTo(const DensityCase& c, std::ostream* os) { *os << c.name; }
class DiagonalDensities : public ::testing::TestWithParam<DensityCase> {};

TEST_P(DiagonalDensities, MatchTextbookDiagonalGaussian) {
  const DensityCase& c = GetParam();
  Parameters a = random_parameters(c.model, c.n, c.p, c.G, c.seed);
  const Parameters input = a;
  std::vector<double> z(std::size_t(c.n) * c.G, 0.0);
  double eps = c.eps;
  den_of(c.model)(a.x.data(), a.mu.data(), a.scale.data(), a.shape.data(), &c.n, &c.p, &c.G, &eps,
                  z.data());

  // Every term of the quadratic sum carries a few ulps (two roots, a product, a quotient and a
  // square), and LOG_2PI sits two ulps below log(2 pi): 16 p ulps of the magnitude suffices.
  for (int k = 0; k < c.G; ++k) {
    const std::vector<Real> v = variances(c.model, input, k);
    for (int i = 0; i < c.n; ++i) {
      const Real expected = textbook_log_density(a.x, c.n, c.p, i, &a.mu[std::size_t(k) * c.p], v);
      EXPECT_NEAR(z[i + std::size_t(k) * c.n], double(expected),
                  16.0 * c.p * kUlp * (1.0 + std::abs(double(expected))))
          << "i " << i << " k " << k;
    }
  }
  // The shape argument returns the standard deviations sqrt(volume * shape), within the three
  // roundings of sqrt(shape) sqrt(volume); VEI's returns the square roots of the shape alone
  // (its volume divides the quadratic sum), correctly rounded.
  for (int k = 0; k < shape_columns(c.model, c.G); ++k) {
    const std::vector<Real> v = variances(c.model, input, k);
    for (int j = 0; j < c.p; ++j) {
      if (c.model == Model::Vei) {
        EXPECT_EQ(a.shape[j], std::sqrt(input.shape[j]));
        continue;
      }
      const double expected = double(std::sqrt(v[j]));
      EXPECT_NEAR(a.shape[j + std::size_t(k) * c.p], expected, 2.0 * kUlp * expected);
    }
  }
  switch (c.model) {
    case Model::Eei: {
      // The smallest variance, as the square of the smallest standard deviation.
      Real smallest = variances(c.model, input, 0)[0];
      for (Real v : variances(c.model, input, 0)) smallest = std::min(smallest, v);
      EXPECT_NEAR(eps, double(smallest), 4.0 * kUlp * double(smallest));
      break;
    }
    case Model::Vvi:
    case Model::Vei: {
      // The smallest volume, one of the inputs exactly.
      double smallest = input.scale[0];
      for (double v : input.scale) smallest = std::min(smallest, v);
      EXPECT_EQ(eps, smallest);
      break;
    }
    case Model::Evi:
      // The clamped threshold max(eps, 0).
      EXPECT_EQ(eps, c.eps > 0.0 ? c.eps : 0.0);
      break;
  }
}

// ---- E-steps --------------------------------------------------------------------------------

struct EStepCase {
  const char* name;
  Model model;
  int n, p, G;
  double noise_density;
  std::uint64_t seed;
};
inline void PrintTo(const EStepCase& c, std::ostream* os) { *os << c.name; }
class DiagonalEStep : public ::testing::TestWithParam<EStepCase> {};

TEST_P(DiagonalEStep, MatchesLogSumExp) {
  const EStepCase& c = GetParam();
  Parameters a = random_parameters(c.model, c.n, c.p, c.G, c.seed);
  const Parameters input = a;
  const int K = c.G + (c.noise_density > 0.0 ? 1 : 0);
  std::vector<double> pro = uniform_values(K, 0.2, 1.0, c.seed + 9);
  double pro_sum = 0.0;
  for (double v : pro) pro_sum += v;
  for (double& v : pro) v /= pro_sum;
  std::vector<double> z(std::size_t(c.n) * K, 0.0);
  double eps = 0.0;
  es_of(c.model)(a.x.data(), a.mu.data(), a.scale.data(), a.shape.data(), pro.data(), &c.n, &c.p,
                 &c.G, &c.noise_density, &eps, z.data());

  std::vector<Real> log_densities(std::size_t(c.n) * K, std::log(Real(c.noise_density)));
  for (int k = 0; k < c.G; ++k) {
    const std::vector<Real> v = variances(c.model, input, k);
    for (int i = 0; i < c.n; ++i)
      log_densities[i + std::size_t(k) * c.n] =
          textbook_log_density(a.x, c.n, c.p, i, &a.mu[std::size_t(k) * c.p], v);
  }
  const Posterior expected = log_sum_exp(log_densities, pro, c.n);
  // Log densities of magnitude up to ~100 carry ~1e-13 absolute error, which exp turns into the
  // same relative error of each membership; the log-likelihood sums n such rows.
  for (int i = 0; i < c.n; ++i) {
    double row = 0.0;
    for (int k = 0; k < K; ++k) {
      EXPECT_NEAR(z[i + std::size_t(k) * c.n], double(expected.z[i + std::size_t(k) * c.n]), 1e-12);
      row += z[i + std::size_t(k) * c.n];
    }
    EXPECT_NEAR(row, 1.0, 2.0 * K * kUlp);
  }
  EXPECT_NEAR(eps, double(expected.log_likelihood),
              1e-13 * (c.n + std::abs(double(expected.log_likelihood))));
}

// ---- Threshold tests of den and es ----------------------------------------------------------

struct ThresholdCase {
  const char* name;
  Model model;
  bool e_step;
  int G;
  std::vector<double> scale, shape;  // p = 2
  double eps;
  int deviation_columns;  // leading shape columns returned as standard deviations, the rest as
                          // given
};
inline void PrintTo(const ThresholdCase& c, std::ostream* os) { *os << c.name; }
class DiagonalThreshold : public ::testing::TestWithParam<ThresholdCase> {};

TEST_P(DiagonalThreshold, FailsWithBigAndLeavesZ) {
  const ThresholdCase& c = GetParam();
  const int n = 3, p = 2, G = c.G;
  const double noise = 0.0;
  std::vector<double> x = {0, 1, 2, 0, 1, 2}, mu(std::size_t(p) * G, 0.5), pro(G, 1.0 / G);
  std::vector<double> scale = c.scale, shape = c.shape;
  std::vector<double> z(std::size_t(n) * G, 7.0);
  double eps = c.eps;
  if (c.e_step) {
    es_of(c.model)(x.data(), mu.data(), scale.data(), shape.data(), pro.data(), &n, &p, &G, &noise,
                   &eps, z.data());
  } else {
    den_of(c.model)(x.data(), mu.data(), scale.data(), shape.data(), &n, &p, &G, &eps, z.data());
  }
  EXPECT_EQ(eps, kBigValue);
  EXPECT_EQ(z, std::vector<double>(std::size_t(n) * G, 7.0));
  // Byte for byte: a NaN volume must come back as the same NaN.
  EXPECT_EQ(std::memcmp(scale.data(), c.scale.data(), scale.size() * sizeof(double)), 0);
  for (std::size_t t = 0; t < shape.size(); ++t) {
    const int column = static_cast<int>(t) / p;
    if (column < c.deviation_columns) {
      // Perfect squares times perfect-square volumes: the roots are exact.
      const double volume = c.scale[volume_index(c.model, column)];
      EXPECT_EQ(shape[t], std::sqrt(c.shape[t] * volume)) << t;
    } else {
      EXPECT_EQ(shape[t], c.shape[t]) << t;
    }
  }
}

// ---- M-steps --------------------------------------------------------------------------------

struct MStepCase {
  const char* name;
  Model model;
  int n, p, G;
  double row_total;  // below 1 the Gaussian total differs from n, exposing the divisor
  std::uint64_t seed;
};
inline void PrintTo(const MStepCase& c, std::ostream* os) { *os << c.name; }
class DiagonalMStep : public ::testing::TestWithParam<MStepCase> {};

TEST_P(DiagonalMStep, MatchesWeightedFormulas) {
  const MStepCase& c = GetParam();
  const ClusteredData data = clustered_data(c.n, c.p, c.G, c.seed, 4.0, 1.5);
  std::vector<double> z = soft_memberships(c.n, c.G, c.row_total, c.seed + 1);
  const std::vector<double> memberships = z;
  std::vector<double> mu(std::size_t(c.p) * c.G), scale(volume_count(c.model, c.G)),
      shape(std::size_t(c.p) * shape_columns(c.model, c.G)), pro(c.G);
  double eps = 0.0;
  ms_of(c.model)(data.x.data(), z.data(), &c.n, &c.p, &c.G, &eps, mu.data(), scale.data(),
                 shape.data(), pro.data());

  const WeightedSums sums = weighted_sums(data.x, c.n, c.p, memberships, c.G);
  // The memberships come back as their square roots; sqrt is correctly rounded.
  for (std::size_t t = 0; t < z.size(); ++t) EXPECT_EQ(z[t], std::sqrt(memberships[t])) << t;
  // Sums of n positive weights times data of magnitude ~10: 1e-13 absolute covers them.
  for (std::size_t t = 0; t < mu.size(); ++t) EXPECT_NEAR(mu[t], double(sums.means[t]), 1e-13);
  // The proportions divide by n, not by the total membership.
  for (int k = 0; k < c.G; ++k)
    EXPECT_NEAR(pro[k], double(sums.totals[k] / c.n), 4.0 * kUlp * pro[k]);

  // Sums of squares of n positive terms (each a few ulps off, sqrt(z) squared included) and a
  // geometric mean of p logs: 1e-12 relative.
  auto check_shape = [&](const std::vector<Real>& w, int column) {
    const Real g = geometric_mean(w);
    Real product = 1.0L;
    for (int j = 0; j < c.p; ++j) {
      const double value = shape[j + std::size_t(column) * c.p];
      EXPECT_NEAR(value, double(w[j] / g), 1e-12 * double(w[j] / g));
      product *= value;
    }
    // Product 1 up to p times the error of the computed g: exp of a mean of logs carries about
    // (2 + |log g|) ulps, plus an ulp per quotient.
    EXPECT_NEAR(double(product), 1.0, 2.0 * c.p * (3.0 + std::abs(double(std::log(g)))) * kUlp);
    return g;
  };
  Real smallest = std::numeric_limits<Real>::max(), sum_of_means = 0.0L;
  for (int k = 0; k < shape_columns(c.model, c.G); ++k) {
    const std::vector<Real> w = c.model == Model::Eei ? sums.pooled(c.p) : sums.component(c.p, k);
    const Real g = check_shape(w, k);
    if (c.model == Model::Vvi) {
      EXPECT_NEAR(scale[k], double(g / sums.totals[k]), 1e-12 * double(g / sums.totals[k]));
    }
    for (Real v : w) smallest = std::min(smallest, v);
    smallest = std::min(smallest, g);
    sum_of_means += g;
  }
  // The common volumes divide by the total membership, which differs from n when rows sum
  // below 1; EEI returns its g in eps, VVI and EVI the smallest sum or geometric mean met.
  if (c.model != Model::Vvi) {
    const Real volume = sum_of_means / sums.total();
    EXPECT_NEAR(scale[0], double(volume), 1e-12 * double(volume));
  }
  const Real measure = c.model == Model::Eei ? sum_of_means : smallest;
  EXPECT_NEAR(eps, double(measure), 1e-12 * double(measure));
}

// Exits of the ms entry points on the square-cluster fixture with indicator memberships: with
// spread d every W(j,k) = 4 d^2 exactly (pooled 8 d^2).
struct MStepExitCase {
  const char* name;
  Model model;
  Layout layout;
  double spread;
  double eps;
  double expected_eps;
  bool zero_volume;  // a zero sum sets the common volume to 0 (EVI), not (sum of g) / total
};
inline void PrintTo(const MStepExitCase& c, std::ostream* os) { *os << c.name; }
class DiagonalMStepExit : public ::testing::TestWithParam<MStepExitCase> {};

TEST_P(DiagonalMStepExit, LeavesSumsAndReturnsTheMeasure) {
  const MStepExitCase& c = GetParam();
  FitState s = square_clusters(c.model, c.layout, c.spread, false);
  const std::vector<double> memberships = s.z;
  s.eps = c.eps;
  ms_of(c.model)(s.x.data(), s.z.data(), &s.n, &s.p, &s.G, &s.eps, s.mu.data(), s.scale.data(),
                 s.shape.data(), s.pro.data());
  // Binary-exact data and 0/1 memberships make means, sums and proportions exact; only a
  // geometric mean exp(mean of logs) carries rounding, a few ulps.
  EXPECT_NEAR(s.eps, c.expected_eps, 4.0 * kUlp * c.expected_eps);
  const WeightedSums sums = weighted_sums(s.x, s.n, s.p, memberships, s.G);
  for (std::size_t t = 0; t < s.mu.size(); ++t) EXPECT_EQ(s.mu[t], double(sums.means[t]));
  EXPECT_EQ(s.pro, (std::vector<double>{0.5, 0.5}));
  // Total membership and n agree here (8), so the fit's rule gives the ms volume too.
  const ExpectedEstimates expected = expected_estimates(s, sums, c.eps);
  for (std::size_t t = 0; t < s.shape.size(); ++t)
    EXPECT_NEAR(s.shape[t], double(expected.shapes[t]), 4.0 * kUlp * s.shape[t]) << t;
  for (std::size_t t = 0; t < s.scale.size(); ++t) {
    if (c.zero_volume) {
      EXPECT_EQ(s.scale[t], 0.0);
    } else {
      EXPECT_NEAR(s.scale[t], double(expected.volumes[t]), 4.0 * kUlp * s.scale[t]) << t;
    }
  }
}

// ---- Failure exits of the fits --------------------------------------------------------------

class DiagonalFitFailure : public ::testing::TestWithParam<FitFailureCase> {};
TEST_P(DiagonalFitFailure, ReturnsSentinelAndDocumentedArrays) { check_fit_failure(GetParam()); }

// ---- Per-model properties of the fits -------------------------------------------------------

class DiagonalFits : public ::testing::TestWithParam<Model> {};

TEST_P(DiagonalFits, ZeroIterationLimitWritesNothing) {
  for (Family family : {Family::Em, Family::Me}) {
    for (int limit : {0, -3}) {
      FitState s = clustered_fit(GetParam(), 20, 2, 2, true, 41);
      s.max_iter = limit;
      s.tol = -1.0;
      s.eps = -2.0;
      const FitState before = s;
      run_fit(family, s);
      EXPECT_EQ(s.max_iter, limit);
      EXPECT_EQ(s.tol, before.tol);
      EXPECT_EQ(s.eps, before.eps);
      EXPECT_EQ(s.mu, before.mu);
      EXPECT_EQ(s.scale, before.scale);
      EXPECT_EQ(s.shape, before.shape);
      EXPECT_EQ(s.pro, before.pro);
      EXPECT_EQ(s.z, before.z);
      if (s.model == Model::Vei) {
        EXPECT_EQ(s.inner_limit, before.inner_limit);
        EXPECT_EQ(s.inner_tolerance, before.inner_tolerance);
        EXPECT_EQ(s.scale_prev, before.scale_prev);
        EXPECT_EQ(s.shape_prev, before.shape_prev);
        EXPECT_EQ(s.sumsq, before.sumsq);
      }
    }
  }
}

TEST_P(DiagonalFits, NegativeThresholdAndToleranceActAsZero) {
  for (Family family : {Family::Em, Family::Me}) {
    FitState negative = clustered_fit(GetParam(), 30, 2, 2, false, 42);
    negative.max_iter = 6;
    FitState zero = negative;
    negative.eps = -1.0;
    negative.tol = -1.0;
    negative.inner_tolerance = -1.0;  // VEI's tol(2)
    zero.eps = 0.0;
    zero.tol = 0.0;
    zero.inner_tolerance = 0.0;
    run_fit(family, negative);
    run_fit(family, zero);
    // Same arithmetic on the same inputs: bitwise equal.
    if (GetParam() == Model::Vei) {
      EXPECT_EQ(negative.inner_limit, zero.inner_limit);
      EXPECT_EQ(negative.inner_tolerance, zero.inner_tolerance);
    }
    EXPECT_EQ(negative.eps, zero.eps);
    EXPECT_EQ(negative.tol, zero.tol);
    EXPECT_EQ(negative.max_iter, zero.max_iter);
    EXPECT_EQ(negative.z, zero.z);
    EXPECT_EQ(negative.mu, zero.mu);
    EXPECT_EQ(negative.scale, zero.scale);
    EXPECT_EQ(negative.shape, zero.shape);
  }
}

// The fixture whose first M-step estimates are singular for eps = 0.5 (volume 0.25): with
// max_iter = 1 the em exit tests come first, so the call returns normally.
TEST_P(DiagonalFits, EmWithOneIterationReturnsBeforeTestingItsEstimates) {
  if (GetParam() == Model::Vei) {
    GTEST_SKIP() << "VEI's inner iteration tests the new volumes inside the M-step itself; its "
                    "own failure table has the case (em_limit_one_exits_before_the_test)";
  }
  FitState s = square_clusters(GetParam(), Layout::Spread, 0.5, false);
  s.eps = 0.5;
  s.max_iter = 1;
  const Posterior first = model_e_step(s);
  run_fit(Family::Em, s);
  EXPECT_EQ(s.max_iter, 1);
  // One E-step of eight observations: 1e-13 relative.
  EXPECT_NEAR(s.eps, double(first.log_likelihood), 1e-13 * std::abs(double(first.log_likelihood)));
  EXPECT_NEAR(s.tol, first_change(first.log_likelihood), 1e-12 * s.tol);
  // Without the exit the next iteration's test would have failed: the volume is 2 / 8.
  EXPECT_NEAR(s.scale[0], 0.25, 1e-12);
}

// A converged em call returns estimates one M-step beyond its memberships: the ms entry point
// applied to those memberships reproduces them, and the memberships are probabilities.
TEST_P(DiagonalFits, EmEstimatesFollowTheReturnedMemberships) {
  const Model model = GetParam();
  for (bool noise : {false, true}) {
    FitState s = clustered_fit(model, 60, 3, 2, noise, 61);
    s.max_iter = 2000;
    run_fit(Family::Em, s);
    ASSERT_LT(s.max_iter, 2000);
    ASSERT_LE(s.tol, 1e-9);
    if (model == Model::Vei) {
      // The inner iteration is warm-started in the fit, cold-started by msvei_: only means and
      // proportions follow from the memberships alone. n-term weighted sums: 1e-12.
      const WeightedSums sums = weighted_sums(s.x, s.n, s.p, s.z, s.G);
      for (std::size_t t = 0; t < s.mu.size(); ++t)
        EXPECT_NEAR(s.mu[t], double(sums.means[t]), 1e-12);
      for (int k = 0; k < s.G; ++k) EXPECT_NEAR(s.pro[k], double(sums.totals[k] / s.n), 1e-15);
    } else {
      std::vector<double> z(s.z.begin(), s.z.begin() + std::size_t(s.n) * s.G);
      std::vector<double> mu(s.mu.size()), scale(s.scale.size()), shape(s.shape.size()), pro(s.G);
      double eps = 0.0;
      ms_of(model)(s.x.data(), z.data(), &s.n, &s.p, &s.G, &eps, mu.data(), scale.data(),
                   shape.data(), pro.data());
      // Same memberships; without noise the common-volume em divisor n differs from ms's total
      // membership by the rounding of n row sums: 1e-12 relative.
      for (std::size_t t = 0; t < mu.size(); ++t) EXPECT_NEAR(s.mu[t], mu[t], 1e-12);
      for (std::size_t t = 0; t < scale.size(); ++t)
        EXPECT_NEAR(s.scale[t], scale[t], 1e-12 * scale[t]);
      for (std::size_t t = 0; t < shape.size(); ++t)
        EXPECT_NEAR(s.shape[t], shape[t], 1e-12 * shape[t]);
      for (int k = 0; k < s.G; ++k) EXPECT_NEAR(s.pro[k], pro[k], 1e-15);
    }
    for (int i = 0; i < s.n; ++i) {
      double row = 0.0;
      for (int k = 0; k < s.columns(); ++k) row += s.z[i + std::size_t(k) * s.n];
      EXPECT_NEAR(row, 1.0, 4 * kUlp);
    }
  }
}

// A converged me call returns the log-likelihood and memberships of the E-step that followed its
// last M-step: they are the E-step of the returned estimates.
TEST_P(DiagonalFits, MeLogLikelihoodBelongsToTheReturnedEstimates) {
  for (bool noise : {false, true}) {
    FitState s = clustered_fit(GetParam(), 60, 3, 2, noise, 62);
    s.max_iter = 2000;
    run_fit(Family::Me, s);
    ASSERT_LT(s.max_iter, 2000);
    ASSERT_LE(s.tol, 1e-9);
    const Posterior expected = model_e_step(s);
    // Memberships from log densities of magnitude ~10: 1e-12.
    for (std::size_t t = 0; t < s.z.size(); ++t) EXPECT_NEAR(s.z[t], double(expected.z[t]), 1e-12);
    EXPECT_NEAR(s.eps, double(expected.log_likelihood),
                1e-12 * std::abs(double(expected.log_likelihood)));
  }
}

// ---- Ascent ---------------------------------------------------------------------------------

struct AscentCase {
  const char* name;
  Model model;
  Family family;
  bool noise;
  int equal_pro;
};
inline void PrintTo(const AscentCase& c, std::ostream* os) { *os << c.name; }
class DiagonalAscent : public ::testing::TestWithParam<AscentCase> {};

// Closed-form M-steps maximize the expected complete-data log-likelihood, so the log-likelihood
// of successive E-steps does not fall. The run with limit t returns the t-th one.
TEST_P(DiagonalAscent, LogLikelihoodDoesNotFall) {
  const AscentCase& c = GetParam();
  FitState start = clustered_fit(c.model, 90, 3, 3, c.noise, 51);
  start.equal_pro = c.equal_pro;
  start.tol = 0.0;
  // Rounding of a sum of 90 log terms of magnitude ~10: 1e-11 relative.
  expect_log_likelihood_ascent(12, 1e-11, [&](int t) -> std::optional<double> {
    FitState s = start;
    s.max_iter = t;
    run_fit(c.family, s);
    EXPECT_EQ(s.max_iter, t);
    if (c.equal_pro) {
      // Equal proportions after every M-step: 1/G, or (1 - pro(G+1)) / G with noise.
      const double gaussian = c.noise ? (1.0 - s.pro[s.G]) / s.G : 1.0 / s.G;
      for (int k = 0; k < s.G; ++k) EXPECT_EQ(s.pro[k], gaussian) << "iteration " << t;
    }
    return s.eps;
  });
}

// ---- Proportions ----------------------------------------------------------------------------

struct ProportionCase {
  const char* name;
  Model model;
  Family family;
  bool noise;
  bool first_e_step_uses_caller_proportions;  // em only
};
inline void PrintTo(const ProportionCase& c, std::ostream* os) { *os << c.name; }
class DiagonalEqualProportions : public ::testing::TestWithParam<ProportionCase> {};

TEST_P(DiagonalEqualProportions, StayEqualAfterEveryMStep) {
  const ProportionCase& c = GetParam();
  FitState s = clustered_fit(c.model, 40, 2, 2, c.noise, 71);
  s.equal_pro = 7;  // any nonzero value
  s.pro = c.noise ? std::vector<double>{0.6, 0.3, 0.1} : std::vector<double>{0.7, 0.3};
  s.max_iter = 1;
  FitState first = s;
  if (c.family == Family::Em && !c.first_e_step_uses_caller_proportions) first.pro = {0.5, 0.5};
  const Posterior expected_first = model_e_step(first);
  const std::vector<double> starting_z = s.z;
  run_fit(c.family, s);
  ASSERT_EQ(s.max_iter, 1);
  if (c.family == Family::Em) {
    // One E-step of 40 observations: 1e-13 relative.
    EXPECT_NEAR(s.eps, double(expected_first.log_likelihood),
                1e-13 * std::abs(double(expected_first.log_likelihood)));
  }
  if (c.noise) {
    // pro(G+1) from the noise memberships the M-step read, the others (1 - pro(G+1)) / G.
    const std::vector<double>& read = c.family == Family::Em ? s.z : starting_z;
    Real noise_total = 0.0L;
    for (int i = 0; i < s.n; ++i) noise_total += read[i + std::size_t(s.G) * s.n];
    EXPECT_NEAR(s.pro[2], double(noise_total / s.n), 1e-15);
    EXPECT_EQ(s.pro[0], (1.0 - s.pro[2]) / 2.0);
    EXPECT_EQ(s.pro[1], s.pro[0]);
  } else {
    EXPECT_EQ(s.pro, (std::vector<double>{0.5, 0.5}));
  }
}

}  // namespace zelvar::testing::diagonal

#endif  // ZELVAR_TESTS_SUPPORT_DIAGONAL_SUITES_H
