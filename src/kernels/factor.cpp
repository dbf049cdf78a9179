#include "kernels/factor.h"

#include <cmath>

#include "frame/blas.h"

namespace zelvar::kernels {

AbsoluteRange absolute_range(VectorView<const double> x) noexcept {
  const double first = std::abs(*x.data());
  AbsoluteRange range{first, first};
  for (Index i = 1; i < x.size(); ++i) {
    const double b = std::abs(x[i]);
    if (b < range.smallest) range.smallest = b;
    if (b > range.largest) range.largest = b;
  }
  return range;
}

double scaled_norm(VectorView<const double> x) noexcept {
  if (x.size() < 1 || x.stride() < 1) return 0.0;
  if (x.size() == 1) return std::abs(x[0]);
  double scale = 0.0, sum = 1.0;
  for (Index i = 0; i < x.size(); ++i) {
    if (x[i] == 0.0) continue;
    const double b = std::abs(x[i]);
    if (b > scale) {
      const double ratio = scale / b;
      sum = 1.0 + sum * (ratio * ratio);
      scale = b;
    } else {
      const double ratio = b / scale;
      sum += ratio * ratio;
    }
  }
  return scale * std::sqrt(sum);
}

void fold_row(MatrixView<double> r, VectorView<double> w) noexcept {
  const Index p = r.cols();
  for (Index j = 0; j < p; ++j) {
    double c = 0.0, s = 0.0;
    blas::rotg(r(j, j), w[j], c, s);
    if (j + 1 < p) blas::rot(r.row_from(j, j + 1), w.segment(j + 1, p - j - 1), c, s);
  }
}

void add_row(Index rows_folded, VectorView<double> v, MatrixView<double> r) noexcept {
  if (rows_folded <= 0) return;
  const Index p = r.cols();
  if (rows_folded > p) {
    fold_row(r, v);
    return;
  }
  const Index row = rows_folded - 1;  // the new row of the factor, 0-based
  blas::copy(v, r.row(row));
  for (Index j = 0; j < row; ++j) {
    double c = 0.0, s = 0.0;
    blas::rotg(r(j, j), r(row, j), c, s);
    if (j + 1 < p) blas::rot(r.row_from(j, j + 1), r.row_from(row, j + 1), c, s);
  }
}

}  // namespace zelvar::kernels
