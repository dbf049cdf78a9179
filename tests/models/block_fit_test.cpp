// The ME fit over the caller's blocks of rows (frame/block_fit.h), with a pass over one array in
// this process: the same exits, iteration counts and statuses as zelvar_fit_me on the same data,
// and results within rounding of it.
#include "frame/block_fit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "frame/entry_points.h"
#include "frame/statistics.h"
#include "prior/fit_support.h"

namespace {

using zelvar::testing::ParameterArrays;

constexpr double kBig = 1.7976931348623157e308;

/// n rows of p variables in three groups around (50 + 4 g (j + 1)); memberships soft, or hard
/// (the group itself) with the groups in runs of rows, so that a block of the first third holds
/// no row of groups 1 and 2. A noise column when asked.
struct Data {
  int n, p, G = 3, K;
  std::vector<double> x, z;
  Data(int n_, int p_, bool noise, bool hard, unsigned seed = 5)
      : n(n_), p(p_), K(3 + (noise ? 1 : 0)) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> normal;
    std::uniform_real_distribution<double> uniform(0.05, 1.0);
    x.resize(std::size_t(n) * p);
    z.resize(std::size_t(n) * K);
    for (int i = 0; i < n; ++i) {
      const int group = hard ? std::min(2, 3 * i / n) : i % 3;
      for (int j = 0; j < p; ++j)
        x[i + std::size_t(j) * n] = 50.0 + 4.0 * group * (j + 1) + normal(rng) * (1.0 + 0.3 * j);
      std::vector<double> w(K);
      double sum = 0.0;
      for (int k = 0; k < K; ++k) {
        w[k] = hard ? (k == group ? 1.0 : 0.0) : (k == group ? 6.0 : 0.5) * uniform(rng);
        if (hard && k == G) w[k] = 0.01;  // a little noise membership in every row
        sum += w[k];
      }
      for (int k = 0; k < K; ++k) z[i + std::size_t(k) * n] = w[k] / sum;
    }
  }
};

/// The E-step of every model through its es entry point, over all n rows at once (the E-step
/// zelvar_fit_me performs). The diagonal and principal-axes E-steps overwrite their shapes, so
/// they get copies.
double e_step(int model, const Data& d, double noise_density, const zelvar_parameters& a,
              std::vector<double>& z) {
  const int n = d.n, p = d.p, G = d.G;
  double loglik = 0.0;
  std::vector<double> shape, factor;
  std::vector<double> work(p), projection(p);
  const std::size_t shapes =
      model == ZELVAR_VVI || model == ZELVAR_EVI ? std::size_t(p) * G : std::size_t(p);
  if (a.shape != nullptr) shape.assign(a.shape, a.shape + shapes);
  const int factored = 1;
  switch (model) {
    case ZELVAR_E:
      es1e_(d.x.data(), a.means, a.sigsq, a.proportions, &n, &G, &noise_density, &loglik, z.data());
      break;
    case ZELVAR_V:
      es1v_(d.x.data(), a.means, a.sigsq, a.proportions, &n, &G, &noise_density, &loglik, z.data());
      break;
    case ZELVAR_EII:
    case ZELVAR_VII:
      (model == ZELVAR_EII ? eseii_ : esvii_)(d.x.data(), a.means, a.sigsq, a.proportions, &n, &p,
                                              &G, &noise_density, &loglik, z.data());
      break;
    case ZELVAR_EEI:
    case ZELVAR_VVI:
    case ZELVAR_EVI:
    case ZELVAR_VEI: {
      auto es = model == ZELVAR_EEI   ? eseei_
                : model == ZELVAR_VVI ? esvvi_
                : model == ZELVAR_EVI ? esevi_
                                      : esvei_;
      es(d.x.data(), a.means, a.scale, shape.data(), a.proportions, &n, &p, &G, &noise_density,
         &loglik, z.data());
      break;
    }
    case ZELVAR_EEE:
    case ZELVAR_VVV:
      factor.assign(a.factor, a.factor + std::size_t(p) * p * (model == ZELVAR_EEE ? 1 : G));
      (model == ZELVAR_EEE ? eseee_ : esvvv_)(&factored, d.x.data(), a.means, factor.data(),
                                              a.proportions, &n, &p, &G, &noise_density,
                                              work.data(), &loglik, z.data());
      break;
    default:
      (model == ZELVAR_EEV ? eseev_ : esvev_)(
          d.x.data(), a.means, a.scale, shape.data(), a.orientation, a.proportions, &n, &p, &G,
          &noise_density, projection.data(), work.data(), &loglik, z.data());
  }
  return loglik;
}

