// The EM and ME control shared by every covariance model.
//
// What lives here: the loop skeleton of all em and me entry points (setup of equal proportions,
// clamping of tol and eps, the relative change, exit tests, exit values), the common E-step
// (model log densities, noise column, posterior normalization) and the mixing-proportion update.
// A model is a policy type that knows its formulas and nothing of the loop:
//
//   write_log_densities(data, z)        columns 0 .. G-1 of z from the current parameters (EM), or
//                                       from what the model's own M-step stored in z (ME)
//   m_step(data, z, update)             parameters from the memberships in z; reports each
//                                       component's total membership to `update`, which sets the
//                                       proportions; returns Degenerate (exit value -BIG) or
//                                       Failed (exit value BIG) for a model's own failure
//                                       inside the M-step
//   is_singular(data)                   the model's singularity test on its current parameters,
//                                       true when the tested quantity is not strictly above
//                                       data.singularity_threshold (so NaN counts as singular)
//
// Each entry point states its choices (EmChoices, MeChoices) next to its shim. Cost per
// iteration: one model E-step and M-step plus O(n K) here; nothing is allocated.
#ifndef ZELVAR_ENGINE_ITERATION_H
#define ZELVAR_ENGINE_ITERATION_H

#include <cmath>
#include <concepts>

#include "engine/posterior.h"
#include "frame/blas.h"
#include "frame/constants.h"
#include "frame/view.h"

namespace zelvar::engine {

/// K, the columns of z and entries of pro: G, plus the noise column when noise_density > 0.
constexpr Index membership_columns(Index components, double noise_density) {
  return components + (noise_density > 0.0 ? 1 : 0);
}

/// What an em/me call knows beyond the model's own parameters.
struct FitData {
  MatrixView<const double> x;    // n by p data (univariate models: n by 1)
  Index components = 0;          // G, Gaussian components
  bool equal_proportions = false;
  bool has_noise = false;        // noise component in column G of z and entry G of pro
  double log_noise_density = 0;  // log(noise_density), when has_noise
  double singularity_threshold = 0;  // max(eps, 0)

  Index observations() const { return x.rows(); }
  Index variables() const { return x.cols(); }
  Index columns() const { return components + (has_noise ? 1 : 0); }
};

/// Builds FitData from the caller's scalars: K, log(noise_density) once, max(eps, 0).
inline FitData make_fit_data(MatrixView<const double> x, Index components, bool equal_proportions,
                             double noise_density, double eps) {
  FitData data;
  data.x = x;
  data.components = components;
  data.equal_proportions = equal_proportions;
  data.has_noise = noise_density > 0.0;
  data.log_noise_density = data.has_noise ? std::log(noise_density) : 0.0;
  // `eps > 0 ? eps : 0`: a negative threshold counts as 0, and so does a NaN.
  data.singularity_threshold = eps > 0.0 ? eps : 0.0;
  return data;
}

/// Outcome of a model's M-step: Degenerate exits with eps = -BIG, Failed with eps = BIG (a
/// test inside the M-step that the model treats as singular parameters).
enum class StepStatus { Ok, Degenerate, Failed };

/// The eps value of a failed M-step's exit.
constexpr double failure_value(StepStatus status) {
  return status == StepStatus::Degenerate ? -kBig : kBig;
}

/// Sets the mixing proportions during one M-step. A model reports the total membership W_k of
/// each Gaussian component, and pro(k) := W_k / n unless proportions are held equal; the
/// noise proportion pro(K) := (sum_i z(i,K)) / n is taken once per M-step, by the control before
/// the model's M-step or, where an entry point's choices say so, by the model itself at the
/// point where its noise update stands. The divisor is n, never the total of the memberships.
class ProportionUpdate {
 public:
  ProportionUpdate(VectorView<double> proportions, Index observations, bool estimate)
      : proportions_(proportions), observations_(double(observations)), estimate_(estimate) {}
  void component_total(Index k, double total) const {
    if (estimate_) proportions_[k] = total / observations_;
  }
  /// pro(K) from the noise column (the last column of z, index `noise_column`).
  void take_noise_proportion(MatrixView<const double> z, Index noise_column) {
    double total = 0.0;
    for (Index i = 0; i < z.rows(); ++i) total += z(i, noise_column);
    proportions_[noise_column] = total / observations_;
    noise_taken_ = true;
  }
  bool noise_taken() const { return noise_taken_; }

