#include "models/ellipsoidal.h"

#include <cmath>

#include "frame/blas.h"
#include "frame/constants.h"
#include "frame/kernels.h"

namespace zelvar::models::ellipsoidal {

double weighted_scatter_factor(MatrixView<const double> x, VectorView<const double> weights,
                               VectorView<double> mean, MatrixView<double> factor,
                               VectorView<double> row) noexcept {
  const Index n = x.rows();
  blas::fill(0.0, mean);
  double total = 0.0;
  for (Index i = 0; i < n; ++i) {
    total += weights[i];
    blas::axpy(weights[i], x.row(i), mean);
  }
  blas::scal(1.0 / total, mean);

  // Rows are centred at the mean before they enter the factor (never E[x x'] - mu mu'), and the
  // factor grows by rotations, so W itself is never formed and its conditioning never squared.
  for (Index i = 0; i < n; ++i) {
    blas::copy(x.row(i), row);
    blas::axpy(-1.0, mean, row);
    blas::scal(std::sqrt(weights[i]), row);
    kernels::fold_row(factor, row);
  }
  return total;
}

double conditioning_ratio(MatrixView<const double> factor) noexcept {
  // absolute_range takes |U(j,j)|: the factor's diagonal signs are not normalized.
  const kernels::AbsoluteRange range = kernels::absolute_range(factor.diagonal());
  return range.smallest / (1.0 + range.largest);
}

bool is_well_conditioned(double ratio, double threshold) noexcept {
  // `threshold > 0 ? threshold : 0` maps a NaN threshold to 0 as well.
  const double root = std::sqrt(threshold > 0.0 ? threshold : 0.0);
  return root < ratio;
}

double log_density_constant(MatrixView<const double> factor) noexcept {
  const Index p = factor.cols();
  double half_log_determinant = 0.0;
  // |U(j,j)|: a negative diagonal entry (rotation sign, or a caller's factor) is as good as its
  // absolute value, since the rows of U may be negated without changing U'U.
  for (Index j = 0; j < p; ++j) half_log_determinant += std::log(std::abs(factor(j, j)));
  return double(p) * kLog2Pi * 0.5 + half_log_determinant;
}

void triangular_log_densities(MatrixView<const double> x, VectorView<const double> mean,
                              MatrixView<const double> factor, double constant,
                              VectorView<double> log_densities, VectorView<double> row) noexcept {
  const Index n = x.rows();
  for (Index i = 0; i < n; ++i) {
    blas::copy(x.row(i), row);
    blas::axpy(-1.0, mean, row);
    // v = U'^-1 (x_i - mu): |v|^2 is the Mahalanobis distance under U'U. Negated rows of U
    // negate entries of v and leave |v|^2 unchanged.
    blas::trsv(blas::Triangle::Upper, blas::Transpose::Yes, blas::Diagonal::NonUnit, factor, row);
    const double squared_distance = blas::dot(row, row);
    log_densities[i] = -(squared_distance * 0.5 + constant);
  }
}

void clear_upper_triangle(MatrixView<double> factor) noexcept {
  const Index p = factor.cols();
  for (Index j = 0; j < p; ++j) blas::fill(0.0, factor.column(j).segment(0, j + 1));
}

void clear_strictly_lower_triangle(MatrixView<double> factor) noexcept {
  const Index p = factor.cols();
  for (Index j = 0; j + 1 < p; ++j) blas::fill(0.0, factor.column(j).segment(j + 1, p - j - 1));
}

void scale_upper_triangle(MatrixView<double> factor, double multiplier) noexcept {
  const Index p = factor.cols();
  for (Index j = 0; j < p; ++j) blas::scal(multiplier, factor.column(j).segment(0, j + 1));
}

}  // namespace zelvar::models::ellipsoidal
