#include "models/spherical.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "engine/posterior.h"
#include "frame/blas.h"
#include "frame/constants.h"

namespace zelvar::models::spherical {
namespace {

// Squared distances are formed a block of observations at a time: the block of d values stays
// in the first-level cache while the p columns of x stream past it, and every d(i,k) is still
// the sum over j = 0 .. p-1 in order from 0, so the result does not depend on the block size.
constexpr Index kBlock = 256;

/// distances(t) := d(first + t, k) for t = 0 .. distances.size() - 1.
void squared_distances(MatrixView<const double> x, VectorView<const double> mean, Index first,
                       VectorView<double> distances) {
  const Index count = distances.size(), variables = x.cols();
  double* out = distances.data();
  for (Index t = 0; t < count; ++t) out[t] = 0.0;
  for (Index j = 0; j < variables; ++j) {
    const double* column = x.column(j).data() + first;
    const double centre = mean[j];
    for (Index t = 0; t < count; ++t) {
      const double deviation = column[t] - centre;
      out[t] += deviation * deviation;
    }
  }
}

/// z(i) := -1/2 (z(i) / v + log_term) over one column, log_term = p (log v + log 2 pi).
void column_to_log_densities(double variance, double log_term, VectorView<double> column) {
  double* values = column.data();
  const Index count = column.size();
  // Evaluate in this order (quotient, plus the per-component term, times -1/2); do not
  // simplify into d * (-1/(2v)) - log_term/2, which rounds differently.
  for (Index i = 0; i < count; ++i) values[i] = -0.5 * (values[i] / variance + log_term);
}

double log_term(Index variables, double variance) {
  return double(variables) * (std::log(variance) + kLog2Pi);
}

/// W_k and the mean of component k by the model's rule. Returns W_k.
double estimate_mean(MeanRule rule, MatrixView<const double> x, VectorView<const double> weights,
                     VectorView<double> mean) {
  const Index observations = x.rows();
  double total = 0.0;
  for (Index i = 0; i < observations; ++i) total += weights[i];
  if (rule == MeanRule::ScaledRowSum) {
    blas::fill(0.0, mean);
    for (Index i = 0; i < observations; ++i) blas::axpy(weights[i], x.row(i), mean);
    blas::scal(1.0 / total, mean);
  } else {
    // Univariate data (p = 1): one weighted sum and one division.
    double weighted = 0.0;
    for (Index i = 0; i < observations; ++i) weighted += weights[i] * x(i, 0);
    mean[0] = weighted / total;
  }
  return total;
}

/// sum += z(i) d(i) over all observations, in order, and z(i) := d(i) afterwards when
/// `keep_distances` (only for a mutable z). Returns the sum.
template <class Element, bool kKeepDistances>
double add_weighted_distances(MatrixView<const double> x, VectorView<const double> mean,
                              VectorView<Element> weights, double sum) {
  const Index observations = x.rows();
  std::array<double, kBlock> block;
  for (Index first = 0; first < observations; first += kBlock) {
    const Index count = std::min(kBlock, observations - first);
    squared_distances(x, mean, first, VectorView<double>{block.data(), count});
    for (Index t = 0; t < count; ++t) {
      sum += weights[first + t] * block[t];
      if constexpr (kKeepDistances) weights[first + t] = block[t];
    }
  }
  return sum;
}

template <class Element, bool kKeepDistances>
MStepSums estimate(IsotropicModel model, MatrixView<const double> x, MatrixView<Element> z,
                   MatrixView<double> means, VectorView<double> variances,
                   const engine::ProportionUpdate& update) {
  const Index components = means.cols(), variables = x.cols();
  MStepSums sums{0.0, 0.0};
  for (Index k = 0; k < components; ++k) {
    const VectorView<Element> weights = z.column(k);
    const double total = estimate_mean(model.mean_rule, x, weights, means.column(k));
    update.component_total(k, total);
    sums.total_weight += total;
    if (model.sharing == VarianceSharing::Common) {
      // One accumulator over k then i, divided once by the caller's divisor.
      sums.pooled_sum_of_squares = add_weighted_distances<Element, kKeepDistances>(
          x, means.column(k), weights, sums.pooled_sum_of_squares);
    } else {
      const double sum =
          add_weighted_distances<Element, kKeepDistances>(x, means.column(k), weights, 0.0);
      variances[k] = (sum / total) / double(variables);
    }
  }
  return sums;
}

bool is_singular_variance(IsotropicModel model, VectorView<const double> variances,
                          double threshold) {
  const double tested = model.sharing == VarianceSharing::Common
                            ? variances[0]
                            : smallest_variance_from_big(variances);
  // Passes only when strictly above the threshold, so equality and NaN are singular.
  return !(tested > threshold);
}

/// The variances view over G components for the log densities: a stride-0 view repeats the
/// one common variance.
VectorView<const double> component_variances(IsotropicModel model, VectorView<double> variances,
                                             Index components) {
  if (model.sharing == VarianceSharing::Common) return {variances.data(), components, 0};
  return variances;
}

}  // namespace

double smallest_variance_from_first(VectorView<const double> variances) noexcept {
  if (variances.size() < 1) return kBig;
  double smallest = variances[0];
  for (Index k = 1; k < variances.size(); ++k) {
    if (variances[k] < smallest) smallest = variances[k];
  }
  return smallest;
}

double smallest_variance_from_big(VectorView<const double> variances) noexcept {
  double smallest = kBig;
  for (Index k = 0; k < variances.size(); ++k) {
    if (variances[k] < smallest) smallest = variances[k];
  }
  return smallest;
}

void write_log_densities(MatrixView<const double> x, MatrixView<const double> means,
                         VectorView<const double> variances, MatrixView<double> z) noexcept {
  const Index observations = x.rows(), variables = x.cols(), components = means.cols();
  for (Index k = 0; k < components; ++k) {
    const double variance = variances[k];
    const double term = log_term(variables, variance);
    const VectorView<double> column = z.column(k);
    for (Index first = 0; first < observations; first += kBlock) {
      const Index count = std::min(kBlock, observations - first);
      const VectorView<double> block = column.segment(first, count);
      squared_distances(x, means.column(k), first, block);
      column_to_log_densities(variance, term, block);
    }
  }
}

void squared_distances_to_log_densities(Index variables, VectorView<const double> variances,
                                        MatrixView<double> z) noexcept {
  for (Index k = 0; k < z.cols(); ++k) {
    const double variance = variances[k];
    column_to_log_densities(variance, log_term(variables, variance), z.column(k));
  }
}

MStepSums estimate_components(IsotropicModel model, MatrixView<const double> x,
                              MatrixView<const double> memberships, MatrixView<double> means,
                              VectorView<double> variances,
                              const engine::ProportionUpdate& update) noexcept {
  return estimate<const double, false>(model, x, memberships, means, variances, update);
}

MStepSums estimate_components_keeping_distances(IsotropicModel model, MatrixView<const double> x,
                                                MatrixView<double> z, MatrixView<double> means,
                                                VectorView<double> variances,
                                                const engine::ProportionUpdate& update) noexcept {
  return estimate<double, true>(model, x, z, means, variances, update);
}

// ---------------------------------------------------------------------------------------------
// Policies and fits
// ---------------------------------------------------------------------------------------------

void EmPolicy::write_log_densities(const engine::FitData& data,
                                   MatrixView<double> z) const noexcept {
  const Index components = data.components;
  spherical::write_log_densities(data.x, means_,
                                 component_variances(model_, variances_, components),
                                 z.block(0, 0, data.observations(), components));
}

engine::StepStatus EmPolicy::m_step(const engine::FitData& data, MatrixView<double> z,
                                    const engine::ProportionUpdate& update) const noexcept {
  const MStepSums sums = estimate_components(model_, data.x, z, means_, variances_, update);
  if (model_.sharing == VarianceSharing::Common) {
    variances_[0] = sums.pooled_sum_of_squares / fit_divisor(data, sums.total_weight);
  }
  return engine::StepStatus::Ok;
}

bool EmPolicy::is_singular(const engine::FitData& data) const noexcept {
  return is_singular_variance(model_, variances_, data.singularity_threshold);
}

void MePolicy::write_log_densities(const engine::FitData& data,
                                   MatrixView<double> z) const noexcept {
  const Index components = data.components;
  squared_distances_to_log_densities(data.variables(),
                                     component_variances(model_, variances_, components),
                                     z.block(0, 0, data.observations(), components));
}

engine::StepStatus MePolicy::m_step(const engine::FitData& data, MatrixView<double> z,
                                    const engine::ProportionUpdate& update) const noexcept {
  const MStepSums sums =
      estimate_components_keeping_distances(model_, data.x, z, means_, variances_, update);
  if (model_.sharing == VarianceSharing::Common) {
    variances_[0] = sums.pooled_sum_of_squares / fit_divisor(data, sums.total_weight);
  }
  return engine::StepStatus::Ok;
}

bool MePolicy::is_singular(const engine::FitData& data) const noexcept {
  return is_singular_variance(model_, variances_, data.singularity_threshold);
}

void em_fit(IsotropicModel model, MatrixView<const double> x, bool equal_proportions,
            double noise_density, MatrixView<double> means, VectorView<double> variances,
            VectorView<double> proportions, MatrixView<double> z, engine::IterationSlots slots,
            const engine::EmChoices& choices) noexcept {
  const engine::FitData data =
      engine::make_fit_data(x, means.cols(), equal_proportions, noise_density, *slots.eps);
  EmPolicy policy{model, means, variances};
  engine::run_em(policy, data, z, proportions, slots, choices);
}

void me_fit(IsotropicModel model, MatrixView<const double> x, bool equal_proportions,
            double noise_density, MatrixView<double> means, VectorView<double> variances,
            VectorView<double> proportions, MatrixView<double> z, engine::IterationSlots slots,
            const engine::MeChoices& choices) noexcept {
  const engine::FitData data =
      engine::make_fit_data(x, means.cols(), equal_proportions, noise_density, *slots.eps);
  MePolicy policy{model, means, variances};
  engine::run_me(policy, data, z, proportions, slots, choices);
}

// ---------------------------------------------------------------------------------------------
// Spherical entry-point functions
// ---------------------------------------------------------------------------------------------

double log_densities_equal_volume(MatrixView<const double> x, MatrixView<const double> means,
                                  double variance, double eps, MatrixView<double> z) noexcept {
  if (!(variance > singularity_threshold(eps))) return kBig;
  write_log_densities(x, means, VectorView<const double>{&variance, means.cols(), 0}, z);
  return variance;
}

double log_densities_varying_volume(MatrixView<const double> x, MatrixView<const double> means,
                                    VectorView<const double> variances, double eps,
                                    MatrixView<double> z) noexcept {
  const double smallest = smallest_variance_from_first(variances);
  if (!(smallest > singularity_threshold(eps))) return kBig;
  write_log_densities(x, means, variances, z);
  return smallest;
}

double e_step_with_tested_variances(MatrixView<const double> x, MatrixView<const double> means,
                                    VectorView<const double> variances,
                                    VectorView<const double> proportions, double noise_density,
                                    MatrixView<double> z) noexcept {
  const Index components = means.cols();
  write_log_densities(x, means, variances, z.block(0, 0, z.rows(), components));
  if (noise_density > 0.0) blas::fill(std::log(noise_density), z.column(components));
  return engine::normalize_posteriors(proportions, z);
}

double e_step_equal_volume(MatrixView<const double> x, MatrixView<const double> means,
                           double variance, VectorView<const double> proportions,
                           double noise_density, double eps, MatrixView<double> z) noexcept {
  if (!(variance > singularity_threshold(eps))) return kBig;
  return e_step_with_tested_variances(x, means,
                                      VectorView<const double>{&variance, means.cols(), 0},
                                      proportions, noise_density, z);
}

double e_step_varying_volume(MatrixView<const double> x, MatrixView<const double> means,
                             VectorView<const double> variances,
                             VectorView<const double> proportions, double noise_density, double eps,
                             MatrixView<double> z) noexcept {
  if (!(smallest_variance_from_big(variances) > singularity_threshold(eps))) return kBig;
  return e_step_with_tested_variances(x, means, variances, proportions, noise_density, z);
}

void m_step_equal_volume(MatrixView<const double> x, MatrixView<const double> memberships,
                         MatrixView<double> means, double& variance,
                         VectorView<double> proportions) noexcept {
  const engine::ProportionUpdate update{proportions, x.rows(), true};
  const MStepSums sums = estimate_components(kEqualVolume, x, memberships, means,
                                             VectorView<double>{&variance, 1}, update);
  variance = sums.pooled_sum_of_squares / step_divisor(x.cols(), sums.total_weight);
}

void m_step_varying_volume(MatrixView<const double> x, MatrixView<const double> memberships,
                           MatrixView<double> means, VectorView<double> variances,
                           VectorView<double> proportions) noexcept {
  const engine::ProportionUpdate update{proportions, x.rows(), true};
  estimate_components(kVaryingVolume, x, memberships, means, variances, update);
}

}  // namespace zelvar::models::spherical
