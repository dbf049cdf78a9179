// The EM and ME control with a scripted model: log densities, M-step outcomes and singularity
// verdicts are dictated per call, so that every exit, every test order and every proportion rule
// is observed directly against values computed here from the loop's definition.
#include "engine/iteration.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "frame/constants.h"

namespace zelvar::engine {
namespace {

// Every E-step writes one level into all Gaussian log densities; the M-step reports column
// totals of z to the proportion update and returns a scripted status; is_singular returns a
// scripted verdict. Calls are recorded in order, e.g. "E M S E M". The optional hooks are in
// ScriptedModelWithHooks below.
template <Family kFit>
struct ScriptedModel {
  static constexpr Family kFamily = kFit;
  explicit ScriptedModel(std::vector<double> levels_, std::vector<StepStatus> statuses_ = {},
                         std::vector<bool> singular_ = {})
      : levels(std::move(levels_)),
        statuses(std::move(statuses_)),
        singular(std::move(singular_)) {}
  std::vector<double> levels;        // log density of E-step number t (last one repeats)
  std::vector<StepStatus> statuses;  // M-step t's outcome (default Ok)
  std::vector<bool> singular;        // is_singular call t's verdict (default false)
  std::string calls;
  int e_steps = 0, m_steps = 0, tests = 0;
  bool takes_noise_after_totals = false;  // the model takes pro(K) itself, at the M-step's start

  void write_log_densities(const FitData& data, MatrixView<double> z) {
    const double level = levels[std::min<std::size_t>(e_steps, levels.size() - 1)];
    ++e_steps;
    calls += "E ";
    for (Index k = 0; k < data.components; ++k)
      for (Index i = 0; i < data.observations(); ++i) z(i, k) = level;
  }
  StepStatus m_step(const FitData& data, MatrixView<double> z, ProportionUpdate& update) {
    if (takes_noise_after_totals) {
      calls += "N ";
      update.take_noise_proportion(z, data.components);
    }
    calls += "M ";
    for (Index k = 0; k < data.components; ++k) {
      double total = 0.0;
      for (Index i = 0; i < data.observations(); ++i) total += z(i, k);
      update.component_total(k, total);
    }
    const std::size_t t = m_steps++;
    return t < statuses.size() ? statuses[t] : StepStatus::Ok;
  }
  bool is_singular(const FitData&) {
    calls += "S ";
    const std::size_t t = tests++;
    return t < singular.size() && singular[t];
  }
};

using EmScript = ScriptedModel<Family::Em>;
using MeScript = ScriptedModel<Family::Me>;

// The scripted model with both optional hooks: a scripted start-up ("U") and an inner report
// that counts the M-steps made, so a result shows at which point it was taken.
template <Family kFit>
struct ScriptedModelWithHooks : ScriptedModel<kFit> {
  using ScriptedModel<kFit>::ScriptedModel;
  StartUp start = {};
  StartUp start_up(const FitData&) {
    this->calls += "U ";
    return start;
  }
  InnerReport inner_report() const { return {10 * this->m_steps, 0.5 * this->m_steps}; }
};
static_assert(MixtureModel<EmScript> && !HasStartUp<EmScript> && !HasInnerReport<EmScript>);
static_assert(HasStartUp<ScriptedModelWithHooks<Family::Me>> &&
              HasInnerReport<ScriptedModelWithHooks<Family::Me>>);

struct Fit {
  int n = 4, G = 2;
  std::vector<double> x = std::vector<double>(4, 0.0);
  // Valid starting memberships for the ME fits (rows sum to 1 over the two Gaussian columns).
  std::vector<double> z = {0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.0, 0.0, 0.0, 0.0};
  std::vector<double> pro = {0.25, 0.75, 0.0};
  int max_iter = 10;
  double tol = 1e-9, eps = 0.0;
  // The second entries of max_iter and tol, written only for a model with an inner report.
  int inner_max_iter = 7;
  double inner_tol = 0.25;

