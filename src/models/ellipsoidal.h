// Procedures shared by the ellipsoidal covariance models (EEE, VVV, and the eigen-decomposed
// EEV and VEV, which reuse the scatter factor).
//
// What lives here:
//   weighted_scatter_factor   one component's mean and the upper-triangular factor R of its
//                             weighted scatter W_k = sum_i z_ik (x_i - mu_k)(x_i - mu_k)', built
//                             from the rows sqrt(z_ik) (x_i - mu_k) by orthogonal
//                             transformations: blocks of 32 rows at once by Householder
//                             reflections of [R; block], or one row at a time by Givens
//                             rotations (kernels::fold_row) where the block could give other
//                             diagonal signs than the rotations would. The scatter matrix is
//                             never formed, so R carries the accuracy of a QR factorization of
//                             the weighted centred data (errors of order eps cond(data)), not
//                             that of a Cholesky factorization of W (eps cond(data)^2).
//   triangular_log_densities  log N(x_i; mu_k, U'U) by one triangular solve per observation,
//                             sixteen observations at a time in the order of dtrsv (the last
//                             n mod 16 on a padded copy, so position never changes a result).
//   conditioning_ratio,       what the singularity tests and the log density read off the
//   log_density_constant      factor's diagonal.
//   triangle helpers          clearing and scaling one triangle of a p by p factor.
//
// Factors: only the upper triangle (rows 0..j of column j) is read. Diagonal signs are not
// normalized: a rotation gives R(j,j) the sign of the larger element of its pair, and a
// covariance passed in as a factor may carry any signs. U and U with some rows negated describe
// the same covariance U'U, so every use of the diagonal here takes |U(j,j)|.
//
// Cost: O(p^2) per observation for the scatter factor and for the log density; no allocation.
#ifndef ZELVAR_MODELS_ELLIPSOIDAL_H
#define ZELVAR_MODELS_ELLIPSOIDAL_H

#include "frame/view.h"

namespace zelvar::models::ellipsoidal {

/// Weighted mean and scatter factor of one component:
///   n_k = sum_i z_i,  mu = (sum_i z_i x_i) / n_k,  R'R := R'R + sum_i z_i (x_i - mu)(x_i - mu)'.
/// The mean is accumulated over i in order and scaled by the reciprocal 1/n_k formed once; then
/// the rows w = sqrt(z_i) (x_i - mu) with z_i != 0 (zero rows change nothing) are folded into R
/// in order of i, 32 at a time by Householder reflections whose diagonal keeps the sign of R's.
/// Row by row, rotations keep that sign unless one row's residual reaches |R(j,j)|, which needs
/// R(j,j)^2 to grow by a factor 2 within the block; a block in which some R(j,j)^2 grows by 1.5
/// or more (R = 0 at the start included), or whose squares leave [1e-250, 1e250], is folded by
/// rotations instead. So R agrees with the row-by-row rotations up to rounding, signs included.
/// p > 64, or a non-finite mean, takes the rotations throughout.
/// [in]     x        n by p data
/// [in]     weights  n memberships z_i of this component (not changed)
/// [out]    mean     p; mu
/// [in,out] factor   p by p; upper triangle: 0 on entry for the scatter of this component
///                   alone, or earlier components' factor to accumulate their sum; on exit the
///                   factor of the grown scatter (diagonal signs not normalized). Entries below
///                   the diagonal are not touched.
/// [work]   row      p
/// Returns n_k. No normalization of R: callers scale it by their divisor.
/// Not guarded: n_k = 0 gives a NaN mean and factor; a negative weight gives a NaN row.
/// Cost O(n p^2): about 2 p^2 flops per row by blocks, p square roots per block; no allocation
/// (the blocks live on the stack).
double weighted_scatter_factor(MatrixView<const double> x, VectorView<const double> weights,
                               VectorView<double> mean, MatrixView<double> factor,
                               VectorView<double> row) noexcept;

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

/// Log densities of one component: for each observation i,
///   log_densities(i) := -(0.5 |v|^2 + kappa),  U' v = x_i - mu  (dtrsv, upper, transposed).
/// [in]  x              n by p data
/// [in]  mean           p; mu
/// [in]  factor         p by p; upper triangle U with U'U = Sigma, any diagonal signs
/// [in]  constant       kappa of the factor (log_density_constant), formed once by the caller
/// [out] log_densities  n values (a column of z)
/// [work] row           p
/// A zero diagonal entry gives infinite or NaN values: callers test the factor first.
/// Each observation's solve runs in dtrsv's order (v_j = (w_j - sum_{m<j} U(m,j) v_m) / U(j,j),
/// m ascending) and |v|^2 in ddot's (j ascending), sixteen observations at a time for p <= 64,
/// the last n mod 16 of them on a copy padded with zero rows: every observation gets the same
/// arithmetic, so identical observations get identical bits wherever they sit. For p > 64, one
/// dtrsv and one ddot per observation (row is only used then).
/// Cost O(n p^2).
void triangular_log_densities(MatrixView<const double> x, VectorView<const double> mean,
                              MatrixView<const double> factor, double constant,
                              VectorView<double> log_densities, VectorView<double> row) noexcept;

/// Sets the upper triangle (column j, rows 0..j) of a square matrix to 0.
void clear_upper_triangle(MatrixView<double> factor) noexcept;
/// Sets the strictly lower triangle (column j, rows j+1..p-1) of a square matrix to 0.
void clear_strictly_lower_triangle(MatrixView<double> factor) noexcept;
/// Multiplies the upper triangle (column j, rows 0..j) by `multiplier` (dscal per column).
void scale_upper_triangle(MatrixView<double> factor, double multiplier) noexcept;

}  // namespace zelvar::models::ellipsoidal

#endif  // ZELVAR_MODELS_ELLIPSOIDAL_H
