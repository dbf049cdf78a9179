// Spherical Gaussian mixtures (models EII and VII) and the isotropic core they share with the
// univariate models E and V.
//
// What lives here:
//   - the isotropic pieces: covariance v_k I in p dimensions, one common v (EII; E when p = 1)
//     or one v_k per component (VII; V when p = 1). Log densities, the M-step over the first G
//     columns of z, the variance divisors, the singularity scans, and the two model policies
//     (Model<Em>, Model<Me>) that the EM/ME control of engine/iteration.h drives;
//   - the internal functions behind the ten spherical entry points (spherical_entry.cpp).
// The univariate unit (univariate.h) is the p = 1 case of these pieces; it computes differently
// only in its mean, formed as a quotient of sums (MeanRule), and in the scan of model V's E-step
// test, which starts from the first variance where VII's starts from BIG.
//
// Formulas, with d(i,k) = sum_j (x(i,j) - mu(j,k))^2 accumulated over j = 0 .. p-1 in order:
//   log f(i,k) = -1/2 (d(i,k) / v_k + p (log v_k + log 2 pi))      (log 2 pi as kLog2Pi)
//   W_k = sum_i z(i,k);  mu(.,k) = (1 / W_k) sum_i z(i,k) x(i,.);  pro_k = W_k / n
//   VII: v_k = ((sum_i z(i,k) d(i,k)) / W_k) / p
//   EII: v = (sum_k sum_i z(i,k) d(i,k)) / D, D the divisor of the step or of the fit
// A variance passes the singularity test only when it is strictly above max(eps, 0).
//
// Every sum over observations is one running sum over i = 0 .. n-1 in order (W_k, the means'
// numerators, sum_i z(i,k) d(i,k), and EII's pooled sum over k, then i); the kernels vectorize
// across components and variables, or across observations only for sums inside one
// observation (d over j), so a row's results never depend on where it sits.
//
// Cost: log densities O(n p G), sixteen observations at a time for eight components; an
// M-step O(n p G), with x read once for the means of all components and once per eight
// components for the distances. Nothing allocates, throws or keeps state.
#ifndef ZELVAR_MODELS_SPHERICAL_H
#define ZELVAR_MODELS_SPHERICAL_H

#include "engine/iteration.h"
#include "frame/view.h"

