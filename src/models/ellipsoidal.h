// Model-level pieces shared by the ellipsoidal covariance models (EEE, VVV, and the
// eigen-decomposed EEV and VEV).
//
// What lives here:
//   conditioning_ratio,       what the singularity tests and the log density read off a
//   is_well_conditioned,      factor's diagonal
//   log_density_constant
//   triangle helpers          clearing and scaling one triangle of a p by p factor
// The kernels they build on, the weighted scatter factor and the triangular log density, are
// kernels/scatter_factor.h and kernels/triangular_density.h.
//
// Factors: only the upper triangle (rows 0..j of column j) is read. Diagonal signs are not
// normalized: a rotation gives R(j,j) the sign of the larger element of its pair, and a
// covariance passed in as a factor may carry any signs. U and U with some rows negated describe
// the same covariance U'U, so every use of the diagonal here takes |U(j,j)|.
//
// Cost: O(p) or O(p^2) per call; no allocation.
#ifndef ZELVAR_MODELS_ELLIPSOIDAL_H
#define ZELVAR_MODELS_ELLIPSOIDAL_H

#include "frame/view.h"

namespace zelvar::models::ellipsoidal {

/// Conditioning ratio of a factor: (min_j |U(j,j)|) / (1 + max_j |U(j,j)|).
/// [in] factor  p by p; only the diagonal is read (p < 1 still reads U(0,0))
/// A NaN diagonal entry is skipped by the range scan unless it is the first one, in which case
/// the ratio is NaN; callers test `threshold < ratio`, so a NaN ratio fails the test.
double conditioning_ratio(MatrixView<const double> factor) noexcept;

/// The conditioning test of the ellipsoidal models: true when sqrt(max(threshold, 0)) < ratio.
/// A negative or NaN threshold counts as 0; a NaN ratio fails. Strict: a ratio equal to the
/// root of the threshold fails, so a zero diagonal entry always fails.
bool is_well_conditioned(double ratio, double threshold) noexcept;

/// kappa = p log(2 pi) / 2 + sum_j log |U(j,j)|: minus the log density at the mean, where the
/// sum is half the log-determinant of U'U. Evaluated as p * LOG_2PI * 0.5 + the sum taken over
/// j in order from 0.
/// [in] factor  p by p; only the diagonal is read
double log_density_constant(MatrixView<const double> factor) noexcept;

/// Sets the upper triangle (column j, rows 0..j) of a square matrix to 0.
void clear_upper_triangle(MatrixView<double> factor) noexcept;
/// Sets the strictly lower triangle (column j, rows j+1..p-1) of a square matrix to 0.
void clear_strictly_lower_triangle(MatrixView<double> factor) noexcept;
/// Multiplies the upper triangle (column j, rows 0..j) by `multiplier` (dscal per column).
void scale_upper_triangle(MatrixView<double> factor, double multiplier) noexcept;

}  // namespace zelvar::models::ellipsoidal

#endif  // ZELVAR_MODELS_ELLIPSOIDAL_H
