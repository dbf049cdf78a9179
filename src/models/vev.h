// Ellipsoidal model VEV: a volume and an orientation per component, one common shape,
//   Sigma_k = lambda_k D_k diag(a_1, ..., a_p) D_k',  prod_j a_j = 1,
// with lambda_k in `scale`, a in `shape` and D_k' in slice k of `orient` (models/principal_axes.h).
//
// What lives here: the five computations behind denvev_, esvev_, msvev_, emvev_ and mevev_, and
// the model policy that the EM/ME control of engine/iteration.h runs.
//   densities  log f_k(x) = -0.5 (|v|^2 / lambda_k + p (log lambda_k + LOG_2PI)),
//              v_j = (D_k'(x - mu_k))_j / sqrt(a_j); the log-determinant is taken as
//              p log lambda_k (the shape's product is assumed to be 1).
//   M-step     per component the weighted scatter factor R_k and its decomposition (as EEV):
//              D_k' from the right vectors, the eigenvalue table E(j,k) = sigma_kj^2. With the
//              orientations fixed there, the maximum-likelihood volumes and shape satisfy
//                lambda_k = (sum_j E(j,k) / a_j) / (n_k p),  a proportional to
//                sum_k E(.,k) / lambda_k with product 1,
//              and the inner iteration alternates the two updates (each one maximizes the
//              expected complete-data log-likelihood over its block, so no pass lowers it).
//              It works on the p by G table only: O(p G) per pass.
//   inner iteration (one M-step): previous a and lambda saved in work(0..p-1), work(p..p+G-1);
//              lambda_k from the previous a (failure when lambda_k <= eps), a from the new
//              lambda, count + 1, failure on a zero entry of a or on d <= eps for its geometric
//              mean d, a := a / d, change := the largest relative change of a and lambda; the
//              pass repeats while change >= the inner tolerance (the stop is strict, where the
//              outer test is <=) and count < the inner limit.
//   tests      den/es: max(eps, 0) < every lambda_k and every a_j (not their roots); the fits
//              add sqrt(eps) < every sqrt(a_j). Signed minima: a negative volume or shape entry
//              fails instead of passing by its magnitude.
//
// Proportions: every exit leaves pro(k) = n_k / n (or the equal shares), the inner volume
// failure included, so that the returned proportions always sum to 1 with the rows of z.
//
// Cost per E-step O(n G p^2); per M-step O(n G p^2) plus G decompositions of O(p^3) and O(p G)
// per inner pass. Nothing is allocated.
#ifndef ZELVAR_MODELS_VEV_H
#define ZELVAR_MODELS_VEV_H

#include "engine/iteration.h"
#include "frame/constants.h"
#include "frame/view.h"