/// The caller's side: the rows in one array, statistics in blocks of `block_rows` rows, each a
/// view of x and z with leading dimension n, folded in block order.
struct OneArrayPass {
  int model;
  const Data& d;
  double noise_density;
  int block_rows;
  std::vector<double> z;
  int calls = 0;
  int stop_at_call = -1;  // the call (0-based) that returns nonzero; -1: none
  int null_calls = 0;

  int run(const zelvar_parameters* parameters, double* loglik, double* combined) {
    if (calls++ == stop_at_call) return 1;
    if (parameters == nullptr) {
      ++null_calls;
    } else {
      *loglik = e_step(model, d, noise_density, *parameters, z);
    }
    const std::size_t length = zelvar_statistics_length(model, d.p, d.G);
    std::vector<double> next(length), work(std::size_t(d.p));
    const bool noise = noise_density > 0.0;
    for (int first = 0; first < d.n; first += block_rows) {
      const int rows = std::min(block_rows, d.n - first);
      double* target = first == 0 ? combined : next.data();
      EXPECT_EQ(zelvar_block_statistics(model, d.x.data() + first, d.n, rows, d.p, z.data() + first,
                                        d.n, d.G, noise, target, work.data()),
                0);
      if (first > 0) {
        EXPECT_EQ(zelvar_combine_statistics(model, d.p, d.G, combined, next.data(), work.data()),
                  0);
      }
    }
    return 0;
  }
  static int call(void* context, const zelvar_parameters* parameters, double* loglik,
                  double* combined) {
    return static_cast<OneArrayPass*>(context)->run(parameters, loglik, combined);
  }
};

struct Stop {
  int at_iteration;
  int calls = 0;
  static int call(void* context, int iteration, double) {
    Stop& stop = *static_cast<Stop*>(context);
    ++stop.calls;
    return iteration >= stop.at_iteration;
  }
};

struct Fit {
  zelvar_fit_result result{};
  int status = -1;
  ParameterArrays parameters;
  std::vector<double> z;
};

Fit fit_blocks(int model, const Data& d, const zelvar_fit_control& control, int block_rows,
               Stop* stop = nullptr, int stop_pass_at = -1, int* passes = nullptr,
               const zelvar_prior* prior = nullptr) {
  Fit out{{}, -1, ParameterArrays(model, d.p, d.G, control.noise_density > 0.0), {}};
  OneArrayPass pass{model, d, control.noise_density, block_rows, d.z};
  pass.stop_at_call = stop_pass_at;
  // The work at its exact length, so that an AddressSanitizer build sees any overrun.
  std::vector<double> work(zelvar_fit_me_blocks_work_length(model, d.p, d.G));
  zelvar_parameters view = out.parameters.view();
  out.status = zelvar_fit_me_blocks(model, d.p, d.G, d.n, &control, prior, &OneArrayPass::call,
                                    &pass, &view, work.data(), work.size(),
                                    stop ? &Stop::call : nullptr, stop, &out.result);
  out.z = pass.z;
  if (passes != nullptr) *passes = pass.calls;
  return out;
}

Fit fit_one_array(int model, const Data& d, const zelvar_fit_control& control, Stop* stop = nullptr,
                  const zelvar_prior* prior = nullptr) {
  Fit out{{}, -1, ParameterArrays(model, d.p, d.G, control.noise_density > 0.0), d.z};
  std::vector<double> work(zelvar_fit_work_length(model, d.n, d.p, d.G));
  zelvar_parameters view = out.parameters.view();
  out.status =
      zelvar_fit_me(model, d.x.data(), d.n, d.p, d.G, &control, prior, &view, out.z.data(),
                    work.data(), work.size(), stop ? &Stop::call : nullptr, stop, &out.result);
  return out;
}

/// Largest |a - b| / (1 + |b|) over two arrays.
double largest_difference(const std::vector<double>& a, const std::vector<double>& b) {
  double largest = 0.0;
  for (std::size_t e = 0; e < a.size(); ++e)
    largest = std::max(largest, std::abs(a[e] - b[e]) / (1.0 + std::abs(b[e])));
  return largest;
}

std::vector<double> magnitudes(std::vector<double> v) {
  for (double& e : v) e = std::abs(e);
  return v;
}

struct Case {
  const char* name;
  int model;
  bool noise, hard, equal;
  int max_iter;
  int block_rows;
  bool prior = false;  // the default conjugate prior of the data (a MAP fit)
};

