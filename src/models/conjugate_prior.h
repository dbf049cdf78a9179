// The conjugate prior of the mixture fits: the MAP M-steps of the covariance models and the log
// prior density that the penalized fits add to the log-likelihood.
//
// The prior (frame/fit.h states it for callers): mu_k | Sigma_k ~ N(mu_P, Sigma_k / kappa), and
// per covariance factor a density proportional to |Sigma|^(-(nu + p + 1)/2)
// exp(-tr(Sigma^-1 Lambda)/2) restricted to the model's family. Completing the square in the mean
// turns the expected complete-data log posterior of component k into
//   -(n_k + 1 + nu + p + 1)/2 log|Sigma_k| - tr(Sigma_k^-1 B_k)/2,
//   B_k = W_k + Lambda + (kappa n_k / (n_k + kappa)) (xbar_k - mu_P)(xbar_k - mu_P)',
// at the mean mu_k = (n_k xbar_k + kappa mu_P) / (n_k + kappa). That is the maximum-likelihood
// objective of a component with scatter B_k and count a_k = n_k + nu + p + 2, so every model's
// MAP covariance update is its maximum-likelihood update with W_k -> B_k and n_k -> a_k. For the
// models whose one covariance is common to all components (E, EII, EEI, EEE) the single factor
// gives scatter sum_k (W_k + mean term_k) + Lambda and count N + G + nu + p + 1 (N = sum_k n_k:
// G mean factors of |Sigma|^(-1/2) each, one covariance factor).
//
// What lives here:
//   ConjugatePrior       the prior as the M-steps read it (with Lambda's diagonal and trace)
//   Penalized            a model policy of engine/iteration.h made of a model's own em policy
//                        (its log densities, singularity test and parameter check) and a MAP
//                        step below (its M-step and log prior); fit_em and fit_me run it as
//                        they run the model, following the penalized objective
//   IsotropicMap         E, V, EII, VII
//   DiagonalMap          EEI, VVI, EVI, VEI
//   TriangularMap        EEE, VVV (factors U with U'U = Sigma)
//   PrincipalAxesMap     EEV, VEV (volumes, shape, orientations)
// Each MAP step forms the augmented quantities from the memberships: the scatter as what its
// model reads of it (a trace, a diagonal, or the triangular factor, grown by the rows of
// Lambda's factor and the scaled mean-difference row, never as a matrix).
//
// Nothing allocates; the work views are the caller's. Cost per M-step as the model's own
// M-step, plus O(G p^2) (O(G p^3) for the triangular and principal-axes log priors).
#ifndef ZELVAR_MODELS_CONJUGATE_PRIOR_H
#define ZELVAR_MODELS_CONJUGATE_PRIOR_H

#include "engine/iteration.h"
#include "frame/view.h"

namespace zelvar::models::prior {

/// The prior as the MAP steps read it.
struct ConjugatePrior {
  VectorView<const double> mean;            // p: mu_P
  double shrinkage = 0;                     // kappa
  double degrees_of_freedom = 0;            // nu
  MatrixView<const double> scale_factor;    // p by p upper triangle L, L'L = Lambda
  VectorView<const double> scale_diagonal;  // p: Lambda(j,j) = sum_i L(i,j)^2
  double scale_trace = 0;                   // tr Lambda

