// The run under the conjugate prior: the prior's defaults from the data, every fit through it,
// results independent of the thread count, and the prior's errors.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "run/run.h"
#include "support/data.h"

namespace zelvar::run {
namespace {

std::vector<double> read_faithful(Index& n) {
  std::ifstream in(ZELVAR_TEST_FAITHFUL);
  std::string line;
  std::getline(in, line);
  std::vector<double> a, b;
  while (std::getline(in, line)) {
    for (char& c : line)
      if (c == ',') c = ' ';
    std::istringstream fields(line);
    double u, v;
    if (fields >> u >> v) {
      a.push_back(u);
      b.push_back(v);
    }
  }
  n = Index(a.size());
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Old Faithful over G = 1..20: the recorded prior is the column means, kappa 0.01, nu = p + 2
// and the sample covariance (divisor n - 1, computed here); every fit completes (without the
// prior, several VEV, VVV and diagonal fits end singular or degenerate there), and BIC uses the
// log-likelihood at the MAP estimate with the usual parameter count.
TEST(RunPrior, EveryFaithfulFitCompletesUnderTheDefaults) {
  Index n = 0;
  const std::vector<double> x = read_faithful(n);
  ASSERT_EQ(n, 272);
  Options options;
  options.groups.clear();
  for (int G = 1; G <= 20; ++G) options.groups.push_back(G);
  options.prior = PriorOptions{};
  const Result result = cluster(x.data(), n, 2, options);
  ASSERT_TRUE(result.prior.has_value());
  const PriorUsed& prior = *result.prior;
  EXPECT_EQ(prior.shrinkage, 0.01);
  EXPECT_EQ(prior.degrees_of_freedom, 4.0);
  EXPECT_TRUE(prior.scale_from_data);
  double mean[2] = {0, 0};
  for (int j = 0; j < 2; ++j) {
    for (Index i = 0; i < n; ++i) mean[j] += x[i + j * n];
    mean[j] /= double(n);
    EXPECT_NEAR(prior.mean[j], mean[j], 1e-12 * std::abs(mean[j]));
  }
  for (int r = 0; r < 2; ++r)
    for (int c = 0; c < 2; ++c) {
      double s = 0.0;
      for (Index i = 0; i < n; ++i) s += (x[i + r * n] - mean[r]) * (x[i + c * n] - mean[c]);
      s /= double(n - 1);
      // 1e-11: a sum of 272 products against the product of two triangular factors.
      EXPECT_NEAR(prior.scale[r + 2 * c], s, 1e-11 * (1 + std::abs(s)));
    }
  for (const Fit& fit : result.fits) {
    SCOPED_TRACE(std::string(model_name(fit.model)) + " G=" + std::to_string(fit.groups));
    EXPECT_TRUE(usable(fit.status)) << fit.reason;
    EXPECT_DOUBLE_EQ(fit.bic,
                     2.0 * fit.log_likelihood - double(fit.parameters) * std::log(double(n)));
    EXPECT_TRUE(std::isfinite(fit.log_posterior));
  }
}

TEST(RunPrior, ResultsIdenticalForEveryThreadCount) {
  const auto data = testing::clustered_data(2400, 3, 4, 23, 3.0);
  Options options;
  options.hc_sample = 400;  // the sample path, its other starts and the finish on all data
  options.groups = {1, 2, 3, 4, 5};
  options.prior = PriorOptions{};
  options.prior->shrinkage = 0.1;
  options.threads = 1;
  const Result one = cluster(data.x.data(), data.n, data.p, options);
  for (int threads : {4, 8}) {
    options.threads = threads;
    const Result other = cluster(data.x.data(), data.n, data.p, options);
    ASSERT_EQ(one.fits.size(), other.fits.size());
    for (std::size_t t = 0; t < one.fits.size(); ++t) {
      EXPECT_EQ(
          std::memcmp(&one.fits[t].log_posterior, &other.fits[t].log_posterior, sizeof(double)), 0);
      EXPECT_EQ(one.fits[t].estimate.means, other.fits[t].estimate.means);
    }
    EXPECT_EQ(one.memberships, other.memberships);
  }
}

// A given scale is used for every G as it is; a given mean replaces the column means.
TEST(RunPrior, GivenMeanAndScaleAreRecordedAsGiven) {
  const auto data = testing::clustered_data(200, 2, 2, 5, 5.0);
  Options options;
  options.groups = {1, 2};
  options.models = {Model::VVV, Model::EII};
  options.prior = PriorOptions{{1.0, 2.0}, 0.5, 6.0, {2.0, 0.5, 0.5, 1.0}};
  const Result result = cluster(data.x.data(), data.n, data.p, options);
  ASSERT_TRUE(result.prior.has_value());
  EXPECT_EQ(result.prior->mean, (std::vector<double>{1.0, 2.0}));
  EXPECT_EQ(result.prior->scale, (std::vector<double>{2.0, 0.5, 0.5, 1.0}));
  EXPECT_FALSE(result.prior->scale_from_data);
  EXPECT_EQ(result.prior->degrees_of_freedom, 6.0);
  for (const Fit& fit : result.fits) EXPECT_TRUE(usable(fit.status)) << fit.reason;
}

TEST(RunPrior, InvalidPriorsThrowOneLine) {
  const auto data = testing::clustered_data(50, 2, 2, 7);
  struct Case {
    PriorOptions prior;
    const char* message;
  };
  const Case cases[] = {
      {{{}, 0.0, std::nullopt, {}}, "shrinkage must be a positive number"},
      {{{}, 0.01, -3.0, {}}, "degrees of freedom must be a number above -1"},
      {{{1.0}, 0.01, std::nullopt, {}}, "the prior's mean has 1 entries for 2 variables"},
      {{{}, 0.01, std::nullopt, {1.0, 0.0, 0.0}}, "the prior's scale has 3 entries"},
      {{{}, 0.01, std::nullopt, {1.0, 0.2, 0.3, 1.0}}, "must be symmetric"},
      {{{}, 0.01, std::nullopt, {1.0, 2.0, 2.0, 1.0}}, "not positive definite"},
  };
  for (const Case& c : cases) {
    Options options;
    options.groups = {1, 2};
    options.prior = c.prior;
    try {
      cluster(data.x.data(), data.n, data.p, options);
      ADD_FAILURE() << "no error for: " << c.message;
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace zelvar::run
