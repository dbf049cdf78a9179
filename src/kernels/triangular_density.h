// The triangular log density: log N(x_i; mu, U'U) of every observation by one triangular solve
// with the upper-triangular factor U, sixteen observations at a time in the order of dtrsv.
//
// Callers: the E-steps and log densities of the ellipsoidal models (models/eee.cpp,
// models/vvv.cpp). Any diagonal signs of U (|U(j,j)| enters through the caller's constant).
// Cost O(n p^2); no allocation (the groups live on the stack).
#ifndef ZELVAR_KERNELS_TRIANGULAR_DENSITY_H
#define ZELVAR_KERNELS_TRIANGULAR_DENSITY_H

#include "frame/view.h"
#include "kernels/path.h"

namespace zelvar::kernels {

/// Log densities of one component: for each observation i,
///   log_densities(i) := -(0.5 |v|^2 + kappa),  U' v = x_i - mu  (dtrsv, upper, transposed).
/// [in]  x              n by p data
/// [in]  mean           p; mu
/// [in]  factor         p by p; upper triangle U with U'U = Sigma, any diagonal signs
/// [in]  constant       kappa of the factor (log_density_constant), formed once by the caller
/// [out] log_densities  n values (a column of z)
/// [work] row           p; used on the plain path and for p > 64 (holds the last v)
/// [in]  path           Fast, or Plain: one observation at a time (the reference); the same bits
/// A zero diagonal entry gives infinite or NaN values: callers test the factor first.
/// Each observation's solve runs in the order of the reference dtrsv (v_j = (w_j - sum_{m<j}
/// U(m,j) v_m) / U(j,j), m ascending, each product rounded) and |v|^2 in that of ddot (j
/// ascending): on the fast path sixteen observations at a time for 1 <= p <= 256, one lane each,
/// and the last n mod 16 (every observation for p > 256) by the same operations in scalar code.
/// So identical observations get identical bits wherever they sit, and no result depends on
/// the BLAS installed.
/// Cost O(n p^2).
void triangular_log_densities(MatrixView<const double> x, VectorView<const double> mean,
                              MatrixView<const double> factor, double constant,
                              VectorView<double> log_densities, VectorView<double> row,
                              Path path = Path::Fast) noexcept;

/// Log densities of G components, each with its own factor U_k and constant kappa_k, as G calls
/// of triangular_log_densities (column k of log_densities from mean k, factor k, constant k,
/// the same bits) but with the components inside the loop over groups of observations: each
/// group's rows of x are read from memory once for all G components instead of once each.
/// [in]  x              n by p data
/// [in]  means          p by G
/// [in]  factors        G slices of p by p; upper triangles U_k
/// [in]  constants      G; kappa_k (log_density_constant of slice k)
/// [out] log_densities  n by G (columns 0 .. G - 1 of z)
/// [work] row           p; as after the G calls: for p > 64 it ends holding the last
///                      observation's v under the last component, for p <= 64 it is not used
/// Cost O(n G p^2).
void component_log_densities(MatrixView<const double> x, MatrixView<const double> means,
                             MatrixStack<const double> factors, VectorView<const double> constants,
                             MatrixView<double> log_densities, VectorView<double> row) noexcept;

/// Whether common_factor_log_densities serves p variables and G components: 1 <= p <= 256 and
/// 1 <= G <= 32 (kMinSingleSolveVariables, kMaxTriangularVariables, kMaxPooledComponents).
/// Beyond, each component is solved on its own.
bool solves_once(Index p, Index G) noexcept;

/// Log densities of G components that share the factor U (EEE): for each i and k,
///   log_densities(i,k) := -(0.5 |y_i - m_k|^2 + kappa),
///   U' y_i = x_i - mu_1,  U' m_k = mu_k - mu_1,
/// since the solve is linear: U'^-1 (x_i - mu_k) = y_i - m_k. One solve per observation and
/// one per mean instead of G per observation (n p^2 + n G p flops instead of n G p^2). The
/// differences are taken to the first mean, so means far from 0 cost no digits (the error of
/// y_i - m_k is eps (|y_i| + |m_k|), with |m_k| the Mahalanobis distance between means). The
/// rounding differs from triangular_log_densities' (never its bits), so callers use this only
/// where solves_once holds. Each solve runs in the order of the reference dtrsv, sixteen
/// observations at a time and the rest with the same operations, so identical observations get
/// identical bits and no result depends on the BLAS installed.
/// [in]  x              n by p data
/// [in]  means          p by G; mu_k
/// [in]  factor         p by p; upper triangle U with U'U = Sigma, any diagonal signs
/// [in]  constant       kappa of the factor (log_density_constant)
/// [out] log_densities  n by G (the Gaussian components' columns of z)
/// [work] row           p; ends holding y_n - m_G (the last observation under the last mean)
/// Requires solves_once(p, G). A zero diagonal entry gives infinite or NaN values, as above.
/// Cost O(n p^2 + n G p); no allocation (the means' solutions, G by p, and a group's live on the
/// stack).
void common_factor_log_densities(MatrixView<const double> x, MatrixView<const double> means,
                                 MatrixView<const double> factor, double constant,
                                 MatrixView<double> log_densities, VectorView<double> row) noexcept;

}  // namespace zelvar::kernels

#endif  // ZELVAR_KERNELS_TRIANGULAR_DENSITY_H
