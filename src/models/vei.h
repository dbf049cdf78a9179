// Diagonal model VEI: a volume per component, one shape vector shared by all components.
//
// Component k has the covariance scale(k) diag(shape(0), ..., shape(p-1)) with prod shape = 1,
// so its log density is
//   log f_k(x) = -0.5 ( (sum_j (x_j - mu_jk)^2 / shape_j) / scale_k + p (log scale_k + log 2 pi) ).
// The maximum-likelihood M-step has no closed form: with the weighted sums of squares
//   W_jk = sum_i z_ik (x_ij - mu_jk)^2,  n_k = sum_i z_ik,
// the stationarity conditions are the two coupled updates
//   scale_k = (sum_j W_jk / shape_j) / (p n_k),
//   shape_j proportional to sum_k W_jk / scale_k, normalized to geometric mean 1,
// iterated to a fixed point by an inner loop that works from W alone (O(p G) per pass, never a
// pass over the observations). Each pass raises the expected complete-data log-likelihood (it
// is a block-coordinate ascent), so the EM fit keeps its monotone ascent.
//
// What lives here: the log densities and E-step (den, es), the M-step with its inner iteration
// (ms), and the EM and ME fits, which run the shared control of engine/iteration.h over a VEI
// policy. Everything works in caller arrays; nothing is allocated.
#ifndef ZELVAR_MODELS_VEI_H
#define ZELVAR_MODELS_VEI_H

#include "engine/iteration.h"
#include "frame/view.h"

