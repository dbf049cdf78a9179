// The fit over blocks of rows (frame/block_fit.h): the library's ME control over a policy whose
// M-step is the M-step from combined statistics (frame/statistics.h) and whose E-step is the
// caller's pass over its blocks.
//
// The policy lives with the models because its choices are the models' own (models/choices.h:
// the same setup of equal proportions, the same proportion rules after each M-step as the
// model's me entry point); the control stays in engine/iteration.h and knows no formula.
//
// Work layout (zelvar_fit_me_blocks_work_length doubles):
//   [combined statistics L][the M-step's work W][proportions of an M-step G + 1][log prior 2p]
// with L = zelvar_statistics_length, W = zelvar_step_work_length, and G + 1 proportions
// whether or not there is a noise entry.
#include "frame/block_fit.h"

#include <cmath>
#include <limits>
#include <optional>

#include "engine/fit_report.h"
#include "engine/iteration.h"
#include "frame/constants.h"
#include "frame/fit.h"
#include "frame/statistics.h"
#include "frame/view.h"
#include "models/choices.h"

namespace zelvar::models::blocks {
namespace {

using engine::FitData;
using engine::MeChoices;
using engine::ProportionUpdate;
using engine::StepStatus;

/// Entries of each parameter array a model uses (zelvar_parameters), 0 for an array it leaves
/// alone; the means are p G for every model.
struct ParameterLengths {
  Index sigsq = 0, scale = 0, shape = 0, orientation = 0, factor = 0;
};

ParameterLengths parameter_lengths(int model, Index p, Index G) {
  switch (model) {
    case ZELVAR_E:
    case ZELVAR_EII:
      return {.sigsq = 1};
    case ZELVAR_V:
    case ZELVAR_VII:
      return {.sigsq = G};
    case ZELVAR_EEI:
      return {.scale = 1, .shape = p};
    case ZELVAR_VVI:
      return {.scale = G, .shape = p * G};
    case ZELVAR_EVI:
      return {.scale = 1, .shape = p * G};
    case ZELVAR_VEI:
      return {.scale = G, .shape = p};
    case ZELVAR_EEE:
      return {.factor = p * p};
    case ZELVAR_VVV:
      return {.factor = p * p * G};
    case ZELVAR_EEV:
      return {.scale = 1, .shape = p, .orientation = p * p * G};
    case ZELVAR_VEV:
      return {.scale = G, .shape = p, .orientation = p * p * G};
    default:
      return {};
  }
}

/// Whether every array the model uses is given.
bool has_arrays(const zelvar_parameters& a, const ParameterLengths& lengths) {
  auto given = [](const double* array, Index length) { return length == 0 || array != nullptr; };
  return a.proportions != nullptr && a.means != nullptr && given(a.sigsq, lengths.sigsq) &&
         given(a.scale, lengths.scale) && given(a.shape, lengths.shape) &&
         given(a.orientation, lengths.orientation) && given(a.factor, lengths.factor);
}

bool all_finite(const double* array, Index length) {
  for (Index e = 0; e < length; ++e)
    if (!std::isfinite(array[e])) return false;
  return true;
}

/// The entry point's me choices of each model (the very ones zelvar_fit_me runs), except that
/// the noise proportion is always the policy's to take: its memberships are the caller's.
MeChoices choices_of(int model) {
  const MeChoices* const kChoices[] = {&kMe1e,  &kMe1v,  &kMeEii, &kMeVii, &kMeEei, &kMeVvi,
                                       &kMeEvi, &kMeVei, &kMeEee, &kMeEev, &kMeVev, &kMeVvv};
  MeChoices choices = *kChoices[model];
  choices.model_takes_noise_proportion = true;
  return choices;
}

/// The ME policy over the caller's blocks. FitData::x is a view of n rows by p with no data:
/// the rows are the caller's, and the policy reads only its extents. kPenalized: the MAP
/// M-step under the caller's prior, and its log prior in the objective (HasLogPrior).
template <bool kPenalized>
class Policy {
 public:
  static constexpr engine::Family kFamily = engine::Family::Me;

  struct Setup {
    int model;
    Index variables, components;
    bool has_noise;
    const zelvar_fit_control* control;
    const zelvar_prior* prior;  // null unless kPenalized
    zelvar_block_pass_function pass;
    void* pass_context;
    zelvar_parameters parameters;  // the caller's arrays
    double* statistics;            // zelvar_statistics_length doubles
    double* step_work;             // zelvar_step_work_length doubles
    double* step_proportions;      // G + 1 doubles
    double* prior_work;            // 2p doubles
  };
  explicit Policy(const Setup& setup)
      : setup_(setup),
        lengths_(parameter_lengths(setup.model, setup.variables, setup.components)),
        record_length_(Index(
            zelvar_statistics_length(setup.model, int(setup.variables), int(setup.components)))) {}

