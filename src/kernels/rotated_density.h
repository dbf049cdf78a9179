// The rotated distances of the eigen-decomposed ellipsoidal models: for an orthogonal slice D'
// (rows the principal axes) and divisors s_j along them,
//   q_i = sum_j (y_ij / s_j)^2,   y_i = D' (x_i - mu),
// the Mahalanobis part of every EEV and VEV log density, in the order of the reference dgemv
// (trans N) and ddot up to 8 variables and above 256, and from 9 to 256 by one triangular
// solve with the factor of Sigma = D S^2 D' (built by orthogonal transformations of the rows of
// S D'), half the flops per observation; never calling a BLAS, so the results do not depend on
// the BLAS installed.
//
// Callers: models/eev.cpp, models/vev.cpp, which turn q into their log densities. Cost O(n p^2);
// no allocation (the groups live on the stack).
#ifndef ZELVAR_KERNELS_ROTATED_DENSITY_H
#define ZELVAR_KERNELS_ROTATED_DENSITY_H

#include "frame/view.h"
#include "kernels/path.h"

namespace zelvar::kernels {

/// For i = 0 .. n-1:
///   w := x_i - mu;  y := 0;  y_j := y_j + w_m slice(j,m) for m ascending;  y_j := y_j / s_j;
///   q_i := sum_j y_j y_j from 0 over j ascending.
/// The fast path runs sixteen observations at a time, lane by lane in exactly this order, two
/// rows of the slice side by side (their centred group on the stack up to p = 256, formed again
/// at each use beyond), the last partial group through the same kernel (its missing lanes
/// repeat the last observation and are dropped); it leaves the work arrays untouched. The plain
/// path takes every observation one by one in the work arrays. Both give the same bits for
/// p <= 8 and p > 256. For 9 <= p <= 256 (kMinRotatedSolveVariables, kMaxReflectedVariables)
/// the fast path instead folds the rows s_j (row j of the slice) into a triangular R by the
/// scatter factor's reflections (R'R = D S^2 D', 2 p^3 flops, R on the stack) and takes
/// q_i = |R'^-1 w|^2 from triangular_log_densities: p^2
/// flops per observation instead of 2 p^2, the same q up to rounding (errors of order
/// eps max s / min s either way). A row's q never depends on its position.
/// [in]   x          n by p data
/// [in]   mean       p; mu_k
/// [in]   slice      p by p; the orientation slice D_k'
/// [in]   scales     p; the divisors s_j (standard deviations, or square roots of the shape)
/// [out]  distances  n values (a column of z)
/// [work] centred, rotated  p each (plain path only; on return: the last observation's w and
///                          y_j / s_j)
/// [in]   path       Fast or Plain
/// A zero or NaN s_j gives infinite or NaN values: callers test the scales first.
void scaled_rotated_squared_distances(MatrixView<const double> x, VectorView<const double> mean,
                                      MatrixView<const double> slice,
                                      VectorView<const double> scales, VectorView<double> distances,
                                      VectorView<double> centred, VectorView<double> rotated,
                                      Path path = Path::Fast) noexcept;

}  // namespace zelvar::kernels

#endif  // ZELVAR_KERNELS_ROTATED_DENSITY_H
