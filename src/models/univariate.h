// Univariate Gaussian mixtures: model E (one common variance) and model V (one variance per
// component).
//
// These are the p = 1 case of the isotropic core in spherical.h and use its pieces: with p = 1
// the squared distance is (x(i) - mu(k))^2, the log density
//   log f(i,k) = -1/2 ((x(i) - mu(k))^2 / v_k + (log v_k + log 2 pi))
// (squared deviation over v, plus the per-component sum, times -1/2), V's variance
// (sum_i z(i,k) (x(i) - mu(k))^2) / W_k and E's pooled sum over its divisor come out bit for bit
// as the spherical formulas give them. What is the univariate models' own is the mean, formed
// as one quotient (sum_i z(i,k) x(i)) / W_k rather than scaled by 1 / W_k (MeanRule), and the
// scan of the E-step's singularity test of model V, which starts from the first variance.
//
// Data: x is n by 1 (the library's data layout with p = 1), means and variances are vectors.
// Divisors of E's variance: W_1 + ... + W_G in the M-step on its own (ms1e_); inside the fits
// n without a noise component and W_1 + ... + W_G with one (spherical::fit_divisor with p = 1).
#ifndef ZELVAR_MODELS_UNIVARIATE_H
#define ZELVAR_MODELS_UNIVARIATE_H

#include "engine/iteration.h"
#include "frame/view.h"
#include "models/spherical.h"

namespace zelvar::models::univariate {

inline constexpr spherical::IsotropicModel kEqualVariance{spherical::VarianceSharing::Common,
                                                          spherical::MeanRule::QuotientOfSums};
inline constexpr spherical::IsotropicModel kVaryingVariance{
    spherical::VarianceSharing::PerComponent, spherical::MeanRule::QuotientOfSums};

/// Log densities of model E (den1e_): z(i,k) := log f(i,k) with v_k = variance.
/// [in]  x  n by 1;  means  G entries (stride 1);  eps  threshold, negative counts as 0
/// [out] z  n by G, written only when variance > max(eps, 0)
/// Returns the variance, or BIG on failure (z untouched; a NaN variance fails). Cost O(n G).
double log_densities_equal_variance(MatrixView<const double> x, VectorView<const double> means,
                                    double variance, double eps, MatrixView<double> z) noexcept;

/// Log densities of model V (den1v_), v_k = variances(k). Tests the smallest variance found by
/// a scan from the first (a NaN first variance fails, a later NaN is skipped) and returns it,
/// or BIG on failure with z untouched.
double log_densities_varying_variance(MatrixView<const double> x, VectorView<const double> means,
                                      VectorView<const double> variances, double eps,
                                      MatrixView<double> z) noexcept;

/// E-step of model E (es1e_): log densities, log(noise_density) in column G when
/// noise_density > 0, then the posterior normalization over the K columns with `proportions`.
/// [in]  proportions  K entries;  noise_density > 0 means K = G + 1
/// [out] z  n by K memberships, written only when variance > max(eps, 0)
/// Returns the log-likelihood (0 when n < 1), or BIG on failure with z untouched.
double e_step_equal_variance(MatrixView<const double> x, VectorView<const double> means,
                             double variance, VectorView<const double> proportions,
                             double noise_density, double eps, MatrixView<double> z) noexcept;

/// E-step of model V (es1v_); its test is that of den1v_ (smallest variance from the first).
double e_step_varying_variance(MatrixView<const double> x, VectorView<const double> means,
                               VectorView<const double> variances,
                               VectorView<const double> proportions, double noise_density,
                               double eps, MatrixView<double> z) noexcept;

/// M-step of model E on its own (ms1e_): mu_k = (sum_i z(i,k) x(i)) / W_k, pro_k = W_k / n,
/// variance = (sum_k sum_i z(i,k) (x(i) - mu_k)^2) / (W_1 + ... + W_G).
/// [in]  x  n by 1;  memberships  n by G
/// [out] means  G;  variance;  proportions  G
/// No test and no failure report: an empty component gives NaN. Cost O(n G).
void m_step_equal_variance(MatrixView<const double> x, MatrixView<const double> memberships,
                           VectorView<double> means, double& variance,
                           VectorView<double> proportions) noexcept;

/// M-step of model V on its own (ms1v_): means and proportions as for E,
/// v_k = (sum_i z(i,k) (x(i) - mu_k)^2) / W_k.
void m_step_varying_variance(MatrixView<const double> x, MatrixView<const double> memberships,
                             VectorView<double> means, VectorView<double> variances,
                             VectorView<double> proportions) noexcept;

// The fits (em1e_, em1v_, me1e_, me1v_) run spherical::Model over kEqualVariance or
// kVaryingVariance, with the G means as the 1 by G mean matrix; on a singular me exit columns
// 0 .. G-1 of z hold (x(i) - mu_k)^2 for the failed means.

}  // namespace zelvar::models::univariate

#endif  // ZELVAR_MODELS_UNIVARIATE_H