  /// The statistics of the starting memberships: the pass without parameters.
  engine::StartUp start_up(const FitData&) noexcept {
    double unused = 0.0;
    engine::StartUp start;
    start.cancelled = !call_pass(nullptr, &unused);
    start.passed = !start.cancelled;
    return start;
  }

  /// The M-step from the combined statistics. Its proportions go to a scratch array, while the
  /// component totals n_k and the noise total go to the control's update, which sets the
  /// proportions by the fit's rules (n_k / n, or equal ones), failed M-steps included. A singular
  /// estimate is left to is_singular, as the models' own M-steps leave it; a failure is counted as
  /// the M-step's state says (this iteration, the ones before it for an inner test, or as a failed
  /// start).
  StepStatus m_step(const FitData& data, MatrixView<double>, ProportionUpdate& update) noexcept {
    const Index G = setup_.components;
    zelvar_parameters step = setup_.parameters;
    step.proportions = setup_.step_proportions;
    const int64_t rows = static_cast<int64_t>(data.observations());
    int outcome = 0;
    if constexpr (kPenalized) {
      outcome = zelvar_map_step_from_statistics(
          setup_.model, int(setup_.variables), int(G), setup_.has_noise, setup_.statistics, rows,
          setup_.control, setup_.prior, &step, &state_, setup_.step_work);
    } else {
      outcome = zelvar_fit_m_step_from_statistics(setup_.model, int(setup_.variables), int(G),
                                                  setup_.has_noise, setup_.statistics, rows,
                                                  setup_.control, &step, &state_, setup_.step_work);
    }
    if (outcome == ZELVAR_FIT_INVALID_ARGUMENT) {
      unsupported_ = true;
      return StepStatus::Failed;
    }
    // The proportions of every M-step that ran, a failed one included (the fit's failure exit
    // returns the failed step's values).
    const Index component_record = (record_length_ - 1) / G;
    for (Index k = 0; k < G; ++k)
      update.component_total(k, setup_.statistics[k * component_record]);
    if (setup_.has_noise) update.noise_total(G, setup_.statistics[record_length_ - 1]);
    singular_ = outcome == ZELVAR_FIT_SINGULAR && state_.failure_count == 1;
    if (outcome == ZELVAR_FIT_CONVERGED || singular_) return StepStatus::Ok;
    if (state_.failure_count < 0) return StepStatus::StartUpFailed;
    if (state_.failure_count == 0) return StepStatus::InnerFailed;
    return outcome == ZELVAR_FIT_DEGENERATE ? StepStatus::Degenerate : StepStatus::Failed;
  }

  bool is_singular(const FitData&) const noexcept { return singular_; }

  bool parameters_finite() const noexcept {
    const zelvar_parameters& a = setup_.parameters;
    return all_finite(a.means, setup_.variables * setup_.components) &&
           all_finite(a.sigsq, lengths_.sigsq) && all_finite(a.scale, lengths_.scale) &&
           all_finite(a.shape, lengths_.shape) && all_finite(a.orientation, lengths_.orientation) &&
           all_finite(a.factor, lengths_.factor);
  }

  /// The caller's pass with the new parameters: the E-step of every block, and the statistics
  /// of the new memberships for the next M-step.
  std::optional<double> e_step(const FitData&, VectorView<const double>) noexcept {
    double log_likelihood = 0.0;
    if (!call_pass(&setup_.parameters, &log_likelihood)) return std::nullopt;
    return log_likelihood;
  }

  /// The log prior of the current parameters (the objective's second term).
  double log_prior(const FitData&) const noexcept requires kPenalized {
    double value = 0.0;
    if (zelvar_log_prior(setup_.model, int(setup_.variables), int(setup_.components), setup_.prior,
                         &setup_.parameters, setup_.prior_work, &value) != 0) {
      // The prior was accepted by the M-step, so only a non-finite parameter can fail here;
      // its objective is no number, which the control exits on.
      return std::numeric_limits<double>::quiet_NaN();
    }
    return value;
  }

  /// The inner iteration's report of VEI and VEV (the second entries of the entry points);
  /// the other models have none, as in zelvar_fit_me.
  engine::InnerReport inner_report() const noexcept {
    if (setup_.model != ZELVAR_VEI && setup_.model != ZELVAR_VEV) return {};
    return {state_.inner_iterations, state_.inner_change};
  }

