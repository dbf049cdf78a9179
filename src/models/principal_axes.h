// Pieces shared by the eigen-decomposed ellipsoidal models EEV and VEV, whose component
// covariances are Sigma_k = lambda_k D_k diag(a) D_k' with an orthogonal D_k per component.
//
// What lives here:
//   orientation layout      slice k of the p by p by G array `orient` holds D_k': row j of the
//                           slice is the j-th principal axis of component k, the one that goes
//                           with a_j (so y = slice (x - mu) are the coordinates on the axes)
//   decompose               the decomposition step: dgesvd (jobu N, jobvt O) of the p by p
//                           upper-triangular scatter factor R_k held in slice k. Its right
//                           singular vectors overwrite the slice, giving the layout above, and
//                           its singular values sigma_k1 >= ... >= sigma_kp >= 0 are the square
//                           roots of the eigenvalues of W_k = R_k'R_k, in the same order. The
//                           factor is decomposed as it is (never scaled, W_k never formed), so
//                           the eigenvalues carry the accuracy of the factor.
//   workspace sizes         LAPACK's minimum for that call, max(1, 5p), and its own query
//   weighted_mean           a component's mean and total when no factor is formed
//   smallest_value          the signed minimum of a vector, NaN-propagating, for the
//                           parameter tests (a negative shape or volume must fail them)
//
// The kernel of their densities, the rotated distances, is kernels/rotated_density.h.
// Callers: models/eev.cpp, models/vev.cpp. Nothing is allocated; LAPACK is reached through
// frame/blas.h. Costs are stated per function.
#ifndef ZELVAR_MODELS_PRINCIPAL_AXES_H
#define ZELVAR_MODELS_PRINCIPAL_AXES_H

#include "frame/view.h"

namespace zelvar::models::principal_axes {

/// Smallest lwork that dgesvd accepts for jobu N, jobvt O and a p by p matrix: max(1, 5p)
/// (its max(3 min(m,n) + max(m,n), 5 min(m,n)) for m = n = p).
constexpr Index minimum_workspace(Index p) { return p > 0 ? 5 * p : 1; }

/// The status decompose reports, without calling LAPACK, when the caller's lwork is below
/// minimum_workspace: LAPACK's own code for an illegal 13th argument (lwork). Passing such an
/// lwork to dgesvd would make it print and, inside R, raise an error that leaves the library;
/// lwork = -1 would make it a workspace query that decomposes nothing.
inline constexpr int kWorkspaceTooSmall = -13;

/// The status decompose reports, without calling LAPACK, for a slice with a NaN or infinite
/// entry: p, one more than any count of unconverged superdiagonals LAPACK can report, so it
/// reads as a failed decomposition. Reference LAPACK's bidiagonal QR iteration need not end on
/// such a matrix, and its singular values would not be numbers anyway.
constexpr int non_finite_status(Index p) { return int(p > 0 ? p : 1); }

/// LAPACK's preferred lwork for the decomposition step of order p (a workspace query, lwork =
/// -1, that touches no matrix), never below minimum_workspace(p). For callers that size `work`
/// (tests, benchmarks, tools).
/// Cost: one call to LAPACK's argument checks; no allocation.
Index preferred_workspace(Index p) noexcept;

/// The decomposition step on one slice: dgesvd with jobu N, jobvt O, m = n = p, the slice as A
/// (leading dimension p), `singular_values` as S, one dummy double for U and VT (leading
/// dimensions 1) and `work` as workspace, lwork = work.size().
/// [in,out] slice            p by p; in: the matrix to decompose (the whole slice is read:
///                           callers zero its strictly lower triangle when it holds an upper
///                           factor); out: on info 0, V' (rows: right singular vectors)
/// [out]    singular_values  p entries, non-increasing and >= 0 on info 0
/// [work]   work             lwork entries
/// Returns LAPACK's info, or kWorkspaceTooSmall (slice and singular values untouched) when
/// work.size() < minimum_workspace(p), or non_finite_status(p) (the same) when the slice is not
/// all finite. Cost O(p^3).
int decompose(MatrixView<double> slice, VectorView<double> singular_values,
              VectorView<double> work) noexcept;

/// Weighted mean and total of one component without its scatter factor, in the factor's own
/// order: n_k = sum_i z_i and s_j = sum_i z_i x(i,j), each over i in order from 0, then
/// mean_j := s_j (1 / n_k). For the M-steps that set means and proportions but cannot decompose.
/// [in]  x        n by p
/// [in]  weights  n memberships
/// [out] mean     p
/// Returns n_k. Cost O(n p).
double weighted_mean(MatrixView<const double> x, VectorView<const double> weights,
                     VectorView<double> mean) noexcept;

/// The smallest v(i), signed, with a NaN entry making the result NaN (so every strict test
/// `threshold < result` fails). For the positive values of valid parameters it equals the
/// smallest |v(i)| that drnge reports; a negative entry now fails the tests instead of passing
/// them by its magnitude. An empty vector gives BIG. Cost O(size).
double smallest_value(VectorView<const double> v) noexcept;

}  // namespace zelvar::models::principal_axes

#endif  // ZELVAR_MODELS_PRINCIPAL_AXES_H
