// Pieces shared by the diagonal covariance models EEI, VVI, EVI and VEI.
//
// Every diagonal component covariance is volume * diag(shape), with shape entries of product 1,
// so that the p-th root of its determinant is the volume. The models differ only in which of
// volume and shape are shared across components; what they do the same way lives here:
//
//   Memberships, memberships_of how an M-step reads z, and in which fit family
//   CommonVolumeStep            volume and size measure returned by mseei_ / msevi_
//   clamp_threshold             max(eps, 0) of the den and es tests (NaN counts as 0)
//   smallest_magnitude          the drnge conditioning measure of a vector
//   to_standard_deviations      shape(j) := sqrt(shape(j)) sqrt(volume), in place (den, es)
//   to_square_roots             shape(j) := sqrt(shape(j)), in place (VEI den, es)
//   deviations_exceed           the den/es test smallest |sd| > sqrt(threshold)
//   accumulate_means            weighted means and total memberships of all components (one
//                               pass over x), the memberships optionally replaced by their roots
//   add_weighted_squares        sum_i ((x(i,j) - mean(j,k)) sqrt(z(i,k)))^2 for all variables
//                               and components, from stored or formed roots
//   add_pooled_weighted_squares the same summed over the components (EEI above 64 variables)
//   add_weighted_deviation_squares  sum_i (x(i,j) - mean(j,k))^2 z(i,k)   (VEI's order)
//   geometric_mean              exp((1/p) sum_j log w(j))
//   normalize_component_shape   one component's sums of squares to a shape of product 1
//                               (VVI, EVI: zero-sum and threshold rules, running minimum)
//   log_densities_from_deviations  den/es form of the log densities, standard deviations given
//   log_densities_from_roots       VEI's den/es form, roots of the shape and volumes given
//   log_densities_from_shapes      em/me form of the log densities, shapes and volumes given
//   (all components at once, x read once per batch of them)
//   close_e_step                noise column and posterior normalization of an es entry point
//
// Callers: models/eei_vvi.cpp, models/evi.cpp, models/vei.cpp. Everything works in place in the
// caller's arrays, allocates nothing and keeps no state; costs are stated per function.
#ifndef ZELVAR_MODELS_DIAGONAL_H
#define ZELVAR_MODELS_DIAGONAL_H

#include "engine/iteration.h"
#include "frame/view.h"
#include "kernels/tuning.h"

