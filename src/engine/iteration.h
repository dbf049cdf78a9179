// The EM and ME control shared by every covariance model, and the one fit entry of each family.
//
// An em or me entry point is, below its shim: FitData from the caller's scalars, a model over the
// caller's parameter views, and one call of fit_em<Model> or fit_me<Model>, whose FitResult
// write_result writes into max_iter, tol and eps last (and into their second entries for a
// model with an inner iteration). The control owns the loop skeleton (start-up,
// setup of equal proportions, the clamped tolerance, the relative change, the exit tests) and
// every exit value; a model owns its formulas and nothing of the loop.
//
// A model is a class template over Family (Em or Me: one template parameter, the same in every
// model), holding views of the caller's parameter arrays. Required members:
//
//   static constexpr Family kFamily
//   write_log_densities(data, z)      columns 0 .. G-1 of z from the current parameters (Em), or
//                                     from what the model's own M-step stored in z (Me)
//   m_step(data, z, update)           parameters from the memberships in z; reports each
//                                     component's total membership to `update`, which sets the
//                                     proportions; returns a StepStatus other than Ok for a
//                                     failure inside the M-step (see StepStatus)
//   is_singular(data)                 the singularity test of the current parameters, true when
//                                     the tested quantity is not strictly above
//                                     data.singularity_threshold (so NaN counts as singular)
//
// Optional hooks, found by the concepts HasStartUp and HasInnerReport:
//
//   start_up(data) -> StartUp         runs once, before anything else, when the iteration limit is
//                                     positive: EEE and VVV factor the caller's matrix there (em)
//                                     or clear the lower triangles (me), VEI sets its unit start
//                                     (me). A start-up that fails ends the fit with tol = eps =
//                                     BIG and the count the entry point's StartUpFailureCount
//                                     names; its status (a LAPACK info) goes to FitResult::status.
//   inner_report() -> InnerReport     the second entries of max_iter and tol of a model with an
//                                     inner iteration in its M-step (VEI): the most passes of one
//                                     M-step and the last change of a pass. A test of the inner
//                                     iteration that fails is StepStatus::InnerFailed, counted as
//                                     the entry point's InnerFailureCount names (me fits).
//
// A model whose rows are not in the call (the fit over blocks of rows that a caller holds,
// frame/block_fit.h) has, instead of write_log_densities, the hook found by HasOwnEStep:
//
//   e_step(data, proportions)         the whole E-step wherever the rows are; returns the
//     -> optional<double>             log-likelihood, or nullopt when the caller stopped the fit
//                                     (a cancelled exit, eps = BIG). The control then never
//                                     touches z, and the M-step takes the noise proportion.
//
// A model whose start-up work is done inside its M-step (VEV's me fit factors and pools there)
// reports its failure as StepStatus::StartUpFailed: the fit ends as a failed start-up step ends
// it, its count by StartUpFailureCount, with the tol of that iteration.
//
// Each entry point states its choices (EmChoices, MeChoices) next to its shim, as kEm<Model> or
// kMe<Model> (kEmVev for emvev_, kMe1e for me1e_), declared for other users in
// models/choices.h. Cost per
// iteration: one model E-step and M-step plus O(n K) here; nothing is allocated.
//
// Adding a model: a Model<Family> class in the unit's header with the members above (and the
// hooks it needs), its member functions in the unit's .cpp, explicitly instantiated for both
// families, and shims that build FitData, the model and the choices, call fit_em or fit_me and
// write the result with write_result. An exit rule that no choice names yet becomes a new named
// choice or StepStatus here, never a correction of the result in the shim or the model.
#ifndef ZELVAR_ENGINE_ITERATION_H
#define ZELVAR_ENGINE_ITERATION_H

#include <cmath>
#include <concepts>
#include <optional>

#include "engine/posterior.h"
#include "frame/blas.h"
#include "frame/constants.h"
#include "frame/view.h"
#include "kernels/elementary.h"

