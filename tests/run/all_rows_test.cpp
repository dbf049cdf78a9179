// The run's hook for the ME fits on all rows (Options::all_rows): which fits reach it, that a
// hook which fits as the run does leaves every result the same bit for bit (the control, the
// prior, the noise density, the estimate's arrays and the memberships all pass through it),
// and that its error ends the run.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <set>
#include <stdexcept>
#include <vector>

#include "frame/fit.h"
#include "run/run.h"
#include "support/data.h"

namespace zelvar::run {
namespace {

// Runs the library's ME fit on the rows it is given and records every call.
class LibraryFit final : public AllRowsFit {
 public:
  AllRowsOutcome fit(const AllRowsData& data, Estimate& e, std::vector<double>& z) override {
    {
      std::lock_guard<std::mutex> guard(lock);
      data_seen.insert(data.x);
      rows_seen.insert(data.n);
      ++calls;
    }
    auto data_of = [](std::vector<double>& v) { return v.empty() ? nullptr : v.data(); };
    zelvar_parameters parameters{data_of(e.proportions), data_of(e.means), data_of(e.sigsq),
                                 data_of(e.scale),       data_of(e.shape), data_of(e.orientation),
                                 data_of(e.factor)};
    const zelvar_prior prior{data.prior_mean, data.prior_shrinkage, data.prior_degrees_of_freedom,
                             data.prior_factor};
    const zelvar_fit_control control{data.max_iter,  data.tol,
                                     data.eps,       data.inner_max_iter,
                                     data.inner_tol, data.equal_proportions ? 1 : 0,
                                     e.noise_density};
    const int model = static_cast<int>(e.model), n = static_cast<int>(data.n);
    const int p = static_cast<int>(data.p), G = static_cast<int>(e.components);
    std::vector<double> work(zelvar_fit_work_length(model, n, p, G));
    zelvar_fit_result result{};
    zelvar_fit_me(model, data.x, n, p, G, &control, data.prior_mean ? &prior : nullptr, &parameters,
                  z.data(), work.data(), work.size(), nullptr, nullptr, &result);
    return {result.iterations, result.last_change, result.log_likelihood, result.info,
            result.objective};
  }

  std::mutex lock;
  std::set<const double*> data_seen;
  std::set<Index> rows_seen;
  int calls = 0;
};

class Unreachable final : public AllRowsFit {
 public:
  AllRowsOutcome fit(const AllRowsData&, Estimate&, std::vector<double>&) override {
    throw Error("the workers are gone");
  }
};

struct HookCase {
  const char* name;
  int n;
  Index hc_sample;
  bool noise, prior;
};
const HookCase kHookCases[] = {
    {"finished_from_a_sample", 3000, 500, false, false},
    {"every_start_on_all_rows", 700, 2000, false, false},
    {"noise_and_prior", 3000, 500, true, true},
};

class AllRowsHook : public ::testing::TestWithParam<HookCase> {};

TEST_P(AllRowsHook, ReceivesTheFitsOnAllRowsAndChangesNothing) {
  const HookCase& c = GetParam();
  const auto data = testing::clustered_data(c.n, 3, 3, 17, 4.0);
  Options options;
  options.models = {Model::EII, Model::VEI, Model::EEV, Model::VVV};
  options.groups = {1, 2, 3};
  options.hc_sample = c.hc_sample;
  options.noise = c.noise;
  if (c.prior) options.prior = PriorOptions{};
  options.threads = 4;
  const Result here = cluster(data.x.data(), data.n, data.p, options);
  LibraryFit hook;
  options.all_rows = &hook;
  const Result there = cluster(data.x.data(), data.n, data.p, options);

  // Every call is on the run's one copy of all n rows, never on the sample, and every fit
  // that was attempted reached the hook at least once.
  EXPECT_EQ(hook.data_seen.size(), 1u);
  EXPECT_EQ(hook.rows_seen, std::set<Index>{c.n});
  int attempted = 0;
  for (const Fit& fit : here.fits) attempted += fit.status != FitStatus::TooFewObservations;
  EXPECT_GE(hook.calls, attempted);

  ASSERT_EQ(here.fits.size(), there.fits.size());
  for (std::size_t t = 0; t < here.fits.size(); ++t) {
    const Fit &a = here.fits[t], &b = there.fits[t];
    SCOPED_TRACE(std::string(model_name(a.model)) + " G=" + std::to_string(a.groups));
    EXPECT_EQ(a.status, b.status);
    EXPECT_EQ(std::memcmp(&a.log_likelihood, &b.log_likelihood, sizeof(double)), 0);
    EXPECT_EQ(std::memcmp(&a.log_posterior, &b.log_posterior, sizeof(double)), 0);
    EXPECT_EQ(a.iterations, b.iterations);
    EXPECT_EQ(a.start, b.start);
    EXPECT_EQ(a.estimate.proportions, b.estimate.proportions);
    EXPECT_EQ(a.estimate.covariances, b.estimate.covariances);
    EXPECT_EQ(std::memcmp(&a.icl, &b.icl, sizeof(double)), 0);
  }
  EXPECT_EQ(here.best, there.best);
  EXPECT_EQ(here.memberships, there.memberships);
}

INSTANTIATE_TEST_SUITE_P(Table, AllRowsHook, ::testing::ValuesIn(kHookCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AllRowsHook, ItsErrorEndsTheRun) {
  const auto data = testing::clustered_data(700, 2, 2, 3, 6.0);
  Options options;
  options.models = {Model::VVV};
  options.groups = {1, 2};
  Unreachable hook;
  options.all_rows = &hook;
  try {
    cluster(data.x.data(), data.n, data.p, options);
    ADD_FAILURE() << "the run did not stop";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "the workers are gone");
  }
}

}  // namespace
}  // namespace zelvar::run
