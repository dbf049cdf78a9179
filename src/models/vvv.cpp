#include "models/vvv.h"

#include <cmath>

#include "engine/posterior.h"
#include "frame/blas.h"
#include "frame/constants.h"
#include "kernels/elementary.h"
#include "kernels/scatter_factor.h"
#include "kernels/triangular_density.h"
#include "kernels/tuning.h"
#include "models/ellipsoidal.h"

namespace zelvar::models::vvv {

namespace {

/// Columns 0..G-1 of z, each with its own kappa_k; the components a batch at a time (their
/// constants on the stack), every group of observations read once per batch.
void write_component_log_densities(MatrixView<const double> x, MatrixView<const double> means,
                                   MatrixStack<const double> factors, MatrixView<double> z,
                                   VectorView<double> row) noexcept {
  const Index p = means.rows(), G = means.cols();
  double constants[kernels::kDensityBatch];
  for (Index first = 0; first < G; first += kernels::kDensityBatch) {
    const Index count = G - first < kernels::kDensityBatch ? G - first : kernels::kDensityBatch;
    for (Index k = 0; k < count; ++k)
      constants[k] = ellipsoidal::log_density_constant(factors.component(first + k));
    kernels::component_log_densities(
        x, means.block(0, first, p, count),
        MatrixStack<const double>{factors.data() + first * p * p, p, count},
        VectorView<const double>{constants, count}, z.block(0, first, z.rows(), count), row);
  }
}

/// Per component: clear the upper triangle of slice k, fold its weighted scatter, report n_k,
/// scale by 1/sqrt(n_k) (each component by its own total, with or without noise).
void update_components(MatrixView<const double> x, MatrixView<const double> z,
                       MatrixView<double> means, MatrixStack<double> factors,
                       VectorView<double> row, const engine::ProportionUpdate& update) noexcept {
  const Index n = x.rows(), p = x.cols(), G = means.cols();
  if (kernels::folds_components_jointly(p, 1)) {
    // Up to 8 variables the M-step costs its passes over x more than its arithmetic: the means
    // of a batch of components come from one pass and their factors from another, with the
    // bits of the component by component steps below.
    constexpr Index kBatch = kernels::kMaxJointFoldComponents;
    for (Index first = 0; first < G; first += kBatch) {
      const Index count = G - first < kBatch ? G - first : kBatch;
      const MatrixView<const double> memberships = z.block(0, first, n, count);
      const MatrixView<double> batch_means = means.block(0, first, p, count);
      const MatrixStack<double> batch{factors.component(first).data(), p, count};
      double totals[kBatch];
      kernels::weighted_means(x, memberships, batch_means, VectorView<double>{totals, count});
      for (Index c = 0; c < count; ++c) ellipsoidal::clear_upper_triangle(batch.component(c));
      kernels::joint_scatter_factors(x, memberships, batch_means, batch, row);
      for (Index c = 0; c < count; ++c) {
        update.component_total(first + c, totals[c]);
        ellipsoidal::scale_upper_triangle(batch.component(c), 1.0 / std::sqrt(totals[c]));
      }
    }
    return;
  }
  for (Index k = 0; k < means.cols(); ++k) {
    const MatrixView<double> factor = factors.component(k);
    ellipsoidal::clear_upper_triangle(factor);
    const double total =
        kernels::weighted_scatter_factor(x, z.column(k), means.column(k), factor, row);
    update.component_total(k, total);
    ellipsoidal::scale_upper_triangle(factor, 1.0 / std::sqrt(total));
  }
}

/// dpotrf on slices 0..G-1 in order, stopping at the first failure; `after_each` sees every
/// info. Returns the failing info, or 0.
template <class AfterEach>
int factor_slices_until_failure(MatrixStack<double> factors, AfterEach after_each) noexcept {
  for (Index k = 0; k < factors.count(); ++k) {
    const int info = blas::potrf(blas::Triangle::Upper, factors.component(k));
    after_each(info);
    if (info != 0) return info;
  }
  return 0;
}

}  // namespace

double smallest_conditioning_ratio(MatrixStack<const double> factors) noexcept {
  double smallest = kBig;
  for (Index k = 0; k < factors.count(); ++k) {
    const double ratio = ellipsoidal::conditioning_ratio(factors.component(k));
    if (ratio < smallest) smallest = ratio;
  }
  return smallest;
}

template <engine::Family kFit>
void Model<kFit>::write_log_densities(const engine::FitData& data, MatrixView<double> z) noexcept {
  write_component_log_densities(data.x, means_, factors_, z, row_);
}

template <engine::Family kFit>
engine::StepStatus Model<kFit>::m_step(const engine::FitData& data, MatrixView<double> z,
                                       const engine::ProportionUpdate& update) noexcept {
  update_components(data.x, z, means_, factors_, row_, update);
  return engine::StepStatus::Ok;
}

template <engine::Family kFit>
bool Model<kFit>::is_singular(const engine::FitData& data) const noexcept {
  return !ellipsoidal::is_well_conditioned(smallest_conditioning_ratio(factors_),
                                           data.singularity_threshold);
}

template <engine::Family kFit>
engine::StartUp Model<kFit>::start_up(const engine::FitData&) noexcept {
  if constexpr (kFit == engine::Family::Em) {
    if (factored_) return {};
    // Every slice is factored even past a failure, so the caller sees all of them processed
    // and learns the status of the last one that failed.
    int last_failure = 0;
    for (Index k = 0; k < factors_.count(); ++k) {
      const int info = blas::potrf(blas::Triangle::Upper, factors_.component(k));
      if (info != 0) last_failure = info;
    }
    return {last_failure == 0, last_failure};
  } else {
    // The M-steps write only upper triangles; the lower ones are cleared once here.
    for (Index k = 0; k < factors_.count(); ++k) {
      ellipsoidal::clear_strictly_lower_triangle(factors_.component(k));
    }
    return {};
  }
}

template class Model<engine::Family::Em>;
template class Model<engine::Family::Me>;

std::optional<double> log_densities(bool factored, MatrixView<const double> x,
                                    MatrixView<const double> means, MatrixStack<double> factors,
                                    VectorView<double> work, double threshold,
                                    MatrixView<double> z) noexcept {
  if (!factored) {
    const int info = factor_slices_until_failure(factors, [&](int slice_info) {
      if (slice_info == 0) work[0] = 0.0;
    });
    if (info != 0) {
      work[0] = kBig;
      return std::nullopt;
    }
  }
  // A non-finite factor or log density returns the ratio 0, which no threshold passes.
  const double ratio = smallest_conditioning_ratio(factors);
  if (!std::isfinite(ratio)) return 0.0;
  if (!ellipsoidal::is_well_conditioned(ratio, threshold)) return ratio;
  write_component_log_densities(x, means, factors, z, work);
  work[0] = 0.0;
  return all_finite(z) ? ratio : 0.0;
}

double e_step(bool factored, MatrixView<const double> x, MatrixView<const double> means,
              MatrixStack<double> factors, VectorView<const double> proportions,
              double noise_density, VectorView<double> work, double threshold,
              MatrixView<double> z) noexcept {
  if (!factored) {
    const int info =
        factor_slices_until_failure(factors, [&](int slice_info) { work[0] = double(slice_info); });
    if (info != 0) return kBig;
  }
  if (!ellipsoidal::is_well_conditioned(smallest_conditioning_ratio(factors), threshold)) {
    work[0] = 0.0;
    return kBig;
  }
  write_component_log_densities(x, means, factors, z, work);
  if (noise_density > 0.0) blas::fill(kernels::log(noise_density), z.column(means.cols()));
  const double log_likelihood = engine::e_step_result(engine::normalize_posteriors(proportions, z));
  work[0] = 0.0;
  return log_likelihood;
}

void m_step(MatrixView<const double> x, MatrixView<const double> z, VectorView<double> work,
            MatrixView<double> means, MatrixStack<double> factors,
            VectorView<double> proportions) noexcept {
  const engine::ProportionUpdate update{proportions, x.rows(), true};
  update_components(x, z, means, factors, work, update);
}

}  // namespace zelvar::models::vvv
