// Model EEV through its entry points. The properties EEV shares with VEV (densities and
// memberships against the textbook density, the relation with VVV for one component, EM ascent,
// ill-conditioned data, minimum workspaces, and the exit bodies) run from
// support/principal_axes_suites.h with EEV as a row; here are EEV's own: its density and fit
// exit tables, the M-step against its closed form from Jacobi eigen-decompositions of the
// weighted scatters, the degenerate ms paths, the conversion of starting factors, and the
// different singularity tests of em and me.
#include "models/eev.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "frame/entry_points.h"
#include "support/data.h"
#include "support/ellipsoidal_oracle.h"
#include "support/principal_axes_fixture.h"
#include "support/principal_axes_suites.h"

namespace zelvar {
namespace {

using testing::at;
using testing::AxesFixture;
using testing::LongMatrix;
using namespace testing::principal_axes;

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

const AxesModel kEev{
    "Eev",
    /*common_volume=*/true,
    call_den,
    call_es,
    call_ms,
    call_em,
    call_me,
    // den/es leave standard deviations sqrt(a_j) sqrt(lambda) in shape, and den returns the
    // smallest variance lambda a_j (to a few ulps: it squares a deviation).
    [](double a, const std::vector<double>& scale) { return std::sqrt(a) * std::sqrt(scale[0]); },
    [](const std::vector<double>& scale, const std::vector<double>& shape) {
      double smallest = std::numeric_limits<double>::max();
      for (double a : shape) smallest = std::min(smallest, scale[0] * a);
      return smallest;
    },
    /*den_eps_ulps=*/4.0,
    // n < p: eps 0 and scale 0; max_iter and tol are not ms arguments.
    /*few_observations_scale=*/0.0,
    /*few_observations_max_iter=*/{},
    /*few_observations_tol=*/{},
    /*one_component_seed=*/37,
    /*one_component_runs_limit=*/false,
    // lwork = 5p covers every work use (em/me also need 2p); sv p for both fits.
    [](int p, int) { return std::size_t(5 * p); },
    [](int p, int) { return std::size_t(5 * p); },
    [](int p, int) { return std::size_t(p); },
};

INSTANTIATE_TEST_SUITE_P(Eev, AxesDensities, ::testing::Values(&kEev), model_name);
INSTANTIATE_TEST_SUITE_P(Eev, AxesEStep, ::testing::Values(&kEev), model_name);
INSTANTIATE_TEST_SUITE_P(Eev, AxesMStep, ::testing::Values(&kEev), model_name);
INSTANTIATE_TEST_SUITE_P(Eev, AxesFits, ::testing::Values(&kEev), model_name);
INSTANTIATE_TEST_SUITE_P(Eev, AxesAscent,
                         ::testing::Combine(::testing::Values(&kEev), ::testing::Values(0.0, 1e-3)),
                         ascent_name);
INSTANTIATE_TEST_SUITE_P(Eev, AxesWorkspace, ::testing::Values(&kEev), model_name);

AxesFixture clusters(std::uint64_t seed = 3) {
  return testing::principal_axes::clusters(kEev, seed);
}

const double kNan = std::numeric_limits<double>::quiet_NaN();
const DensityExitCase kDensityExitCases[] = {
    {"den_volume_equal_to_threshold", false, {0.5}, {2, 1, 0.5}, 0.5, false},
    {"es_negative_volume", true, {-1.0}, {2, 1, 0.5}, -1.0, false},
    {"den_nan_volume", false, {kNan}, {2, 1, 0.5}, 0.0, false},
    // s = (2, 1, 0.5) and sqrt(0.25) = 0.5: the test is strict; shape holds the deviations.
    {"den_deviation_equal_to_root", false, {1.0}, {4, 1, 0.25}, 0.25, true},
    {"es_deviation_below_root", true, {1.0}, {4, 1, 0.25}, 0.3, true},
    // A negative shape entry gives a NaN deviation that a minimum of magnitudes would skip;
    // it must fail instead of giving NaN densities reported as success.
    {"den_negative_shape_entry", false, {1.0}, {2, -1, 0.5}, 0.0, true},
    {"es_negative_shape_entry", true, {1.0}, {-1, 2, 0.5}, 0.0, true},
};
INSTANTIATE_TEST_SUITE_P(Eev, AxesDensityExit,
                         ::testing::Combine(::testing::Values(&kEev),
                                            ::testing::ValuesIn(kDensityExitCases)),
                         density_exit_name);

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
// ---- Fits ----------------------------------------------------------------------------------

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

// ---- Failure exits -------------------------------------------------------------------------

/// The first variable is 0 for every observation: every centred row has an exact 0 there, the
/// factors' first columns stay exactly 0, and so does a pooled eigenvalue.
AxesFixture zero_first_variable() {
  AxesFixture f = clusters(11);
  for (int i = 0; i < f.n; ++i) f.x[at(i, 0, f.n)] = 0.0;
  for (int k = 0; k < f.G; ++k) f.mu[at(0, k, f.p)] = 0.0;
  return f;
}

/// An EEV exit: the second entries of max_iter and tol are not EEV's.
FitExit eev_exit(int max_iter, int lwork, double tol, double eps, bool untouched_z,
                 bool untouched_parameters) {
  FitExit e;
  e.max_iter = max_iter;
  e.lwork = lwork;
  e.tol = tol;
  e.eps = eps;
  e.untouched_z = untouched_z;
  e.untouched_parameters = untouched_parameters;
  return e;
}
const FitExitCase kFitExitCases[] = {
    {"em_no_iterations_writes_nothing", true,
     [](AxesFixture& f, FitExit& e) {
       f.input_form = 2;  // not even the conversion runs
       no_iterations(f, e, 0);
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
       e = eev_exit(17, 0, kBigValue, kBigValue, true, false);
     }},
    // A caller's lwork below 5p: the conversion's decomposition reports -13 without LAPACK.
    {"em_conversion_lwork_below_minimum", true,
     [](AxesFixture& f, FitExit& e) {
       f.input_form = 1;
       f.lwork = 5 * f.p - 1;
       f.max_iter[0] = 17;
       e = eev_exit(17, -13, kBigValue, kBigValue, true, false);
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
       e = eev_exit(17, 0, kBigValue, kBigValue, true, false);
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
       e = eev_exit(17, 0, kBigValue, kBigValue, true, false);
     }},
    {"em_starting_parameters_fail_test", true,
     [](AxesFixture& f, FitExit& e) {
       f.eps = 4.0;
       e = eev_exit(0, 0, kBigValue, kBigValue, true, false);
     }},
    {"em_negative_starting_shape_fails_test", true,
     [](AxesFixture& f, FitExit& e) {
       f.shape = {2.0, -1.0, 0.5};
       e = eev_exit(0, 0, kBigValue, kBigValue, true, false);
     }},
    // Between 2p (enough for the E-step) and 5p: the first M-step's decomposition fails.
    {"em_lwork_below_minimum_fails_first_m_step", true,
     [](AxesFixture& f, FitExit& e) {
       f.lwork = 2 * f.p;
       AxesFixture one = f;
       one.max_iter[0] = 1;
       one.lwork = testing::svd_workspace(f.p);
       call_em(one);
       e = eev_exit(1, -13, one.tol[0], kBigValue, false, false);
     }},
    {"em_zero_pooled_eigenvalue_in_loop", true,
     [](AxesFixture& f, FitExit& e) {
       f = zero_first_variable();
       AxesFixture one = f;
       one.max_iter[0] = 1;
       call_em(one);
       e = eev_exit(1, 0, one.tol[0], kBigValue, false, false);
       ASSERT_EQ(one.eps, kBigValue);
     }},
    {"me_no_iterations_writes_nothing", false,
     [](AxesFixture& f, FitExit& e) { no_iterations(f, e, -2); }},
    {"me_lwork_below_minimum", false,
     [](AxesFixture& f, FitExit& e) {
       f.z = random_memberships(f.n, f.G, 43);
       f.lwork = -1;
       e = eev_exit(1, -13, kBigValue, kBigValue, true, false);
     }},
    {"me_zero_pooled_eigenvalue", false,
     [](AxesFixture& f, FitExit& e) {
       f = zero_first_variable();
       f.z = random_memberships(f.n, f.G, 44);
       e = eev_exit(1, 0, kBigValue, kBigValue, true, false);
     }},
    {"me_d_not_above_threshold", false,
     [](AxesFixture& f, FitExit& e) {
       f.z = random_memberships(f.n, f.G, 45);
       f.eps = 1e300;
       e = eev_exit(1, 0, kBigValue, kBigValue, true, false);
     }},
};
INSTANTIATE_TEST_SUITE_P(Eev, AxesFitExit,
                         ::testing::Combine(::testing::Values(&kEev),
                                            ::testing::ValuesIn(kFitExitCases)),
                         fit_exit_name);

}  // namespace
}  // namespace zelvar
