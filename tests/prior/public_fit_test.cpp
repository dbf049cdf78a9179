// The fits of frame/fit.h without a prior against the model's own em and me entry points, bit
// for bit; the progress hook; argument checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "frame/entry_points.h"
#include "frame/fit.h"
#include "prior/fit_support.h"
#include "support/data.h"

namespace zelvar::testing {
namespace {

// Runs one fit twice, through a model's own em or me entry point and through zelvar_fit_em or
// zelvar_fit_me, and demands identical bits from both. call_entry and call_public reduce the two
// calling conventions to one Returned struct, while parameters and memberships are changed in
// place and compared afterwards. Each run therefore needs its own copies of one common start,
// which for em comes from a short me fit. Further tests drive the public fits with a Recorder as
// progress hook, and send bad arguments to check the status codes and that the caller's data stay
// untouched.
bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}
// Comparing bytes is stricter than ==: 0.0 and -0.0 differ here, while two NaNs with the same bits
// count as equal, so a fit that yields NaN on both sides still compares cleanly.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

/// Memberships that are not 0/1: the indicator of the clusters blended with a smooth row
/// pattern, so that every component's weights vary.
std::vector<double> soft_memberships(const ClusteredData& data, int G) {
  std::vector<double> z(std::size_t(data.n) * G);
  for (int i = 0; i < data.n; ++i) {
    double total = 0.0;
    for (int k = 0; k < G; ++k) {
      // Each weight is at least 0.5, so the row total can't be zero. For i = 1, label 0 and G = 3
      // the weights are 4.5, 0.5 and 1.25, which sum to 6.25 and become 0.72, 0.08 and 0.2.
      const double w = (data.labels[i] % G == k ? 4.0 : 0.5) + 0.25 * ((i * 7 + k * 3) % 5);
      // Memberships are column-major, n rows per component, which is the layout the fits read. The
      // second loop can only divide once the whole row has been summed.
      z[i + std::size_t(k) * data.n] = w;
      total += w;
    }
    for (int k = 0; k < G; ++k) z[i + std::size_t(k) * data.n] /= total;
  }
  return z;
}

/// What an entry point or a public fit returned.
struct Returned {
  int iterations = 0;
  double change = 0, log_likelihood = 0;
  // Filled by both callers for VEI and VEV only. For the other models both inner fields stay 0 on
  // each side, so their comparison holds trivially.
  int inner_iterations = 0;
  double inner_change = 0;
  // From the entry points this is the value left in lwork, for EEV and VEV only; for the other
  // models it stays 0, and the public fit's info has to match that.
  int info = 0;
};

// For p = 3 and G = 3 this gives max(48, 6) + 64 = 112. The p + G term takes over only when G
// exceeds 15p.
int decomposition_length(int p, int G) { return std::max(16 * p, p + G) + 64; }

/// One me or em entry point call of `model` on the arrays, as frame/fit.h describes its
/// equivalent (factored EEE/VVV, input form 0 for EEV/VEV, the same lwork).
Returned call_entry(bool em, int model, const ClusteredData& d, int G, const zelvar_fit_control& c,
                    ParameterArrays& a, std::vector<double>& z) {
  // The entry points take every argument by address, so the control's fields are copied into
  // locals first. That also keeps the const control unchanged when a call writes its results back.
  const int n = d.n, p = d.p, equal = c.equal_proportions;
  const double noise = c.noise_density;
  const double* x = d.x.data();
  // iter, tol and eps go both ways: limits, tolerances and eps go in, and iteration counts, last
  // changes and the log-likelihood come out in the same places. Slot 0 belongs to the outer
  // iteration and slot 1 to the inner one.
  int iter[2] = {c.max_iter, c.inner_max_iter};
  double tol[2] = {c.tol, c.inner_tol};
  double eps = c.eps;
  Returned r;
  double* mu = a.means.data();
  double* pro = a.proportions.data();
  std::vector<double> work(std::size_t(std::max(p, 1)), 0.0);
  const int factored = 1, input_form = 0;
  switch (model) {
    case ZELVAR_E:
      // The two forms differ in argument order, not just in name: em takes parameters first and
      // memberships last, me takes memberships first and parameters last. The univariate models
      // also have no p argument.
      em ? em1e_(&equal, x, &n, &G, &noise, mu, a.sigsq.data(), pro, iter, tol, &eps, z.data())
         : me1e_(&equal, x, &n, &G, &noise, z.data(), iter, tol, &eps, mu, a.sigsq.data(), pro);
      break;
    case ZELVAR_V:
      em ? em1v_(&equal, x, &n, &G, &noise, mu, a.sigsq.data(), pro, iter, tol, &eps, z.data())
         : me1v_(&equal, x, &n, &G, &noise, z.data(), iter, tol, &eps, mu, a.sigsq.data(), pro);
      break;
    case ZELVAR_EII:
      em ? emeii_(&equal, x, &n, &p, &G, &noise, mu, a.sigsq.data(), pro, iter, tol, &eps, z.data())
         : meeii_(&equal, x, &n, &p, &G, &noise, z.data(), iter, tol, &eps, mu, a.sigsq.data(),
                  pro);
      break;
    case ZELVAR_VII:
      em ? emvii_(&equal, x, &n, &p, &G, &noise, mu, a.sigsq.data(), pro, iter, tol, &eps, z.data())
         : mevii_(&equal, x, &n, &p, &G, &noise, z.data(), iter, tol, &eps, mu, a.sigsq.data(),
                  pro);
      break;
    case ZELVAR_EEI:
      em ? emeei_(&equal, x, &n, &p, &G, &noise, mu, a.scale.data(), a.shape.data(), pro, iter, tol,
                  &eps, z.data())
         : meeei_(&equal, x, &n, &p, &G, &noise, z.data(), iter, tol, &eps, mu, a.scale.data(),
                  a.shape.data(), pro);
      break;
    case ZELVAR_VVI:
      em ? emvvi_(&equal, x, &n, &p, &G, &noise, mu, a.scale.data(), a.shape.data(), pro, iter, tol,
                  &eps, z.data())
         : mevvi_(&equal, x, &n, &p, &G, &noise, z.data(), iter, tol, &eps, mu, a.scale.data(),
                  a.shape.data(), pro);
      break;
    case ZELVAR_EVI:
      em ? emevi_(&equal, x, &n, &p, &G, &noise, mu, a.scale.data(), a.shape.data(), pro, iter, tol,
                  &eps, z.data())
         : meevi_(&equal, x, &n, &p, &G, &noise, z.data(), iter, tol, &eps, mu, a.scale.data(),
                  a.shape.data(), pro);
      break;
    case ZELVAR_VEI: {
      // Scratch of G, p and p by G doubles, needed only during the call. Both forms take the three
      // arrays in this order at the end of the argument list.
      std::vector<double> scale_prev(static_cast<std::size_t>(G)),
          shape_prev(static_cast<std::size_t>(p)), sumsq(static_cast<std::size_t>(p) * G);
      em ? emvei_(&equal, x, &n, &p, &G, &noise, mu, a.scale.data(), a.shape.data(), pro, iter, tol,
                  &eps, z.data(), scale_prev.data(), shape_prev.data(), sumsq.data())
         : mevei_(&equal, x, &n, &p, &G, &noise, z.data(), iter, tol, &eps, mu, a.scale.data(),
                  a.shape.data(), pro, scale_prev.data(), shape_prev.data(), sumsq.data());
      break;
    }
    case ZELVAR_EEE:
      // Only the em form takes the factored flag. The starting a.factor was left by a me call, so
      // it is passed on as a factor and not as a full covariance matrix.
      em ? emeee_(&factored, &equal, x, &n, &p, &G, &noise, mu, a.factor.data(), pro, iter, tol,
                  &eps, work.data(), z.data())
         : meeee_(&equal, x, &n, &p, &G, &noise, z.data(), iter, tol, &eps, mu, a.factor.data(),
                  pro, work.data());
      break;
    case ZELVAR_VVV:
      em ? emvvv_(&factored, &equal, x, &n, &p, &G, &noise, mu, a.factor.data(), pro, iter, tol,
                  &eps, work.data(), z.data())
         : mevvv_(&equal, x, &n, &p, &G, &noise, z.data(), iter, tol, &eps, mu, a.factor.data(),
                  pro, work.data());
      break;
    case ZELVAR_EEV:
    case ZELVAR_VEV: {
      int lwork = decomposition_length(p, G);
      // sv holds p values, except for the em form of VEV, which gets p for each of the G
      // components.
      std::vector<double> svd_work(static_cast<std::size_t>(lwork)),
          sv(std::size_t(p) * (em && model == ZELVAR_VEV ? G : 1));
      if (model == ZELVAR_EEV) {
        em ? emeev_(&input_form, &equal, x, &n, &p, &G, &noise, mu, a.scale.data(), a.shape.data(),
                    a.orientation.data(), pro, iter, tol, &eps, &lwork, svd_work.data(), z.data(),
                    sv.data())
           : meeev_(&equal, x, &n, &p, &G, &noise, z.data(), iter, tol, &eps, &lwork, mu,
                    a.scale.data(), a.shape.data(), a.orientation.data(), pro, svd_work.data(),
                    sv.data());
      } else {
        em ? emvev_(&input_form, &equal, x, &n, &p, &G, &noise, mu, a.scale.data(), a.shape.data(),
                    a.orientation.data(), pro, iter, tol, &eps, &lwork, svd_work.data(), z.data(),
                    sv.data())
           : mevev_(&equal, x, &n, &p, &G, &noise, z.data(), iter, tol, &eps, &lwork, mu,
                    a.scale.data(), a.shape.data(), a.orientation.data(), pro, svd_work.data(),
                    sv.data());
      }
      // lwork went in as the length of svd_work and comes back as the status, so it has to be read
      // after the call.
      r.info = lwork;
      break;
    }
  }
  // From here iter, tol and eps hold results and no longer the limits they were set to above.
  r.iterations = iter[0];
  r.change = tol[0];
  r.log_likelihood = eps;
  if (model == ZELVAR_VEI || model == ZELVAR_VEV) {
    r.inner_iterations = iter[1];
    r.inner_change = tol[1];
  }
  return r;
}

// Chooses the public function by `em`, since both share one signature, and runs it without a
// progress hook. The returned status is dropped; the numbers to compare all come from the result
// struct.
Returned call_public(bool em, int model, const ClusteredData& d, int G, const zelvar_fit_control& c,
                     ParameterArrays& a, std::vector<double>& z,
                     const zelvar_prior* prior = nullptr) {
  // The univariate models are always fitted with p = 1, and the same p must be used to size the
  // work array.
  const int p = (model == ZELVAR_E || model == ZELVAR_V) ? 1 : d.p;
  std::vector<double> work(zelvar_fit_work_length(model, d.n, p, G));
  zelvar_parameters view = a.view();
  zelvar_fit_result result;
  (em ? zelvar_fit_em : zelvar_fit_me)(model, d.x.data(), d.n, p, G, &c, prior, &view, z.data(),
                                       work.data(), work.size(), nullptr, nullptr, &result);
  Returned r;
  r.iterations = result.iterations;
  r.change = result.last_change;
  r.log_likelihood = result.log_likelihood;
  // The same restriction as in call_entry; without it the inner fields of the other models would
  // be compared with the zeros left there.
  if (model == ZELVAR_VEI || model == ZELVAR_VEV) {
    r.inner_iterations = result.inner_iterations;
    r.inner_change = result.inner_change;
  }
  r.info = result.info;
  return r;
}

struct IdentityCase {
  int model;
  int noise;  // 0 or 1 (an int: no padding bytes for the test's printed parameter)
};

class WithoutPrior : public ::testing::TestWithParam<IdentityCase> {};

// The me fit from soft memberships, then the em fit from the parameters that a short me fit
// left, each through the entry point and through the public fit: every array and every
// returned number the same bits.
TEST_P(WithoutPrior, GivesTheEntryPointsBits) {
  const IdentityCase c = GetParam();
  const bool univariate = c.model == ZELVAR_E || c.model == ZELVAR_V;
  const int G = 3;
  const ClusteredData d = clustered_data(90, univariate ? 1 : 3, G, 2027, 4.0, 2.0);
  // With noise the memberships have one column more than there are clusters: 4 columns of 90 rows,
  // 360 values.
  const int K = G + (c.noise ? 1 : 0);
  zelvar_fit_control control = default_control(60, 1e-9);
  if (c.noise) control.noise_density = 1e-3;
  std::vector<double> z0 = soft_memberships(d, G);
  if (c.noise) {
    // Growing the vector appends the noise column and leaves the others in place, because storage
    // is column-major. Giving it 0.05 and scaling the rest by 0.95 keeps each row sum at 1.
    z0.resize(std::size_t(d.n) * K);
    for (int i = 0; i < d.n; ++i) {
      z0[i + std::size_t(G) * d.n] = 0.05;
      for (int k = 0; k < G; ++k) z0[i + std::size_t(k) * d.n] *= 0.95;
    }
  }
  const int p = univariate ? 1 : d.p;
  for (bool em : {false, true}) {
    SCOPED_TRACE(std::string(model_name(c.model)) + (em ? " em" : " me"));
    // Both sets begin alike, so arrays that a model doesn't use also compare equal at the end.
    ParameterArrays entry(c.model, p, G, c.noise), fit(c.model, p, G, c.noise);
    std::vector<double> z_entry = z0, z_fit = z0;
    if (em) {
      // Starting parameters: three ME iterations through the entry point.
      zelvar_fit_control start = control;
      // em reads parameters, so it needs a fitted start. The short fit works on z_start, which
      // leaves z_entry and z_fit equal before the compared runs, and `fit = entry` then gives both
      // sides the same starting bits.
      start.max_iter = 3;
      std::vector<double> z_start = z0;
      call_entry(false, c.model, d, G, start, entry, z_start);
      fit = entry;
    }
    const Returned a = call_entry(em, c.model, d, G, control, entry, z_entry);
    const Returned b = call_public(em, c.model, d, G, control, fit, z_fit);
    // Keeps the comparison meaningful: two fits that stopped after one iteration would say little
    // about the iteration itself.
    EXPECT_GT(a.iterations, 1);
    EXPECT_EQ(a.iterations, b.iterations);
    EXPECT_TRUE(same_bits(a.change, b.change));
    EXPECT_TRUE(same_bits(a.log_likelihood, b.log_likelihood))
        << a.log_likelihood << " " << b.log_likelihood;
    EXPECT_EQ(a.inner_iterations, b.inner_iterations);
    EXPECT_TRUE(same_bits(a.inner_change, b.inner_change));
    EXPECT_EQ(a.info, b.info);
    EXPECT_TRUE(same_bits(z_entry, z_fit));
    EXPECT_TRUE(same_bits(entry.proportions, fit.proportions));
    EXPECT_TRUE(same_bits(entry.means, fit.means));
    EXPECT_TRUE(same_bits(entry.sigsq, fit.sigsq));
    EXPECT_TRUE(same_bits(entry.scale, fit.scale));
    EXPECT_TRUE(same_bits(entry.shape, fit.shape));
    EXPECT_TRUE(same_bits(entry.orientation, fit.orientation));
    EXPECT_TRUE(same_bits(entry.factor, fit.factor));
  }
}

std::vector<IdentityCase> identity_cases() {
  std::vector<IdentityCase> cases;
  // Relies on the model constants being consecutive from ZELVAR_E to ZELVAR_VVV; each is tested
  // without and with the noise component.
  for (int model = ZELVAR_E; model <= ZELVAR_VVV; ++model) {
    cases.push_back({model, 0});
    cases.push_back({model, 1});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Models, WithoutPrior, ::testing::ValuesIn(identity_cases()),
                         [](const auto& info) {
                           // Test names within a suite must be unique, so the noise variant of a
                           // model needs its suffix.
                           return std::string(model_name(info.param.model)) +
                                  (info.param.noise ? "_noise" : "");
                         });

/// A hook that counts its calls, records the objectives, and stops after `stop_after`.
struct Recorder {
  int stop_after = 0;
  std::vector<int> iterations;
  std::vector<double> objectives;
  // Static so that it can be passed as a plain function pointer; the Recorder itself travels
  // through `context` and must outlive the fit.
  static int hook(void* context, int iteration, double objective) {
    auto* self = static_cast<Recorder*>(context);
    self->iterations.push_back(iteration);
    self->objectives.push_back(objective);
    // A nonzero return asks the fit to stop. With stop_after = 4 the hook returns 0 for iterations
    // 1 to 3 and 1 at iteration 4.
    return iteration >= self->stop_after ? 1 : 0;
  }
};

class Progress : public ::testing::TestWithParam<int> {};

// The hook sees iterations 1, 2, ... and the fit stops right after the requested one, with the
// cancelled status; with a hook that never stops, the fit is the one without a hook.
TEST_P(Progress, StopsAfterTheRequestedIteration) {
  const int model = GetParam();
  const bool univariate = model == ZELVAR_E || model == ZELVAR_V;
  const int G = 3, p = univariate ? 1 : 3;
  const ClusteredData d = clustered_data(90, p, G, 11, 3.0, 2.0);
  const zelvar_fit_control control = default_control(200, 0.0);  // tol 0: never converges early
  // One buffer serves every fit below, because the required length depends on the model and the
  // sizes but not on em or me.
  std::vector<double> work(zelvar_fit_work_length(model, d.n, p, G));
  for (bool em : {false, true}) {
    SCOPED_TRACE(std::string(model_name(model)) + (em ? " em" : " me"));
    ParameterArrays a(model, p, G);
    std::vector<double> z = soft_memberships(d, G);
    if (em) {
      zelvar_fit_control start = control;
      // Two me iterations give em its starting parameters. They also change z, and since the
      // copies are taken afterwards, all later runs still share one start. The result pointer may
      // be null when nobody needs the numbers.
      start.max_iter = 2;
      zelvar_parameters view = a.view();
      zelvar_fit_me(model, d.x.data(), d.n, p, G, &start, nullptr, &view, z.data(), work.data(),
                    work.size(), nullptr, nullptr, nullptr);
    }
    // Taken before the cancelled fit overwrites a and z, so the later runs start from the original
    // state and not from iteration 4.
    ParameterArrays b = a;
    std::vector<double> z_b = z;
    Recorder recorder{4, {}, {}};
    zelvar_parameters view = a.view();
    zelvar_fit_result result;
    const int status = (em ? zelvar_fit_em : zelvar_fit_me)(
        model, d.x.data(), d.n, p, G, &control, nullptr, &view, z.data(), work.data(), work.size(),
        &Recorder::hook, &recorder, &result);
    // The status is reported twice, as return value and in the result struct, and both must agree.
    EXPECT_EQ(status, ZELVAR_FIT_CANCELLED);
    EXPECT_EQ(result.status, ZELVAR_FIT_CANCELLED);
    // The iteration at which the hook asked to stop is complete and counts.
    EXPECT_EQ(result.iterations, 4);
    EXPECT_EQ(recorder.iterations, (std::vector<int>{1, 2, 3, 4}));
    EXPECT_TRUE(same_bits(recorder.objectives.back(), result.objective));

    // A hook that lets the fit run: the same bits as no hook at all.
    zelvar_fit_control limited = control;
    // With tolerance 0 the fit runs into this limit, so both runs do exactly 7 iterations and end
    // with the iteration-limit status.
    limited.max_iter = 7;
    Recorder never{1 << 30, {}, {}};
    // c has to be copied before the hooked run changes b, otherwise the run without a hook would
    // continue from a finished fit.
    ParameterArrays c = b;
    std::vector<double> z_c = z_b;
    zelvar_parameters view_b = b.view(), view_c = c.view();
    zelvar_fit_result with_hook, without_hook;
    (em ? zelvar_fit_em : zelvar_fit_me)(model, d.x.data(), d.n, p, G, &limited, nullptr, &view_b,
                                         z_b.data(), work.data(), work.size(), &Recorder::hook,
                                         &never, &with_hook);
    (em ? zelvar_fit_em : zelvar_fit_me)(model, d.x.data(), d.n, p, G, &limited, nullptr, &view_c,
                                         z_c.data(), work.data(), work.size(), nullptr, nullptr,
                                         &without_hook);
    EXPECT_EQ(with_hook.status, ZELVAR_FIT_ITERATION_LIMIT);
    EXPECT_EQ(never.iterations.size(), 6u);  // not after the last iteration, which exits
    EXPECT_TRUE(same_bits(with_hook.log_likelihood, without_hook.log_likelihood));
    EXPECT_TRUE(same_bits(z_b, z_c));
    EXPECT_TRUE(same_bits(b.means, c.means));
  }
}

// Range leaves out its upper bound, hence the + 1 that brings in ZELVAR_VVV.
INSTANTIATE_TEST_SUITE_P(Models, Progress, ::testing::Range(int(ZELVAR_E), int(ZELVAR_VVV) + 1),
                         [](const auto& info) { return std::string(model_name(info.param)); });

TEST(FitArguments, AreCheckedBeforeAnythingIsWritten) {
  const ClusteredData d = clustered_data(30, 2, 2, 5);
  ParameterArrays a(ZELVAR_VVV, 2, 2);
  // The snapshot is compared after all the rejected calls, so a write by any one of them would
  // show.
  std::vector<double> z = d.indicator(), z_before = z;
  std::vector<double> work(zelvar_fit_work_length(ZELVAR_VVV, d.n, 2, 2));
  const zelvar_fit_control control = default_control();
  zelvar_parameters view = a.view();
  zelvar_fit_result result;
  // Unknown model, a null array, short work, an invalid prior.
  EXPECT_EQ(zelvar_fit_me(12, d.x.data(), d.n, 2, 2, &control, nullptr, &view, z.data(),
                          work.data(), work.size(), nullptr, nullptr, &result),
            ZELVAR_FIT_INVALID_ARGUMENT);
  zelvar_parameters missing = view;
  // VVV keeps its covariances in `factor`, so a null there must be refused; the other members of
  // the view remain valid.
  missing.factor = nullptr;
  EXPECT_EQ(zelvar_fit_me(ZELVAR_VVV, d.x.data(), d.n, 2, 2, &control, nullptr, &missing, z.data(),
                          work.data(), work.size(), nullptr, nullptr, &result),
            ZELVAR_FIT_INVALID_ARGUMENT);
  EXPECT_EQ(zelvar_fit_me(ZELVAR_VVV, d.x.data(), d.n, 2, 2, &control, nullptr, &view, z.data(),
                          work.data(), work.size() - 1, nullptr, nullptr, &result),
            ZELVAR_FIT_WORK_TOO_SMALL);
  const double mean[2] = {0, 0}, factor[4] = {1, 0, 0, 1};
  // Each entry breaks one field and keeps the others valid: a zero second value, a negative third,
  // a null mean and a NaN. The NaN matters because every ordered comparison with it is false, so a
  // test such as `x <= 0` alone would let it pass.
  const zelvar_prior bad[] = {{mean, 0.0, 4.0, factor},
                              {mean, 0.01, -2.0, factor},
                              {nullptr, 0.01, 4.0, factor},
                              {mean, std::numeric_limits<double>::quiet_NaN(), 4.0, factor}};
  for (const zelvar_prior& prior : bad) {
    EXPECT_EQ(zelvar_fit_me(ZELVAR_VVV, d.x.data(), d.n, 2, 2, &control, &prior, &view, z.data(),
                            work.data(), work.size(), nullptr, nullptr, &result),
              ZELVAR_FIT_INVALID_ARGUMENT);
  }
  EXPECT_EQ(result.status, ZELVAR_FIT_INVALID_ARGUMENT);
  EXPECT_TRUE(same_bits(z, z_before));
  // Relies on a new ParameterArrays starting with zero means.
  EXPECT_TRUE(std::all_of(a.means.begin(), a.means.end(), [](double v) { return v == 0.0; }));
  // No iterations allowed: not run.
  const zelvar_fit_control none = default_control(0);
  EXPECT_EQ(zelvar_fit_me(ZELVAR_VVV, d.x.data(), d.n, 2, 2, &none, nullptr, &view, z.data(),
                          work.data(), work.size(), nullptr, nullptr, &result),
            ZELVAR_FIT_NOT_RUN);
}

}  // namespace
}  // namespace zelvar::testing
