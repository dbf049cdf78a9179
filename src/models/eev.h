// Ellipsoidal model EEV: equal volume and shape, an orientation per component,
//   Sigma_k = lambda D_k diag(a_1, ..., a_p) D_k',  prod_j a_j = 1,
// with lambda in `scale`, a in `shape` and D_k' in slice k of `orient` (models/principal_axes.h).
//
// What lives here: the five computations behind deneev_, eseev_, mseev_, emeev_ and meeev_, and
// the model policy that the EM/ME control of engine/iteration.h runs.
//   densities  log f_k(x) = -0.5 (|v|^2 + p (log lambda + LOG_2PI)),  v_j = (D_k'(x - mu_k))_j /
//   s_j,
//              s_j = sqrt(a_j) sqrt(lambda); the log-determinant is taken as p log lambda (the
//              shape's product is assumed to be 1 and not checked).
//   M-step     per component the weighted scatter factor R_k (R_k'R_k = W_k), decomposed by
//              dgesvd: D_k' from its right vectors, W_k's eigenvalues sigma_kj^2 from its
//              singular values. The maximum-likelihood lambda a_j is then the j-th largest
//              eigenvalues pooled over the components, (sum_k sigma_kj^2) / N: the orientations
//              free, the common lambda diag(a) must diagonalize every W_k in its own basis, and
//              tr(diag(a)^-1 D_k' W_k D_k) is smallest when ranks are matched.
//              d = (prod_j sum_k sigma_kj^2)^(1/p), lambda = d / N, a = pooled / d.
//   tests      den/es: lambda > max(eps, 0) and min_j s_j > sqrt(max(eps, 0)); the EM fit
//              min s_j / (1 + max s_j) > sqrt(eps) before every E-step; the ME fit min a_j > eps,
//              lambda > eps and min s_j > sqrt(eps) after every M-step, and both fits fail on a
//              zero pooled eigenvalue or d <= eps inside the M-step. Minima are signed, so a
//              negative volume or shape entry fails instead of passing by its magnitude.
//
// Status: `lwork` returns 0 or the info of a failed decomposition (kWorkspaceTooSmall when the
// caller's lwork is below LAPACK's minimum: LAPACK is then not called at all).
//
// Cost per E-step O(n G p^2) (one rotation per observation and component); per M-step O(n G p^2)
// for the factors plus G decompositions of O(p^3). Nothing is allocated.
#ifndef ZELVAR_MODELS_EEV_H
#define ZELVAR_MODELS_EEV_H

#include "engine/iteration.h"
#include "frame/view.h"