  /// a_k - n_k = nu + p + 2: the count added for a covariance factor of one component.
  double component_count(Index p) const { return degrees_of_freedom + double(p) + 2.0; }
  /// a - N = G + nu + p + 1: the count added for one covariance common to G components.
  double common_count(Index p, Index G) const {
    return double(G) + degrees_of_freedom + double(p) + 1.0;
  }
  /// kappa n / (n + kappa): the weight of the mean-difference term of a component of total n.
  double difference_weight(double total) const { return shrinkage * total / (total + shrinkage); }
};

/// Fills scale_diagonal (into `diagonal`, p entries) and scale_trace from scale_factor.
void complete(ConjugatePrior& prior, VectorView<double> diagonal) noexcept;

/// The log prior of one component's parameters, from three numbers of its covariance:
///   log_determinant = log|Sigma_k|, trace = tr(Sigma_k^-1 Lambda),
///   quadratic = (mu_k - mu_P)' Sigma_k^-1 (mu_k - mu_P).
/// The mean's part -1/2 log|Sigma_k| - kappa/2 quadratic, plus, when the component carries its
/// own covariance factor, -(nu + p + 1)/2 log|Sigma_k| - trace/2.
double component_log_prior(const ConjugatePrior& prior, Index p, double log_determinant,
                           double trace, double quadratic, bool own_factor) noexcept;
/// The common covariance factor's part: -(nu + p + 1)/2 log|Sigma| - tr(Sigma^-1 Lambda)/2.
double factor_log_prior(const ConjugatePrior& prior, Index p, double log_determinant,
                        double trace) noexcept;

/// Means and variances of the isotropic models (spherical, and univariate with p = 1):
///   VII, V   sigma_k^2 = (t_k + c_k |d_k|^2 + tr Lambda) / (p (n_k + nu + p + 2))
///   EII, E   sigma^2 = (sum_k (t_k + c_k |d_k|^2) + tr Lambda) / (p (N + G + nu + p + 1))
/// with t_k = sum_i z_ik |x_i - xbar_k|^2, d_k = xbar_k - mu_P, c_k = kappa n_k / (n_k + kappa).
class IsotropicMap {
 public:
  /// [in,out] means p by G; variances 1 (common) or G entries
  /// [work]   squares p by G; totals G
  IsotropicMap(const ConjugatePrior& prior, MatrixView<double> means, VectorView<double> variances,
               bool common, MatrixView<double> squares, VectorView<double> totals)
      : prior_(prior),
        means_(means),
        variances_(variances),
        common_(common),
        squares_(squares),
        totals_(totals) {}
  engine::StepStatus m_step(const engine::FitData& data, MatrixView<const double> z,
                            const engine::ProportionUpdate& update) noexcept;
  double log_prior(const engine::FitData& data) const noexcept;

 private:
  const ConjugatePrior& prior_;
  MatrixView<double> means_;
  VectorView<double> variances_;
  bool common_;
  MatrixView<double> squares_;
  VectorView<double> totals_;
};

/// Which of volume and shape the diagonal models share.
enum class DiagonalKind { EEI, VVI, EVI, VEI };

/// Means, volumes and shapes of the diagonal models, Sigma_k = lambda_k diag(A_k) with
/// prod_j A_jk = 1. With B_jk = w_jk + c_k d_jk^2 + Lambda(j,j) (w_jk = sum_i z_ik (x_ij -
/// xbar_jk)^2) and g(v) the geometric mean of a vector v:
///   VVI  lambda_k = g(B_.k) / a_k,              A_.k = B_.k / g(B_.k)
///   EEI  T_j = sum_k (w_jk + c_k d_jk^2) + Lambda(j,j);  lambda = g(T) / a,  A = T / g(T)
///   EVI  lambda = sum_k g(B_.k) / sum_k a_k,    A_.k = B_.k / g(B_.k)
///   VEI  alternating: lambda_k = (sum_j B_jk / A_j) / (p a_k), then A ∝ sum_k B_.k / lambda_k
///        scaled to g(A) = 1, from the current shape (or ones when it is not positive), until
///        the largest relative change of a volume or shape entry is at most the inner tolerance
///        or the inner limit is reached (at least one pass)
/// a_k = n_k + nu + p + 2 and a = N + G + nu + p + 1. A zero geometric mean (only a singular
/// Lambda allows one) is a degenerate M-step.
class DiagonalMap {
 public:
  /// [in,out] means p by G; volumes 1 or G; shapes p by 1 or p by G
  /// [work]   sums p by G; counts G; scratch p
  DiagonalMap(const ConjugatePrior& prior, DiagonalKind kind, MatrixView<double> means,
              VectorView<double> volumes, MatrixView<double> shapes, MatrixView<double> sums,
              VectorView<double> counts, VectorView<double> scratch, int inner_limit,
              double inner_tolerance)
      : prior_(prior),
        kind_(kind),
        means_(means),
        volumes_(volumes),
        shapes_(shapes),
        sums_(sums),
        counts_(counts),
        scratch_(scratch),
        inner_limit_(inner_limit),
        inner_tolerance_(inner_tolerance > 0.0 ? inner_tolerance : 0.0) {}
  engine::StepStatus m_step(const engine::FitData& data, MatrixView<const double> z,
                            const engine::ProportionUpdate& update) noexcept;
  double log_prior(const engine::FitData& data) const noexcept;
  engine::InnerReport inner_report() const noexcept { return {most_passes_, last_change_}; }

