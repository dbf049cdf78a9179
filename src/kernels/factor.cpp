#include "kernels/factor.h"

#include <algorithm>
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

void generate_rotation(double& a, double& b, double& c, double& s) noexcept {
  // The scaling bounds are the smallest normal double and 2^1023: a / h and b / h neither
  // overflow nor lose their leading bits, and their squares sum to at most 2.
  constexpr double kSafeMinimum = 0x1p-1022, kSafeMaximum = 0x1p+1023;
  const double a_norm = std::abs(a), b_norm = std::abs(b);
  if (b_norm == 0.0) {
    c = 1.0;
    s = 0.0;
    b = 0.0;
    return;
  }
  if (a_norm == 0.0) {
    c = 0.0;
    s = 1.0;
    a = b;
    b = 1.0;
    return;
  }
  const double larger = a_norm > b_norm ? a_norm : b_norm;
  const double scale = std::min(kSafeMaximum, std::max(kSafeMinimum, larger));
  const double sign = a_norm > b_norm ? std::copysign(1.0, a) : std::copysign(1.0, b);
  const double a_scaled = a / scale, b_scaled = b / scale;
  const double r = sign * (scale * std::sqrt(a_scaled * a_scaled + b_scaled * b_scaled));
  c = a / r;
  s = b / r;
  double reconstruction = 1.0;
  if (a_norm > b_norm) {
    reconstruction = s;
  } else if (c != 0.0) {
    reconstruction = 1.0 / c;
  }
  a = r;
  b = reconstruction;
}

void apply_rotation(VectorView<double> x, VectorView<double> y, double c, double s) noexcept {
  for (Index i = 0; i < x.size(); ++i) {
    const double first = c * x[i] + s * y[i];
    y[i] = c * y[i] - s * x[i];
    x[i] = first;
  }
}

void fold_row(MatrixView<double> r, VectorView<double> w) noexcept {
  const Index p = r.cols();
  for (Index j = 0; j < p; ++j) {
    double c = 0.0, s = 0.0;
    generate_rotation(r(j, j), w[j], c, s);
    if (j + 1 < p) apply_rotation(r.row_from(j, j + 1), w.segment(j + 1, p - j - 1), c, s);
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
    generate_rotation(r(j, j), r(row, j), c, s);
    if (j + 1 < p) apply_rotation(r.row_from(j, j + 1), r.row_from(row, j + 1), c, s);
  }
}

}  // namespace zelvar::kernels
