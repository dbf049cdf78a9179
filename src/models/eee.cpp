#include "models/eee.h"

#include <cmath>

#include "engine/posterior.h"
#include "frame/blas.h"
#include "frame/constants.h"
#include "kernels/elementary.h"
#include "kernels/scatter_factor.h"
#include "kernels/triangular_density.h"
#include "kernels/tuning.h"
#include "models/ellipsoidal.h"

namespace zelvar::models::eee {

namespace {

/// Columns 0..G-1 of z from the means and the common factor; kappa formed once for all.
void write_component_log_densities(MatrixView<const double> x, MatrixView<const double> means,
                                   MatrixView<const double> factor, MatrixView<double> z,
                                   VectorView<double> row) noexcept {
  const double constant = ellipsoidal::log_density_constant(factor);
  const Index G = means.cols();
  if (kernels::solves_once(x.cols(), G)) {
    // One solve per observation and per mean (the solve is linear), for up to 32 components.
    kernels::common_factor_log_densities(x, means, factor, constant, z.block(0, 0, z.rows(), G),
                                         row);
    return;
  }
  for (Index k = 0; k < G; ++k) {
    kernels::triangular_log_densities(x, means.column(k), factor, constant, z.column(k), row);
  }
}

/// Folds every component's weighted scatter into `factor` (whose upper triangle the caller has
/// cleared), reporting each n_k to `update`; returns n_1 + ... + n_G.
double accumulate_common_scatter(MatrixView<const double> x, MatrixView<const double> z,
                                 MatrixView<double> means, MatrixView<double> factor,
                                 VectorView<double> row,
                                 const engine::ProportionUpdate& update) noexcept {
  double total = 0.0;
  const Index G = means.cols();
  const Index n = x.rows(), p = x.cols();
  if (kernels::folds_components_jointly(p, 1) && factor.leading_dimension() == p) {
    // Up to 8 variables the means of a batch of components come from one pass over x, and each
    // component's fold reads its blocks directly: the bits of the steps at the end.
    constexpr Index kBatch = kernels::kMaxJointFoldComponents;
    const MatrixStack<double> only{factor.data(), p, 1};
    for (Index first = 0; first < G; first += kBatch) {
      const Index count = G - first < kBatch ? G - first : kBatch;
      double totals[kBatch];
      kernels::weighted_means(x, z.block(0, first, n, count), means.block(0, first, p, count),
                              VectorView<double>{totals, count});
      for (Index c = 0; c < count; ++c) {
        const Index k = first + c;
        kernels::joint_scatter_factors(x, z.block(0, k, n, 1), means.block(0, k, p, 1), only, row);
        total += totals[c];
        update.component_total(k, totals[c]);
      }
    }
    return total;
  }
  if (kernels::pools_components(x.cols(), G)) {
    // From 16 variables on: the means first, then one pooled fold of every component's rows.
    for (Index k = 0; k < G; ++k) {
      const double component_total = kernels::weighted_mean(x, z.column(k), means.column(k));
      total += component_total;
      update.component_total(k, component_total);
    }
    kernels::pooled_scatter_factor(x, z.block(0, 0, z.rows(), G), means, factor, row);
    return total;
  }
  for (Index k = 0; k < G; ++k) {
    const double component_total =
        kernels::weighted_scatter_factor(x, z.column(k), means.column(k), factor, row);
    total += component_total;
    update.component_total(k, component_total);
  }
  return total;
}

}  // namespace

template <engine::Family kFit>
void Model<kFit>::write_log_densities(const engine::FitData& data, MatrixView<double> z) noexcept {
  write_component_log_densities(data.x, means_, factor_, z, row_);
}

template <engine::Family kFit>
engine::StepStatus Model<kFit>::m_step(const engine::FitData& data, MatrixView<double> z,
                                       const engine::ProportionUpdate& update) noexcept {
  ellipsoidal::clear_upper_triangle(factor_);
  const double total = accumulate_common_scatter(data.x, z, means_, factor_, row_, update);
  // Without noise the divisor is n, which equals the total when the rows of z sum to 1; with
  // noise only the Gaussian components' share of the memberships estimates Sigma.
  const double divisor = data.has_noise ? total : double(data.observations());
  ellipsoidal::scale_upper_triangle(factor_, 1.0 / std::sqrt(divisor));
  return engine::StepStatus::Ok;
}

template <engine::Family kFit>
bool Model<kFit>::is_singular(const engine::FitData& data) const noexcept {
  return !ellipsoidal::is_well_conditioned(ellipsoidal::conditioning_ratio(factor_),
                                           data.singularity_threshold);
}

template <engine::Family kFit>
engine::StartUp Model<kFit>::start_up(const engine::FitData&) noexcept {
  if constexpr (kFit == engine::Family::Em) {
    if (factored_) return {};
    // Reported before any iteration state exists (the proportions are not set up yet).
    const int info = blas::potrf(blas::Triangle::Upper, factor_);
    return {info == 0, info};
  } else {
    // Each M-step clears only the upper triangle; the lower one is cleared once, so the
    // returned factor is a clean upper-triangular matrix.
    ellipsoidal::clear_strictly_lower_triangle(factor_);
    return {};
  }
}

template class Model<engine::Family::Em>;
template class Model<engine::Family::Me>;

std::optional<double> log_densities(bool factored, MatrixView<const double> x,
                                    MatrixView<const double> means, MatrixView<double> factor,
                                    VectorView<double> work, double threshold,
                                    MatrixView<double> z) noexcept {
  if (!factored) {
    if (blas::potrf(blas::Triangle::Upper, factor) != 0) {
      work[0] = kBig;
      return std::nullopt;
    }
    work[0] = 0.0;
  }
  // A non-finite factor or log density returns the ratio 0, which no threshold passes.
  const double ratio = ellipsoidal::conditioning_ratio(factor);
  if (!std::isfinite(ratio)) return 0.0;
  if (!ellipsoidal::is_well_conditioned(ratio, threshold)) return ratio;
  write_component_log_densities(x, means, factor, z, work);
  work[0] = 0.0;
  return all_finite(z) ? ratio : 0.0;
}

double e_step(bool factored, MatrixView<const double> x, MatrixView<const double> means,
              MatrixView<double> factor, VectorView<const double> proportions, double noise_density,
              VectorView<double> work, double threshold, MatrixView<double> z) noexcept {
  if (!factored) {
    const int info = blas::potrf(blas::Triangle::Upper, factor);
    work[0] = double(info);
    if (info != 0) return kBig;
  }
  if (!ellipsoidal::is_well_conditioned(ellipsoidal::conditioning_ratio(factor), threshold)) {
    work[0] = 0.0;
    return kBig;
  }
  write_component_log_densities(x, means, factor, z, work);
  if (noise_density > 0.0) blas::fill(kernels::log(noise_density), z.column(means.cols()));
  const double log_likelihood = engine::e_step_result(engine::normalize_posteriors(proportions, z));
  work[0] = 0.0;
  return log_likelihood;
}

void m_step(MatrixView<const double> x, MatrixView<const double> z, VectorView<double> work,
            MatrixView<double> means, MatrixView<double> factor,
            VectorView<double> proportions) noexcept {
  for (Index j = 0; j < factor.cols(); ++j) blas::fill(0.0, factor.column(j));
  const engine::ProportionUpdate update{proportions, x.rows(), true};
  const double total = accumulate_common_scatter(x, z, means, factor, work, update);
  // The divisor is the total of the memberships given, whether or not their rows sum to 1.
  ellipsoidal::scale_upper_triangle(factor, 1.0 / std::sqrt(total));
}

}  // namespace zelvar::models::eee
