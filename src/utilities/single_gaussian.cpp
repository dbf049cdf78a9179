/*
 * Estimates one Gaussian in closed form under four covariance structures and returns the maximized
 * log-likelihood, or kBig when there is none to report. Each fit goes from column means to squared
 * deviations, tests for an exact zero before taking logarithms, and tests the results for
 * finiteness last. The fits share no state and write through the caller's views; three of them
 * overwrite x, so a caller that needs the data afterwards must keep a copy.
 */
#include "utilities/single_gaussian.h"

#include <cmath>

#include "frame/blas.h"
#include "frame/constants.h"
#include "kernels/elementary.h"
#include "kernels/factor.h"

namespace zelvar::utilities {
namespace {

// sum_i x(i) fl(1/n): the dot product with the reciprocal repeated by a zero stride.
double column_mean(VectorView<const double> column, const double& reciprocal) noexcept {
  return blas::dot(column, VectorView<const double>{&reciprocal, column.size(), 0});
}

// x(i) -= value for every i: daxpy with -1 from the value repeated by a zero stride.
void subtract(const double& value, VectorView<double> x) noexcept {
  // value is read by reference while x is being written, so it must not be an element of x.
  blas::axpy(-1.0, VectorView<const double>{&value, x.size(), 0}, x);
}

}  // namespace

UnivariateFit fit_univariate(VectorView<double> x) noexcept {
  const Index n = x.size();
  if (n < 1) return {0.0, 0.0, kBig};
  const double reciprocal = 1.0 / static_cast<double>(n);
  const double mean = column_mean(x, reciprocal);
  subtract(mean, x);
  const double variance = blas::dot(x, x) / static_cast<double>(n);
  if (variance == 0.0) return {mean, variance, kBig};
  const double loglik = ((kernels::log(variance) + 1.0) + kLog2Pi) * static_cast<double>(n) * -0.5;
  // A NaN variance compares unequal to 0 and passes the test above, so it has to be caught here.
  if (!std::isfinite(mean) || !std::isfinite(variance) || !std::isfinite(loglik))
    return {mean, variance, kBig};
  return {mean, variance, loglik};
}

SphericalFit fit_spherical(MatrixView<double> x, VectorView<double> mean) noexcept {
  const Index n = x.rows(), p = x.cols();
  if (n < 1 || p < 1) {
    blas::fill(0.0, mean);
    return {0.0, kBig};
  }
  const double reciprocal = 1.0 / static_cast<double>(n);
  for (Index j = 0; j < p; ++j) mean[j] = column_mean(x.column(j), reciprocal);
  double sum_of_squares = 0.0;
  for (Index j = 0; j < p; ++j) {
    subtract(mean[j], x.column(j));
    // Squares are pooled over the columns: {1, 3} and {0, 4} add 2 and 8, and 10 / 4 values gives
    // 2.5.
    sum_of_squares += blas::dot(x.column(j), x.column(j));
  }
  const double values = static_cast<double>(n) * static_cast<double>(p);  // exact below 2^53
  const double variance = sum_of_squares / values;
  if (variance == 0.0) return {variance, kBig};
  const double loglik = ((kernels::log(variance) + 1.0) + kLog2Pi) * values * -0.5;
  if (!all_finite(mean) || !std::isfinite(variance) || !std::isfinite(loglik))
    return {variance, kBig};
  return {variance, loglik};
}

DiagonalFit fit_diagonal(MatrixView<const double> x, VectorView<double> mean,
                         VectorView<double> shape) noexcept {
  const Index n = x.rows(), p = x.cols();
  if (p < 1) return {0.0, kBig};
  // With n < 1 the means and sums below are empty, hence 0, and the fit fails as singular.
  const double reciprocal = 1.0 / static_cast<double>(n);
  for (Index j = 0; j < p; ++j) {
    // The test keeps 1/0 out of the means when there are no rows.
    mean[j] = n < 1 ? 0.0 : column_mean(x.column(j), reciprocal);
    shape[j] = 0.0;
    for (Index i = 0; i < n; ++i) {
      const double deviation = x(i, j) - mean[j];
      shape[j] += deviation * deviation;
    }
  }
  if (kernels::absolute_range(shape).smallest == 0.0) return {0.0, kBig};
  double log_sum = 0.0;
  for (Index j = 0; j < p; ++j) log_sum += kernels::log(shape[j]);
  // Averaging logarithms avoids overflow in the product of the sums. For sums {2, 8} and n = 2 the
  // mean is 4, scale is 2 and shape ends as {0.5, 2}, giving variances 1 and 4.
  const double geometric_mean = kernels::exp(log_sum / static_cast<double>(p));
  const double scale = geometric_mean / static_cast<double>(n);
  const double values = static_cast<double>(p) * static_cast<double>(n);
  const double loglik = (kernels::log(scale) + kLog2PiPlus1) * values * -0.5;
  // Checked before the shape is scaled, so that this failure leaves the sums of squares in
  // shape like the singular one; each product is the one dscal forms below.
  const double reciprocal_mean = 1.0 / geometric_mean;
  bool finite = all_finite(mean) && std::isfinite(scale) && std::isfinite(loglik);
  // The reciprocal of a tiny mean can overflow although scale is finite, hence the test of the
  // products themselves.
  for (Index j = 0; finite && j < p; ++j) finite = std::isfinite(shape[j] * reciprocal_mean);
  if (!finite) return {0.0, kBig};
  blas::scal(reciprocal_mean, shape);
  return {scale, loglik};
}

double fit_unconstrained(MatrixView<double> x, VectorView<double> mean,
                         MatrixView<double> factor) noexcept {
  const Index n = x.rows(), p = x.cols();
  if (p < 1) return kBig;
  const double reciprocal = 1.0 / static_cast<double>(n);
  for (Index j = 0; j < p; ++j) {
    mean[j] = n < 1 ? 0.0 : column_mean(x.column(j), reciprocal);
    // Folding accumulates into factor, so it must start at zero; this also clears the part below
    // the diagonal.
    blas::fill(0.0, factor.column(j));
  }
  if (n < 1) return kBig;
  for (Index i = 0; i < n; ++i) {
    // row is a view into x, so centring and folding work in place.
    const VectorView<double> row = x.row(i);
    blas::axpy(-1.0, mean, row);
    kernels::fold_row(factor, row);
  }
  const double root_reciprocal = std::sqrt(reciprocal);
  // Scaling R by sqrt(1/n) scales R'R by 1/n.
  for (Index j = 0; j < p; ++j) blas::scal(root_reciprocal, factor.column(j).segment(0, j + 1));
  if (kernels::absolute_range(factor.diagonal()).smallest == 0.0) return kBig;
  double log_determinant_half = 0.0;
  // The sum is log |det R|, half of log det R'R, which is why the constant is halved too.
  for (Index j = 0; j < p; ++j) log_determinant_half += kernels::log(std::abs(factor(j, j)));
  const double constant = static_cast<double>(p) * kLog2PiPlus1 / 2.0;
  const double loglik = -static_cast<double>(n) * (constant + log_determinant_half);
  if (!all_finite(mean) || !upper_triangle_finite(factor) || !std::isfinite(loglik)) return kBig;
  return loglik;
}

}  // namespace zelvar::utilities
