// EM and ME fits of the univariate (E, V) and spherical (EII, VII) models: a few iterations
// against E- and M-steps written out in long double, likelihood ascent, an ME fit from the true
// partition reaching the per-group maximum-likelihood estimates, and one case per choice of the
// variant table (setup of equal proportions, initial test, order of the tests) and per rule of
// the in/out arguments (max_iter 0 and 1, negative eps and tol, equal_pro 2, noise column).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "frame/constants.h"
#include "frame/entry_points.h"
#include "support/ascent.h"
#include "support/data.h"
#include "support/spherical_fits.h"
#include "support/spherical_oracle.h"

namespace zelvar {
namespace {

namespace oracle = testing::isotropic;
using oracle::Family;
using oracle::FitArguments;
using oracle::FitEntry;
using oracle::kFitEntries;
const double kNan = std::numeric_limits<double>::quiet_NaN();

/// Clustered data in p = 1 for the univariate entry points and p = 3 for the spherical ones.
testing::ClusteredData sample_for(const FitEntry& entry, int n, int G, std::uint64_t seed,
                                  double separation, double spread = 1.0) {
  return testing::clustered_data(n, entry.univariate ? 1 : 3, G, seed, separation, spread);
}

/// Arguments of one call. em: starting means shifted off the cluster centres, starting
/// variances, the caller's proportions `pro` (K entries) and a z of NaN (never read). me: the
/// starting memberships `z` (n by K) and parameters of NaN (never read).
FitArguments arguments_for(const FitEntry& entry, const testing::ClusteredData& sample,
                           double noise_density, int equal_pro, std::vector<double> pro,
                           std::vector<double> z, double separation) {
  FitArguments a;
  a.equal_pro = equal_pro;
  a.x = sample.x;
  a.n = sample.n;
  a.p = sample.p;
  a.G = sample.clusters;
  a.noise_density = noise_density;
  const int G = a.G, p = a.p, K = a.columns();
  const int variances = entry.common_variance ? 1 : G;
  if (entry.family == Family::Em) {
    for (int k = 0; k < G; ++k)
      for (int j = 0; j < p; ++j)
        a.mu.push_back(separation * k + 0.4 * (j + 1) * (k % 2 == 0 ? 1.0 : -1.0));
    for (int k = 0; k < variances; ++k) a.sigsq.push_back(0.9 + 0.6 * k);
    a.pro = std::move(pro);
    a.z.assign(std::size_t(a.n) * K, kNan);
  } else {
    a.mu.assign(std::size_t(p) * G, kNan);
    a.sigsq.assign(variances, kNan);
    a.pro.assign(K, kNan);
    a.z = std::move(z);
  }
  return a;
}

/// Blurred indicator memberships: 0.7 on the true cluster plus 0.3 / G spread over all, then
/// the Gaussian columns scaled by `gaussian_share`; with noise the noise column takes the rest.
std::vector<double> blurred_memberships(const testing::ClusteredData& sample, bool noise,
                                        double gaussian_share) {
  const int n = sample.n, G = sample.clusters, K = G + (noise ? 1 : 0);
  std::vector<double> z(std::size_t(n) * K, 0.0);
  for (int i = 0; i < n; ++i) {
    for (int k = 0; k < G; ++k)
      z[i + k * n] = gaussian_share * (0.7 * (sample.labels[i] == k) + 0.3 / G);
    if (noise) z[i + G * n] = 1.0 - gaussian_share;
  }
  return z;
}

oracle::Parameters to_parameters(const FitArguments& a, bool common) {
  oracle::Parameters theta{a.p, a.G, oracle::widen(a.mu), {}, oracle::widen(a.pro)};
  for (int k = 0; k < a.G; ++k) theta.variance.push_back(common ? a.sigsq[0] : a.sigsq[k]);
  return theta;
}

/// What the oracle predicts after `iterations` iterations with no exit before the limit.
struct Expected {
  oracle::Parameters theta;
  std::vector<long double> z;
  long double log_likelihood = 0.0L, previous = kHalfBig;
};

Expected oracle_fit(const FitEntry& entry, const FitArguments& start, int iterations) {
  const oracle::Data data{start.n, start.p, start.x};
  const bool noise = start.noise_density > 0.0;
  const int G = start.G, K = start.columns();
  const oracle::MStepRules rules{.common_variance = entry.common_variance,
                                 .fit_divisor = true,
                                 .noise = noise,
                                 .equal_proportions = start.equal_pro != 0};
  // Setup of equal proportions before the loop.
  std::vector<long double> pro = oracle::widen(start.pro);
  if (start.equal_pro != 0) {
    if (entry.setup == oracle::Setup::AllColumns) {
      pro.assign(K, 1.0L / K);
    } else if (!noise) {
      for (int k = 0; k < G; ++k) pro[k] = 1.0L / G;
    }
  }
  Expected result;
  if (entry.family == Family::Em) {
    result.theta = to_parameters(start, entry.common_variance);
    result.theta.pro = pro;
    for (int t = 0; t < iterations; ++t) {
      const oracle::EStep e = oracle::e_step(data, result.theta, start.noise_density);
      result.previous = t == 0 ? (long double)kHalfBig : result.log_likelihood;
      result.log_likelihood = e.log_likelihood;
      result.z = e.z;
      result.theta = oracle::m_step(data, G, e.z, rules, result.theta.pro);
    }
  } else {
    result.z = oracle::widen(start.z);
    for (int t = 0; t < iterations; ++t) {
      result.theta = oracle::m_step(data, G, result.z, rules, pro);
      pro = result.theta.pro;
      const oracle::EStep e = oracle::e_step(data, result.theta, start.noise_density);
      result.previous = t == 0 ? (long double)kHalfBig : result.log_likelihood;
      result.log_likelihood = e.log_likelihood;
      result.z = e.z;
    }
  }
  return result;
}

std::vector<double> caller_proportions(bool noise) {
  // Deliberately unequal, so that every setup of equal proportions shows.
  return noise ? std::vector<double>{0.4, 0.3, 0.2, 0.1} : std::vector<double>{0.5, 0.3, 0.2};
}

// ---------------------------------------------------------------------------------------------
// A few iterations against the oracle: E-step, M-step with the fits' divisors, proportion rules
// with and without noise and equal proportions, and each entry point's setup.
// ---------------------------------------------------------------------------------------------

struct ChainCase {
  const char* name;
  bool noise;
  int equal_pro;
  int iterations;
};
void PrintTo(const ChainCase& c, std::ostream* os) { *os << c.name; }
const ChainCase kChainCases[] = {
    {"one_iteration", false, 0, 1},
    {"three_iterations", false, 0, 3},
    {"equal_proportions", false, 1, 3},
    {"noise", true, 0, 3},
    {"noise_equal_proportions_one_iteration", true, 1, 1},
    {"noise_equal_proportions", true, 1, 3},
};

class FitAgainstOracle : public ::testing::TestWithParam<std::tuple<FitEntry, ChainCase>> {};

TEST_P(FitAgainstOracle, IterationsMatchLongDoubleSteps) {
  const auto& [entry, c] = GetParam();
  constexpr double separation = 3.0;
  const testing::ClusteredData sample = sample_for(entry, 60, 3, 71, separation, 1.2);
  // ME starts from rows summing to 0.9 without noise: the fits divide the common variance by
  // n p there, whatever the rows sum to.
  FitArguments a =
      arguments_for(entry, sample, c.noise ? 0.01 : 0.0, c.equal_pro, caller_proportions(c.noise),
                    blurred_memberships(sample, c.noise, c.noise ? 0.85 : 0.9), separation);
  a.max_iter = c.iterations;
  a.tol = 0.0;
  a.eps = 0.0;
  const Expected expected = oracle_fit(entry, a, c.iterations);
  entry.call(a);

  ASSERT_EQ(a.max_iter, c.iterations);
  // Tolerances: each step is a smooth map evaluated with relative rounding ~n eps ~1e-14; a
  // few EM steps on this data do not amplify it beyond a factor of ~100, so 1e-10 relative on
  // parameters and 1e-10 absolute on memberships leave a wide margin while still failing for
  // any wrong divisor, proportion or setup (those change values at the 1e-3 level or more).
  const long double ll = expected.log_likelihood;
  EXPECT_NEAR(a.eps, double(ll), 1e-12 * std::abs(double(ll)));
  const double change = double(std::abs(expected.previous - ll) / (1.0L + std::abs(ll)));
  EXPECT_NEAR(a.tol, change, 1e-11 * change + 4e-12 / (1.0 + std::abs(double(ll))));
  if (c.iterations == 1) {
    // The first change is measured from HALF_BIG, exactly as written.
    EXPECT_EQ(a.tol, std::abs(kHalfBig - a.eps) / (1.0 + std::abs(a.eps)));
  }
  for (std::size_t t = 0; t < a.mu.size(); ++t)
    EXPECT_NEAR(a.mu[t], double(expected.theta.mu[t]),
                1e-10 * (1.0 + std::abs(double(expected.theta.mu[t]))))
        << "mu " << t;
  for (std::size_t k = 0; k < a.sigsq.size(); ++k)
    EXPECT_NEAR(a.sigsq[k], double(expected.theta.variance[k]),
                1e-10 * double(expected.theta.variance[k]))
        << "sigsq " << k;
  for (std::size_t k = 0; k < a.pro.size(); ++k)
    EXPECT_NEAR(a.pro[k], double(expected.theta.pro[k]), 1e-10) << "pro " << k;
  for (std::size_t t = 0; t < a.z.size(); ++t)
    EXPECT_NEAR(a.z[t], double(expected.z[t]), 1e-10) << "z " << t;
}
INSTANTIATE_TEST_SUITE_P(Table, FitAgainstOracle,
                         ::testing::Combine(::testing::ValuesIn(kFitEntries),
                                            ::testing::ValuesIn(kChainCases)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  std::get<1>(info.param).name;
                         });

// ---------------------------------------------------------------------------------------------
// Properties of whole fits, for every entry point
// ---------------------------------------------------------------------------------------------

class EveryFit : public ::testing::TestWithParam<FitEntry> {};

// The log-likelihood of successive E-steps never decreases: the M-steps are exact maximizers
// (the fits' divisors and proportion rules are the constrained maximum-likelihood ones), and
// the starting proportions lie in the constrained family. The k-th E-step's value is read from
// a fresh call with max_iter = k (the calls are deterministic).
TEST_P(EveryFit, LogLikelihoodNeverDecreases) {
  const FitEntry& entry = GetParam();
  constexpr double separation = 2.5;
  const testing::ClusteredData sample = sample_for(entry, 90, 3, 83, separation);
  for (const bool noise : {false, true}) {
    for (const int equal_pro : {0, 1}) {
      SCOPED_TRACE(std::string(noise ? "noise" : "no noise") + (equal_pro ? ", equal" : ""));
      const std::vector<double> pro = noise ? std::vector<double>{0.3, 0.3, 0.3, 0.1}
                                            : std::vector<double>{1 / 3.0, 1 / 3.0, 1 / 3.0};
      const FitArguments start = arguments_for(entry, sample, noise ? 0.01 : 0.0, equal_pro, pro,
                                               blurred_memberships(sample, noise, 0.9), separation);
      // 1e-12 relative: the same parameters evaluated twice agree to rounding.
      testing::expect_log_likelihood_ascent(25, 1e-12, [&](int limit) -> std::optional<double> {
        FitArguments a = start;
        a.max_iter = limit;
        entry.call(a);
        if (a.max_iter < limit) return std::nullopt;  // converged exactly
        return a.eps;
      });
    }
  }
}

// Negative eps and tol behave as 0, and equal_pro = 2 as 1: outputs byte for byte. The fit runs
// until two log-likelihoods are equal (asserted), where a negative tol taken as it stands would
// keep iterating.
TEST_P(EveryFit, NegativeThresholdsAndNonunitFlagBehaveAsStated) {
  const FitEntry& entry = GetParam();
  constexpr double separation = 10.0;
  const testing::ClusteredData sample = sample_for(entry, 40, 2, 97, separation);
  for (const bool noise : {false, true}) {
    SCOPED_TRACE(noise ? "noise" : "no noise");
    FitArguments base =
        arguments_for(entry, sample, noise ? 0.001 : 0.0, 0,
                      noise ? std::vector<double>{0.6, 0.3, 0.1} : std::vector<double>{0.7, 0.3},
                      blurred_memberships(sample, noise, 0.9), separation);
    base.max_iter = 500;

    FitArguments zero = base, negative = base;
    zero.tol = 0.0;
    zero.eps = 0.0;
    negative.tol = -1.0;
    negative.eps = -1.0;
    entry.call(zero);
    entry.call(negative);
    ASSERT_EQ(zero.tol, 0.0) << "precondition: the fit reaches a repeated log-likelihood";
    ASSERT_LT(zero.max_iter, 500);
    EXPECT_TRUE(oracle::identical(zero, negative));

    FitArguments one = base, two = base, none = base;
    one.equal_pro = 1;
    two.equal_pro = 2;
    // One iteration: the first E-step already sees the setup (em) or the M-step's proportion
    // rule (me), before well-separated data make every choice converge to the same values.
    for (FitArguments* a : {&one, &two, &none}) {
      a->max_iter = 1;
      entry.call(*a);
    }
    two.equal_pro = 1;
    EXPECT_TRUE(oracle::identical(one, two));
    none.equal_pro = 1;
    EXPECT_FALSE(oracle::identical(one, none)) << "precondition: equal_pro makes a difference";
  }
}

// max_iter of 0 or less: nothing at all is written, not even the iteration count.
TEST_P(EveryFit, NonpositiveIterationLimitWritesNothing) {
  const FitEntry& entry = GetParam();
  const testing::ClusteredData sample = sample_for(entry, 20, 3, 5, 4.0);
  for (const bool noise : {false, true}) {
    for (const int limit : {0, -3}) {
      FitArguments before =
          arguments_for(entry, sample, noise ? 0.01 : 0.0, 1, caller_proportions(noise),
                        blurred_memberships(sample, noise, 0.9), 4.0);
      before.max_iter = limit;
      before.tol = -2.0;
      before.eps = -5.0;
      FitArguments after = before;
      entry.call(after);
      EXPECT_TRUE(oracle::identical(before, after)) << "limit " << limit;
    }
  }
}

// Without a noise component (noise_density 0 or negative) z has G columns and pro G entries:
// the element after each is never touched, and 0 and -1 behave the same.
TEST_P(EveryFit, NoNoiseComponentMeansExactlyGColumns) {
  const FitEntry& entry = GetParam();
  const testing::ClusteredData sample = sample_for(entry, 30, 3, 13, 4.0);
  std::vector<FitArguments> results;
  for (const double noise_density : {0.0, -1.0}) {
    FitArguments a = arguments_for(entry, sample, noise_density, 0, caller_proportions(false),
                                   blurred_memberships(sample, false, 1.0), 4.0);
    a.max_iter = 4;
    constexpr double guard = 4242.0;
    a.z.push_back(guard);
    a.pro.push_back(guard);
    entry.call(a);
    EXPECT_EQ(a.z.back(), guard);
    EXPECT_EQ(a.pro.back(), guard);
    a.noise_density = 0.0;
    results.push_back(a);
  }
  EXPECT_TRUE(oracle::identical(results[0], results[1]));
}
INSTANTIATE_TEST_SUITE_P(Table, EveryFit, ::testing::ValuesIn(kFitEntries),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// ME from the true partition of well-separated data: the per-group maximum-likelihood estimates
// ---------------------------------------------------------------------------------------------

class MeFromPartition : public ::testing::TestWithParam<FitEntry> {};

TEST_P(MeFromPartition, ReachesGroupEstimates) {
  const FitEntry& entry = GetParam();
  const testing::ClusteredData sample = sample_for(entry, 120, 4, 109, 10.0);
  const int n = sample.n, p = sample.p, G = sample.clusters;
  FitArguments a = arguments_for(entry, sample, 0.0, 0, {}, sample.indicator(), 10.0);
  a.max_iter = 100;
  a.tol = 1e-12;
  entry.call(a);
  ASSERT_NE(a.eps, kBig);
  EXPECT_LT(a.max_iter, 100);

  // Group statistics from the labels: means, fractions, sums of squares about the means.
  std::vector<long double> mean(std::size_t(p) * G, 0.0L), count(G, 0.0L), squares(G, 0.0L);
  for (int i = 0; i < n; ++i) {
    count[sample.labels[i]] += 1;
    for (int j = 0; j < p; ++j) mean[j + sample.labels[i] * p] += sample.x[i + j * n];
  }
  for (int t = 0; t < p * G; ++t) mean[t] /= count[t / p];
  long double pooled = 0.0L;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < p; ++j) {
      const long double d = sample.x[i + j * n] - mean[j + sample.labels[i] * p];
      squares[sample.labels[i]] += d * d;
      pooled += d * d;
    }
  // The fitted memberships differ from the indicator by less than exp(-40) (clusters 10
  // apart, standard deviations at most 2), so the estimates are the group ones up to
  // rounding of sums of 30 terms: 1e-12 relative.
  for (int t = 0; t < p * G; ++t)
    EXPECT_NEAR(a.mu[t], double(mean[t]), 1e-12 * (1.0 + std::abs(double(mean[t]))));
  for (int k = 0; k < G; ++k) EXPECT_NEAR(a.pro[k], double(count[k] / n), 1e-14);
  if (entry.common_variance) {
    const double expected = double(pooled / (n * p));
    EXPECT_NEAR(a.sigsq[0], expected, 1e-12 * expected);
  } else {
    for (int k = 0; k < G; ++k) {
      const double expected = double(squares[k] / (count[k] * p));
      EXPECT_NEAR(a.sigsq[k], expected, 1e-12 * expected);
    }
  }
}
INSTANTIATE_TEST_SUITE_P(Table, MeFromPartition,
                         ::testing::Values(oracle::fit_entry("me1e"), oracle::fit_entry("me1v"),
                                           oracle::fit_entry("meeii"), oracle::fit_entry("mevii")),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// The variant table, one case per choice
// ---------------------------------------------------------------------------------------------

// Starting variances of 100 pass a threshold of 50; the first M-step's variances (about 1) do
// not. With tol met in that iteration (tol = BIG), or with max_iter = 1, only em1v_ (singularity
// test first) fails; the others end normally with the first E-step's log-likelihood. With
// neither exit met, all fail in iteration 1.
struct OrderCase {
  const char* name;
  const char* entry;
  double tol;
  int max_iter;
  bool fails;
};
const OrderCase kOrderCases[] = {
    {"em1e_tolerance_met", "em1e", kBig, 10, false},
    {"em1v_tolerance_met", "em1v", kBig, 10, true},
    {"emeii_tolerance_met", "emeii", kBig, 10, false},
    {"emvii_tolerance_met", "emvii", kBig, 10, false},
    {"em1e_single_iteration", "em1e", 0.0, 1, false},
    {"em1v_single_iteration", "em1v", 0.0, 1, true},
    {"emeii_single_iteration", "emeii", 0.0, 1, false},
    {"emvii_single_iteration", "emvii", 0.0, 1, false},
    {"em1e_no_exit", "em1e", 0.0, 10, true},
    {"emeii_no_exit", "emeii", 0.0, 10, true},
    {"emvii_no_exit", "emvii", 0.0, 10, true},
};
void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }
class SingularityOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(SingularityOrder, DecidesBetweenNormalAndFailureExit) {
  const OrderCase& c = GetParam();
  const FitEntry& entry = oracle::fit_entry(c.entry);
  // p = 1 for every entry point here, so the spherical ones see the same data.
  const testing::ClusteredData sample = testing::clustered_data(30, 1, 2, 127, 4.0);
  FitArguments a = arguments_for(entry, sample, 0.0, 0, {0.5, 0.5}, {}, 4.0);
  for (double& v : a.sigsq) v = 100.0;
  a.eps = 50.0;
  a.tol = c.tol;
  a.max_iter = c.max_iter;
  const oracle::EStep first =
      oracle::e_step({sample.n, 1, sample.x}, to_parameters(a, entry.common_variance), 0.0);
  entry.call(a);