namespace zelvar::models::vev {

/// The VEV parameters in the caller's arrays.
struct Parameters {
  MatrixView<double> means;          // p by G
  VectorView<double> volumes;        // G
  VectorView<double> shape;          // p
  MatrixStack<double> orientations;  // G slices, D_k'
};

/// denvev_: log densities. e := max(threshold, 0) (NaN counts as 0); fails, with `shape` and `z`
/// untouched, unless e < every lambda_k and e < every a_j; then shape(j) := sqrt(shape(j)) and
/// z(i,k) := (|v|^2 / lambda_k + (log lambda_k + LOG_2PI) p) (-0.5).
/// [in,out] shape  p; in: a; out: sqrt(a_j) on success
/// [work]   projection, centred  p each
/// [out]    z      n by G; untouched on failure
/// Returns the value for eps: the smallest shape entry a_j (not a variance), or BIG.
double log_densities(MatrixView<const double> x, MatrixView<const double> means,
                     VectorView<const double> volumes, VectorView<double> shape,
                     MatrixStack<const double> orientations, VectorView<double> projection,
                     VectorView<double> centred, double threshold, MatrixView<double> z) noexcept;

/// esvev_: the tests and densities of log_densities into columns 0..G-1, the noise column, the
/// normalization over the K columns. Returns the log-likelihood (0 when n < 1), or BIG.
double e_step(MatrixView<const double> x, MatrixView<const double> means,
              VectorView<const double> volumes, VectorView<double> shape,
              MatrixStack<const double> orientations, VectorView<const double> proportions,
              double noise_density, VectorView<double> projection, VectorView<double> centred,
              double threshold, MatrixView<double> z) noexcept;

/// The in/out scalars of msvev_.
struct MStepSlots {
  int inner_limit;         // in: limit; out: inner passes made, or -1
  double inner_tolerance;  // in: tolerance (negative counts as 0); out: last change, or -1
  double threshold;        // in: eps (negative counts as 0); out: see m_step
};

/// msvev_: M-step. Means, n_k and pro for every component; the factor and decomposition of a
/// component only while the status is 0 and workspace_length > 0, with rows 0..p-1 of column k
/// of z as S and E(.,k) squared in place there and added to `shape`. With n < p no component
/// is decomposed (its eigenvalues would overrun column k of z), which ends in the zero-shape
/// exit below. Then, all exits setting pro(k) := n_k / n:
///   a decomposition failed       status = its info; limit -1, tolerance -1, threshold -1
///   a pooled eigenvalue is 0     limit -1, tolerance -1, threshold 0
///   d <= eps (d the pooled      volumes all d / n; limit -1, tolerance -1, threshold d
///   eigenvalues' geometric mean)
///   otherwise                    volumes d / n, a := pooled / d, and the inner iteration with
///                                the caller's limit and tolerance: limit := passes made,
///                                tolerance := the last change (BIG if none), threshold := the
///                                smallest lambda_k or d met (d of the start included); an inner
///                                failure stops with threshold := the failing lambda_k, 0, or d
///                                and tolerance := the change of the previous pass
/// [in,out] z          n by G; in: memberships; out: eigenvalues in rows 0..p-1 of each
///                     decomposed column
/// [work]   work       max(workspace_length, p + G)
/// Returns the status for lwork (0, or the failing decomposition's info).
int m_step(MatrixView<const double> x, MatrixView<double> z, VectorView<double> work,
           Index workspace_length, MStepSlots& slots, Parameters parameters,
           VectorView<double> proportions) noexcept;

/// Work arrays of an em or me call.
struct FitWork {
  VectorView<double> work;             // max(lwork, 2p, p + G)
  Index decomposition_workspace;       // the caller's lwork (the part of work given to dgesvd)
  MatrixView<double> singular_values;  // sv: p by G for emvev_ (the eigenvalue table), p by 1
                                       // for mevev_; column 0 holds sqrt(a_j) for the E-steps
};

/// The VEV model as a policy of engine::fit_em / fit_me (emvev_, mevev_).
///   E-step     sqrt(a_j) into sv(.,0), then the densities of log_densities (rotated
///              observation in work(0..p-1), centred one in work(p..2p-1))
///   M-step     means, n_k (held in pro), factors and decompositions into the eigenvalue table
///              (Em: sv; Me: rows 0..p-1 of the Gaussian columns of z, only when n >= p); a failed
///              decomposition is Failed for Em and StartUpFailed for Me (status for lwork). Me,
///              first M-step only: a := pooled table / d, lambda_k := d / N (N = n, or the
///              Gaussian total with noise); a zero pooled eigenvalue, d <= eps, or n < p is
///              StartUpFailed too (the fit counts -1 by its choices, and the report -1 passes).
///              Then the inner iteration from the current volumes and shape with the inner limit
///              and tolerance (Em carries the inner change across M-steps; Me resets it to 0
///              first); its failures are InnerFailed. Every failure finalizes the proportions first
///              (pro(k) := n_k / n; Me also refills the noise column), as a successful M-step does.
///   test       Em: eps < min a_j, eps < min lambda_k (on failure work(0) := -min lambda_k),
///              sqrt(eps) < min sqrt(a_j); Me: the volumes first. Signed minima, NaN fails.
///   start-up   Em with input_form != 0: the conversion. Every slice is factored
///              (input_form != 1), its strictly lower triangle zeroed, decomposed with S =
///              sv(.,0); the squared singular values pool into `shape`, and lambda_k :=
///              exp((2/p) sum_j log sigma_kj), the p-th root of the slice's determinant (0 when
///              a singular value is 0). A failed routine (status its info), a zero pooled
///              eigenvalue or d <= eps (the caller's eps; status 0) fails the start-up, with
///              inner report (-1, BIG); otherwise a := pooled / d.
///   report     the most passes of one M-step (also after a failed decomposition of Em: the
///              largest so far, 0 before any pass; -1 after StartUpFailed) and the inner change.
template <engine::Family kFit>
class Model {
 public:
  static constexpr engine::Family kFamily = kFit;
  /// [in,out] parameters       the caller's arrays (starting values for Em)
  /// [in,out] proportions      K entries (pro)
  /// [work]   work             see FitWork
  /// [in]     inner_limit, inner_tolerance  max_iter(2) and tol(2) as given (negative
  ///                           tolerance counts as 0)
  /// [in]     input_form, caller_threshold  Em: the conversion's selector and the caller's eps
  Model(Parameters parameters, VectorView<double> proportions, FitWork work, int inner_limit,
        double inner_tolerance, int input_form = 0, double caller_threshold = 0.0)
      : parameters_(parameters),
        proportions_(proportions),
        work_(work),
        inner_limit_(inner_limit),
        inner_tolerance_(inner_tolerance > 0.0 ? inner_tolerance : 0.0),
        input_form_(input_form),
        caller_threshold_(caller_threshold) {}

  void write_log_densities(const engine::FitData& data, MatrixView<double> z) noexcept;
  engine::StepStatus m_step(const engine::FitData& data, MatrixView<double> z,
                            engine::ProportionUpdate& update) noexcept;
  bool is_singular(const engine::FitData& data) noexcept;
  /// Every parameter of the current estimate finite (the engine's check after each M-step).
  bool parameters_finite() const noexcept {
    return all_finite(parameters_.means) && all_finite(parameters_.volumes) &&
           all_finite(parameters_.shape) && all_finite(parameters_.orientations);
  }
  engine::StartUp start_up(const engine::FitData& data) noexcept;
  engine::InnerReport inner_report() const noexcept;

  /// For lwork: the info of the M-step decomposition that ended the fit, else the start-up's
  /// status (0 on every other exit).
  int status(const engine::FitResult& result) const noexcept {
    return decomposition_status_ != 0 ? decomposition_status_ : result.status;
  }

 private:
  engine::StepStatus fail(const engine::FitData& data, MatrixView<double> z,
                          const engine::ProportionUpdate& update,
                          engine::StepStatus status) noexcept;
  void report_totals(const engine::ProportionUpdate& update) const noexcept;

  Parameters parameters_;
  VectorView<double> proportions_;
  FitWork work_;
  Index inner_limit_;
  double inner_tolerance_;
  int input_form_;
  double caller_threshold_;
  Index most_passes_ = 0;
  double inner_change_ = kBig;
  int decomposition_status_ = 0;
  bool first_m_step_ = true;
  bool start_up_failed_ = false;  // Me: an M-step returned StartUpFailed
  bool conversion_failed_ = false;
};

}  // namespace zelvar::models::vev

#endif  // ZELVAR_MODELS_VEV_H
