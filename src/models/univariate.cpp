/*
 * Adapts the one-dimensional Gaussian mixture steps to the isotropic core in `spherical`, so that
 * only argument shapes, the choice of model and two small pieces of arithmetic live here. Each
 * function recasts the vector of means as a one-row matrix and hands the rest to the core. The
 * varying-variance E-step runs its own singularity test first, and the common-variance M-step
 * finishes with its own division. No state is kept between calls; results go into the caller's
 * views.
 */
#include "models/univariate.h"

#include <cassert>

#include "frame/constants.h"

namespace zelvar::models::univariate {
namespace {

/// The G means as the 1 by G mean matrix of the isotropic core.
template <class T>
MatrixView<T> as_mean_matrix(VectorView<T> means) {
  // The view below has leading dimension 1, so column k is read at data()[k]. Means stored with a
  // gap between entries would be paired with the wrong components.
  assert(means.stride() == 1);
  return {means.data(), 1, means.size(), 1};
}

}  // namespace

double log_densities_equal_variance(MatrixView<const double> x, VectorView<const double> means,
                                    double variance, double eps, MatrixView<double> z) noexcept {
  return spherical::log_densities_equal_volume(x, as_mean_matrix(means), variance, eps, z);
}

double log_densities_varying_variance(MatrixView<const double> x, VectorView<const double> means,
                                      VectorView<const double> variances, double eps,
                                      MatrixView<double> z) noexcept {
  return spherical::log_densities_varying_volume(x, as_mean_matrix(means), variances, eps, z);
}

double e_step_equal_variance(MatrixView<const double> x, VectorView<const double> means,
                             double variance, VectorView<const double> proportions,
                             double noise_density, double eps, MatrixView<double> z) noexcept {
  return spherical::e_step_equal_volume(x, as_mean_matrix(means), variance, proportions,
                                        noise_density, eps, z);
}

double e_step_varying_variance(MatrixView<const double> x, VectorView<const double> means,
                               VectorView<const double> variances,
                               VectorView<const double> proportions, double noise_density,
                               double eps, MatrixView<double> z) noexcept {
  // The same test as the log densities: the scan starts from the first variance.
  const double smallest = spherical::smallest_variance_from_first(variances);
  // Negating the comparison makes a NaN fail as well as a value equal to the threshold. Variances
  // {0.5, 0.2} with threshold 0.3 give 0.2 and return here, before z is written.
  if (!(smallest > spherical::singularity_threshold(eps))) return kBig;
  // This call takes no eps and relies on the test above, so the two must stay in this order.
  return spherical::e_step_with_tested_variances(x, as_mean_matrix(means), variances, proportions,
                                                 noise_density, z);
}

void m_step_equal_variance(MatrixView<const double> x, MatrixView<const double> memberships,
                           VectorView<double> means, double& variance,
                           VectorView<double> proportions) noexcept {
  const engine::ProportionUpdate update{proportions, x.rows(), true};
  const spherical::MStepSums sums =
      spherical::estimate_components(kEqualVariance, x, memberships, as_mean_matrix(means),
                                     VectorView<double>{&variance, 1}, update);
  // For x = {1, 3} with weights 1 in a single component, the mean is 2, the pooled sum 1 + 1 = 2
  // and the divisor 2, giving variance 1.
  variance = sums.pooled_sum_of_squares / spherical::step_divisor(1, sums.total_weight);
}

void m_step_varying_variance(MatrixView<const double> x, MatrixView<const double> memberships,
                             VectorView<double> means, VectorView<double> variances,
                             VectorView<double> proportions) noexcept {
  // No division follows as in model E: the core receives the G variances directly, and its
  // returned sums are not needed.
  const engine::ProportionUpdate update{proportions, x.rows(), true};
  spherical::estimate_components(kVaryingVariance, x, memberships, as_mean_matrix(means), variances,
                                 update);
}

}  // namespace zelvar::models::univariate