 private:
  VectorView<double> proportions_;
  double observations_;
  bool estimate_;
  bool noise_taken_ = false;
};

/// How an entry point sets equal proportions before its loop.
enum class EqualProportionSetup {
  AllColumns,                   // pro(k) := 1/K on all K entries, the noise entry included
  GaussianColumnsWithoutNoise,  // pro(k) := 1/G, only when there is no noise component
  None,                         // the caller's (em) or the first M-step's (me) values are used
};
/// Where the singularity test of the new parameters stands after an EM M-step.
enum class SingularityTest { AfterExitTests, BeforeExitTests };

struct EmChoices {
  EqualProportionSetup equal_proportion_setup;
  bool test_starting_parameters;
  SingularityTest singularity_test;
  /// With equal proportions and no noise component, pro(k) := 1/G after every M-step (instead of
  /// leaving the values of the setup).
  bool equal_proportions_after_each_m_step = false;
};
struct MeChoices {
  EqualProportionSetup equal_proportion_setup;
  bool equal_proportions_after_each_m_step = false;
  /// The model's M-step takes the noise proportion itself (update.take_noise_proportion) where
  /// its noise update stands, so that a failure before that point leaves pro(K) as it was.
  bool model_takes_noise_proportion = false;
};

/// The caller's in/out scalars of an em/me call: read at entry, overwritten at exit.
struct IterationSlots {
  int* max_iter;  // in: limit; out: iterations performed
  double* tol;    // in: tolerance; out: last relative change
  double* eps;    // in: singularity threshold; out: log-likelihood, or BIG / -BIG
};

template <class Model>
concept MixtureModel = requires(Model& model, const FitData& data, MatrixView<double> z,
                                ProportionUpdate& update) {
  { model.write_log_densities(data, z) } -> std::same_as<void>;
  { model.m_step(data, z, update) } -> std::same_as<StepStatus>;
  { model.is_singular(data) } -> std::same_as<bool>;
};

/// err = |prev - loglik| / (1 + |loglik|).
inline double relative_change(double previous, double current) {
  return std::abs(previous - current) / (1.0 + std::abs(current));
}

/// Fills the noise column G of z with log(noise_density); nothing without a noise component.
inline void fill_noise_column(const FitData& data, MatrixView<double> z) {
  if (data.has_noise) blas::fill(data.log_noise_density, z.column(data.components));
}

/// The common E-step: model log densities in columns 0 .. G-1, log(noise_density) in the noise
/// column, then the posterior normalization over all K columns. Returns the log-likelihood.
template <MixtureModel Model>
double e_step(Model& model, const FitData& data, VectorView<const double> proportions,
              MatrixView<double> z) {
  model.write_log_densities(data, z);
  fill_noise_column(data, z);
  return normalize_posteriors(proportions.segment(0, data.columns()), z);
}

namespace detail {

inline void set_equal_proportions(EqualProportionSetup setup, const FitData& data,
                                  VectorView<double> proportions) {
  if (!data.equal_proportions) return;
  if (setup == EqualProportionSetup::AllColumns) {
    const Index columns = data.columns();
    for (Index k = 0; k < columns; ++k) proportions[k] = 1.0 / double(columns);
  } else if (setup == EqualProportionSetup::GaussianColumnsWithoutNoise && !data.has_noise) {
    for (Index k = 0; k < data.components; ++k) proportions[k] = 1.0 / double(data.components);
  }
}

/// Mixing proportions and model parameters from z. The noise proportion is taken from column G
/// first (before an ME model may overwrite that column) unless the model takes it itself; with
/// equal proportions and noise the Gaussian proportions become (1 - pro(K)) / G once the noise
/// proportion of this M-step is known.
template <MixtureModel Model>
StepStatus m_step(Model& model, const FitData& data, MatrixView<double> z,
                  VectorView<double> proportions, bool equal_after_each_m_step,
                  bool model_takes_noise_proportion) {
  const Index n = data.observations(), G = data.components;
  ProportionUpdate update{proportions, n, !data.equal_proportions};
  if (data.has_noise && !model_takes_noise_proportion) update.take_noise_proportion(z, G);
  const StepStatus status = model.m_step(data, z, update);
  if (data.has_noise && status == StepStatus::Ok && !update.noise_taken()) {
    update.take_noise_proportion(z, G);
  }
  if (data.equal_proportions) {
    if (data.has_noise) {
      if (update.noise_taken()) {
        for (Index k = 0; k < G; ++k) proportions[k] = (1.0 - proportions[G]) / double(G);
      }
    } else if (equal_after_each_m_step) {
      for (Index k = 0; k < G; ++k) proportions[k] = 1.0 / double(G);
    }
  }
  return status;
}

inline void finish(IterationSlots slots, Index iterations, double relative_change,
                   double log_likelihood) {
  *slots.tol = relative_change;
  *slots.eps = log_likelihood;
  *slots.max_iter = static_cast<int>(iterations);
}

}  // namespace detail

/// EM control: E-step first. On exit the slots hold, in this order of cases:
///   max_iter <= 0 on entry      nothing written at all
///   starting parameters fail    tol = BIG, eps = BIG, max_iter = 0 (only with the initial test)
///   M-step degenerate/failed    tol = err, eps = -BIG / BIG, max_iter = iteration
///   new parameters singular     tol = err, eps = BIG, max_iter = iteration
///   converged or at the limit   tol = err, eps = log-likelihood of the last E-step, max_iter
/// The convergence test is `not (err > tol)`, so a NaN log-likelihood ends the loop normally.
template <MixtureModel Model>
void run_em(Model& model, const FitData& data, MatrixView<double> z,
            VectorView<double> proportions, IterationSlots slots, EmChoices choices) {
  const Index limit = *slots.max_iter;
  if (limit <= 0) return;
  detail::set_equal_proportions(choices.equal_proportion_setup, data, proportions);
  const double tolerance = *slots.tol > 0.0 ? *slots.tol : 0.0;

  if (choices.test_starting_parameters && model.is_singular(data)) {
    detail::finish(slots, 0, kBig, kBig);
    return;
  }
  double previous = kHalfBig, change = kBig;
  for (Index iteration = 1;; ++iteration) {
    const double log_likelihood = e_step(model, data, proportions, z);
    change = relative_change(previous, log_likelihood);
    previous = log_likelihood;
    const StepStatus status = detail::m_step(
        model, data, z, proportions, choices.equal_proportions_after_each_m_step, false);
    if (status != StepStatus::Ok) {
      return detail::finish(slots, iteration, change, failure_value(status));
    }
    const bool test_first = choices.singularity_test == SingularityTest::BeforeExitTests;
    if (test_first && model.is_singular(data)) {
      return detail::finish(slots, iteration, change, kBig);
    }
    // `!(change > tolerance)`: a NaN change ends the loop as a normal exit.
    if (!(change > tolerance) || iteration >= limit) {
      return detail::finish(slots, iteration, change, log_likelihood);
    }
    if (!test_first && model.is_singular(data)) {
      return detail::finish(slots, iteration, change, kBig);
    }
  }
}

/// ME control: M-step first. Exits as run_em, except that tol on a failure inside the loop is
/// the change of the previous iteration (BIG in the first), and that there is no initial test.
/// The returned log-likelihood, memberships and parameters belong together.
/// After a successful M-step the noise column is refilled with log(noise_density) before the
/// singularity test, so a singular exit leaves it so; a model whose degeneracy test must see
/// the column refilled calls fill_noise_column itself at that point.
template <MixtureModel Model>
void run_me(Model& model, const FitData& data, MatrixView<double> z,
            VectorView<double> proportions, IterationSlots slots, MeChoices choices) {
  const Index limit = *slots.max_iter;
  if (limit <= 0) return;
  detail::set_equal_proportions(choices.equal_proportion_setup, data, proportions);
  const double tolerance = *slots.tol > 0.0 ? *slots.tol : 0.0;

  double previous = kHalfBig, change = kBig;
  for (Index iteration = 1;; ++iteration) {
    const StepStatus status =
        detail::m_step(model, data, z, proportions, choices.equal_proportions_after_each_m_step,
                       choices.model_takes_noise_proportion);
    if (status != StepStatus::Ok) {
      return detail::finish(slots, iteration, change, failure_value(status));
    }
    fill_noise_column(data, z);
    if (model.is_singular(data)) return detail::finish(slots, iteration, change, kBig);
    const double log_likelihood = e_step(model, data, proportions, z);
    change = relative_change(previous, log_likelihood);
    if (!(change > tolerance) || iteration >= limit) {
      return detail::finish(slots, iteration, change, log_likelihood);
    }
    previous = log_likelihood;
  }
}

}  // namespace zelvar::engine

#endif  // ZELVAR_ENGINE_ITERATION_H
