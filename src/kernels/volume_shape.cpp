/*
 * Splits a p by G table into one volume per column and a shape vector shared by the columns, by
 * alternating two updates. Each volume is the column's sum of table(j, k) / shape[j] over p times
 * the column's total; each shape entry is then the row's sum of table(j, k) / volumes[k], and the
 * shape is rescaled to geometric mean 1. Two routines loop with threshold tests, while
 * volume_shape_pass makes one untested pass and leaves iteration to its caller. Volumes and shape
 * are updated in place, so shape must hold usable nonzero values on entry.
 */
#include "kernels/volume_shape.h"

#include <cmath>

#include "frame/blas.h"
#include "kernels/elementary.h"
#include "kernels/factor.h"

namespace zelvar::kernels {
namespace {

/// The drnge measure: the smallest |v_j|.
double smallest_magnitude(VectorView<const double> v) noexcept {
  return absolute_range(v).smallest;
}

// A threshold test passes only when the tested value is strictly above the threshold; written
// as `value > threshold` so that a NaN fails.
bool passes(double value, double threshold) { return value > threshold; }

}  // namespace

// Averaging logs avoids the overflow or underflow of a long product: {2, 8} gives exp(0.5 log 16)
// = 4.
double geometric_mean(VectorView<const double> w) noexcept {
  double sum_of_logs = 0.0;
  for (Index j = 0; j < w.size(); ++j) sum_of_logs += log(w[j]);
  return exp((1.0 / double(w.size())) * sum_of_logs);
}

// Leaves the raw row sums in shape and returns their geometric mean separately, without dividing
// by it. When a sum is zero, mean is not written.
bool pool_table(MatrixView<const double> table, VectorView<double> shape, double& mean) noexcept {
  for (Index j = 0; j < shape.size(); ++j) {
    double sum = 0.0;
    for (Index k = 0; k < table.cols(); ++k) sum += table(j, k);
    shape[j] = sum;
  }
  if (smallest_magnitude(shape) == 0.0) return false;
  mean = geometric_mean(shape);
  return true;
}

// The outcome's flag is true when a threshold test stopped the loop, paired with the value that
// failed. Such an exit can fall mid-pass, leaving volumes or shape already overwritten and change
// still at its earlier value.
AlternationOutcome alternate_diagonal(MatrixView<const double> table,
                                      VectorView<const double> totals, Index limit,
                                      double tolerance, double threshold, ShapeSumTest shape_test,
                                      VectorView<double> volumes, VectorView<double> shape,
                                      VectorView<double> previous_volumes,
                                      VectorView<double> previous_shape, Index& pass_count,
                                      double& change) noexcept {
  const Index p = table.rows(), G = table.cols();
  const double variables = double(p);
  for (;;) {
    const double smallest_shape = smallest_magnitude(shape);
    if (!passes(smallest_shape, threshold)) return {true, smallest_shape};
    ++pass_count;

    blas::copy(volumes, previous_volumes);
    for (Index k = 0; k < G; ++k) {
      double sum = 0.0;
      for (Index j = 0; j < p; ++j) sum += table(j, k) / shape[j];
      // p n_k is formed afresh each pass: the same double as holding it across passes.
      volumes[k] = sum / (variables * totals[k]);
    }
    const double smallest_volume = smallest_magnitude(volumes);
    if (!passes(smallest_volume, threshold)) return {true, smallest_volume};

    blas::copy(shape, previous_shape);
    for (Index j = 0; j < p; ++j) {
      double sum = 0.0;
      for (Index k = 0; k < G; ++k) sum += table(j, k) / volumes[k];
      shape[j] = sum;
    }
    const double smallest_sum = smallest_magnitude(shape);
    // ExactZero lets tiny nonzero sums through to the geometric mean test below.
    if (shape_test == ShapeSumTest::ExactZero) {
      if (smallest_sum == 0.0) return {true, 0.0};
    } else if (!passes(smallest_sum, threshold)) {
      return {true, smallest_sum};
    }
    const double mean = geometric_mean(shape);
    if (!passes(mean, threshold)) return {true, mean};
    // Fixes the scale shared between the factors: sums {2, 8} become {0.5, 2}. The volumes are not
    // compensated here; the next pass recomputes them from the rescaled shape.
    blas::scal(1.0 / mean, shape);

    // Relative to the new value plus 1: relative for large entries, absolute near 0.
    double largest = 0.0;
    for (Index k = 0; k < G; ++k) {
      const double relative = std::abs(previous_volumes[k] - volumes[k]) / (volumes[k] + 1.0);
      if (relative > largest) largest = relative;
    }
    for (Index j = 0; j < p; ++j) {
      const double relative = std::abs(previous_shape[j] - shape[j]) / (shape[j] + 1.0);
      if (relative > largest) largest = relative;
    }
    change = largest;
    // The limit is tested after the pass, so a count starting at 0 with limit 2 allows three
    // passes.
    if (!(change > tolerance) || pass_count > limit) return {false, 0.0};
  }
}

// The count and smallest value live in state and are never reset here, so they carry over between
// calls. A count already at the limit returns None with nothing changed. The array previous needs
// p + G entries, shape first.
AxesOutcome alternate_principal_axes(MatrixView<const double> table,
                                     VectorView<const double> totals, Index limit, double tolerance,
                                     double threshold, VectorView<double> volumes,
                                     VectorView<double> shape, VectorView<double> previous,
                                     AxesState& state) noexcept {
  const Index p = shape.size(), G = volumes.size();
  const VectorView<double> previous_shape = previous.segment(0, p);
  const VectorView<double> previous_volumes = previous.segment(p, G);
  const double variables = double(p);
  while (state.count < limit) {
    blas::copy(shape, previous_shape);
    blas::copy(volumes, previous_volumes);
    // Shape becomes the accumulator for the new sums while the volumes are still being formed, so
    // the divisions below must read previous_shape.
    blas::fill(0.0, shape);
    for (Index k = 0; k < G; ++k) {
      double sum = 0.0;
      for (Index j = 0; j < p; ++j) sum += table(j, k) / previous_shape[j];
      // Dividing twice can round differently from dividing by the product, as alternate_diagonal
      // does.
      const double volume = (sum / totals[k]) / variables;
      volumes[k] = volume;
      if (volume < state.smallest) state.smallest = volume;
      // Written negated so that a NaN volume fails too; shape then holds only a partial sum and
      // the pass is not counted.
      if (!(threshold < volume)) return {AxesFailure::Volume, volume};
      for (Index j = 0; j < p; ++j) shape[j] = shape[j] + table(j, k) / volume;
    }
    ++state.count;
    if (smallest_magnitude(shape) == 0.0) return {AxesFailure::ZeroShape, 0.0};
    const double d = geometric_mean(shape);
    if (d < state.smallest) state.smallest = d;
    if (!(threshold < d)) return {AxesFailure::GeometricMean, d};
    blas::scal(1.0 / d, shape);
    double change = 0.0;
    for (Index j = 0; j < p; ++j) {
      const double relative = std::abs(previous_shape[j] - shape[j]) / (1.0 + shape[j]);
      if (relative > change) change = relative;
    }
    for (Index k = 0; k < G; ++k) {
      const double relative = std::abs(volumes[k] - previous_volumes[k]) / (1.0 + volumes[k]);
      if (relative > change) change = relative;
    }
    state.change = change;
    // Strict: a change equal to the tolerance runs another pass.
    if (change < tolerance) break;
  }
  return {AxesFailure::None, 0.0};
}

double volume_shape_pass(MatrixView<const double> table, VectorView<const double> counts,
                         VectorView<double> volumes, VectorView<double> shape,
                         VectorView<double> scratch, bool first) noexcept {
  const Index p = table.rows(), G = table.cols();
  double change = 0.0;
  for (Index k = 0; k < G; ++k) {
    double sum = 0.0;
    for (Index j = 0; j < p; ++j) sum += table(j, k) / shape[j];
    const double volume = sum / (double(p) * counts[k]);
    // On a first pass the old volumes are not compared, and kBig stands in for their change.
    // Otherwise the change is relative to the new value alone: 4 to 5 gives 0.2.
    const double relative = first ? kBig : std::abs(volume - volumes[k]) / volume;
    // The negated test lets a NaN replace change, where a plain greater-than would skip it.
    if (!(relative <= change)) change = relative;
    volumes[k] = volume;
  }
  double log_sum = 0.0;
  for (Index j = 0; j < p; ++j) {
    double sum = 0.0;
    for (Index k = 0; k < G; ++k) sum += table(j, k) / volumes[k];
    // The sums wait in scratch because their scale g needs all of them, and the old shape is still
    // needed for the change.
    scratch[j] = sum;
    log_sum += log(sum);
  }
  const double g = exp(log_sum / double(p));
  for (Index j = 0; j < p; ++j) {
    const double value = scratch[j] / g;
    const double relative = std::abs(value - shape[j]) / value;
    if (!(relative <= change)) change = relative;
    shape[j] = value;
  }
  return change;
}

}  // namespace zelvar::kernels
