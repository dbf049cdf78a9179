#include "models/evi.h"

#include <cmath>

#include "frame/constants.h"

namespace zelvar::models::evi {

namespace {

using diagonal::Fit;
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
  const double log_volume = std::log(volume);
  for (Index k = 0; k < means.cols(); ++k) {
    diagonal::log_densities_from_deviations(x, means.column(k), deviations.column(k), 1.0,
                                            log_volume, z.column(k));
  }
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
  const Index components = means.cols(), variables = means.rows();
  Sums sums{0.0, 0.0, kBig};
  for (Index k = 0; k < components; ++k) {
    const double membership = diagonal::accumulate_mean(x, z.column(k), use, means.column(k));
    sums.total += membership;
    update.component_total(k, membership);
  }
  for (Index j = 0; j < variables; ++j) {
    for (Index k = 0; k < components; ++k) {
      shapes(j, k) =
          diagonal::add_weighted_squares(x.column(j), means(j, k), z.column(k), use, 0.0);
    }
  }
  for (Index k = 0; k < components; ++k) {
    const diagonal::ComponentShape found =
        diagonal::normalize_component_shape(shapes.column(k), threshold, sums.smallest);
    if (!found.has_zero_sum) sums.sum_of_means += found.geometric_mean;
  }
  return sums;
}

class EviModel {
 public:
  EviModel(MatrixView<double> means, double& volume, MatrixView<double> shapes, Fit fit)
      : means_(means), volume_(volume), shapes_(shapes), fit_(fit) {}

  void write_log_densities(const FitData& data, MatrixView<double> z) const {
    const double log_volume = std::log(volume_);
    for (Index k = 0; k < data.components; ++k) {
      diagonal::log_densities_from_shape(data.x, means_.column(k), shapes_.column(k), volume_,
                                         log_volume, z.column(k));
    }
  }

  StepStatus m_step(const FitData& data, MatrixView<double> z, const ProportionUpdate& update) {
    const Sums sums = means_and_shapes(data.x, z, diagonal::memberships_of(fit_),
                                       data.singularity_threshold, means_, shapes_, update);
    volume_ = sums.sum_of_means / (data.has_noise ? sums.total : double(data.observations()));
    // The me fit refills the noise column before the degeneracy test.
    if (fit_ == Fit::Me) engine::fill_noise_column(data, z);
    // `!(eps < m)`: a NaN minimum counts as degenerate.
    if (!(data.singularity_threshold < sums.smallest)) {
      // Only the em fit marks the failed volume; the me fit returns the computed one.
      if (fit_ == Fit::Em) volume_ = 0.0;
      return StepStatus::Degenerate;
    }
    return StepStatus::Ok;
  }

  bool is_singular(const FitData& data) const {
    const double threshold = data.singularity_threshold;
    if (!(threshold < volume_)) return true;
    for (Index k = 0; k < shapes_.cols(); ++k) {
      if (!(threshold < diagonal::smallest_magnitude(shapes_.column(k)))) return true;
    }
    return false;
  }

 private:
  MatrixView<double> means_;
  double& volume_;
  MatrixView<double> shapes_;
  Fit fit_;
};

}  // namespace

double log_densities(MatrixView<const double> x, MatrixView<const double> means, double volume,
                     MatrixView<double> shapes, double eps, MatrixView<double> z) noexcept {
  const double threshold = diagonal::clamp_threshold(eps);
  if (!checked_deviations(volume, shapes, threshold)) return kBig;
  write_deviation_log_densities(x, means, volume, shapes, z);
  return threshold;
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

void fit_em(MatrixView<const double> x, Index components, bool equal_proportions,
            double noise_density, MatrixView<double> means, double& volume,
            MatrixView<double> shapes, VectorView<double> proportions, MatrixView<double> z,
            engine::IterationSlots slots, const engine::EmChoices& choices) noexcept {
  const FitData data =
      engine::make_fit_data(x, components, equal_proportions, noise_density, *slots.eps);
  EviModel model{means, volume, shapes, Fit::Em};
  engine::run_em(model, data, z, proportions, slots, choices);
}

void fit_me(MatrixView<const double> x, Index components, bool equal_proportions,
            double noise_density, MatrixView<double> z, MatrixView<double> means, double& volume,
            MatrixView<double> shapes, VectorView<double> proportions, engine::IterationSlots slots,
            const engine::MeChoices& choices) noexcept {
  const FitData data =
      engine::make_fit_data(x, components, equal_proportions, noise_density, *slots.eps);
  EviModel model{means, volume, shapes, Fit::Me};
  engine::run_me(model, data, z, proportions, slots, choices);
}

}  // namespace zelvar::models::evi
