#include "engine/posterior.h"

#include <cmath>

#include "frame/blas.h"
#include "frame/constants.h"
#include "kernels/lane_exp.h"
#include "kernels/lane_log.h"
#include "kernels/lanes.h"
#include "kernels/tuning.h"

namespace zelvar::engine {

namespace {

namespace lanes = kernels::lanes;
using kernels::kStoredColumns;
/// Rows per group of the lane kernel: four, one AVX2 register per column (see kernels/lanes.h
/// on eight-wide groups).
constexpr Index kGroupRows = lanes::kQuadWidth;

// The lane group below stays in the engine rather than in kernels/: it is the normalization
// itself in its fast shape, and its bits equal those of the plain rows (normalize_plain_rows)
// only while every step keeps their order, so the two shapes live side by side. Its lane pieces
// (Quad, load and store, select, exp_nonpositive, log_any) are the kernel layer's.

/// The row procedure on rows first .. first + 3 at once, lane by lane: every comparison, sum and
/// product of a lane is the scalar procedure's (normalize_plain_rows), in the same order, and
/// exp is kernels::exp_nonpositive on each lane, so a row gets the plain path's bits. Lanes never
/// mix, so a row's results depend only on its own entries. The rows' log-likelihood terms
/// log(s) + m go to terms[0 .. 3], log being kernels::log_any lane by lane, as in the plain rows.
ZELVAR_VECTOR_CLONES
void normalize_rows(VectorView<const double> proportions, const double* log_proportions,
                    MatrixView<double> z, Index first, double* terms) noexcept {
  using lanes::Quad;
  const Index columns = z.cols();
  Quad maximum = Quad{} + -kBig;
  for (Index k = 0; k < columns; ++k) {
    double* column = &z(first, k);
    if (proportions[k] == 0.0) {
      lanes::store_quad(column, Quad{});
      continue;
    }
    const Quad term = log_proportions[k] + lanes::load_quad(column);
    lanes::store_quad(column, term);
    maximum = lanes::select(term > maximum, term, maximum);
  }
  Quad sum{};
  for (Index k = 0; k < columns; ++k) {
    if (proportions[k] == 0.0) continue;
    double* column = &z(first, k);
    const Quad difference = lanes::load_quad(column) - maximum;
    // `>=`: a term exactly 708 below the maximum still counts (exp(-708) is a normal double).
    const lanes::QuadMask counts = difference >= kExpCutoff;
    // Lanes below the cut-off (or NaN) enter exp as 0 and leave as 0: sum + 0 is sum exactly.
    const Quad term = lanes::select(
        counts, kernels::exp_nonpositive(lanes::select(counts, difference, Quad{})), Quad{});
    lanes::store_quad(column, term);
    sum = sum + term;
  }
  const Quad reciprocal = 1.0 / sum;
  for (Index k = 0; k < columns; ++k) {
    double* column = &z(first, k);
    // A row with s = 0 gets 0 everywhere: its reciprocal is inf and 0 * inf would be NaN.
    lanes::store_quad(column,
                      lanes::select(sum == 0.0, Quad{}, lanes::load_quad(column) * reciprocal));
  }
  const Quad log_sum = kernels::log_any(sum);
  for (Index l = 0; l < kGroupRows; ++l) terms[l] = log_sum[l] + maximum[l];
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
    for (; i + kGroupRows <= observations; i += kGroupRows) {
      double terms[kGroupRows];
      normalize_rows(proportions, log_proportions, z, i, terms);
      for (Index l = 0; l < kGroupRows; ++l) log_likelihood += terms[l];
    }
  }
  // The plain path, and the last n mod 4 rows: one by one, with the arithmetic of a lane.
  return normalize_plain_rows(proportions, log_proportions, z, i, log_likelihood);
}

}  // namespace zelvar::engine
