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
// (ms), and the VEI policy that the shared control of engine/iteration.h runs (em, me).
// Everything works in caller arrays; nothing is allocated.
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

/// The VEI model as a policy of the EM/ME control (emvei_, mevei_), with both optional hooks of
/// engine/iteration.h. Its own state is what the caller sees in the second entries of max_iter
/// and tol (inner_report): the most passes of one M-step and the last relative change of a pass,
/// which carries over from one M-step to the next (BIG until a pass completes).
/// The singularity test (eps < min |scale_k| and eps < min |shape_j|) opens every em iteration
/// and follows every me M-step. Each M-step is the accumulation of means and W followed, when
/// the inner limit is positive, by the inner iteration warm-started from the current volumes and
/// shape (otherwise they keep their values); a failed test of the inner iteration is
/// StepStatus::InnerFailed, after the proportions have been finalized (and, me, the noise column
/// refilled). The totals n_k are held in the Gaussian proportions until they are reported, so the
/// choices of both fits rewrite equal proportions after each M-step.
/// Em: from the caller's parameters. Me: start_up sets scale = 1, shape = 1 (incoming parameters
/// and proportions are not read); z is never changed by an M-step, so after a failure exit
/// columns 0 .. G-1 of z hold the memberships that entered the failed M-step.
template <engine::Family kFit>
class Model {
 public:
  static constexpr engine::Family kFamily = kFit;
  /// [in,out] parameters   starting (em) and final estimates
  /// [in,out] proportions  K values (the Gaussian entries hold n_k inside an M-step)
  /// [work]   work         G, p, p by G
  /// [in]     inner_limit, inner_tolerance  the second entries of max_iter and tol as given
  ///          (negative values count as 0)
  Model(Parameters parameters, VectorView<double> proportions, Workspace work, int inner_limit,
        double inner_tolerance) noexcept;

  void write_log_densities(const engine::FitData& data, MatrixView<double> z) const noexcept;
  engine::StepStatus m_step(const engine::FitData& data, MatrixView<double> z,
                            const engine::ProportionUpdate& update) noexcept;
  bool is_singular(const engine::FitData& data) const noexcept;
  /// Every parameter of the current estimate finite (the engine's check after each M-step).
  bool parameters_finite() const noexcept {
    return all_finite(parameters_.means) && all_finite(parameters_.volumes) &&
           all_finite(parameters_.shape);
  }
  engine::StartUp start_up(const engine::FitData& data) noexcept;
  engine::InnerReport inner_report() const noexcept { return {most_passes_, last_change_}; }

 private:
  Parameters parameters_;
  VectorView<double> proportions_;
  Workspace work_;
  Index inner_limit_;
  double inner_tolerance_;
  Index most_passes_ = 0;
  double last_change_;
};

}  // namespace zelvar::models::vei

#endif  // ZELVAR_MODELS_VEI_H
