#include "models/eei_vvi.h"

#include <cmath>
#include <optional>

#include "frame/blas.h"
#include "frame/constants.h"
#include "kernels/tuning.h"

namespace zelvar::models {

namespace {

using diagonal::Memberships;
using engine::FitData;
using engine::ProportionUpdate;
using engine::StepStatus;

// ---------------------------------------------------------------------------------------------
// EEI
// ---------------------------------------------------------------------------------------------

/// The den/es test of EEI with the transform between its halves. Returns the smallest standard
/// deviation when the call goes on, nothing when it fails (shape untouched if the volume did).
std::optional<double> eei_checked_deviations(double volume, VectorView<double> shape,
                                             double threshold) {
  if (!(volume > threshold)) return std::nullopt;
  diagonal::to_standard_deviations(shape, volume);
  const double smallest = diagonal::smallest_magnitude(shape);
  if (!(smallest > std::sqrt(threshold))) return std::nullopt;
  return smallest;
}

void eei_write_log_densities(MatrixView<const double> x, MatrixView<const double> means,
                             double volume, VectorView<const double> deviations,
                             MatrixView<double> z) {
  diagonal::log_densities_from_deviations(
      x, means,
      MatrixView<const double>{deviations.data(), deviations.size(), 1, deviations.size()},
      VectorView<const double>{&volume, means.cols(), 0}, z.block(0, 0, z.rows(), means.cols()));
}

/// Steps shared by every EEI M-step: means, proportions through `update`, and the pooled
/// weighted sums of squares W(j) = sum_k sum_i ((x(i,j) - mu(j,k)) sqrt(z(i,k)))^2 in shape.
/// Returns the total Gaussian membership n_1 + ... + n_G.
double eei_means_and_sums(MatrixView<const double> x, MatrixView<double> z, Memberships use,
                          MatrixView<double> means, VectorView<double> shape,
                          const ProportionUpdate& update) {
  const Index n = x.rows(), p = x.cols(), components = means.cols();
  double total = 0.0;
  diagonal::accumulate_means(x, z.block(0, 0, n, components), use, means,
                             [&](Index k, double membership) {
                               total += membership;
                               update.component_total(k, membership);
                             });
  blas::fill(0.0, shape);
  if (p > kernels::kMaxBlockedVariables) {
    // Above kMaxBlockedVariables W(j) is the sum over k of each component's own sum over i,
    // all formed in one pass over x: the same terms, summed in another order (the sums are of
    // nonnegative terms, so the two orders agree to the recurrences' rounding, n G u relative).
    diagonal::add_pooled_weighted_squares(x, means, z.block(0, 0, n, components), use, shape);
    return total;
  }
  // W(j) is one running sum over k, then i: component by component, each continuing from the
  // sums of the ones before.
  const MatrixView<double> sums{shape.data(), p, 1, p};
  for (Index k = 0; k < components; ++k) {
    diagonal::add_weighted_squares(x, means.block(0, k, p, 1), z.block(0, k, n, 1), use, sums);
  }
  return total;
}

// ---------------------------------------------------------------------------------------------
// VVI
// ---------------------------------------------------------------------------------------------

/// The den/es test of VVI: every column becomes standard deviations before any test. Returns
/// the smallest volume when the call goes on, nothing when it fails.
std::optional<double> vvi_checked_deviations(VectorView<const double> volumes,
                                             MatrixView<double> shapes, double threshold) {
  for (Index k = 0; k < shapes.cols(); ++k) {
    diagonal::to_standard_deviations(shapes.column(k), volumes[k]);
  }
  for (Index k = 0; k < shapes.cols(); ++k) {
    if (!diagonal::deviations_exceed(shapes.column(k), threshold)) return std::nullopt;
  }
  const double smallest_volume = diagonal::smallest_magnitude(volumes);
  if (!(smallest_volume > threshold)) return std::nullopt;
  return smallest_volume;
}

void vvi_write_log_densities(MatrixView<const double> x, MatrixView<const double> means,
                             VectorView<const double> volumes, MatrixView<const double> deviations,
                             MatrixView<double> z) {
  diagonal::log_densities_from_deviations(x, means, deviations, volumes,
                                          z.block(0, 0, z.rows(), means.cols()));
}

/// Steps shared by every VVI M-step: means, per-component sums of squares W(.,k) in shapes,
/// their normalization with `threshold`, volumes g_k / n_k (0 for a component with a zero
/// sum) and proportions through `update`. Returns the smallest sum or geometric mean met.
double vvi_means_and_shapes(MatrixView<const double> x, MatrixView<double> z, Memberships use,
                            double threshold, MatrixView<double> means, VectorView<double> volumes,
                            MatrixView<double> shapes, const ProportionUpdate& update) {
  const Index components = means.cols();
  const Index n = x.rows();
  // volumes(k) holds n_k until the volume itself is formed: no work space is needed, and the
  // proportions may not hold it (they stay equal in some fits).
  const MatrixView<double> memberships = z.block(0, 0, n, components);
  diagonal::accumulate_means(x, memberships, use, means, volumes);
  for (Index k = 0; k < components; ++k) blas::fill(0.0, shapes.column(k));
  diagonal::add_weighted_squares(x, means, memberships, use, shapes);
  double smallest = kBig;
  for (Index k = 0; k < components; ++k) {
    const double membership = volumes[k];
    const diagonal::ComponentShape found =
        diagonal::normalize_component_shape(shapes.column(k), threshold, smallest);
    volumes[k] = found.has_zero_sum ? 0.0 : found.geometric_mean / membership;
    update.component_total(k, membership);
  }
  return smallest;
}

}  // namespace

namespace eei {

double log_densities(MatrixView<const double> x, MatrixView<const double> means, double volume,
                     VectorView<double> shape, double eps, MatrixView<double> z) noexcept {
  const std::optional<double> smallest =
      eei_checked_deviations(volume, shape, diagonal::clamp_threshold(eps));
  if (!smallest) return kBig;
  eei_write_log_densities(x, means, volume, shape, z);
  return engine::log_density_result(*smallest * *smallest, z);
}

double e_step(MatrixView<const double> x, MatrixView<const double> means, double volume,
              VectorView<double> shape, VectorView<const double> proportions, double noise_density,
              double eps, MatrixView<double> z) noexcept {
  if (!eei_checked_deviations(volume, shape, diagonal::clamp_threshold(eps))) return kBig;
  eei_write_log_densities(x, means, volume, shape, z);
  return diagonal::close_e_step(noise_density, proportions, z);
}

diagonal::CommonVolumeStep m_step(MatrixView<const double> x, MatrixView<double> z, double eps,
                                  MatrixView<double> means, VectorView<double> shape,
                                  VectorView<double> proportions) noexcept {
  const ProportionUpdate update{proportions, x.rows(), true};
  const double total = eei_means_and_sums(x, z, Memberships::ReplaceByRoots, means, shape, update);
  if (diagonal::smallest_magnitude(shape) == 0.0) return {0.0, 0.0};
  const double mean = diagonal::geometric_mean(shape);
  if (eps < mean) blas::scal(1.0 / mean, shape);
  return {mean / total, mean};
}

template <engine::Family kFit>
void Model<kFit>::write_log_densities(const FitData& data, MatrixView<double> z) const noexcept {
  const Index p = data.variables();
  diagonal::log_densities_from_shapes(data.x, means_,
                                      MatrixView<const double>{shape_.data(), p, 1, p},
                                      VectorView<const double>{&volume_, data.components, 0},
                                      z.block(0, 0, data.observations(), data.components));
}

template <engine::Family kFit>
StepStatus Model<kFit>::m_step(const FitData& data, MatrixView<double> z,
                               ProportionUpdate& update) noexcept {
  const double total =
      eei_means_and_sums(data.x, z, diagonal::memberships_of(kFit), means_, shape_, update);
  // Degeneracy, first half: a variable constant within every component.
  if (diagonal::smallest_magnitude(shape_) == 0.0) {
    volume_ = 0.0;
    return StepStatus::Degenerate;
  }
  // The me fit's noise update (pro(K) from column G, then the column refilled) stands here,
  // between the two halves of the test: a zero-sum failure leaves both as they were.
  if constexpr (kFit == engine::Family::Me) {
    if (data.has_noise) update.take_noise_proportion(z, data.components);
    engine::fill_noise_column(data, z);
  }
  const double mean = diagonal::geometric_mean(shape_);
  volume_ = mean / (data.has_noise ? total : double(data.observations()));
  // Degeneracy, second half: `!(eps < g)`, so a NaN mean fails too; shape keeps the sums.
  if (!(data.singularity_threshold < mean)) return StepStatus::Degenerate;
  blas::scal(1.0 / mean, shape_);
  return StepStatus::Ok;
}

template <engine::Family kFit>
bool Model<kFit>::is_singular(const FitData& data) const noexcept {
  const double threshold = data.singularity_threshold;
  return !(threshold < volume_ && threshold < diagonal::smallest_magnitude(shape_));
}

template class Model<engine::Family::Em>;
template class Model<engine::Family::Me>;

}  // namespace eei

namespace vvi {

double log_densities(MatrixView<const double> x, MatrixView<const double> means,
                     VectorView<const double> volumes, MatrixView<double> shapes, double eps,
                     MatrixView<double> z) noexcept {
  const std::optional<double> smallest_volume =
      vvi_checked_deviations(volumes, shapes, diagonal::clamp_threshold(eps));
  if (!smallest_volume) return kBig;
  vvi_write_log_densities(x, means, volumes, shapes, z);
  return engine::log_density_result(*smallest_volume, z);
}

double e_step(MatrixView<const double> x, MatrixView<const double> means,
              VectorView<const double> volumes, MatrixView<double> shapes,
              VectorView<const double> proportions, double noise_density, double eps,
              MatrixView<double> z) noexcept {
  if (!vvi_checked_deviations(volumes, shapes, diagonal::clamp_threshold(eps))) return kBig;
  vvi_write_log_densities(x, means, volumes, shapes, z);
  return diagonal::close_e_step(noise_density, proportions, z);
}

double m_step(MatrixView<const double> x, MatrixView<double> z, double eps,
              MatrixView<double> means, VectorView<double> volumes, MatrixView<double> shapes,
              VectorView<double> proportions) noexcept {
  const ProportionUpdate update{proportions, x.rows(), true};
  return vvi_means_and_shapes(x, z, Memberships::ReplaceByRoots, eps, means, volumes, shapes,
                              update);
}

template <engine::Family kFit>
void Model<kFit>::write_log_densities(const FitData& data, MatrixView<double> z) const noexcept {
  diagonal::log_densities_from_shapes(data.x, means_, shapes_, volumes_,
                                      z.block(0, 0, data.observations(), data.components));
}

template <engine::Family kFit>
StepStatus Model<kFit>::m_step(const FitData& data, MatrixView<double> z,
                               const ProportionUpdate& update) noexcept {
  const double smallest =
      vvi_means_and_shapes(data.x, z, diagonal::memberships_of(kFit), data.singularity_threshold,
                           means_, volumes_, shapes_, update);
  // The me fit refills the noise column before the degeneracy test.
  if constexpr (kFit == engine::Family::Me) engine::fill_noise_column(data, z);
  // `!(eps < m)`: a NaN minimum counts as degenerate.
  return data.singularity_threshold < smallest ? StepStatus::Ok : StepStatus::Degenerate;
}

template <engine::Family kFit>
bool Model<kFit>::is_singular(const FitData& data) const noexcept {
  const double threshold = data.singularity_threshold;
  if (!(threshold < diagonal::smallest_magnitude(volumes_))) return true;
  for (Index k = 0; k < shapes_.cols(); ++k) {
    if (!(threshold < diagonal::smallest_magnitude(shapes_.column(k)))) return true;
  }
  return false;
}

template class Model<engine::Family::Em>;
template class Model<engine::Family::Me>;

}  // namespace vvi

}  // namespace zelvar::models
