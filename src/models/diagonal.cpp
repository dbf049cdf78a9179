#include "models/diagonal.h"

#include <cmath>

#include "engine/posterior.h"
#include "frame/blas.h"
#include "frame/constants.h"
#include "frame/kernels.h"
#include "frame/lanes.h"
#include "models/observation_sums.h"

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
      for (; i + lanes::kLaneCount <= n; i += lanes::kLaneCount)
        lanes::store(&memberships[i], lanes::sqrt(lanes::load(&memberships[i])));
    }
    for (; i < n; ++i) memberships[i] = std::sqrt(memberships[i]);
  }
  blas::scal(1.0 / total, mean);
  return total;
}

void accumulate_means(MatrixView<const double> x, MatrixView<double> z, Memberships use,
                      MatrixView<double> means, VectorView<double> totals) noexcept {
  if (use == Memberships::ReplaceByRoots) {
    observation_sums::weighted_sums_replacing_by_roots(x, z, means, totals);
  } else {
    observation_sums::weighted_sums(x, z, means, totals);
  }
  for (Index k = 0; k < means.cols(); ++k) blas::scal(1.0 / totals[k], means.column(k));
}

void add_weighted_squares(MatrixView<const double> x, MatrixView<const double> means,
                          MatrixView<const double> z, Memberships form,
                          MatrixView<double> sums) noexcept {
  observation_sums::weighted_squares(x, means, z, form == Memberships::ReplaceByRoots, sums);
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

/// Observations per group of the blocked log densities.
constexpr Index kDensityGroup = 2 * lanes::kLaneCount;
/// Components whose parameters one pass of the log densities holds.
constexpr Index kDensityBatch = 32;

/// What the log densities of a batch of components need: per component its mean and scale
/// columns (p entries each), the divisor of the quadratic sum, the constant
/// p (log volume + LOG_2PI) and its column of z.
struct DensityBatch {
  const double* means[kDensityBatch];
  const double* scales[kDensityBatch];
  double divisors[kDensityBatch];
  double constants[kDensityBatch];
  double* columns[kDensityBatch];
  Index count = 0;
};

/// Observations first .. first + kDensityGroup - 1 under every component of the batch, each
/// z(i) receiving its p terms in the order j = 0 .. p-1 from 0: ((x(i,j) - mu(j)) / s(j))^2
/// when `standardize`, (x(i,j) - mu(j))^2 / s(j) otherwise; then z(i) := -0.5 (z(i) / divisor
/// + constant). The group's rows of x stay in the first-level cache across the components, so
/// x streams past once per batch, not once per component.
ZELVAR_VECTOR_CLONES
void diagonal_density_group(MatrixView<const double> x, const DensityBatch& batch,
                            bool standardize, Index first) noexcept {
  using lanes::Lanes;
  constexpr Index kParts = kDensityGroup / lanes::kLaneCount;
  const Index p = x.cols();
  for (Index c = 0; c < batch.count; ++c) {
    const double* mean = batch.means[c];
    const double* scales = batch.scales[c];
    Lanes sums[kParts] = {};
    for (Index j = 0; j < p; ++j) {
      const double* column = &x(first, j);
      if (c == 0) {
        __builtin_prefetch(column + 4 * kDensityGroup);
        __builtin_prefetch(column + 4 * kDensityGroup + lanes::kLaneCount);
      }
      const double centre = mean[j], scale = scales[j];
      for (Index q = 0; q < kParts; ++q) {
        const Lanes difference = lanes::load(column + q * lanes::kLaneCount) - centre;
        if (standardize) {
          const Lanes standardized = difference / scale;
          sums[q] = sums[q] + standardized * standardized;
        } else {
          sums[q] = sums[q] + difference * difference / scale;
        }
      }
    }
    for (Index q = 0; q < kParts; ++q) {
      lanes::store(batch.columns[c] + first + q * lanes::kLaneCount,
                   -0.5 * (sums[q] / batch.divisors[c] + batch.constants[c]));
    }
  }
}

/// The log densities of a batch for all n observations: groups of sixteen, the rest one by one
/// with the same operations in the same order (so the same bits, wherever a row sits).
void write_batch(MatrixView<const double> x, const DensityBatch& batch, bool standardize) {
  const Index n = x.rows(), p = x.cols();
  Index first = 0;
  for (; first + kDensityGroup <= n; first += kDensityGroup)
    diagonal_density_group(x, batch, standardize, first);
  for (Index c = 0; c < batch.count; ++c) {
    double* z = batch.columns[c];
    const double* mean = batch.means[c];
    const double* scales = batch.scales[c];
    // Column by column: each z(i) still receives its p terms in the order j = 0 .. p-1.
    for (Index i = first; i < n; ++i) z[i] = 0.0;
    for (Index j = 0; j < p; ++j) {
      for (Index i = first; i < n; ++i) {
        const double difference = x(i, j) - mean[j];
        if (standardize) {
          const double standardized = difference / scales[j];
          z[i] += standardized * standardized;
        } else {
          z[i] += difference * difference / scales[j];
        }
      }
    }
    for (Index i = first; i < n; ++i) z[i] = -0.5 * (z[i] / batch.divisors[c] + batch.constants[c]);
  }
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
    write_batch(x, batch, standardize);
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
  write_batch(x, batch, standardize);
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
  return engine::normalize_posteriors(proportions, z);
}

}  // namespace zelvar::models::diagonal
