#include "kernels/rotated_density.h"

#include "frame/blas.h"
#include "kernels/lanes.h"
#include "kernels/multiversion.h"
#include "kernels/tuning.h"

namespace zelvar::kernels {

namespace {

using lanes::kLaneCount;
using lanes::Lanes;

/// Observations first .. first + kDensityGroup - 1 into distances[0 .. kDensityGroup - 1], lane
/// by lane in the order of the reference dgemv (y_j := 0, then y_j := y_j + w_m slice(j,m) for
/// m ascending), the division and ddot (q summed over j ascending). Lanes never mix.
ZELVAR_VECTOR_CLONES
void distance_group(MatrixView<const double> x, VectorView<const double> mean,
                    MatrixView<const double> slice, VectorView<const double> scales,
                    double* distances, Index first) noexcept {
  constexpr Index kParts = kDensityGroup / kLaneCount;
  const Index p = x.cols();
  Lanes centred[kMaxBlockedVariables][kParts];
  for (Index m = 0; m < p; ++m) {
    const double* column = &x(first, m);
    // Columns lie n doubles apart, more streams than the hardware prefetchers follow for large
    // p: ask for the lines a few groups ahead (a hint; past the end of x it reads nothing).
    __builtin_prefetch(column + 4 * kDensityGroup);
    __builtin_prefetch(column + 4 * kDensityGroup + kLaneCount);
    for (Index q = 0; q < kParts; ++q)
      centred[m][q] = lanes::load(column + q * kLaneCount) - mean[m];
  }
  Lanes sum[kParts] = {};
  for (Index j = 0; j < p; ++j) {
    Lanes y[kParts] = {};
    for (Index m = 0; m < p; ++m) {
      const double entry = slice(j, m);
      for (Index q = 0; q < kParts; ++q) y[q] = y[q] + centred[m][q] * entry;
    }
    const double divisor = scales[j];
    for (Index q = 0; q < kParts; ++q) {
      const Lanes v = y[q] / divisor;
      sum[q] = sum[q] + v * v;
    }
  }
  for (Index q = 0; q < kParts; ++q) lanes::store(distances + q * kLaneCount, sum[q]);
}

}  // namespace

void scaled_rotated_squared_distances(MatrixView<const double> x, VectorView<const double> mean,
                                      MatrixView<const double> slice,
                                      VectorView<const double> scales, VectorView<double> distances,
                                      VectorView<double> centred, VectorView<double> rotated,
                                      Path path) noexcept {
  const Index n = x.rows(), p = x.cols();
  if (p < 1) {
    for (Index i = 0; i < n; ++i) distances[i] = 0.0;
    return;
  }
  if (path == Path::Plain || p > kMaxBlockedVariables) {
    for (Index i = 0; i < n; ++i) {
      blas::copy(x.row(i), centred);
      blas::axpy(-1.0, mean, centred);
      blas::gemv(blas::Transpose::No, 1.0, slice, centred, 0.0, rotated);
      for (Index j = 0; j < p; ++j) rotated[j] = rotated[j] / scales[j];
      distances[i] = blas::dot(rotated, rotated);
    }
    return;
  }
  double group[kDensityGroup];
  Index i = 0;
  for (; i + kDensityGroup <= n; i += kDensityGroup) {
    distance_group(x, mean, slice, scales, group, i);
    for (Index q = 0; q < kDensityGroup; ++q) distances[i + q] = group[q];
  }
  if (i == n) return;
  const Index count = n - i;
  double storage[kDensityGroup * kMaxBlockedVariables] = {};
  const MatrixView<double> padded{storage, kDensityGroup, p, kDensityGroup};
  for (Index j = 0; j < p; ++j)
    for (Index r = 0; r < count; ++r) padded(r, j) = x(i + r, j);
  distance_group(padded, mean, slice, scales, group, 0);
  for (Index r = 0; r < count; ++r) distances[i + r] = group[r];
}

}  // namespace zelvar::kernels