  EXPECT_EQ(a.max_iter, 1);
  EXPECT_EQ(a.eps == kBig, c.fails);
  const double ll = double(first.log_likelihood);
  if (!c.fails) {
    EXPECT_NEAR(a.eps, ll, 1e-12 * std::abs(ll));
  }
  // Either way tol is the change of iteration 1, and z the memberships of its E-step.
  EXPECT_NEAR(a.tol, std::abs(kHalfBig - ll) / (1.0 + std::abs(ll)), 1e-12 * a.tol);
  for (std::size_t t = 0; t < a.z.size(); ++t) EXPECT_NEAR(a.z[t], double(first.z[t]), 1e-12);
  for (const double v : a.sigsq) EXPECT_LT(v, 50.0) << "the failed M-step's values are kept";
}
INSTANTIATE_TEST_SUITE_P(Table, SingularityOrder, ::testing::ValuesIn(kOrderCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The initial test of the starting variances: em1e_, em1v_ and emeii_ fail at once (tol, eps
// BIG, max_iter 0, nothing else changed beyond the setup of equal proportions). emvii_ has no
// initial test and iterates from a zero variance, but that component's log densities are NaN
// (-inf + inf), it gets no membership, and the first M-step's estimate of its mean is 0/0: the
// fit leaves by the singular exit of that M-step (max_iter 1, its change, eps BIG) instead of
// returning a NaN mean.
struct InitialCase {
  const char* name;
  const char* entry;
  std::vector<double> sigsq;
  double eps;
  int equal_pro;
  bool fails;
  bool singular_first_m_step = false;
};
const InitialCase kInitialCases[] = {
    {"em1e_variance_equal_to_threshold", "em1e", {0.7}, 0.7, 0, true},
    {"em1e_zero_variance_negative_threshold", "em1e", {0.0}, -1.0, 0, true},
    {"em1e_fails_after_equal_setup", "em1e", {0.7}, 0.7, 1, true},
    {"em1v_one_variance_at_threshold", "em1v", {2.0, 0.7}, 0.7, 0, true},
    {"emeii_zero_variance", "emeii", {0.0}, 0.0, 0, true},
    {"emvii_zero_variance_not_tested", "emvii", {0.0, 1.0}, 0.0, 0, false, true},
    {"emvii_positive_variances_iterate", "emvii", {0.5, 1.0}, 0.0, 0, false},
};
void PrintTo(const InitialCase& c, std::ostream* os) { *os << c.name; }
class InitialTest : public ::testing::TestWithParam<InitialCase> {};

TEST_P(InitialTest, FailsAtOnceOrIterates) {
  const InitialCase& c = GetParam();
  const FitEntry& entry = oracle::fit_entry(c.entry);
  const testing::ClusteredData sample = sample_for(entry, 24, 2, 131, 4.0);
  FitArguments a = arguments_for(entry, sample, 0.0, c.equal_pro, {0.7, 0.3}, {}, 4.0);
  a.sigsq = c.sigsq;
  a.eps = c.eps;
  a.tol = 1e-6;
  a.max_iter = 1;
  FitArguments expected = a;
  entry.call(a);
  if (c.singular_first_m_step) {
    EXPECT_EQ(a.max_iter, 1);
    EXPECT_EQ(a.eps, kBig);
    EXPECT_LT(a.tol, kBig);
    return;
  }
  if (!c.fails) {
    EXPECT_EQ(a.max_iter, 1);
    EXPECT_NE(a.eps, kBig);
    return;
  }
  expected.tol = kBig;
  expected.eps = kBig;
  expected.max_iter = 0;
  if (c.equal_pro != 0) expected.pro.assign(expected.pro.size(), 1.0 / expected.columns());
  EXPECT_TRUE(oracle::identical(a, expected));
}
INSTANTIATE_TEST_SUITE_P(Table, InitialTest, ::testing::ValuesIn(kInitialCases),
                         [](const auto& info) { return std::string(info.param.name); });

// An ME fit whose first M-step is singular (each group holds copies of one point, so every
// variance is 0): tol = BIG, eps = BIG, max_iter = 1, the M-step's means and proportions, and z
// holding the squared distances to the new means (the noise column log(noise_density)). A
// threshold of -1 counts as 0 and fails the same way.
class MeSingularFirstStep : public ::testing::TestWithParam<std::tuple<FitEntry, bool>> {};

TEST_P(MeSingularFirstStep, LeavesSquaredDistancesInZ) {
  const auto& [entry, noise] = GetParam();
  const int n = 12, p = entry.univariate ? 1 : 2, G = 2;
  const std::vector<double> centre_a = {1.5, -2.0}, centre_b = {-0.5, 3.0};
  testing::ClusteredData sample{n, p, G, std::vector<double>(std::size_t(n) * p),
                                std::vector<int>(n)};
  for (int i = 0; i < n; ++i) {
    sample.labels[i] = i < 4 ? 0 : 1;
    for (int j = 0; j < p; ++j) sample.x[i + j * n] = i < 4 ? centre_a[j] : centre_b[j];
  }
  const double noise_density = noise ? 0.05 : 0.0;
  // Weights of 1, or 1/2 with the other half on the noise component: powers of two keep every
  // weighted mean of copies of one point exactly that point.
  std::vector<double> z = sample.indicator();
  if (noise) {
    for (double& value : z) value *= 0.5;
    z.resize(z.size() + n, 0.5);
  }
  FitArguments zero = arguments_for(entry, sample, noise_density, 0, {}, z, 0.0);
  zero.max_iter = 5;
  zero.tol = 1e-3;
  FitArguments negative = zero;
  negative.eps = -1.0;
  entry.call(zero);
  entry.call(negative);

  EXPECT_EQ(zero.max_iter, 1);
  EXPECT_EQ(zero.tol, kBig);
  EXPECT_EQ(zero.eps, kBig);
  for (int j = 0; j < p; ++j) {
    EXPECT_EQ(zero.mu[j], centre_a[j]);
    EXPECT_EQ(zero.mu[j + p], centre_b[j]);
  }
  for (const double v : zero.sigsq) EXPECT_EQ(v, 0.0);
  long double between = 0.0L;
  for (int j = 0; j < p; ++j)
    between += (long double)(centre_a[j] - centre_b[j]) * (centre_a[j] - centre_b[j]);
  for (int i = 0; i < n; ++i) {
    // Distances between copies of the same two points: exactly 0 to the own mean (a weighted
    // mean of identical values scaled back is that value), and |a - b|^2 to the other.
    EXPECT_EQ(zero.z[i], i < 4 ? 0.0 : double(between)) << i;
    EXPECT_EQ(zero.z[i + n], i < 4 ? double(between) : 0.0) << i;
    if (noise) {
      EXPECT_EQ(zero.z[i + 2 * n], std::log(noise_density));
    }
  }
  const double weight = noise ? 0.5 : 1.0;
  EXPECT_NEAR(zero.pro[0], weight * 4.0 / n, 1e-15);
  EXPECT_NEAR(zero.pro[1], weight * 8.0 / n, 1e-15);
  if (noise) {
    EXPECT_NEAR(zero.pro[2], 0.5, 1e-15);
  }
  EXPECT_TRUE(oracle::identical(zero, negative));
}
INSTANTIATE_TEST_SUITE_P(
    Table, MeSingularFirstStep,
    ::testing::Combine(::testing::Values(oracle::fit_entry("me1e"), oracle::fit_entry("me1v"),
                                         oracle::fit_entry("meeii"), oracle::fit_entry("mevii")),
                       ::testing::Bool()),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) +
             (std::get<1>(info.param) ? "_noise" : "_no_noise");
    });

}  // namespace
}  // namespace zelvar