 private:
  void alternate(const engine::FitData& data) noexcept;

  const ConjugatePrior& prior_;
  DiagonalKind kind_;
  MatrixView<double> means_;
  VectorView<double> volumes_;
  MatrixView<double> shapes_;
  MatrixView<double> sums_;
  VectorView<double> counts_;
  VectorView<double> scratch_;
  Index inner_limit_;
  double inner_tolerance_;
  Index most_passes_ = 0;
  double last_change_ = kBig;
};

/// Means and triangular factors of EEE and VVV: the factor of B_k (VVV) or of the common scatter
/// (EEE) is the weighted scatter factor of the component's rows with the rows of L and the row
/// sqrt(c_k) d_k' folded in, scaled by 1/sqrt(a_k) (VVV) or 1/sqrt(a) (EEE), so that
///   VVV  U_k'U_k = B_k / (n_k + nu + p + 2)
///   EEE  U'U = (sum_k (W_k + c_k d_k d_k') + Lambda) / (N + G + nu + p + 1).
class TriangularMap {
 public:
  /// [in,out] means p by G; factors 1 (EEE) or G slices (VVV), upper triangles
  /// [work]   row p
  TriangularMap(const ConjugatePrior& prior, MatrixView<double> means, MatrixStack<double> factors,
                VectorView<double> row, bool common)
      : prior_(prior), means_(means), factors_(factors), row_(row), common_(common) {}
  engine::StepStatus m_step(const engine::FitData& data, MatrixView<const double> z,
                            const engine::ProportionUpdate& update) noexcept;
  double log_prior(const engine::FitData& data) const noexcept;

 private:
  const ConjugatePrior& prior_;
  MatrixView<double> means_;
  MatrixStack<double> factors_;
  VectorView<double> row_;
  bool common_;
};

/// Means, volumes, shape and orientations of EEV and VEV, Sigma_k = lambda_k D_k diag(A) D_k'.
/// Each component's factor of B_k (the weighted scatter factor with the rows of L and
/// sqrt(c_k) d_k' folded in) is decomposed as the models' own M-steps decompose W_k's: its
/// right singular vectors give D_k' (slice k), its squared singular values omega_k1 >= ... >=
/// omega_kp the eigenvalues of B_k. With a_k = n_k + nu + p + 2 and g the geometric mean:
///   EEV  A = sum_k omega_k / g(sum_k omega_k),  lambda = g(sum_k omega_k) / sum_k a_k
///   VEV  alternating from EEV's A: lambda_k = (sum_j omega_kj / A_j) / (p a_k), then
///        A ∝ sum_k omega_k / lambda_k scaled to g(A) = 1, until the largest relative change of
///        a volume or shape entry is at most the inner tolerance or the inner limit is reached
/// A failed decomposition is a failed M-step (its info kept for the caller); a zero pooled
/// eigenvalue a degenerate one.
class PrincipalAxesMap {
 public:
  /// [in,out] means p by G; volumes 1 (EEV) or G (VEV); shape p; orientations G slices
  /// [work]   eigenvalues p by G; counts G; scratch p; row p; decomposition lwork
  PrincipalAxesMap(const ConjugatePrior& prior, bool varying_volume, MatrixView<double> means,
                   VectorView<double> volumes, VectorView<double> shape,
                   MatrixStack<double> orientations, MatrixView<double> eigenvalues,
                   VectorView<double> counts, VectorView<double> scratch, VectorView<double> row,
                   VectorView<double> decomposition, int inner_limit, double inner_tolerance)
      : prior_(prior),
        varying_volume_(varying_volume),
        means_(means),
        volumes_(volumes),
        shape_(shape),
        orientations_(orientations),
        eigenvalues_(eigenvalues),
        counts_(counts),
        scratch_(scratch),
        row_(row),
        decomposition_(decomposition),
        inner_limit_(inner_limit),
        inner_tolerance_(inner_tolerance > 0.0 ? inner_tolerance : 0.0) {}
  engine::StepStatus m_step(const engine::FitData& data, MatrixView<const double> z,
                            const engine::ProportionUpdate& update) noexcept;
  double log_prior(const engine::FitData& data) const noexcept;
  engine::InnerReport inner_report() const noexcept { return {most_passes_, last_change_}; }
  /// The LAPACK info of the decomposition that failed an M-step, else 0.
  int decomposition_status() const noexcept { return decomposition_status_; }

