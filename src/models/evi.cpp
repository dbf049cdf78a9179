#include "models/evi.h"

#include <cmath>

#include "frame/blas.h"
#include "frame/constants.h"

namespace zelvar::models::evi {

namespace {

using diagonal::Memberships;
using engine::FitData;
using engine::ProportionUpdate;
using engine::StepStatus;

/// The den/es test of EVI: the volume first (shapes untouched on failure), then column by
/// column the transform and its test, so that a failing column ends the call with the later
/// columns unchanged. True when the call goes on.
bool checked_deviations(double volume, MatrixView<double> shapes, double threshold) {
  if (!(volume > threshold)) return false;
  for (Index k = 0; k < shapes.cols(); ++k) {
    diagonal::to_standard_deviations(shapes.column(k), volume);
    if (!diagonal::deviations_exceed(shapes.column(k), threshold)) return false;
  }
  return true;
}

void write_deviation_log_densities(MatrixView<const double> x, MatrixView<const double> means,
                                   double volume, MatrixView<const double> deviations,
                                   MatrixView<double> z) {
  diagonal::log_densities_from_deviations(x, means, deviations,
                                          VectorView<const double>{&volume, means.cols(), 0},
                                          z.block(0, 0, z.rows(), means.cols()));
}

struct Sums {
  double total;         // n_1 + ... + n_G
  double sum_of_means;  // sum of g_k over the components without a zero sum
  double smallest;      // the smallest sum or geometric mean met
};

/// Steps shared by every EVI M-step: means, proportions through `update`, per-component sums
/// of squares in shapes and their normalization with `threshold`.
Sums means_and_shapes(MatrixView<const double> x, MatrixView<double> z, Memberships use,
                      double threshold, MatrixView<double> means, MatrixView<double> shapes,
                      const ProportionUpdate& update) {
  const Index n = x.rows(), components = means.cols();
  Sums sums{0.0, 0.0, kBig};
  const MatrixView<double> memberships = z.block(0, 0, n, components);
  diagonal::accumulate_means(x, memberships, use, means, [&](Index k, double membership) {
    sums.total += membership;
    update.component_total(k, membership);
  });
  for (Index k = 0; k < components; ++k) blas::fill(0.0, shapes.column(k));
  diagonal::add_weighted_squares(x, means, memberships, use, shapes);
  for (Index k = 0; k < components; ++k) {
    const diagonal::ComponentShape found =
        diagonal::normalize_component_shape(shapes.column(k), threshold, sums.smallest);
    if (!found.has_zero_sum) sums.sum_of_means += found.geometric_mean;
  }
  return sums;
}

}  // namespace

double log_densities(MatrixView<const double> x, MatrixView<const double> means, double volume,
                     MatrixView<double> shapes, double eps, MatrixView<double> z) noexcept {
  const double threshold = diagonal::clamp_threshold(eps);
  if (!checked_deviations(volume, shapes, threshold)) return kBig;
  write_deviation_log_densities(x, means, volume, shapes, z);
  return engine::log_density_result(threshold, z);
}

double e_step(MatrixView<const double> x, MatrixView<const double> means, double volume,
              MatrixView<double> shapes, VectorView<const double> proportions, double noise_density,
              double eps, MatrixView<double> z) noexcept {
  if (!checked_deviations(volume, shapes, diagonal::clamp_threshold(eps))) return kBig;
  write_deviation_log_densities(x, means, volume, shapes, z);
  return diagonal::close_e_step(noise_density, proportions, z);
}

diagonal::CommonVolumeStep m_step(MatrixView<const double> x, MatrixView<double> z, double eps,
                                  MatrixView<double> means, MatrixView<double> shapes,
                                  VectorView<double> proportions) noexcept {
  const ProportionUpdate update{proportions, x.rows(), true};
  const Sums sums = means_and_shapes(x, z, Memberships::ReplaceByRoots, eps, means, shapes, update);
  if (sums.smallest == 0.0) return {0.0, 0.0};
  return {sums.sum_of_means / sums.total, sums.smallest};
}

template <engine::Family kFit>
void Model<kFit>::write_log_densities(const FitData& data, MatrixView<double> z) const noexcept {
  diagonal::log_densities_from_shapes(data.x, means_, shapes_,
                                      VectorView<const double>{&volume_, data.components, 0},
                                      z.block(0, 0, data.observations(), data.components));
}

template <engine::Family kFit>
StepStatus Model<kFit>::m_step(const FitData& data, MatrixView<double> z,
                               const ProportionUpdate& update) noexcept {
  const Sums sums = means_and_shapes(data.x, z, diagonal::memberships_of(kFit),
                                     data.singularity_threshold, means_, shapes_, update);
  volume_ = sums.sum_of_means / (data.has_noise ? sums.total : double(data.observations()));
  // The me fit refills the noise column before the degeneracy test.
  if constexpr (kFit == engine::Family::Me) engine::fill_noise_column(data, z);
  // `!(eps < m)`: a NaN minimum counts as degenerate.
  if (!(data.singularity_threshold < sums.smallest)) {
    // Only the em fit marks the failed volume; the me fit returns the computed one.
    if constexpr (kFit == engine::Family::Em) volume_ = 0.0;
    return StepStatus::Degenerate;
  }
  return StepStatus::Ok;
}

template <engine::Family kFit>
bool Model<kFit>::is_singular(const FitData& data) const noexcept {
  const double threshold = data.singularity_threshold;
  if (!(threshold < volume_)) return true;
  for (Index k = 0; k < shapes_.cols(); ++k) {
    if (!(threshold < diagonal::smallest_magnitude(shapes_.column(k)))) return true;
  }
  return false;
}

template class Model<engine::Family::Em>;
template class Model<engine::Family::Me>;

}  // namespace zelvar::models::evi