  int info() const { return state_.info; }
  bool unsupported() const { return unsupported_; }

 private:
  bool call_pass(const zelvar_parameters* parameters, double* log_likelihood) noexcept {
    return setup_.pass(setup_.pass_context, parameters, log_likelihood, setup_.statistics) == 0;
  }

  Setup setup_;
  ParameterLengths lengths_;
  Index record_length_;
  zelvar_step_state state_{};
  bool singular_ = false;
  bool unsupported_ = false;
};

template <bool kPenalized>
int run(int model, const engine::FitData& data, const zelvar_fit_control* control,
        const typename Policy<kPenalized>::Setup& setup, Index columns, zelvar_fit_result* result) {
  Policy<kPenalized> policy{setup};
  const std::optional<engine::FitResult> fit =
      engine::fit_me(policy, data, VectorView<double>{setup.parameters.proportions, columns},
                     MatrixView<double>{}, choices_of(model));
  if (policy.unsupported()) {
    if (result != nullptr) result->status = ZELVAR_FIT_INVALID_ARGUMENT;
    return ZELVAR_FIT_INVALID_ARGUMENT;
  }
  return engine::write_public_result(fit, false, policy.info(), control->max_iter, control->tol,
                                     result);
}

int finish(zelvar_fit_result* result, int status) {
  if (result != nullptr) result->status = status;
  return status;
}

}  // namespace
}  // namespace zelvar::models::blocks

using zelvar::Index;

extern "C" size_t zelvar_fit_me_blocks_work_length(int model, int p, int G) {
  const size_t statistics = zelvar_statistics_length(model, p, G);
  if (statistics == 0) return 0;
  return statistics + zelvar_step_work_length(model, p, G) + size_t(G) + 1 + 2 * size_t(p);
}

extern "C" int zelvar_fit_me_blocks(int model, int p, int G, int64_t rows,
                                    const zelvar_fit_control* control, const zelvar_prior* prior,
                                    zelvar_block_pass_function pass, void* pass_context,
                                    zelvar_parameters* parameters, double* work, size_t work_length,
                                    zelvar_progress_function progress, void* progress_context,
                                    zelvar_fit_result* result) {
  using namespace zelvar;
  using namespace zelvar::models::blocks;
  if (result != nullptr) *result = zelvar_fit_result{};
  if (model < ZELVAR_E || model > ZELVAR_VVV || control == nullptr || parameters == nullptr)
    return finish(result, ZELVAR_FIT_INVALID_ARGUMENT);
  const bool univariate = model == ZELVAR_E || model == ZELVAR_V;
  if (control->max_iter <= 0 || rows < 1 || p < 1 || G < 1)
    return finish(result, ZELVAR_FIT_NOT_RUN);
  const Index observations = rows, variables = p, components = G;
  if ((univariate && p != 1) || pass == nullptr ||
      !has_arrays(*parameters, parameter_lengths(model, variables, components)))
    return finish(result, ZELVAR_FIT_INVALID_ARGUMENT);
  const size_t needed = zelvar_fit_me_blocks_work_length(model, p, G);
  if (work == nullptr || work_length < needed) return finish(result, ZELVAR_FIT_WORK_TOO_SMALL);

  const double noise = control->noise_density;
  const Index columns = engine::membership_columns(components, noise);
  const double* no_rows = nullptr;
  engine::FitData data = engine::make_fit_data(
      MatrixView<const double>{no_rows, observations, variables, observations}, components,
      control->equal_proportions != 0, noise, control->max_iter, control->tol, control->eps);
  data.progress = progress;
  data.progress_context = progress_context;

  const Index statistics_length = Index(zelvar_statistics_length(model, p, G));
  const Index step_length = Index(zelvar_step_work_length(model, p, G));
  double* const step_proportions = work + statistics_length + step_length;
  if (prior == nullptr) {
    const Policy<false>::Setup setup{model,
                                     variables,
                                     components,
                                     data.has_noise,
                                     control,
                                     nullptr,
                                     pass,
                                     pass_context,
                                     *parameters,
                                     work,
                                     work + statistics_length,
                                     step_proportions,
                                     step_proportions + components + 1};
    return run<false>(model, data, control, setup, columns, result);
  }
  const Policy<true>::Setup setup{model,
                                  variables,
                                  components,
                                  data.has_noise,
                                  control,
                                  prior,
                                  pass,
                                  pass_context,
                                  *parameters,
                                  work,
                                  work + statistics_length,
                                  step_proportions,
                                  step_proportions + components + 1};
  return run<true>(model, data, control, setup, columns, result);
}
