// Diagonal model EVI: one volume for all components, a shape per component.
//
// Component k has the covariance volume * diag(shapes(.,k)); an M-step gives every column of
// shapes product 1 and the volume (sum of the components' geometric means g_k) / N, the sum
// taken over the components whose sums of squares have no zero. The model shares the pieces
// of models/diagonal.h with EEI and VVI: standard deviations formed in the shape argument by
// den and es, membership roots formed in z by ms and me, geometric-mean normalization, drnge
// as the conditioning measure.
//
// The model policy puts into engine::fit_em / fit_me:
//   singularity test   eps < volume and eps < min |shape(j,k)| for every k (failure BIG); the
//                      em entry point runs it as the initial test and after the exit tests
//   degeneracy test    at the end of the M-step, after the volume, the proportions and (me)
//                      the noise refill: fails when the smallest sum or geometric mean met is
//                      <= eps (failure -BIG); the em fit then also sets volume := 0
// Costs: log densities and E-steps O(n p G) with one logarithm; M-steps O(n p G) plus p G logs.
#ifndef ZELVAR_MODELS_EVI_H
#define ZELVAR_MODELS_EVI_H

#include "engine/iteration.h"
#include "frame/view.h"
#include "models/diagonal.h"

namespace zelvar::models::evi {

/// Log densities of model EVI (denevi_):
///   z(i,k) = -0.5 * ( sum_j ((x(i,j) - mu(j,k)) / sd(j,k))^2 + p (log volume + LOG_2PI) ),
/// sd(j,k) = sqrt(shape(j,k)) sqrt(volume). With e = max(eps, 0): the call goes on only when
/// volume > e; then for k = 0, 1, ... in turn column k of shapes becomes standard deviations
/// and must have min_j |sd(j,k)| > sqrt(e).
/// [in,out] shapes  p by G; out: standard deviations up to and including the first failing
///                  column, the later columns as they were; untouched when the volume fails
/// [out]    z       n by G log densities; not written on failure
/// Returns e = max(eps, 0) on success, BIG on failure. Cost O(n p G), one logarithm.
double log_densities(MatrixView<const double> x, MatrixView<const double> means, double volume,
                     MatrixView<double> shapes, double eps, MatrixView<double> z) noexcept;

/// E-step of model EVI (esevi_): the test and log densities of log_densities, the noise column
/// (noise_density > 0), the normalization over K columns. Returns the log-likelihood (0 when
/// n < 1), or BIG on failure (z not written).
double e_step(MatrixView<const double> x, MatrixView<const double> means, double volume,
              MatrixView<double> shapes, VectorView<const double> proportions, double noise_density,
              double eps, MatrixView<double> z) noexcept;

/// M-step of model EVI (msevi_), with n_k = sum_i z(i,k) and total = sum_k n_k:
///   mu(.,k) = sum_i z(i,k) x(i,.) / n_k,  pro(k) = n_k / n,
///   W(j,k) = sum_i ((x(i,j) - mu(j,k)) sqrt(z(i,k)))^2,  g_k = exp(mean_j log W(j,k)),
///   shape(.,k) = W(.,k) / g_k when eps < g_k (else the sums stay; also for a zero sum),
///   m = the smallest of all smallest sums and geometric means,
///   volume = (sum of g_k over components without a zero sum) / total.
/// [in,out] z  n by G; out: the square roots of the memberships
/// [out]    means p by G, shapes p by G, proportions G
/// Returns {volume, m}, or {0, 0} when m is exactly 0 (some component has a zero sum).
/// Cost O(n p G) plus p G logarithms.
diagonal::CommonVolumeStep m_step(MatrixView<const double> x, MatrixView<double> z, double eps,
                                  MatrixView<double> means, MatrixView<double> shapes,
                                  VectorView<double> proportions) noexcept;

/// The EVI model as a policy of the EM/ME control (emevi_, meevi_): means, the common volume and
/// the shapes in the caller's arrays. The M-step's volume divisor is n without a noise
/// component and the total Gaussian membership with one. Me: the M-step replaces the Gaussian
/// columns of z by their square roots and refills the noise column before its degeneracy test;
/// on a degenerate exit the em fit sets volume := 0, the me fit keeps the computed volume.
template <engine::Family kFit>
class Model {
 public:
  static constexpr engine::Family kFamily = kFit;
  /// [in,out] means p by G, volume, shapes p by G
  Model(MatrixView<double> means, double& volume, MatrixView<double> shapes)
      : means_(means), volume_(volume), shapes_(shapes) {}
  void write_log_densities(const engine::FitData& data, MatrixView<double> z) const noexcept;
  engine::StepStatus m_step(const engine::FitData& data, MatrixView<double> z,
                            const engine::ProportionUpdate& update) noexcept;
  /// Singular unless eps < volume and eps < min |shape(j,k)| for every k.
  bool is_singular(const engine::FitData& data) const noexcept;
  /// Every parameter of the current estimate finite (the engine's check after each M-step).
  bool parameters_finite() const noexcept {
    return all_finite(means_) && std::isfinite(volume_) && all_finite(shapes_);
  }

 private:
  MatrixView<double> means_;
  double& volume_;
  MatrixView<double> shapes_;
};

}  // namespace zelvar::models::evi

#endif  // ZELVAR_MODELS_EVI_H
