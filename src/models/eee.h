// Ellipsoidal model EEE: every component shares one covariance Sigma = U'U, held only through
// its upper-triangular factor U (diagonal signs not normalized; see models/ellipsoidal.h).
//
// What lives here: the computations behind deneee_, eseee_ and mseee_, and the model policy that
// the EM/ME control of engine/iteration.h runs for emeee_ and meeee_. The M-step folds all
// components' weighted, centred rows into one factor (sum of the W_k), then scales it by
// 1/sqrt(N); the E-step solves one triangular system per observation and component with a
// single log-density constant. The singularity test is on the factor's conditioning ratio
// r(U) = min |U(j,j)| / (1 + max |U(j,j)|): parameters are usable only when sqrt(eps) < r(U).
//
// Status slot: where the caller's work vector doubles as a status (den, es, em), its first entry
// receives 0 or a factorization status, as each function states (em: the fit result's status).
//
// Cost per E-step or M-step: O(n G p^2); nothing is allocated, work is p doubles.
#ifndef ZELVAR_MODELS_EEE_H
#define ZELVAR_MODELS_EEE_H

#include <optional>

#include "engine/iteration.h"
#include "frame/view.h"

namespace zelvar::models::eee {

/// The EEE model as a policy of the EM/ME control (emeee_, meeee_): means and the common factor,
/// updated in place in the caller's arrays.
/// M-step divisor N: n without a noise component; with one, the total membership of the G
/// Gaussian components (the noise column's share is not part of Sigma).
/// Start-up: Em factors the caller's Sigma in place by dpotrf when it is not a factor yet (a
/// failure ends the fit, its info the result's status); Me clears the strictly lower triangle
/// once (each M-step clears only the upper one), so the returned factor is clean.
template <engine::Family kFit>
class Model {
 public:
  static constexpr engine::Family kFamily = kFit;
  /// [in,out] means     p by G
  /// [in,out] factor    p by p; upper triangle U (Em with !factored: Sigma, factored at start-up)
  /// [work]   row       p
  /// [in]     factored  Em: whether `factor` holds U already (Me: not used)
  Model(MatrixView<double> means, MatrixView<double> factor, VectorView<double> row,
        bool factored = true)
      : means_(means), factor_(factor), row_(row), factored_(factored) {}

  /// Columns 0..G-1 of z := log N(x_i; mu_k, U'U), one constant kappa for all components.
  void write_log_densities(const engine::FitData& data, MatrixView<double> z) noexcept;
  /// Means and U from the memberships in columns 0..G-1 of z (not changed); the upper triangle
  /// of U is cleared first, the lower one is left as it is. Always Ok.
  engine::StepStatus m_step(const engine::FitData& data, MatrixView<double> z,
                            const engine::ProportionUpdate& update) noexcept;
  /// True unless sqrt(threshold) < r(U); a NaN ratio counts as singular.
  bool is_singular(const engine::FitData& data) const noexcept;
  /// Every parameter of the current estimate finite (the engine's check after each M-step); of
  /// the factor only the upper triangle, the rest is not read.
  bool parameters_finite() const noexcept {
    return all_finite(means_) && upper_triangle_finite(factor_);
  }
  engine::StartUp start_up(const engine::FitData& data) noexcept;

 private:
  MatrixView<double> means_;
  MatrixView<double> factor_;
  VectorView<double> row_;
  bool factored_;
};

/// deneee_: log densities z(i,k) = -(0.5 |v|^2 + kappa), U'v = x_i - mu_k.
/// [in]     factored   false: `factor` holds Sigma (upper triangle) and is factored in place
///                     by dpotrf; true: it holds U already
/// [in]     x          n by p data
/// [in]     means      p by G
/// [in,out] factor     p by p; U, or Sigma on entry when !factored (then U on exit, or the
///                     partial result of a failed factorization; the lower triangle unchanged)
/// [in,out] work       p; work(0) := BIG when the factorization fails, 0 after a successful
///                     factorization and on success; untouched when factored and ill-conditioned
/// [in]     threshold  the caller's eps; negative or NaN counts as 0
/// [out]    z          n by G log densities; untouched unless the test passes
/// Returns the value for eps: r(U) whether or not sqrt(max(threshold, 0)) < r(U) holds (the
/// caller compares it with its own threshold), or nothing when the factorization failed.
std::optional<double> log_densities(bool factored, MatrixView<const double> x,
                                    MatrixView<const double> means, MatrixView<double> factor,
                                    VectorView<double> work, double threshold,
                                    MatrixView<double> z) noexcept;

/// eseee_: E-step. Log densities as log_densities, the noise column log(noise_density) when
/// noise_density > 0, then the posterior normalization over the K columns of z with `proportions`.
/// [in]     factored, x, means, factor  as in log_densities
/// [in]     proportions    K mixing proportions
/// [in]     noise_density  > 0: noise column G of z
/// [in,out] work       p; work(0) := the factorization's LAPACK info when it fails, else 0
/// [in]     threshold  the caller's eps; negative or NaN counts as 0
/// [out]    z          n by K memberships; untouched on failure
/// Returns the mixture log-likelihood (0 when n < 1), or BIG when the factorization fails or
/// r(U) <= sqrt(max(threshold, 0)).
double e_step(bool factored, MatrixView<const double> x, MatrixView<const double> means,
              MatrixView<double> factor, VectorView<const double> proportions, double noise_density,
              VectorView<double> work, double threshold, MatrixView<double> z) noexcept;

/// mseee_: M-step. mu_k, pro_k = n_k / n and U with U'U = (W_1 + ... + W_G) / (n_1 + ... + n_G);
/// the whole p by p `factor` is cleared first, so its lower triangle is 0 on exit.
/// [in]  x, z  n by p data, n by G memberships (not changed)
/// [work] work p
/// [out] means p by G; factor p by p; proportions G
/// No test, no failure output (zero total membership gives NaN, unguarded).
void m_step(MatrixView<const double> x, MatrixView<const double> z, VectorView<double> work,
            MatrixView<double> means, MatrixView<double> factor,
            VectorView<double> proportions) noexcept;

}  // namespace zelvar::models::eee

#endif  // ZELVAR_MODELS_EEE_H