namespace zelvar::models::eev {

/// The EEV parameters in the caller's arrays (the volume as a value owned by the shim).
struct Parameters {
  MatrixView<double> means;          // p by G
  double& volume;                    // lambda
  VectorView<double> shape;          // p
  MatrixStack<double> orientations;  // G slices, D_k'
};

/// deneev_: log densities. e := max(threshold, 0) (NaN counts as 0). Fails, with `shape` and
/// `z` untouched, unless e < volume; then shape(j) := sqrt(shape(j)) sqrt(volume) in place (the
/// standard deviations s_j, also on the failure that follows); fails unless sqrt(e) < min_j s_j;
/// then z(i,k) := (|v|^2 + p (log lambda + LOG_2PI)) (-0.5).
/// [in]     x, means, orientations  n by p, p by G, G slices
/// [in,out] shape       p; in: a; out: s_j once the volume test has passed
/// [work]   projection, centred  p each
/// [out]    z           n by G; untouched on failure
/// Returns the value for eps: (min_j s_j)^2, the smallest variance along an axis, or BIG.
double log_densities(MatrixView<const double> x, MatrixView<const double> means, double volume,
                     VectorView<double> shape, MatrixStack<const double> orientations,
                     VectorView<double> projection, VectorView<double> centred, double threshold,
                     MatrixView<double> z) noexcept;

/// eseev_: the tests and densities of log_densities into columns 0..G-1, the noise column
/// log(noise_density) when noise_density > 0, then the normalization over the K columns.
/// [out] z  n by K memberships; untouched on failure
/// Returns the log-likelihood (0 when n < 1), or BIG.
double e_step(MatrixView<const double> x, MatrixView<const double> means, double volume,
              VectorView<double> shape, MatrixStack<const double> orientations,
              VectorView<const double> proportions, double noise_density,
              VectorView<double> projection, VectorView<double> centred, double threshold,
              MatrixView<double> z) noexcept;

/// What mseev_ writes beyond the arrays: lwork always; eps and scale only when written is true.
struct MStepResult {
  int status;     // 0, or the last failing decomposition's info (lwork)
  bool written;   // false after a failed decomposition: eps and scale keep the caller's values
  double size;    // eps: d, or 0 when a pooled eigenvalue is 0
  double volume;  // scale: d / total, or 0 when a pooled eigenvalue is 0
};

/// mseev_: M-step from the memberships in z. Per component the slice is cleared, the weighted
/// scatter factor formed and decomposed with column k of z (rows 0..p-1) as S, and its squared
/// singular values added to `shape`; pro(k) := n_k / n. Then, when no decomposition failed:
/// m := min_j shape(j); m = 0 gives size 0 and volume 0; otherwise d := geometric mean,
/// volume := d / (n_1 + ... + n_G), and shape := shape / d unless threshold >= d (the caller's
/// eps, not clamped; shape then holds the pooled eigenvalues).
/// With workspace.size() <= 0, or with n < p (rows 0..p-1 of a column of z would run into the
/// next column, or past z), no factor and no decomposition are computed: the slices and
/// `shape` stay 0, so size and volume are 0 and the status 0; means and proportions are set.
/// With 0 < workspace.size() < max(1, 5p) every component reports kWorkspaceTooSmall without a
/// factor being formed (the array is too short for LAPACK and may be shorter than a row).
/// [in]     x           n by p
/// [in,out] z           n by G; in: memberships; out: rows 0..p-1 of each decomposed column hold
///                      that component's singular values
/// [work]   workspace   the caller's lwork entries (empty when lwork <= 0)
/// [out]    means, shape, orientations, proportions
/// A slice whose decomposition failed holds what dgesvd left in it.
MStepResult m_step(MatrixView<const double> x, MatrixView<double> z, VectorView<double> workspace,
                   double threshold, MatrixView<double> means, VectorView<double> shape,
                   MatrixStack<double> orientations, VectorView<double> proportions) noexcept;

/// The work arrays of an em or me call.
struct FitWork {
  VectorView<double> work;             // max(lwork, 2p) entries
  Index decomposition_workspace;       // the caller's lwork (the part of work given to dgesvd)
  VectorView<double> singular_values;  // sv, p entries
};

/// The EEV model as a policy of engine::fit_em / fit_me (emeev_, meeev_).
///   E-step     standard deviations into work(0..p-1), then z(i,k) := -(0.5 q + (log lambda +
///              LOG_2PI) p 0.5) (centred observation in work(p..2p-1), rotated one in sv)
///   M-step     slices cleared, factors formed and decomposed (S = sv), eigenvalues pooled;
///              a failed decomposition is Failed with its info kept for lwork; Me then takes
///              the noise proportion and refills the noise column; a zero pooled eigenvalue, or
///              d <= eps (volume := d / N set, shape not normalized), is Failed; otherwise
///              volume := d / N, shape := pooled / d, N = n, or the Gaussian total with noise
///   test       Em: sqrt(eps) < min s_j / (1 + max s_j); Me: eps < min a_j, eps < lambda and
///              sqrt(eps) < min s_j (signed minima, NaN fails)
///   start-up   Em with input_form != 0: the conversion of the starting covariance. Each slice
///              is Cholesky-factored (input_form != 1), its strictly lower triangle zeroed (a
///              covariance given in both triangles would otherwise enter the decomposition),
///              decomposed, and the squared singular values pooled into `shape`. A failed
///              factorization (status 0) or decomposition (status its info), a zero pooled
///              eigenvalue or d <= eps (the caller's eps, not clamped; status 0) fails the
///              start-up; otherwise volume := d / n (the slices read as n_k Sigma_k) and shape
///              := shape / d.
template <engine::Family kFit>
class Model {
 public:
  static constexpr engine::Family kFamily = kFit;
  /// [in,out] parameters        the caller's arrays (starting values for Em)
  /// [work]   work              see FitWork
  /// [in]     input_form        Em: what the slices hold at the start (see the class comment)
  /// [in]     caller_threshold  Em: the caller's eps as given
  Model(Parameters parameters, FitWork work, int input_form = 0, double caller_threshold = 0.0)
      : parameters_(parameters),
        work_(work),
        input_form_(input_form),
        caller_threshold_(caller_threshold) {}

  void write_log_densities(const engine::FitData& data, MatrixView<double> z) noexcept;
  engine::StepStatus m_step(const engine::FitData& data, MatrixView<double> z,
                            engine::ProportionUpdate& update) noexcept;
  bool is_singular(const engine::FitData& data) noexcept;
  /// Every parameter of the current estimate finite (the engine's check after each M-step).
  bool parameters_finite() const noexcept {
    return all_finite(parameters_.means) && std::isfinite(parameters_.volume) &&
           all_finite(parameters_.shape) && all_finite(parameters_.orientations);
  }
  engine::StartUp start_up(const engine::FitData& data) noexcept;

  /// For lwork: the info of the M-step decomposition that ended the fit, else the start-up's
  /// status (0 on every other exit).
  int status(const engine::FitResult& result) const noexcept {
    return decomposition_status_ != 0 ? decomposition_status_ : result.status;
  }

 private:
  VectorView<double> standard_deviations(Index p) noexcept;
  VectorView<double> decomposition_workspace() const noexcept;

  Parameters parameters_;
  FitWork work_;
  int input_form_;
  double caller_threshold_;
  int decomposition_status_ = 0;
};

}  // namespace zelvar::models::eev

#endif  // ZELVAR_MODELS_EEV_H
