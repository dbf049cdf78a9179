// Diagonal models EEI and VVI.
//
// EEI: every component has the covariance volume * diag(shape), one volume and one shape for
// all. VVI: component k has volumes(k) * diag(shapes(.,k)). Shapes produced by an M-step are
// weighted sums of squares divided by their geometric mean (product 1), and the log density
// takes the log-determinant as p log(volume) without checking that product.
//
// Per model: log densities and E-step (the den and es entry points, which turn the shape
// argument into standard deviations in place), the M-step (which turns the memberships into
// their square roots in place), and the model policies that engine::fit_em / fit_me run. The
// policies put into the control, per iteration:
//   singularity test   EEI: eps < volume and eps < min |shape(j)|;  VVI: eps < min |volume(k)|
//                      and eps < min |shape(j,k)| for every k. The em entry points run it as
//                      the initial test and after the exit tests, which is the same as opening
//                      every iteration with it.
//   degeneracy test    inside the M-step, exit value -BIG: EEI when some sum of squares W(j) is
//                      exactly 0 (volume := 0) or, once the volume is set, when g <= eps; VVI
//                      when the smallest of all sums and geometric means is <= eps. In the me
//                      fits the noise column is refilled before the test (for EEI between its
//                      zero-sum half and its geometric-mean half).
// Costs: log densities and E-steps O(n p G); M-steps O(n p G) plus p G logarithms.
#ifndef ZELVAR_MODELS_EEI_VVI_H
#define ZELVAR_MODELS_EEI_VVI_H

#include "engine/iteration.h"
#include "frame/view.h"
#include "models/diagonal.h"

namespace zelvar::models {

namespace eei {

/// Log densities of model EEI (deneei_):
///   z(i,k) = -0.5 * ( sum_j ((x(i,j) - mu(j,k)) / sd(j))^2 + p (log volume + LOG_2PI) ),
/// sd(j) = sqrt(shape(j)) sqrt(volume). With e = max(eps, 0) the call goes on only when
/// volume > e and then, with shape turned into sd, min |sd(j)| > sqrt(e).
/// [in]     x       n by p;  [in] means  p by G
/// [in]     volume  the common volume
/// [in,out] shape   p entries; out: the standard deviations, unless volume <= e
/// [in]     eps     the threshold (negative or NaN counts as 0)
/// [out]    z       n by G log densities; not written on failure
/// Returns (min |sd(j)|)^2, the smallest variance, or BIG on failure. Cost O(n p G), one log.
double log_densities(MatrixView<const double> x, MatrixView<const double> means, double volume,
                     VectorView<double> shape, double eps, MatrixView<double> z) noexcept;

/// E-step of model EEI (eseei_): the test and log densities of log_densities, then with
/// noise_density > 0 the last column of z := log(noise_density), then the posterior
/// normalization of all K columns with the proportions.
/// [in] proportions  K entries;  [out] z  n by K memberships, not written on failure
/// Returns the log-likelihood (0 when n < 1), or BIG on failure; shape as in log_densities.
double e_step(MatrixView<const double> x, MatrixView<const double> means, double volume,
              VectorView<double> shape, VectorView<const double> proportions, double noise_density,
              double eps, MatrixView<double> z) noexcept;

/// M-step of model EEI (mseei_), with n_k = sum_i z(i,k) and total = sum_k n_k:
///   mu(.,k) = sum_i z(i,k) x(i,.) / n_k,  pro(k) = n_k / n,
///   W(j) = sum_k sum_i ((x(i,j) - mu(j,k)) sqrt(z(i,k)))^2,  g = exp(mean_j log W(j)),
///   volume = g / total,  shape = W / g when eps < g (else the sums W stay).
/// [in,out] z      n by G; out: the square roots of the memberships
/// [in]     eps    the threshold of the normalization (used as given)
/// [out]    means  p by G;  [out] shape  p;  [out] proportions  G
/// Returns {volume, g}; when some W(j) is exactly 0: {0, 0} with shape holding the sums.
/// Cost O(n p G) plus p logarithms.
diagonal::CommonVolumeStep m_step(MatrixView<const double> x, MatrixView<double> z, double eps,
                                  MatrixView<double> means, VectorView<double> shape,
                                  VectorView<double> proportions) noexcept;

/// The EEI model as a policy of the EM/ME control (emeei_, meeei_): means, the common volume and
/// shape, in the caller's arrays. The M-step's volume divisor is n without a noise component and
/// the total Gaussian membership with one; its degeneracy test (exit value -BIG) has two halves,
/// a zero sum W(j) (volume := 0) and g <= eps. Me: the M-step replaces the Gaussian columns of z
/// by their square roots and takes the noise proportion and refills the noise column between the
/// two halves (the choice model_takes_noise_proportion), so on a failure exit z holds the square
/// roots of the last M-step's memberships.
template <engine::Family kFit>
class Model {
 public:
  static constexpr engine::Family kFamily = kFit;
  /// [in,out] means p by G, volume, shape p: starting values (em) and final estimates
  Model(MatrixView<double> means, double& volume, VectorView<double> shape)
      : means_(means), volume_(volume), shape_(shape) {}
  void write_log_densities(const engine::FitData& data, MatrixView<double> z) const noexcept;
  engine::StepStatus m_step(const engine::FitData& data, MatrixView<double> z,
                            engine::ProportionUpdate& update) noexcept;
  /// Singular unless eps < volume and eps < min |shape(j)|.
  bool is_singular(const engine::FitData& data) const noexcept;
  /// Every parameter of the current estimate finite (the engine's check after each M-step).
  bool parameters_finite() const noexcept {
    return all_finite(means_) && std::isfinite(volume_) && all_finite(shape_);
  }

