// Model VEV through its entry points. The properties VEV shares with EEV (densities and
// memberships against the textbook density, the relation with VVV for one component, EM ascent,
// ill-conditioned data, minimum workspaces, and the exit bodies) run from
// support/principal_axes_suites.h with VEV as a row; here are VEV's own: its density and fit
// exit tables, the M-step checked by the expected complete-data log-likelihood against small
// in-family perturbations, the ms exits, the conversion of starting factors against
// determinants and Jacobi eigen-decompositions, the inner iteration's counts and changes, and
// mevev_'s mended faults.
#include "models/vev.h"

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
  denvev_(f.x.data(), f.mu.data(), f.scale.data(), f.shape.data(), f.orient.data(), &f.n, &f.p,
          &f.G, f.proj.data(), f.work.data(), &f.eps, f.z.data());
}
void call_es(AxesFixture& f) {
  esvev_(f.x.data(), f.mu.data(), f.scale.data(), f.shape.data(), f.orient.data(), f.pro.data(),
         &f.n, &f.p, &f.G, &f.noise_density, f.proj.data(), f.work.data(), &f.eps, f.z.data());
}
void call_ms(AxesFixture& f) {
  msvev_(f.x.data(), f.z.data(), &f.n, &f.p, &f.G, f.work.data(), &f.lwork, &f.max_iter[0],
         &f.tol[0], &f.eps, f.mu.data(), f.scale.data(), f.shape.data(), f.orient.data(),
         f.pro.data());
}
void call_em(AxesFixture& f) {
  emvev_(&f.input_form, &f.equal_pro, f.x.data(), &f.n, &f.p, &f.G, &f.noise_density, f.mu.data(),
         f.scale.data(), f.shape.data(), f.orient.data(), f.pro.data(), f.max_iter, f.tol, &f.eps,
         &f.lwork, f.work.data(), f.z.data(), f.sv.data());
}
void call_me(AxesFixture& f) {
  mevev_(&f.equal_pro, f.x.data(), &f.n, &f.p, &f.G, &f.noise_density, f.z.data(), f.max_iter,
         f.tol, &f.eps, &f.lwork, f.mu.data(), f.scale.data(), f.shape.data(), f.orient.data(),
         f.pro.data(), f.work.data(), f.sv.data());
}

const AxesModel kVev{
    "Vev",
    /*common_volume=*/false,
    call_den,
    call_es,
    call_ms,
    call_em,
    call_me,
    // den/es leave square roots sqrt(a_j) in shape, and den returns the smallest shape entry
    // itself (not a variance), exactly.
    [](double a, const std::vector<double>&) { return std::sqrt(a); },
    [](const std::vector<double>&, const std::vector<double>& shape) {
      return *std::min_element(shape.begin(), shape.end());
    },
    /*den_eps_ulps=*/0.0,
    // n < p: the zero-volume exit, eps 0 with -1 codes in the inner count and change.
    /*few_observations_scale=*/{},
    /*few_observations_max_iter=*/-1,
    /*few_observations_tol=*/-1.0,
    /*one_component_seed=*/61,
    /*one_component_runs_limit=*/true,
    // work max(lwork, p + G) for ms and max(lwork, 2p, p + G) for em/me; sv p by G for em.
    [](int p, int G) { return std::size_t(std::max(5 * p, p + G)); },
    [](int p, int G) {
      return std::size_t(std::max({5 * p, 2 * p, p + G}));
    },
    [](int p, int G) { return std::size_t(p) * G; },
};

INSTANTIATE_TEST_SUITE_P(Vev, AxesDensities, ::testing::Values(&kVev), model_name);
INSTANTIATE_TEST_SUITE_P(Vev, AxesEStep, ::testing::Values(&kVev), model_name);
INSTANTIATE_TEST_SUITE_P(Vev, AxesMStep, ::testing::Values(&kVev), model_name);
INSTANTIATE_TEST_SUITE_P(Vev, AxesFits, ::testing::Values(&kVev), model_name);
INSTANTIATE_TEST_SUITE_P(Vev, AxesAscent,
                         ::testing::Combine(::testing::Values(&kVev), ::testing::Values(0.0, 1e-3)),
                         ascent_name);
INSTANTIATE_TEST_SUITE_P(Vev, AxesWorkspace, ::testing::Values(&kVev), model_name);

