#include "models/ellipsoidal.h"

#include <cmath>

#include "frame/blas.h"
#include "frame/constants.h"
#include "frame/kernels.h"
#include "frame/lanes.h"

namespace zelvar::models::ellipsoidal {

namespace {

using lanes::Lanes;
using lanes::kLaneCount;

/// Largest p of the blocked kernels (their stack blocks are sized by it); larger p takes the
/// per-observation procedures below, which need no block.
constexpr Index kMaxBlockedVariables = 64;
/// Weighted rows folded into the factor per orthogonal block transformation.
constexpr Index kBlockRows = 4 * kLaneCount;
/// Observations per group of the blocked log density.
constexpr Index kDensityGroup = 2 * kLaneCount;

/// w := sqrt(z_i) (x_i - mu) for row i (the copy, the subtraction and the scaling in that
/// order), folded into R by Givens rotations: the per-observation procedure.
void fold_weighted_row(MatrixView<const double> x, Index i, double weight,
                       VectorView<const double> mean, MatrixView<double> factor,
                       VectorView<double> row) noexcept {
  blas::copy(x.row(i), row);
  blas::axpy(-1.0, mean, row);
  blas::scal(std::sqrt(weight), row);
  kernels::fold_row(factor, row);
}

/// The rows of one block, column by column (kBlockRows per column), with the observations they
/// came from, so that the block can be folded again row by row.
struct RowBlock {
  double rows[kBlockRows * kMaxBlockedVariables];
  Index observations[kBlockRows];
  Index count = 0;
  double* column(Index j) { return rows + j * kBlockRows; }
};

/// Folds the rows of `block` (zero rows pad it to kBlockRows) into R by p Householder
/// reflections of the stacked matrix [R; block]: reflection j maps column j of the stack onto
/// its diagonal entry and leaves columns 0..j-1 alone, so R'R grows by exactly the rows'
/// cross-product up to rounding, as with rotations, and the block's rows are destroyed.
/// Reflection j takes beta = sign(R(j,j)) sqrt(R(j,j)^2 + |b_j|^2), so the diagonal keeps its
/// sign; v = [1; b_j / (R(j,j) - beta)] with R(j,j) - beta = -|b_j|^2 / (R(j,j) + beta) (no
/// cancellation) and tau = |b_j|^2 / ((R(j,j) + beta) beta).
///
/// Row by row, the Givens update keeps the sign of R(j,j) as long as no single row's residual
/// reaches |R(j,j)|, which holds whenever R(j,j)^2 grows by less than a factor 2 over the block;
/// then both procedures give the same factor up to rounding. Returns false, with R and the block
/// in an unspecified state, when that cannot be vouched for: a diagonal entry that grows by 1.5
/// or more, or squares outside [1e-250, 1e250] where the unscaled sums could under- or overflow.
ZELVAR_VECTOR_CLONES
bool fold_block_by_reflections(MatrixView<double> factor, RowBlock& block) noexcept {
  const Index p = factor.cols();
  constexpr double kSmallestSquare = 1e-250, kLargestSquare = 1e250, kGrowthLimit = 1.5;
  // |b_j|^2 below 2^-106 R(j,j)^2: the residual is below rounding of R(j,j), and leaving it out
  // is a backward perturbation of the rows of relative size 2^-53.
  constexpr double kNegligible = 0x1p-106;
  for (Index j = 0; j < p; ++j) {
    const double alpha = factor(j, j);
    const double alpha_square = alpha * alpha;
    if (!(alpha_square >= kSmallestSquare && alpha_square <= kLargestSquare)) return false;
    const double* b = block.column(j);
    Lanes partial{};
    for (Index l = 0; l < kBlockRows; l += kLaneCount) {
      const Lanes v = lanes::load(b + l);
      partial = partial + v * v;
    }
    double square = 0.0;
    for (Index l = 0; l < kLaneCount; ++l) square += partial[l];
    if (!(square > kNegligible * alpha_square)) {
      if (square == square) continue;
      return false;  // NaN rows
    }
    const double grown = alpha_square + square;
    if (!(grown < kGrowthLimit * alpha_square)) return false;
    const double beta = std::copysign(std::sqrt(grown), alpha);
    const double sum = alpha + beta;
    const double tau = square / (sum * beta);
    // v_b = b_j / (alpha - beta) = -b_j (alpha + beta) / |b_j|^2.
    const double multiplier = -sum / square;
    Lanes reflector[kBlockRows / kLaneCount];
    for (Index l = 0; l < kBlockRows; l += kLaneCount)
      reflector[l / kLaneCount] = lanes::load(b + l) * multiplier;
    for (Index c = j + 1; c < p; ++c) {
      double* column = block.column(c);
      Lanes dot{};
      for (Index l = 0; l < kBlockRows; l += kLaneCount)
        dot = dot + reflector[l / kLaneCount] * lanes::load(column + l);
      double projection = factor(j, c);
      for (Index l = 0; l < kLaneCount; ++l) projection += dot[l];
      const double scaled = tau * projection;
      factor(j, c) -= scaled;
      for (Index l = 0; l < kBlockRows; l += kLaneCount)
        lanes::store(column + l, lanes::load(column + l) - reflector[l / kLaneCount] * scaled);
    }
    factor(j, j) = beta;
  }
  return true;
}

/// Folds the block's rows into R: by reflections when they are vouched for, otherwise (R
/// restored from `saved`) row by row with Givens rotations, rebuilt from x.
void fold_block(MatrixView<const double> x, VectorView<const double> weights,
                VectorView<const double> mean, MatrixView<double> factor, RowBlock& block,
                MatrixView<double> saved, VectorView<double> row) noexcept {
  const Index p = factor.cols();
  for (Index j = 0; j < p; ++j)
    for (Index i = 0; i <= j; ++i) saved(i, j) = factor(i, j);
  if (!fold_block_by_reflections(factor, block)) {
    for (Index j = 0; j < p; ++j)
      for (Index i = 0; i <= j; ++i) factor(i, j) = saved(i, j);
    for (Index b = 0; b < block.count; ++b) {
      const Index i = block.observations[b];
      fold_weighted_row(x, i, weights[i], mean, factor, row);
    }
  }
  block.count = 0;
}

}  // namespace

double weighted_scatter_factor(MatrixView<const double> x, VectorView<const double> weights,
                               VectorView<double> mean, MatrixView<double> factor,
                               VectorView<double> row) noexcept {
  const Index n = x.rows(), p = x.cols();
  if (p > kMaxBlockedVariables) {
    blas::fill(0.0, mean);
    double total = 0.0;
    for (Index i = 0; i < n; ++i) {
      total += weights[i];
      blas::axpy(weights[i], x.row(i), mean);
    }
    blas::scal(1.0 / total, mean);
    for (Index i = 0; i < n; ++i) fold_weighted_row(x, i, weights[i], mean, factor, row);
    return total;
  }
  // Every sum runs over i in order, as the per-observation axpy does; taking the variables
  // column by column keeps each sum's order and reads x contiguously.
  // Four variables per pass, with the total riding along in the first: independent sums, so
  // the additions overlap instead of waiting for each other.
  double sums[kMaxBlockedVariables + 3] = {};
  double total = 0.0;
  for (Index j = 0; j < p; j += 4) {
    const Index width = p - j < 4 ? p - j : 4;
    const double* columns[4];
    for (Index c = 0; c < 4; ++c) columns[c] = &x(0, j + (c < width ? c : 0));
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0, t = 0.0;
    for (Index i = 0; i < n; ++i) {
      const double weight = weights[i];
      t += weight;
      s0 += weight * columns[0][i];
      s1 += weight * columns[1][i];
      s2 += weight * columns[2][i];
      s3 += weight * columns[3][i];
    }
    if (j == 0) total = t;
    sums[j] = s0, sums[j + 1] = s1, sums[j + 2] = s2, sums[j + 3] = s3;
  }
  const double reciprocal = 1.0 / total;
  bool finite_mean = true;
  for (Index j = 0; j < p; ++j) {
    mean[j] = sums[j] * reciprocal;
    finite_mean = finite_mean && std::isfinite(mean[j]);
  }

  // Rows are centred at the mean before they enter the factor (never E[x x'] - mu mu'), and the
  // factor grows by orthogonal transformations, so W itself is never formed and its
  // conditioning never squared.
  if (!finite_mean) {
    for (Index i = 0; i < n; ++i) fold_weighted_row(x, i, weights[i], mean, factor, row);
    return total;
  }
  RowBlock block;
  double roots[kBlockRows];
  double saved_storage[kMaxBlockedVariables * kMaxBlockedVariables];
  const MatrixView<double> saved{saved_storage, p, p, p};
  Index i = 0;
  while (i < n) {
    // A zero weight makes a zero row, which every rotation leaves as it is: skipping it changes
    // nothing (the mean is finite here, so the row holds no NaN).
    block.count = 0;
    for (; i < n && block.count < kBlockRows; ++i) {
      if (weights[i] == 0.0) continue;
      roots[block.count] = std::sqrt(weights[i]);
      block.observations[block.count++] = i;
    }
    if (block.count == 0) break;
    for (Index j = 0; j < p; ++j) {
      double* column = block.column(j);
      const double centre = mean[j];
      for (Index b = 0; b < block.count; ++b)
        column[b] = (x(block.observations[b], j) - centre) * roots[b];
      for (Index b = block.count; b < kBlockRows; ++b) column[b] = 0.0;
    }
    fold_block(x, weights, mean, factor, block, saved, row);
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

namespace {

/// Observations first .. first + kDensityGroup - 1, lane by lane in the order of dtrsv (upper,
/// transposed: v_j = (w_j - sum_{m<j} U(m,j) v_m) / U(j,j), the sum over m in order) and of ddot
/// (|v|^2 summed over j in order), into log_densities[0 .. kDensityGroup - 1]. Lanes never mix:
/// an observation's result depends only on its own row.
ZELVAR_VECTOR_CLONES
void log_density_group(MatrixView<const double> x, VectorView<const double> mean,
                       MatrixView<const double> factor, double constant,
                       double* log_densities, Index first) noexcept {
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
                              VectorView<double> log_densities, VectorView<double> row) noexcept {
  const Index n = x.rows(), p = x.cols();
  if (p < 1 || p > kMaxBlockedVariables) {
    for (Index i = 0; i < n; ++i) {
      blas::copy(x.row(i), row);
      blas::axpy(-1.0, mean, row);
      // v = U'^-1 (x_i - mu): |v|^2 is the Mahalanobis distance under U'U. Negated rows of U
      // negate entries of v and leave |v|^2 unchanged.
      blas::trsv(blas::Triangle::Upper, blas::Transpose::Yes, blas::Diagonal::NonUnit, factor,
                 row);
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
