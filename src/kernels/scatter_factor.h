// The weighted scatter factor of one mixture component: its mean and the upper-triangular
// factor R of its weighted scatter W = sum_i z_i (x_i - mu)(x_i - mu)', built from the rows
// sqrt(z_i) (x_i - mu) by orthogonal transformations: blocks of 32 rows at once by Householder
// reflections of [R; block], or one row at a time by Givens rotations (fold_row) where the block
// could give other diagonal signs than the rotations would (up to 64 variables) or its sums
// could leave the safe range of doubles. The scatter matrix is never formed,
// so R carries the accuracy of a QR factorization of the weighted centred data (errors of order
// eps cond(data)), not that of a Cholesky factorization of W (eps cond(data)^2).
//
// Callers: the M-steps of the ellipsoidal models (models/eee.cpp, models/vvv.cpp). Factors'
// diagonal signs are not normalized (kernels/factor.h). Cost O(n p^2); no allocation.
#ifndef ZELVAR_KERNELS_SCATTER_FACTOR_H
#define ZELVAR_KERNELS_SCATTER_FACTOR_H

#include "frame/view.h"
#include "kernels/path.h"

namespace zelvar::kernels {

/// Weighted mean and scatter factor of one component:
///   n_k = sum_i z_i,  mu = (sum_i z_i x_i) / n_k,  R'R := R'R + sum_i z_i (x_i - mu)(x_i - mu)'.
/// The mean is accumulated over i in order and scaled by the reciprocal 1/n_k formed once; then
/// the rows w = sqrt(z_i) (x_i - mu) with z_i != 0 (zero rows change nothing) are folded into R
/// in order of i, 32 at a time by Householder reflections whose diagonal keeps the sign of R's.
/// Row by row, rotations keep that sign unless one row's residual reaches |R(j,j)|, which needs
/// R(j,j)^2 to grow by a factor 2 within the block. For p <= 64 a block in which some R(j,j)^2
/// grows by 1.5 or more (R = 0 at the start included), or whose squares leave [1e-250, 1e250],
/// is folded by rotations instead, from an exact copy of R: R agrees with the row-by-row
/// rotations up to rounding, signs included (from 9 variables on each reflection's projections
/// sum their eight partial sums pairwise, below 9 in one running sum). Above 64 only the range test
/// remains (|b_j|^2 in [1e-250, 1e250], R(j,j)^2 <= 1e250), so the blocks start at the first row
/// and the diagonal signs are the reflections' own, which may differ from the rotations' (R'R is
/// the same up to rounding; every consumer takes |R(j,j)|); a block that fails goes back to
/// rotations from R with its reflections undone, which restores R up to rounding. There the
/// reflections of a block also reach the columns after each panel of eight at once, as one block
/// reflector (I - V T V', compact WY), which rounds differently from one by one. p >
/// kMaxReflectedVariables (256), or a non-finite mean, takes the rotations throughout. Every
/// operation is the library's own (rotations as kernels/factor.h defines them), so the factor
/// does not depend on the BLAS installed.
/// [in]     x        n by p data
/// [in]     weights  n memberships z_i of this component (not changed)
/// [out]    mean     p; mu
/// [in,out] factor   p by p; upper triangle: 0 on entry for the scatter of this component
///                   alone, or earlier components' factor to accumulate their sum; on exit the
///                   factor of the grown scatter (diagonal signs not normalized). Entries below
///                   the diagonal are not touched.
/// [work]   row      p
/// [in]     path     Fast, or Plain (the reference): the mean as the running sums of one axpy
///                   per observation, then every row folded in by rotations. The two agree up
///                   to rounding, and in their signs for p <= 64 (reflections and rotations
///                   round differently).
/// Returns n_k. No normalization of R: callers scale it by their divisor.
/// Not guarded: n_k = 0 gives a NaN mean and factor; a negative weight gives a NaN row.
/// Cost O(n p^2): about 2 p^2 flops per row by blocks, p square roots per block; no allocation
/// (the blocks live on the stack).
double weighted_scatter_factor(MatrixView<const double> x, VectorView<const double> weights,
                               VectorView<double> mean, MatrixView<double> factor,
                               VectorView<double> row, Path path = Path::Fast) noexcept;

/// The mean of weighted_scatter_factor's fast path alone (the same bits), for p up to
/// kMaxReflectedVariables (256): n_k = sum_i z_i and mu = (sum_i z_i x_i) / n_k, every sum over
/// i in order. Returns n_k. Cost O(n p); no allocation.
double weighted_mean(MatrixView<const double> x, VectorView<const double> weights,
                     VectorView<double> mean) noexcept;

/// The means of weighted_mean for G components at once, with the same bits, in one pass over x
/// (observation_sums' weighted_sums, then each sum times the reciprocal 1/n_k):
///   totals(k) = n_k = sum_i z(i,k),  means(j,k) = (sum_i z(i,k) x(i,j)) * (1 / n_k).
/// [in]  x  n by p;  [in] z  n by G;  [out] means  p by G;  [out] totals  G entries
/// Cost O(n p G); no allocation. Not guarded: n_k = 0 gives a NaN or infinite mean.
void weighted_means(MatrixView<const double> x, MatrixView<const double> z,
                    MatrixView<double> means, VectorView<double> totals) noexcept;

/// Scaled rows folded into R as they stand (no centring): R'R := R'R + A'S^2A for the m by p
/// matrix A = `rows` and S = diag(scales), row i entering as s_i a_i' (each entry one rounded
/// product), by the blocks of reflections of weighted_scatter_factor (32 rows at a time, with
/// its tests and its fallback to rotations). So R is the triangular factor of a QR
/// factorization of [R; S A], and A'S^2A is never formed.
/// [in]     rows    m by p
/// [in]     scales  m; s_i
/// [in,out] factor  p by p upper triangle, as in weighted_scatter_factor
/// [work]   row     p
/// Requires 1 <= p <= kMaxReflectedVariables. Cost about 2 m p^2 flops; no allocation.
void fold_scaled_rows(MatrixView<const double> rows, VectorView<const double> scales,
                      MatrixView<double> factor, VectorView<double> row) noexcept;

/// Whether pooled_scatter_factor serves p variables and G components: 16 <= p <= 256 and
/// 1 <= G <= 32 (kMinPooledVariables, kMaxReflectedVariables, kMaxPooledComponents). Below, the
/// common scatter is folded component by component, whose bits callers keep there.
bool pools_components(Index p, Index G) noexcept;

/// The common scatter of G components with given means, folded into R:
///   R'R := R'R + sum_k sum_i z_ik (x_i - mu_k)(x_i - mu_k)'.
/// Component by component that is n G weighted rows; here the G rows s_ik (x_i - mu_k) of
/// observation i (s_ik = sqrt(z_ik)) are first combined by an orthogonal G by G transformation
/// whose first row is s_i' / |s_i|. With t_i = |s_i|^2 = sum_k z_ik, w_i = z_i / t_i and the
/// centre c_i = sum_k w_ik mu_k, it maps them onto sqrt(t_i) (x_i - c_i) and G - 1 rows in the
/// span of the mean differences D = [mu_1 - mu_1, ..., mu_G - mu_1], because
///   sum_k z_ik (x_i - mu_k)(x_i - mu_k)' = t_i (x_i - c_i)(x_i - c_i)'
///                                          + D (diag(z_i) - z_i z_i' / t_i) D'.
/// Those last rows, s_ik (e_k - w_i)' D' over all i and k, are Y D' with Y of nG rows of G
/// entries; Y's factor F (Y = Q F, folded by the same blocks and rotations in G columns) gives
/// the G rows F D' with the same cross-product. So R grows by n rows of p entries plus nG rows of
/// G entries plus G rows, all by orthogonal transformations (blocks of 32 rows by reflections,
/// with the fallback to rotations of weighted_scatter_factor): about 2 n p^2 flops instead of
/// 2 n G p^2, and the scatter is never formed. The rounding differs from the component by
/// component fold (never its bits), so callers use it only where pools_components holds.
/// Rows with t_i = 0 and entries with z_ik = 0 are skipped (they are zero); non-finite means
/// take the rotations of every component's rows as weighted_scatter_factor does.
/// [in]     x       n by p data
/// [in]     z       n by G memberships (the Gaussian components' columns only; not changed)
/// [in]     means   p by G; mu_k (weighted_mean of column k of z)
/// [in,out] factor  p by p upper triangle, as in weighted_scatter_factor
/// [work]   row     p
/// Requires pools_components(p, G). Cost O(n p^2 + n G p + n G^3); no allocation (the blocks
/// live on the stack).
void pooled_scatter_factor(MatrixView<const double> x, MatrixView<const double> z,
                           MatrixView<const double> means, MatrixView<double> factor,
                           VectorView<double> row) noexcept;

/// Whether joint_scatter_factors serves p variables and G components: 1 <= p <= 8 and
/// 1 <= G <= 32 (kMaxJointFoldVariables, kMaxJointFoldComponents), where an M-step's passes over
/// x, not its arithmetic, would cost the most.
bool folds_components_jointly(Index p, Index G) noexcept;

/// The scatter factors of G components with given means, each folded into its own factor:
///   R_k'R_k := R_k'R_k + sum_i z_ik (x_i - mu_k)(x_i - mu_k)',
/// exactly as weighted_scatter_factor(x, z.column(k), ...) folds them given mu_k: the same
/// blocks of the rows with z_ik != 0, the same reflections, tests and rotations, so each R_k
/// gets the same bits (given the same mean, that is the mean weighted_scatter_factor forms when
/// mu_k is the weighted mean of column k, for which observation_sums' weighted_sums gives its
/// bits). Only the order across components changes: the observations are visited once, and
/// each component's block is folded as soon as it is complete, so x is read once for all
/// components instead of once per component. A non-finite mean takes the rotations of every
/// row of its component, as there.
/// [in]     x        n by p data
/// [in]     z        n by G memberships (not changed)
/// [in]     means    p by G
/// [in,out] factors  G factors, p by p; upper triangles as in weighted_scatter_factor
/// [work]   row      p; ends as the component by component passes leave it (the last row that
///                   the last component folded by rotations left there, if any did)
/// Requires folds_components_jointly(p, G). Cost O(n G p^2); no allocation.
void joint_scatter_factors(MatrixView<const double> x, MatrixView<const double> z,
                           MatrixView<const double> means, MatrixStack<double> factors,
                           VectorView<double> row) noexcept;

}  // namespace zelvar::kernels

#endif  // ZELVAR_KERNELS_SCATTER_FACTOR_H