AxesFixture clusters(std::uint64_t seed = 3) {
  return testing::principal_axes::clusters(kVev, seed);
}

// Every failure here leaves shape as it was: the volume test, or the shape compared with e
// itself, fails before anything is overwritten.
const DensityExitCase kDensityExitCases[] = {
    {"den_volume_equal_to_threshold", false, {1.5, 0.7, 2.5}, {2, 1, 0.5}, 0.7, false},
    // The shape is compared with e itself: 0.5 <= 0.5 fails although sqrt(0.5) > 0.5.
    {"es_shape_entry_equal_to_threshold", true, {1.5, 0.7, 2.5}, {2, 1, 0.5}, 0.5, false},
    // Negative entries pass a test on magnitudes and give NaN densities; signed minima fail.
    {"den_negative_volume", false, {1.5, -0.7, 2.5}, {2, 1, 0.5}, 0.0, false},
    {"es_negative_shape_entry", true, {1.5, 0.7, 2.5}, {2, -1, 0.5}, -3.0, false},
};
INSTANTIATE_TEST_SUITE_P(Vev, AxesDensityExit,
                         ::testing::Combine(::testing::Values(&kVev),
                                            ::testing::ValuesIn(kDensityExitCases)),
                         density_exit_name);

// ---- M-step ----------------------------------------------------------------------------------

/// The slice rotated by angle t in the plane of its rows u and v (still orthogonal).
void rotate_rows(double* slice, int p, int u, int v, double t) {
  for (int m = 0; m < p; ++m) {
    const double a = slice[at(u, m, p)], b = slice[at(v, m, p)];
    slice[at(u, m, p)] = std::cos(t) * a - std::sin(t) * b;
    slice[at(v, m, p)] = std::sin(t) * a + std::cos(t) * b;
  }
}

// No closed form: the returned volumes, shape and orientations must maximize the expected
// complete-data log-likelihood Q over the family. Every small in-family move (a volume scaled,
// two shape entries traded keeping the product 1, a slice rotated) must not raise Q. The moves
// are of size 1e-3, so a real maximum loses ~1e-6 relative; 1e-12 relative covers rounding.
TEST(MsVev, NoInFamilyPerturbationRaisesTheExpectedLogLikelihood) {
  // The true partition blurred by random memberships: components of clearly different volumes.
  const testing::ClusteredData data = testing::clustered_data(90, 3, 3, 5);
  AxesFixture f = testing::axes_fixture(data, {1.5, 0.7, 2.5}, 105);
  const std::vector<double> indicator = data.indicator(), blur = random_memberships(f.n, f.G, 51);
  f.z.resize(indicator.size());
  for (std::size_t e = 0; e < f.z.size(); ++e) f.z[e] = 0.8 * indicator[e] + 0.2 * blur[e];
  const std::vector<double> z = f.z;
  f.max_iter[0] = 500;
  f.tol[0] = 0.0;
  f.eps = 0.0;
  call_ms(f);
  ASSERT_EQ(f.lwork, 0);
  ASSERT_EQ(f.max_iter[0], 500);
  EXPECT_LT(f.tol[0], 1e-14);
  EXPECT_NEAR(sum(f.pro, f.G), 1.0, 1e-15);
  const long double best = testing::complete_data_log_likelihood(f, z, f.scale, f.shape, f.orient);
  const double step = 1e-3;
  const auto expect_not_higher = [&](const std::vector<double>& volumes,
                                     const std::vector<double>& shape,
                                     const std::vector<double>& orient, const std::string& move) {
    const long double moved = testing::complete_data_log_likelihood(f, z, volumes, shape, orient);
    EXPECT_LE(double(moved), double(best + 1e-12L * std::abs(best))) << move;
  };
  for (const double sign : {-1.0, 1.0}) {
    for (int k = 0; k < f.G; ++k) {
      std::vector<double> volumes = f.scale;
      volumes[k] *= std::exp(sign * step);
      expect_not_higher(volumes, f.shape, f.orient, "volume " + std::to_string(k));
      for (int u = 0; u < f.p; ++u)
        for (int v = u + 1; v < f.p; ++v) {
          std::vector<double> orient = f.orient;
          rotate_rows(orient.data() + std::size_t(k) * f.p * f.p, f.p, u, v, sign * step);
          expect_not_higher(f.scale, f.shape, orient, "rotation " + std::to_string(k));
        }
    }
    for (int u = 0; u < f.p; ++u)
      for (int v = u + 1; v < f.p; ++v) {
        std::vector<double> shape = f.shape;
        shape[u] *= std::exp(sign * step);
        shape[v] *= std::exp(-sign * step);
        expect_not_higher(f.scale, shape, f.orient, "shape trade");
      }
  }
  // The table in z: rows 0..p-1 of column k hold W_k's eigenvalues (non-increasing).
  for (int k = 0; k < f.G; ++k) {
    const testing::WeightedMoments m =
        testing::weighted_moments(f.x, f.n, f.p, z.data() + std::size_t(k) * f.n);
    const testing::Eigen e = testing::jacobi_eigen(m.covariance, f.p);
    for (int j = 0; j < f.p; ++j)
      EXPECT_NEAR(f.z[at(j, k, f.n)], double(e.values[j]), 1e-12 * double(e.values[0]));
  }
}

