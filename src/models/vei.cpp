#include "models/vei.h"

#include <cassert>
#include <cmath>

#include "engine/iteration.h"
#include "frame/blas.h"
#include "frame/constants.h"
#include "kernels/volume_shape.h"
#include "models/diagonal.h"

namespace zelvar::models::vei {
namespace {

// A threshold test passes only when the tested value is strictly above the threshold; written
// as `value > threshold` so that a NaN fails.
bool passes(double value, double threshold) { return value > threshold; }

// `value > 0 ? value : 0`: a negative tolerance counts as 0, and so does a NaN.
double clamp_tolerance(double value) { return value > 0.0 ? value : 0.0; }

/// The tests of den and es: min |scale_k| > e, then min |shape_j| > e, e = max(threshold, 0).
struct ParameterTest {
  bool passed;
  double smallest_volume;
};
ParameterTest test_parameters(VectorView<const double> volumes, VectorView<const double> shape,
                              double threshold) {
  const double floor = diagonal::clamp_threshold(threshold);
  const double smallest_volume = diagonal::smallest_magnitude(volumes);
  if (!passes(smallest_volume, floor)) return {false, smallest_volume};
  return {passes(diagonal::smallest_magnitude(shape), floor), smallest_volume};
}

/// First half of every M-step: for each component k the mean mu_k = (sum_i z_ik x_i) * (1 / n_k),
/// n_k into totals(k), and
///   W_jk = sum_i (x_ij - mu_jk)^2 z_ik   about the new mean (centred, never E[x^2] - mu^2),
/// every sum from 0 over i in order; x is read twice for all components. The memberships are
/// read only; a noise column beyond G is not used.
void accumulate(MatrixView<const double> x, MatrixView<const double> z, MatrixView<double> means,
                VectorView<double> totals, MatrixView<double> sums_of_squares) {
  // The memberships are kept, so the const columns are never written through this view.
  const MatrixView<double> memberships{const_cast<double*>(z.data()), z.rows(), z.cols(),
                                       z.leading_dimension()};
  diagonal::accumulate_means(x, memberships, diagonal::Memberships::Keep, means, totals);
  for (Index k = 0; k < means.cols(); ++k) blas::fill(0.0, sums_of_squares.column(k));
  diagonal::add_weighted_deviation_squares(x, means, z, sums_of_squares);
}

/// Log densities of all G components in the em/me form, from the shape and the volumes.
void write_log_densities_from_shape(MatrixView<const double> x, MatrixView<const double> means,
                                    VectorView<const double> volumes,
                                    VectorView<const double> shape, MatrixView<double> z) {
  diagonal::log_densities_from_shapes(
      x, means, MatrixView<const double>{shape.data(), shape.size(), 1, shape.size()}, volumes, z);
}

/// The den/es form: shape holds square roots, and the volume divides the quadratic sum.
void write_log_densities_from_roots(MatrixView<const double> x, MatrixView<const double> means,
                                    VectorView<const double> volumes,
                                    VectorView<const double> roots, MatrixView<double> z) {
  diagonal::log_densities_from_roots(x, means, roots, volumes, z);
}

}  // namespace

double log_densities(MatrixView<const double> x, MatrixView<const double> means,
                     VectorView<const double> volumes, VectorView<double> shape, double threshold,
                     MatrixView<double> z) noexcept {
  const ParameterTest test = test_parameters(volumes, shape, threshold);
  if (!test.passed) return kBig;
  diagonal::to_square_roots(shape);
  write_log_densities_from_roots(x, means, volumes, shape, z);
  return engine::log_density_result(test.smallest_volume, z);
}

double e_step(MatrixView<const double> x, MatrixView<const double> means,
              VectorView<const double> volumes, VectorView<double> shape,
              VectorView<const double> proportions, double noise_density, double threshold,
              MatrixView<double> z) noexcept {
  const Index G = means.cols();
  assert(z.cols() == G + (noise_density > 0.0 ? 1 : 0));
  if (!test_parameters(volumes, shape, threshold).passed) return kBig;
  diagonal::to_square_roots(shape);
  write_log_densities_from_roots(x, means, volumes, shape, z.block(0, 0, z.rows(), G));
  return diagonal::close_e_step(noise_density, proportions, z);
}

void m_step(MatrixView<const double> x, MatrixView<const double> z, MStepSlots& slots,
            Parameters parameters, VectorView<double> proportions, Workspace work) noexcept {
  const Index n = x.rows(), p = x.cols(), G = z.cols();
  const double threshold = diagonal::clamp_threshold(slots.threshold);
  const double tolerance = clamp_tolerance(slots.inner_tolerance);
  const double observations = double(n);
  const MatrixView<const double> sums_of_squares = work.sums_of_squares;

  accumulate(x, z, parameters.means, proportions, work.sums_of_squares);
  const auto set_proportions = [&] {
    for (Index k = 0; k < G; ++k) proportions[k] = proportions[k] / observations;
  };

  // Start values: the pooled sums sum_k W_jk, the maximizer for equal volumes.
  for (Index j = 0; j < p; ++j) {
    double sum = 0.0;
    for (Index k = 0; k < G; ++k) sum += sums_of_squares(j, k);
    parameters.shape[j] = sum;
  }
  if (diagonal::smallest_magnitude(parameters.shape) == 0.0) {
    set_proportions();
    slots = {0, kBig, 0.0};
    return;
  }
  const double mean = diagonal::geometric_mean(parameters.shape);
  blas::fill(mean / observations, parameters.volumes);
  if (!passes(mean, threshold)) {
    set_proportions();
    slots = {0, kBig, mean};
    return;
  }
  blas::scal(1.0 / mean, parameters.shape);

  Index pass_count = 0;
  double change = kBig;
  const kernels::AlternationOutcome outcome = kernels::alternate_diagonal(
      sums_of_squares, proportions, slots.inner_limit, tolerance, threshold,
      kernels::ShapeSumTest::ExactZero, parameters.volumes, parameters.shape, work.previous_volumes,
      work.previous_shape, pass_count, change);
  if (outcome.failed) {
    set_proportions();
    slots = {static_cast<int>(pass_count), change, outcome.failed_value};
    return;
  }
  // The proportions come from the held values p n_k times 1/(p n), in that order.
  const double variables = double(p);
  const double reciprocal = 1.0 / (variables * observations);
  for (Index k = 0; k < G; ++k) proportions[k] = (variables * proportions[k]) * reciprocal;
  const double smallest_volume = diagonal::smallest_magnitude(parameters.volumes);
  const double smallest_shape = diagonal::smallest_magnitude(parameters.shape);
  slots = {static_cast<int>(pass_count), change,
           smallest_shape < smallest_volume ? smallest_shape : smallest_volume};
}

template <engine::Family kFit>
Model<kFit>::Model(Parameters parameters, VectorView<double> proportions, Workspace work,
                   int inner_limit, double inner_tolerance) noexcept
    : parameters_(parameters),
      proportions_(proportions),
      work_(work),
      inner_limit_(inner_limit > 0 ? inner_limit : 0),
      inner_tolerance_(clamp_tolerance(inner_tolerance)),
      last_change_(kBig) {}

template <engine::Family kFit>
engine::StartUp Model<kFit>::start_up(const engine::FitData&) noexcept {
  // The first inner iteration of an me fit starts from the identity: unit volumes and shape.
  if constexpr (kFit == engine::Family::Me) {
    blas::fill(1.0, parameters_.volumes);
    blas::fill(1.0, parameters_.shape);
  }
  return {};
}

template <engine::Family kFit>
void Model<kFit>::write_log_densities(const engine::FitData& data,
                                      MatrixView<double> z) const noexcept {
  write_log_densities_from_shape(data.x, parameters_.means, parameters_.volumes, parameters_.shape,
                                 z.block(0, 0, z.rows(), data.components));
}

/// Accumulation, then (limit > 0) the inner iteration warm-started from the current volumes and
/// shape. The totals n_k are held in the Gaussian proportions until they are reported to
/// `update`; with equal proportions the control overwrites them afterwards (which is why the
/// choices of both fits set equal_proportions_after_each_m_step).
template <engine::Family kFit>
engine::StepStatus Model<kFit>::m_step(const engine::FitData& data, MatrixView<double> z,
                                       const engine::ProportionUpdate& update) noexcept {
  const Index G = data.components;
  const VectorView<double> totals = proportions_.segment(0, G);
  accumulate(data.x, z.block(0, 0, z.rows(), G), parameters_.means, totals, work_.sums_of_squares);
  Index pass_count = 0;
  kernels::AlternationOutcome outcome{false, 0.0};
  if (inner_limit_ > 0) {
    outcome = kernels::alternate_diagonal(
        work_.sums_of_squares, totals, inner_limit_, inner_tolerance_, data.singularity_threshold,
        kernels::ShapeSumTest::Threshold, parameters_.volumes, parameters_.shape,
        work_.previous_volumes, work_.previous_shape, pass_count, last_change_);
  }
  if (pass_count > most_passes_) most_passes_ = pass_count;
  // The proportions are finalized on failure too, exactly as after a successful M-step.
  for (Index k = 0; k < G; ++k) update.component_total(k, totals[k]);
  if (!outcome.failed) return engine::StepStatus::Ok;
  // After a successful ME M-step the control refills the noise column; a failure exit must
  // leave it refilled as well.
  if constexpr (kFit == engine::Family::Me) engine::fill_noise_column(data, z);
  return engine::StepStatus::InnerFailed;
}

/// Singular unless eps < min |scale_k| and eps < min |shape_j| (NaN counts as singular).
template <engine::Family kFit>
bool Model<kFit>::is_singular(const engine::FitData& data) const noexcept {
  const double threshold = data.singularity_threshold;
  return !passes(diagonal::smallest_magnitude(parameters_.volumes), threshold) ||
         !passes(diagonal::smallest_magnitude(parameters_.shape), threshold);
}

template class Model<engine::Family::Em>;
template class Model<engine::Family::Me>;
static_assert(engine::MixtureModel<Model<engine::Family::Em>> &&
              engine::HasStartUp<Model<engine::Family::Me>> &&
              engine::HasInnerReport<Model<engine::Family::Em>>);

}  // namespace zelvar::models::vei