 private:
  MatrixView<double> means_;
  double& volume_;
  VectorView<double> shape_;
};

}  // namespace eei

namespace vvi {

/// Log densities of model VVI (denvvi_):
///   z(i,k) = -0.5 * ( sum_j ((x(i,j) - mu(j,k)) / sd(j,k))^2 + p (log volume(k) + LOG_2PI) ),
/// sd(j,k) = sqrt(shape(j,k)) sqrt(volume(k)). Every column of shape is turned into standard
/// deviations first; then, with e = max(eps, 0), the call goes on only when min_j |sd(j,k)| >
/// sqrt(e) for k = 0, 1, ... in turn and min_k |volume(k)| > e.
/// [in] volumes  G;  [in,out] shapes  p by G, out: the standard deviations (also on failure)
/// Returns min_k |volume(k)|, or BIG on failure (z then not written). Cost O(n p G), G logs.
double log_densities(MatrixView<const double> x, MatrixView<const double> means,
                     VectorView<const double> volumes, MatrixView<double> shapes, double eps,
                     MatrixView<double> z) noexcept;

/// E-step of model VVI (esvvi_): the test and log densities of log_densities, the noise
/// column, the normalization. Returns the log-likelihood (0 when n < 1), or BIG on failure.
double e_step(MatrixView<const double> x, MatrixView<const double> means,
              VectorView<const double> volumes, MatrixView<double> shapes,
              VectorView<const double> proportions, double noise_density, double eps,
              MatrixView<double> z) noexcept;

/// M-step of model VVI (msvvi_): means and pro(k) = n_k / n as for EEI, then per component
///   W(j,k) = sum_i ((x(i,j) - mu(j,k)) sqrt(z(i,k)))^2,  g_k = exp(mean_j log W(j,k)),
///   volume(k) = g_k / n_k,  shape(.,k) = W(.,k) / g_k when eps < g_k (else the sums stay);
/// a component with some W(j,k) exactly 0 gets volume(k) = 0 and keeps its sums.
/// [in,out] z  n by G; out: the square roots of the memberships
/// [out]    means p by G, volumes G, shapes p by G, proportions G
/// Returns the smallest of all components' smallest sums and geometric means (BIG when G = 0).
/// Cost O(n p G) plus p G logarithms.
double m_step(MatrixView<const double> x, MatrixView<double> z, double eps,
              MatrixView<double> means, VectorView<double> volumes, MatrixView<double> shapes,
              VectorView<double> proportions) noexcept;

/// The VVI model as a policy of the EM/ME control (emvvi_, mevvi_): means, volumes and shapes in
/// the caller's arrays. Degeneracy test (exit value -BIG): the smallest of all sums and geometric
/// means is <= eps. Me: the M-step replaces the Gaussian columns of z by their square roots and
/// refills the noise column before its degeneracy test.
template <engine::Family kFit>
class Model {
 public:
  static constexpr engine::Family kFamily = kFit;
  /// [in,out] means p by G, volumes G, shapes p by G
  Model(MatrixView<double> means, VectorView<double> volumes, MatrixView<double> shapes)
      : means_(means), volumes_(volumes), shapes_(shapes) {}
  void write_log_densities(const engine::FitData& data, MatrixView<double> z) const noexcept;
  engine::StepStatus m_step(const engine::FitData& data, MatrixView<double> z,
                            const engine::ProportionUpdate& update) noexcept;
  /// Singular unless eps < min |volume(k)| and eps < min |shape(j,k)| for every k.
  bool is_singular(const engine::FitData& data) const noexcept;

  /// Every parameter of the current estimate finite (the engine's check after each M-step).
  bool parameters_finite() const noexcept {
    return all_finite(means_) && all_finite(volumes_) && all_finite(shapes_);
  }

 private:
  MatrixView<double> means_;
  VectorView<double> volumes_;
  MatrixView<double> shapes_;
};

}  // namespace vvi

}  // namespace zelvar::models

#endif  // ZELVAR_MODELS_EEI_VVI_H
