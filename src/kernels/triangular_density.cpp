#include "kernels/triangular_density.h"

#include "kernels/lanes.h"
#include "kernels/tuning.h"

namespace zelvar::kernels {

namespace {

using lanes::kQuadWidth;
using lanes::load_quad;
using lanes::Quad;
using lanes::store_quad;

/// Observations first .. first + kDensityGroup - 1, lane by lane in the order of dtrsv (upper,
/// transposed: v_j = (w_j - sum_{m<j} U(m,j) v_m) / U(j,j), the sum over m in order) and of ddot
/// (|v|^2 summed over j in order), into log_densities[0 .. kDensityGroup - 1]. Lanes never mix:
/// an observation's result depends only on its own row.
ZELVAR_VECTOR_CLONES
void log_density_group(MatrixView<const double> x, VectorView<const double> mean,
                       MatrixView<const double> factor, double constant, double* log_densities,
                       Index first) noexcept {
  constexpr Index kParts = kDensityGroup / kQuadWidth;
  const Index p = x.cols();
  Quad solved[kMaxTriangularVariables][kParts];
  for (Index j = 0; j < p; ++j) {
    const double* column = &x(first, j);
    // Columns lie n doubles apart, more streams than the hardware prefetchers follow for large
    // p: ask for the lines a few groups ahead (a hint; past the end of x it reads nothing).
    __builtin_prefetch(column + 4 * kDensityGroup);
    __builtin_prefetch(column + 4 * kDensityGroup + lanes::kLaneCount);
    Quad t[kParts];
    const double centre = mean[j];
#pragma GCC unroll 4
    for (Index q = 0; q < kParts; ++q) t[q] = load_quad(column + q * kQuadWidth) - centre;
    for (Index m = 0; m < j; ++m) {
      const double u = factor(m, j);
#pragma GCC unroll 4
      for (Index q = 0; q < kParts; ++q) t[q] = t[q] - u * solved[m][q];
    }
    const double diagonal = factor(j, j);
#pragma GCC unroll 4
    for (Index q = 0; q < kParts; ++q) solved[j][q] = t[q] / diagonal;
  }
#pragma GCC unroll 4
  for (Index q = 0; q < kParts; ++q) {
    Quad squared_distance{};
    for (Index j = 0; j < p; ++j) squared_distance = squared_distance + solved[j][q] * solved[j][q];
    store_quad(log_densities + q * kQuadWidth, -(squared_distance * 0.5 + constant));
  }
}

/// One observation: v solved into row in the order of the group kernel, then -(|v|^2 / 2 +
/// kappa). v = U'^-1 (x_i - mu): |v|^2 is the Mahalanobis distance under U'U; negated rows of U
/// negate entries of v and leave |v|^2 unchanged.
double plain_log_density(MatrixView<const double> x, Index i, VectorView<const double> mean,
                         MatrixView<const double> factor, double constant,
                         VectorView<double> row) noexcept {
  const Index p = x.cols();
  for (Index j = 0; j < p; ++j) {
    double t = x(i, j) - mean[j];
    for (Index m = 0; m < j; ++m) t = t - factor(m, j) * row[m];
    row[j] = t / factor(j, j);
  }
  double squared_distance = 0.0;
  for (Index j = 0; j < p; ++j) squared_distance = squared_distance + row[j] * row[j];
  return -(squared_distance * 0.5 + constant);
}

}  // namespace

void triangular_log_densities(MatrixView<const double> x, VectorView<const double> mean,
                              MatrixView<const double> factor, double constant,
                              VectorView<double> log_densities, VectorView<double> row,
                              Path path) noexcept {
  const Index n = x.rows(), p = x.cols();
  Index i = 0;
  if (path == Path::Fast && p >= 1 && p <= kMaxTriangularVariables) {
    double group[kDensityGroup];
    for (; i + kDensityGroup <= n; i += kDensityGroup) {
      log_density_group(x, mean, factor, constant, group, i);
      for (Index q = 0; q < kDensityGroup; ++q) log_densities[i + q] = group[q];
    }
    // The last n mod 16 observations one by one, with the same operations as a lane of the
    // group kernel; their solutions stay on the stack, as the groups' do, for p <= 64. Above,
    // `row` ends holding the last observation's v, as it did when those p took the
    // per-observation path (the entry points' scratch vectors keep their contents): the last
    // observation is solved again into it when it sat in a group, with the same bits.
    double solved[kMaxTriangularVariables];
    const VectorView<double> stack_row{solved, p};
    const bool keep_last = p > kMaxBlockedVariables;
    if (keep_last && i == n && n > 0) plain_log_density(x, n - 1, mean, factor, constant, row);
    for (; i < n; ++i)
      log_densities[i] =
          plain_log_density(x, i, mean, factor, constant, keep_last ? row : stack_row);
    return;
  }
  for (; i < n; ++i) {
    log_densities[i] = plain_log_density(x, i, mean, factor, constant, row);
  }
}

}  // namespace zelvar::kernels
