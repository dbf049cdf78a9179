// Model EEV through its entry points: densities and memberships against the textbook density of
// lambda D_k diag(a) D_k', the M-step against its closed form from Jacobi eigen-decompositions
// of the weighted scatters, the conversion of starting factors, the relation with VVV for one
// component, EM ascent, ill-conditioned data, and every failure exit and mended fault.
#include "models/eev.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "frame/blas.h"
#include "frame/entry_points.h"
#include "support/ascent.h"
#include "support/data.h"
#include "support/ellipsoidal_oracle.h"
#include "support/principal_axes_fixture.h"

namespace zelvar {
namespace {

using testing::at;
using testing::AxesFixture;
using testing::LongMatrix;
constexpr double kBigValue = std::numeric_limits<double>::max();
constexpr double kEpsilon = std::numeric_limits<double>::epsilon();

void call_den(AxesFixture& f) {
  deneev_(f.x.data(), f.mu.data(), f.scale.data(), f.shape.data(), f.orient.data(), &f.n, &f.p,
          &f.G, f.proj.data(), f.work.data(), &f.eps, f.z.data());
}
void call_es(AxesFixture& f) {
  eseev_(f.x.data(), f.mu.data(), f.scale.data(), f.shape.data(), f.orient.data(), f.pro.data(),
         &f.n, &f.p, &f.G, &f.noise_density, f.proj.data(), f.work.data(), &f.eps, f.z.data());
}
void call_ms(AxesFixture& f) {
  mseev_(f.x.data(), f.z.data(), &f.n, &f.p, &f.G, f.work.data(), &f.lwork, &f.eps, f.mu.data(),
         f.scale.data(), f.shape.data(), f.orient.data(), f.pro.data());
}
void call_em(AxesFixture& f) {
  emeev_(&f.input_form, &f.equal_pro, f.x.data(), &f.n, &f.p, &f.G, &f.noise_density, f.mu.data(),
         f.scale.data(), f.shape.data(), f.orient.data(), f.pro.data(), &f.max_iter[0], &f.tol[0],
         &f.eps, &f.lwork, f.work.data(), f.z.data(), f.sv.data());
}
void call_me(AxesFixture& f) {
  meeev_(&f.equal_pro, f.x.data(), &f.n, &f.p, &f.G, &f.noise_density, f.z.data(), &f.max_iter[0],
         &f.tol[0], &f.eps, &f.lwork, f.mu.data(), f.scale.data(), f.shape.data(), f.orient.data(),
         f.pro.data(), f.work.data(), f.sv.data());
}

/// Three clusters of 30 observations in 3 variables, volume 1.5.
AxesFixture clusters(std::uint64_t seed = 3) {
  return testing::axes_fixture(testing::clustered_data(90, 3, 3, seed), {1.5}, seed + 100);
}

// Orthogonal slices and a shape of product 1: the library's p log lambda is the textbook
// log-determinant up to rounding, and |f| < 1e3 here: 1e-12 (1 + |f|).
double density_tolerance(long double expected) {
  return 1e-12 * (1.0 + std::abs(double(expected)));
}

TEST(DenEev, LogDensitiesMatchTextbookAndShapeBecomesDeviations) {
  AxesFixture f = clusters();
  const LongMatrix expected = testing::axes_log_density_table(f);
  const std::vector<double> shape = f.shape;
  f.eps = -1.0;
  call_den(f);
  for (int i = 0; i < f.n; ++i)
    for (int k = 0; k < f.G; ++k)
      EXPECT_NEAR(f.z[at(i, k, f.n)], double(expected[at(i, k, f.n)]),
                  density_tolerance(expected[at(i, k, f.n)]));
  double smallest_variance = kBigValue;
  for (int j = 0; j < f.p; ++j) {
    EXPECT_EQ(f.shape[j], std::sqrt(shape[j]) * std::sqrt(f.scale[0]));
    smallest_variance = std::min(smallest_variance, f.scale[0] * shape[j]);
  }
  EXPECT_NEAR(f.eps, smallest_variance, 4 * kEpsilon * smallest_variance);
}

TEST(EsEev, MembershipsWithNoiseMatchTextbook) {
  AxesFixture f = clusters();
  f.noise_density = 1e-3;
  f.reset_columns();
  f.pro = {0.3, 0.2, 0.4, 0.1};
  const testing::Posterior expected =
      testing::mixture_posterior(testing::axes_log_density_table(f), f.n, f.pro);
  call_es(f);
  // Log terms to 1e-12 (1 + |f|): memberships to 1e-9, the log-likelihood relative.
  for (std::size_t e = 0; e < f.z.size(); ++e) EXPECT_NEAR(f.z[e], expected.z[e], 1e-9);
  EXPECT_NEAR(f.eps, double(expected.log_likelihood),
              1e-9 * std::abs(double(expected.log_likelihood)));
}

struct DensityExitCase {
  const char* name;
  bool es;
  double scale, threshold;
  std::vector<double> shape;
  bool shape_overwritten;  // the volume test passed, so shape holds the deviations
};
const double kNan = std::numeric_limits<double>::quiet_NaN();
const DensityExitCase kDensityExitCases[] = {
    {"den_volume_equal_to_threshold", false, 0.5, 0.5, {2, 1, 0.5}, false},
    {"es_negative_volume", true, -1.0, -1.0, {2, 1, 0.5}, false},
    {"den_nan_volume", false, kNan, 0.0, {2, 1, 0.5}, false},
    // s = (2, 1, 0.5) and sqrt(0.25) = 0.5: the test is strict.
    {"den_deviation_equal_to_root", false, 1.0, 0.25, {4, 1, 0.25}, true},
    {"es_deviation_below_root", true, 1.0, 0.3, {4, 1, 0.25}, true},
    // A negative shape entry gives a NaN deviation that a minimum of magnitudes would skip;
    // it must fail instead of giving NaN densities reported as success.
    {"den_negative_shape_entry", false, 1.0, 0.0, {2, -1, 0.5}, true},
    {"es_negative_shape_entry", true, 1.0, 0.0, {-1, 2, 0.5}, true},
};
void PrintTo(const DensityExitCase& c, std::ostream* os) { *os << c.name; }
class DensityExit : public ::testing::TestWithParam<DensityExitCase> {};
TEST_P(DensityExit, WritesBigAndLeavesZ) {
  const DensityExitCase& c = GetParam();
  AxesFixture f = clusters();
  f.scale = {c.scale};
  f.shape = c.shape;
  f.eps = c.threshold;
  const AxesFixture before = f;
  c.es ? call_es(f) : call_den(f);
  EXPECT_EQ(f.eps, kBigValue);
  EXPECT_EQ(f.z, before.z);
  if (c.shape_overwritten) {
    for (int j = 0; j < f.p; ++j) {
      const double deviation = std::sqrt(c.shape[j]) * std::sqrt(c.scale);
      if (std::isnan(deviation)) {
        EXPECT_TRUE(std::isnan(f.shape[j]));
      } else {
        EXPECT_EQ(f.shape[j], deviation);
      }
    }
  } else {
    EXPECT_EQ(f.shape, before.shape);
  }
}
INSTANTIATE_TEST_SUITE_P(Table, DensityExit, ::testing::ValuesIn(kDensityExitCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(EsEev, NoObservationsGiveZeroLogLikelihood) {
  AxesFixture f = clusters();
  f.n = 0;
  f.eps = 1e-3;
  call_es(f);
  EXPECT_EQ(f.eps, 0.0);
}

// ---- M-step: the closed form given the decompositions -------------------------------------

/// The EEV estimate from its definition: per component W_k summed in long double and
/// eigen-decomposed by Jacobi; eigenvalues pooled by rank; d their geometric mean.
struct ClosedForm {
  std::vector<testing::Eigen> eigen;
  std::vector<long double> pooled;
  long double d = 0.0L, total = 0.0L;
  std::vector<LongMatrix> scatter;
};
ClosedForm closed_form(const AxesFixture& f, const std::vector<double>& z) {
  ClosedForm c{{}, std::vector<long double>(f.p, 0.0L), 0.0L, 0.0L, {}};
  for (int k = 0; k < f.G; ++k) {
    const testing::WeightedMoments m =
        testing::weighted_moments(f.x, f.n, f.p, z.data() + std::size_t(k) * f.n);
    c.scatter.push_back(m.covariance);
    c.eigen.push_back(testing::jacobi_eigen(m.covariance, f.p));
    for (int j = 0; j < f.p; ++j) c.pooled[j] += c.eigen.back().values[j];
    c.total += m.total;
  }
  long double logs = 0.0L;
  for (long double v : c.pooled) logs += std::log(v);
  c.d = std::exp(logs / f.p);
  return c;
}

/// The slices diagonalize their component's scatter: D_k' W_k D_k has off-diagonal entries
/// below 1e-12 of its largest eigenvalue (backward-stable factor and SVD).
void expect_orientations_diagonalize(const AxesFixture& f, const ClosedForm& c) {
  for (int k = 0; k < f.G; ++k) {
    const double* slice = f.slice(k);
    for (int u = 0; u < f.p; ++u)
      for (int v = 0; v < f.p; ++v) {
        long double entry = 0.0L;
        for (int a = 0; a < f.p; ++a)
          for (int b = 0; b < f.p; ++b)
            entry += slice[at(u, a, f.p)] * c.scatter[k][at(a, b, f.p)] * slice[at(v, b, f.p)];
        const double expected = u == v ? double(c.eigen[k].values[u]) : 0.0;
        EXPECT_NEAR(double(entry), expected, 1e-12 * double(c.eigen[k].values[0]))
            << "component " << k << " entry " << u << "," << v;
      }
  }
}

TEST(MsEev, ClosedFormFromEigenDecompositions) {
  AxesFixture f = clusters();
  f.z = testing::uniform_values(std::size_t(f.n) * f.G, 0.0, 1.0, 31);
  const std::vector<double> z = f.z;
  f.orient.assign(f.orient.size(), 55.0);
  f.eps = 0.0;
  call_ms(f);
  const ClosedForm c = closed_form(f, z);
  EXPECT_EQ(f.lwork, 0);
  EXPECT_NEAR(f.eps, double(c.d), 1e-12 * double(c.d));
  EXPECT_NEAR(f.scale[0], double(c.d / c.total), 1e-12 * double(c.d / c.total));
  double product = 1.0;
  for (int j = 0; j < f.p; ++j) {
    // Eigenvalues of scatters accurate to 1e-13 of the largest: shape to 1e-11 relative.
    EXPECT_NEAR(f.shape[j], double(c.pooled[j] / c.d), 1e-11 * double(c.pooled[0] / c.d));
    if (j > 0) {
      EXPECT_LE(f.shape[j], f.shape[j - 1]);
    }
    product *= f.shape[j];
  }
  EXPECT_NEAR(product, 1.0, 1e-13);
  for (int k = 0; k < f.G; ++k) {
    long double n_k = 0.0L;
    for (int i = 0; i < f.n; ++i) n_k += z[at(i, k, f.n)];
    EXPECT_NEAR(f.pro[k], double(n_k / f.n), 1e-15);
    // Rows 0..p-1 of column k: the singular values of the factor, sqrt of W_k's eigenvalues;
    // the rest of the column is not touched.
    for (int j = 0; j < f.p; ++j)
      EXPECT_NEAR(f.z[at(j, k, f.n)] * f.z[at(j, k, f.n)], double(c.eigen[k].values[j]),
                  1e-12 * double(c.eigen[k].values[0]));
    for (int i = f.p; i < f.n; ++i) EXPECT_EQ(f.z[at(i, k, f.n)], z[at(i, k, f.n)]);
  }
  expect_orientations_diagonalize(f, c);
}

struct MsDegenerateCase {
  const char* name;
  std::function<void(AxesFixture&)> prepare;
  int lwork;                         // expected on exit
  std::optional<double> eps, scale;  // expected; empty: the caller's value kept
  bool slices_zero;
};
const MsDegenerateCase kMsDegenerateCases[] = {
    {"lwork_zero_sets_means_and_proportions", [](AxesFixture& f) { f.lwork = 0; }, 0, 0.0, 0.0,
     true},
    // -1 is not passed on to LAPACK as a workspace query: it is the lwork <= 0 path.
    {"lwork_minus_one", [](AxesFixture& f) { f.lwork = -1; }, 0, 0.0, 0.0, true},
    // Below LAPACK's minimum of 5p: reported as dgesvd's illegal-lwork code, LAPACK not called.
    {"lwork_below_minimum", [](AxesFixture& f) { f.lwork = 5 * f.p - 1; }, -13, {}, {}, true},
    {"threshold_at_least_d", [](AxesFixture& f) { f.eps = 1e300; }, 0, {}, {}, false},
};
void PrintTo(const MsDegenerateCase& c, std::ostream* os) { *os << c.name; }
class MsEevDegenerate : public ::testing::TestWithParam<MsDegenerateCase> {};
TEST_P(MsEevDegenerate, WritesTheDocumentedValues) {
  const MsDegenerateCase& c = GetParam();
  AxesFixture f = clusters();
  f.z = testing::uniform_values(std::size_t(f.n) * f.G, 0.0, 1.0, 32);
  const std::vector<double> z = f.z;
  f.eps = 0.0;
  f.scale = {-4.0};
  f.orient.assign(f.orient.size(), 55.0);
  c.prepare(f);
  const AxesFixture before = f;
  call_ms(f);
  EXPECT_EQ(f.lwork, c.lwork);
  const bool threshold_case = std::string(c.name) == "threshold_at_least_d";
  if (!threshold_case) {
    EXPECT_EQ(f.eps, c.eps ? *c.eps : before.eps);
    EXPECT_EQ(f.scale[0], c.scale ? *c.scale : before.scale[0]);
  }
  if (c.slices_zero) {
    EXPECT_EQ(f.orient, std::vector<double>(f.orient.size(), 0.0));
    EXPECT_EQ(f.shape, std::vector<double>(f.p, 0.0));
    EXPECT_EQ(f.z, z);
  }
  // Means and proportions are set on every path: weighted means to 4 n eps max |x|.
  for (int k = 0; k < f.G; ++k) {
    const testing::WeightedMoments m =
        testing::weighted_moments(f.x, f.n, f.p, z.data() + std::size_t(k) * f.n);
    EXPECT_NEAR(f.pro[k], double(m.total / f.n), 1e-15);
    for (int j = 0; j < f.p; ++j)
      EXPECT_NEAR(f.mu[at(j, k, f.p)], double(m.mean[j]), 4 * f.n * kEpsilon * 30);
  }
  if (threshold_case) {
    // eps returns d and shape the pooled eigenvalues, not normalized.
    const ClosedForm form = closed_form(f, z);
    EXPECT_NEAR(f.eps, double(form.d), 1e-12 * double(form.d));
    EXPECT_NEAR(f.scale[0], double(form.d / form.total), 1e-12 * double(form.d / form.total));
    for (int j = 0; j < f.p; ++j)
      EXPECT_NEAR(f.shape[j], double(form.pooled[j]), 1e-12 * double(form.pooled[0]));
  }
}
INSTANTIATE_TEST_SUITE_P(Table, MsEevDegenerate, ::testing::ValuesIn(kMsDegenerateCases),
                         [](const auto& info) { return std::string(info.param.name); });

// With n < p the p singular values of a column would run into the next column of z (or past z
// for the last one): the call takes the zero-eigenvalue outcome and leaves z alone.
TEST(MsEevDegenerate, FewerObservationsThanVariablesLeaveZAlone) {
  AxesFixture f = testing::axes_fixture(testing::clustered_data(4, 6, 2, 33), {1.0}, 34);
  f.z = testing::uniform_values(std::size_t(f.n) * f.G, 0.1, 1.0, 35);
  std::vector<double> guarded = f.z;
  guarded.resize(f.z.size() + 8, 777.0);  // canaries past the end of z
  const std::vector<double> before = guarded;
  f.eps = 0.0;
  mseev_(f.x.data(), guarded.data(), &f.n, &f.p, &f.G, f.work.data(), &f.lwork, &f.eps, f.mu.data(),
         f.scale.data(), f.shape.data(), f.orient.data(), f.pro.data());
  EXPECT_EQ(guarded, before);
  EXPECT_EQ(f.eps, 0.0);
  EXPECT_EQ(f.scale[0], 0.0);
  EXPECT_EQ(f.lwork, 0);
}

// The scatter of the rows (c + a_i, c + a_i + delta b_i) of the ill-conditioned scatter-factor
// test has condition ~1e14; its small eigenvalue is S delta^2 T / lambda_max. The decomposition
// of the factor keeps it to about eps sqrt(cond) ~ 1e-9 relative (the rotations' error of the
// factor's corner), while an eigen-decomposition of the formed scatter would lose ~1e-3.
TEST(MsEevIllConditioned, SmallEigenvalueKeepsTheFactorsDigits) {
  const std::vector<double> a{1, -1, 1, -1, 3, -3, 3, -3}, b{1, 1, -1, -1, 2, 2, -2, -2};
  AxesFixture f;
  f.n = 8;
  f.p = 2;
  f.G = 1;
  const double delta = std::ldexp(1.0, -22), offset = 1000.0;
  f.x.resize(16);
  for (int i = 0; i < 8; ++i) {
    f.x[at(i, 0, 8)] = offset + a[i];
    f.x[at(i, 1, 8)] = offset + a[i] + delta * b[i];
  }
  f.z.assign(8, 1.0);
  f.mu.resize(2);
  f.scale = {0.0};
  f.shape.resize(2);
  f.orient.resize(4);
  f.pro.resize(1);
  f.lwork = testing::svd_workspace(2);
  f.work.resize(f.lwork);
  call_ms(f);
  const long double s = 40.0L, t = 20.0L, dl = delta;
  const long double trace = 2 * s + dl * dl * t, det = s * dl * dl * t;
  const long double large = (trace + std::sqrt(trace * trace - 4 * det)) / 2, small = det / large;
  // scale * shape(j) = eigenvalue_j / n.
  EXPECT_NEAR(f.scale[0] * f.shape[1] * 8.0, double(small), 1e-7 * double(small));
  EXPECT_NEAR(f.scale[0] * f.shape[0] * 8.0, double(large), 1e-13 * double(large));
}

// ---- Fits ----------------------------------------------------------------------------------

/// Memberships whose rows sum to 1 (random, seeded).
std::vector<double> random_memberships(int n, int G, std::uint64_t seed) {
  std::vector<double> z = testing::uniform_values(std::size_t(n) * G, 0.05, 1.0, seed);
  for (int i = 0; i < n; ++i) {
    double row = 0.0;
    for (int k = 0; k < G; ++k) row += z[at(i, k, n)];
    for (int k = 0; k < G; ++k) z[at(i, k, n)] /= row;
  }
  return z;
}

// The conversion reads slices as the components' weighted scatter (factors, or matrices): with
// the scatter factors R_k of given memberships, the starting parameters are those of an M-step
// on the same memberships, so the first E-step gives the memberships of those parameters.
class EmEevConversion : public ::testing::TestWithParam<int> {};
TEST_P(EmEevConversion, ScatterInputGivesTheMStepsParameters) {
  AxesFixture f = clusters(5);
  const std::vector<double> z = random_memberships(f.n, f.G, 36);
  // Reference: the M-step's parameters and the E-step from them.
  AxesFixture reference = f;
  reference.z = z;
  call_ms(reference);
  ASSERT_EQ(reference.lwork, 0);
  reference.z.assign(z.size(), 0.0);
  reference.eps = 0.0;
  const AxesFixture parameters = reference;
  call_es(reference);

  // Slices: R_k with R_k'R_k = W_k, from msvvv_ (U_k'U_k = W_k / n_k) scaled by sqrt(n_k), with
  // a canary lower triangle (input_form 1) or the full symmetric W_k (input_form 2).
  std::vector<double> chol(f.orient.size(), 0.0), mu(f.mu.size()), pro(f.G), row(f.p);
  msvvv_(f.x.data(), z.data(), &f.n, &f.p, &f.G, row.data(), mu.data(), chol.data(), pro.data());
  for (int k = 0; k < f.G; ++k) {
    double* slice = f.slice(k);
    const double root = std::sqrt(pro[k] * f.n);
    for (int j = 0; j < f.p; ++j)
      for (int i = 0; i < f.p; ++i)
        slice[at(i, j, f.p)] =
            i <= j ? root * chol[std::size_t(k) * f.p * f.p + at(i, j, f.p)] : 0.0;
    if (GetParam() == 2) {
      const LongMatrix w = testing::upper_cross_product(slice, f.p);
      for (int e = 0; e < f.p * f.p; ++e) slice[e] = double(w[e]);
    } else {
      for (int j = 0; j < f.p; ++j)
        for (int i = j + 1; i < f.p; ++i) slice[at(i, j, f.p)] = 0.0;
    }
  }
  f.mu = parameters.mu;
  f.pro = parameters.pro;
  f.input_form = GetParam();
  f.max_iter[0] = 1;
  f.eps = 0.0;
  f.scale = {-1.0};
  call_em(f);
  ASSERT_EQ(f.max_iter[0], 1);
  ASSERT_EQ(f.lwork, 0);
  // Both parameter sets agree to ~1e-12 (factor accuracy, total vs n): memberships to 1e-9.
  for (std::size_t e = 0; e < f.z.size(); ++e) EXPECT_NEAR(f.z[e], reference.z[e], 1e-9);
  EXPECT_NEAR(f.eps, reference.eps, 1e-9 * std::abs(reference.eps));
}
INSTANTIATE_TEST_SUITE_P(InputForm, EmEevConversion, ::testing::Values(1, 2), [](const auto& info) {
  return info.param == 1 ? "upper_factors" : "full_covariances_factored";
});

/// Sigma_k of an EEV fixture, rounded to double, and its upper Cholesky factor.
std::vector<double> vvv_factors(const AxesFixture& f) {
  std::vector<double> chol;
  for (int k = 0; k < f.G; ++k) {
    const LongMatrix sigma = testing::covariance_from(f.scale[0], f.shape, f.slice(k), f.p);
    std::vector<double> slice(sigma.begin(), sigma.end());
    EXPECT_EQ(blas::potrf(blas::Triangle::Upper, MatrixView<double>{slice.data(), f.p, f.p, f.p}),
              0);
    for (int j = 0; j < f.p; ++j)
      for (int i = j + 1; i < f.p; ++i) slice[at(i, j, f.p)] = 0.0;
    chol.insert(chol.end(), slice.begin(), slice.end());
  }
  return chol;
}

// With one component EEV is VVV: lambda D diag(a) D' = W / n either way. Both fits must reach
// the same log-likelihoods and covariances; they differ in rounding only (decomposition versus
// triangular factor): 1e-9 relative after ten iterations.
TEST(EevWithOneComponent, FitsEqualVvv) {
  AxesFixture eev = testing::axes_fixture(testing::clustered_data(60, 4, 1, 37), {1.2}, 38);
  std::vector<double> chol = vvv_factors(eev);
  std::vector<double> mu = eev.mu, pro = {1.0}, z(eev.n), work(eev.p);
  int factored = 1, equal_pro = 0, max_iter = 10;
  double noise = 0.0, tol = 0.0, eps = 0.0;
  emvvv_(&factored, &equal_pro, eev.x.data(), &eev.n, &eev.p, &eev.G, &noise, mu.data(),
         chol.data(), pro.data(), &max_iter, &tol, &eps, work.data(), z.data());
  eev.max_iter[0] = 10;
  eev.tol[0] = 0.0;
  call_em(eev);
  EXPECT_EQ(eev.max_iter[0], max_iter);
  EXPECT_NEAR(eev.eps, eps, 1e-9 * std::abs(eps));
  const LongMatrix sigma = testing::covariance_from(eev.scale[0], eev.shape, eev.slice(0), eev.p);
  const LongMatrix vvv = testing::upper_cross_product(chol.data(), eev.p);
  EXPECT_LE(double(testing::max_difference(sigma, vvv)),
            1e-9 * double(testing::max_magnitude(vvv)));

  AxesFixture me = eev;
  me.z.assign(me.n, 1.0);
  me.lwork = testing::svd_workspace(me.p);
  std::vector<double> zv(me.n, 1.0);
  max_iter = 10;
  tol = 0.0;
  eps = 0.0;
  mevvv_(&equal_pro, me.x.data(), &me.n, &me.p, &me.G, &noise, zv.data(), &max_iter, &tol, &eps,
         mu.data(), chol.data(), pro.data(), work.data());
  me.max_iter[0] = 10;
  me.tol[0] = 0.0;
  call_me(me);
  EXPECT_NEAR(me.eps, eps, 1e-12 * std::abs(eps));
  const LongMatrix me_sigma = testing::covariance_from(me.scale[0], me.shape, me.slice(0), me.p);
  const LongMatrix me_vvv = testing::upper_cross_product(chol.data(), me.p);
  EXPECT_LE(double(testing::max_difference(me_sigma, me_vvv)),
            1e-12 * double(testing::max_magnitude(me_vvv)));
  for (int j = 0; j < me.p; ++j) EXPECT_NEAR(me.mu[j], mu[j], 1e-12 * (1 + std::abs(mu[j])));
}

// Every M-step is the exact maximizer given its memberships, so only rounding can lower the
// log-likelihood: 1e-10 relative covers sums of a few hundred terms of size ~10.
class EmEevAscent : public ::testing::TestWithParam<double> {};
TEST_P(EmEevAscent, LogLikelihoodNeverFalls) {
  AxesFixture f =
      testing::axes_fixture(testing::clustered_data(150, 3, 3, 39, 3.0), {2.0}, 40, 1.0);
  f.noise_density = GetParam();
  f.reset_columns();
  // One-iteration calls, each continuing from the last one's estimates; 1e-10 relative covers
  // the rounding of sums of a few hundred log terms of size ~10.
  testing::expect_log_likelihood_ascent(40, 1e-10, [&](int) -> std::optional<double> {
    f.max_iter[0] = 1;
    f.tol[0] = 0.0;
    f.eps = 0.0;
    f.lwork = testing::svd_workspace(f.p);
    call_em(f);
    EXPECT_EQ(f.max_iter[0], 1);
    EXPECT_EQ(f.lwork, 0);
    return f.eps;
  });
}
INSTANTIATE_TEST_SUITE_P(Noise, EmEevAscent, ::testing::Values(0.0, 1e-3), [](const auto& info) {
  return info.param > 0 ? "with_noise" : "without_noise";
});

TEST(MeEev, FirstMStepIsTheClosedFormAndLogLikelihoodBelongsToIt) {
  AxesFixture f = clusters(7);
  f.z = random_memberships(f.n, f.G, 41);
  const std::vector<double> z = f.z;
  f.max_iter[0] = 1;
  call_me(f);
  ASSERT_EQ(f.max_iter[0], 1);
  ASSERT_EQ(f.lwork, 0);
  const ClosedForm c = closed_form(f, z);
  // Divisor n (the rows sum to 1, so n equals the total up to rounding).
  EXPECT_NEAR(f.scale[0], double(c.d / f.n), 1e-12 * double(c.d / f.n));
  for (int j = 0; j < f.p; ++j)
    EXPECT_NEAR(f.shape[j], double(c.pooled[j] / c.d), 1e-11 * double(c.pooled[0] / c.d));
  expect_orientations_diagonalize(f, c);
  // The returned log-likelihood and memberships belong to the returned parameters.
  AxesFixture check = f;
  check.eps = 0.0;
  const testing::Posterior own =
      testing::mixture_posterior(testing::axes_log_density_table(f), f.n, f.pro);
  EXPECT_NEAR(f.eps, double(own.log_likelihood), 1e-9 * std::abs(f.eps));
  for (std::size_t e = 0; e < f.z.size(); ++e) EXPECT_NEAR(f.z[e], own.z[e], 1e-9);
}

// emeev_ tests min s / (1 + max s) against sqrt(eps), meeev_ min s itself: with a threshold
// between the squares of the two, the same parameters pass meeev_'s test and fail emeev_'s.
TEST(EevSingularityTests, EmAndMeTestDifferentMeasures) {
  AxesFixture f = clusters(9);
  f.z = random_memberships(f.n, f.G, 42);
  const std::vector<double> z = f.z;
  AxesFixture one = f;
  one.max_iter[0] = 1;
  call_me(one);
  ASSERT_EQ(one.max_iter[0], 1);
  double smallest = kBigValue, largest = 0.0;
  for (int j = 0; j < f.p; ++j) {
    const double s = std::sqrt(one.shape[j]) * std::sqrt(one.scale[0]);
    smallest = std::min(smallest, s);
    largest = std::max(largest, s);
  }
  const double ratio = smallest / (1.0 + largest);
  // meeev_ also needs eps below the smallest shape entry and the volume.
  const double upper = std::min({smallest * smallest, one.shape[f.p - 1], one.scale[0]});
  ASSERT_LT(ratio * ratio, upper);
  const double threshold = 0.5 * (ratio * ratio + upper);

  AxesFixture me = f;
  me.max_iter[0] = 1;
  me.eps = threshold;
  call_me(me);
  EXPECT_EQ(me.max_iter[0], 1);
  EXPECT_NE(me.eps, kBigValue) << "meeev_ passes: its test is on min s";

  AxesFixture em = one;  // its parameters, as starting values
  em.max_iter[0] = 5;
  em.eps = threshold;
  em.lwork = testing::svd_workspace(em.p);
  call_em(em);
  EXPECT_EQ(em.max_iter[0], 0);
  EXPECT_EQ(em.eps, kBigValue) << "emeev_ fails its initial test on the ratio";
  EXPECT_EQ(em.tol[0], kBigValue);
}

// Every entry point with its work arrays at their exact minimum lengths (run under
// AddressSanitizer in CI): proj and work p for den/es, lwork = 5p (LAPACK's minimum) for ms and
// for em/me, whose work must also hold 2p, and sv p.
TEST(EevWorkspace, MinimumLengthsSuffice) {
  AxesFixture f = clusters(15);
  const int p = f.p, minimum = 5 * p;
  const auto exact = [&](AxesFixture& g) {
    g.lwork = minimum;
    g.work.assign(std::size_t(minimum), 0.0);
    g.sv.assign(std::size_t(p), 0.0);
    g.proj.assign(std::size_t(p), 0.0);
  };
  AxesFixture den = f, es = f, ms = f, em = f, me = f;
  for (AxesFixture* g : {&den, &es}) {
    g->work.assign(std::size_t(p), 0.0);
    g->proj.assign(std::size_t(p), 0.0);
  }
  call_den(den);
  EXPECT_NE(den.eps, kBigValue);
  call_es(es);
  EXPECT_NE(es.eps, kBigValue);
  exact(ms);
  ms.z = random_memberships(f.n, f.G, 46);
  call_ms(ms);
  EXPECT_EQ(ms.lwork, 0);
  exact(em);
  em.max_iter[0] = 3;
  call_em(em);
  EXPECT_EQ(em.lwork, 0);
  EXPECT_NE(em.eps, kBigValue);
  exact(me);
  me.z = random_memberships(f.n, f.G, 47);
  me.max_iter[0] = 3;
  call_me(me);
  EXPECT_EQ(me.lwork, 0);
  EXPECT_NE(me.eps, kBigValue);
}

// ---- Failure exits -------------------------------------------------------------------------

/// The first variable is 0 for every observation: every centred row has an exact 0 there, the
/// factors' first columns stay exactly 0, and so does a pooled eigenvalue.
AxesFixture zero_first_variable() {
  AxesFixture f = clusters(11);
  for (int i = 0; i < f.n; ++i) f.x[at(i, 0, f.n)] = 0.0;
  for (int k = 0; k < f.G; ++k) f.mu[at(0, k, f.p)] = 0.0;
  return f;
}

struct FitExit {
  std::optional<int> max_iter, lwork;
  std::optional<double> tol, eps;
  bool untouched_z = false, untouched_parameters = false;
};
struct FitExitCase {
  const char* name;
  bool em;
  std::function<void(AxesFixture&, FitExit&)> prepare;
};
const FitExitCase kFitExitCases[] = {
    {"em_no_iterations_writes_nothing", true,
     [](AxesFixture& f, FitExit& e) {
       f.max_iter[0] = 0;
       f.input_form = 2;
       e = {0, f.lwork, f.tol[0], f.eps, true, true};
     }},
    {"em_conversion_not_positive_definite", true,
     [](AxesFixture& f, FitExit& e) {
       f.input_form = 2;
       for (int k = 0; k < f.G; ++k) {
         std::fill(f.slice(k), f.slice(k) + 9, 0.0);
         f.slice(k)[0] = 1.0;
         f.slice(k)[4] = k == 1 ? -1.0 : 1.0;
         f.slice(k)[8] = 1.0;
       }
       f.max_iter[0] = 17;
       e = {17, 0, kBigValue, kBigValue, true, false};
     }},
    // A caller's lwork below 5p: the conversion's decomposition reports -13 without LAPACK.
    {"em_conversion_lwork_below_minimum", true,
     [](AxesFixture& f, FitExit& e) {
       f.input_form = 1;
       f.lwork = 5 * f.p - 1;
       f.max_iter[0] = 17;
       e = {17, -13, kBigValue, kBigValue, true, false};
     }},
    // A zero pooled eigenvalue (every factor's first column 0) or d <= eps in the conversion:
    // the same exit as its factorization failure, max_iter unchanged.
    {"em_conversion_zero_eigenvalue", true,
     [](AxesFixture& f, FitExit& e) {
       f.input_form = 1;
       for (int k = 0; k < f.G; ++k) {
         std::fill(f.slice(k), f.slice(k) + 9, 0.0);
         f.slice(k)[4] = 1.0;
         f.slice(k)[8] = 2.0;
         f.slice(k)[7] = 0.5;
       }
       f.max_iter[0] = 17;
       e = {17, 0, kBigValue, kBigValue, true, false};
     }},
    {"em_conversion_d_not_above_threshold", true,
     [](AxesFixture& f, FitExit& e) {
       f.input_form = 1;
       for (int k = 0; k < f.G; ++k) {
         std::fill(f.slice(k), f.slice(k) + 9, 0.0);
         for (int j = 0; j < 3; ++j) f.slice(k)[4 * j] = 1.0;
       }
       f.eps = 3.0;  // pooled eigenvalues 3, 3, 3: d = 3
       f.max_iter[0] = 17;
       e = {17, 0, kBigValue, kBigValue, true, false};
     }},
    {"em_starting_parameters_fail_test", true,
     [](AxesFixture& f, FitExit& e) {
       f.eps = 4.0;
       e = {0, 0, kBigValue, kBigValue, true, false};
     }},
    {"em_negative_starting_shape_fails_test", true,
     [](AxesFixture& f, FitExit& e) {
       f.shape = {2.0, -1.0, 0.5};
       e = {0, 0, kBigValue, kBigValue, true, false};
     }},
    // Between 2p (enough for the E-step) and 5p: the first M-step's decomposition fails.
    {"em_lwork_below_minimum_fails_first_m_step", true,
     [](AxesFixture& f, FitExit& e) {
       f.lwork = 2 * f.p;
       AxesFixture one = f;
       one.max_iter[0] = 1;
       one.lwork = testing::svd_workspace(f.p);
       call_em(one);
       e = {1, -13, one.tol[0], kBigValue, false, false};
     }},
    {"em_zero_pooled_eigenvalue_in_loop", true,
     [](AxesFixture& f, FitExit& e) {
       f = zero_first_variable();
       AxesFixture one = f;
       one.max_iter[0] = 1;
       call_em(one);
       e = {1, 0, one.tol[0], kBigValue, false, false};
       ASSERT_EQ(one.eps, kBigValue);
     }},
    {"me_no_iterations_writes_nothing", false,
     [](AxesFixture& f, FitExit& e) {
       f.max_iter[0] = -2;
       e = {-2, f.lwork, f.tol[0], f.eps, true, true};
     }},
    {"me_lwork_below_minimum", false,
     [](AxesFixture& f, FitExit& e) {
       f.z = random_memberships(f.n, f.G, 43);
       f.lwork = -1;
       e = {1, -13, kBigValue, kBigValue, true, false};
     }},
    {"me_zero_pooled_eigenvalue", false,
     [](AxesFixture& f, FitExit& e) {
       f = zero_first_variable();
       f.z = random_memberships(f.n, f.G, 44);
       e = {1, 0, kBigValue, kBigValue, true, false};
     }},
    {"me_d_not_above_threshold", false,
     [](AxesFixture& f, FitExit& e) {
       f.z = random_memberships(f.n, f.G, 45);
       f.eps = 1e300;
       e = {1, 0, kBigValue, kBigValue, true, false};
     }},
};
void PrintTo(const FitExitCase& c, std::ostream* os) { *os << c.name; }
class EevFitExit : public ::testing::TestWithParam<FitExitCase> {};
TEST_P(EevFitExit, WritesTheDocumentedValues) {
  AxesFixture f = clusters(13);
  FitExit expected;
  GetParam().prepare(f, expected);
  const AxesFixture before = f;
  GetParam().em ? call_em(f) : call_me(f);
  if (expected.max_iter) {
    EXPECT_EQ(f.max_iter[0], *expected.max_iter);
  }
  if (expected.lwork) {
    EXPECT_EQ(f.lwork, *expected.lwork);
  }
  if (expected.tol) {
    EXPECT_EQ(f.tol[0], *expected.tol);
  }
  if (expected.eps) {
    EXPECT_EQ(f.eps, *expected.eps);
  }
  if (expected.untouched_z) {
    EXPECT_EQ(f.z, before.z);
  }
  if (expected.untouched_parameters) {
    EXPECT_EQ(f.mu, before.mu);
    EXPECT_EQ(f.scale, before.scale);
    EXPECT_EQ(f.shape, before.shape);
    EXPECT_EQ(f.orient, before.orient);
    EXPECT_EQ(f.pro, before.pro);
    EXPECT_EQ(f.work, before.work);
    EXPECT_EQ(f.sv, before.sv);
  }
}
INSTANTIATE_TEST_SUITE_P(Table, EevFitExit, ::testing::ValuesIn(kFitExitCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zelvar
