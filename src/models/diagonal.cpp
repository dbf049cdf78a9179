#include "models/diagonal.h"

#include <cmath>

#include "engine/posterior.h"
#include "frame/blas.h"
#include "frame/constants.h"
#include "kernels/density_group.h"
#include "kernels/factor.h"
#include "kernels/lanes.h"
#include "kernels/observation_sums.h"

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
  const Index n = x.rows(), p = x.cols();
  // Every sum runs over i in order, as one axpy per observation does; the variables are taken
  // four at a time, column by column, so that their sums (and the total, riding along with the
  // first four) proceed independently and x is read with unit stride.
  double total = 0.0;
  if (p == 0)
    for (Index i = 0; i < n; ++i) total += memberships[i];
  for (Index j = 0; j < p; j += 4) {
    const Index width = p - j < 4 ? p - j : 4;
    const double* columns[4] = {};
    for (Index c = 0; c < width; ++c) columns[c] = &x(0, j + c);
    double sums[4] = {0.0, 0.0, 0.0, 0.0}, t = 0.0;
    if (width == 4) {
      for (Index i = 0; i < n; ++i) {
        const double weight = memberships[i];
        t += weight;
        sums[0] += weight * columns[0][i];
        sums[1] += weight * columns[1][i];
        sums[2] += weight * columns[2][i];
        sums[3] += weight * columns[3][i];
      }
    } else {
      for (Index i = 0; i < n; ++i) {
        const double weight = memberships[i];
        t += weight;
        for (Index c = 0; c < width; ++c) sums[c] += weight * columns[c][i];
      }
    }
    if (j == 0) total = t;
    for (Index c = 0; c < width; ++c) mean[j + c] = sums[c];
  }
  if (use == Memberships::ReplaceByRoots) {
    // Correctly rounded either way: the lane roots are the scalar ones.
    Index i = 0;
    if (memberships.stride() == 1) {
      for (; i + kernels::lanes::kLaneCount <= n; i += kernels::lanes::kLaneCount) {
        kernels::lanes::store(&memberships[i],
                              kernels::lanes::sqrt(kernels::lanes::load(&memberships[i])));
      }
    }
    for (; i < n; ++i) memberships[i] = std::sqrt(memberships[i]);
  }
  blas::scal(1.0 / total, mean);
  return total;
}

void accumulate_means(MatrixView<const double> x, MatrixView<double> z, Memberships use,
                      MatrixView<double> means, VectorView<double> totals) noexcept {
  if (use == Memberships::ReplaceByRoots) {
    kernels::weighted_sums_replacing_by_roots(x, z, means, totals);
  } else {
    kernels::weighted_sums(x, z, means, totals);
  }
  for (Index k = 0; k < means.cols(); ++k) blas::scal(1.0 / totals[k], means.column(k));
}

void add_weighted_squares(MatrixView<const double> x, MatrixView<const double> means,
                          MatrixView<const double> z, Memberships form,
                          MatrixView<double> sums) noexcept {
  kernels::weighted_squares(x, means, z, form == Memberships::ReplaceByRoots, sums);
}

void add_pooled_weighted_squares(MatrixView<const double> x, MatrixView<const double> means,
                                 MatrixView<const double> z, Memberships form,
                                 VectorView<double> sums) noexcept {
  kernels::pooled_weighted_squares(x, means, z, form == Memberships::ReplaceByRoots, sums);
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

namespace {

using kernels::DensityBatch;
using kernels::DeviationTerm;
using kernels::kDensityBatch;

DeviationTerm term_of(bool standardize) {
  return standardize ? DeviationTerm::StandardizedSquare : DeviationTerm::SquareOverScale;
}

/// All G components a batch at a time; component k's scale column is column k of `scales`, or
/// its only column when it has one, and its divisor is its volume when `volume_divides`.
void write_components(MatrixView<const double> x, MatrixView<const double> means,
                      MatrixView<const double> scales, VectorView<const double> volumes,
                      bool standardize, bool volume_divides, MatrixView<double> z) {
  const Index components = means.cols();
  const double p = double(x.cols());
  for (Index first = 0; first < components; first += kDensityBatch) {
    DensityBatch batch;
    batch.count = components - first < kDensityBatch ? components - first : kDensityBatch;
    for (Index c = 0; c < batch.count; ++c) {
      const Index k = first + c;
      batch.means[c] = means.column(k).data();
      batch.scales[c] = scales.column(scales.cols() == 1 ? 0 : k).data();
      batch.divisors[c] = volume_divides ? volumes[k] : 1.0;
      batch.constants[c] = p * (std::log(volumes[k]) + kLog2Pi);
      batch.columns[c] = z.column(k).data();
    }
    kernels::write_density_batch(x, batch, term_of(standardize));
  }
}

/// One component with the caller's log volume.
void write_component(MatrixView<const double> x, VectorView<const double> mean,
                     VectorView<const double> scales, double divisor, double log_volume,
                     bool standardize, VectorView<double> z) {
  DensityBatch batch;
  batch.count = 1;
  batch.means[0] = mean.data();
  batch.scales[0] = scales.data();
  batch.divisors[0] = divisor;
  batch.constants[0] = double(x.cols()) * (log_volume + kLog2Pi);
  batch.columns[0] = z.data();
  kernels::write_density_batch(x, batch, term_of(standardize));
}

}  // namespace

void log_densities_from_deviations(MatrixView<const double> x, VectorView<const double> mean,
                                   VectorView<const double> deviation, double divisor,
                                   double log_volume, VectorView<double> z) noexcept {
  write_component(x, mean, deviation, divisor, log_volume, true, z);
}

void log_densities_from_shape(MatrixView<const double> x, VectorView<const double> mean,
                              VectorView<const double> shape, double volume, double log_volume,
                              VectorView<double> z) noexcept {
  write_component(x, mean, shape, volume, log_volume, false, z);
}

void log_densities_from_deviations(MatrixView<const double> x, MatrixView<const double> means,
                                   MatrixView<const double> deviations,
                                   VectorView<const double> volumes,
                                   MatrixView<double> z) noexcept {
  write_components(x, means, deviations, volumes, true, false, z);
}

void log_densities_from_shapes(MatrixView<const double> x, MatrixView<const double> means,
                               MatrixView<const double> shapes, VectorView<const double> volumes,
                               MatrixView<double> z) noexcept {
  write_components(x, means, shapes, volumes, false, true, z);
}

double close_e_step(double noise_density, VectorView<const double> proportions,
                    MatrixView<double> z) noexcept {
  if (noise_density > 0.0) blas::fill(std::log(noise_density), z.column(z.cols() - 1));
  return engine::e_step_result(engine::normalize_posteriors(proportions, z));
}

}  // namespace zelvar::models::diagonal