struct MsExitCase {
  const char* name;
  std::function<void(AxesFixture&)> prepare;
  int lwork, max_iter;
  std::optional<double> tol, eps;  // empty: checked in the body
};
const MsExitCase kMsExitCases[] = {
    // No inner pass: the equal-volume start, eps = d, tol the initial BIG.
    {"inner_limit_zero", [](AxesFixture& f) { f.max_iter[0] = 0; }, 0, 0, kBigValue, {}},
    {"lwork_below_minimum", [](AxesFixture& f) { f.lwork = 5 * f.p - 1; }, -13, -1, -1.0, -1.0},
    {"lwork_zero", [](AxesFixture& f) { f.lwork = 0; }, 0, -1, -1.0, 0.0},
    {"threshold_at_least_d", [](AxesFixture& f) { f.eps = 1e300; }, 0, -1, -1.0, {}},
    // d ~ 1e2 passes, the first volume ~ 1 does not: eps returns that volume, max_iter the
    // passes completed (0) and tol the change before it (BIG).
    {"inner_volume_failure", [](AxesFixture& f) { f.eps = 10.0; }, 0, 0, kBigValue, {}},
};
void PrintTo(const MsExitCase& c, std::ostream* os) { *os << c.name; }
class MsVevExit : public ::testing::TestWithParam<MsExitCase> {};
TEST_P(MsVevExit, WritesTheDocumentedValues) {
  const MsExitCase& c = GetParam();
  AxesFixture f = clusters(7);
  f.z = random_memberships(f.n, f.G, 52);
  const std::vector<double> z = f.z;
  f.eps = 0.0;
  c.prepare(f);
  const double threshold = f.eps;
  call_ms(f);
  EXPECT_EQ(f.lwork, c.lwork);
  EXPECT_EQ(f.max_iter[0], c.max_iter);
  if (c.tol) {
    EXPECT_EQ(f.tol[0], *c.tol);
  }
  if (c.eps) {
    EXPECT_EQ(f.eps, *c.eps);
  }
  // Every exit divides the totals by n, the inner volume failure included: the proportions a
  // caller reads always sum to 1 with the rows of z.
  EXPECT_NEAR(sum(f.pro, f.G), 1.0, 1e-15);
  long double pooled_logs = 0.0L;
  std::vector<long double> pooled(f.p, 0.0L);
  for (int k = 0; k < f.G; ++k) {
    const testing::WeightedMoments m =
        testing::weighted_moments(f.x, f.n, f.p, z.data() + std::size_t(k) * f.n);
    EXPECT_NEAR(f.pro[k], double(m.total / f.n), 1e-15);
    const testing::Eigen e = testing::jacobi_eigen(m.covariance, f.p);
    for (int j = 0; j < f.p; ++j) pooled[j] += e.values[j];
  }
  for (long double v : pooled) pooled_logs += std::log(v);
  const double d = double(std::exp(pooled_logs / f.p));
  const std::string name = c.name;
  if (name == "inner_limit_zero" || name == "threshold_at_least_d") {
    EXPECT_NEAR(f.eps, d, 1e-12 * d);
    for (int k = 0; k < f.G; ++k) EXPECT_NEAR(f.scale[k], d / f.n, 1e-12 * d / f.n);
  }
  if (name == "inner_volume_failure") {
    ASSERT_LT(threshold, d);
    EXPECT_LE(f.eps, threshold);
    EXPECT_GT(f.eps, 0.0);
  }
}
INSTANTIATE_TEST_SUITE_P(Table, MsVevExit, ::testing::ValuesIn(kMsExitCases),
                         [](const auto& info) { return std::string(info.param.name); });

