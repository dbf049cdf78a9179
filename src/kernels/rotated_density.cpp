#include "kernels/rotated_density.h"

#include "kernels/lanes.h"
#include "kernels/multiversion.h"
#include "kernels/scatter_factor.h"
#include "kernels/triangular_density.h"
#include "kernels/tuning.h"

namespace zelvar::kernels {

namespace {

using lanes::kLaneCount;
using lanes::kQuadWidth;
using lanes::load_quad;
using lanes::Quad;
using lanes::store_quad;

/// Quads per group of observations: four, so that the accumulators of two rows of the slice
/// (eight Quads) stay in registers on every target; the AVX-512 clone runs the same code on
/// the lower halves of its registers.
constexpr Index kQuads = kDensityGroup / kQuadWidth;
/// Rows of the slice whose sums run side by side: independent chains, each still taken over m
/// in order, so the additions overlap instead of waiting for each other.
constexpr Index kRows = 2;

/// Quad q of variable m for the group of `count` observations from `first`: a whole group is
/// loaded; in the last, partial group the missing lanes repeat the last observation (their
/// results are dropped, and lanes never mix).
ZELVAR_LANE_INLINE Quad group_values(MatrixView<const double> x, Index first, Index count, Index m,
                                     Index q) {
  if (count == kDensityGroup) return load_quad(&x(first + q * kQuadWidth, m));
  Quad values;
  for (Index l = 0; l < kQuadWidth; ++l) {
    const Index r = q * kQuadWidth + l;
    values[l] = x(first + (r < count ? r : count - 1), m);
  }
  return values;
}

/// The group's centred observations w_m = x(first + r, m) - mu_m, one Quad per four
/// observations: stored once per group while they fit the stack block, formed again at each use
/// beyond it (the same subtraction, so the same values).
struct StoredCentred {
  const Quad (*values)[kQuads];
  ZELVAR_LANE_INLINE Quad operator()(Index m, Index q) const { return values[m][q]; }
};
struct FormedCentred {
  MatrixView<const double> x;
  const double* mean;
  Index first, count;
  ZELVAR_LANE_INLINE Quad operator()(Index m, Index q) const {
    return group_values(x, first, count, m, q) - mean[m];
  }
};

/// sum[q] := sum[q] + (y[q] / divisor)^2 for the four Quads of one rotated coordinate.
ZELVAR_LANE_INLINE void add_scaled_squares(const Quad* y, double divisor, Quad* sum) {
#pragma GCC unroll 4
  for (Index q = 0; q < kQuads; ++q) {
    const Quad v = y[q] / divisor;
    sum[q] = sum[q] + v * v;
  }
}

/// The distances of one group, lane by lane in the order of the reference dgemv (y_j := 0, then
/// y_j := y_j + w_m slice(j,m) for m ascending), the division and ddot (q summed over j
/// ascending). Lanes never mix.
template <class Centred>
ZELVAR_LANE_INLINE void rotate_group(Index p, MatrixView<const double> slice,
                                     VectorView<const double> scales, Centred centred,
                                     double* distances) {
  Quad sum[kQuads] = {};
  Index j = 0;
  for (; j + kRows <= p; j += kRows) {
    const double* row = &slice(j, 0);
    const Index stride = slice.leading_dimension();
    Quad first_row[kQuads] = {}, second_row[kQuads] = {};
    for (Index m = 0; m < p; ++m) {
      const double a = row[m * stride], b = row[m * stride + 1];
#pragma GCC unroll 4
      for (Index q = 0; q < kQuads; ++q) {
        const Quad c = centred(m, q);
        first_row[q] = first_row[q] + c * a;
        second_row[q] = second_row[q] + c * b;
      }
    }
    add_scaled_squares(first_row, scales[j], sum);
    add_scaled_squares(second_row, scales[j + 1], sum);
  }
  for (; j < p; ++j) {
    Quad y[kQuads] = {};
    for (Index m = 0; m < p; ++m) {
      const double a = slice(j, m);
#pragma GCC unroll 4
      for (Index q = 0; q < kQuads; ++q) y[q] = y[q] + centred(m, q) * a;
    }
    add_scaled_squares(y, scales[j], sum);
  }
#pragma GCC unroll 4
  for (Index q = 0; q < kQuads; ++q) store_quad(distances + q * kQuadWidth, sum[q]);
}

/// Observations first .. first + count - 1 (count <= kDensityGroup) into group[0 .. count - 1]
/// (the rest of group holds repeats of the last one).
ZELVAR_VECTOR_CLONES
void distance_group(MatrixView<const double> x, VectorView<const double> mean,
                    MatrixView<const double> slice, VectorView<const double> scales, double* group,
                    Index first, Index count) noexcept {
  const Index p = x.cols();
  if (p > kMaxRotatedVariables) {
    rotate_group(p, slice, scales, FormedCentred{x, mean.data(), first, count}, group);
  } else {
    Quad centred[kMaxRotatedVariables][kQuads];
    for (Index m = 0; m < p; ++m) {
      // Columns lie n doubles apart, more streams than the hardware prefetchers follow for
      // large p: ask for the lines a few groups ahead (a hint; past the end of x it reads
      // nothing).
      const double* column = &x(first, m);
      lanes::prefetch(column + 4 * kDensityGroup);
      lanes::prefetch(column + 4 * kDensityGroup + kLaneCount);
      const double centre = mean[m];
#pragma GCC unroll 4
      for (Index q = 0; q < kQuads; ++q)
        centred[m][q] = group_values(x, first, count, m, q) - centre;
    }
    rotate_group(p, slice, scales, StoredCentred{centred}, group);
  }
}

/// One observation by the plain loops, in the work arrays: w := x_i - mu, y := 0, y_j := y_j +
/// w_m slice(j,m) for m ascending (column by column, as the reference dgemv runs), y_j := y_j /
/// s_j, q := sum_j y_j y_j from 0 in order. The same operations as each lane of a group.
double plain_distance(MatrixView<const double> x, Index i, VectorView<const double> mean,
                      MatrixView<const double> slice, VectorView<const double> scales,
                      VectorView<double> centred, VectorView<double> rotated) {
  const Index p = x.cols();
  for (Index m = 0; m < p; ++m) centred[m] = x(i, m) - mean[m];
  for (Index j = 0; j < p; ++j) rotated[j] = 0.0;
  for (Index m = 0; m < p; ++m) {
    const double w = centred[m];
    for (Index j = 0; j < p; ++j) rotated[j] = rotated[j] + w * slice(j, m);
  }
  double distance = 0.0;
  for (Index j = 0; j < p; ++j) {
    rotated[j] = rotated[j] / scales[j];
    distance = distance + rotated[j] * rotated[j];
  }
  return distance;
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
  if (path == Path::Plain) {
    for (Index i = 0; i < n; ++i)
      distances[i] = plain_distance(x, i, mean, slice, scales, centred, rotated);
    return;
  }
  // The work arrays stay untouched on this path (a caller may pass arrays it reads later).
  if (p >= kMinRotatedSolveVariables && p <= kMaxReflectedVariables) {
    // q_i = |S^-1 D' w|^2 = w' Sigma^-1 w with Sigma = N'N, N = S D' (row j: s_j times row j of
    // the slice). Folding N's rows into a zero factor by orthogonal transformations gives the
    // R of N = QR, so Sigma = R'R and q_i = |R'^-1 w|^2: one triangular solve per observation
    // (p^2 flops) instead of the rotation (2 p^2), for 2 p^3 flops once. Both are backward
    // stable, with errors of order eps cond(N) = eps max s / min s; the rounding differs from
    // the rotation's (never its bits), so this serves only from kMinRotatedSolveVariables (9)
    // on, where it is the faster one. R takes at most 512 KiB of stack.
    double factor_storage[kMaxReflectedVariables * kMaxReflectedVariables];
    double row_storage[kMaxReflectedVariables];
    const MatrixView<double> factor{factor_storage, p, p, p};
    const VectorView<double> row{row_storage, p};
    for (Index j = 0; j < p; ++j)
      for (Index i = 0; i <= j; ++i) factor(i, j) = 0.0;
    fold_scaled_rows(slice, scales, factor, row);
    // With the constant 0 the kernel writes -(q / 2) exactly (halving and negating are exact
    // short of subnormal q), so -2 times it is q.
    triangular_log_densities(x, mean, factor, 0.0, distances, row);
    for (Index i = 0; i < n; ++i) distances[i] = -2.0 * distances[i];
    return;
  }
  double group[kDensityGroup];
  for (Index i = 0; i < n; i += kDensityGroup) {
    const Index count = n - i < kDensityGroup ? n - i : kDensityGroup;
    distance_group(x, mean, slice, scales, group, i, count);
    for (Index r = 0; r < count; ++r) distances[i + r] = group[r];
  }
}

}  // namespace zelvar::kernels