namespace zelvar::engine {

/// The two fits of every model: em starts from parameters (E-step first), me from memberships
/// (M-step first). The one template parameter by which a model's EM and ME forms differ.
enum class Family { Em, Me };

/// K, the columns of z and entries of pro: G, plus the noise column when noise_density > 0.
constexpr Index membership_columns(Index components, double noise_density) {
  return components + (noise_density > 0.0 ? 1 : 0);
}

/// What an em/me call knows beyond the model's own parameters: the caller's scalars as read once
/// at entry.
struct FitData {
  MatrixView<const double> x;  // n by p data (univariate models: n by 1)
  Index components = 0;        // G, Gaussian components
  bool equal_proportions = false;
  bool has_noise = false;            // noise component in column G of z and entry G of pro
  double log_noise_density = 0;      // log(noise_density), when has_noise
  double singularity_threshold = 0;  // max(eps, 0)
  int iteration_limit = 0;           // max_iter as given (<= 0: the fit does nothing)
  double tolerance = 0;              // max(tol, 0)
  /// Called after every iteration that neither converged nor failed, with the iteration's
  /// count and objective; a nonzero return ends the fit as cancelled. Null: never called (the
  /// entry points' fits).
  int (*progress)(void* context, int iteration, double objective) = nullptr;
  void* progress_context = nullptr;

