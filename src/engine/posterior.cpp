#include "engine/posterior.h"

#include <cmath>

#include "frame/blas.h"
#include "frame/constants.h"
#include "kernels/lane_exp.h"
#include "kernels/lane_log.h"
#include "kernels/lanes.h"
#include "kernels/multiversion.h"
#include "kernels/tuning.h"

namespace zelvar::engine {

namespace {

namespace lanes = kernels::lanes;
using kernels::kPosteriorBlock;
using kernels::kStoredColumns;
/// Rows per lane group of the blocked normalization: eight, one AVX-512 register or two quads.
constexpr Index kGroupRows = lanes::kLaneCount;
static_assert(kPosteriorBlock % kGroupRows == 0, "a block is whole lane groups");

// The blocked rows below stay in the engine rather than in kernels/: they are the normalization
// itself in its fast shape, and their bits equal those of the plain rows (normalize_plain_rows)
// only while every step keeps their order, so the two shapes live side by side. Their lane
// pieces (Lanes, load and store, select, exp_nonpositive, log_any) are the kernel layer's.

/// The row procedure on `rows` rows from `first` on (a multiple of the lane group, at most
/// kPosteriorBlock), one step at a time over the whole block: per column, the log terms and the
/// running row maxima of every row; then per column the exponentials and the running row sums;
/// then the reciprocals, the scaling and the rows' terms log(s) + m, added to log_likelihood in
/// row order. Each row sees the scalar procedure's comparisons, sums and products in its order
/// (columns ascending), with exp and log the kernel layer's lane versions of the scalar
/// exp_nonpositive and log_any, so a row gets the plain path's bits wherever it sits. Taking a
/// step across a block instead of a whole row group at a time puts many independent
/// exponentials side by side, which hides their latency, and the block (kPosteriorBlock rows
/// of each column, the maxima and the sums) stays in the first-level cache between the steps.
/// V is the vector the steps take at a time, a Quad or a group of Lanes: the same operations
/// on every row either way. Returns log_likelihood with the block's terms added.
template <class V>
ZELVAR_LANE_INLINE double normalize_block(VectorView<const double> proportions,
                                          const double* log_proportions, MatrixView<double> z,
                                          Index first, Index rows, double log_likelihood) noexcept {
  constexpr Index W = lanes::kWidth<V>;
  alignas(64) double maximum[kPosteriorBlock];
  alignas(64) double sum[kPosteriorBlock];
  alignas(64) double reciprocal[kPosteriorBlock];
  const Index columns = z.cols();
  for (Index t = 0; t < rows; t += W) lanes::store_vector(maximum + t, V{} + -kBig);
  for (Index k = 0; k < columns; ++k) {
    double* column = &z(first, k);
    if (proportions[k] == 0.0) {
      for (Index t = 0; t < rows; t += W) lanes::store_vector(column + t, V{});
      continue;
    }
    const double log_proportion = log_proportions[k];
    for (Index t = 0; t < rows; t += W) {
      const V term = log_proportion + lanes::load_vector<V>(column + t);
      lanes::store_vector(column + t, term);
      const V largest = lanes::load_vector<V>(maximum + t);
      lanes::store_vector(maximum + t, lanes::select(term > largest, term, largest));
    }
  }
  for (Index t = 0; t < rows; t += W) lanes::store_vector(sum + t, V{});
  for (Index k = 0; k < columns; ++k) {
    if (proportions[k] == 0.0) continue;
    double* column = &z(first, k);
    for (Index t = 0; t < rows; t += W) {
      const V difference = lanes::load_vector<V>(column + t) - lanes::load_vector<V>(maximum + t);
      // `>=`: a term exactly 708 below the maximum still counts (exp(-708) is a normal double).
      const auto counts = difference >= kExpCutoff;
      // Lanes below the cut-off (or NaN) enter exp as 0 and leave as 0: sum + 0 is sum exactly.
      const V term = lanes::select(
          counts, kernels::exp_nonpositive(lanes::select(counts, difference, V{})), V{});
      lanes::store_vector(column + t, term);
      lanes::store_vector(sum + t, lanes::load_vector<V>(sum + t) + term);
    }
  }
  // The maxima become the rows' terms log(s) + m.
  for (Index t = 0; t < rows; t += W) {
    const V total = lanes::load_vector<V>(sum + t);
    lanes::store_vector(reciprocal + t, 1.0 / total);
    lanes::store_vector(maximum + t, kernels::log_any(total) + lanes::load_vector<V>(maximum + t));
  }
  for (Index k = 0; k < columns; ++k) {
    double* column = &z(first, k);
    for (Index t = 0; t < rows; t += W) {
      // A row with s = 0 gets 0 everywhere: its reciprocal is inf and 0 * inf would be NaN.
      const V total = lanes::load_vector<V>(sum + t);
      lanes::store_vector(column + t, lanes::select(total == 0.0, V{},
                                                    lanes::load_vector<V>(column + t) *
                                                        lanes::load_vector<V>(reciprocal + t)));
    }
  }
  for (Index t = 0; t < rows; ++t) log_likelihood += maximum[t];
  return log_likelihood;
}

/// normalize_block in quads, for sixteen 256-bit registers (an exponential of eight lanes at a
/// time would not fit them), and in eight-wide groups for the thirty-two of AVX-512; the same
/// bits (kernels::has_wide_registers picks one).
ZELVAR_VECTOR_CLONES
double normalize_block_quads(VectorView<const double> proportions, const double* log_proportions,
                             MatrixView<double> z, Index first, Index rows,
                             double log_likelihood) noexcept {
  return normalize_block<lanes::Quad>(proportions, log_proportions, z, first, rows, log_likelihood);
}
ZELVAR_VECTOR_CLONES
double normalize_block_octets(VectorView<const double> proportions, const double* log_proportions,
                              MatrixView<double> z, Index first, Index rows,
                              double log_likelihood) noexcept {
  return normalize_block<lanes::Lanes>(proportions, log_proportions, z, first, rows,
                                       log_likelihood);
}

/// The procedure with log(pro(k)) formed per entry, for more columns than kStoredColumns.
double normalize_many_columns(VectorView<const double> proportions, MatrixView<double> z) noexcept {
  const Index observations = z.rows(), columns = z.cols();
  double log_likelihood = 0.0;
  for (Index i = 0; i < observations; ++i) {
    double maximum = -kBig;
    for (Index k = 0; k < columns; ++k) {
      if (proportions[k] == 0.0) {
        z(i, k) = 0.0;
        continue;
      }
      const double term = kernels::log_any(proportions[k]) + z(i, k);
      z(i, k) = term;
      if (term > maximum) maximum = term;
    }
    double sum = 0.0;
    for (Index k = 0; k < columns; ++k) {
      if (proportions[k] == 0.0) continue;
      const double difference = z(i, k) - maximum;
      if (difference >= kExpCutoff) {
        z(i, k) = kernels::exp_nonpositive(difference);
        sum += z(i, k);
      } else {
        z(i, k) = 0.0;
      }
    }
    log_likelihood += kernels::log_any(sum) + maximum;
    if (sum == 0.0) {
      blas::fill(0.0, z.row(i));
    } else {
      blas::scal(1.0 / sum, z.row(i));
    }
  }
  return log_likelihood;
}

/// The row procedure one row at a time, scalar, on rows first .. n-1, their terms added in row
/// order to `log_likelihood`, which is returned: the plain reference.
double normalize_plain_rows(VectorView<const double> proportions, const double* log_proportions,
                            MatrixView<double> z, Index first, double log_likelihood) noexcept {
  const Index observations = z.rows(), columns = z.cols();
  for (Index i = first; i < observations; ++i) {
    double maximum = -kBig;
    for (Index k = 0; k < columns; ++k) {
      if (proportions[k] == 0.0) {
        z(i, k) = 0.0;
        continue;
      }
      const double term = log_proportions[k] + z(i, k);
      z(i, k) = term;
      if (term > maximum) maximum = term;
    }
    double sum = 0.0;
    for (Index k = 0; k < columns; ++k) {
      if (proportions[k] == 0.0) continue;
      const double difference = z(i, k) - maximum;
      const double term = difference >= kExpCutoff ? kernels::exp_nonpositive(difference) : 0.0;
      z(i, k) = term;
      sum = sum + term;
    }
    const double reciprocal = 1.0 / sum;
    for (Index k = 0; k < columns; ++k) z(i, k) = sum == 0.0 ? 0.0 : z(i, k) * reciprocal;
    log_likelihood += kernels::log_any(sum) + maximum;
  }
  return log_likelihood;
}

}  // namespace

double normalize_posteriors(VectorView<const double> proportions, MatrixView<double> z,
                            kernels::Path path) noexcept {
  const Index observations = z.rows(), columns = z.cols();
  if (columns > kStoredColumns) return normalize_many_columns(proportions, z);
  // log(pro(k)) is the same for every row: forming it once changes no value.
  double log_proportions[kStoredColumns];
  for (Index k = 0; k < columns; ++k)
    log_proportions[k] = proportions[k] == 0.0 ? 0.0 : kernels::log_any(proportions[k]);
  Index i = 0;
  double log_likelihood = 0.0;
  if (path == kernels::Path::Fast) {
    const auto block =
        kernels::has_wide_registers() ? normalize_block_octets : normalize_block_quads;
    while (observations - i >= kGroupRows) {
      const Index left = (observations - i) / kGroupRows * kGroupRows;
      const Index rows = left < kPosteriorBlock ? left : kPosteriorBlock;
      log_likelihood = block(proportions, log_proportions, z, i, rows, log_likelihood);
      i += rows;
    }
  }
  // The plain path, and the last n mod 8 rows: one by one, with the arithmetic of a lane.
  return normalize_plain_rows(proportions, log_proportions, z, i, log_likelihood);
}

}  // namespace zelvar::engine
