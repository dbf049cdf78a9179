// The rotated distances of the eigen-decomposed ellipsoidal models: for an orthogonal slice D'
// (rows the principal axes) and divisors s_j along them,
//   q_i = sum_j (y_ij / s_j)^2,   y_i = D' (x_i - mu),
// the Mahalanobis part of every EEV and VEV log density, sixteen observations at a time in the
// order of dgemv (trans N) and ddot.
//
// Callers: models/eev.cpp, models/vev.cpp, which turn q into their log densities. Cost O(n p^2);
// no allocation (the groups live on the stack).
#ifndef ZELVAR_KERNELS_ROTATED_DENSITY_H
#define ZELVAR_KERNELS_ROTATED_DENSITY_H

#include "frame/view.h"
#include "kernels/path.h"

namespace zelvar::kernels {

/// For i = 0 .. n-1:
///   w := x_i - mu;  y := slice w  (dgemv, trans N);  y_j := y_j / s_j;  q_i := y'y  (ddot).
/// The fast path keeps, lane by lane, the reference BLAS order: y_j = sum over m ascending of
/// w_m slice(j,m) starting from 0, q_i summed over j ascending; the last n mod 16 observations
/// go through the same kernel on a zero-padded copy, so a row's q never depends on its
/// position. For p > 64 it takes the plain path.
/// [in]   x          n by p data
/// [in]   mean       p; mu_k
/// [in]   slice      p by p; the orientation slice D_k'
/// [in]   scales     p; the divisors s_j (standard deviations, or square roots of the shape)
/// [out]  distances  n values (a column of z)
/// [work] centred, rotated  p each (used by the plain path only)
/// [in]   path       Fast, or Plain: one dgemv and one ddot per observation (the reference);
///                   they agree up to the rounding of the installed BLAS
/// A zero or NaN s_j gives infinite or NaN values: callers test the scales first.
void scaled_rotated_squared_distances(MatrixView<const double> x, VectorView<const double> mean,
                                      MatrixView<const double> slice,
                                      VectorView<const double> scales, VectorView<double> distances,
                                      VectorView<double> centred, VectorView<double> rotated,
                                      Path path = Path::Fast) noexcept;

}  // namespace zelvar::kernels

#endif  // ZELVAR_KERNELS_ROTATED_DENSITY_H
