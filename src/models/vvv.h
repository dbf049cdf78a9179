// Ellipsoidal model VVV: component k has its own covariance Sigma_k = U_k'U_k, held only through
// the upper-triangular factor U_k in slice k of a p by p by G array (diagonal signs not
// normalized; see models/ellipsoidal.h).
//
// What lives here: the computations behind denvvv_, esvvv_ and msvvv_, and the model policy that
// the EM/ME control of engine/iteration.h runs for emvvv_ and mevvv_. The M-step builds each
// component's weighted scatter factor in its own slice and scales it by 1/sqrt(n_k), so
// U_k'U_k = W_k / n_k with or without a noise component; the E-step solves one triangular system
// per observation and component, with one log-density constant kappa_k per component. The
// singularity test is on the smallest conditioning ratio over the components,
// r_min = min_k r(U_k) (BIG when G = 0): parameters are usable only when sqrt(eps) < r_min.
//
// Only upper triangles are read; the lower triangles of the slices are left as the caller (or a
// factorization, which does not touch them) had them, except that the ME fit clears them once.
//
// Cost per E-step or M-step: O(n G p^2); nothing is allocated, work is p doubles.
#ifndef ZELVAR_MODELS_VVV_H
#define ZELVAR_MODELS_VVV_H

#include <optional>

#include "engine/iteration.h"
#include "frame/view.h"

namespace zelvar::models::vvv {

/// The VVV model as a policy of the EM/ME control (emvvv_, mevvv_): means and one factor per
/// component, updated in place in the caller's arrays.
/// Start-up: Em factors every slice by dpotrf when the slices do not hold factors yet, failures
/// included (the caller sees all of them processed); if any failed, the fit ends and the
/// result's status is the info of the last failing slice. Me clears the strictly lower
/// triangles of all slices once (the M-steps write only upper triangles).
template <engine::Family kFit>
class Model {
 public:
  static constexpr engine::Family kFamily = kFit;
  /// [in,out] means     p by G
  /// [in,out] factors   G slices of p by p; upper triangles U_k (Em with !factored: Sigma_k)
  /// [work]   row       p
  /// [in]     factored  Em: whether the slices hold the U_k already (Me: not used)
  Model(MatrixView<double> means, MatrixStack<double> factors, VectorView<double> row,
        bool factored = true)
      : means_(means), factors_(factors), row_(row), factored_(factored) {}

  /// Columns 0..G-1 of z := log N(x_i; mu_k, U_k'U_k).
  void write_log_densities(const engine::FitData& data, MatrixView<double> z) noexcept;
  /// Means and factors from the memberships in columns 0..G-1 of z (not changed); per
  /// component the upper triangle is cleared, rebuilt and scaled by 1/sqrt(n_k). Always Ok.
  engine::StepStatus m_step(const engine::FitData& data, MatrixView<double> z,
                            const engine::ProportionUpdate& update) noexcept;
  /// True unless sqrt(threshold) < r_min.
  bool is_singular(const engine::FitData& data) const noexcept;
  /// Every parameter of the current estimate finite (the engine's check after each M-step); of
  /// each factor only the upper triangle, the rest is not read.
  bool parameters_finite() const noexcept {
    if (!all_finite(means_)) return false;
    for (Index k = 0; k < factors_.count(); ++k)
      if (!upper_triangle_finite(factors_.component(k))) return false;
    return true;
  }
  engine::StartUp start_up(const engine::FitData& data) noexcept;

 private:
  MatrixView<double> means_;
  MatrixStack<double> factors_;
  VectorView<double> row_;
  bool factored_;
};

/// r_min = min_k r(U_k), starting from BIG (so BIG when there is no slice); a NaN ratio never
/// replaces the running minimum.
/// [in] factors  G slices of p by p; only the diagonals are read
double smallest_conditioning_ratio(MatrixStack<const double> factors) noexcept;

/// denvvv_: log densities z(i,k) = -(0.5 |v|^2 + kappa_k), U_k'v = x_i - mu_k.
/// [in]     factored   false: each slice holds Sigma_k (upper triangle) and is factored in place
///                     by dpotrf, in order; true: the slices hold the U_k
/// [in]     x, means   n by p data, p by G means
/// [in,out] factors    G slices; at a failed factorization the slices before it hold factors,
///                     the failing one dpotrf's partial result and the later ones are untouched
/// [in,out] work       p; work(0) := BIG when a factorization fails, 0 after each successful
///                     one and on success; untouched when factored and ill-conditioned
/// [in]     threshold  the caller's eps; negative or NaN counts as 0
/// [out]    z          n by G log densities; untouched unless the test passes
/// Returns the value for eps: r_min whether or not sqrt(max(threshold, 0)) < r_min holds, or
/// nothing when a factorization failed.
std::optional<double> log_densities(bool factored, MatrixView<const double> x,
                                    MatrixView<const double> means, MatrixStack<double> factors,
                                    VectorView<double> work, double threshold,
                                    MatrixView<double> z) noexcept;

/// esvvv_: E-step. Log densities as log_densities, the noise column log(noise_density) when
/// noise_density > 0, then the posterior normalization over the K columns of z.
/// [in,out] factors  as in log_densities (factorization stops at the first failing slice)
/// [in,out] work     p; work(0) := the info of each factorization in turn (the failing one's
///                   when one fails), 0 on every other exit
/// [out]    z        n by K memberships; untouched on failure
/// Returns the log-likelihood (0 when n < 1), or BIG when a factorization fails or
/// r_min <= sqrt(max(threshold, 0)).
double e_step(bool factored, MatrixView<const double> x, MatrixView<const double> means,
              MatrixStack<double> factors, VectorView<const double> proportions,
              double noise_density, VectorView<double> work, double threshold,
              MatrixView<double> z) noexcept;

/// msvvv_: M-step. mu_k, pro_k = n_k / n and U_k with U_k'U_k = W_k / n_k; only the upper
/// triangles of the slices are written (lower triangles left as they were).
/// [in]  x, z  n by p data, n by G memberships (not changed)
/// [work] work p
/// [out] means p by G; factors G slices; proportions G
/// No test, no failure output (zero total membership gives NaN, unguarded).
void m_step(MatrixView<const double> x, MatrixView<const double> z, VectorView<double> work,
            MatrixView<double> means, MatrixStack<double> factors,
            VectorView<double> proportions) noexcept;

}  // namespace zelvar::models::vvv

#endif  // ZELVAR_MODELS_VVV_H