// With n < p the eigenvalues of a component would overrun its column of z: nothing is
// ---- Fits ----------------------------------------------------------------------------------

// The conversion reads each slice as an upper factor R_k (input_form 1) or a covariance to be
// factored (2): lambda_k = det(R_k'R_k)^(1/p) (the p-th root for every p, not only p = 2), a =
// pooled eigenvalues / their geometric mean, D_k the eigenvectors. The first E-step's
// memberships must be those of these parameters, built here by Jacobi and elimination.
class EmVevConversion : public ::testing::TestWithParam<int> {};
TEST_P(EmVevConversion, StartsFromDeterminantRootsAndPooledEigenvalues) {
  AxesFixture f = clusters(9);
  std::vector<long double> pooled(f.p, 0.0L);
  std::vector<double> volumes(f.G), orient(f.orient.size());
  for (int k = 0; k < f.G; ++k) {
    std::vector<double> factor = testing::random_factor(f.p, 60 + k, true);
    const LongMatrix sigma = testing::upper_cross_product(factor.data(), f.p);
    const testing::Eigen e = testing::jacobi_eigen(sigma, f.p);
    long double product = 1.0L;
    for (int j = 0; j < f.p; ++j) {
      pooled[j] += e.values[j];
      product *= e.values[j];
      for (int m = 0; m < f.p; ++m)
        orient[std::size_t(k) * f.p * f.p + at(j, m, f.p)] = double(e.vectors[at(m, j, f.p)]);
    }
    volumes[k] = double(std::pow(product, 1.0L / f.p));
    if (GetParam() == 2) {
      for (int e2 = 0; e2 < f.p * f.p; ++e2) factor[e2] = double(sigma[e2]);  // both triangles
    }
    std::copy(factor.begin(), factor.end(), f.slice(k));
  }
  long double logs = 0.0L;
  for (long double v : pooled) logs += std::log(v);
  const long double d = std::exp(logs / f.p);
  AxesFixture expected = f;
  expected.scale = volumes;
  for (int j = 0; j < f.p; ++j) expected.shape[j] = double(pooled[j] / d);
  expected.orient = orient;
  const testing::Posterior first =
      testing::mixture_posterior(testing::axes_log_density_table(expected), f.n, f.pro);

  f.input_form = GetParam();
  f.max_iter[0] = 1;
  f.eps = 0.0;
  call_em(f);
  ASSERT_EQ(f.max_iter[0], 1);
  ASSERT_EQ(f.lwork, 0);
  for (std::size_t e = 0; e < f.z.size(); ++e) EXPECT_NEAR(f.z[e], first.z[e], 1e-9);
  EXPECT_NEAR(f.eps, double(first.log_likelihood), 1e-9 * std::abs(double(first.log_likelihood)));
}
INSTANTIATE_TEST_SUITE_P(InputForm, EmVevConversion, ::testing::Values(1, 2), [](const auto& info) {
  return info.param == 1 ? "upper_factors" : "full_covariances_factored";
});
// The inner change: emvev_ carries it across M-steps (BIG until a pass has run), mevev_ resets
// it to 0 before every inner iteration. With no inner pass allowed both report what they hold.
// And each fit counts one iteration per iteration, and the most passes of any M-step.
TEST(VevInnerIteration, CountsAndChangesOfBothFits) {
  {
    SCOPED_TRACE("no inner pass");
    AxesFixture em = clusters(11), me = clusters(11);
    em.max_iter[0] = me.max_iter[0] = 3;
    em.max_iter[1] = me.max_iter[1] = 0;
    em.tol[0] = me.tol[0] = 0.0;
    me.z = random_memberships(me.n, me.G, 65);
    call_em(em);
    call_me(me);
    EXPECT_EQ(em.max_iter[0], 3);
    EXPECT_EQ(em.max_iter[1], 0);
    EXPECT_EQ(em.tol[1], kBigValue);
    EXPECT_EQ(me.max_iter[0], 3);
    EXPECT_EQ(me.max_iter[1], 0);
    EXPECT_EQ(me.tol[1], 0.0);
  }
  {
    SCOPED_TRACE("inner tolerance 0: every M-step runs its limit (the stop is strict)");
    AxesFixture em = clusters(11), me = clusters(11);
    em.max_iter[0] = me.max_iter[0] = 4;
    em.max_iter[1] = me.max_iter[1] = 3;
    em.tol[0] = me.tol[0] = em.tol[1] = me.tol[1] = 0.0;
    me.z = random_memberships(me.n, me.G, 66);
    call_em(em);
    call_me(me);
    EXPECT_EQ(em.max_iter[0], 4);
    EXPECT_EQ(em.max_iter[1], 3);
    EXPECT_EQ(me.max_iter[0], 4);
    EXPECT_EQ(me.max_iter[1], 3);
  }
}

