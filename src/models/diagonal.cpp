/*
 * Supplies the shared steps of mixture fits with diagonal covariances, volume times a shape whose
 * entries multiply to 1. On the M-step side, accumulate_means comes first, and the squares are
 * then summed about its means from the same z. The sums are normalized into shapes, which can be
 * turned into roots or standard deviations. On the E-step side, three entry points feed one
 * batched density writer, and close_e_step then turns the log densities in z into posteriors.
 */
#include "models/diagonal.h"

#include <cmath>

#include "engine/posterior.h"
#include "frame/blas.h"
#include "frame/constants.h"
#include "kernels/density_group.h"
#include "kernels/elementary.h"
#include "kernels/factor.h"
#include "kernels/observation_sums.h"
#include "kernels/volume_shape.h"

namespace zelvar::models::diagonal {

double smallest_magnitude(VectorView<const double> v) noexcept {
  return kernels::absolute_range(v).smallest;
}

// Folds the volume into the shape in place: entry 4 with volume 9 becomes 2 * 3 = 6, the root of
// the variance 36. The volume must not be divided out again later, which is why
// log_densities_from_deviations uses a divisor of 1.
void to_standard_deviations(VectorView<double> shape, double volume) noexcept {
  const double root_volume = std::sqrt(volume);
  for (Index j = 0; j < shape.size(); ++j) shape[j] = std::sqrt(shape[j]) * root_volume;
}

void to_square_roots(VectorView<double> shape) noexcept {
  for (Index j = 0; j < shape.size(); ++j) shape[j] = std::sqrt(shape[j]);
}

// Taking the root of the threshold lets deviations be tested against a bound on variances: with
// threshold 0.04, every deviation must exceed 0.2. Equality counts as not exceeding.
bool deviations_exceed(VectorView<const double> deviations, double threshold) noexcept {
  return smallest_magnitude(deviations) > std::sqrt(threshold);
}

// With ReplaceByRoots, z is overwritten, so later sums over the same z must be told which form it
// now holds.
void accumulate_means(MatrixView<const double> x, MatrixView<double> z, Memberships use,
                      MatrixView<double> means, VectorView<double> totals) noexcept {
  if (use == Memberships::ReplaceByRoots) {
    kernels::weighted_sums_replacing_by_roots(x, z, means, totals);
  } else {
    kernels::weighted_sums(x, z, means, totals);
  }
  // Turns weighted sums into means, so every total must be nonzero by this point.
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

void add_weighted_deviation_squares(MatrixView<const double> x, MatrixView<const double> means,
                                    MatrixView<const double> z, MatrixView<double> sums) noexcept {
  kernels::weighted_deviation_squares(x, means, z, sums);
}

double geometric_mean(VectorView<const double> w) noexcept { return kernels::geometric_mean(w); }

// Scales the sums to geometric mean 1 and returns the mean taken out, from which a caller can form
// the volume: sums 2 and 8 have mean 4 and become 0.5 and 2. On a zero entry the sums stay as they
// were, but running_minimum has already been lowered to 0.
ComponentShape normalize_component_shape(VectorView<double> sums, double threshold,
                                         double& running_minimum) noexcept {
  const double smallest = smallest_magnitude(sums);
  if (smallest < running_minimum) running_minimum = smallest;
  // Exactly 0 only: the logarithm would be -inf, while any positive sum has a finite one.
  if (smallest == 0.0) return {true, 0.0};
  const double mean = geometric_mean(sums);
  if (mean < running_minimum) running_minimum = mean;
  // At or below the threshold the sums stay unscaled although their mean is still returned, so the
  // caller must compare that mean with the threshold before using them as a shape.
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
    // The last batch may be partly filled.
    batch.count = components - first < kDensityBatch ? components - first : kDensityBatch;
    for (Index c = 0; c < batch.count; ++c) {
      const Index k = first + c;
      batch.means[c] = means.column(k).data();
      batch.scales[c] = scales.column(scales.cols() == 1 ? 0 : k).data();
      batch.divisors[c] = volume_divides ? volumes[k] : 1.0;
      // Because the shape entries multiply to 1, the log determinant is p log(volume). The volume
      // is therefore needed here even when the scales already contain it.
      batch.constants[c] = p * (kernels::log(volumes[k]) + kLog2Pi);
      batch.columns[c] = z.column(k).data();
    }
    kernels::write_density_batch(x, batch, term_of(standardize));
  }
}

}  // namespace

void log_densities_from_deviations(MatrixView<const double> x, MatrixView<const double> means,
                                   MatrixView<const double> deviations,
                                   VectorView<const double> volumes,
                                   MatrixView<double> z) noexcept {
  write_components(x, means, deviations, volumes, true, false, z);
}

void log_densities_from_roots(MatrixView<const double> x, MatrixView<const double> means,
                              VectorView<const double> roots, VectorView<const double> volumes,
                              MatrixView<double> z) noexcept {
  // Wraps the shared roots as a one-column matrix, which makes write_components reuse that column
  // for every component.
  write_components(x, means, MatrixView<const double>{roots.data(), roots.size(), 1, roots.size()},
                   volumes, true, true, z);
}

void log_densities_from_shapes(MatrixView<const double> x, MatrixView<const double> means,
                               MatrixView<const double> shapes, VectorView<const double> volumes,
                               MatrixView<double> z) noexcept {
  write_components(x, means, shapes, volumes, false, true, z);
}

double close_e_step(double noise_density, VectorView<const double> proportions,
                    MatrixView<double> z) noexcept {
  // A positive noise density means z has an extra last column for the noise component. It must be
  // filled before normalization, which reads the whole of z.
  if (noise_density > 0.0) blas::fill(kernels::log(noise_density), z.column(z.cols() - 1));
  return engine::e_step_result(engine::normalize_posteriors(proportions, z));
}

}  // namespace zelvar::models::diagonal