 private:
  void alternate(const engine::FitData& data) noexcept;

  const ConjugatePrior& prior_;
  bool varying_volume_;
  MatrixView<double> means_;
  VectorView<double> volumes_;
  VectorView<double> shape_;
  MatrixStack<double> orientations_;
  MatrixView<double> eigenvalues_;
  VectorView<double> counts_;
  VectorView<double> scratch_;
  VectorView<double> row_;
  VectorView<double> decomposition_;
  Index inner_limit_;
  double inner_tolerance_;
  Index most_passes_ = 0;
  double last_change_ = kBig;
  int decomposition_status_ = 0;
};

/// The log prior of Sigma = U'U: log|Sigma| = 2 sum_j log|U_jj|, tr(Sigma^-1 Lambda) = sum_i
/// |y_i|^2 with U'y_i = (row i of L)', and the quadratic |y|^2 with U'y = d. For tests and the
/// triangular models. [work] row: p.
double triangular_component_log_prior(const ConjugatePrior& prior, MatrixView<const double> factor,
                                      VectorView<const double> mean, VectorView<double> row,
                                      bool own_factor) noexcept;

/// A model policy for engine::fit_em / fit_me from a model's em policy `Base` (log densities
/// from the parameters, singularity test, parameter check) and a MAP step `Map` over the same
/// parameter arrays. The fit's family is kFit whatever Base's is: an me fit runs the MAP step
/// first, and its E-steps read the parameters (never what an M-step left in z).
template <engine::Family kFit, class Base, class Map>
class Penalized {
 public:
  static constexpr engine::Family kFamily = kFit;
  Penalized(Base& base, Map& map) : base_(base), map_(map) {}

  void write_log_densities(const engine::FitData& data, MatrixView<double> z) noexcept {
    base_.write_log_densities(data, z);
  }
  engine::StepStatus m_step(const engine::FitData& data, MatrixView<double> z,
                            engine::ProportionUpdate& update) noexcept {
    return map_.m_step(data, z, update);
  }
  bool is_singular(const engine::FitData& data) noexcept { return base_.is_singular(data); }
  bool parameters_finite() const noexcept {
    if constexpr (engine::HasParameterCheck<Base>) {
      return base_.parameters_finite();
    } else {
      return true;
    }
  }
  double log_prior(const engine::FitData& data) const noexcept { return map_.log_prior(data); }
  engine::InnerReport inner_report() const noexcept requires engine::HasInnerReport<Map> {
    return map_.inner_report();
  }

 private:
  Base& base_;
  Map& map_;
};

}  // namespace zelvar::models::prior

#endif  // ZELVAR_MODELS_CONJUGATE_PRIOR_H