  Index observations() const { return x.rows(); }
  Index variables() const { return x.cols(); }
  Index columns() const { return components + (has_noise ? 1 : 0); }
};

/// Builds FitData from the caller's scalars: K, log(noise_density) once, max(eps, 0),
/// max(tol, 0).
inline FitData make_fit_data(MatrixView<const double> x, Index components, bool equal_proportions,
                             double noise_density, int max_iter, double tol, double eps) {
  FitData data;
  data.x = x;
  data.components = components;
  data.equal_proportions = equal_proportions;
  data.has_noise = noise_density > 0.0;
  data.log_noise_density = data.has_noise ? kernels::log(noise_density) : 0.0;
  // `eps > 0 ? eps : 0`: a negative threshold counts as 0, and so does a NaN; likewise tol.
  data.singularity_threshold = eps > 0.0 ? eps : 0.0;
  data.iteration_limit = max_iter;
  data.tolerance = tol > 0.0 ? tol : 0.0;
  return data;
}

/// Outcome of a model's M-step. Degenerate exits with eps = -BIG; Failed (a test inside the
/// M-step that the model treats as singular parameters), InnerFailed (a test of the model's
/// inner iteration) and StartUpFailed (a failure of start-up work the model does inside its
/// M-step, counted as a failed start-up step is) with eps = BIG.
enum class StepStatus { Ok, Degenerate, Failed, InnerFailed, StartUpFailed };

/// The eps value of a failed M-step's exit.
constexpr double failure_value(StepStatus status) {
  return status == StepStatus::Degenerate ? -kBig : kBig;
}

/// What a model's start-up step found: whether the fit goes on, and its status for the caller
/// (a LAPACK info; 0 when it passed).
struct StartUp {
  bool passed = true;
  int status = 0;
  /// The caller stopped the fit during the start-up (a model whose E-step is the caller's):
  /// it ends as cancelled, with 0 iterations and tol = eps = BIG.
  bool cancelled = false;
};

/// The second entries of max_iter and tol of a model with an inner iteration.
struct InnerReport {
  Index passes = 0;      // the most inner passes made in one M-step
  double change = kBig;  // the last relative change of an inner pass, BIG if none was computed
};

/// Everything an em/me call returns besides the arrays, which stay in the caller's views.
struct FitResult {
  Index iterations = 0;          // for max_iter: iterations counted as the exit's rule says
  double last_change = kBig;     // for tol: the last relative change
  double log_likelihood = kBig;  // for eps: the last E-step's log-likelihood, or BIG / -BIG
  InnerReport inner;             // for the second entries (models with an inner iteration)
  int status = 0;                // the start-up step's status (models with one), else 0
  /// The objective the convergence test follows: the log-likelihood, plus the log prior of
  /// the same parameters for a model with one (HasLogPrior). Equal to log_likelihood otherwise.
  double objective = kBig;
  bool cancelled = false;  // the progress hook asked the fit to stop
};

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
    noise_total(noise_column, total);
  }
  /// pro(K) from the noise column's total membership, summed where the memberships are (a
  /// model whose rows are not in this call's z).
  void noise_total(Index noise_column, double total) {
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
/// What max_iter returns when the model's start-up step fails, or its M-step reports
/// StepStatus::StartUpFailed.
enum class StartUpFailureCount {
  LimitAsGiven,  // the caller's limit, as if max_iter had not been written (emeee_)
  MinusOne,      // -1 (emvvv_, emvev_, mevev_)
};
/// What max_iter returns when a test of the model's inner iteration fails inside an M-step.
enum class InnerFailureCount {
  ThisIteration,     // the iteration whose M-step failed (the count was raised before it)
  IterationsBefore,  // the iterations completed before it (the count is raised after it: mevei_)
};

struct EmChoices {
  EqualProportionSetup equal_proportion_setup;
  bool test_starting_parameters;
  SingularityTest singularity_test;
  /// With equal proportions and no noise component, pro(k) := 1/G after every M-step (instead of
  /// leaving the values of the setup).
  bool equal_proportions_after_each_m_step = false;
  StartUpFailureCount start_up_failure_count = StartUpFailureCount::LimitAsGiven;
};
struct MeChoices {
  EqualProportionSetup equal_proportion_setup;
  bool equal_proportions_after_each_m_step = false;
  /// The model's M-step takes the noise proportion itself (update.take_noise_proportion) where
  /// its noise update stands, so that a failure before that point leaves pro(K) as it was.
  bool model_takes_noise_proportion = false;
  InnerFailureCount inner_failure_count = InnerFailureCount::ThisIteration;
  StartUpFailureCount start_up_failure_count = StartUpFailureCount::LimitAsGiven;
};

/// A model that writes its log densities into this call's z, where the control's E-step
/// normalizes them.
template <class Model>
concept HasLogDensities = requires(Model& model, const FitData& data, MatrixView<double> z) {
  { model.write_log_densities(data, z) } -> std::same_as<void>;
};
/// A model whose memberships are not one array of this call (rows held in blocks by a caller,
/// in this process or in others): e_step(data, proportions) runs the whole E-step where the rows
/// are (log densities, noise column, normalization) and returns its log-likelihood, or nullopt
/// when the caller stopped the fit there (the exit is then a cancelled one, eps = BIG). The
/// control hands such a model an empty z and never touches z itself; the model's M-step takes
/// the noise proportion (ProportionUpdate::noise_total) whenever it returns Ok.
template <class Model>
concept HasOwnEStep = requires(Model& model, const FitData& data,
                               VectorView<const double> proportions) {
  { model.e_step(data, proportions) } -> std::same_as<std::optional<double>>;
};
/// The members every model has: its family, M-step and singularity test.
template <class Model>
concept HasModelSteps = requires(Model& model, const FitData& data, MatrixView<double> z,
                                 ProportionUpdate& update) {
  { Model::kFamily } -> std::convertible_to<Family>;
  { model.m_step(data, z, update) } -> std::same_as<StepStatus>;
  { model.is_singular(data) } -> std::same_as<bool>;
};
/// One of the two forms of the E-step.
template <class Model>
concept HasEStep = HasLogDensities<Model> || HasOwnEStep<Model>;
template <class Model>
concept MixtureModel = HasModelSteps<Model> && HasEStep<Model>;
template <class Model>
concept HasStartUp = requires(Model& model, const FitData& data) {
  { model.start_up(data) } -> std::same_as<StartUp>;
};
template <class Model>
concept HasInnerReport = requires(const Model& model) {
  { model.inner_report() } -> std::same_as<InnerReport>;
};
/// Whether every parameter of the model's current estimate is finite (means, variances,
/// factors, orientations); a model that cannot produce a non-finite estimate may leave it out.
template <class Model>
concept HasParameterCheck = requires(const Model& model) {
  { model.parameters_finite() } -> std::same_as<bool>;
};

/// A model whose fit maximizes a penalized log-likelihood: log_prior() is the log prior density
/// of its current parameters (up to a constant), added to each E-step's log-likelihood for the
/// relative change and the reported objective.
template <class Model>
concept HasLogPrior = requires(const Model& model, const FitData& data) {
  { model.log_prior(data) } -> std::same_as<double>;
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
requires HasLogDensities<Model>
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
  if constexpr (HasLogDensities<Model>) {
    if (data.has_noise && !model_takes_noise_proportion) update.take_noise_proportion(z, G);
  }
  const StepStatus status = model.m_step(data, z, update);
  if constexpr (HasLogDensities<Model>) {
    if (data.has_noise && status == StepStatus::Ok && !update.noise_taken()) {
      update.take_noise_proportion(z, G);
    }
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

/// The result of an exit: the model's inner report where it has one.
template <MixtureModel Model>
FitResult exit_with(const Model& model, Index iterations, double change, double log_likelihood,
                    int status, double objective) {
  FitResult result{iterations, change, log_likelihood, InnerReport{}, status, objective};
  if constexpr (HasInnerReport<Model>) result.inner = model.inner_report();
  return result;
}
template <MixtureModel Model>
FitResult exit_with(const Model& model, Index iterations, double change, double log_likelihood,
                    int status) {
  return exit_with(model, iterations, change, log_likelihood, status, log_likelihood);
}

/// The objective of an E-step's log-likelihood: the log-likelihood itself, or with the model's
/// log prior added (for a penalized fit). A non-finite sum fails as a non-finite log-likelihood
/// does.
template <MixtureModel Model>
double objective_of(const Model& model, const FitData& data, double log_likelihood) {
  if constexpr (HasLogPrior<Model>) {
    return log_likelihood + model.log_prior(data);
  } else {
    return log_likelihood;
  }
}

/// Whether the progress hook asks the fit to stop after this iteration.
inline bool cancelled(const FitData& data, Index iteration, double objective) {
  return data.progress != nullptr &&
         data.progress(data.progress_context, static_cast<int>(iteration), objective) != 0;
}

/// The exit of a cancelled fit: the iteration's count, change and values, marked cancelled.
template <MixtureModel Model>
FitResult cancelled_exit(const Model& model, Index iteration, double change, double log_likelihood,
                         int status, double objective) {
  FitResult result = exit_with(model, iteration, change, log_likelihood, status, objective);
  result.cancelled = true;
  return result;
}

/// The model's start-up step, where it has one (a model without one always passes).
template <MixtureModel Model>
StartUp start_up(Model& model, const FitData& data) {
  if constexpr (HasStartUp<Model>) {
    return model.start_up(data);
  } else {
    return StartUp{};
  }
}

/// The ME fit's E-step: the common one over z, or the model's own (HasOwnEStep), which may
/// report that the caller stopped the fit (nullopt).
template <MixtureModel Model>
std::optional<double> me_e_step(Model& model, const FitData& data,
                                VectorView<const double> proportions, MatrixView<double> z) {
  if constexpr (HasOwnEStep<Model>) {
    return model.e_step(data, proportions);
  } else {
    return e_step(model, data, proportions, z);
  }
}

/// Whether the M-step's results are all finite: the model's parameters and the proportions.
/// A non-finite estimate (a division by a zero total, an overflow) is a singular one: the fit
/// leaves by the singularity exit rather than report it as a result.
template <MixtureModel Model>
bool finite_estimate(const Model& model, VectorView<const double> proportions) {
  for (Index k = 0; k < proportions.size(); ++k)
    if (!std::isfinite(proportions[k])) return false;
  if constexpr (HasParameterCheck<Model>) return model.parameters_finite();
  return true;
}

/// Whether a call's sizes are inside the limits of every fit: n, p and G at least 1.
inline bool sizes_within_limits(const FitData& data) {
  return data.observations() >= 1 && data.variables() >= 1 && data.components >= 1;
}

/// max_iter of a failed start-up.
inline Index start_up_failure_count(StartUpFailureCount rule, Index limit) {
  return rule == StartUpFailureCount::MinusOne ? -1 : limit;
}

/// How a fit opens: whether its loop runs, the call's result when it does not (nullopt for a
/// no-op), and the start-up step's status.
struct Opening {
  bool runs = false;
  std::optional<FitResult> result;
  int status = 0;
};

/// The opening shared by the EM and the ME fit: a no-op when max_iter <= 0 or a size is below 1;
/// otherwise the model's start-up step (its failure exits with tol = eps = BIG), then the equal
/// proportions of the setup.
template <MixtureModel Model, class Choices>
Opening open_fit(Model& model, const FitData& data, VectorView<double> proportions,
                 const Choices& choices) {
  const Index limit = data.iteration_limit;
  if (limit <= 0 || !sizes_within_limits(data)) return {};
  const StartUp start = start_up(model, data);
  if (start.cancelled) {
    return {false, cancelled_exit(model, 0, kBig, kBig, start.status, kBig), start.status};
  }
  if (!start.passed) {
    return {false,
            exit_with(model, start_up_failure_count(choices.start_up_failure_count, limit), kBig,
                      kBig, start.status),
            start.status};
  }
  set_equal_proportions(choices.equal_proportion_setup, data, proportions);
  return {true, std::nullopt, start.status};
}

}  // namespace detail

/// EM fit: E-step first. nullopt when max_iter <= 0 (the call writes nothing); otherwise the
/// values for max_iter, tol and eps, in this order of cases:
///   start-up step fails         count by choices.start_up_failure_count, tol = eps = BIG
///   starting parameters fail    0, tol = eps = BIG (only with the initial test)
///   M-step degenerate/failed    iteration, err, -BIG / BIG
///   M-step start-up failure     count by choices.start_up_failure_count, err, BIG
///   new parameters singular     iteration, err, BIG
///   converged or at the limit   iteration, err, log-likelihood of the last E-step
/// Non-finite values never pass for results. A non-finite log-likelihood condemns the
/// parameters that entered the E-step: at iteration 1 it exits as the initial test's failure
/// (0, BIG, BIG), later as the singular exit of the previous M-step (iteration - 1, its err,
/// BIG). An M-step whose estimate or proportions are not all finite exits as singular
/// parameters (iteration, err, BIG), before the exit tests. Sizes below 1 (n, p or G) make the
/// call a no-op, like max_iter <= 0.
template <MixtureModel Model>
requires(Model::kFamily ==
         Family::Em) std::optional<FitResult> fit_em(Model& model, const FitData& data,
                                                     VectorView<double> proportions,
                                                     MatrixView<double> z,
                                                     const EmChoices& choices) {
  const detail::Opening opening = detail::open_fit(model, data, proportions, choices);
  if (!opening.runs) return opening.result;
  const Index limit = data.iteration_limit;
  const int status = opening.status;
  const double tolerance = data.tolerance;

  if (choices.test_starting_parameters && model.is_singular(data)) {
    return detail::exit_with(model, 0, kBig, kBig, status);
  }
  double previous = kHalfBig, change = kBig;
  for (Index iteration = 1;; ++iteration) {
    const double log_likelihood = e_step(model, data, proportions, z);
    // The log prior is that of the parameters that entered this E-step, before the M-step.
    const double objective = detail::objective_of(model, data, log_likelihood);
    if (!std::isfinite(objective)) {
      return detail::exit_with(model, iteration - 1, change, kBig, status);
    }
    change = relative_change(previous, objective);
    previous = objective;
    const StepStatus step = detail::m_step(model, data, z, proportions,
                                           choices.equal_proportions_after_each_m_step, false);
    if (step != StepStatus::Ok) {
      const Index count =
          step == StepStatus::StartUpFailed
              ? detail::start_up_failure_count(choices.start_up_failure_count, limit)
              : iteration;
      return detail::exit_with(model, count, change, failure_value(step), status);
    }
    if (!detail::finite_estimate(model, proportions)) {
      return detail::exit_with(model, iteration, change, kBig, status);
    }
    const bool test_first = choices.singularity_test == SingularityTest::BeforeExitTests;
    if (test_first && model.is_singular(data)) {
      return detail::exit_with(model, iteration, change, kBig, status);
    }
    // `!(change > tolerance)`: a NaN change ends the loop as a normal exit.
    if (!(change > tolerance) || iteration >= limit) {
      return detail::exit_with(model, iteration, change, log_likelihood, status, objective);
    }
    if (!test_first && model.is_singular(data)) {
      return detail::exit_with(model, iteration, change, kBig, status);
    }
    if (detail::cancelled(data, iteration, objective)) {
      return detail::cancelled_exit(model, iteration, change, log_likelihood, status, objective);
    }
  }
}

/// ME fit: M-step first. Exits as fit_em, except that tol on a failure inside the loop is the
/// change of the previous iteration (BIG in the first), that there is no initial test, and that
/// an inner failure counts as choices.inner_failure_count says. The returned log-likelihood,
/// memberships and parameters belong together. A non-finite estimate or proportion after an
/// M-step, and a non-finite log-likelihood of the E-step that follows, exit as singular
/// parameters of that M-step (iteration, the previous err, BIG). Sizes below 1 (n, p or G)
/// make the call a no-op, like max_iter <= 0.
/// After a successful M-step the noise column is refilled with log(noise_density) before the
/// singularity test, so a singular exit leaves it so; a model whose degeneracy test must see
/// the column refilled calls fill_noise_column itself at that point.
template <MixtureModel Model>
requires(Model::kFamily ==
         Family::Me) std::optional<FitResult> fit_me(Model& model, const FitData& data,
                                                     VectorView<double> proportions,
                                                     MatrixView<double> z,
                                                     const MeChoices& choices) {
  const detail::Opening opening = detail::open_fit(model, data, proportions, choices);
  if (!opening.runs) return opening.result;
  const Index limit = data.iteration_limit;
  const int status = opening.status;
  const double tolerance = data.tolerance;

  double previous = kHalfBig, change = kBig;
  for (Index iteration = 1;; ++iteration) {
    const StepStatus step =
        detail::m_step(model, data, z, proportions, choices.equal_proportions_after_each_m_step,
                       choices.model_takes_noise_proportion);
    if (step != StepStatus::Ok) {
      const bool before = step == StepStatus::InnerFailed &&
                          choices.inner_failure_count == InnerFailureCount::IterationsBefore;
      const Index count =
          step == StepStatus::StartUpFailed
              ? detail::start_up_failure_count(choices.start_up_failure_count, limit)
          : before ? iteration - 1
                   : iteration;
      return detail::exit_with(model, count, change, failure_value(step), status);
    }
    if constexpr (HasLogDensities<Model>) fill_noise_column(data, z);
    if (model.is_singular(data) || !detail::finite_estimate(model, proportions)) {
      return detail::exit_with(model, iteration, change, kBig, status);
    }
    const std::optional<double> e_step_result = detail::me_e_step(model, data, proportions, z);
    if (!e_step_result) {
      return detail::cancelled_exit(model, iteration, change, kBig, status, kBig);
    }
    const double log_likelihood = *e_step_result;
    const double objective = detail::objective_of(model, data, log_likelihood);
    if (!std::isfinite(objective)) {
      return detail::exit_with(model, iteration, change, kBig, status);
    }
    change = relative_change(previous, objective);
    if (!(change > tolerance) || iteration >= limit) {
      return detail::exit_with(model, iteration, change, log_likelihood, status, objective);
    }
    if (detail::cancelled(data, iteration, objective)) {
      return detail::cancelled_exit(model, iteration, change, log_likelihood, status, objective);
    }
    previous = objective;
  }
}

/// The shim's last step, the one way every em/me entry point returns its result: nothing when the
/// fit did not run; otherwise, for a model with an inner iteration (HasInnerReport), its passes
/// and change into max_iter(2) and tol(2), then the result into max_iter, tol and eps. The start-up
/// or decomposition status (FitResult::status, or the model's own) goes where the entry point
/// keeps it (work(1), lwork), which its shim writes.
template <MixtureModel Model>
void write_result(const Model&, const std::optional<FitResult>& result, int* max_iter, double* tol,
                  double* eps) {
  if (!result) return;
  if constexpr (HasInnerReport<Model>) {
    max_iter[1] = static_cast<int>(result->inner.passes);
    tol[1] = result->inner.change;
  }
  *tol = result->last_change;
  *eps = result->log_likelihood;
  *max_iter = static_cast<int>(result->iterations);
}

}  // namespace zelvar::engine

#endif  // ZELVAR_ENGINE_ITERATION_H
