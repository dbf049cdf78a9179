#include "models/vev.h"

#include <cmath>

#include "frame/blas.h"
#include "frame/constants.h"
#include "kernels/elementary.h"
#include "kernels/rotated_density.h"
#include "kernels/scatter_factor.h"
#include "kernels/volume_shape.h"
#include "models/diagonal.h"
#include "models/ellipsoidal.h"
#include "models/principal_axes.h"

namespace zelvar::models::vev {

namespace {

using kernels::AxesFailure;
using kernels::pool_table;
using principal_axes::smallest_value;

double clamp(double value) { return value > 0.0 ? value : 0.0; }

/// z(i,k) := (q / lambda_k + (log lambda_k + LOG_2PI) p) (-0.5), q from the rotation divided
/// by the square roots of the shape.
void write_component_densities(MatrixView<const double> x, MatrixView<const double> means,
                               VectorView<const double> volumes, VectorView<const double> roots,
                               MatrixStack<const double> orientations, MatrixView<double> z,
                               VectorView<double> centred, VectorView<double> rotated) noexcept {
  const double variables = double(x.cols());
  for (Index k = 0; k < means.cols(); ++k) {
    const VectorView<double> column = z.column(k);
    kernels::scaled_rotated_squared_distances(x, means.column(k), orientations.component(k), roots,
                                              column, centred, rotated);
    const double volume = volumes[k];
    const double constant = (kernels::log(volume) + kLog2Pi) * variables;
    for (Index i = 0; i < column.size(); ++i) column[i] = (column[i] / volume + constant) * (-0.5);
  }
}

/// The den/es test: e < every lambda_k and e < every a_j (e itself, not its root).
bool parameters_pass(VectorView<const double> volumes, VectorView<const double> shape,
                     double e) noexcept {
  return e < smallest_value(volumes) && e < smallest_value(shape);
}

/// Per component k: means and n_k (held in totals(k)); while `decompose(k)` allows, the slice
/// is cleared, the weighted scatter factor formed and decomposed with S = eigenvalues(.,k),
/// which is squared in place on success. Returns the status (a later failure replaces an
/// earlier one).
template <class Decompose>
int tabulate_eigenvalues(MatrixView<const double> x, MatrixView<const double> z,
                         MatrixView<double> means, MatrixStack<double> orientations,
                         VectorView<double> totals, MatrixView<double> eigenvalues,
                         VectorView<double> work, Index workspace_length,
                         Decompose decompose) noexcept {
  const Index p = x.cols();
  const VectorView<double> workspace = work.segment(0, workspace_length > 0 ? workspace_length : 0);
  int status = 0;
  for (Index k = 0; k < means.cols(); ++k) {
    const MatrixView<double> slice = orientations.component(k);
    for (Index j = 0; j < p; ++j) blas::fill(0.0, slice.column(j));
    if (!decompose(k, status)) {
      totals[k] = principal_axes::weighted_mean(x, z.column(k), means.column(k));
      continue;
    }
    totals[k] = kernels::weighted_scatter_factor(x, z.column(k), means.column(k), slice,
                                                 work.segment(0, p));
    const VectorView<double> sigma = eigenvalues.column(k);
    const int info = principal_axes::decompose(slice, sigma, workspace);
    if (info != 0) {
      status = info;
      continue;
    }
    for (Index j = 0; j < p; ++j) sigma[j] = sigma[j] * sigma[j];
  }
  return status;
}

/// sv(j,0) := sqrt(a_j).
VectorView<double> shape_roots(VectorView<const double> shape,
                               MatrixView<double> singular_values) noexcept {
  const VectorView<double> roots = singular_values.column(0);
  for (Index j = 0; j < shape.size(); ++j) roots[j] = std::sqrt(shape[j]);
  return roots;
}

}  // namespace

double log_densities(MatrixView<const double> x, MatrixView<const double> means,
                     VectorView<const double> volumes, VectorView<double> shape,
                     MatrixStack<const double> orientations, VectorView<double> projection,
                     VectorView<double> centred, double threshold, MatrixView<double> z) noexcept {
  const double e = clamp(threshold);
  if (!parameters_pass(volumes, shape, e)) return kBig;
  const double smallest_shape = smallest_value(shape);
  diagonal::to_square_roots(shape);
  write_component_densities(x, means, volumes, shape, orientations, z, centred, projection);
  return engine::log_density_result(smallest_shape, z);
}

double e_step(MatrixView<const double> x, MatrixView<const double> means,
              VectorView<const double> volumes, VectorView<double> shape,
              MatrixStack<const double> orientations, VectorView<const double> proportions,
              double noise_density, VectorView<double> projection, VectorView<double> centred,
              double threshold, MatrixView<double> z) noexcept {
  if (!parameters_pass(volumes, shape, clamp(threshold))) return kBig;
  diagonal::to_square_roots(shape);
  const Index G = means.cols();
  write_component_densities(x, means, volumes, shape, orientations, z.block(0, 0, z.rows(), G),
                            centred, projection);
  return diagonal::close_e_step(noise_density, proportions, z);
}

int m_step(MatrixView<const double> x, MatrixView<double> z, VectorView<double> work,
           Index workspace_length, MStepSlots& slots, Parameters parameters,
           VectorView<double> proportions) noexcept {
  const Index n = x.rows(), p = x.cols(), G = parameters.means.cols();
  const double threshold = clamp(slots.threshold);
  const double tolerance = clamp(slots.inner_tolerance);
  const double observations = double(n);
  const auto finalize = [&] {
    for (Index k = 0; k < G; ++k) proportions[k] = proportions[k] / observations;
  };
  blas::fill(0.0, parameters.shape);
  // With n < p the table would overrun the columns of z, and with lwork <= 0 nothing may be
  // decomposed: no component enters the table, the shape stays 0.
  const bool decomposes = n >= p && workspace_length > 0;
  const MatrixView<double> eigenvalues{z.data(), decomposes ? p : 0, G, n};
  const int status =
      tabulate_eigenvalues(x, z, parameters.means, parameters.orientations, proportions,
                           eigenvalues, work, workspace_length, [&](Index, int status_so_far) {
                             // After a failure the caller's lwork counts as 0: no later component
                             // is decomposed.
                             return decomposes && status_so_far == 0;
                           });
  if (status != 0) {
    finalize();
    slots = {-1, -1.0, -1.0};
    return status;
  }
  double d = 0.0;
  if (!decomposes || !pool_table(eigenvalues, parameters.shape, d)) {
    finalize();
    slots = {-1, -1.0, 0.0};
    return 0;
  }
  blas::fill(d / observations, parameters.volumes);
  if (!(threshold < d)) {
    finalize();
    slots = {-1, -1.0, d};
    return 0;
  }
  blas::scal(1.0 / d, parameters.shape);
  kernels::AxesState inner;
  inner.smallest = d;
  const kernels::AxesOutcome outcome = kernels::alternate_principal_axes(
      eigenvalues, proportions, slots.inner_limit, tolerance, threshold, parameters.volumes,
      parameters.shape, work.segment(0, p + G), inner);
  finalize();
  const int count = static_cast<int>(inner.count);
  switch (outcome.failure) {
    case AxesFailure::None:
      slots = {count, inner.change, inner.smallest};
      break;
    case AxesFailure::Volume:
    case AxesFailure::ZeroShape:
    case AxesFailure::GeometricMean:
      slots = {count, inner.change, outcome.failed_value};
      break;
  }
  return 0;
}

template <engine::Family kFit>
void Model<kFit>::write_log_densities(const engine::FitData& data, MatrixView<double> z) noexcept {
  const Index p = data.variables();
  const VectorView<double> roots = shape_roots(parameters_.shape, work_.singular_values);
  write_component_densities(data.x, parameters_.means, parameters_.volumes, roots,
                            parameters_.orientations, z, work_.work.segment(p, p),
                            work_.work.segment(0, p));
}

template <engine::Family kFit>
void Model<kFit>::report_totals(const engine::ProportionUpdate& update) const noexcept {
  for (Index k = 0; k < parameters_.volumes.size(); ++k) update.component_total(k, proportions_[k]);
}

template <engine::Family kFit>
engine::StepStatus Model<kFit>::fail(const engine::FitData& data, MatrixView<double> z,
                                     const engine::ProportionUpdate& update,
                                     engine::StepStatus status) noexcept {
  report_totals(update);
  // The control refills the noise column only after a successful ME M-step.
  if constexpr (kFit == engine::Family::Me) engine::fill_noise_column(data, z);
  return status;
}

template <engine::Family kFit>
engine::StepStatus Model<kFit>::m_step(const engine::FitData& data, MatrixView<double> z,
                                       engine::ProportionUpdate& update) noexcept {
  constexpr bool kMe = kFit == engine::Family::Me;
  const Index n = data.observations(), p = data.variables(), G = data.components;
  const VectorView<double> totals = proportions_.segment(0, G);
  // Me: the table lives in rows 0..p-1 of the Gaussian columns of z, which exist only when
  // n >= p; otherwise nothing is decomposed and the start-up fails below.
  const bool table_fits = !kMe || n >= p;
  const MatrixView<double> eigenvalues =
      kMe ? MatrixView<double>{z.data(), table_fits ? p : 0, G, n} : work_.singular_values;
  const int status = tabulate_eigenvalues(
      data.x, z, parameters_.means, parameters_.orientations, totals, eigenvalues, work_.work,
      work_.decomposition_workspace, [&](Index, int) { return table_fits; });
  if (status != 0) {
    // Me: the decomposition stands for the start-up step emvev_'s conversion makes.
    decomposition_status_ = status;
    start_up_failed_ = kMe;
    return fail(data, z, update,
                kMe ? engine::StepStatus::StartUpFailed : engine::StepStatus::Failed);
  }
  if constexpr (kMe) {
    if (first_m_step_) {
      first_m_step_ = false;
      double d = 0.0;
      if (!table_fits || !pool_table(eigenvalues, parameters_.shape, d) ||
          !(data.singularity_threshold < d)) {
        start_up_failed_ = true;
        return fail(data, z, update, engine::StepStatus::StartUpFailed);
      }
      double gaussian_total = 0.0;
      for (Index k = 0; k < G; ++k) gaussian_total += totals[k];
      const double divisor = data.has_noise ? gaussian_total : double(n);
      blas::fill(d / divisor, parameters_.volumes);
      blas::scal(1.0 / d, parameters_.shape);
    }
    inner_change_ = 0.0;
  }
  kernels::AxesState inner{0, inner_change_, kBig};
  const kernels::AxesOutcome outcome = kernels::alternate_principal_axes(
      eigenvalues, totals, inner_limit_, inner_tolerance_, data.singularity_threshold,
      parameters_.volumes, parameters_.shape, work_.work.segment(0, p + G), inner);
  inner_change_ = inner.change;
  if (inner.count > most_passes_) most_passes_ = inner.count;
  if (outcome.failure != AxesFailure::None) {
    return fail(data, z, update, engine::StepStatus::InnerFailed);
  }
  report_totals(update);
  return engine::StepStatus::Ok;
}

template <engine::Family kFit>
bool Model<kFit>::is_singular(const engine::FitData& data) noexcept {
  const double threshold = data.singularity_threshold;
  const double smallest_volume = smallest_value(parameters_.volumes);
  const bool volumes_pass = threshold < smallest_volume;
  const bool shape_passes = threshold < smallest_value(parameters_.shape);
  if constexpr (kFit == engine::Family::Em) {
    if (!shape_passes) return true;
    if (!volumes_pass) {
      // emvev_'s volume test tells the caller the failing volume through work(1).
      work_.work[0] = -smallest_volume;
      return true;
    }
  } else {
    if (!volumes_pass || !shape_passes) return true;
  }
  const VectorView<double> roots = shape_roots(parameters_.shape, work_.singular_values);
  return !(std::sqrt(threshold) < smallest_value(roots));
}

template <engine::Family kFit>
engine::StartUp Model<kFit>::start_up(const engine::FitData&) noexcept {
  if (kFit == engine::Family::Me || input_form_ == 0) return {};
  const Index p = parameters_.shape.size();
  const Index length = work_.decomposition_workspace;
  const VectorView<double> workspace = work_.work.segment(0, length > 0 ? length : 0);
  const VectorView<double> sigma = work_.singular_values.column(0);
  blas::fill(0.0, parameters_.shape);
  conversion_failed_ = true;
  for (Index k = 0; k < parameters_.orientations.count(); ++k) {
    const MatrixView<double> slice = parameters_.orientations.component(k);
    if (input_form_ != 1) {
      const int info = blas::potrf(blas::Triangle::Upper, slice);
      if (info != 0) return {false, info};
    }
    // dgesvd reads the whole slice: the strictly lower triangle is not part of a factor.
    ellipsoidal::clear_strictly_lower_triangle(slice);
    const int info = principal_axes::decompose(slice, sigma, workspace);
    if (info != 0) return {false, info};
    double sum_of_logs = 0.0;
    for (Index j = 0; j < p; ++j) {
      parameters_.shape[j] = parameters_.shape[j] + sigma[j] * sigma[j];
      sum_of_logs += kernels::log(sigma[j]);
    }
    // det(R'R)^(1/p) = exp((2/p) sum_j log sigma_j): the squared singular values are the
    // eigenvalues of the slice's matrix.
    parameters_.volumes[k] = diagonal::smallest_magnitude(sigma) == 0.0
                                 ? 0.0
                                 : kernels::exp(2.0 / double(p) * sum_of_logs);
  }
  if (diagonal::smallest_magnitude(parameters_.shape) == 0.0) return {false, 0};
  const double d = diagonal::geometric_mean(parameters_.shape);
  if (d <= caller_threshold_) return {false, 0};
  blas::scal(1.0 / d, parameters_.shape);
  conversion_failed_ = false;
  return {};
}

template <engine::Family kFit>
engine::InnerReport Model<kFit>::inner_report() const noexcept {
  if (conversion_failed_) return {-1, kBig};
  if (start_up_failed_) return {-1, inner_change_};
  return {most_passes_, inner_change_};
}

template class Model<engine::Family::Em>;
template class Model<engine::Family::Me>;

}  // namespace zelvar::models::vev