// The statistics M-step and the M-step over rows differ only by rounding: sums taken in another
// order, factors by rotations of combined factors instead of one fold. Each differs by a few
// units of 1e-16 relative per iteration; the fits contract towards their fixed point, so the
// differences stay of that order times a modest factor (well-separated groups converge at
// rates far below 1). Measured over this table: the log-likelihood and objective within 1.4e-15
// relative, parameters within 2.3e-14, memberships within 1e-13. The bounds, 1e-12 on the
// log-likelihood and 1e-11 on parameters and memberships, leave room for other instruction
// sets' paths while catching any wrong formula, divisor or proportion, which moves them by far
// more.
const Case kCases[] = {
    {"E", ZELVAR_E, false, false, false, 200, 64},
    {"V_noise", ZELVAR_V, true, false, false, 200, 64},
    {"EII_equal", ZELVAR_EII, false, false, true, 200, 100},
    {"VII_noise_equal", ZELVAR_VII, true, false, true, 200, 64},
    {"EEI", ZELVAR_EEI, false, false, false, 200, 64},
    {"VVI_noise", ZELVAR_VVI, true, false, false, 200, 64},
    {"EVI_equal", ZELVAR_EVI, false, false, true, 200, 64},
    {"EEE_noise", ZELVAR_EEE, true, false, false, 200, 64},
    {"EEV", ZELVAR_EEV, false, false, false, 200, 64},
    {"EEV_noise_equal", ZELVAR_EEV, true, false, true, 200, 64},
    {"VVV", ZELVAR_VVV, false, false, false, 200, 64},
    {"VVV_noise", ZELVAR_VVV, true, false, false, 200, 33},
    // Groups in runs of rows: the first blocks hold no row of components 1 and 2.
    {"VVV_absent_from_blocks", ZELVAR_VVV, true, true, false, 200, 50},
    {"EEI_absent_from_blocks", ZELVAR_EEI, false, true, false, 200, 50},
    {"EEE_absent_from_blocks", ZELVAR_EEE, false, true, false, 200, 50},
    // Iteration limits: one iteration, and a few.
    {"VVI_one_iteration", ZELVAR_VVI, false, false, false, 1, 64},
    {"EEE_three_iterations", ZELVAR_EEE, false, false, false, 3, 64},
    {"VII_noise_two_iterations", ZELVAR_VII, true, false, false, 2, 64},
    // The models whose M-steps iterate within (their inner report is compared too).
    {"VEI", ZELVAR_VEI, false, false, false, 200, 64},
    {"VEI_noise_equal", ZELVAR_VEI, true, false, true, 200, 64},
    {"VEV", ZELVAR_VEV, false, false, false, 200, 64},
    {"VEV_noise", ZELVAR_VEV, true, false, false, 200, 64},
    {"VEV_absent_from_blocks", ZELVAR_VEV, false, true, false, 200, 50},
    // Under the default prior: the MAP steps, and the log prior in the objective.
    {"E_prior", ZELVAR_E, false, false, false, 200, 64, true},
    {"VII_prior_noise", ZELVAR_VII, true, false, false, 200, 64, true},
    {"EEI_prior", ZELVAR_EEI, false, false, false, 200, 64, true},
    {"EVI_prior", ZELVAR_EVI, false, false, false, 200, 64, true},
    {"VEI_prior", ZELVAR_VEI, false, false, false, 200, 64, true},
    {"EEE_prior_noise", ZELVAR_EEE, true, false, false, 200, 64, true},
    {"EEV_prior", ZELVAR_EEV, false, false, false, 200, 64, true},
    {"VEV_prior", ZELVAR_VEV, false, false, false, 200, 64, true},
    {"VVV_prior_absent_from_blocks", ZELVAR_VVV, false, true, false, 200, 50, true},
    {"VVV_prior_three_iterations", ZELVAR_VVV, false, false, false, 3, 64, true},
};

class BlockFit : public ::testing::TestWithParam<Case> {};

