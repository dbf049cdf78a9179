// Value-parameterized test patterns shared by the principal-axes models EEV and VEV: each model
// is one row (AxesModel: its five entry points on an AxesFixture and the rules in which the two
// differ), and each property is one body, instantiated by the model's test program with its
// row (the pattern of support/ellipsoidal_suites.h):
//   AxesDensities    den against the textbook density of lambda_k D_k diag(a) D_k', and what den
//                    leaves in shape and eps
//   AxesEStep        es against long-double log-sum-exp with noise; no observations
//   AxesDensityExit  den/es failures (one body, each model's table of cases)
//   AxesMStep        n < p leaves z alone; the ill-conditioned scatter keeps its digits
//   AxesFits         with G = 1 both fits equal VVV's; EM ascent with and without noise
//   AxesWorkspace    every entry point with its work arrays at their minimum lengths
//   AxesFitExit      em/me exits (one body, each model's table of cases)
// What only one model has (EEV's closed-form M-step, VEV's inner iteration) stays in its test.
#ifndef ZELVAR_TESTS_SUPPORT_PRINCIPAL_AXES_SUITES_H
#define ZELVAR_TESTS_SUPPORT_PRINCIPAL_AXES_SUITES_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "frame/blas.h"
#include "frame/entry_points.h"
#include "support/ascent.h"
#include "support/data.h"
#include "support/ellipsoidal_oracle.h"
#include "support/principal_axes_fixture.h"

