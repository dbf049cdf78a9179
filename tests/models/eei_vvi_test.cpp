// Diagonal models EEI and VVI through their entry points, by the shared patterns of
// support/diagonal_suites.h: log densities against the textbook diagonal Gaussian, E-steps
// against long-double log-sum-exp, M-steps against weighted sums computed here, the threshold
// and failure exits with the arrays each leaves, EM/ME ascent and equal proportions; and the
// relation between the two models when all components share one covariance.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "frame/entry_points.h"
#include "support/data.h"
#include "support/diagonal_fits.h"
#include "support/diagonal_suites.h"

namespace zelvar::testing::diagonal {
namespace {

const DensityCase kDensityCases[] = {
    {"eei_three_variables", Model::Eei, 20, 3, 2, 0.0, 11},
    {"eei_negative_threshold", Model::Eei, 10, 4, 3, -5.0, 12},
    {"eei_one_variable", Model::Eei, 9, 1, 2, 1e-3, 13},
    {"vvi_three_variables", Model::Vvi, 20, 3, 3, 1e-3, 14},
    {"vvi_one_variable", Model::Vvi, 12, 1, 2, 0.0, 15},
    {"vvi_negative_threshold", Model::Vvi, 7, 5, 2, -1.0, 16},
};
INSTANTIATE_TEST_SUITE_P(Table, DiagonalDensities, ::testing::ValuesIn(kDensityCases),
                         case_name<DensityCase>);

const EStepCase kEStepCases[] = {
    {"eei", Model::Eei, 30, 3, 3, 0.0, 21},
    {"eei_noise", Model::Eei, 25, 2, 2, 0.01, 22},
    {"vvi", Model::Vvi, 30, 4, 3, 0.0, 23},
    {"vvi_noise", Model::Vvi, 25, 3, 2, 0.002, 24},
    // Above 64 variables the scales enter the quadratic sums as reciprocals.
    {"vvi_70_variables", Model::Vvi, 40, 70, 3, 0.0, 25},
};
INSTANTIATE_TEST_SUITE_P(Table, DiagonalEStep, ::testing::ValuesIn(kEStepCases),
                         case_name<EStepCase>);

// Each den/es threshold failure; p = 2, standard deviations exact where they are formed.
const ThresholdCase kThresholdCases[] = {
    {"eei_den_volume_equal_to_threshold", Model::Eei, false, 2, {0.5}, {1, 1}, 0.5, 0},
    {"eei_es_volume_equal_to_threshold", Model::Eei, true, 2, {0.5}, {1, 1}, 0.5, 0},
    {"eei_den_zero_volume_negative_threshold", Model::Eei, false, 2, {0.0}, {1, 1}, -1.0, 0},
    // Standard deviations (2, 0.5) against sqrt(0.25) = 0.5: equality fails.
    {"eei_den_deviation_equal_to_root", Model::Eei, false, 2, {1.0}, {4, 0.25}, 0.25, 1},
    {"eei_es_deviation_equal_to_root", Model::Eei, true, 2, {1.0}, {4, 0.25}, 0.25, 1},
    // The second component's deviations fail; the third was transformed before any test.
    {"vvi_den_second_component_deviation",
     Model::Vvi,
     false,
     3,
     {1, 1, 1},
     {1, 1, 4, 0.25, 9, 1},
     0.25,
     3},
    {"vvi_es_second_component_deviation",
     Model::Vvi,
     true,
     3,
     {1, 1, 1},
     {1, 1, 4, 0.25, 9, 1},
     0.25,
     3},
    // Deviations (1, 1) and (2, 2) pass sqrt(0.25); the volume 0.25 does not pass 0.25.
    {"vvi_den_volume_equal_to_threshold", Model::Vvi, false, 2, {1, 0.25}, {1, 1, 16, 16}, 0.25, 2},
    {"vvi_es_volume_equal_to_threshold", Model::Vvi, true, 2, {1, 0.25}, {1, 1, 16, 16}, 0.25, 2},
};
INSTANTIATE_TEST_SUITE_P(Table, DiagonalThreshold, ::testing::ValuesIn(kThresholdCases),
                         case_name<ThresholdCase>);

const MStepCase kMStepCases[] = {
    {"eei_rows_of_one", Model::Eei, 40, 3, 3, 1.0, 31},
    {"eei_rows_below_one", Model::Eei, 30, 2, 2, 0.7, 32},
    // Above 64 variables the common sums add up each component's own.
    {"eei_70_variables", Model::Eei, 50, 70, 3, 0.8, 35},
    {"vvi_rows_of_one", Model::Vvi, 40, 3, 3, 1.0, 33},
    {"vvi_rows_below_one", Model::Vvi, 30, 4, 2, 0.6, 34},
};
INSTANTIATE_TEST_SUITE_P(Table, DiagonalMStep, ::testing::ValuesIn(kMStepCases),
                         case_name<MStepCase>);

const MStepExitCase kMStepExitCases[] = {
    // A variable constant in every component: W(2) = 0, volume 0, eps 0, raw sums.
    {"eei_zero_sum", Model::Eei, Layout::ConstantVariable, 0.5, 0.0, 0.0, false},
    // Pooled sums (2, 2): g = 2 is not above eps = 2.5, so the sums stay and eps returns g.
    {"eei_mean_not_above_threshold", Model::Eei, Layout::Spread, 0.5, 2.5, 2.0, false},
    // Component 1 has W(2,1) = 0: its volume is 0 and its sums stay; component 2 is normalized.
    {"vvi_zero_sum_in_one_component", Model::Vvi, Layout::ConstantInFirstCluster, 0.5, 0.0, 0.0,
     false},
    // g_k = 1 for both components, not above eps = 1: every shape keeps its sums; eps = m = 1.
    {"vvi_means_not_above_threshold", Model::Vvi, Layout::Spread, 0.5, 1.0, 1.0, false},
    // Spread 0.25 makes W(.,k) = (0.25, 0.25) and g_k = 0.25 <= eps = 0.5: sums stay; m = 0.25.
    {"vvi_small_means_not_above_threshold", Model::Vvi, Layout::Spread, 0.25, 0.5, 0.25, false},
};
INSTANTIATE_TEST_SUITE_P(Table, DiagonalMStepExit, ::testing::ValuesIn(kMStepExitCases),
                         case_name<MStepExitCase>);

// Every failure exit of emeei_, meeei_, emvvi_ and mevvi_, each on one small fixture.
const FitFailureCase kFitFailureCases[] = {
    // Starting volume 1 equal to eps: the initial test fails, nothing changes.
    {"eei_em_initial_test", Model::Eei, Family::Em, Layout::Spread, 0.5, false, 1.0, 10, kBigValue,
     0, true, VolumeAfter::Untouched, NoiseColumnAfter::None},
    // The second variable is 0 everywhere: W(2) = 0 exactly, volume 0, -BIG in iteration 1.
    {"eei_em_zero_sum", Model::Eei, Family::Em, Layout::ConstantVariable, 0.5, false, 0.0, 10,
     kMinusBig, 1, false, VolumeAfter::Zero, NoiseColumnAfter::None},
    // Pooled sums about 8 d^2 = 0.08 each: g <= eps = 0.5; the volume is g / n, sums stay.
    {"eei_em_mean_not_above_threshold", Model::Eei, Family::Em, Layout::Spread, 0.1, false, 0.5, 10,
     kMinusBig, 1, false, VolumeAfter::FromSums, NoiseColumnAfter::None},
    {"eei_em_mean_not_above_threshold_noise", Model::Eei, Family::Em, Layout::Spread, 0.1, true,
     0.5, 10, kMinusBig, 1, false, VolumeAfter::FromSums, NoiseColumnAfter::None},
    // g about 2 passes eps = 0.5, the volume g / 8 does not: BIG at the next iteration's test.
    {"eei_em_singular_estimates", Model::Eei, Family::Em, Layout::Spread, 0.5, false, 0.5, 10,
     kBigValue, 1, false, VolumeAfter::FromSums, NoiseColumnAfter::None},
    // ME with noise: the zero-sum half fails before the noise column is refilled ...
    {"eei_me_zero_sum_noise", Model::Eei, Family::Me, Layout::ConstantVariable, 0.5, true, 0.0, 10,
     kMinusBig, 1, true, VolumeAfter::Zero, NoiseColumnAfter::Memberships},
    // ... the geometric-mean half after it (volume g / total with noise).
    {"eei_me_mean_not_above_threshold_noise", Model::Eei, Family::Me, Layout::Spread, 0.1, true,
     0.5, 10, kMinusBig, 1, true, VolumeAfter::FromSums, NoiseColumnAfter::LogDensity},
    {"eei_me_singular_first_m_step", Model::Eei, Family::Me, Layout::Spread, 0.5, false, 0.5, 10,
     kBigValue, 1, true, VolumeAfter::FromSums, NoiseColumnAfter::None},
    {"vvi_em_initial_test", Model::Vvi, Family::Em, Layout::Spread, 0.5, false, 1.0, 10, kBigValue,
     0, true, VolumeAfter::Untouched, NoiseColumnAfter::None},
    // Memberships of the far cluster in component 1 are about e^-100: W(2,1) is tiny but not 0,
    // and m <= eps = 1e-10.
    {"vvi_em_nearly_constant_in_one_component", Model::Vvi, Family::Em,
     Layout::ConstantInFirstCluster, 0.5, false, 1e-10, 10, kMinusBig, 1, false,
     VolumeAfter::FromSums, NoiseColumnAfter::None},
    // W(j,k) about 0.04: g_k <= eps = 0.05.
    {"vvi_em_means_not_above_threshold", Model::Vvi, Family::Em, Layout::Spread, 0.1, false, 0.05,
     10, kMinusBig, 1, false, VolumeAfter::FromSums, NoiseColumnAfter::None},
    {"vvi_em_singular_estimates", Model::Vvi, Family::Em, Layout::Spread, 0.5, false, 0.5, 10,
     kBigValue, 1, false, VolumeAfter::FromSums, NoiseColumnAfter::None},
    // ME: W(2,1) = 0 exactly; the noise column is refilled before the degeneracy test.
    {"vvi_me_zero_sum_noise", Model::Vvi, Family::Me, Layout::ConstantInFirstCluster, 0.5, true,
     0.0, 10, kMinusBig, 1, true, VolumeAfter::FromSums, NoiseColumnAfter::LogDensity},
    {"vvi_me_singular_first_m_step_noise", Model::Vvi, Family::Me, Layout::Spread, 0.5, true, 0.5,
     10, kBigValue, 1, true, VolumeAfter::FromSums, NoiseColumnAfter::LogDensity},
};
INSTANTIATE_TEST_SUITE_P(Table, DiagonalFitFailure, ::testing::ValuesIn(kFitFailureCases),
                         case_name<FitFailureCase>);

INSTANTIATE_TEST_SUITE_P(Models, DiagonalFits, ::testing::Values(Model::Eei, Model::Vvi),
                         [](const auto& info) { return std::string(model_name(info.param)); });

const AscentCase kAscentCases[] = {
    {"eei_em", Model::Eei, Family::Em, false, 0},
    {"eei_em_noise_equal", Model::Eei, Family::Em, true, 1},
    {"eei_me_noise", Model::Eei, Family::Me, true, 0},
    {"eei_me_equal", Model::Eei, Family::Me, false, 2},
    {"vvi_em_noise", Model::Vvi, Family::Em, true, 0},
    {"vvi_em_equal", Model::Vvi, Family::Em, false, 1},
    {"vvi_me", Model::Vvi, Family::Me, false, 0},
    {"vvi_me_noise_equal", Model::Vvi, Family::Me, true, 1},
};
INSTANTIATE_TEST_SUITE_P(Table, DiagonalAscent, ::testing::ValuesIn(kAscentCases),
                         case_name<AscentCase>);

const ProportionCase kProportionCases[] = {
    {"emeei", Model::Eei, Family::Em, false, false},
    {"emeei_noise", Model::Eei, Family::Em, true, true},
    {"emvvi", Model::Vvi, Family::Em, false, true},
    {"emvvi_noise", Model::Vvi, Family::Em, true, true},
    {"meeei", Model::Eei, Family::Me, false, false},
    {"meeei_noise", Model::Eei, Family::Me, true, false},
    {"mevvi", Model::Vvi, Family::Me, false, false},
    {"mevvi_noise", Model::Vvi, Family::Me, true, false},
};
INSTANTIATE_TEST_SUITE_P(Table, DiagonalEqualProportions, ::testing::ValuesIn(kProportionCases),
                         case_name<ProportionCase>);

// ---- EEI and VVI with one covariance for all components ---------------------------------------

TEST(SharedCovariance, VviDensitiesEqualEeiDensities) {
  const int n = 15, p = 3, G = 3;
  Parameters a = random_parameters(Model::Eei, n, p, G, 81);
  std::vector<double> volumes(G, a.scale[0]), shapes;
  for (int k = 0; k < G; ++k) shapes.insert(shapes.end(), a.shape.begin(), a.shape.end());
  std::vector<double> z_eei(std::size_t(n) * G), z_vvi(std::size_t(n) * G);
  double eps_eei = 0.0, eps_vvi = 0.0;
  deneei_(a.x.data(), a.mu.data(), a.scale.data(), a.shape.data(), &n, &p, &G, &eps_eei,
          z_eei.data());
  denvvi_(a.x.data(), a.mu.data(), volumes.data(), shapes.data(), &n, &p, &G, &eps_vvi,
          z_vvi.data());
  // The same density: within the rounding of two evaluations of p terms (8 p ulps).
  for (std::size_t t = 0; t < z_eei.size(); ++t)
    EXPECT_NEAR(z_vvi[t], z_eei[t], 8.0 * p * kUlp * std::abs(z_eei[t]));
}

TEST(SharedCovariance, VviMStepEqualsEeiMStepOnTranslatedClusters) {
  // Cluster 2 is cluster 1 moved by 32 on every variable (exact in binary), with indicator
  // memberships of equal sizes: both components have the same sums of squares, so the VVI
  // estimates of each component are the EEI ones.
  const int m = 12, n = 2 * m, p = 3, G = 2;
  const std::vector<double> base = uniform_values(std::size_t(m) * p, -2.0, 2.0, 82);
  std::vector<double> x(std::size_t(n) * p), z(std::size_t(n) * G, 0.0);
  for (int j = 0; j < p; ++j)
    for (int i = 0; i < m; ++i) {
      // Rounded to multiples of 2^-20 so that the translation is exact.
      const double v = std::ldexp(std::round(std::ldexp(base[i + std::size_t(j) * m], 20)), -20);
      x[i + std::size_t(j) * n] = v;
      x[m + i + std::size_t(j) * n] = v + 32.0;
    }
  for (int i = 0; i < n; ++i) z[i + std::size_t(i / m) * n] = 1.0;
  std::vector<double> z_vvi = z;
  std::vector<double> mu_eei(std::size_t(p) * G), shape_eei(p), pro_eei(G);
  std::vector<double> mu_vvi(std::size_t(p) * G), scale_vvi(G), shape_vvi(std::size_t(p) * G),
      pro_vvi(G);
  double scale_eei = 0.0, eps_eei = 0.0, eps_vvi = 0.0;
  mseei_(x.data(), z.data(), &n, &p, &G, &eps_eei, mu_eei.data(), &scale_eei, shape_eei.data(),
         pro_eei.data());
  msvvi_(x.data(), z_vvi.data(), &n, &p, &G, &eps_vvi, mu_vvi.data(), scale_vvi.data(),
         shape_vvi.data(), pro_vvi.data());
  // The translated sums differ from the originals only by the rounding of the mean: 1e-12.
  for (int k = 0; k < G; ++k) {
    EXPECT_NEAR(scale_vvi[k], scale_eei, 1e-12 * scale_eei);
    for (int j = 0; j < p; ++j)
      EXPECT_NEAR(shape_vvi[j + std::size_t(k) * p], shape_eei[j], 1e-12 * shape_eei[j]);
  }
  EXPECT_EQ(mu_vvi, mu_eei);
  EXPECT_EQ(pro_vvi, pro_eei);
}

}  // namespace
}  // namespace zelvar::testing::diagonal