TEST_P(BlockFit, FollowsTheOneArrayFit) {
  const Case& c = GetParam();
  const int p = c.model <= ZELVAR_V ? 1 : 3;
  const Data d(600, p, c.noise, c.hard);
  zelvar_fit_control control = zelvar::testing::default_control(c.max_iter, 1e-9);
  control.noise_density = c.noise ? 1e-5 : 0.0;
  control.equal_proportions = c.equal;
  // The default prior of the data: mean, scale factor and their zelvar_prior.
  std::vector<double> prior_mean(p), scale_factor(std::size_t(p) * p), prior_work(p);
  zelvar_prior prior{};
  if (c.prior) {
    ASSERT_EQ(zelvar_prior_defaults(d.x.data(), d.n, p, d.G, prior_mean.data(), scale_factor.data(),
                                    prior_work.data(), &prior),
              0);
  }
  const zelvar_prior* given = c.prior ? &prior : nullptr;
  const Fit reference = fit_one_array(c.model, d, control, nullptr, given);
  const Fit blocks = fit_blocks(c.model, d, control, c.block_rows, nullptr, -1, nullptr, given);
  ASSERT_TRUE(reference.status == ZELVAR_FIT_CONVERGED ||
              reference.status == ZELVAR_FIT_ITERATION_LIMIT)
      << zelvar_fit_status_text(reference.status);
  EXPECT_EQ(blocks.status, reference.status);
  EXPECT_EQ(blocks.result.status, blocks.status);
  EXPECT_EQ(blocks.result.iterations, reference.result.iterations);
  if (c.max_iter < 200) {
    EXPECT_EQ(blocks.result.iterations, c.max_iter);
  }
  EXPECT_NEAR(blocks.result.log_likelihood, reference.result.log_likelihood,
              1e-12 * std::abs(reference.result.log_likelihood));
  if (c.prior) {
    // The objective adds the log prior, a sum of terms of the parameters' size.
    EXPECT_NE(blocks.result.objective, blocks.result.log_likelihood);
    EXPECT_NEAR(blocks.result.objective, reference.result.objective,
                1e-12 * std::abs(reference.result.objective));
  } else {
    EXPECT_EQ(blocks.result.objective, blocks.result.log_likelihood);
  }
  // The change of the last iteration: a difference of nearly equal log-likelihoods, so only its
  // size is comparable (at convergence it is at most tol in both fits).
  if (c.max_iter == 200) {
    EXPECT_LE(blocks.result.last_change, control.tol);
  } else {
    EXPECT_NEAR(blocks.result.last_change, reference.result.last_change,
                1e-6 * reference.result.last_change);
  }
  EXPECT_EQ(blocks.result.inner_iterations, reference.result.inner_iterations);
  if (c.model == ZELVAR_VEI || c.model == ZELVAR_VEV) {
    // The last inner change: a relative change of nearly equal volumes, of the order of the
    // inner tolerance, so only its size is comparable.
    EXPECT_LE(blocks.result.inner_change, control.inner_tol);
    EXPECT_LE(reference.result.inner_change, control.inner_tol);
  } else {
    EXPECT_EQ(blocks.result.inner_change, reference.result.inner_change);
  }
  EXPECT_EQ(blocks.result.info, 0);
  const ParameterArrays& a = blocks.parameters;
  const ParameterArrays& b = reference.parameters;
  EXPECT_LT(largest_difference(a.proportions, b.proportions), 1e-11);
  EXPECT_LT(largest_difference(a.means, b.means), 1e-11);
  EXPECT_LT(largest_difference(a.sigsq, b.sigsq), 1e-11);
  EXPECT_LT(largest_difference(a.scale, b.scale), 1e-11);
  EXPECT_LT(largest_difference(a.shape, b.shape), 1e-11);
  EXPECT_LT(largest_difference(blocks.z, reference.z), 1e-11);
  // A factor's rows and an orientation's rows (axes) are determined up to sign: compare
  // |entries|.
  EXPECT_LT(largest_difference(magnitudes(a.factor), magnitudes(b.factor)), 1e-11);
  EXPECT_LT(largest_difference(magnitudes(a.orientation), magnitudes(b.orientation)), 1e-11);
  // Equal proportions stay equal: 1/G, or (1 - noise) / G with a noise component.
  if (c.equal) {
    const double noise = c.noise ? a.proportions[3] : 0.0;
    for (int k = 0; k < 3; ++k) EXPECT_DOUBLE_EQ(a.proportions[k], (1.0 - noise) / 3.0);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, BlockFit, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A component whose rows lie on a line: its factor becomes singular within a few iterations.
// Both fits leave in the same iteration with the sentinel BIG and the previous iteration's
// change (a difference of log-likelihoods far apart, so equal to rounding).
TEST(BlockFitExits, SingularComponentExitsAsTheOneArrayFit) {
  Data d(600, 2, false, false);
  for (int i = 0; i < d.n; i += 3) d.x[i + d.n] = 2.0 * d.x[i] + 1.0;  // group 0 on a line
  const zelvar_fit_control control = zelvar::testing::default_control(100, 1e-9);
  const Fit reference = fit_one_array(ZELVAR_VVV, d, control);
  const Fit blocks = fit_blocks(ZELVAR_VVV, d, control, 64);
  ASSERT_EQ(reference.status, ZELVAR_FIT_SINGULAR);
  EXPECT_EQ(blocks.status, ZELVAR_FIT_SINGULAR);
  EXPECT_EQ(blocks.result.iterations, reference.result.iterations);
  EXPECT_EQ(blocks.result.log_likelihood, kBig);
  EXPECT_EQ(blocks.result.objective, kBig);
  EXPECT_NEAR(blocks.result.last_change, reference.result.last_change,
              1e-9 * reference.result.last_change);
  // With a threshold above every conditioning ratio the first M-step fails: count 1, change BIG.
  zelvar_fit_control strict = control;
  strict.eps = 0.5;
  const Fit first = fit_blocks(ZELVAR_VVV, d, strict, 64);
  EXPECT_EQ(first.status, ZELVAR_FIT_SINGULAR);
  EXPECT_EQ(first.result.iterations, 1);
  EXPECT_EQ(first.result.last_change, kBig);
  EXPECT_EQ(fit_one_array(ZELVAR_VVV, d, strict).result.iterations, 1);
}

TEST(BlockFitExits, DegenerateVariableExitsAsTheOneArrayFit) {
  // A variable constant within every group: the diagonal fits' degenerate exit, -BIG.
  Data d(300, 2, false, true);
  for (int i = 0; i < d.n; ++i) d.x[i + d.n] = 7.0;
  const zelvar_fit_control control = zelvar::testing::default_control(100, 1e-9);
  for (int model : {ZELVAR_EEI, ZELVAR_VVI, ZELVAR_EVI}) {
    SCOPED_TRACE(zelvar::testing::model_name(model));
    const Fit reference = fit_one_array(model, d, control);
    const Fit blocks = fit_blocks(model, d, control, 64);
    ASSERT_EQ(reference.status, ZELVAR_FIT_DEGENERATE);
    EXPECT_EQ(blocks.status, ZELVAR_FIT_DEGENERATE);
    EXPECT_EQ(blocks.result.iterations, reference.result.iterations);
    EXPECT_EQ(blocks.result.log_likelihood, -kBig);
    EXPECT_EQ(blocks.result.last_change, reference.result.last_change);
  }
}

// The progress hook stops both fits after the same iteration, with that iteration's values.
TEST(BlockFitExits, ProgressHookCancelsAsInTheOneArrayFit) {
  const Data d(600, 3, true, false);
  zelvar_fit_control control = zelvar::testing::default_control(200, 1e-12);
  control.noise_density = 1e-5;
  Stop one{3}, other{3};
  const Fit reference = fit_one_array(ZELVAR_EEV, d, control, &one);
  const Fit blocks = fit_blocks(ZELVAR_EEV, d, control, 64, &other);
  ASSERT_EQ(reference.status, ZELVAR_FIT_CANCELLED);
  EXPECT_EQ(blocks.status, ZELVAR_FIT_CANCELLED);
  EXPECT_EQ(blocks.result.iterations, 3);
  EXPECT_EQ(other.calls, 3);
  EXPECT_NEAR(blocks.result.log_likelihood, reference.result.log_likelihood,
              1e-10 * std::abs(reference.result.log_likelihood));
}

// A pass that returns nonzero stops the fit at once as cancelled: in the start-up pass with no
// iteration counted, and in the E-step of iteration t with t counted and the change of t - 1.
TEST(BlockFitExits, PassThatStopsCancelsTheFit) {
  const Data d(300, 2, false, false);
  const zelvar_fit_control control = zelvar::testing::default_control(100, 1e-12);
  struct StopCase {
    int stop_at_call, iterations;
  };
  for (const StopCase s : {StopCase{0, 0}, StopCase{1, 1}, StopCase{4, 4}}) {
    int passes = 0;
    const Fit blocks = fit_blocks(ZELVAR_VVV, d, control, 64, nullptr, s.stop_at_call, &passes);
    EXPECT_EQ(blocks.status, ZELVAR_FIT_CANCELLED) << s.stop_at_call;
    EXPECT_EQ(passes, s.stop_at_call + 1);
    EXPECT_EQ(blocks.result.iterations, s.iterations);
    EXPECT_EQ(blocks.result.log_likelihood, kBig);
    if (s.iterations <= 1) {
      EXPECT_EQ(blocks.result.last_change, kBig);
    }
  }
  // The change at the stop in iteration 4 is that of iteration 3: stop the hook there instead.
  Stop stop{3};
  const Fit hooked = fit_blocks(ZELVAR_VVV, d, control, 64, &stop);
  const Fit passed = fit_blocks(ZELVAR_VVV, d, control, 64, nullptr, 4);
  EXPECT_EQ(passed.result.last_change, hooked.result.last_change);
}

TEST(BlockFitArguments, RejectedBeforeAnyPass) {
  const Data d(100, 2, false, false);
  const zelvar_fit_control control = zelvar::testing::default_control();
  ParameterArrays arrays(ZELVAR_VVV, 2, 3);
  zelvar_parameters view = arrays.view();
  OneArrayPass pass{ZELVAR_VVV, d, 0.0, 64, d.z};
  const std::size_t length = zelvar_fit_me_blocks_work_length(ZELVAR_VVV, 2, 3);
  std::vector<double> work(length);
  zelvar_fit_control none = control;
  none.max_iter = 0;
  zelvar_parameters missing = view;
  missing.factor = nullptr;
  struct ArgumentCase {
    const char* name;
    int model, p;
    std::int64_t rows;
    const zelvar_fit_control* control;
    const zelvar_prior* prior;
    zelvar_block_pass_function pass;
    zelvar_parameters* parameters;
    std::size_t work_length;
    int status;
  };
  const ArgumentCase cases[] = {
      {"unknown model", 12, 2, 100, &control, nullptr, &OneArrayPass::call, &view, length,
       ZELVAR_FIT_INVALID_ARGUMENT},
      {"null control", ZELVAR_VVV, 2, 100, nullptr, nullptr, &OneArrayPass::call, &view, length,
       ZELVAR_FIT_INVALID_ARGUMENT},
      {"max_iter 0", ZELVAR_VVV, 2, 100, &none, nullptr, &OneArrayPass::call, &view, length,
       ZELVAR_FIT_NOT_RUN},
      {"no rows", ZELVAR_VVV, 2, 0, &control, nullptr, &OneArrayPass::call, &view, length,
       ZELVAR_FIT_NOT_RUN},
      {"univariate with p = 2", ZELVAR_V, 2, 100, &control, nullptr, &OneArrayPass::call, &view,
       length, ZELVAR_FIT_INVALID_ARGUMENT},
      {"null pass", ZELVAR_VVV, 2, 100, &control, nullptr, nullptr, &view, length,
       ZELVAR_FIT_INVALID_ARGUMENT},
      {"missing factor", ZELVAR_VVV, 2, 100, &control, nullptr, &OneArrayPass::call, &missing,
       length, ZELVAR_FIT_INVALID_ARGUMENT},
      {"work one short", ZELVAR_VVV, 2, 100, &control, nullptr, &OneArrayPass::call, &view,
       length - 1, ZELVAR_FIT_WORK_TOO_SMALL},
  };
  for (const ArgumentCase& c : cases) {
    zelvar_fit_result result{};
    result.iterations = 77;
    EXPECT_EQ(
        zelvar_fit_me_blocks(c.model, c.p, 3, c.rows, c.control, c.prior, c.pass, &pass,
                             c.parameters, work.data(), c.work_length, nullptr, nullptr, &result),
        c.status)
        << c.name;
    EXPECT_EQ(result.status, c.status) << c.name;
    EXPECT_EQ(result.iterations, 0) << c.name;
  }
  EXPECT_EQ(pass.calls, 0);
  // A prior zelvar_fit_me rejects (shrinkage 0): the first M-step finds it, after one pass.
  const std::vector<double> mean(2, 0.0), factor{1.0, 0.0, 0.0, 1.0};
  const zelvar_prior invalid{mean.data(), 0.0, 4.0, factor.data()};
  zelvar_fit_result result{};
  EXPECT_EQ(zelvar_fit_me_blocks(ZELVAR_VVV, 2, 3, 100, &control, &invalid, &OneArrayPass::call,
                                 &pass, &view, work.data(), length, nullptr, nullptr, &result),
            ZELVAR_FIT_INVALID_ARGUMENT);
  EXPECT_EQ(pass.calls, 1);
  EXPECT_EQ(zelvar_fit_me_blocks_work_length(12, 2, 3), 0u);
  EXPECT_EQ(zelvar_fit_me_blocks_work_length(ZELVAR_VVV, 0, 3), 0u);
}

}  // namespace