namespace zelvar::testing::principal_axes {

constexpr double kBigValue = std::numeric_limits<double>::max();
constexpr double kEpsilon = std::numeric_limits<double>::epsilon();

/// One principal-axes model as the suites see it.
struct AxesModel {
  const char* name;
  bool common_volume;  // one volume (EEV) or one per component (VEV)
  void (*den)(AxesFixture&);
  void (*es)(AxesFixture&);
  void (*ms)(AxesFixture&);
  void (*em)(AxesFixture&);
  void (*me)(AxesFixture&);
  /// What den/es leave in shape(j) once the volume test has passed, from the caller's shape
  /// entry and the volumes (EEV: standard deviations sqrt(a_j) sqrt(lambda); VEV: sqrt(a_j)).
  double (*overwritten_shape)(double shape_entry, const std::vector<double>& scale);
  /// What den returns in eps on success, and its tolerance in units of eps relative.
  double (*den_eps)(const std::vector<double>& scale, const std::vector<double>& shape);
  double den_eps_ulps;
  /// ms with n < p: the values written beside eps = 0 and lwork = 0 (empty: not written).
  std::optional<double> few_observations_scale;
  std::optional<int> few_observations_max_iter;
  std::optional<double> few_observations_tol;
  /// The G = 1 comparison with VVV: the data's seed, and whether with tol 0 em/me run the whole
  /// limit there or stop with VVV's fits when a change rounds to exactly 0. Which happens
  /// depends on the rounding of the data, so each row keeps the data its count was checked on.
  std::uint64_t one_component_seed;
  bool one_component_runs_limit;
  /// Minimum work lengths given lwork = 5p, and sv lengths, per entry point.
  std::size_t (*ms_work)(int p, int G);
  std::size_t (*fit_work)(int p, int G);
  std::size_t (*em_sv)(int p, int G);
};
inline void PrintTo(const AxesModel* m, std::ostream* os) { *os << m->name; }
inline std::string model_name(const ::testing::TestParamInfo<const AxesModel*>& info) {
  return info.param->name;
}

/// The volumes of a model: all of `per_component` for VEV, its first entry for EEV.
inline std::vector<double> volumes(const AxesModel& model, std::vector<double> per_component) {
  if (model.common_volume) per_component.resize(1);
  return per_component;
}

/// Three clusters of 30 observations in 3 variables, volumes 1.5 (EEV) or 1.5, 0.7, 2.5 (VEV).
inline AxesFixture clusters(const AxesModel& model, std::uint64_t seed = 3) {
  return axes_fixture(clustered_data(90, 3, 3, seed), volumes(model, {1.5, 0.7, 2.5}), seed + 100);
}

/// Memberships whose rows sum to 1 (random, seeded).
inline std::vector<double> random_memberships(int n, int G, std::uint64_t seed) {
  std::vector<double> z = uniform_values(std::size_t(n) * G, 0.05, 1.0, seed);
  for (int i = 0; i < n; ++i) {
    double row = 0.0;
    for (int k = 0; k < G; ++k) row += z[at(i, k, n)];
    for (int k = 0; k < G; ++k) z[at(i, k, n)] /= row;
  }
  return z;
}

inline double sum(const std::vector<double>& v, int count) {
  double total = 0.0;
  for (int k = 0; k < count; ++k) total += v[k];
  return total;
}

// ---- Densities and E-step ---------------------------------------------------------------------

class AxesDensities : public ::testing::TestWithParam<const AxesModel*> {};

// Orthogonal slices and a shape of product 1: the library's p log lambda is the textbook
// log-determinant up to rounding, and |f| < 1e3 here: 1e-12 (1 + |f|).
TEST_P(AxesDensities, LogDensitiesMatchTextbookAndShapeIsOverwritten) {
  const AxesModel& model = *GetParam();
  AxesFixture f = clusters(model);
  const LongMatrix expected = axes_log_density_table(f);
  const std::vector<double> shape = f.shape;
  f.eps = -1.0;
  model.den(f);
  for (int i = 0; i < f.n; ++i)
    for (int k = 0; k < f.G; ++k) {
      const long double e = expected[at(i, k, f.n)];
      EXPECT_NEAR(f.z[at(i, k, f.n)], double(e), 1e-12 * (1.0 + std::abs(double(e))));
    }
  for (int j = 0; j < f.p; ++j) EXPECT_EQ(f.shape[j], model.overwritten_shape(shape[j], f.scale));
  const double eps = model.den_eps(f.scale, shape);
  EXPECT_NEAR(f.eps, eps, model.den_eps_ulps * kEpsilon * eps);
}

class AxesEStep : public ::testing::TestWithParam<const AxesModel*> {};

TEST_P(AxesEStep, MembershipsWithNoiseMatchTextbook) {
  const AxesModel& model = *GetParam();
  AxesFixture f = clusters(model);
  f.noise_density = 1e-3;
  f.reset_columns();
  f.pro = {0.3, 0.2, 0.4, 0.1};
  const Posterior expected = mixture_posterior(axes_log_density_table(f), f.n, f.pro);
  model.es(f);
  // Log terms to 1e-12 (1 + |f|): memberships to 1e-9, the log-likelihood relative.
  for (std::size_t e = 0; e < f.z.size(); ++e) EXPECT_NEAR(f.z[e], expected.z[e], 1e-9);
  EXPECT_NEAR(f.eps, double(expected.log_likelihood),
              1e-9 * std::abs(double(expected.log_likelihood)));
}

TEST_P(AxesEStep, NoObservationsGiveZeroLogLikelihood) {
  const AxesModel& model = *GetParam();
  AxesFixture f = clusters(model);
  f.n = 0;
  f.eps = 1e-3;
  model.es(f);
  EXPECT_EQ(f.eps, 0.0);
}

/// A den or es call that must fail: eps BIG, z untouched, and shape either untouched (the
/// volume test failed first) or overwritten by the model's rule (a later test failed).
struct DensityExitCase {
  const char* name;
  bool es;
  std::vector<double> scale, shape;
  double threshold;
  bool shape_overwritten;
};
inline void PrintTo(const DensityExitCase& c, std::ostream* os) { *os << c.name; }
class AxesDensityExit
    : public ::testing::TestWithParam<std::tuple<const AxesModel*, DensityExitCase>> {};
inline std::string density_exit_name(
    const ::testing::TestParamInfo<std::tuple<const AxesModel*, DensityExitCase>>& info) {
  return std::string(std::get<0>(info.param)->name) + "_" + std::get<1>(info.param).name;
}

TEST_P(AxesDensityExit, WritesBigAndLeavesZ) {
  const AxesModel& model = *std::get<0>(GetParam());
  const DensityExitCase& c = std::get<1>(GetParam());
  AxesFixture f = clusters(model);
  f.scale = c.scale;
  f.shape = c.shape;
  f.eps = c.threshold;
  const AxesFixture before = f;
  c.es ? model.es(f) : model.den(f);
  EXPECT_EQ(f.eps, kBigValue);
  EXPECT_EQ(f.z, before.z);
  if (c.shape_overwritten) {
    for (int j = 0; j < f.p; ++j) {
      const double expected = model.overwritten_shape(c.shape[j], c.scale);
      if (std::isnan(expected)) {
        EXPECT_TRUE(std::isnan(f.shape[j]));
      } else {
        EXPECT_EQ(f.shape[j], expected);
      }
    }
  } else {
    EXPECT_EQ(f.shape, before.shape);
  }
}

// ---- M-step -----------------------------------------------------------------------------------

class AxesMStep : public ::testing::TestWithParam<const AxesModel*> {};

// With n < p the p singular values (or eigenvalues) of a column would run into the next column
// of z, or past z for the last one: the call takes the zero-eigenvalue outcome and leaves z, and
// canaries past its end, alone.
TEST_P(AxesMStep, FewerObservationsThanVariablesLeaveZAlone) {
  const AxesModel& model = *GetParam();
  AxesFixture f = axes_fixture(clustered_data(4, 6, 2, 33), volumes(model, {1.0, 1.0}), 34);
  f.z = uniform_values(std::size_t(f.n) * f.G, 0.1, 1.0, 35);
  f.z.resize(f.z.size() + 8, 777.0);  // canaries past the end of z
  const std::vector<double> before = f.z;
  f.eps = 0.0;
  model.ms(f);
  EXPECT_EQ(f.z, before);
  EXPECT_EQ(f.eps, 0.0);
  EXPECT_EQ(f.lwork, 0);
  if (model.few_observations_scale) {
    EXPECT_EQ(f.scale[0], *model.few_observations_scale);
  }
  if (model.few_observations_max_iter) {
    EXPECT_EQ(f.max_iter[0], *model.few_observations_max_iter);
  }
  if (model.few_observations_tol) {
    EXPECT_EQ(f.tol[0], *model.few_observations_tol);
  }
}

// The scatter of the rows (c + a_i, c + a_i + delta b_i), one component, has condition ~1e14;
// its small eigenvalue is S delta^2 T / lambda_max. The decomposition of the factor keeps it to
// about eps sqrt(cond) ~ 1e-9 relative (the rotations' error of the factor's corner), while an
// eigen-decomposition of the formed scatter would lose ~1e-3. With one component VEV's inner
// fixed point is lambda a_j = E_j / n, as EEV's closed form.
TEST_P(AxesMStep, IllConditionedSmallEigenvalueKeepsTheFactorsDigits) {
  const AxesModel& model = *GetParam();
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
  f.lwork = svd_workspace(2);
  f.work.resize(f.work.size() + f.lwork + 3);  // VEV's ms needs max(lwork, p + G)
  f.max_iter[0] = 20;
  f.tol[0] = 0.0;
  model.ms(f);
  ASSERT_EQ(f.lwork, 0);
  const long double s = 40.0L, t = 20.0L, dl = delta;
  const long double trace = 2 * s + dl * dl * t, det = s * dl * dl * t;
  const long double large = (trace + std::sqrt(trace * trace - 4 * det)) / 2, small = det / large;
  // scale * shape(j) = eigenvalue_j / n.
  EXPECT_NEAR(f.scale[0] * f.shape[1] * 8.0, double(small), 1e-7 * double(small));
  EXPECT_NEAR(f.scale[0] * f.shape[0] * 8.0, double(large), 1e-13 * double(large));
}

// ---- Fits -------------------------------------------------------------------------------------

class AxesFits : public ::testing::TestWithParam<const AxesModel*> {};

// With one component EEV and VEV are VVV: lambda D diag(a) D' = W / n either way. Both fits must
// reach the same log-likelihoods and covariances; they differ in rounding only (decomposition
// versus triangular factor): 1e-9 relative after ten EM iterations, 1e-12 for ME.
TEST_P(AxesFits, WithOneComponentFitsEqualVvv) {
  const AxesModel& model = *GetParam();
  AxesFixture em = axes_fixture(clustered_data(60, 4, 1, model.one_component_seed), {1.2},
                                model.one_component_seed + 1);
  std::vector<double> chol;
  {
    const LongMatrix sigma = covariance_from(em.scale[0], em.shape, em.slice(0), em.p);
    chol.assign(sigma.begin(), sigma.end());
    ASSERT_EQ(blas::potrf(blas::Triangle::Upper, MatrixView<double>{chol.data(), em.p, em.p, em.p}),
              0);
    for (int j = 0; j < em.p; ++j)
      for (int i = j + 1; i < em.p; ++i) chol[at(i, j, em.p)] = 0.0;
  }
  std::vector<double> mu = em.mu, pro = {1.0}, z(em.n), work(em.p);
  int factored = 1, equal_pro = 0, max_iter = 10;
  double noise = 0.0, tol = 0.0, eps = 0.0;
  emvvv_(&factored, &equal_pro, em.x.data(), &em.n, &em.p, &em.G, &noise, mu.data(), chol.data(),
         pro.data(), &max_iter, &tol, &eps, work.data(), z.data());
  const int vvv_count = max_iter;
  AxesFixture me = em;
  em.max_iter[0] = 10;
  em.tol[0] = 0.0;
  model.em(em);
  EXPECT_EQ(em.max_iter[0], model.one_component_runs_limit ? 10 : vvv_count);
  EXPECT_NEAR(em.eps, eps, 1e-9 * std::abs(eps));
  const LongMatrix sigma = covariance_from(em.scale[0], em.shape, em.slice(0), em.p);
  const LongMatrix vvv = upper_cross_product(chol.data(), em.p);
  EXPECT_LE(double(max_difference(sigma, vvv)), 1e-9 * double(max_magnitude(vvv)));

  me.z.assign(me.n, 1.0);
  me.lwork = svd_workspace(me.p);
  std::vector<double> zv(me.n, 1.0);
  max_iter = 10;
  tol = 0.0;
  eps = 0.0;
  mevvv_(&equal_pro, me.x.data(), &me.n, &me.p, &me.G, &noise, zv.data(), &max_iter, &tol, &eps,
         mu.data(), chol.data(), pro.data(), work.data());
  me.max_iter[0] = 10;
  me.tol[0] = 0.0;
  model.me(me);
  EXPECT_EQ(me.max_iter[0], model.one_component_runs_limit ? 10 : max_iter);
  EXPECT_NEAR(me.eps, eps, 1e-12 * std::abs(eps));
  const LongMatrix me_sigma = covariance_from(me.scale[0], me.shape, me.slice(0), me.p);
  const LongMatrix me_vvv = upper_cross_product(chol.data(), me.p);
  EXPECT_LE(double(max_difference(me_sigma, me_vvv)), 1e-12 * double(max_magnitude(me_vvv)));
  for (int j = 0; j < me.p; ++j) EXPECT_NEAR(me.mu[j], mu[j], 1e-12 * (1 + std::abs(mu[j])));
}

// EEV's M-step is the exact maximizer given its memberships; VEV's orientations come from the
// eigenvectors (optimal for a non-increasing shape) and its inner passes each maximize over one
// block. So only rounding can lower the log-likelihood from one EM iteration to the next.
class AxesAscent : public ::testing::TestWithParam<std::tuple<const AxesModel*, double>> {};
inline std::string ascent_name(
    const ::testing::TestParamInfo<std::tuple<const AxesModel*, double>>& info) {
  return std::string(std::get<0>(info.param)->name) +
         (std::get<1>(info.param) > 0 ? "_with_noise" : "_without_noise");
}
TEST_P(AxesAscent, LogLikelihoodNeverFalls) {
  const AxesModel& model = *std::get<0>(GetParam());
  AxesFixture f =
      axes_fixture(clustered_data(150, 3, 3, 39, 3.0), volumes(model, {2.0, 1.0, 3.0}), 40, 1.0);
  f.noise_density = std::get<1>(GetParam());
  f.reset_columns();
  // One-iteration calls, each continuing from the last one's estimates; 1e-10 relative covers
  // the rounding of sums of a few hundred log terms of size ~10.
  expect_log_likelihood_ascent(40, 1e-10, [&](int) -> std::optional<double> {
    f.max_iter[0] = 1;
    f.max_iter[1] = 100;  // VEV's inner limit and tolerance (EEV reads first entries only)
    f.tol[1] = 1e-13;
    f.tol[0] = 0.0;
    f.eps = 0.0;
    f.lwork = svd_workspace(f.p);
    model.em(f);
    EXPECT_EQ(f.max_iter[0], 1);
    EXPECT_EQ(f.lwork, 0);
    return f.eps;
  });
}

// Every entry point with its work arrays at their exact minimum lengths (run under
// AddressSanitizer in CI): proj and work p for den/es; lwork = 5p (LAPACK's minimum) with the
// model's work and sv lengths for ms and em/me.
class AxesWorkspace : public ::testing::TestWithParam<const AxesModel*> {};
TEST_P(AxesWorkspace, MinimumLengthsSuffice) {
  const AxesModel& model = *GetParam();
  AxesFixture f = clusters(model, 15);
  const int p = f.p, G = f.G, minimum = 5 * p;
  AxesFixture den = f, es = f, ms = f, em = f, me = f;
  for (AxesFixture* g : {&den, &es}) {
    g->work.assign(std::size_t(p), 0.0);
    g->proj.assign(std::size_t(p), 0.0);
  }
  model.den(den);
  EXPECT_NE(den.eps, kBigValue);
  model.es(es);
  EXPECT_NE(es.eps, kBigValue);
  for (AxesFixture* g : {&ms, &em, &me}) {
    g->lwork = minimum;
    g->proj.assign(std::size_t(p), 0.0);
  }
  ms.work.assign(model.ms_work(p, G), 0.0);
  ms.z = random_memberships(f.n, G, 46);
  model.ms(ms);
  EXPECT_EQ(ms.lwork, 0);
  em.work.assign(model.fit_work(p, G), 0.0);
  em.sv.assign(model.em_sv(p, G), 0.0);
  em.max_iter[0] = 3;
  model.em(em);
  EXPECT_EQ(em.lwork, 0);
  EXPECT_NE(em.eps, kBigValue);
  me.work.assign(model.fit_work(p, G), 0.0);
  me.sv.assign(std::size_t(p), 0.0);
  me.z = random_memberships(f.n, G, 47);
  me.max_iter[0] = 3;
  model.me(me);
  EXPECT_EQ(me.lwork, 0);
  EXPECT_NE(me.eps, kBigValue);
}

// ---- Failure exits ----------------------------------------------------------------------------

/// What an em/me exit must write; empty entries are not checked. `inner_count` and
/// `inner_change` are the second entries of max_iter and tol.
struct FitExit {
  std::optional<int> max_iter, inner_count, lwork;
  std::optional<double> tol, inner_change, eps, work0;
  bool untouched_z = false, proportions_sum_to_one = false, untouched_parameters = false;
};
struct FitExitCase {
  const char* name;
  bool em;
  std::function<void(AxesFixture&, FitExit&)> prepare;
};
inline void PrintTo(const FitExitCase& c, std::ostream* os) { *os << c.name; }

/// A fit called with iteration limit `limit` (0 for em, below 1 for me) writes nothing: every
/// scalar keeps its value, both entries of max_iter and tol included, and so do z, the
/// parameters and the work arrays.
inline void no_iterations(AxesFixture& f, FitExit& e, int limit) {
  f.max_iter[0] = limit;
  e.max_iter = limit;
  e.inner_count = f.max_iter[1];
  e.lwork = f.lwork;
  e.tol = f.tol[0];
  e.inner_change = f.tol[1];
  e.eps = f.eps;
  e.untouched_z = e.untouched_parameters = true;
}
class AxesFitExit : public ::testing::TestWithParam<std::tuple<const AxesModel*, FitExitCase>> {};
inline std::string fit_exit_name(
    const ::testing::TestParamInfo<std::tuple<const AxesModel*, FitExitCase>>& info) {
  return std::string(std::get<0>(info.param)->name) + "_" + std::get<1>(info.param).name;
}

TEST_P(AxesFitExit, WritesTheDocumentedValues) {
  const AxesModel& model = *std::get<0>(GetParam());
  const FitExitCase& c = std::get<1>(GetParam());
  AxesFixture f = clusters(model, 13);
  FitExit expected;
  c.prepare(f, expected);
  const AxesFixture before = f;
  c.em ? model.em(f) : model.me(f);
  if (expected.max_iter) {
    EXPECT_EQ(f.max_iter[0], *expected.max_iter);
  }
  if (expected.inner_count) {
    EXPECT_EQ(f.max_iter[1], *expected.inner_count);
  }
  if (expected.lwork) {
    EXPECT_EQ(f.lwork, *expected.lwork);
  }
  if (expected.tol) {
    EXPECT_EQ(f.tol[0], *expected.tol);
  }
  if (expected.inner_change) {
    EXPECT_EQ(f.tol[1], *expected.inner_change);
  }
  if (expected.eps) {
    EXPECT_EQ(f.eps, *expected.eps);
  }
  if (expected.work0) {
    EXPECT_EQ(f.work[0], *expected.work0);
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
  if (expected.proportions_sum_to_one) {
    EXPECT_NEAR(sum(f.pro, f.G), 1.0, 1e-14);
  }
}

}  // namespace zelvar::testing::principal_axes

#endif  // ZELVAR_TESTS_SUPPORT_PRINCIPAL_AXES_SUITES_H