namespace zelvar::models::vei {

/// The VEI parameters as the caller's arrays: means p by G, volumes G, common shape p.
struct Parameters {
  MatrixView<double> means;
  VectorView<double> volumes;
  VectorView<double> shape;
};

/// Caller-supplied work space of every M-step.
struct Workspace {
  VectorView<double> previous_volumes;  // G: the volumes before the current inner pass
  VectorView<double> previous_shape;    // p: the shape before the current inner pass
  MatrixView<double> sums_of_squares;   // p by G: W_jk
};

/// Log densities of every observation under every component.
/// First the threshold tests, with e = max(threshold, 0) (a NaN threshold counts as 0): the
/// smallest |scale_k| and then the smallest |shape_j| must each be strictly above e (a NaN
/// fails). Only then is `shape` replaced by its square roots s_j and
///   z(i,k) := -0.5 ( (sum_j ((x_ij - mu_jk) / s_j)^2) / scale_k + p (log scale_k + LOG_2PI) ).
/// [in]     x          n by p data
/// [in]     means      p by G
/// [in]     volumes    G
/// [in,out] shape      p; in: the shape; out: its square roots (untouched on failure)
/// [in]     threshold  the caller's eps
/// [out]    z          n by G log densities (untouched on failure)
/// Returns the smallest volume |scale_k|, or BIG on failure. The product of the shape is not
/// checked; a negative entry that passes by its magnitude gives NaN densities.
/// Cost O(n p G) plus one logarithm per component.
double log_densities(MatrixView<const double> x, MatrixView<const double> means,
                     VectorView<const double> volumes, VectorView<double> shape, double threshold,
                     MatrixView<double> z) noexcept;

/// E-step: the tests and log densities of log_densities, the noise column log(noise_density)
/// when noise_density > 0, then the posterior normalization over the K columns with
/// `proportions`.
/// [in]     proportions  K = z.cols() values (G, or G + 1 with the noise component last)
/// [in,out] shape        p; out: its square roots when the tests pass
/// [out]    z            n by K memberships (untouched on failure)
/// Returns the mixture log-likelihood (0 when n < 1), or BIG on failure.
double e_step(MatrixView<const double> x, MatrixView<const double> means,
              VectorView<const double> volumes, VectorView<double> shape,
              VectorView<const double> proportions, double noise_density, double threshold,
              MatrixView<double> z) noexcept;

/// In/out scalars of the M-step: in the caller's values, out the results.
struct MStepSlots {
  int inner_limit;         // in: limit L of the inner iteration; out: passes made
  double inner_tolerance;  // in: tolerance (negative counts as 0); out: last change, BIG if none
  double threshold;        // in: eps (negative counts as 0); out: size measure or failing value
};

/// M-step from memberships, by the inner fixed-point iteration.
/// Means and W from z (read, not changed); start values shape := pooled sums sum_k W_jk, then
/// g := their geometric mean, scale_k := g / n, shape := shape / g; then passes of the inner
/// iteration (at least one, at most L + 1) until the largest relative change of a pass,
/// max(|old - new| / (new + 1)) over volumes and shape, is not above the tolerance.
/// [in]     x           n by p
/// [in]     z           n by G memberships
/// [in,out] slots       see MStepSlots; on exit threshold holds
///                        min(min |scale_k|, min |shape_j|)   on completion,
///                        0 (a pooled sum is 0; scale not written, shape = pooled sums,
///                          inner_limit = 0, inner_tolerance = BIG),
///                        g (g <= eps; shape = pooled sums, scale_k = g / n, same counters),
///                        the value of the failed test of a pass (smallest shape entry,
///                          smallest volume, 0, or geometric mean)
/// [out]    parameters  means, volumes, shape
/// [out]    proportions G values n_k / n
/// [work]   work        G, p and p by G
/// Cost O(n p G) for the sums plus O(p G) and p logarithms per inner pass.
void m_step(MatrixView<const double> x, MatrixView<const double> z, MStepSlots& slots,
            Parameters parameters, VectorView<double> proportions, Workspace work) noexcept;

/// In/out scalars of an EM or ME fit, as (outer, inner) pairs.
struct FitSlots {
  int iteration_limit;     // in: limit of EM/ME iterations (<= 0: nothing is done); out: count
  int inner_limit;         // in: inner limit (<= 0: no inner pass); out: most passes in a step
  double tolerance;        // in: on the log-likelihood; out: last relative change
  double inner_tolerance;  // in: of the inner iteration; out: last change of a pass, BIG if none
  double threshold;        // in: eps; out: log-likelihood of the last E-step, or BIG
};

/// EM fit (E-step first) from the caller's parameters and proportions. The singularity test
/// (eps < min |scale_k| and eps < min |shape_j|) opens every iteration; each M-step is the
/// accumulation of means and W followed, when inner_limit > 0, by the inner iteration started
/// from the current volumes and shape (when inner_limit <= 0 they keep their values). A failed
/// test of the inner iteration ends the fit with eps = BIG, tol = (err, last change),
/// max_iter = (current iteration, most passes); the proportions are finalized first.
/// [in]     x, components, equal_proportions, noise_density  the data and model size
/// [in,out] parameters   starting and final estimates
/// [in,out] proportions  K values
/// [out]    z            n by K memberships of the last E-step
/// [work]   work         G, p, p by G
/// [in,out] slots        see FitSlots; nothing is written when iteration_limit <= 0
void fit_em(MatrixView<const double> x, Index components, bool equal_proportions,
            double noise_density, const engine::EmChoices& choices, Parameters parameters,
            VectorView<double> proportions, MatrixView<double> z, Workspace work,
            FitSlots& slots) noexcept;

/// ME fit (M-step first) from memberships; incoming parameters and proportions are not read:
/// the first inner iteration starts from scale = 1, shape = 1. The singularity test follows
/// each M-step. A failed inner test reports max_iter(1) = the iterations completed before the
/// current one, since the count is raised after the inner iteration; columns 0 .. G-1 of z then
/// hold the memberships that entered the failed M-step and the noise column log(noise_density).
/// Arguments as fit_em; z is in/out (starting memberships, noise column included).
void fit_me(MatrixView<const double> x, Index components, bool equal_proportions,
            double noise_density, const engine::MeChoices& choices, Parameters parameters,
            VectorView<double> proportions, MatrixView<double> z, Workspace work,
            FitSlots& slots) noexcept;

}  // namespace zelvar::models::vei

#endif  // ZELVAR_MODELS_VEI_H
