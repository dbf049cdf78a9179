#include "models/ellipsoidal.h"

#include <cmath>

#include "frame/blas.h"
#include "frame/constants.h"
#include "kernels/elementary.h"
#include "kernels/factor.h"

namespace zelvar::models::ellipsoidal {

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
  for (Index j = 0; j < p; ++j) half_log_determinant += kernels::log(std::abs(factor(j, j)));
  return double(p) * kLog2Pi * 0.5 + half_log_determinant;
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
