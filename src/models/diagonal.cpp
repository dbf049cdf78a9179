#include "models/diagonal.h"

#include <cmath>

#include "engine/posterior.h"
#include "frame/blas.h"
#include "frame/constants.h"
#include "frame/kernels.h"

namespace zelvar::models::diagonal {

double smallest_magnitude(VectorView<const double> v) noexcept {
  return kernels::absolute_range(v).smallest;
}

void to_standard_deviations(VectorView<double> shape, double volume) noexcept {
  const double root_volume = std::sqrt(volume);
  for (Index j = 0; j < shape.size(); ++j) shape[j] = std::sqrt(shape[j]) * root_volume;
}

void to_square_roots(VectorView<double> shape) noexcept {
  for (Index j = 0; j < shape.size(); ++j) shape[j] = std::sqrt(shape[j]);
}

bool deviations_exceed(VectorView<const double> deviations, double threshold) noexcept {
  return smallest_magnitude(deviations) > std::sqrt(threshold);
}

double accumulate_mean(MatrixView<const double> x, VectorView<double> memberships, Memberships use,
                       VectorView<double> mean) noexcept {
  blas::fill(0.0, mean);
  double total = 0.0;
  for (Index i = 0; i < x.rows(); ++i) {
    const double weight = memberships[i];
    blas::axpy(weight, x.row(i), mean);
    total += weight;
    if (use == Memberships::ReplaceByRoots) memberships[i] = std::sqrt(weight);
  }
  blas::scal(1.0 / total, mean);
  return total;
}

double add_weighted_squares(VectorView<const double> x_column, double mean,
                            VectorView<const double> memberships, Memberships form,
                            double sum) noexcept {
  const bool roots_stored = form == Memberships::ReplaceByRoots;
  for (Index i = 0; i < x_column.size(); ++i) {
    const double root = roots_stored ? memberships[i] : std::sqrt(memberships[i]);
    const double term = (x_column[i] - mean) * root;
    sum += term * term;
  }
  return sum;
}

double add_weighted_squares_direct(VectorView<const double> x_column, double mean,
                                   VectorView<const double> memberships, double sum) noexcept {
  for (Index i = 0; i < x_column.size(); ++i) {
    const double difference = x_column[i] - mean;
    sum += difference * difference * memberships[i];
  }
  return sum;
}

double geometric_mean(VectorView<const double> w) noexcept {
  double sum_of_logs = 0.0;
  for (Index j = 0; j < w.size(); ++j) sum_of_logs += std::log(w[j]);
  return std::exp((1.0 / double(w.size())) * sum_of_logs);
}

ComponentShape normalize_component_shape(VectorView<double> sums, double threshold,
                                         double& running_minimum) noexcept {
  const double smallest = smallest_magnitude(sums);
  if (smallest < running_minimum) running_minimum = smallest;
  // Exactly 0 only: the logarithm would be -inf, while any positive sum has a finite one.
  if (smallest == 0.0) return {true, 0.0};
  const double mean = geometric_mean(sums);
  if (mean < running_minimum) running_minimum = mean;
  if (threshold < mean) blas::scal(1.0 / mean, sums);
  return {false, mean};
}

void log_densities_from_deviations(MatrixView<const double> x, VectorView<const double> mean,
                                   VectorView<const double> deviation, double divisor,
                                   double log_volume, VectorView<double> z) noexcept {
  const Index n = x.rows(), p = x.cols();
  // Column by column: each z(i) still receives its p terms in the order j = 0 .. p-1, while x
  // is read with unit stride.
  blas::fill(0.0, z);
  for (Index j = 0; j < p; ++j) {
    for (Index i = 0; i < n; ++i) {
      const double standardized = (x(i, j) - mean[j]) / deviation[j];
      z[i] += standardized * standardized;
    }
  }
  const double constant = double(p) * (log_volume + kLog2Pi);
  for (Index i = 0; i < n; ++i) z[i] = -0.5 * (z[i] / divisor + constant);
}

void log_densities_from_shape(MatrixView<const double> x, VectorView<const double> mean,
                              VectorView<const double> shape, double volume, double log_volume,
                              VectorView<double> z) noexcept {
  const Index n = x.rows(), p = x.cols();
  blas::fill(0.0, z);
  for (Index j = 0; j < p; ++j) {
    for (Index i = 0; i < n; ++i) {
      const double difference = x(i, j) - mean[j];
      z[i] += difference * difference / shape[j];
    }
  }
  const double constant = double(p) * (log_volume + kLog2Pi);
  for (Index i = 0; i < n; ++i) z[i] = -0.5 * (z[i] / volume + constant);
}

double close_e_step(double noise_density, VectorView<const double> proportions,
                    MatrixView<double> z) noexcept {
  if (noise_density > 0.0) blas::fill(std::log(noise_density), z.column(z.cols() - 1));
  return engine::normalize_posteriors(proportions, z);
}

}  // namespace zelvar::models::diagonal
