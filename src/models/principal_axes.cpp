/*
 * Supplies the decomposition step, plain weighted means and a signed minimum to the models with
 * one orientation per component. Inputs that LAPACK should not receive are turned into status
 * codes before the call.
 */
#include "models/principal_axes.h"

#include "frame/blas.h"
#include "frame/constants.h"

namespace zelvar::models::principal_axes {

Index preferred_workspace(Index p) noexcept {
  const Index minimum = minimum_workspace(p);
  if (p < 1) return minimum;
  const Index queried = blas::gesvd_workspace('N', 'O', p, p);
  return queried > minimum ? queried : minimum;
}

int decompose(MatrixView<double> slice, VectorView<double> singular_values,
              VectorView<double> work) noexcept {
  if (work.size() < minimum_workspace(slice.cols())) return kWorkspaceTooSmall;
  if (!all_finite(slice)) return non_finite_status(slice.cols());
  double dummy = 0.0;
  const MatrixView<double> unused{&dummy, 1, 1, 1};
  return blas::gesvd('N', 'O', slice, singular_values, unused, unused, work);
}

double weighted_mean(MatrixView<const double> x, VectorView<const double> weights,
                     VectorView<double> mean) noexcept {
  const Index n = x.rows(), p = x.cols();
  double total = 0.0;
  for (Index i = 0; i < n; ++i) total += weights[i];
  // The reciprocal is taken once and multiplies each sum. Weights that are all 0 make it infinite
  // and the means NaN.
  const double reciprocal = 1.0 / total;
  for (Index j = 0; j < p; ++j) {
    double sum = 0.0;
    for (Index i = 0; i < n; ++i) sum += weights[i] * x(i, j);
    mean[j] = sum * reciprocal;
  }
  return total;
}

double smallest_value(VectorView<const double> v) noexcept {
  double smallest = kBig;
  for (Index j = 0; j < v.size(); ++j) {
    const double value = v[j];
    // Only NaN differs from itself. Without this exit the comparison below would pass over it and
    // report the smallest ordinary entry.
    if (value != value) return value;
    if (value < smallest) smallest = value;
  }
  return smallest;
}

}  // namespace zelvar::models::principal_axes
