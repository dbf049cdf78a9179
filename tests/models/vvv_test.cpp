// Model VVV through its entry points, by the shared patterns of support/ellipsoidal_suites.h:
// per-component densities and memberships against textbook computations, the M-step against
// each component's weighted covariance, EM ascent, ME from the true partition, equal
// proportions, and every exit; and VVV's own: slice-by-slice factorization (stopping at the
// first failure in den and es, processing every slice in em), one flat component among others,
// and the identity with EEE when G = 1.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <tuple>
#include <vector>

#include "frame/entry_points.h"
#include "support/data.h"
#include "support/ellipsoidal_fixture.h"
#include "support/ellipsoidal_oracle.h"
#include "support/ellipsoidal_suites.h"

namespace zelvar::testing::ellipsoidal {
namespace {

const EllipsoidalModel kVvv{
    "vvv",
    true,
    [](FitFixture& f) {
      denvvv_(&f.factored, f.x.data(), f.mu.data(), f.chol.data(), &f.n, &f.p, &f.G, f.work.data(),
              &f.eps, f.z.data());
    },
    [](FitFixture& f) {
      esvvv_(&f.factored, f.x.data(), f.mu.data(), f.chol.data(), f.pro.data(), &f.n, &f.p, &f.G,
             &f.noise_density, f.work.data(), &f.eps, f.z.data());
    },
    [](FitFixture& f) {
      msvvv_(f.x.data(), f.z.data(), &f.n, &f.p, &f.G, f.work.data(), f.mu.data(), f.chol.data(),
             f.pro.data());
    },
    [](FitFixture& f) {
      emvvv_(&f.factored, &f.equal_pro, f.x.data(), &f.n, &f.p, &f.G, &f.noise_density, f.mu.data(),
             f.chol.data(), f.pro.data(), &f.max_iter, &f.tol, &f.eps, f.work.data(), f.z.data());
    },
    [](FitFixture& f) {
      mevvv_(&f.equal_pro, f.x.data(), &f.n, &f.p, &f.G, &f.noise_density, f.z.data(), &f.max_iter,
             &f.tol, &f.eps, f.mu.data(), f.chol.data(), f.pro.data(), f.work.data());
    },
    factor_covariance,
    component_covariance,
    // Equal proportions 1/K on all K entries at setup, the noise entry included; a failed
    // start-up factorization returns max_iter = -1; msvvv_ writes only upper triangles.
    /*em_equal_setup_all_columns=*/true,
    /*start_up_failure_iterations=*/-1,
    /*ms_clears_lower_triangle=*/false,
};

/// Clusters 100 apart; the first variable of every observation of component 3 is 0 (and so is
/// that mean). Under the starting factors another cluster's point lies so far from component 3
/// that its membership there is exactly 0 (below the exp cut-off), so component 3's mean of the
/// first variable is exactly 0, its centred rows carry exact zeros there, and its factor gets
/// an exactly zero first diagonal entry while the other components stay regular.
FitFixture flat_third_component() {
  const ClusteredData data = clustered_data(90, 3, 3, 29, 100.0);
  FitFixture f = fit_fixture(data, 3, 0.2, 1.5);
  for (int i = 0; i < f.n; ++i)
    if (data.labels[i] == 2) f.x[at(i, 0, f.n)] = 0.0;
  f.mu[at(0, 2, f.p)] = 0.0;
  return f;
}

// The exits of VVV alone, beside the shared ones.
const FitExitCase kVvvFitExitCases[] = {
    {"em_slices_two_and_four_not_positive_definite", true,
     [](const EllipsoidalModel& model, FitFixture& f, ExitExpectation& e) {
       f = model_fixture(model, 4);
       store_covariances(f);
       // diag(1, -1, 1) fails at order 2, diag(1, 1, -1) at order 3: work(1) = 3, the last one.
       set_slice(f, 1, {1, 0, 0, 0, -1, 0, 0, 0, 1});
       set_slice(f, 3, {1, 0, 0, 0, 1, 0, 0, 0, -1});
       f.factored = 0;
       e.max_iter = -1;
       e.tol = e.eps = kBigValue;
       e.work0 = 3.0;
       e.untouched_z = true;
     }},
    {"em_component_flattened_by_first_m_step", true,
     [](const EllipsoidalModel& model, FitFixture& f, ExitExpectation& e) {
       f = flat_third_component();
       // The test before iteration 2 fails and reports the change of iteration 1.
       expect_failure_before_second_iteration(model, f, e);
     }},
    {"me_first_m_step_flat_component", false,
     [](const EllipsoidalModel&, FitFixture& f, ExitExpectation& e) {
       f = flat_third_component();
       f.z = clustered_data(90, 3, 3, 29, 100.0).indicator();
       e.max_iter = 1;
       e.tol = e.eps = kBigValue;
       e.untouched_z = true;  // the memberships that fed the failed M-step
     }},
};

INSTANTIATE_TEST_SUITE_P(Vvv, EllipsoidalDensities, ::testing::Values(&kVvv), model_name);
INSTANTIATE_TEST_SUITE_P(Vvv, EllipsoidalDensityExit,
                         ::testing::Combine(::testing::Values(&kVvv),
                                            ::testing::ValuesIn(kDensityExitCases)),
                         density_exit_name);
INSTANTIATE_TEST_SUITE_P(Vvv, EllipsoidalEStep, ::testing::Values(&kVvv), model_name);
INSTANTIATE_TEST_SUITE_P(Vvv, EllipsoidalEStepExit, ::testing::Values(&kVvv), model_name);
INSTANTIATE_TEST_SUITE_P(Vvv, EllipsoidalMStep, ::testing::Values(&kVvv), model_name);
INSTANTIATE_TEST_SUITE_P(Vvv, EllipsoidalFits, ::testing::Values(&kVvv), model_name);
INSTANTIATE_TEST_SUITE_P(Vvv, EllipsoidalFitExit,
                         ::testing::Combine(::testing::Values(&kVvv),
                                            ::testing::ValuesIn(kFitExitCases)),
                         fit_exit_name);
INSTANTIATE_TEST_SUITE_P(VvvOwn, EllipsoidalFitExit,
                         ::testing::Combine(::testing::Values(&kVvv),
                                            ::testing::ValuesIn(kVvvFitExitCases)),
                         fit_exit_name);

TEST(DenVvvExit, NoComponentsIsANoOp) {
  // G = 0 is outside the limits: nothing is read or written, eps keeps its value.
  FitFixture f = model_fixture(kVvv);
  f.G = 0;
  f.eps = 0.5;
  const std::vector<double> z = f.z, chol = f.chol;
  kVvv.den(f);
  EXPECT_EQ(f.eps, 0.5);
  EXPECT_EQ(f.z, z);
  EXPECT_EQ(f.chol, chol);
}

// Slice 2 (index 1) is not positive definite; the factorizations run in order and stop there.
// Sigma_2 = diag(4, -1, 1): dpotrf takes the square root 2 of the first pivot, then fails on
// the second leading minor (info = 2).
void make_second_slice_indefinite(FitFixture& f) {
  store_covariances(f);
  set_slice(f, 1, {4, 0, 0, 0, -1, 0, 0, 0, 1});
}
void expect_factored_up_to_second_slice(const FitFixture& before, const FitFixture& after) {
  const LongMatrix back = upper_cross_product(after.chol.data(), after.p);
  LongMatrix given(std::size_t(after.p) * after.p);
  for (std::size_t e = 0; e < given.size(); ++e) given[e] = before.chol[e];
  EXPECT_LE(double(max_difference(back, given)), 16 * kEpsilon * double(max_magnitude(given)))
      << "slice 1 holds the factor of Sigma_1";
  EXPECT_EQ(after.chol[after.p * after.p], 2.0) << "slice 2 holds the partial factorization";
  for (int k = 2; k < after.G; ++k)
    for (int e = 0; e < after.p * after.p; ++e)
      EXPECT_EQ(after.chol[std::size_t(k) * after.p * after.p + e],
                before.chol[std::size_t(k) * after.p * after.p + e])
          << "slice " << k + 1 << " untouched";
}

TEST(VvvFactorization, DenAndEsStopAtTheFirstIndefiniteSlice) {
  {
    SCOPED_TRACE("den: work(1) = BIG, eps as it was");
    FitFixture f = model_fixture(kVvv, 4);
    f.factored = 0;
    make_second_slice_indefinite(f);
    f.eps = 0.25;
    f.z.assign(std::size_t(f.n) * f.G, -123.0);
    const FitFixture before = f;
    kVvv.den(f);
    EXPECT_EQ(f.work[0], kBigValue);
    EXPECT_EQ(f.eps, 0.25);
    EXPECT_EQ(f.z, before.z);
    expect_factored_up_to_second_slice(before, f);
  }
  {
    SCOPED_TRACE("es: the failing slice's info in work(1)");
    FitFixture f = model_fixture(kVvv, 4);
    f.factored = 0;
    make_second_slice_indefinite(f);
    const FitFixture before = f;
    kVvv.es(f);
    EXPECT_EQ(f.work[0], 2.0);
    EXPECT_EQ(f.eps, kBigValue);
    EXPECT_EQ(f.z, before.z);
    expect_factored_up_to_second_slice(before, f);
  }
}

TEST(VvvFactorization, EmProcessesEverySliceBeforeReportingFailure) {
  FitFixture f = model_fixture(kVvv, 4);
  const FitFixture factors = f;
  store_covariances(f);
  set_slice(f, 1, {1, 0, 0, 0, -1, 0, 0, 0, 1});
  set_slice(f, 3, {1, 0, 0, 0, 1, 0, 0, 0, -1});
  f.factored = 0;
  kVvv.em(f);
  // Slices 1 and 3 were factored although slice 2 had failed before slice 3.
  for (int k : {0, 2}) {
    const LongMatrix back = upper_cross_product(f.slice(k), f.p);
    const LongMatrix sigma = factor_covariance(factors, k);
    EXPECT_LE(double(max_difference(back, sigma)), 16 * kEpsilon * double(max_magnitude(sigma)))
        << "slice " << k + 1;
  }
}

// With one component VVV and EEE are the same model: the same operations in the same order
// (one factor, scaled by 1/sqrt(n_1), and n_1 = n when every membership is 1), so every output
// agrees to the last bit.
TEST(VvvWithOneComponent, EqualsEee) {
  const ClusteredData data = clustered_data(60, 4, 1, 23);
  FitFixture vvv = fit_fixture(data, 1, 0.3, 1.2);
  vvv.chol = random_factor(4, 24, true);
  {
    SCOPED_TRACE("den");
    FitFixture a = vvv, b = vvv;
    kVvv.den(a);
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
    kVvv.ms(a);
    mseee_(b.x.data(), b.z.data(), &b.n, &b.p, &b.G, b.work.data(), b.mu.data(), b.chol.data(),
           b.pro.data());
    EXPECT_EQ(a.mu, b.mu);
    EXPECT_EQ(a.chol, b.chol);
    EXPECT_EQ(a.pro, b.pro);
  }
  {
    SCOPED_TRACE("em");
    FitFixture a = vvv, b = vvv;
    kVvv.em(a);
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
    kVvv.me(a);
    meeee_(&b.equal_pro, b.x.data(), &b.n, &b.p, &b.G, &b.noise_density, b.z.data(), &b.max_iter,
           &b.tol, &b.eps, b.mu.data(), b.chol.data(), b.pro.data(), b.work.data());
    EXPECT_EQ(a.chol, b.chol);
    EXPECT_EQ(a.eps, b.eps);
    EXPECT_EQ(a.max_iter, b.max_iter);
  }
}

}  // namespace
}  // namespace zelvar::testing::ellipsoidal
