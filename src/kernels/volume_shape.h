// The volume/shape alternations of the covariance models with a volume per component and one
// shape shared by all of them, Sigma_k = lambda_k D_k diag(a) D_k', prod_j a_j = 1 (D_k = I for
// the diagonal form). Both work on a p by G table T alone (O(p G) per pass, never a pass over
// the observations): the weighted sums of squares W_jk of the diagonal form, or the eigenvalues
// E(j,k) of each component's scatter in the principal-axes form. The stationarity conditions of
// the expected complete-data log-likelihood are the two coupled updates
//   lambda_k = (sum_j T(j,k) / a_j) / (p n_k),
//   a_j proportional to sum_k T(j,k) / lambda_k, scaled to geometric mean 1,
// and alternating them is a block-coordinate ascent: no pass lowers the objective.
//
// The two forms differ in the order of their tests and in their stopping rule, which the fits
// built on them keep as they are:
//   alternate_diagonal         shape test first, the pass counted after it, change relative to
//                              (new + 1), another pass while change > tolerance and passes <=
//                              limit (at least one pass, at most limit + 1)
//   alternate_principal_axes   at most `limit` passes, the volumes tested as they are formed,
//                              the stop strict (change < tolerance)
// Both take the table through a view, so a caller may pass it in place inside a larger record
// (a leading dimension above p). Nothing is allocated.
#ifndef ZELVAR_KERNELS_VOLUME_SHAPE_H
#define ZELVAR_KERNELS_VOLUME_SHAPE_H

#include "frame/constants.h"
#include "frame/view.h"

namespace zelvar::kernels {

/// exp((1/p) sum_j log w_j) with the library's log and exp: no product is formed, so neither
/// overflow nor underflow arises for any p. A zero entry gives 0, a negative one NaN.
double geometric_mean(VectorView<const double> w) noexcept;

/// shape_j := sum_k T(j,k), k in order. False when an entry is exactly 0; otherwise their
/// geometric mean in `mean`. The start of the principal-axes form (the pooled eigenvalues).
bool pool_table(MatrixView<const double> table, VectorView<double> shape, double& mean) noexcept;

/// Which test follows the shape update of a diagonal pass: an exact zero only, or the
/// singularity threshold.
enum class ShapeSumTest { ExactZero, Threshold };

/// How an alternation ended: `failed` when one of its tests failed, with the tested value.
struct AlternationOutcome {
  bool failed = false;
  double failed_value = 0.0;
};

/// The diagonal alternation from the current volumes and shape. One pass (each test fails
/// unless the tested value is strictly above `threshold`):
///   test min |a_j|; passes += 1; previous := lambda;
///   lambda_k := (sum_j T(j,k) / a_j) / (p n_k); test min |lambda_k|;
///   previous := a; a_j := sum_k T(j,k) / lambda_k; test min |a_j| (or its being 0);
///   d := geometric mean of a; test d; a := a (1/d);
///   change := max over k and j of |old - new| / (new + 1), from 0.
/// Another pass follows while change > tolerance and passes <= limit. A NaN change ends it.
/// [in]     table, totals    p by G, and n_k (G entries, any stride)
/// [in,out] volumes, shape   the iterate
/// [work]   previous_volumes G, previous_shape p
/// [in,out] pass_count       raised by one per pass begun
/// [in,out] change           the last change of a pass (kept when no pass completes)
AlternationOutcome alternate_diagonal(MatrixView<const double> table,
                                      VectorView<const double> totals, Index limit,
                                      double tolerance, double threshold, ShapeSumTest shape_test,
                                      VectorView<double> volumes, VectorView<double> shape,
                                      VectorView<double> previous_volumes,
                                      VectorView<double> previous_shape, Index& pass_count,
                                      double& change) noexcept;

/// Why a principal-axes alternation stopped early.
enum class AxesFailure { None, Volume, ZeroShape, GeometricMean };
struct AxesOutcome {
  AxesFailure failure = AxesFailure::None;
  double failed_value = 0.0;  // the failing lambda_k, 0, or d
};

/// What its callers report of a principal-axes alternation: passes made, the last change
/// (carried in, or reset by the caller), and the smallest lambda_k and d met.
struct AxesState {
  Index count = 0;
  double change = kBig;
  double smallest = kBig;
};

/// The principal-axes alternation from `volumes` and `shape`, while state.count < limit. One
/// pass: previous := (a, lambda); for each k, lambda_k := (sum_j T(j,k) / a_prev_j / n_k) / p,
/// failing unless threshold < lambda_k, and a += T(.,k) / lambda_k; count += 1; a zero entry of
/// a fails; d := geometric mean, failing unless threshold < d; a := a (1/d); change := the
/// largest |old - new| / (1 + new) of a and lambda. The stop is strict: change < tolerance.
/// [work] previous  p + G: the previous a, then the previous lambda
AxesOutcome alternate_principal_axes(MatrixView<const double> table,
                                     VectorView<const double> totals, Index limit, double tolerance,
                                     double threshold, VectorView<double> volumes,
                                     VectorView<double> shape, VectorView<double> previous,
                                     AxesState& state) noexcept;

/// One pass of the penalized fits' alternation over the p by G table T (augmented sums of
/// squares or eigenvalues) with counts a_k: lambda_k := (sum_j T(j,k) / a_j) / (p a_k), then
/// a_j := s_j / g(s), s_j = sum_k T(j,k) / lambda_k, g(s) = exp(sum_j log s_j / p). Returns the
/// largest change |new - old| / new of either (a NaN counts as the largest); on the `first` pass
/// the volumes were never set, so their change counts as BIG.
/// [work] scratch  p
double volume_shape_pass(MatrixView<const double> table, VectorView<const double> counts,
                         VectorView<double> volumes, VectorView<double> shape,
                         VectorView<double> scratch, bool first) noexcept;

}  // namespace zelvar::kernels

#endif  // ZELVAR_KERNELS_VOLUME_SHAPE_H
