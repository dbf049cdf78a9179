#include "models/diagonal.h"

#include <cmath>

#include "engine/posterior.h"
#include "frame/blas.h"
#include "frame/constants.h"
#include "frame/kernels.h"
#include "frame/lanes.h"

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

namespace {

/// sum + sum_i ((x_i - mean) r_i)^2 with r_i = memberships[i] (roots stored) or its square root,
/// over contiguous arrays: eight partial sums, one per lane (lane l takes i = l mod 8 in order),
/// combined in lane order after the loop, then the remainder in order.
ZELVAR_VECTOR_CLONES
double weighted_squares(const double* x, double mean, const double* memberships, Index n,
                        bool roots_stored, double sum) noexcept {
  using lanes::Lanes;
  constexpr Index width = lanes::kLaneCount;
  Lanes partial{};
  Index i = 0;
  for (; i + width <= n; i += width) {
    const Lanes weight = lanes::load(memberships + i);
    const Lanes root = roots_stored ? weight : lanes::sqrt(weight);
    const Lanes term = (lanes::load(x + i) - mean) * root;
    partial = partial + term * term;
  }
  for (Index l = 0; l < width; ++l) sum += partial[l];
  for (; i < n; ++i) {
    const double root = roots_stored ? memberships[i] : std::sqrt(memberships[i]);
    const double term = (x[i] - mean) * root;
    sum += term * term;
  }
  return sum;
}

/// Largest p of component_squares's stack of partial sums.
constexpr Index kMaxGroupedVariables = 64;

/// weighted_squares for every variable of one component at once: the roots are formed once per
/// observation, and each variable's partial sums follow the same lanes and order.
ZELVAR_VECTOR_CLONES
void component_squares(MatrixView<const double> x, VectorView<const double> mean,
                       const double* memberships, bool roots_stored, VectorView<double> sums)
    noexcept {
  using lanes::Lanes;
  constexpr Index width = lanes::kLaneCount;
  const Index n = x.rows(), p = x.cols();
  Lanes partial[kMaxGroupedVariables] = {};
  Index i = 0;
  for (; i + width <= n; i += width) {
    const Lanes weight = lanes::load(memberships + i);
    const Lanes root = roots_stored ? weight : lanes::sqrt(weight);
    for (Index j = 0; j < p; ++j) {
      const double* column = &x(i, j);
      __builtin_prefetch(column + 8 * width);
      const Lanes term = (lanes::load(column) - mean[j]) * root;
      partial[j] = partial[j] + term * term;
    }
  }
  for (Index j = 0; j < p; ++j) {
    double sum = 0.0;
    for (Index l = 0; l < width; ++l) sum += partial[j][l];
    for (Index r = i; r < n; ++r) {
      const double root = roots_stored ? memberships[r] : std::sqrt(memberships[r]);
      const double term = (x(r, j) - mean[j]) * root;
      sum += term * term;
    }
    sums[j] = sum;
  }
}

}  // namespace

void add_component_weighted_squares(MatrixView<const double> x, VectorView<const double> mean,
                                    VectorView<const double> memberships, Memberships form,
                                    VectorView<double> sums) noexcept {
  const bool roots_stored = form == Memberships::ReplaceByRoots;
  if (x.cols() <= kMaxGroupedVariables && memberships.stride() == 1) {
    component_squares(x, mean, memberships.data(), roots_stored, sums);
    return;
  }
  for (Index j = 0; j < x.cols(); ++j)
    sums[j] = add_weighted_squares(x.column(j), mean[j], memberships, form, 0.0);
}

double add_weighted_squares(VectorView<const double> x_column, double mean,
                            VectorView<const double> memberships, Memberships form,
                            double sum) noexcept {
  const bool roots_stored = form == Memberships::ReplaceByRoots;
  if (x_column.stride() == 1 && memberships.stride() == 1) {
    return weighted_squares(x_column.data(), mean, memberships.data(), x_column.size(),
                            roots_stored, sum);
  }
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

namespace {

/// Observations per group of the blocked log densities.
constexpr Index kDensityGroup = 2 * lanes::kLaneCount;

/// Quadratic sums of observations first .. first + kDensityGroup - 1, each z(i) receiving its
/// p terms in the order j = 0 .. p-1 from 0: ((x(i,j) - mu(j)) / s(j))^2 when `standardize`,
/// (x(i,j) - mu(j))^2 / s(j) otherwise; then z(i) := -0.5 (z(i) / divisor + constant).
ZELVAR_VECTOR_CLONES
void diagonal_density_group(MatrixView<const double> x, VectorView<const double> mean,
                            VectorView<const double> scales, bool standardize, double divisor,
                            double constant, double* z, Index first) noexcept {
  using lanes::Lanes;
  constexpr Index kParts = kDensityGroup / lanes::kLaneCount;
  Lanes sums[kParts] = {};
  for (Index j = 0; j < x.cols(); ++j) {
    const double* column = &x(first, j);
    __builtin_prefetch(column + 4 * kDensityGroup);
    __builtin_prefetch(column + 4 * kDensityGroup + lanes::kLaneCount);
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
  for (Index q = 0; q < kParts; ++q)
    lanes::store(z + q * lanes::kLaneCount, -0.5 * (sums[q] / divisor + constant));
}

}  // namespace

void log_densities_from_deviations(MatrixView<const double> x, VectorView<const double> mean,
                                   VectorView<const double> deviation, double divisor,
                                   double log_volume, VectorView<double> z) noexcept {
  const Index n = x.rows(), p = x.cols();
  const double constant = double(p) * (log_volume + kLog2Pi);
  Index first = 0;
  if (z.stride() == 1) {
    for (; first + kDensityGroup <= n; first += kDensityGroup)
      diagonal_density_group(x, mean, deviation, true, divisor, constant, &z[first], first);
  }
  // Column by column: each z(i) still receives its p terms in the order j = 0 .. p-1, while x
  // is read with unit stride.
  for (Index i = first; i < n; ++i) z[i] = 0.0;
  for (Index j = 0; j < p; ++j) {
    for (Index i = first; i < n; ++i) {
      const double standardized = (x(i, j) - mean[j]) / deviation[j];
      z[i] += standardized * standardized;
    }
  }
  for (Index i = first; i < n; ++i) z[i] = -0.5 * (z[i] / divisor + constant);
}

void log_densities_from_shape(MatrixView<const double> x, VectorView<const double> mean,
                              VectorView<const double> shape, double volume, double log_volume,
                              VectorView<double> z) noexcept {
  const Index n = x.rows(), p = x.cols();
  const double constant = double(p) * (log_volume + kLog2Pi);
  Index first = 0;
  if (z.stride() == 1) {
    for (; first + kDensityGroup <= n; first += kDensityGroup)
      diagonal_density_group(x, mean, shape, false, volume, constant, &z[first], first);
  }
  for (Index i = first; i < n; ++i) z[i] = 0.0;
  for (Index j = 0; j < p; ++j) {
    for (Index i = first; i < n; ++i) {
      const double difference = x(i, j) - mean[j];
      z[i] += difference * difference / shape[j];
    }
  }
  for (Index i = first; i < n; ++i) z[i] = -0.5 * (z[i] / volume + constant);
}

double close_e_step(double noise_density, VectorView<const double> proportions,
                    MatrixView<double> z) noexcept {
  if (noise_density > 0.0) blas::fill(std::log(noise_density), z.column(z.cols() - 1));
  return engine::normalize_posteriors(proportions, z);
}

}  // namespace zelvar::models::diagonal