// One component: after the first pass a = E / geometric mean(E) is the fixed point, and the
// following passes change nothing, so the change is exactly 0. A tolerance of 0 must still run
// every pass (0 < 0 is false), where a <= test would stop after the second.
TEST(VevInnerIteration, StopIsStrict) {
  AxesFixture f = testing::axes_fixture(testing::clustered_data(40, 3, 1, 67), {1.0}, 68);
  f.z.assign(f.n, 1.0);
  f.max_iter[0] = 6;
  f.tol[0] = 0.0;
  f.eps = 0.0;
  call_ms(f);
  ASSERT_EQ(f.lwork, 0);
  EXPECT_EQ(f.max_iter[0], 6);
  if (f.tol[0] != 0.0) GTEST_SKIP() << "the fixed point is not exact in this arithmetic";
}
// ---- Failure exits -------------------------------------------------------------------------
void set_identity_slices(AxesFixture& f, double last) {
  for (int k = 0; k < f.G; ++k) {
    std::fill(f.slice(k), f.slice(k) + f.p * f.p, 0.0);
    for (int j = 0; j < f.p; ++j) f.slice(k)[at(j, j, f.p)] = j + 1 == f.p ? last : 1.0;
  }
}
const FitExitCase kFitExitCases[] = {
    {"em_no_iterations_writes_nothing", true,
     [](AxesFixture& f, FitExit& e) {
       f.input_form = 2;  // not even the conversion runs
       no_iterations(f, e, 0);
     }},
    // A failed factorization reports its own info in lwork.
    {"em_conversion_not_positive_definite", true,
     [](AxesFixture& f, FitExit& e) {
       f.input_form = 2;
       set_identity_slices(f, -1.0);
       e = {-1, -1, 3, kBigValue, kBigValue, kBigValue, {}, true, false};
     }},
    {"em_conversion_lwork_below_minimum", true,
     [](AxesFixture& f, FitExit& e) {
       f.input_form = 1;
       set_identity_slices(f, 1.0);
       f.lwork = -1;
       e = {-1, -1, -13, kBigValue, kBigValue, kBigValue, {}, true, false};
     }},
    {"em_conversion_zero_eigenvalue", true,
     [](AxesFixture& f, FitExit& e) {
       f.input_form = 1;
       set_identity_slices(f, 0.0);
       e = {-1, -1, 0, kBigValue, kBigValue, kBigValue, {}, true, false};
     }},
    {"em_conversion_d_not_above_threshold", true,
     [](AxesFixture& f, FitExit& e) {
       f.input_form = 1;
       set_identity_slices(f, 1.0);
       f.eps = 3.0;  // pooled eigenvalues 3, 3, 3
       e = {-1, -1, 0, kBigValue, kBigValue, kBigValue, {}, true, false};
     }},
    // The volume test before the first E-step also reports minus the smallest volume.
    {"em_starting_volume_fails_test", true,
     [](AxesFixture& f, FitExit& e) {
       f.scale = {1.0, 0.4, 2.0};
       f.eps = 0.45;
       e = {0, 0, 0, kBigValue, kBigValue, kBigValue, -0.4, true, false};
     }},
    {"em_negative_starting_volume_fails_test", true,
     [](AxesFixture& f, FitExit& e) {
       f.scale = {1.0, -0.5, 2.0};
       e = {0, 0, 0, kBigValue, kBigValue, kBigValue, 0.5, true, false};
     }},
    {"em_starting_shape_fails_test", true,
     [](AxesFixture& f, FitExit& e) {
       f.eps = 0.5;
       e = {0, 0, 0, kBigValue, kBigValue, kBigValue, {}, true, false};
     }},
    // A decomposition failure in the first M-step: the inner count is the largest so far, 0.
    {"em_lwork_below_minimum_fails_first_m_step", true,
     [](AxesFixture& f, FitExit& e) {
       f.lwork = 2 * f.p;
       AxesFixture one = f;
       one.max_iter[0] = 1;
       one.lwork = testing::svd_workspace(f.p);
       call_em(one);
       e = {1, 0, -13, one.tol[0], kBigValue, kBigValue, {}, false, true};
     }},
    {"me_no_iterations_writes_nothing", false,
     [](AxesFixture& f, FitExit& e) { no_iterations(f, e, -1); }},
    {"me_decomposition_fails", false,
     [](AxesFixture& f, FitExit& e) {
       f.z = random_memberships(f.n, f.G, 70);
       f.lwork = 0;
       e = {-1, -1, -13, kBigValue, kBigValue, kBigValue, {}, false, true};
     }},
    {"me_start_up_d_not_above_threshold", false,
     [](AxesFixture& f, FitExit& e) {
       f.z = random_memberships(f.n, f.G, 71);
       f.eps = 1e300;
       e = {-1, -1, 0, kBigValue, kBigValue, kBigValue, {}, false, true};
     }},
    // d ~ 1e2 passes the start-up, the first inner volume ~ 1 fails: the proportions are
    // finalized as on every other exit (n_k / n, summing to 1).
    {"me_inner_volume_failure", false,
     [](AxesFixture& f, FitExit& e) {
       f.z = random_memberships(f.n, f.G, 72);
       f.eps = 10.0;
       e = {1, 0, 0, kBigValue, 0.0, kBigValue, {}, false, true};
     }},
    {"me_parameters_fail_test_after_m_step", false,
     [](AxesFixture& f, FitExit& e) {
       f.z = random_memberships(f.n, f.G, 73);
       f.eps = 0.9;  // above the smallest shape entry (and perhaps a volume): no inner pass
       f.max_iter[1] = 0;
       e = {1, 0, 0, kBigValue, 0.0, kBigValue, {}, false, true};
     }},
};
INSTANTIATE_TEST_SUITE_P(Vev, AxesFitExit,
                         ::testing::Combine(::testing::Values(&kVev),
                                            ::testing::ValuesIn(kFitExitCases)),
                         fit_exit_name);

