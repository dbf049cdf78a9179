/*
 * Fits and evaluates Gaussian mixtures whose covariances are a single variance times the identity.
 * An M-step goes through the estimate template, which forms means batch by batch, then sums
 * weighted squared distances to those new means, either per component or into one pooled sum that
 * the caller divides. An E-step goes the other way: variances become log densities in the columns
 * of z, which are then normalized to memberships. In an Me fit z is shared storage, holding
 * memberships, then distances, then log densities, so the M-step must run before the log densities
 * are written. The free functions at the end test the variances first and return kBig before
 * touching z when the test fails.
 */
#include "models/spherical.h"

#include <cmath>

#include "engine/posterior.h"
#include "frame/blas.h"
#include "frame/constants.h"
#include "kernels/density_group.h"
#include "kernels/elementary.h"
#include "kernels/observation_sums.h"

namespace zelvar::models::spherical {
namespace {

/// Observations per chunk of the M-step's squared distances; components per batch of the
/// M-step (its distances live on the stack).
constexpr Index kChunk = kernels::kDistanceChunk;
constexpr Index kBatch = kernels::kDistanceBatch;

// The part of -2 log f that does not depend on the observation, so callers form it once per
// component. With p = 2 and v = 1 the log vanishes and 2 log 2 pi remains.
double log_term(Index variables, double variance) {
  return double(variables) * (kernels::log(variance) + kLog2Pi);
}

/// Means and totals of components k0 .. k0 + count - 1 (count <= kBatch) from one pass over
/// x, each sum from 0 over i in order: totals[c] = W_k = sum_i z(i,k), then mu(.,k) by the
/// model's rule.
void estimate_means(MeanRule rule, MatrixView<const double> x, MatrixView<const double> memberships,
                    Index k0, Index count, MatrixView<double> means, double* totals) {
  const Index n = x.rows(), p = x.cols();
  // The numerators are accumulated directly in the columns of means and divided in place below, so
  // means holds sums, not means, until the loop over c has finished.
  const MatrixView<double> sums = means.block(0, k0, p, count);
  kernels::weighted_sums(x, memberships.block(0, k0, n, count), sums,
                         VectorView<double>{totals, count});
  for (Index c = 0; c < count; ++c) {
    // The two rules round differently: multiplying by a reciprocal rounds twice, a quotient once.
    // Merging the branches could change the last digits of the results. The quotient branch
    // touches row 0 alone, so it is complete only for p = 1.
    if (rule == MeanRule::ScaledRowSum) {
      blas::scal(1.0 / totals[c], sums.column(c));
    } else {
      // Univariate data (p = 1): one weighted sum and one division.
      sums(0, c) = sums(0, c) / totals[c];
    }
  }
}

/// sums[c] += z(i, k0 + c) d(i, k0 + c) over i in order, for the batch's components side by
/// side (each its own running sum), and z(i,k) := d(i,k) once its weight has been used when
/// `kKeepDistances`.
template <class Element, bool kKeepDistances>
void add_weighted_distances(MatrixView<const double> x, MatrixView<const double> means,
                            MatrixView<Element> z, Index k0, Index components, double* sums) {
  const Index n = x.rows();
  // Component c's distances start at offset c * kChunk, even in a short last chunk. The caller
  // must keep components <= kBatch, or the buffer overflows.
  double distances[kBatch * kChunk];
  for (Index first = 0; first < n; first += kChunk) {
    // The last chunk takes what is left: with n = 2 kChunk + 3 the third pass handles 3 rows.
    const Index rows = n - first < kChunk ? n - first : kChunk;
    kernels::squared_distances(x, means.block(0, k0, x.cols(), components), first, rows, distances,
                               kChunk);
    // Four running sums at a time, so that their additions overlap.
    for (Index c0 = 0; c0 < components; c0 += 4) {
      // With 6 components the groups have widths 4 and 2.
      const Index width = components - c0 < 4 ? components - c0 : 4;
      const double* weights[4];
      const double* values[4];
      // Lanes beyond width repeat the group's first component, so the four-lane loop below reads
      // only valid memory. With width 2, lanes 2 and 3 reread component c0 and their sums are
      // dropped by the guarded stores.
      for (Index c = 0; c < 4; ++c) {
        weights[c] = &z(first, k0 + c0 + (c < width ? c : 0));
        values[c] = distances + (c0 + (c < width ? c : 0)) * kChunk;
      }
      // Each sum resumes from the value the previous chunk left. Starting from 0 and adding chunk
      // subtotals would change the order of the additions, and so the rounding.
      double s0 = sums[c0], s1 = width > 1 ? sums[c0 + 1] : 0.0,
             s2 = width > 2 ? sums[c0 + 2] : 0.0, s3 = width > 3 ? sums[c0 + 3] : 0.0;
      for (Index t = 0; t < rows; ++t) {
        s0 += weights[0][t] * values[0][t];
        s1 += weights[1][t] * values[1][t];
        s2 += weights[2][t] * values[2][t];
        s3 += weights[3][t] * values[3][t];
      }
      sums[c0] = s0;
      if (width > 1) sums[c0 + 1] = s1;
      if (width > 2) sums[c0 + 2] = s2;
      if (width > 3) sums[c0 + 3] = s3;
    }
    // Overwriting waits until every group of this chunk has used its weights, and it touches only
    // this chunk's rows, so later rows still hold memberships. For a const Element the flag must
    // be false; the branch is then discarded and the assignment is never compiled.
    if constexpr (kKeepDistances) {
      for (Index c = 0; c < components; ++c)
        for (Index t = 0; t < rows; ++t) z(first + t, k0 + c) = distances[c * kChunk + t];
    }
  }
}

/// The pooled sum of EII: one running sum over k, then i (component by component).
template <class Element, bool kKeepDistances>
double add_pooled_distances(MatrixView<const double> x, MatrixView<const double> means,
                            MatrixView<Element> z, double sum) {
  const Index n = x.rows();
  double distances[kChunk];
  // Components go one at a time because the single accumulator must finish all rows of k before k
  // + 1 starts. Batching them side by side as above would reorder the additions.
  for (Index k = 0; k < means.cols(); ++k) {
    for (Index first = 0; first < n; first += kChunk) {
      const Index rows = n - first < kChunk ? n - first : kChunk;
      kernels::squared_distances(x, means.block(0, k, x.cols(), 1), first, rows, distances, kChunk);
      for (Index t = 0; t < rows; ++t) {
        // The weight must be read before the next statement replaces it with the distance.
        sum += z(first + t, k) * distances[t];
        if constexpr (kKeepDistances) z(first + t, k) = distances[t];
      }
    }
  }
  return sum;
}

// Shared body of both M-steps. With kKeepDistances, z is input and output at once, so the order of
// reads and writes below matters.
template <class Element, bool kKeepDistances>
MStepSums estimate(IsotropicModel model, MatrixView<const double> x, MatrixView<Element> z,
                   MatrixView<double> means, VectorView<double> variances,
                   const engine::ProportionUpdate& update) {
  const Index components = means.cols(), variables = x.cols();
  const bool common = model.sharing == VarianceSharing::Common;
  MStepSums sums{0.0, 0.0};
  // A batch's means read its memberships before any of its columns holds distances.
  const MatrixView<const double> memberships{z.data(), z.rows(), components, z.leading_dimension()};
  // The memberships view is a read-only alias of z, not a copy. That works because a batch
  // overwrites only its own columns, after its means are formed, so later batches still find their
  // memberships intact.
  for (Index k0 = 0; k0 < components; k0 += kBatch) {
    const Index count = components - k0 < kBatch ? components - k0 : kBatch;
    double totals[kBatch];
    estimate_means(model.mean_rule, x, memberships, k0, count, means, totals);
    for (Index c = 0; c < count; ++c) {
      // Totals are reported and added in component order, before any variance is computed.
      update.component_total(k0 + c, totals[c]);
      sums.total_weight += totals[c];
    }
    // With a common variance the distances wait until all batches have their means, and the
    // variances view is left unwritten here.
    if (common) continue;
    // Must start at zero, since add_weighted_distances adds onto what it finds.
    double weighted[kBatch] = {};
    add_weighted_distances<Element, kKeepDistances>(x, means, z, k0, count, weighted);
    // Divides by W_k first and by p second. A weighted sum of 12 with W_k = 3 and p = 2 gives 4,
    // then 2.
    for (Index c = 0; c < count; ++c)
      variances[k0 + c] = (weighted[c] / totals[c]) / double(variables);
  }
  // One accumulator over k then i, divided once by the caller's divisor.
  if (common) {
    sums.pooled_sum_of_squares = add_pooled_distances<Element, kKeepDistances>(x, means, z, 0.0);
  }
  return sums;
}

// The per-component scan passes over NaN entries, so this test alone does not report them;
// parameters_finite is the check that covers every entry.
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
  // Needed before variances[0] is read.
  if (variances.size() < 1) return kBig;
  double smallest = variances[0];
  for (Index k = 1; k < variances.size(); ++k) {
    // Comparisons with NaN are false, so {NaN, 2} yields NaN while {2, NaN, 1} yields 1.
    if (variances[k] < smallest) smallest = variances[k];
  }
  return smallest;
}

double smallest_variance_from_big(VectorView<const double> variances) noexcept {
  double smallest = kBig;
  for (Index k = 0; k < variances.size(); ++k) {
    // Here {NaN, 2} yields 2, unlike the scan that starts from the first entry.
    if (variances[k] < smallest) smallest = variances[k];
  }
  return smallest;
}

void write_log_densities(MatrixView<const double> x, MatrixView<const double> means,
                         VectorView<const double> variances, MatrixView<double> z) noexcept {
  const Index variables = x.cols(), components = means.cols();
  for (Index k0 = 0; k0 < components; k0 += kernels::kDensityBatch) {
    // -1/2 (d / v + p (log v + log 2 pi)) with d the plain sum of squared deviations.
    kernels::DensityBatch batch;
    batch.count =
        components - k0 < kernels::kDensityBatch ? components - k0 : kernels::kDensityBatch;
    // The batch holds pointers into the caller's means and z, not copies. The variance enters only
    // through the divisor and the constant; no scales are supplied.
    for (Index c = 0; c < batch.count; ++c) {
      const Index k = k0 + c;
      batch.means[c] = means.column(k).data();
      batch.scales[c] = nullptr;
      batch.divisors[c] = variances[k];
      batch.constants[c] = log_term(variables, variances[k]);
      batch.columns[c] = z.column(k).data();
    }
    kernels::write_density_batch(x, batch, kernels::DeviationTerm::Square);
  }
}

void squared_distances_to_log_densities(Index variables, VectorView<const double> variances,
                                        MatrixView<double> z) noexcept {
  // Every column of z is converted, so the caller must pass a view without the noise column.
  for (Index k = 0; k < z.cols(); ++k) {
    const double variance = variances[k], term = log_term(variables, variance);
    kernels::sums_to_log_densities(variance, term, z.column(k));
  }
}

MStepSums estimate_components(IsotropicModel model, MatrixView<const double> x,
                              MatrixView<const double> memberships, MatrixView<double> means,
                              VectorView<double> variances,
                              const engine::ProportionUpdate& update) noexcept {
  // The const Element lets the compiler enforce that memberships are only read.
  return estimate<const double, false>(model, x, memberships, means, variances, update);
}

MStepSums estimate_components_keeping_distances(IsotropicModel model, MatrixView<const double> x,
                                                MatrixView<double> z, MatrixView<double> means,
                                                VectorView<double> variances,
                                                const engine::ProportionUpdate& update) noexcept {
  return estimate<double, true>(model, x, z, means, variances, update);
}

// ---------------------------------------------------------------------------------------------
// The model policy
// ---------------------------------------------------------------------------------------------

template <engine::Family kFit>
void Model<kFit>::write_log_densities(const engine::FitData& data,
                                      MatrixView<double> z) const noexcept {
  const Index components = data.components;
  const VectorView<const double> variances = component_variances(model_, variances_, components);
  // Cuts off a possible noise column, which must not be treated as a Gaussian component.
  const MatrixView<double> gaussian = z.block(0, 0, data.observations(), components);
  // An Em fit computes distances afresh from x. An Me fit expects the distances its last m_step
  // left in z; calling this twice in a row would take log densities for distances.
  if constexpr (kFit == engine::Family::Em) {
    spherical::write_log_densities(data.x, means_, variances, gaussian);
  } else {
    squared_distances_to_log_densities(data.variables(), variances, gaussian);
  }
}

template <engine::Family kFit>
engine::StepStatus Model<kFit>::m_step(const engine::FitData& data, MatrixView<double> z,
                                       const engine::ProportionUpdate& update) const noexcept {
  const MStepSums sums =
      kFit == engine::Family::Em
          ? estimate_components(model_, data.x, z, means_, variances_, update)
          : estimate_components_keeping_distances(model_, data.x, z, means_, variances_, update);
  // Per-component variances were already written during the estimate; only the common one still
  // needs its division.
  if (model_.sharing == VarianceSharing::Common) {
    // Without noise, n = 100 and p = 2 give the divisor 200. With noise and a Gaussian total
    // weight of 80 it is 160.
    variances_[0] = sums.pooled_sum_of_squares / fit_divisor(data, sums.total_weight);
  }
  // Returned unconditionally: a collapsed variance is detected by is_singular, not through this
  // status.
  return engine::StepStatus::Ok;
}

template <engine::Family kFit>
bool Model<kFit>::is_singular(const engine::FitData& data) const noexcept {
  return is_singular_variance(model_, variances_, data.singularity_threshold);
}

// The member definitions live in this source file, so other units can link only against the
// families instantiated here. A new family needs its own line.
template class Model<engine::Family::Em>;
template class Model<engine::Family::Me>;

// ---------------------------------------------------------------------------------------------
// Spherical entry-point functions
// ---------------------------------------------------------------------------------------------

double log_densities_equal_volume(MatrixView<const double> x, MatrixView<const double> means,
                                  double variance, double eps, MatrixView<double> z) noexcept {
  if (!(variance > singularity_threshold(eps))) return kBig;
  // The stride-0 view makes all G indices read the local parameter, so it must not outlive this
  // call.
  write_log_densities(x, means, VectorView<const double>{&variance, means.cols(), 0}, z);
  return engine::log_density_result(variance, z);
}

double log_densities_varying_volume(MatrixView<const double> x, MatrixView<const double> means,
                                    VectorView<const double> variances, double eps,
                                    MatrixView<double> z) noexcept {
  // For {NaN, 1} and eps = 0 this scan gives NaN and the call fails, whereas e_step_varying_volume
  // sees 1 and continues.
  const double smallest = smallest_variance_from_first(variances);
  if (!(smallest > singularity_threshold(eps))) return kBig;
  write_log_densities(x, means, variances, z);
  return engine::log_density_result(smallest, z);
}

double e_step_with_tested_variances(MatrixView<const double> x, MatrixView<const double> means,
                                    VectorView<const double> variances,
                                    VectorView<const double> proportions, double noise_density,
                                    MatrixView<double> z) noexcept {
  const Index components = means.cols();
  write_log_densities(x, means, variances, z.block(0, 0, z.rows(), components));
  // The noise density is the same for every observation, so one constant fills column G. It must
  // be in place before the normalization, which reads all columns of z. A zero, negative or NaN
  // density skips the fill.
  if (noise_density > 0.0) blas::fill(kernels::log(noise_density), z.column(components));
  return engine::e_step_result(engine::normalize_posteriors(proportions, z));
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
  // The one-entry view only satisfies the signature: common sharing leaves it unwritten, and
  // variance gets its value from the division below.
  const MStepSums sums = estimate_components(kEqualVolume, x, memberships, means,
                                             VectorView<double>{&variance, 1}, update);
  // A pooled sum of 24 with p = 2 and total weight 6 gives 24 / 12 = 2.
  variance = sums.pooled_sum_of_squares / step_divisor(x.cols(), sums.total_weight);
}

void m_step_varying_volume(MatrixView<const double> x, MatrixView<const double> memberships,
                           MatrixView<double> means, VectorView<double> variances,
                           VectorView<double> proportions) noexcept {
  const engine::ProportionUpdate update{proportions, x.rows(), true};
  // The returned sums are not needed, because each v_k is already divided and stored by the call.
  estimate_components(kVaryingVolume, x, memberships, means, variances, update);
}

}  // namespace zelvar::models::spherical