namespace zelvar::models::diagonal {

/// How an M-step treats the membership matrix it reads.
enum class Memberships {
  Keep,            // read only (em M-steps, VEI); square roots are formed where needed
  ReplaceByRoots,  // z(i,k) := sqrt(z(i,k)) while the mean is accumulated (ms and me M-steps)
};

/// The membership treatment of each fit family. An em M-step reads the memberships and leaves z
/// as it is; an me M-step replaces columns 0 .. G-1 of z by their square roots and refills the
/// noise column itself, at the point its model states (before its degeneracy test, or inside it
/// for EEI).
constexpr Memberships memberships_of(engine::Family family) {
  return family == engine::Family::Em ? Memberships::Keep : Memberships::ReplaceByRoots;
}

/// What the ms entry points of the common-volume models (EEI, EVI) return besides their arrays.
struct CommonVolumeStep {
  double volume;        // the scale argument
  double size_measure;  // the eps argument: the geometric mean, the smallest value met, or 0
};

/// The threshold of the den and es tests: max(eps, 0), written so that a NaN counts as 0.
inline double clamp_threshold(double eps) { return eps > 0.0 ? eps : 0.0; }

/// Smallest |v(i)| (the drnge measure). A NaN entry after the first never becomes the minimum;
/// a NaN first entry stays the result, so every strict test against it fails.
/// [in] v  the vector (its first element is read even when it is empty)
/// Cost O(size).
double smallest_magnitude(VectorView<const double> v) noexcept;

/// Standard deviations in place: shape(j) := sqrt(shape(j)) * sqrt(volume), formed as the
/// product of two square roots (not sqrt(shape(j) * volume)).
/// [in,out] shape  p entries; in: the shape, out: the standard deviations
/// [in]     volume the component's volume
/// Cost O(p). A negative entry or volume gives NaN, which then fails the threshold test.
void to_standard_deviations(VectorView<double> shape, double volume) noexcept;

/// shape(j) := sqrt(shape(j)) in place (VEI, whose volume enters the density separately).
/// Cost O(p).
void to_square_roots(VectorView<double> shape) noexcept;

/// The den/es conditioning test of one set of standard deviations: smallest |sd(j)| >
/// sqrt(threshold). Strict, so a standard deviation equal to sqrt(threshold) fails, and so does
/// a NaN measure. [in] threshold: already clamped (clamp_threshold). Cost O(p).
bool deviations_exceed(VectorView<const double> deviations, double threshold) noexcept;

/// Weighted means and total memberships of all G components at once (G = means.cols()):
///   n_k = sum_i z(i,k),  mean(j,k) = (sum_i z(i,k) x(i,j)) * (1 / n_k)   (dscal by 1 / n_k),
/// each sum from 0 over i in order, as one daxpy per observation forms it; with ReplaceByRoots
/// each z(i,k) is replaced by sqrt(z(i,k)) once read; x is read once for all components.
/// [in]     x       n by p data
/// [in,out] z       n by G, columns 0 .. G-1 of the caller's z; replaced by their roots with
///                  ReplaceByRoots
/// [in]     use     Keep or ReplaceByRoots
/// [out]    means   p by G
/// [out]    totals  G entries, n_k
/// An empty component (n_k = 0) gives a NaN or infinite mean (not guarded). Cost O(n p G).
void accumulate_means(MatrixView<const double> x, MatrixView<double> z, Memberships use,
                      MatrixView<double> means, VectorView<double> totals) noexcept;

/// accumulate_means for models that keep no per-component array of totals: the components go
/// a batch at a time through a small array on the stack, and report(k, n_k) receives each
/// total in component order.
template <class Report>
void accumulate_means(MatrixView<const double> x, MatrixView<double> z, Memberships use,
                      MatrixView<double> means, Report report) noexcept {
  constexpr Index kBatch = kernels::kMeanBatch;
  const Index n = x.rows(), p = x.cols(), components = means.cols();
  for (Index first = 0; first < components; first += kBatch) {
    const Index count = components - first < kBatch ? components - first : kBatch;
    double totals[kBatch];
    accumulate_means(x, z.block(0, first, n, count), use, means.block(0, first, p, count),
                     VectorView<double>{totals, count});
    for (Index c = 0; c < count; ++c) report(first + c, totals[c]);
  }
}

/// Weighted sums of squares of all G components, added to `sums`:
///   sums(j,k) += sum_i ((x(i,j) - mean(j,k)) * r(i,k))^2   over i = 0 .. n-1 in order,
/// r(i,k) the square root of the membership: z(i,k) itself when the columns already hold roots
/// (ReplaceByRoots), sqrt(z(i,k)) formed once per observation and component (Keep).
/// [in]     x, means, z  n by p data, p by G means, n by G columns of z in the form `form` names
/// [in,out] sums  p by G; in: starting values (0 for one sum per component; for EEI, whose
///                W(j) runs over k then i, the running sums of the earlier components)
/// Cost O(n p G), one pass over x.
void add_weighted_squares(MatrixView<const double> x, MatrixView<const double> means,
                          MatrixView<const double> z, Memberships form,
                          MatrixView<double> sums) noexcept;

/// The sums of add_weighted_squares of all G components, each from 0, added into one column in
/// the order of the components: sums(j) := ((sums(j) + S(j,0)) + ...) + S(j,G-1). One pass over
/// x for the common sums of EEI above kMaxBlockedVariables, where the single running sum over
/// k, then i, would pass over x once per component.
void add_pooled_weighted_squares(MatrixView<const double> x, MatrixView<const double> means,
                                 MatrixView<const double> z, Memberships form,
                                 VectorView<double> sums) noexcept;

/// Weighted sums of squared deviations of all G components with the memberships themselves as
/// weights (VEI's accumulation order):
///   sums(j,k) += sum_i (x(i,j) - mean(j,k))^2 z(i,k)   over i = 0 .. n-1 in order,
/// the square formed first, then times z. [in,out] sums: p by G, in: starting values (0).
/// Cost O(n p G), one pass over x.
void add_weighted_deviation_squares(MatrixView<const double> x, MatrixView<const double> means,
                                    MatrixView<const double> z, MatrixView<double> sums) noexcept;

/// Geometric mean exp((1/p) * sum_j log w(j)), the logs summed in order j = 0 .. p-1.
/// [in] w  p positive entries; a zero entry gives 0, a negative one NaN
/// Cost p logarithms and one exponential.
double geometric_mean(VectorView<const double> w) noexcept;

/// What normalize_component_shape found for one component.
struct ComponentShape {
  bool has_zero_sum;      // some W(j,k) is exactly 0: no geometric mean, sums left as they are
  double geometric_mean;  // g_k (0 when has_zero_sum)
};

/// One component's weighted sums of squares W(.,k), held in its shape column, to its shape:
///   s := smallest |W(j)|;  if s < running_minimum: running_minimum := s;
///   if s == 0: stop (the sums stay);  g := geometric_mean(W);
///   if g < running_minimum: running_minimum := g;
///   if threshold < g: W := W * (1/g) (product 1), otherwise the sums stay.
/// [in,out] sums             p entries; in: W(.,k); out: the shape, or W where stated
/// [in]     threshold        the M-step's eps (a NaN keeps the sums)
/// [in,out] running_minimum  the smallest sum and geometric mean met so far (start with BIG)
/// Cost O(p) with p logarithms. `<` comparisons: a NaN s or g never lowers the minimum.
ComponentShape normalize_component_shape(VectorView<double> sums, double threshold,
                                         double& running_minimum) noexcept;

// The log densities below accumulate each quadratic sum over j in order, sixteen observations
// at a time for all components (x read once per batch of them); the quotients by the scale
// entries are evaluated as products with their reciprocals (kernels/density_group.h).

/// Log densities of all G components (G = means.cols()) in the den/es form, the deviations
/// carrying the volume:
///   z(i,k) := -0.5 * (sum_j ((x(i,j) - mean(j,k)) / deviation(j,k))^2 / 1
///                     + p * (log volume(k) + LOG_2PI))   (the division by 1 is exact).
/// [in]  deviations  p by G, or p by 1 shared by all components (EEI)
/// [in]  volumes     G entries (a stride-0 view repeats a common volume)
/// [out] z           n by G (exactly G columns; a noise column is not touched)
/// Cost O(n p G) and G logarithms.
void log_densities_from_deviations(MatrixView<const double> x, MatrixView<const double> means,
                                   MatrixView<const double> deviations,
                                   VectorView<const double> volumes, MatrixView<double> z) noexcept;

/// The den/es form of VEI, whose square roots of the shape leave the volume to divide:
///   z(i,k) := -0.5 * (sum_j ((x(i,j) - mean(j,k)) / root(j))^2 / volume(k)
///                     + p * (log volume(k) + LOG_2PI)).
/// [in]  roots    p entries, sqrt(shape(j)), shared by all components
/// [in]  volumes  G entries;  [out] z  n by G
/// Cost O(n p G) and G logarithms.
void log_densities_from_roots(MatrixView<const double> x, MatrixView<const double> means,
                              VectorView<const double> roots, VectorView<const double> volumes,
                              MatrixView<double> z) noexcept;

/// Log densities of all G components in the em/me form:
///   z(i,k) := -0.5 * ((sum_j (x(i,j) - mean(j,k))^2 / shape(j,k)) / volume(k)
///                     + p * (log volume(k) + LOG_2PI)).
/// [in]  shapes   p by G, or p by 1 shared by all components (EEI, VEI)
/// [in]  volumes  G entries (a stride-0 view repeats a common volume: EEI, EVI)
/// [out] z        n by G
/// Cost O(n p G) and G logarithms.
void log_densities_from_shapes(MatrixView<const double> x, MatrixView<const double> means,
                               MatrixView<const double> shapes, VectorView<const double> volumes,
                               MatrixView<double> z) noexcept;

/// Closes the E-step of an es entry point whose log densities fill columns 0 .. G-1 of z: with
/// noise_density > 0 the last column is filled with log(noise_density) (a copy with increment
/// 0), then all columns are normalized with the proportions.
/// [in]     noise_density  > 0: z has G + 1 columns, the last one the noise component
/// [in]     proportions    z.cols() entries
/// [in,out] z              n by K; in: log densities in the Gaussian columns; out: memberships
/// Returns the log-likelihood (0 when n < 1). Cost O(n K) plus the normalization's logs and exps.
double close_e_step(double noise_density, VectorView<const double> proportions,
                    MatrixView<double> z) noexcept;

}  // namespace zelvar::models::diagonal

#endif  // ZELVAR_MODELS_DIAGONAL_H