// mevev_ with n < p: the eigenvalue table would overrun z; the first M-step fails as a
// degenerate start-up, with -1 codes, and z (with what follows it) is left alone.
TEST(VevFitExit, MeWithFewerObservationsThanVariablesLeavesZAlone) {
  AxesFixture f = testing::axes_fixture(testing::clustered_data(4, 6, 2, 74), {1.0, 1.0}, 75);
  f.z = random_memberships(f.n, f.G, 76);
  std::vector<double> guarded = f.z;
  guarded.resize(f.z.size() + 8, 777.0);
  const std::vector<double> before = guarded;
  mevev_(&f.equal_pro, f.x.data(), &f.n, &f.p, &f.G, &f.noise_density, guarded.data(), f.max_iter,
         f.tol, &f.eps, &f.lwork, f.mu.data(), f.scale.data(), f.shape.data(), f.orient.data(),
         f.pro.data(), f.work.data(), f.sv.data());
  EXPECT_EQ(guarded, before);
  EXPECT_EQ(f.max_iter[0], -1);
  EXPECT_EQ(f.max_iter[1], -1);
  EXPECT_EQ(f.eps, kBigValue);
  EXPECT_EQ(f.lwork, 0);
}

// With noise, a failure inside mevev_'s M-step still leaves the noise column refilled and the
// proportions (noise share included) finalized.
TEST(VevFitExit, MeInnerFailureWithNoiseFinalizesProportions) {
  AxesFixture f = clusters(13);
  f.noise_density = 1e-3;
  f.reset_columns();
  f.z = random_memberships(f.n, f.columns(), 77);
  f.eps = 10.0;
  call_me(f);
  EXPECT_EQ(f.eps, kBigValue);
  EXPECT_EQ(f.max_iter[0], 1);
  EXPECT_NEAR(sum(f.pro, f.columns()), 1.0, 1e-14);
  for (int i = 0; i < f.n; ++i) EXPECT_EQ(f.z[at(i, f.G, f.n)], std::log(1e-3));
}

}  // namespace
}  // namespace zelvar
