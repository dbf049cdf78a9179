// Diagonal model EVI through its entry points, by the shared patterns of
// support/diagonal_suites.h (densities, E-step, thresholds, M-step, failure exits, ascent,
// equal proportions), plus what is EVI's own: den's column-by-column transform, the common
// volume from the components without a zero sum, emevi_'s zero volume on a degenerate M-step
// against meevi_'s computed one; and the relation with one component: EVI, VVI and EEI coincide.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "frame/entry_points.h"
#include "support/data.h"
#include "support/diagonal_fits.h"
#include "support/diagonal_suites.h"

namespace zelvar::testing::diagonal {
namespace {

const DensityCase kDensityCases[] = {
    {"evi_three_variables", Model::Evi, 20, 3, 3, 0.0, 111},
    {"evi_positive_threshold_returned", Model::Evi, 10, 2, 2, 0.125, 112},
    {"evi_negative_threshold_returned_as_zero", Model::Evi, 12, 4, 2, -3.0, 113},
    {"evi_one_variable", Model::Evi, 9, 1, 3, 1e-4, 114},
};
INSTANTIATE_TEST_SUITE_P(Table, DiagonalDensities, ::testing::ValuesIn(kDensityCases),
                         case_name<DensityCase>);

const EStepCase kEStepCases[] = {
    {"evi", Model::Evi, 30, 3, 3, 0.0, 121},
    {"evi_noise", Model::Evi, 25, 2, 2, 0.005, 122},
};
INSTANTIATE_TEST_SUITE_P(Table, DiagonalEStep, ::testing::ValuesIn(kEStepCases),
                         case_name<EStepCase>);

// EVI tests the volume first (shapes untouched), then transforms and tests column by column:
// a failing column ends the call with the later columns as they were.
const ThresholdCase kThresholdCases[] = {
    {"evi_den_volume_equal_to_threshold", Model::Evi, false, 2, {0.25}, {1, 1, 1, 1}, 0.25, 0},
    {"evi_es_zero_volume_negative_threshold", Model::Evi, true, 2, {0.0}, {1, 1, 1, 1}, -1.0, 0},
    // Volume 1: deviations (1, 1), then (2, 0.5) against sqrt(0.25); the third column stays.
    {"evi_den_second_component_deviation",
     Model::Evi,
     false,
     3,
     {1.0},
     {1, 1, 4, 0.25, 9, 1},
     0.25,
     2},
    {"evi_es_second_component_deviation",
     Model::Evi,
     true,
     3,
     {1.0},
     {1, 1, 4, 0.25, 9, 1},
     0.25,
     2},
    // Volume 4: the first column's deviations (2, 1) fail sqrt(1) = 1 at once.
    {"evi_den_first_component_deviation", Model::Evi, false, 2, {4.0}, {1, 0.25, 1, 1}, 1.0, 1},
};
INSTANTIATE_TEST_SUITE_P(Table, DiagonalThreshold, ::testing::ValuesIn(kThresholdCases),
                         case_name<ThresholdCase>);

const MStepCase kMStepCases[] = {
    {"evi_rows_of_one", Model::Evi, 40, 3, 3, 1.0, 131},
    {"evi_rows_below_one", Model::Evi, 30, 4, 2, 0.75, 132},
    {"evi_one_variable", Model::Evi, 25, 1, 2, 1.0, 133},
};
INSTANTIATE_TEST_SUITE_P(Table, DiagonalMStep, ::testing::ValuesIn(kMStepCases),
                         case_name<MStepCase>);

const MStepExitCase kMStepExitCases[] = {
    // Component 1 has W(2,1) = 0: m = 0, so volume 0 and eps 0, while component 2 (sums 1, 1)
    // is normalized.
    {"evi_zero_sum_in_one_component", Model::Evi, Layout::ConstantInFirstCluster, 0.5, 0.0, 0.0,
     true},
    // g_k = 0.25 for both (spread 0.25) is not above eps = 0.3: the sums stay, the volume is
    // (0.25 + 0.25) / 8 and eps the smallest value met, 0.25.
    {"evi_means_not_above_threshold", Model::Evi, Layout::Spread, 0.25, 0.3, 0.25, false},
};
INSTANTIATE_TEST_SUITE_P(Table, DiagonalMStepExit, ::testing::ValuesIn(kMStepExitCases),
                         case_name<MStepExitCase>);

// Every failure exit of emevi_ and meevi_, each on one small fixture.
const FitFailureCase kFitFailureCases[] = {
    {"evi_em_initial_test", Model::Evi, Family::Em, Layout::Spread, 0.5, false, 1.0, 10, kBigValue,
     0, true, VolumeAfter::Untouched, NoiseColumnAfter::None},
    // Component 1's second variable is nearly constant (memberships of the far cluster ~e^-100):
    // m <= eps = 1e-10. emevi_ writes volume 0.
    {"evi_em_nearly_constant_in_one_component", Model::Evi, Family::Em,
     Layout::ConstantInFirstCluster, 0.5, false, 1e-10, 10, kMinusBig, 1, false, VolumeAfter::Zero,
     NoiseColumnAfter::None},
    // g_k about 0.04 <= eps = 0.05, volume 0 again, with noise.
    {"evi_em_means_not_above_threshold_noise", Model::Evi, Family::Em, Layout::Spread, 0.1, true,
     0.05, 10, kMinusBig, 1, false, VolumeAfter::Zero, NoiseColumnAfter::None},
    // g_k about 1 passes eps = 0.5, the volume (1 + 1) / 8 does not.
    {"evi_em_singular_estimates", Model::Evi, Family::Em, Layout::Spread, 0.5, false, 0.5, 10,
     kBigValue, 1, false, VolumeAfter::FromSums, NoiseColumnAfter::None},
    // meevi_ keeps the volume of the failing M-step: g_2 / 8 from the component without a zero.
    {"evi_me_zero_sum_keeps_volume", Model::Evi, Family::Me, Layout::ConstantInFirstCluster, 0.5,
     false, 0.0, 10, kMinusBig, 1, true, VolumeAfter::FromSums, NoiseColumnAfter::None},
    // With noise: divisor the Gaussian total, noise column refilled before the test.
    {"evi_me_means_not_above_threshold_noise", Model::Evi, Family::Me, Layout::Spread, 0.1, true,
     0.05, 10, kMinusBig, 1, true, VolumeAfter::FromSums, NoiseColumnAfter::LogDensity},
    {"evi_me_singular_first_m_step", Model::Evi, Family::Me, Layout::Spread, 0.5, false, 0.5, 10,
     kBigValue, 1, true, VolumeAfter::FromSums, NoiseColumnAfter::None},
};
INSTANTIATE_TEST_SUITE_P(Table, DiagonalFitFailure, ::testing::ValuesIn(kFitFailureCases),
                         case_name<FitFailureCase>);

INSTANTIATE_TEST_SUITE_P(Models, DiagonalFits, ::testing::Values(Model::Evi),
                         [](const auto& info) { return std::string(model_name(info.param)); });

const AscentCase kAscentCases[] = {
    {"evi_em", Model::Evi, Family::Em, false, 0},
    {"evi_em_noise_equal", Model::Evi, Family::Em, true, 1},
    {"evi_me_noise", Model::Evi, Family::Me, true, 0},
    {"evi_me_equal", Model::Evi, Family::Me, false, 3},
};
INSTANTIATE_TEST_SUITE_P(Table, DiagonalAscent, ::testing::ValuesIn(kAscentCases),
                         case_name<AscentCase>);

const ProportionCase kProportionCases[] = {
    {"emevi", Model::Evi, Family::Em, false, false},
    {"emevi_noise", Model::Evi, Family::Em, true, true},
    {"meevi", Model::Evi, Family::Me, false, false},
    {"meevi_noise", Model::Evi, Family::Me, true, false},
};
INSTANTIATE_TEST_SUITE_P(Table, DiagonalEqualProportions, ::testing::ValuesIn(kProportionCases),
                         case_name<ProportionCase>);

// ---- One component: EVI, VVI and EEI are the same model ---------------------------------------

// With G = 1 the three parameterizations describe one diagonal covariance, and their formulas
// coincide: VVI's g / n_1 is EVI's and EEI's g / N (n_1 = N = n without noise, the Gaussian total
// with it). The same operations on the same inputs make the results agree to the last bit in
// practice; 1e-14 relative is the promise tested.
void expect_close(const std::vector<double>& a, const std::vector<double>& b, const char* what) {
  ASSERT_EQ(a.size(), b.size()) << what;
  for (std::size_t t = 0; t < a.size(); ++t)
    EXPECT_NEAR(a[t], b[t], 1e-14 * (1.0 + std::abs(b[t]))) << what << " " << t;
}

TEST(OneComponent, DensitiesAndEStepsCoincide) {
  const int n = 25, p = 3, G = 1;
  const double noise = 0.02;
  const Parameters a = random_parameters(Model::Evi, n, p, G, 141);
  std::vector<double> pro = {0.8, 0.2};
  for (Model model : {Model::Vvi, Model::Eei}) {
    std::vector<double> shape_evi = a.shape, shape_other = a.shape;
    std::vector<double> z_evi(n), z_other(n);
    double eps_evi = 0.0, eps_other = 0.0;
    den_of(Model::Evi)(a.x.data(), a.mu.data(), a.scale.data(), shape_evi.data(), &n, &p, &G,
                       &eps_evi, z_evi.data());
    den_of(model)(a.x.data(), a.mu.data(), a.scale.data(), shape_other.data(), &n, &p, &G,
                  &eps_other, z_other.data());
    expect_close(z_evi, z_other, "den z");
    expect_close(shape_evi, shape_other, "den standard deviations");

    shape_evi = shape_other = a.shape;
    eps_evi = eps_other = 0.0;
    std::vector<double> m_evi(2 * n), m_other(2 * n);
    es_of(Model::Evi)(a.x.data(), a.mu.data(), a.scale.data(), shape_evi.data(), pro.data(), &n, &p,
                      &G, &noise, &eps_evi, m_evi.data());
    es_of(model)(a.x.data(), a.mu.data(), a.scale.data(), shape_other.data(), pro.data(), &n, &p,
                 &G, &noise, &eps_other, m_other.data());
    expect_close(m_evi, m_other, "es memberships");
    EXPECT_NEAR(eps_evi, eps_other, 1e-14 * std::abs(eps_other));
  }
}

TEST(OneComponent, MStepsCoincide) {
  const int n = 30, p = 4, G = 1;
  const ClusteredData data = clustered_data(n, p, 1, 142);
  const std::vector<double> memberships = uniform_values(n, 0.1, 1.0, 143);
  for (Model model : {Model::Vvi, Model::Eei}) {
    std::vector<double> z_evi = memberships, z_other = memberships;
    std::vector<double> mu_evi(p), mu_other(p), shape_evi(p), shape_other(p), pro_evi(1),
        pro_other(1);
    double scale_evi = 0.0, scale_other = 0.0, eps_evi = 0.0, eps_other = 0.0;
    ms_of(Model::Evi)(data.x.data(), z_evi.data(), &n, &p, &G, &eps_evi, mu_evi.data(), &scale_evi,
                      shape_evi.data(), pro_evi.data());
    ms_of(model)(data.x.data(), z_other.data(), &n, &p, &G, &eps_other, mu_other.data(),
                 &scale_other, shape_other.data(), pro_other.data());
    expect_close(mu_evi, mu_other, "mu");
    expect_close(shape_evi, shape_other, "shape");
    expect_close({scale_evi}, {scale_other}, "scale");
    expect_close(pro_evi, pro_other, "pro");
    expect_close(z_evi, z_other, "membership roots");
    // The size measures differ by definition: EVI and VVI return the smallest sum or geometric
    // mean, EEI the geometric mean itself, which is never below the smallest sum.
    if (model == Model::Vvi) {
      EXPECT_NEAR(eps_evi, eps_other, 1e-14 * eps_other);
    } else {
      EXPECT_LE(eps_evi, eps_other * (1.0 + 1e-14));
    }
  }
}

TEST(OneComponent, FitsCoincide) {
  for (Model model : {Model::Vvi, Model::Eei}) {
    for (Family family : {Family::Em, Family::Me}) {
      for (bool noise : {false, true}) {
        FitState evi = clustered_fit(Model::Evi, 50, 3, 1, noise, 144);
        FitState other = evi;
        other.model = model;
        evi.max_iter = other.max_iter = 30;
        evi.tol = other.tol = 0.0;
        run_fit(family, evi);
        run_fit(family, other);
        EXPECT_EQ(evi.max_iter, other.max_iter);
        EXPECT_NEAR(evi.eps, other.eps, 1e-13 * std::abs(other.eps));
        expect_close(evi.mu, other.mu, "mu");
        expect_close(evi.scale, other.scale, "scale");
        expect_close(evi.shape, other.shape, "shape");
        expect_close(evi.pro, other.pro, "pro");
        expect_close(evi.z, other.z, "z");
      }
    }
  }
}

}  // namespace
}  // namespace zelvar::testing::diagonal