namespace zelvar::models::spherical {

// ---------------------------------------------------------------------------------------------
// Isotropic pieces shared with the univariate models
// ---------------------------------------------------------------------------------------------

/// Whether the components share one variance (E, EII) or each has its own (V, VII).
enum class VarianceSharing { Common, PerComponent };

/// How a component mean is formed from the weighted observations.
enum class MeanRule {
  /// mu(.,k) := 0, then mu(.,k) += z(i,k) x(i,.) for each row i in order (the sums one daxpy
  /// per row forms, without fused multiply-adds), then mu(.,k) *= 1 / W_k (BLAS dscal): the
  /// spherical models.
  ScaledRowSum,
  /// mu(k) := (sum_i z(i,k) x(i)) / W_k, one division: the univariate models (p = 1).
  QuotientOfSums,
};

/// What distinguishes the four isotropic models inside the fits.
struct IsotropicModel {
  VarianceSharing sharing;
  MeanRule mean_rule;
};

/// max(eps, 0): a negative threshold counts as 0, and so does a NaN (the comparison is false).
inline double singularity_threshold(double eps) { return eps > 0.0 ? eps : 0.0; }

/// The smallest of the variances by a scan that starts from the first one: a NaN in the first
/// entry is returned (and fails every test), a NaN elsewhere is never chosen. No variances: BIG.
/// Cost O(G); ties are immaterial (equal values).
double smallest_variance_from_first(VectorView<const double> variances) noexcept;

/// The smallest of the variances by a scan that starts from BIG: no NaN is ever chosen, and
/// when no entry is below BIG (none, all NaN, all infinite) the result is BIG. A test of this
/// value against a threshold therefore fails exactly when some variance is <= the threshold.
/// Cost O(G).
double smallest_variance_from_big(VectorView<const double> variances) noexcept;

/// z(i,k) := log f(i,k) for every observation and component, from the formula above;
/// p (log v_k + log 2 pi) is formed once per component.
/// [in]  x          n by p observations
/// [in]  means      p by G, column k the mean of component k
/// [in]  variances  G entries, v_k (a stride-0 view repeats one common variance)
/// [out] z          n by G (exactly G columns; a noise column is not touched)
/// Cost O(n p G). A variance of 0 gives NaN (d/0 is inf or NaN, and p log 0 is -inf), and so
/// does a negative one; the posterior normalization then gives that component membership 0.
void write_log_densities(MatrixView<const double> x, MatrixView<const double> means,
                         VectorView<const double> variances, MatrixView<double> z) noexcept;

/// The E-step half of an ME fit: each z(i,k), holding d(i,k), becomes
/// -1/2 (z(i,k) / v_k + p (log v_k + log 2 pi)), the same log density as write_log_densities.
/// [in]     variables  p
/// [in]     variances  G entries (stride 0 for a common variance)
/// [in,out] z          n by G; in: squared distances; out: log densities
void squared_distances_to_log_densities(Index variables, VectorView<const double> variances,
                                        MatrixView<double> z) noexcept;

/// The E-step once the variances have passed their test: log densities in columns 0 .. G-1,
/// log(noise_density) in column G when noise_density > 0, then the posterior normalization over
/// the K columns of z with `proportions` (K entries). Returns the log-likelihood (0 when n < 1).
/// [in]  variances  G entries (stride 0 for a common variance)
/// [out] z          n by K memberships
double e_step_with_tested_variances(MatrixView<const double> x, MatrixView<const double> means,
                                    VectorView<const double> variances,
                                    VectorView<const double> proportions, double noise_density,
                                    MatrixView<double> z) noexcept;

/// Sums that an M-step hands on to its variance rule.
struct MStepSums {
  double total_weight;           // W_1 + ... + W_G, accumulated in component order
  double pooled_sum_of_squares;  // Common sharing: sum_k sum_i z(i,k) d(i,k), one accumulator
                                 // running over k then i; PerComponent: 0
};

/// Means, per-component variances and component totals from memberships, without the common
/// variance's division (which depends on the caller, see step_divisor and fit_divisor).
/// For each component k: W_k = sum_i z(i,k), reported to `update` (proportions), the mean by
/// `model.mean_rule`, then z(i,k) d(i,k) added over the observations in order with d from the
/// new mean; PerComponent sharing writes v_k = ((that sum) / W_k) / p, Common adds them all to
/// one sum, component after component.
/// [in]  x            n by p observations
/// [in]  memberships  n by (at least) G; only columns 0 .. G-1 are read
/// [out] means        p by G
/// [out] variances    PerComponent: G entries, written; Common: not touched
/// [in]  update       receives W_k for each k
/// Returns the sums above. A component with W_k = 0 gets NaN (or infinite) mean and variance;
/// this is not guarded. Cost O(n p G).
MStepSums estimate_components(IsotropicModel model, MatrixView<const double> x,
                              MatrixView<const double> memberships, MatrixView<double> means,
                              VectorView<double> variances,
                              const engine::ProportionUpdate& update) noexcept;

/// As estimate_components, and in the same pass z(i,k) is overwritten with d(i,k) once its
/// weight has been used (ME fits keep the squared distances for the E-step that follows).
/// [in,out] z  n by (at least) G; in: memberships; out: columns 0 .. G-1 hold d(i,k)
MStepSums estimate_components_keeping_distances(IsotropicModel model, MatrixView<const double> x,
                                                MatrixView<double> z, MatrixView<double> means,
                                                VectorView<double> variances,
                                                const engine::ProportionUpdate& update) noexcept;

/// Divisor of the common variance in the M-step offered on its own (mseii_, ms1e_):
/// p (W_1 + ... + W_G), so that memberships whose rows do not sum to 1 still give a weighted
/// mean square.
inline double step_divisor(Index variables, double total_weight) {
  return double(variables) * total_weight;
}

/// Divisor of the common variance inside the fits: n p (the integer product) without a noise
/// component, whose rows sum to 1 over the Gaussian columns; p (W_1 + ... + W_G) with one, so
/// that the weight given to the noise component does not dilute the variance.
inline double fit_divisor(const engine::FitData& data, double total_weight) {
  return data.has_noise ? double(data.variables()) * total_weight
                        : double(data.observations() * data.variables());
}

/// The isotropic model as a policy of the EM/ME control (E, V, EII, VII, by `model`).
/// `variances` is one entry (Common) or G entries (PerComponent) of the caller's array.
/// Em: log densities from the current parameters; the M-step reads z and leaves it.
/// Me: the M-step leaves d(i,k) in columns 0 .. G-1 of z, and write_log_densities turns them
/// into log densities in place, so the E-step does not recompute any distance; on a singular
/// exit those columns hold the squared distances to the failed means.
/// Singularity: Common tests v; PerComponent tests the smallest v_k scanned from BIG.
/// M-step divisor of the common variance: fit_divisor.
template <engine::Family kFit>
class Model {
 public:
  static constexpr engine::Family kFamily = kFit;
  /// [in,out] means      p by G (p = 1 for the univariate models)
  /// [in,out] variances  1 (Common) or G (PerComponent) entries
  Model(IsotropicModel model, MatrixView<double> means, VectorView<double> variances)
      : model_(model), means_(means), variances_(variances) {}
  void write_log_densities(const engine::FitData& data, MatrixView<double> z) const noexcept;
  engine::StepStatus m_step(const engine::FitData& data, MatrixView<double> z,
                            const engine::ProportionUpdate& update) const noexcept;
  bool is_singular(const engine::FitData& data) const noexcept;
  /// Every parameter of the current estimate finite (the engine's check after each M-step).
  bool parameters_finite() const noexcept { return all_finite(means_) && all_finite(variances_); }