  FitData data(bool equal, double noise = 0.0) {
    return make_fit_data(MatrixView<const double>{x.data(), n, 1, n}, G, equal, noise, max_iter,
                         tol, eps);
  }
  MatrixView<double> memberships(const FitData& d) { return {z.data(), n, d.columns(), n}; }
  VectorView<double> proportions() { return {pro.data(), 3}; }
};

// The result written as a shim writes it, into the caller's pairs max_iter and tol.
template <class Model>
void write_into(Fit& fit, const Model& model, const std::optional<FitResult>& result) {
  int max_iter[2] = {fit.max_iter, fit.inner_max_iter};
  double tol[2] = {fit.tol, fit.inner_tol};
  write_result(model, result, max_iter, tol, &fit.eps);
  fit.max_iter = max_iter[0];
  fit.inner_max_iter = max_iter[1];
  fit.tol = tol[0];
  fit.inner_tol = tol[1];
}

// The fit entries as a shim calls them: the caller's scalars (read into `data`) are overwritten
// by the result, when there is one. Returns the result for the checks of its other fields.
template <class Model>
std::optional<FitResult> run_em(Fit& fit, Model& model, const FitData& data,
                                const EmChoices& choices) {
  const std::optional<FitResult> result =
      fit_em(model, data, fit.proportions(), fit.memberships(data), choices);
  write_into(fit, model, result);
  return result;
}
template <class Model>
std::optional<FitResult> run_me(Fit& fit, Model& model, const FitData& data,
                                const MeChoices& choices) {
  const std::optional<FitResult> result =
      fit_me(model, data, fit.proportions(), fit.memberships(data), choices);
  write_into(fit, model, result);
  return result;
}

// With every log density equal to `level`, the mixture log-likelihood is n (level + log sum pro).
double log_likelihood_at(double level, int n, double proportion_sum) {
  return n * (level + std::log(proportion_sum));
}

TEST(EmControl, NonPositiveLimitWritesNothing) {
  for (const int limit : {0, -3}) {
    Fit fit;
    fit.max_iter = limit;
    fit.tol = -5.0;
    fit.eps = -2.0;
    const Fit before = fit;
    EmScript em_model{{0.0}};
    MeScript me_model{{0.0}};
    const FitData data = fit.data(true);
    EXPECT_FALSE(run_em(fit, em_model, data,
                        {EqualProportionSetup::AllColumns, true, SingularityTest::AfterExitTests}));
    EXPECT_FALSE(run_me(fit, me_model, data, {EqualProportionSetup::GaussianColumnsWithoutNoise}));
    EXPECT_EQ(em_model.calls, "");
    EXPECT_EQ(me_model.calls, "");
    EXPECT_EQ(fit.max_iter, limit);
    EXPECT_EQ(fit.tol, -5.0);
    EXPECT_EQ(fit.eps, -2.0);
    EXPECT_EQ(fit.pro, before.pro);
    EXPECT_EQ(fit.z, before.z);
  }
}

TEST(EmControl, OneIterationChangeIsMeasuredFromHalfBig) {
  Fit fit;
  fit.max_iter = 1;
  EmScript model{{-2.0}};
  const FitData data = fit.data(false);
  run_em(fit, model, data,
         {EqualProportionSetup::AllColumns, true, SingularityTest::AfterExitTests});
  const double log_likelihood = log_likelihood_at(-2.0, fit.n, 1.0);
  EXPECT_EQ(model.calls, "S E M ");  // the limit is an exit test: no test of the new parameters
  EXPECT_EQ(fit.max_iter, 1);
  EXPECT_DOUBLE_EQ(fit.eps, log_likelihood);
  EXPECT_EQ(fit.tol, std::abs(kHalfBig - fit.eps) / (1.0 + std::abs(fit.eps)));
}

TEST(EmControl, ConvergesWhenTwoLogLikelihoodsAgreeWithZeroTolerance) {
  Fit fit;
  fit.tol = -1.0;  // counts as 0
  EmScript model{{-3.0, -2.0, -1.0, -1.0}};
  const FitData data = fit.data(false);
  run_em(fit, model, data,
         {EqualProportionSetup::AllColumns, false, SingularityTest::AfterExitTests});
  EXPECT_EQ(fit.max_iter, 4);
  EXPECT_EQ(fit.tol, 0.0);
  EXPECT_EQ(model.calls, "E M S E M S E M S E M ");
}

struct FailureCase {
  const char* name;
  SingularityTest order;
  bool test_start;
  std::vector<bool> singular;
  std::vector<StepStatus> statuses;
  double tolerance;
  int limit;
  // expectations
  const char* calls;
  int iterations;
  double eps;  // 0 means "the log-likelihood of the last E-step"
  bool change_is_big;
};
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }
const FailureCase kFailureCases[] = {
    {"initial_test_fails",
     SingularityTest::AfterExitTests,
     true,
     {true},
     {},
     1e-9,
     10,
     "S ",
     0,
     kBig,
     true},
    {"no_initial_test",
     SingularityTest::AfterExitTests,
     false,
     {true},
     {},
     1e-9,
     10,
     "E M S ",
     1,
     kBig,
     false},
    // The tolerance is met in iteration 2 (err = 16 / 5 <= 4) and the new parameters are
    // singular there: with the exit tests first the fit ends normally, with the singularity test
    // first it fails.
    {"singular_when_converged_exit_first",
     SingularityTest::AfterExitTests,
     true,
     {false, false, true},
     {},
     4.0,
     10,
     "S E M S E M ",
     2,
     0.0,
     false},
    {"singular_when_converged_test_first",
     SingularityTest::BeforeExitTests,
     true,
     {false, false, true},
     {},
     4.0,
     10,
     "S E M S E M S ",
     2,
     kBig,
     false},
    {"singular_at_limit_test_first",
     SingularityTest::BeforeExitTests,
     false,
     {true},
     {},
     1e-9,
     1,
     "E M S ",
     1,
     kBig,
     false},
    {"degenerate_m_step",
     SingularityTest::AfterExitTests,
     true,
     {},
     {StepStatus::Ok, StepStatus::Degenerate},
     1e-9,
     10,
     "S E M S E M ",
     2,
     -kBig,
     false},
    {"failed_m_step",
     SingularityTest::AfterExitTests,
     true,
     {},
     {StepStatus::Ok, StepStatus::Failed},
     1e-9,
     10,
     "S E M S E M ",
     2,
     kBig,
     false},
};
class EmFailures : public ::testing::TestWithParam<FailureCase> {};
TEST_P(EmFailures, ExitValuesAndOrderOfTests) {
  const FailureCase& c = GetParam();
  Fit fit;
  fit.tol = c.tolerance;
  fit.max_iter = c.limit;
  EmScript model{{-5.0, -1.0, -1.0}, c.statuses, c.singular};
  const FitData data = fit.data(false);
  run_em(fit, model, data, {EqualProportionSetup::AllColumns, c.test_start, c.order});
  EXPECT_EQ(model.calls, c.calls);
  EXPECT_EQ(fit.max_iter, c.iterations);
  if (c.eps == 0.0) {
    EXPECT_DOUBLE_EQ(fit.eps, log_likelihood_at(-1.0, fit.n, 1.0));
  } else {
    EXPECT_EQ(fit.eps, c.eps);
  }
  if (c.change_is_big) {
    EXPECT_EQ(fit.tol, kBig);
  } else {
    // err of the current iteration, from the two last E-steps' log-likelihoods
    const double current = log_likelihood_at(c.iterations == 1 ? -5.0 : -1.0, fit.n, 1.0);
    const double previous = c.iterations == 1 ? kHalfBig : log_likelihood_at(-5.0, fit.n, 1.0);
    EXPECT_DOUBLE_EQ(fit.tol, std::abs(previous - current) / (1.0 + std::abs(current)));
  }
}
INSTANTIATE_TEST_SUITE_P(Table, EmFailures, ::testing::ValuesIn(kFailureCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(EmControl, NonFiniteLogLikelihoodIsTheSingularExitOfTheParametersBehindIt) {
  // +inf log densities make the log-likelihood NaN (inf - inf in the normalization); -inf ones
  // make it -inf. Either way the parameters that entered that E-step are condemned: in
  // iteration 2 those of the first M-step, so the fit leaves as that M-step's singular exit
  // (iteration 1, its change, BIG); in iteration 1 the starting ones, the initial test's exit
  // (0, BIG, BIG).
  const double inf = std::numeric_limits<double>::infinity();
  for (const double level : {inf, -inf}) {
    Fit fit;
    EmScript model{{-1.0, level}};
    const FitData data = fit.data(false);
    run_em(fit, model, data,
           {EqualProportionSetup::AllColumns, false, SingularityTest::AfterExitTests});
    const double first = log_likelihood_at(-1.0, fit.n, 1.0);
    EXPECT_EQ(fit.max_iter, 1);
    EXPECT_EQ(fit.eps, kBig);
    EXPECT_DOUBLE_EQ(fit.tol, std::abs(kHalfBig - first) / (1.0 + std::abs(first)));

    Fit at_start;
    EmScript starting{{level}};
    run_em(at_start, starting, data,
           {EqualProportionSetup::AllColumns, false, SingularityTest::AfterExitTests});
    EXPECT_EQ(at_start.max_iter, 0);
    EXPECT_EQ(at_start.tol, kBig);
    EXPECT_EQ(at_start.eps, kBig);
  }
}

// The scripted model with an estimate check: after M-step t (1-based) the estimate is
// non-finite when non_finite[t - 1] is set.
template <Family kFit>
struct ScriptedModelWithEstimate : ScriptedModel<kFit> {
  using ScriptedModel<kFit>::ScriptedModel;
  std::vector<bool> non_finite;
  bool parameters_finite() const {
    const std::size_t t = std::size_t(this->m_steps);
    return !(t >= 1 && t - 1 < non_finite.size() && non_finite[t - 1]);
  }
};
static_assert(HasParameterCheck<ScriptedModelWithEstimate<Family::Em>>);

TEST(EmControl, NonFiniteEstimateIsTheSingularExitBeforeTheExitTests) {
  // M-step 2 leaves a NaN estimate where max_iter = 2 would end the loop normally: the fit
  // leaves as singular parameters of that M-step (2, its change, BIG) and tests nothing more.
  Fit fit;
  fit.max_iter = 2;
  ScriptedModelWithEstimate<Family::Em> model{{-3.0, -1.0}};
  model.non_finite = {false, true};
  const FitData data = fit.data(false);
  run_em(fit, model, data,
         {EqualProportionSetup::AllColumns, false, SingularityTest::AfterExitTests});
  EXPECT_EQ(model.calls, "E M S E M ");
  EXPECT_EQ(fit.max_iter, 2);
  EXPECT_EQ(fit.eps, kBig);
  const double first = log_likelihood_at(-3.0, fit.n, 1.0),
               second = log_likelihood_at(-1.0, fit.n, 1.0);
  EXPECT_DOUBLE_EQ(fit.tol, std::abs(first - second) / (1.0 + std::abs(second)));
}

TEST(MeControl, NonFiniteEstimateOrProportionIsTheSingularExit) {
  // A NaN estimate after the first M-step: the exit of a singular first M-step (1, BIG, BIG),
  // before its E-step.
  Fit fit;
  ScriptedModelWithEstimate<Family::Me> model{{-2.0}};
  model.non_finite = {true};
  const FitData data = fit.data(false);
  run_me(fit, model, data, {EqualProportionSetup::GaussianColumnsWithoutNoise});
  EXPECT_EQ(model.calls, "M S ");
  EXPECT_EQ(fit.max_iter, 1);
  EXPECT_EQ(fit.tol, kBig);
  EXPECT_EQ(fit.eps, kBig);

  // A NaN membership makes that component's proportion NaN: the same exit.
  Fit nan_membership;
  nan_membership.z[0] = std::numeric_limits<double>::quiet_NaN();
  MeScript plain{{-2.0}};
  run_me(nan_membership, plain, nan_membership.data(false),
         {EqualProportionSetup::GaussianColumnsWithoutNoise});
  EXPECT_EQ(nan_membership.max_iter, 1);
  EXPECT_EQ(nan_membership.tol, kBig);
  EXPECT_EQ(nan_membership.eps, kBig);
}

TEST(FitControl, SizesBelowOneWriteNothing) {
  // n, p or G below 1: neither fit runs any step or writes a scalar.
  for (const int which : {0, 1, 2}) {
    Fit fit;
    if (which == 2) fit.G = 0;
    const Fit before = fit;
    FitData data = fit.data(false);
    if (which == 0) data.x = MatrixView<const double>{fit.x.data(), 0, 1, 1};
    if (which == 1) data.x = MatrixView<const double>{fit.x.data(), fit.n, 0, fit.n};
    EmScript em_model{{-1.0}};
    MeScript me_model{{-1.0}};
    EXPECT_FALSE(run_em(fit, em_model, data,
                        {EqualProportionSetup::AllColumns, true, SingularityTest::AfterExitTests}));
    EXPECT_FALSE(run_me(fit, me_model, data, {EqualProportionSetup::GaussianColumnsWithoutNoise}));
    EXPECT_EQ(em_model.calls + me_model.calls, "");
    EXPECT_EQ(fit.max_iter, before.max_iter);
    EXPECT_EQ(fit.tol, before.tol);
    EXPECT_EQ(fit.pro, before.pro);
  }
}

TEST(MeControl, FailuresReportThePreviousChange) {
  // Iteration 1 completes; the M-step of iteration 2 is singular: tol is iteration 1's change.
  Fit fit;
  MeScript model{{-2.0}, {}, {false, true}};
  const FitData data = fit.data(false);
  run_me(fit, model, data, {EqualProportionSetup::GaussianColumnsWithoutNoise});
  EXPECT_EQ(model.calls, "M S E M S ");
  EXPECT_EQ(fit.max_iter, 2);
  EXPECT_EQ(fit.eps, kBig);
  const double first = log_likelihood_at(-2.0, fit.n, 1.0);
  EXPECT_DOUBLE_EQ(fit.tol, std::abs(kHalfBig - first) / (1.0 + std::abs(first)));

  Fit second;
  MeScript singular_first{{-2.0}, {}, {true}};
  run_me(second, singular_first, data, {EqualProportionSetup::GaussianColumnsWithoutNoise});
  EXPECT_EQ(second.max_iter, 1);
  EXPECT_EQ(second.tol, kBig);
  EXPECT_EQ(second.eps, kBig);

  Fit third;
  MeScript degenerate{{-2.0}, {StepStatus::Degenerate}};
  run_me(third, degenerate, data, {EqualProportionSetup::GaussianColumnsWithoutNoise});
  EXPECT_EQ(degenerate.calls, "M ");
  EXPECT_EQ(third.eps, -kBig);
  EXPECT_EQ(third.tol, kBig);
  EXPECT_EQ(third.max_iter, 1);
}

TEST(MeControl, ConvergedFitReturnsMatchingLogLikelihood) {
  Fit fit;
  fit.tol = 0.0;
  MeScript model{{-4.0, -3.0, -3.0}};
  const FitData data = fit.data(false);
  run_me(fit, model, data, {EqualProportionSetup::GaussianColumnsWithoutNoise});
  EXPECT_EQ(model.calls, "M S E M S E M S E ");
  EXPECT_EQ(fit.max_iter, 3);
  EXPECT_EQ(fit.tol, 0.0);
  EXPECT_DOUBLE_EQ(fit.eps, log_likelihood_at(-3.0, fit.n, 1.0));
}

// Proportion rules: estimated W_k / n; equal 1/K or 1/G at setup; with noise (1 - pro_K) / G.
TEST(Proportions, EqualSetupsAndNoiseRule) {
  struct Case {
    const char* name;
    bool equal;
    double noise;
    EqualProportionSetup setup;
    bool after_each;
    std::vector<double> first_e_step;  // proportions seen by the first E-step
  };
  const Case cases[] = {
      {"all_columns_with_noise",
       true,
       0.1,
       EqualProportionSetup::AllColumns,
       false,
       {1.0 / 3, 1.0 / 3, 1.0 / 3}},
      {"gaussian_only_with_noise_keeps_caller",
       true,
       0.1,
       EqualProportionSetup::GaussianColumnsWithoutNoise,
       false,
       {0.2, 0.3, 0.5}},
      {"gaussian_only_without_noise",
       true,
       0.0,
       EqualProportionSetup::GaussianColumnsWithoutNoise,
       false,
       {0.5, 0.5}},
      {"none_keeps_caller", true, 0.0, EqualProportionSetup::None, true, {0.2, 0.3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fit fit;
    fit.pro = {0.2, 0.3, 0.5};
    fit.max_iter = 1;
    const FitData data = fit.data(c.equal, c.noise);
    // Record the proportions the first E-step sees through the log-likelihood: with equal log
    // densities it is n (level + log sum pro) with the noise column at log(noise) = level.
    EmScript model{{std::log(c.noise > 0 ? c.noise : 1.0)}};
    run_em(fit, model, data, {c.setup, false, SingularityTest::AfterExitTests, c.after_each});
    double sum = 0.0;
    for (double v : c.first_e_step) sum += v;
    EXPECT_NEAR(fit.eps, log_likelihood_at(model.levels[0], fit.n, sum), 1e-14);
    // After the M-step: memberships are pro_k / sum (all log densities equal).
    const Index K = data.columns();
    if (c.noise > 0) {
      const double noise_share = c.first_e_step[2] / sum;
      EXPECT_NEAR(fit.pro[2], noise_share, 1e-15);  // sum over rows / n
      for (Index k = 0; k < 2; ++k) EXPECT_NEAR(fit.pro[k], (1.0 - fit.pro[2]) / 2, 1e-15);
    } else if (c.after_each) {
      for (Index k = 0; k < K; ++k) EXPECT_EQ(fit.pro[k], 0.5);
    } else {
      for (Index k = 0; k < K; ++k) EXPECT_EQ(fit.pro[k], c.first_e_step[k]);
    }
  }
}

TEST(Proportions, EstimatedFromColumnTotalsOverN) {
  Fit fit;
  fit.pro = {0.1, 0.6, 0.3};
  fit.max_iter = 1;
  const FitData data = fit.data(false, 0.5);
  EmScript model{{std::log(0.5)}};
  run_em(fit, model, data,
         {EqualProportionSetup::AllColumns, false, SingularityTest::AfterExitTests});
  // Equal log densities: every row's memberships are the proportions themselves (sum 1).
  EXPECT_NEAR(fit.pro[0], 0.1, 1e-15);
  EXPECT_NEAR(fit.pro[1], 0.6, 1e-15);
  EXPECT_NEAR(fit.pro[2], 0.3, 1e-15);
  // The noise column of z holds memberships after the E-step.
  for (int i = 0; i < fit.n; ++i) EXPECT_NEAR(fit.z[i + 2 * fit.n], 0.3, 1e-15);
}

TEST(MeControl, ModelThatTakesTheNoiseProportionLeavesItOnAnEarlyFailure) {
  // A degenerate M-step that returns before its noise update keeps the caller's pro(K) and,
  // with equal proportions, the caller's Gaussian shares; a model that takes it gets the new one.
  for (const bool takes : {false, true}) {
    Fit fit;
    fit.z = {0.5, 0.5, 0.5, 0.5, 0.3, 0.3, 0.3, 0.3, 0.2, 0.2, 0.2, 0.2};
    fit.pro = {0.45, 0.45, 0.1};
    MeScript model{{0.0}, {StepStatus::Degenerate}};
    model.takes_noise_after_totals = takes;
    const FitData data = fit.data(true, 0.25);
    run_me(fit, model, data, {EqualProportionSetup::GaussianColumnsWithoutNoise, false, true});
    EXPECT_EQ(fit.eps, -kBig);
    if (takes) {
      EXPECT_NEAR(fit.pro[2], 0.2, 1e-15);
      EXPECT_NEAR(fit.pro[0], 0.4, 1e-15);
    } else {
      EXPECT_EQ(fit.pro, (std::vector<double>{0.45, 0.45, 0.1}));
    }
  }
}

TEST(MeControl, NoiseColumnIsRefilledBeforeTheSingularityTest) {
  Fit fit;
  fit.z = {0.5, 0.5, 0.5, 0.5, 0.3, 0.3, 0.3, 0.3, 0.2, 0.2, 0.2, 0.2};
  MeScript model{{0.0}, {}, {true}};
  const FitData data = fit.data(false, 0.25);
  run_me(fit, model, data, {EqualProportionSetup::GaussianColumnsWithoutNoise});
  EXPECT_EQ(fit.eps, kBig);
  EXPECT_NEAR(fit.pro[2], 0.2, 1e-15);
  for (int i = 0; i < fit.n; ++i) EXPECT_EQ(fit.z[i + 2 * fit.n], std::log(0.25));
}

// ---- Optional hooks ---------------------------------------------------------------------

// A failed start-up ends the fit before anything else: not even the equal proportions are set
// up, z is not written, tol = eps = BIG, the start-up's status is passed on, and max_iter is
// counted by the entry point's rule.
struct StartUpCase {
  const char* name;
  Family family;
  StartUpFailureCount rule;
  int expected_iterations;  // with a limit of 7
};
void PrintTo(const StartUpCase& c, std::ostream* os) { *os << c.name; }
const StartUpCase kStartUpCases[] = {
    {"em_limit_as_given", Family::Em, StartUpFailureCount::LimitAsGiven, 7},
    {"em_minus_one", Family::Em, StartUpFailureCount::MinusOne, -1},
    {"me_limit_as_given", Family::Me, StartUpFailureCount::LimitAsGiven, 7},
    {"me_minus_one", Family::Me, StartUpFailureCount::MinusOne, -1},
};
class StartUpFailure : public ::testing::TestWithParam<StartUpCase> {};
TEST_P(StartUpFailure, EndsTheFitBeforeTheSetup) {
  const StartUpCase& c = GetParam();
  Fit fit;
  fit.max_iter = 7;
  const Fit before = fit;
  const FitData data = fit.data(true);  // equal proportions: the setup would write pro
  std::optional<FitResult> result;
  std::string calls;
  if (c.family == Family::Em) {
    ScriptedModelWithHooks<Family::Em> model{{-1.0}};
    model.start = {false, 3};
    EmChoices choices{EqualProportionSetup::AllColumns, true, SingularityTest::AfterExitTests};
    choices.start_up_failure_count = c.rule;
    result = run_em(fit, model, data, choices);
    calls = model.calls;
  } else {
    ScriptedModelWithHooks<Family::Me> model{{-1.0}};
    model.start = {false, 3};
    MeChoices choices{EqualProportionSetup::GaussianColumnsWithoutNoise};
    choices.start_up_failure_count = c.rule;
    result = run_me(fit, model, data, choices);
    calls = model.calls;
  }
  ASSERT_TRUE(result);
  EXPECT_EQ(calls, "U ");
  EXPECT_EQ(fit.max_iter, c.expected_iterations);
  EXPECT_EQ(fit.tol, kBig);
  EXPECT_EQ(fit.eps, kBig);
  EXPECT_EQ(result->status, 3);
  EXPECT_EQ(result->inner.passes, 0);  // the report of a model that made no M-step
  EXPECT_EQ(fit.pro, before.pro);
  EXPECT_EQ(fit.z, before.z);
}
INSTANTIATE_TEST_SUITE_P(Table, StartUpFailure, ::testing::ValuesIn(kStartUpCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(StartUp, RunsFirstOnlyWhenTheLimitIsPositiveAndPassesItsStatusOn) {
  for (const int limit : {0, 2}) {
    SCOPED_TRACE(limit);
    Fit em_fit, me_fit;
    em_fit.max_iter = me_fit.max_iter = limit;
    ScriptedModelWithHooks<Family::Em> em_model{{-2.0}};
    ScriptedModelWithHooks<Family::Me> me_model{{-2.0}};
    em_model.start = me_model.start = {true, 0};
    const auto em =
        run_em(em_fit, em_model, em_fit.data(false),
               {EqualProportionSetup::AllColumns, true, SingularityTest::AfterExitTests});
    const auto me = run_me(me_fit, me_model, me_fit.data(false), {EqualProportionSetup::None});
    if (limit <= 0) {
      EXPECT_FALSE(em);
      EXPECT_FALSE(me);
      EXPECT_EQ(em_model.calls + me_model.calls, "");
      continue;
    }
    ASSERT_TRUE(em && me);
    EXPECT_EQ(em_model.calls, "U S E M S E M ");
    EXPECT_EQ(me_model.calls, "U M S E M S E ");
    EXPECT_EQ(em->status, 0);
    EXPECT_EQ(me->status, 0);
    EXPECT_EQ(em_fit.max_iter, 2);
    EXPECT_EQ(me_fit.max_iter, 2);
  }
}

// The inner report is the model's own at the moment of each exit, whatever the exit.
TEST(InnerReport, IsTakenAtEveryExit) {
  {
    SCOPED_TRACE("initial test fails");
    Fit fit;
    ScriptedModelWithHooks<Family::Em> model{{-1.0}, {}, {true}};
    const auto result =
        run_em(fit, model, fit.data(false),
               {EqualProportionSetup::AllColumns, true, SingularityTest::AfterExitTests});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->inner.passes, 0);
    EXPECT_EQ(result->inner.change, 0.0);
  }
  {
    SCOPED_TRACE("degenerate M-step in iteration 2");
    Fit fit;
    ScriptedModelWithHooks<Family::Em> model{{-1.0}, {StepStatus::Ok, StepStatus::Degenerate}};
    const auto result =
        run_em(fit, model, fit.data(false),
               {EqualProportionSetup::AllColumns, false, SingularityTest::AfterExitTests});
    ASSERT_TRUE(result);
    EXPECT_EQ(fit.eps, -kBig);
    EXPECT_EQ(result->inner.passes, 20);
    EXPECT_EQ(result->inner.change, 1.0);
  }
  {
    SCOPED_TRACE("normal exit at the limit");
    Fit fit;
    fit.max_iter = 3;
    ScriptedModelWithHooks<Family::Me> model{{-3.0, -2.0, -1.0}};
    const auto result = run_me(fit, model, fit.data(false), {EqualProportionSetup::None});
    ASSERT_TRUE(result);
    EXPECT_EQ(fit.max_iter, 3);
    EXPECT_EQ(result->inner.passes, 30);
    EXPECT_EQ(result->inner.change, 1.5);
  }
}

// The second entries of max_iter and tol are the inner report's for a model that has one, and
// are left alone otherwise (the caller passes scalars there).
TEST(ResultWriter, SecondEntriesOnlyForModelsWithAnInnerReport) {
  Fit plain_fit, inner_fit;
  plain_fit.max_iter = inner_fit.max_iter = 3;
  MeScript plain{{-3.0, -2.0, -1.0}};
  ScriptedModelWithHooks<Family::Me> inner{{-3.0, -2.0, -1.0}};
  ASSERT_TRUE(run_me(plain_fit, plain, plain_fit.data(false), {EqualProportionSetup::None}));
  ASSERT_TRUE(run_me(inner_fit, inner, inner_fit.data(false), {EqualProportionSetup::None}));
  EXPECT_EQ(plain_fit.max_iter, 3);
  EXPECT_EQ(inner_fit.max_iter, 3);
  EXPECT_EQ(plain_fit.eps, inner_fit.eps);
  EXPECT_EQ(plain_fit.tol, inner_fit.tol);
  EXPECT_EQ(plain_fit.inner_max_iter, 7);
  EXPECT_EQ(plain_fit.inner_tol, 0.25);
  EXPECT_EQ(inner_fit.inner_max_iter, 30);  // three M-steps, ten passes each as scripted
  EXPECT_EQ(inner_fit.inner_tol, 1.5);
}

// Start-up work that a model does inside its M-step ends the fit as a failed start-up step
// would: the count by the named rule, eps = BIG, and the change of the last completed E-step
// (BIG before any), wherever the M-step stands in the loop.
TEST(StartUpFailureInsideMStep, CountFollowsTheStartUpRule) {
  struct Case {
    const char* name;
    Family family;
    StartUpFailureCount rule;
    int failing_m_step;  // 1-based
    int expected_iterations;
  };
  const Case cases[] = {
      {"me_first_minus_one", Family::Me, StartUpFailureCount::MinusOne, 1, -1},
      {"me_second_minus_one", Family::Me, StartUpFailureCount::MinusOne, 2, -1},
      {"me_second_limit", Family::Me, StartUpFailureCount::LimitAsGiven, 2, 10},
      {"em_second_minus_one", Family::Em, StartUpFailureCount::MinusOne, 2, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fit fit;
    std::vector<StepStatus> statuses(c.failing_m_step, StepStatus::Ok);
    statuses.back() = StepStatus::StartUpFailed;
    const double first = log_likelihood_at(-2.0, fit.n, 1.0);
    double expected_change = kBig;
    if (c.family == Family::Me) {
      MeScript model{{-2.0}, statuses};
      MeChoices choices{EqualProportionSetup::None};
      choices.start_up_failure_count = c.rule;
      ASSERT_TRUE(run_me(fit, model, fit.data(false), choices));
      EXPECT_EQ(model.m_steps, c.failing_m_step);
      if (c.failing_m_step > 1) {
        expected_change = std::abs(kHalfBig - first) / (1.0 + std::abs(first));
      }
    } else {
      EmScript model{{-2.0}, statuses};
      EmChoices choices{EqualProportionSetup::None, false, SingularityTest::AfterExitTests};
      choices.start_up_failure_count = c.rule;
      ASSERT_TRUE(run_em(fit, model, fit.data(false), choices));
      EXPECT_EQ(model.m_steps, c.failing_m_step);
      expected_change = 0.0;  // iteration 2's E-step repeats iteration 1's log-likelihood
    }
    EXPECT_EQ(fit.max_iter, c.expected_iterations);
    EXPECT_EQ(fit.eps, kBig);
    EXPECT_DOUBLE_EQ(fit.tol, expected_change);
  }
}

// A failed test of an inner iteration exits with eps = BIG and the change of the last completed
// E-step; an me entry point whose count is raised after the inner iteration reports the
// iterations completed before the failing one, every other fit the failing one itself.
TEST(InnerFailure, CountFollowsTheNamedRule) {
  struct Case {
    const char* name;
    Family family;
    InnerFailureCount rule;
    int expected_iterations;
  };
  const Case cases[] = {
      {"me_iterations_before", Family::Me, InnerFailureCount::IterationsBefore, 1},
      {"me_this_iteration", Family::Me, InnerFailureCount::ThisIteration, 2},
      {"em", Family::Em, InnerFailureCount::ThisIteration, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fit fit;
    const std::vector<StepStatus> statuses{StepStatus::Ok, StepStatus::InnerFailed};
    double first = 0.0;
    if (c.family == Family::Me) {
      ScriptedModelWithHooks<Family::Me> model{{-2.0}, statuses};
      MeChoices choices{EqualProportionSetup::None};
      choices.inner_failure_count = c.rule;
      const auto result = run_me(fit, model, fit.data(false), choices);
      ASSERT_TRUE(result);
      EXPECT_EQ(model.calls, "U M S E M ");
      EXPECT_EQ(result->inner.passes, 20);
      first = log_likelihood_at(-2.0, fit.n, 1.0);
    } else {
      ScriptedModelWithHooks<Family::Em> model{{-2.0}, statuses};
      const auto result =
          run_em(fit, model, fit.data(false),
                 {EqualProportionSetup::None, false, SingularityTest::AfterExitTests});
      ASSERT_TRUE(result);
      EXPECT_EQ(model.calls, "U E M S E M ");
      first = log_likelihood_at(-2.0, fit.n, 1.0);
    }
    EXPECT_EQ(fit.max_iter, c.expected_iterations);
    EXPECT_EQ(fit.eps, kBig);
    if (c.family == Family::Me) {
      // The change of iteration 1, the last one computed.
      EXPECT_DOUBLE_EQ(fit.tol, std::abs(kHalfBig - first) / (1.0 + std::abs(first)));
    } else {
      // Iteration 2's E-step repeats iteration 1's log-likelihood: no change.
      EXPECT_EQ(fit.tol, 0.0);
    }
  }
}

// A model whose E-step is the caller's (HasOwnEStep): scripted log-likelihoods, totals and
// stops, with no membership array at all. The control must follow the ME rules without ever
// touching z (it gets an empty view; any access would fault), take the noise proportion from
// the model's total, and end a stopped fit as cancelled.
struct OwnEStepModel {
  static constexpr Family kFamily = Family::Me;
  explicit OwnEStepModel(std::vector<double> values) : log_likelihoods(std::move(values)) {}
  std::vector<double> log_likelihoods;  // E-step t's value (last one repeats)
  int stop_at_e_step = -1;              // the E-step (0-based) the caller stops; -1: none
  bool stop_at_start = false;
  std::vector<double> totals{30.0, 60.0};  // Gaussian totals of every M-step
  double noise_total = 10.0;
  std::string calls;
  int e_steps = 0;

  StartUp start_up(const FitData&) {
    calls += "U ";
    StartUp start;
    start.cancelled = stop_at_start;
    start.passed = !stop_at_start;
    return start;
  }
  StepStatus m_step(const FitData& data, MatrixView<double> z, ProportionUpdate& update) {
    EXPECT_EQ(z.rows(), 0);
    calls += "M ";
    for (Index k = 0; k < data.components; ++k) update.component_total(k, totals[k]);
    if (data.has_noise) update.noise_total(data.components, noise_total);
    return StepStatus::Ok;
  }
  bool is_singular(const FitData&) { return false; }
  std::optional<double> e_step(const FitData&, VectorView<const double>) {
    calls += "E ";
    const int t = e_steps++;
    if (t == stop_at_e_step) return std::nullopt;
    return log_likelihoods[std::min<std::size_t>(t, log_likelihoods.size() - 1)];
  }
};
static_assert(MixtureModel<OwnEStepModel> && HasOwnEStep<OwnEStepModel> &&
              !HasLogDensities<OwnEStepModel>);

FitData rows_elsewhere(Index n, bool equal, double noise, int max_iter, double tol) {
  const double* no_rows = nullptr;
  return make_fit_data(MatrixView<const double>{no_rows, n, 2, n}, 2, equal, noise, max_iter, tol,
                       0.0);
}

TEST(OwnEStep, FollowsTheMeRulesWithoutMemberships) {
  // Log-likelihoods -50, -40, -40: converged at iteration 3 with change 0.
  OwnEStepModel model{{-50.0, -40.0, -40.0}};
  std::vector<double> proportions(3, -1.0);
  const FitData data = rows_elsewhere(100, false, 0.5, 10, 0.0);
  const auto result = fit_me(model, data, VectorView<double>{proportions.data(), 3},
                             MatrixView<double>{}, MeChoices{EqualProportionSetup::None});
  ASSERT_TRUE(result);
  EXPECT_EQ(model.calls, "U M E M E M E ");
  EXPECT_EQ(result->iterations, 3);
  EXPECT_EQ(result->last_change, 0.0);
  EXPECT_EQ(result->log_likelihood, -40.0);
  EXPECT_FALSE(result->cancelled);
  // n_k / n with n = 100, and the noise proportion from the model's total.
  EXPECT_EQ(proportions, (std::vector<double>{0.3, 0.6, 0.1}));
}

TEST(OwnEStep, EqualProportionsWithNoiseShareWhatTheNoiseLeaves) {
  OwnEStepModel model{{-50.0}};
  std::vector<double> proportions(3, -1.0);
  const FitData data = rows_elsewhere(100, true, 0.5, 1, 0.0);
  ASSERT_TRUE(fit_me(model, data, VectorView<double>{proportions.data(), 3}, MatrixView<double>{},
                     MeChoices{EqualProportionSetup::GaussianColumnsWithoutNoise}));
  EXPECT_EQ(proportions[2], 0.1);
  EXPECT_EQ(proportions[0], (1.0 - 0.1) / 2.0);
  EXPECT_EQ(proportions[1], (1.0 - 0.1) / 2.0);
}

TEST(OwnEStep, CallerStopsAreCancelledExits) {
  const FitData data = rows_elsewhere(100, false, 0.0, 10, 0.0);
  std::vector<double> proportions(2);
  const VectorView<double> pro{proportions.data(), 2};
  {
    OwnEStepModel model{{-50.0}};
    model.stop_at_start = true;
    const auto result =
        fit_me(model, data, pro, MatrixView<double>{}, MeChoices{EqualProportionSetup::None});
    ASSERT_TRUE(result);
    EXPECT_EQ(model.calls, "U ");
    EXPECT_TRUE(result->cancelled);
    EXPECT_EQ(result->iterations, 0);
    EXPECT_EQ(result->last_change, kBig);
    EXPECT_EQ(result->log_likelihood, kBig);
  }
  {
    // Stopped in iteration 3's E-step: the count 3 and iteration 2's change.
    OwnEStepModel model{{-50.0, -40.0, -35.0}};
    model.stop_at_e_step = 2;
    const auto result =
        fit_me(model, data, pro, MatrixView<double>{}, MeChoices{EqualProportionSetup::None});
    ASSERT_TRUE(result);
    EXPECT_EQ(model.calls, "U M E M E M E ");
    EXPECT_TRUE(result->cancelled);
    EXPECT_EQ(result->iterations, 3);
    EXPECT_EQ(result->last_change, 10.0 / 41.0);
    EXPECT_EQ(result->log_likelihood, kBig);
  }
}

}  // namespace
}  // namespace zelvar::engine
