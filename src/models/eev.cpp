/*
 * Evaluates and fits Gaussian components that share one volume and one shape while each keeps its
 * own orientation. An M-step writes a scatter factor into a component's orientation slice,
 * decomposes it there and adds the squared singular values to the shared shape, which
 * normalize_pooled splits into volume and scaled shape; the densities read these back as standard
 * deviations. The free density functions turn the caller's shape into deviations in place, whereas
 * Model works on a copy at the front of its work array. That front also serves as row scratch and
 * decomposition workspace, so its contents do not outlast the step that wrote them.
 */
#include "models/eev.h"

#include <cmath>

#include "engine/posterior.h"
#include "frame/blas.h"
#include "frame/constants.h"
#include "kernels/elementary.h"
#include "kernels/factor.h"
#include "kernels/rotated_density.h"
#include "kernels/scatter_factor.h"
#include "models/diagonal.h"
#include "models/ellipsoidal.h"
#include "models/principal_axes.h"

namespace zelvar::models::eev {

namespace {

using kernels::scaled_rotated_squared_distances;

/// `e := max(threshold, 0)`, a NaN threshold counting as 0.
double clamp(double threshold) { return threshold > 0.0 ? threshold : 0.0; }

/// The den/es form: z(i,k) := (q + p (log lambda + LOG_2PI)) (-0.5), q from the rotation.
void write_single_call_densities(MatrixView<const double> x, MatrixView<const double> means,
                                 double volume, VectorView<const double> deviations,
                                 MatrixStack<const double> orientations, MatrixView<double> z,
                                 VectorView<double> projection,
                                 VectorView<double> centred) noexcept {
  // Taking the log-determinant as p log(volume) relies on the shape having product 1, which the
  // division by the geometric mean in normalize_pooled gives it.
  const double constant = double(x.cols()) * (kernels::log(volume) + kLog2Pi);
  for (Index k = 0; k < means.cols(); ++k) {
    const VectorView<double> column = z.column(k);
    scaled_rotated_squared_distances(x, means.column(k), orientations.component(k), deviations,
                                     column, centred, projection);
    // The column holds squared distances until this loop overwrites it with log densities.
    for (Index i = 0; i < column.size(); ++i) column[i] = (column[i] + constant) * (-0.5);
  }
}

/// The em/me form: z(i,k) := -(0.5 q + (log lambda + LOG_2PI) p 0.5).
void write_fit_densities(MatrixView<const double> x, MatrixView<const double> means, double volume,
                         VectorView<const double> deviations,
                         MatrixStack<const double> orientations, MatrixView<double> z,
                         VectorView<double> centred, VectorView<double> rotated) noexcept {
  // Equal to the den/es form in exact arithmetic, but the factors are grouped differently, so
  // merging the two could change the last digits of a result.
  const double constant = (kernels::log(volume) + kLog2Pi) * double(x.cols()) * 0.5;
  for (Index k = 0; k < means.cols(); ++k) {
    const VectorView<double> column = z.column(k);
    scaled_rotated_squared_distances(x, means.column(k), orientations.component(k), deviations,
                                     column, centred, rotated);
    for (Index i = 0; i < column.size(); ++i) column[i] = -(0.5 * column[i] + constant);
  }
}

/// The den/es tests, with `shape` turned into standard deviations between them. Returns the
/// smallest standard deviation when both pass, nothing otherwise.
bool passes_single_call_tests(double volume, VectorView<double> shape, double threshold,
                              double& smallest_deviation) noexcept {
  const double e = clamp(threshold);
  // The negated comparison also rejects a NaN volume. Shape is still untouched on this exit; after
  // the next test fails it already holds deviations.
  if (!(e < volume)) return false;
  diagonal::to_standard_deviations(shape, volume);
  smallest_deviation = principal_axes::smallest_value(shape);
  // The threshold is on the variance scale, hence the root: with e = 0.0001, volume 4 and shape
  // {4, 0.25}, the deviations are {4, 1} and 1 > 0.01 passes.
  return std::sqrt(e) < smallest_deviation;
}

/// Steps shared by every EEV M-step, for k = 0 .. G-1: clear slice k, form the weighted scatter
/// factor into it (reporting n_k), decompose it with S = singular_values(k), and add the squared
/// singular values to `shape` (which the caller has set to 0); a failed decomposition sets the
/// status (a later failure replaces an earlier one) and adds nothing.
template <class SingularValues>
int pool_eigenvalues(MatrixView<const double> x, MatrixView<const double> z,
                     MatrixView<double> means, MatrixStack<double> orientations,
                     VectorView<double> shape, SingularValues singular_values,
                     VectorView<double> row, VectorView<double> workspace,
                     const engine::ProportionUpdate& update, double& total) noexcept {
  const Index p = x.cols();
  int status = 0;
  total = 0.0;
  for (Index k = 0; k < means.cols(); ++k) {
    const MatrixView<double> slice = orientations.component(k);
    for (Index j = 0; j < p; ++j) blas::fill(0.0, slice.column(j));
    const double component_total =
        kernels::weighted_scatter_factor(x, z.column(k), means.column(k), slice, row);
    // Total and proportion are taken before the decomposition, so a component whose decomposition
    // fails still counts in both.
    total += component_total;
    update.component_total(k, component_total);
    const VectorView<double> sigma = singular_values(k);
    // This must follow the scatter step: sigma may lie in the very column of z that supplied the
    // weights, and the workspace may overlap row. Both have been read by now.
    const int info = principal_axes::decompose(slice, sigma, workspace);
    if (info != 0) {
      status = info;
      continue;
    }
    // Entry j pools the j-th singular value of all components, so it depends on the decomposition
    // returning them in one consistent order. Singular values {2, 1} from two components give {8,
    // 2}.
    for (Index j = 0; j < p; ++j) shape[j] = shape[j] + sigma[j] * sigma[j];
  }
  return status;
}

/// The outcome of the pooled eigenvalues: degenerate (a zero entry: no geometric mean), or d
/// with volume := d / divisor and shape := shape / d when threshold < d.
struct PooledShape {
  bool zero_entry;
  double geometric_mean;
  // False together with a false zero_entry means that the volume was set but shape still holds the
  // raw sums. With zero_entry true, neither was changed.
  bool normalized;
};
PooledShape normalize_pooled(VectorView<double> shape, double divisor, double threshold,
                             double& volume) noexcept {
  // The pooled sums are sums of squares, so their magnitude is their value.
  if (diagonal::smallest_magnitude(shape) == 0.0) return {true, 0.0, false};
  // The mean is formed from logarithms, which is why a zero entry has to leave first. Sums {8, 2}
  // with divisor 10 give d = 4, volume 0.4 and shape {2, 0.5}.
  const double d = diagonal::geometric_mean(shape);
  volume = d / divisor;
  if (d <= threshold) return {false, d, false};
  blas::scal(1.0 / d, shape);
  return {false, d, true};
}

}  // namespace

double log_densities(MatrixView<const double> x, MatrixView<const double> means, double volume,
                     VectorView<double> shape, MatrixStack<const double> orientations,
                     VectorView<double> projection, VectorView<double> centred, double threshold,
                     MatrixView<double> z) noexcept {
  double smallest = 0.0;
  if (!passes_single_call_tests(volume, shape, threshold, smallest)) return kBig;
  write_single_call_densities(x, means, volume, shape, orientations, z, projection, centred);
  // The smallest deviation is squared to report a variance, the scale of the threshold.
  return engine::log_density_result(smallest * smallest, z);
}

double e_step(MatrixView<const double> x, MatrixView<const double> means, double volume,
              VectorView<double> shape, MatrixStack<const double> orientations,
              VectorView<const double> proportions, double noise_density,
              VectorView<double> projection, VectorView<double> centred, double threshold,
              MatrixView<double> z) noexcept {
  double smallest = 0.0;
  if (!passes_single_call_tests(volume, shape, threshold, smallest)) return kBig;
  const Index G = means.cols();
  // G comes from means, not from z, which may carry a further noise column; the Gaussian densities
  // must stay out of it.
  write_single_call_densities(x, means, volume, shape, orientations, z.block(0, 0, z.rows(), G),
                              projection, centred);
  return diagonal::close_e_step(noise_density, proportions, z);
}

MStepResult m_step(MatrixView<const double> x, MatrixView<double> z, VectorView<double> workspace,
                   double threshold, MatrixView<double> means, VectorView<double> shape,
                   MatrixStack<double> orientations, VectorView<double> proportions) noexcept {
  const Index n = x.rows(), p = x.cols(), G = means.cols();
  const engine::ProportionUpdate update{proportions, n, true};
  blas::fill(0.0, shape);
  double total = 0.0;
  int status = 0;
  // An empty workspace or n < p skips the decompositions without an error: shape stays 0, so the
  // call ends in the zero-entry return below.
  const bool decompose = workspace.size() > 0 && n >= p;
  if (decompose && workspace.size() >= principal_axes::minimum_workspace(p)) {
    // To save storage the singular values go into the first p rows of column k of z, overwriting
    // memberships there. This needs n >= p, which the decompose flag ensures.
    status = pool_eigenvalues(
        x, z, means, orientations, shape, [&](Index k) { return z.column(k).segment(0, p); },
        workspace.segment(0, p), workspace, update, total);
  } else {
    // Means and totals only; the slices stay 0.
    for (Index k = 0; k < G; ++k) {
      const double component_total = principal_axes::weighted_mean(x, z.column(k), means.column(k));
      total += component_total;
      update.component_total(k, component_total);
      const MatrixView<double> slice = orientations.component(k);
      for (Index j = 0; j < p; ++j) blas::fill(0.0, slice.column(j));
      if (decompose) status = principal_axes::kWorkspaceTooSmall;
    }
  }
  // Means and proportions are already filled for all components here, even when the workspace was
  // too small.
  if (status != 0) return {status, false, 0.0, 0.0};
  double volume = 0.0;
  const PooledShape pooled = normalize_pooled(shape, total, threshold, volume);
  if (pooled.zero_entry) return {0, true, 0.0, 0.0};
  // A geometric mean at or below the threshold is not turned into a failure; it is returned for
  // the caller to judge, with shape left as sums.
  return {0, true, pooled.geometric_mean, volume};
}

// Copies the shape so that the parameters survive the conversion. The returned view is the front
// of the work array and is valid only until that is reused.
template <engine::Family kFit>
VectorView<double> Model<kFit>::standard_deviations(Index p) noexcept {
  const VectorView<double> deviations = work_.work.segment(0, p);
  blas::copy(parameters_.shape, deviations);
  diagonal::to_standard_deviations(deviations, parameters_.volume);
  return deviations;
}

// A zero or negative length yields an empty view. The view starts at the same entry as the
// deviations, so the two cannot be in use together.
template <engine::Family kFit>
VectorView<double> Model<kFit>::decomposition_workspace() const noexcept {
  const Index length = work_.decomposition_workspace;
  return work_.work.segment(0, length > 0 ? length : 0);
}

template <engine::Family kFit>
void Model<kFit>::write_log_densities(const engine::FitData& data, MatrixView<double> z) noexcept {
  const Index p = data.variables();
  const VectorView<double> deviations = standard_deviations(p);
  // Work must hold at least 2p entries: deviations first, then the centred row. The singular
  // values can serve as scratch because the M-step has already added them to shape.
  write_fit_densities(data.x, parameters_.means, parameters_.volume, deviations,
                      parameters_.orientations, z, work_.work.segment(p, p), work_.singular_values);
}

template <engine::Family kFit>
engine::StepStatus Model<kFit>::m_step(const engine::FitData& data, MatrixView<double> z,
                                       engine::ProportionUpdate& update) noexcept {
  const Index p = data.variables(), G = data.components;
  blas::fill(0.0, parameters_.shape);
  double total = 0.0;
  // One vector of singular values serves all components, since it is added to shape before the
  // next decomposition. Unlike in the free m_step, the memberships in z survive.
  decomposition_status_ = pool_eigenvalues(
      data.x, z, parameters_.means, parameters_.orientations, parameters_.shape,
      [&](Index) { return work_.singular_values; }, work_.work.segment(0, p),
      decomposition_workspace(), update, total);
  if (decomposition_status_ != 0) return engine::StepStatus::Failed;
  if constexpr (kFit == engine::Family::Me) {
    if (data.has_noise) {
      // The noise update stands after the decompositions: a failed one leaves pro(K) and the
      // noise column as they were.
      update.take_noise_proportion(z, G);
      engine::fill_noise_column(data, z);
    }
  }
  // N: n without noise; with noise only the Gaussian components' memberships.
  const double divisor = data.has_noise ? total : double(data.observations());
  const PooledShape pooled =
      normalize_pooled(parameters_.shape, divisor, data.singularity_threshold, parameters_.volume);
  // Both degenerate cases end as Failed with a decomposition status of 0, which separates them
  // from a failed decomposition.
  return pooled.normalized ? engine::StepStatus::Ok : engine::StepStatus::Failed;
}

template <engine::Family kFit>
bool Model<kFit>::is_singular(const engine::FitData& data) noexcept {
  const double threshold = data.singularity_threshold;
  const Index p = data.variables();
  if constexpr (kFit == engine::Family::Me) {
    if (!(threshold < principal_axes::smallest_value(parameters_.shape))) return true;
    if (!(threshold < parameters_.volume)) return true;
    // Not implied by the two tests above: with threshold 0.01, smallest shape entry 0.02 and
    // volume 0.04, both pass, yet the deviation is about 0.028, below 0.1.
    return !(std::sqrt(threshold) < principal_axes::smallest_value(standard_deviations(p)));
  } else {
    const VectorView<double> deviations = standard_deviations(p);
    const double largest = kernels::absolute_range(deviations).largest;
    // Adding 1 keeps the divisor from vanishing and makes the test nearly absolute for small
    // deviations and relative for large ones: {1, 3} gives 0.25.
    const double ratio = principal_axes::smallest_value(deviations) / (1.0 + largest);
    return !(std::sqrt(threshold) < ratio);
  }
}

template <engine::Family kFit>
engine::StartUp Model<kFit>::start_up(const engine::FitData& data) noexcept {
  // Only an em fit with a nonzero input form derives its volume, shape and orientations here;
  // otherwise the parameters are left as they are.
  if (kFit == engine::Family::Me || input_form_ == 0) return {};
  const Index p = parameters_.shape.size();
  blas::fill(0.0, parameters_.shape);
  const VectorView<double> sigma = work_.singular_values;
  for (Index k = 0; k < parameters_.orientations.count(); ++k) {
    const MatrixView<double> slice = parameters_.orientations.component(k);
    // Form 1 means that the slices already hold upper triangular factors; with other nonzero forms
    // they are factored first. A failed factorization returns at once with code 0, leaving shape
    // partly summed.
    if (input_form_ != 1 && blas::potrf(blas::Triangle::Upper, slice) != 0) return {false, 0};
    // dgesvd reads the whole slice: after dpotrf (or in a caller's factor) the strictly lower
    // triangle is not part of the factor.
    ellipsoidal::clear_strictly_lower_triangle(slice);
    const int info = principal_axes::decompose(slice, sigma, decomposition_workspace());
    if (info != 0) return {false, info};
    for (Index j = 0; j < p; ++j) parameters_.shape[j] = parameters_.shape[j] + sigma[j] * sigma[j];
  }
  // Uses the caller's threshold rather than the one in data, and always the number of observations
  // as divisor.
  const PooledShape pooled = normalize_pooled(parameters_.shape, double(data.observations()),
                                              caller_threshold_, parameters_.volume);
  return {pooled.normalized, 0};
}

// The member templates are defined in this source file, so other translation units can link only
// against the families instantiated here.
template class Model<engine::Family::Em>;
template class Model<engine::Family::Me>;

}  // namespace zelvar::models::eev
