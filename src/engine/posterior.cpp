#include "engine/posterior.h"

#include <cmath>

#include "frame/blas.h"
#include "frame/constants.h"
#include "kernels/lane_exp.h"
#include "kernels/lanes.h"
#include "kernels/tuning.h"

namespace zelvar::engine {

namespace {

namespace lanes = kernels::lanes;
using kernels::kStoredColumns;
using lanes::kLaneCount;
using lanes::Lanes;

/// The row procedure on rows first .. first + kLaneCount - 1 at once, lane by lane: every
/// comparison, sum and product of a lane is the scalar procedure's, in the same order; exp is
/// the lane version (within an ulp of libm's). Lanes never mix, so a row's results depend only on
/// its own entries. The rows' log-likelihood terms log(s) + m go to terms[0 .. kLaneCount - 1].
ZELVAR_VECTOR_CLONES
void normalize_rows(VectorView<const double> proportions, const double* log_proportions,
                    MatrixView<double> z, Index first, double* terms) noexcept {
  const Index columns = z.cols();
  Lanes maximum = lanes::broadcast(-kBig);
  for (Index k = 0; k < columns; ++k) {
    double* column = &z(first, k);
    if (proportions[k] == 0.0) {
      lanes::store(column, Lanes{});
      continue;
    }
    const Lanes term = log_proportions[k] + lanes::load(column);
    lanes::store(column, term);
    maximum = lanes::select(term > maximum, term, maximum);
  }
  Lanes sum{};
  for (Index k = 0; k < columns; ++k) {
    if (proportions[k] == 0.0) continue;
    double* column = &z(first, k);
    const Lanes difference = lanes::load(column) - maximum;
    // `>=`: a term exactly 708 below the maximum still counts (exp(-708) is a normal double).
    const lanes::Mask counts = difference >= kExpCutoff;
    // Lanes below the cut-off (or NaN) enter exp as 0 and leave as 0: sum + 0 is sum exactly.
    const Lanes term = lanes::select(
        counts, kernels::exp_nonpositive(lanes::select(counts, difference, Lanes{})), Lanes{});
    lanes::store(column, term);
    sum = sum + term;
  }
  const Lanes reciprocal = 1.0 / sum;
  for (Index k = 0; k < columns; ++k) {
    double* column = &z(first, k);
    // A row with s = 0 gets 0 everywhere: its reciprocal is inf and 0 * inf would be NaN.
    lanes::store(column, lanes::select(sum == 0.0, Lanes{}, lanes::load(column) * reciprocal));
  }
  for (Index l = 0; l < kLaneCount; ++l) terms[l] = std::log(sum[l]) + maximum[l];
}

/// The last n mod kLaneCount rows, through the same lane kernel on a copy padded with rows of
/// zeros, so that they get exactly the arithmetic of rows in full groups. The padding rows'
/// terms are dropped; the real rows' terms are added to `log_likelihood` in row order.
void normalize_last_rows(VectorView<const double> proportions, const double* log_proportions,
                         MatrixView<double> z, Index first, double& log_likelihood) noexcept {
  const Index count = z.rows() - first, columns = z.cols();
  double storage[kLaneCount * kStoredColumns] = {};
  const MatrixView<double> padded{storage, kLaneCount, columns, kLaneCount};
  for (Index k = 0; k < columns; ++k)
    for (Index r = 0; r < count; ++r) padded(r, k) = z(first + r, k);
  double terms[kLaneCount];
  normalize_rows(proportions, log_proportions, padded, 0, terms);
  for (Index k = 0; k < columns; ++k)
    for (Index r = 0; r < count; ++r) z(first + r, k) = padded(r, k);
  for (Index r = 0; r < count; ++r) log_likelihood += terms[r];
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
      const double term = std::log(proportions[k]) + z(i, k);
      z(i, k) = term;
      if (term > maximum) maximum = term;
    }
    double sum = 0.0;
    for (Index k = 0; k < columns; ++k) {
      if (proportions[k] == 0.0) continue;
      const double difference = z(i, k) - maximum;
      if (difference >= kExpCutoff) {
        z(i, k) = std::exp(difference);
        sum += z(i, k);
      } else {
        z(i, k) = 0.0;
      }
    }
    log_likelihood += std::log(sum) + maximum;
    if (sum == 0.0) {
      blas::fill(0.0, z.row(i));
    } else {
      blas::scal(1.0 / sum, z.row(i));
    }
  }
  return log_likelihood;
}

/// The row procedure of normalize_rows on one row at a time, scalar: the plain reference.
double normalize_plain_rows(VectorView<const double> proportions, const double* log_proportions,
                            MatrixView<double> z) noexcept {
  const Index observations = z.rows(), columns = z.cols();
  double log_likelihood = 0.0;
  for (Index i = 0; i < observations; ++i) {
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
    log_likelihood += std::log(sum) + maximum;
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
    log_proportions[k] = proportions[k] == 0.0 ? 0.0 : std::log(proportions[k]);
  if (path == kernels::Path::Plain) return normalize_plain_rows(proportions, log_proportions, z);
  double log_likelihood = 0.0;
  Index i = 0;
  for (; i + kLaneCount <= observations; i += kLaneCount) {
    double terms[kLaneCount];
    normalize_rows(proportions, log_proportions, z, i, terms);
    for (Index l = 0; l < kLaneCount; ++l) log_likelihood += terms[l];
  }
  if (i < observations) normalize_last_rows(proportions, log_proportions, z, i, log_likelihood);
  return log_likelihood;
}

}  // namespace zelvar::engine
