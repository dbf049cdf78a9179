// Model EEE through its entry points, by the shared patterns of support/ellipsoidal_suites.h:
// densities and memberships against textbook computations, the M-step against weighted
// covariances summed in the test (pooled over the components, by the divisor of each entry
// point), EM ascent, ME from the true partition, equal proportions, and every exit; and, EEE's
// own, an ME failure in a later iteration.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <tuple>
#include <vector>

#include "frame/entry_points.h"
#include "support/data.h"
#include "support/ellipsoidal_fixture.h"
#include "support/ellipsoidal_suites.h"

namespace zelvar::testing::ellipsoidal {
namespace {

const EllipsoidalModel kEee{
    "eee",
    false,
    [](FitFixture& f) {
      deneee_(&f.factored, f.x.data(), f.mu.data(), f.chol.data(), &f.n, &f.p, &f.G, f.work.data(),
              &f.eps, f.z.data());
    },
    [](FitFixture& f) {
      eseee_(&f.factored, f.x.data(), f.mu.data(), f.chol.data(), f.pro.data(), &f.n, &f.p, &f.G,
             &f.noise_density, f.work.data(), &f.eps, f.z.data());
    },
    [](FitFixture& f) {
      mseee_(f.x.data(), f.z.data(), &f.n, &f.p, &f.G, f.work.data(), f.mu.data(), f.chol.data(),
             f.pro.data());
    },
    [](FitFixture& f) {
      emeee_(&f.factored, &f.equal_pro, f.x.data(), &f.n, &f.p, &f.G, &f.noise_density, f.mu.data(),
             f.chol.data(), f.pro.data(), &f.max_iter, &f.tol, &f.eps, f.work.data(), f.z.data());
    },
    [](FitFixture& f) {
      meeee_(&f.equal_pro, f.x.data(), &f.n, &f.p, &f.G, &f.noise_density, f.z.data(), &f.max_iter,
             &f.tol, &f.eps, f.mu.data(), f.chol.data(), f.pro.data(), f.work.data());
    },
    factor_covariance,
    pooled_covariance,
    // Equal proportions only without noise (with noise the caller's pro enters the first
    // E-step); a failed start-up factorization leaves max_iter as it was; mseee_ clears the
    // whole factor before folding.
    /*em_equal_setup_all_columns=*/false,
    /*start_up_failure_iterations=*/kLimitAsGiven,
    /*ms_clears_lower_triangle=*/true,
};

INSTANTIATE_TEST_SUITE_P(Eee, EllipsoidalDensities, ::testing::Values(&kEee), model_name);
INSTANTIATE_TEST_SUITE_P(Eee, EllipsoidalDensityExit,
                         ::testing::Combine(::testing::Values(&kEee),
                                            ::testing::ValuesIn(kDensityExitCases)),
                         density_exit_name);
INSTANTIATE_TEST_SUITE_P(Eee, EllipsoidalEStep, ::testing::Values(&kEee), model_name);
INSTANTIATE_TEST_SUITE_P(Eee, EllipsoidalEStepExit, ::testing::Values(&kEee), model_name);
INSTANTIATE_TEST_SUITE_P(Eee, EllipsoidalMStep, ::testing::Values(&kEee), model_name);
INSTANTIATE_TEST_SUITE_P(Eee, EllipsoidalFits, ::testing::Values(&kEee), model_name);
INSTANTIATE_TEST_SUITE_P(Eee, EllipsoidalFitExit,
                         ::testing::Combine(::testing::Values(&kEee),
                                            ::testing::ValuesIn(kFitExitCases)),
                         fit_exit_name);

TEST(EeeFitExit, MeFailureInSecondIterationReportsPreviousChange) {
  // Start from random memberships: the first pooled scatter is nearly the total scatter, which
  // dominates the within-group scatter of later M-steps, and so do its factor's diagonal
  // entries (conditional variances). On data scaled down by 64, 1 + max |U(j,j)| is close to 1
  // and the ratio follows min |U(j,j)|, so it falls from the first M-step to the second. A
  // threshold between the two ratios lets the first pass and the second fail.
  FitFixture start = model_fixture(kEee, 3, 5);
  for (double& v : start.x) v /= 64.0;
  start.z = uniform_values(std::size_t(start.n) * start.G, 0.0, 1.0, 53);
  FitFixture one = start, two = start;
  one.max_iter = 1;
  kEee.me(one);
  two.max_iter = 2;
  two.tol = 0.0;
  kEee.me(two);
  ASSERT_LT(smallest_ratio(two), smallest_ratio(one))
      << "fixture: the ratio must fall between the M-steps";
  const double root = 0.5 * (smallest_ratio(one) + smallest_ratio(two));

  FitFixture f = start;
  f.eps = root * root;
  f.tol = 0.0;
  kEee.me(f);
  EXPECT_EQ(f.max_iter, 2);
  EXPECT_EQ(f.eps, kBigValue);
  EXPECT_EQ(f.tol, one.tol);    // the change of iteration 1, the last one computed
  EXPECT_EQ(f.chol, two.chol);  // the factor that failed
}

}  // namespace
}  // namespace zelvar::testing::ellipsoidal
