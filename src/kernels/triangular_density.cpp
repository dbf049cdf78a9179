#include "kernels/triangular_density.h"

#include "frame/blas.h"
#include "kernels/lanes.h"
#include "kernels/tuning.h"

namespace zelvar::kernels {

namespace {

using lanes::kLaneCount;
using lanes::Lanes;

/// Observations first .. first + kDensityGroup - 1, lane by lane in the order of dtrsv (upper,
/// transposed: v_j = (w_j - sum_{m<j} U(m,j) v_m) / U(j,j), the sum over m in order) and of ddot
/// (|v|^2 summed over j in order), into log_densities[0 .. kDensityGroup - 1]. Lanes never mix:
/// an observation's result depends only on its own row.
ZELVAR_VECTOR_CLONES
void log_density_group(MatrixView<const double> x, VectorView<const double> mean,
                       MatrixView<const double> factor, double constant, double* log_densities,
                       Index first) noexcept {
  constexpr Index kParts = kDensityGroup / kLaneCount;
  const Index p = x.cols();
  Lanes solved[kMaxBlockedVariables][kParts];
  for (Index j = 0; j < p; ++j) {
    const double* column = &x(first, j);
    // Columns lie n doubles apart, more streams than the hardware prefetchers follow for large
    // p: ask for the lines a few groups ahead (a hint; past the end of x it reads nothing).
    __builtin_prefetch(column + 4 * kDensityGroup);
    __builtin_prefetch(column + 4 * kDensityGroup + kLaneCount);
    Lanes t[kParts];
    for (Index q = 0; q < kParts; ++q) t[q] = lanes::load(column + q * kLaneCount) - mean[j];
    for (Index m = 0; m < j; ++m) {
      const double u = factor(m, j);
      for (Index q = 0; q < kParts; ++q) t[q] = t[q] - u * solved[m][q];
    }
    const double diagonal = factor(j, j);
    for (Index q = 0; q < kParts; ++q) solved[j][q] = t[q] / diagonal;
  }
  for (Index q = 0; q < kParts; ++q) {
    Lanes squared_distance{};
    for (Index j = 0; j < p; ++j) squared_distance = squared_distance + solved[j][q] * solved[j][q];
    lanes::store(log_densities + q * kLaneCount, -(squared_distance * 0.5 + constant));
  }
}

}  // namespace

void triangular_log_densities(MatrixView<const double> x, VectorView<const double> mean,
                              MatrixView<const double> factor, double constant,
                              VectorView<double> log_densities, VectorView<double> row,
                              Path path) noexcept {
  const Index n = x.rows(), p = x.cols();
  if (path == Path::Plain || p < 1 || p > kMaxBlockedVariables) {
    for (Index i = 0; i < n; ++i) {
      blas::copy(x.row(i), row);
      blas::axpy(-1.0, mean, row);
      // v = U'^-1 (x_i - mu): |v|^2 is the Mahalanobis distance under U'U. Negated rows of U
      // negate entries of v and leave |v|^2 unchanged.
      blas::trsv(blas::Triangle::Upper, blas::Transpose::Yes, blas::Diagonal::NonUnit, factor, row);
      const double squared_distance = blas::dot(row, row);
      log_densities[i] = -(squared_distance * 0.5 + constant);
    }
    return;
  }
  double group[kDensityGroup];
  Index i = 0;
  for (; i + kDensityGroup <= n; i += kDensityGroup) {
    log_density_group(x, mean, factor, constant, group, i);
    for (Index q = 0; q < kDensityGroup; ++q) log_densities[i + q] = group[q];
  }
  if (i == n) return;
  // The last n mod 16 observations go through the same group kernel on a copy padded with zero
  // rows (whose results are dropped), so that every observation gets the same arithmetic
  // wherever it sits; one dtrsv per observation would round differently (the BLAS may fuse).
  const Index count = n - i;
  double storage[kDensityGroup * kMaxBlockedVariables] = {};
  const MatrixView<double> padded{storage, kDensityGroup, p, kDensityGroup};
  for (Index j = 0; j < p; ++j)
    for (Index r = 0; r < count; ++r) padded(r, j) = x(i + r, j);
  log_density_group(padded, mean, factor, constant, group, 0);
  for (Index r = 0; r < count; ++r) log_densities[i + r] = group[r];
}

}  // namespace zelvar::kernels