 private:
  IsotropicModel model_;
  MatrixView<double> means_;
  VectorView<double> variances_;
};

// ---------------------------------------------------------------------------------------------
// The spherical models
// ---------------------------------------------------------------------------------------------

inline constexpr IsotropicModel kEqualVolume{VarianceSharing::Common, MeanRule::ScaledRowSum};
inline constexpr IsotropicModel kVaryingVolume{VarianceSharing::PerComponent,
                                               MeanRule::ScaledRowSum};

/// Log densities of EII (deneii_): z(i,k) := log f(i,k) with v_k = variance.
/// [in]  x  n by p;  means  p by G;  variance  the common v
/// [in]  eps  threshold (negative counts as 0)
/// [out] z  n by G, written only when variance > max(eps, 0)
/// Returns the variance on success, BIG on failure (z untouched). NaN variance: failure.
double log_densities_equal_volume(MatrixView<const double> x, MatrixView<const double> means,
                                  double variance, double eps, MatrixView<double> z) noexcept;

/// Log densities of VII (denvii_), v_k = variances(k). The test is on the smallest variance
/// scanned from the first; it is returned on success, BIG on failure (z untouched).
double log_densities_varying_volume(MatrixView<const double> x, MatrixView<const double> means,
                                    VectorView<const double> variances, double eps,
                                    MatrixView<double> z) noexcept;

/// E-step of EII (eseii_): log densities, log(noise_density) in column G when noise_density > 0,
/// then the posterior normalization over the K columns of z with `proportions`.
/// [in]  proportions  K entries;  noise_density  > 0: z has K = G + 1 columns
/// [out] z  n by K memberships, written only when variance > max(eps, 0)
/// Returns the log-likelihood (0 when n < 1), or BIG on failure with z untouched.
double e_step_equal_volume(MatrixView<const double> x, MatrixView<const double> means,
                           double variance, VectorView<const double> proportions,
                           double noise_density, double eps, MatrixView<double> z) noexcept;

/// E-step of VII (esvii_); the test is on the smallest variance scanned from BIG.
double e_step_varying_volume(MatrixView<const double> x, MatrixView<const double> means,
                             VectorView<const double> variances,
                             VectorView<const double> proportions, double noise_density, double eps,
                             MatrixView<double> z) noexcept;

/// M-step of EII offered on its own (mseii_): means, pro_k = W_k / n and
/// v = (sum_k sum_i z(i,k) d(i,k)) / (p (W_1 + ... + W_G)).
/// [in]  x  n by p;  memberships  n by G
/// [out] means  p by G;  variance  the common v;  proportions  G entries
/// No test, no failure report; an empty component gives NaN.
void m_step_equal_volume(MatrixView<const double> x, MatrixView<const double> memberships,
                         MatrixView<double> means, double& variance,
                         VectorView<double> proportions) noexcept;

/// M-step of VII offered on its own (msvii_): means, pro_k = W_k / n, v_k as above.
void m_step_varying_volume(MatrixView<const double> x, MatrixView<const double> memberships,
                           MatrixView<double> means, VectorView<double> variances,
                           VectorView<double> proportions) noexcept;

}  // namespace zelvar::models::spherical

#endif  // ZELVAR_MODELS_SPHERICAL_H
