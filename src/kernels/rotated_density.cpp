#include "kernels/rotated_density.h"

#include <cstring>

#include "frame/blas.h"
#include "kernels/lanes.h"
#include "kernels/multiversion.h"
#include "kernels/tuning.h"

namespace zelvar::kernels {

namespace {

using lanes::kLaneCount;

/// Four doubles: one register of the AVX2 target (two SSE2 registers). The group is taken as
/// four of them so that the accumulators of two rows stay in registers on every target; the
/// AVX-512 clone runs the same code on the lower halves of its registers.
using Quad = double __attribute__((vector_size(4 * sizeof(double))));
constexpr Index kQuads = kDensityGroup / 4;
/// Rows of the slice whose sums run side by side: independent chains, each still taken over m
/// in order, so the additions overlap instead of waiting for each other.
constexpr Index kRows = 2;

/// Observations first .. first + kDensityGroup - 1 into distances[0 .. kDensityGroup - 1], lane
/// by lane in the order of the reference dgemv (y_j := 0, then y_j := y_j + w_m slice(j,m) for
/// m ascending), the division and ddot (q summed over j ascending). Lanes never mix.
ZELVAR_VECTOR_CLONES
void distance_group(MatrixView<const double> x, VectorView<const double> mean,
                    MatrixView<const double> slice, VectorView<const double> scales,
                    double* distances, Index first) noexcept {
  const Index p = x.cols();
  Quad centred[kMaxBlockedVariables][kQuads];
  for (Index m = 0; m < p; ++m) {
    const double* column = &x(first, m);
    // Columns lie n doubles apart, more streams than the hardware prefetchers follow for large
    // p: ask for the lines a few groups ahead (a hint; past the end of x it reads nothing).
    __builtin_prefetch(column + 4 * kDensityGroup);
    __builtin_prefetch(column + 4 * kDensityGroup + kLaneCount);
    const double centre = mean[m];
    for (Index q = 0; q < kQuads; ++q) {
      Quad values;
      std::memcpy(&values, column + 4 * q, sizeof values);
      centred[m][q] = values - centre;
    }
  }
  Quad sum[kQuads] = {};
  const auto add_row = [&](const Quad* y, double divisor) {
    for (Index q = 0; q < kQuads; ++q) {
      const Quad v = y[q] / divisor;
      sum[q] = sum[q] + v * v;
    }
  };
  Index j = 0;
  for (; j + kRows <= p; j += kRows) {
    Quad first_row[kQuads] = {}, second_row[kQuads] = {};
    for (Index m = 0; m < p; ++m) {
      const double a = slice(j, m), b = slice(j + 1, m);
      for (Index q = 0; q < kQuads; ++q) {
        const Quad c = centred[m][q];
        first_row[q] = first_row[q] + c * a;
        second_row[q] = second_row[q] + c * b;
      }
    }
    add_row(first_row, scales[j]);
    add_row(second_row, scales[j + 1]);
  }
  for (; j < p; ++j) {
    Quad row[kQuads] = {};
    for (Index m = 0; m < p; ++m) {
      const double a = slice(j, m);
      for (Index q = 0; q < kQuads; ++q) row[q] = row[q] + centred[m][q] * a;
    }
    add_row(row, scales[j]);
  }
  std::memcpy(distances, sum, sizeof sum);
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
