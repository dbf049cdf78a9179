// The run layer: parameter counts, cuts, BIC and covariances against the mixture likelihood
// computed from the definition, thread-count independence, the subset path.
#include "run/run.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <mutex>
#include <numbers>
#include <numeric>
#include <random>
#include <sstream>
#include <thread>
#include <type_traits>

#include "run/degeneracy.h"
#include "run/models.h"
#include "support/data.h"

namespace zelvar::run {
namespace {

struct CountCase {
  Model model;
  Index G, p, expected;  // worked out by hand from the model's free parameters
};
// p = 3, G = 4: means 12, proportions 3, plus the covariance parameters.
const CountCase kCounts[] = {
    {Model::EII, 4, 3, 12 + 3 + 1},
    {Model::VII, 4, 3, 12 + 3 + 4},
    {Model::EEI, 4, 3, 12 + 3 + 3},
    {Model::VEI, 4, 3, 12 + 3 + 4 + 2},
    {Model::EVI, 4, 3, 12 + 3 + 1 + 4 * 2},
    {Model::VVI, 4, 3, 12 + 3 + 12},
    {Model::EEE, 4, 3, 12 + 3 + 6},
    {Model::EEV, 4, 3, 12 + 3 + 1 + 2 + 4 * 3},
    {Model::VEV, 4, 3, 12 + 3 + 4 + 2 + 4 * 3},
    {Model::VVV, 4, 3, 12 + 3 + 4 * 6},
    {Model::E, 4, 1, 4 + 3 + 1},
    {Model::V, 4, 1, 4 + 3 + 4},
};

TEST(RunParameters, CountsPerModel) {
  for (const CountCase& c : kCounts) {
    SCOPED_TRACE(model_name(c.model));
    EXPECT_EQ(parameter_count(c.model, c.G, c.p, false), c.expected);
    // A noise component adds one proportion.
    EXPECT_EQ(parameter_count(c.model, c.G, c.p, true), c.expected + 1);
  }
}

// Sigma_k = lambda_k D_k A_k D_k': a volume has 1 free parameter, a shape (determinant 1) p - 1,
// an orientation p(p - 1)/2; each counts once when equal (E), G times when varying (V), and not
// at all when the identity (I). The table's counts must follow from the letters alone.
TEST(RunModels, TableCountsFollowTheLetters) {
  auto term = [](char letter, Index G, Index free) {
    return letter == 'E' ? free : letter == 'V' ? G * free : 0;
  };
  for (const ModelInfo& info : kModelTable) {
    SCOPED_TRACE(info.name);
    EXPECT_EQ(model_info(info.model).name, info.name);
    EXPECT_EQ(model_from_name(info.name), info.model);
    for (Index p = info.min_variables; p <= std::min<Index>(info.max_variables, 6); ++p)
      for (Index G = 1; G <= 5; ++G) {
        const Index expected = term(info.volume(), G, 1) + term(info.shape(), G, p - 1) +
                               term(info.orientation(), G, p * (p - 1) / 2);
        EXPECT_EQ(info.covariance_parameters(G, p), expected) << "G=" << G << " p=" << p;
      }
  }
}

TEST(RunNames, RoundTripAnyCase) {
  for (Model model : {Model::E, Model::V, Model::EII, Model::VEV, Model::VVV}) {
    EXPECT_EQ(model_from_name(model_name(model)), model);
    std::string lower = model_name(model);
    for (char& c : lower) c = static_cast<char>(std::tolower(c));
    EXPECT_EQ(model_from_name(lower), model);
  }
  EXPECT_FALSE(model_from_name("XYZ"));
  EXPECT_FALSE(model_from_name(""));
}

// Oracle for cut: replay the first n - G merges on explicit label sets.
std::vector<int> cut_by_relabelling(const Merges& merges, int G) {
  const Index n = merges.observations;
  std::vector<int> label(static_cast<std::size_t>(n));
  for (Index i = 0; i < n; ++i) label[i] = static_cast<int>(i + 1);
  for (Index m = 0; m < n - G; ++m)
    for (int& l : label)
      if (l == merges.larger[m]) l = merges.smaller[m];
  std::vector<int> seen, group;
  for (int l : label) {
    auto at = std::find(seen.begin(), seen.end(), l);
    if (at == seen.end()) {
      seen.push_back(l);
      at = seen.end() - 1;
    }
    group.push_back(static_cast<int>(at - seen.begin()) + 1);
  }
  return group;
}

TEST(RunCut, MatchesRelabelling) {
  // One variable (hc1e_, hc1v_) and two to four (hceee_ writes its labels differently for
  // p = 2, 3 and 4 or more).
  for (int p : {2, 1, 3, 4}) {
    const auto data = testing::clustered_data(60, p, 3, 7);
    for (Hierarchy h : available_hierarchies()) {
      SCOPED_TRACE(std::string(hierarchy_name(h)) + " p=" + std::to_string(p));
      const Merges merges = agglomerate(data.x.data(), data.n, data.p, h);
      for (int G : {1, 2, 3, 7, 59, 60}) EXPECT_EQ(cut(merges, G), cut_by_relabelling(merges, G));
      // The three well-separated clusters are the cut at 3 (up to their numbering).
      const std::vector<int> three = cut(merges, 3);
      for (Index i = 3; i < data.n; ++i) EXPECT_EQ(three[i], three[i % 3]);
    }
  }
}

// Old Faithful, read here without the program's reader.
struct Faithful {
  Index n = 0;
  std::vector<double> x;
};
Faithful faithful() {
  std::ifstream in(ZELVAR_TEST_FAITHFUL);
  std::string line;
  std::getline(in, line);
  std::vector<double> a, b;
  while (std::getline(in, line)) {
    std::replace(line.begin(), line.end(), ',', ' ');
    std::istringstream fields(line);
    double u, v;
    if (fields >> u >> v) {
      a.push_back(u);
      b.push_back(v);
    }
  }
  Faithful f;
  f.n = static_cast<Index>(a.size());
  f.x = a;
  f.x.insert(f.x.end(), b.begin(), b.end());
  return f;
}

// Mixture log-likelihood from proportions, means and covariance matrices, in long double:
// sum_i log sum_k pro_k (2 pi)^(-p/2) |S_k|^(-1/2) exp(-(x - m_k)' S_k^-1 (x - m_k) / 2).
long double log_likelihood_from_definition(const Estimate& e, const double* x, Index n) {
  const Index p = e.variables, G = e.components;
  std::vector<std::vector<long double>> L(G);  // Cholesky factors, lower, row-major p by p
  std::vector<long double> log_det(G);
  for (Index k = 0; k < G; ++k) {
    const double* s = e.covariances.data() + k * p * p;
    auto& l = L[k];
    l.assign(p * p, 0.0L);
    for (Index j = 0; j < p; ++j) {
      long double d = s[j + j * p];
      for (Index t = 0; t < j; ++t) d -= l[j * p + t] * l[j * p + t];
      l[j * p + j] = std::sqrt(d);
      for (Index i = j + 1; i < p; ++i) {
        long double v = s[i + j * p];
        for (Index t = 0; t < j; ++t) v -= l[i * p + t] * l[j * p + t];
        l[i * p + j] = v / l[j * p + j];
      }
      log_det[k] += 2.0L * std::log(l[j * p + j]);
    }
  }
  const long double log_2pi = std::log(2.0L * std::numbers::pi_v<long double>);
  long double total = 0.0L;
  std::vector<long double> y(p);
  for (Index i = 0; i < n; ++i) {
    long double sum = 0.0L;
    for (Index k = 0; k < G; ++k) {
      long double q = 0.0L;
      for (Index r = 0; r < p; ++r) {
        long double v = x[i + r * n] - e.means[r + k * p];
        for (Index t = 0; t < r; ++t) v -= L[k][r * p + t] * y[t];
        y[r] = v / L[k][r * p + r];
        q += y[r] * y[r];
      }
      sum += e.proportions[k] * std::exp(-0.5L * (q + log_det[k] + p * log_2pi));
    }
    if (e.noise_density > 0.0) sum += e.proportions[G] * e.noise_density;
    total += std::log(sum);
  }
  return total;
}

TEST(RunFaithful, BicAndCovariancesAgreeWithTheLikelihood) {
  const Faithful f = faithful();
  ASSERT_EQ(f.n, 272);
  Options options;
  options.threads = 2;
  const Result result = cluster(f.x.data(), f.n, 2, options, {"eruptions", "waiting"});
  ASSERT_TRUE(result.best);
  int usable_fits = 0;
  for (const Fit& fit : result.fits) {
    if (!usable(fit.status)) continue;
    ++usable_fits;
    SCOPED_TRACE(std::string(model_name(fit.model)) + " G=" + std::to_string(fit.groups));
    const long double expected = log_likelihood_from_definition(fit.estimate, f.x.data(), f.n);
    // The library's log-likelihood adds 272 terms of order 1 to 10 in double: 1e-9 relative
    // leaves room for their rounding and for the reparameterized covariances.
    EXPECT_NEAR(fit.log_likelihood, double(expected), 1e-9 * std::abs(double(expected)));
    EXPECT_DOUBLE_EQ(fit.bic, 2.0 * fit.log_likelihood - fit.parameters * std::log(272.0));
    // The library's E-step on the fitted parameters gives the same log-likelihood (the me
    // fits end with an E-step of their returned parameters; the es entry points may order the
    // terms of a density differently, so again 1e-9 relative).
    std::vector<double> z;
    const double log_likelihood = e_step(fit.estimate, f.x.data(), f.n, 2, 0.0, z);
    EXPECT_NEAR(log_likelihood, fit.log_likelihood, 1e-9 * std::abs(fit.log_likelihood));
    ASSERT_EQ(z.size(), std::size_t(272 * fit.groups));
  }
  EXPECT_GE(usable_fits, 40);
  // The best fit has the largest BIC among the usable fits that are not degenerate, and its
  // memberships are rows of probabilities whose classification and uncertainty follow from
  // them.
  const Fit& best = *result.best_fit();
  EXPECT_FALSE(best.degenerate);
  for (const Fit& fit : result.fits)
    if (usable(fit.status) && !fit.degenerate) {
      EXPECT_LE(fit.bic, best.bic);
    }
  ASSERT_EQ(result.memberships.size(), std::size_t(272 * best.groups));
  Index total = 0;
  for (Index i = 0; i < 272; ++i) {
    double sum = 0.0, largest = 0.0;
    for (int k = 0; k < best.groups; ++k) {
      sum += result.memberships[i + k * 272];
      largest = std::max(largest, result.memberships[i + k * 272]);
    }
    EXPECT_NEAR(sum, 1.0, 1e-12);
    EXPECT_DOUBLE_EQ(result.uncertainty[i], 1.0 - largest);
    EXPECT_EQ(result.memberships[i + (result.classification[i] - 1) * 272], largest);
  }
  for (Index s : result.sizes) total += s;
  EXPECT_EQ(total, 272);
}

// Smallest eigenvalue of a symmetric 2 by 2 matrix [a b; b d].
double smallest_eigenvalue(double a, double b, double d) {
  return (a + d) / 2.0 - std::sqrt((a - d) * (a - d) / 4.0 + b * b);
}

// ICL and the three degeneracy rules on Old Faithful, from their definitions: ICL from the
// memberships of an E-step of each fit's estimate; eruptions are given to 0.001 and waiting to
// whole minutes, so rounding alone gives them variances 0.001^2/12 and 1/12, and a component is
// narrower than that when D^-1 Sigma_k D^-1 has an eigenvalue below 1. With -G 1:20, fits with
// a larger BIC than the chosen one exist, and every one of them is degenerate.
TEST(RunFaithful, IclAndDegeneracyFromTheirDefinitions) {
  const Faithful f = faithful();
  Options options;
  options.groups.clear();
  for (int G = 1; G <= 20; ++G) options.groups.push_back(G);
  const Result result = cluster(f.x.data(), f.n, 2, options, {"eruptions", "waiting"});
  const double d[2] = {0.001 / std::sqrt(12.0), 1.0 / std::sqrt(12.0)};
  int degenerate = 0, rounding = 0, above_best = 0;
  ASSERT_TRUE(result.best);
  const Fit& best = *result.best_fit();
  for (const Fit& fit : result.fits) {
    if (!usable(fit.status)) continue;
    SCOPED_TRACE(std::string(model_name(fit.model)) + " G=" + std::to_string(fit.groups));
    std::vector<double> z;
    e_step(fit.estimate, f.x.data(), f.n, 2, 0.0, z);
    double classification = 0.0;
    for (Index i = 0; i < f.n; ++i) {
      double largest = 0.0;
      for (int k = 0; k < fit.groups; ++k) largest = std::max(largest, z[i + k * f.n]);
      classification += std::log(largest);
    }
    EXPECT_NEAR(fit.icl, fit.bic + 2.0 * classification, 1e-7 * std::abs(fit.icl));
    const bool own = fit.groups == 1 || (fit.model != Model::EII && fit.model != Model::EEI &&
                                         fit.model != Model::EEE);
    bool small = false, narrow = false;
    for (int k = 0; k < fit.groups; ++k) {
      double membership = 0.0;
      for (Index i = 0; i < f.n; ++i) membership += z[i + k * f.n];
      small = small || (own && membership < 3.0);
      const double* s = fit.estimate.covariances.data() + 4 * k;
      narrow = narrow || smallest_eigenvalue(s[0] / (d[0] * d[0]), s[2] / (d[0] * d[1]),
                                             s[3] / (d[1] * d[1])) < 1.0;
    }
    EXPECT_EQ(fit.degenerate, fit.parameters > f.n || small || narrow);
    EXPECT_EQ(fit.degenerate_reason.empty(), !fit.degenerate);
    degenerate += fit.degenerate;
    rounding += narrow && !small;
    if (fit.bic > best.bic) {
      ++above_best;
      EXPECT_TRUE(fit.degenerate);
    }
  }
  EXPECT_GT(rounding, 0);
  EXPECT_GT(above_best, 0);
  EXPECT_GT(degenerate, above_best);
  // ICL picks the largest ICL among the fits that are not degenerate.
  options.criterion = Criterion::ICL;
  const Result by_icl = cluster(f.x.data(), f.n, 2, options, {"eruptions", "waiting"});
  ASSERT_TRUE(by_icl.best);
  for (const Fit& fit : by_icl.fits)
    if (usable(fit.status) && !fit.degenerate) {
      EXPECT_LE(fit.icl, by_icl.best_fit()->icl);
    }
}

// With one Gaussian component every model's covariance is that component's own, so the rule of
// membership below p + 1 applies to all of them: beside a noise component, Old Faithful under
// the prior gives EII and VII with G = 1 the same fit (the same log-likelihood), whose single
// component holds almost nothing, and both must be marked, with the same reason.
TEST(RunDegenerate, IdenticalOneComponentFitsGetOneMark) {
  const Faithful f = faithful();
  Options options;
  options.groups = {1, 2, 3, 4};
  options.models = {Model::EII, Model::VII, Model::EEE, Model::VVV};
  options.noise = true;
  options.prior = PriorOptions{};
  const Result result = cluster(f.x.data(), f.n, 2, options, {"eruptions", "waiting"});
  const auto at = [&](std::size_t model) -> const Fit& { return result.fits[model * 4]; };
  for (std::size_t pair : {0u, 2u}) {
    const Fit &equal = at(pair), &own = at(pair + 1);
    SCOPED_TRACE(std::string(model_name(equal.model)) + " and " + model_name(own.model));
    ASSERT_TRUE(usable(equal.status) && usable(own.status));
    EXPECT_NEAR(equal.log_likelihood, own.log_likelihood, 1e-9 * std::abs(own.log_likelihood));
    EXPECT_EQ(equal.degenerate, own.degenerate);
    EXPECT_EQ(equal.degenerate_reason, own.degenerate_reason);
    // The membership rule from its definition: the Gaussian component's total membership.
    std::vector<double> z;
    e_step(equal.estimate, f.x.data(), f.n, 2, 0.0, z);
    double membership = 0.0;
    for (Index i = 0; i < f.n; ++i) membership += z[i];
    EXPECT_EQ(equal.degenerate, equal.parameters > f.n || membership < 3.0) << membership;
  }
  EXPECT_TRUE(at(0).degenerate);  // the case that showed the fault: EII was left unmarked
}

// A fixture where a component collapses onto one rounded value: 60 rows spread over both
// columns and 16 whose second column (whole numbers) is 30 but for one 31, so that the small
// group's variance there, 15/256, is below the 1/12 of rounding to whole numbers. The two-
// component VVV fit finds the group and is degenerate by the rounding rule; EII cannot shrink
// one direction and is not. Under a prior the rounding rule does not apply. With six 31s the
// variance, 60/256, is 2.8 times rounding's: not degenerate, but close, and a warning says so
// when that fit is chosen. Ten rows with G = 5 have more parameters than observations: every
// fit is degenerate, and the best of them is chosen with a warning.
TEST(RunDegenerate, RoundedCollapseAndTooManyParameters) {
  auto fixture = [](int ones) {
    std::mt19937_64 engine(3);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::vector<double> a, b;
    for (int i = 0; i < 60; ++i) {
      a.push_back(std::round(1000.0 * (5.0 + normal(engine))) / 1000.0);
      b.push_back(std::round(50.0 + 8.0 * normal(engine)));
    }
    for (int i = 0; i < 16; ++i) {
      a.push_back(std::round(1000.0 * (-5.0 + normal(engine))) / 1000.0);
      b.push_back(i < ones ? 31.0 : 30.0);
    }
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const Index n = 76;
  Options options;
  options.models = {Model::EII, Model::VVV};
  options.groups = {2};
  const std::vector<double> collapsed = fixture(1);
  const Result result = cluster(collapsed.data(), n, 2, options);
  const Fit &eii = result.fits[0], &vvv = result.fits[1];
  ASSERT_TRUE(usable(eii.status) && usable(vvv.status));
  EXPECT_FALSE(eii.degenerate) << eii.degenerate_reason;
  EXPECT_TRUE(vvv.degenerate);
  EXPECT_NE(vvv.degenerate_reason.find("rounding"), std::string::npos) << vvv.degenerate_reason;
  EXPECT_GT(vvv.bic, eii.bic);  // the collapse has the larger likelihood, and is not chosen
  EXPECT_EQ(result.best, 0u);
  options.prior = PriorOptions{};
  const Result bounded = cluster(collapsed.data(), n, 2, options);
  EXPECT_FALSE(bounded.fits[1].degenerate) << bounded.fits[1].degenerate_reason;
  options.prior.reset();

  const std::vector<double> narrow = fixture(6);
  const Result close = cluster(narrow.data(), n, 2, options);
  ASSERT_EQ(close.best, 1u);
  EXPECT_FALSE(close.fits[1].degenerate);
  EXPECT_TRUE(close.fits[1].near_degenerate);
  EXPECT_FALSE(close.fits[0].near_degenerate);
  ASSERT_FALSE(close.warnings.empty());
  EXPECT_NE(close.warnings.back().find("close to degenerate"), std::string::npos);

  const auto ten = testing::clustered_data(10, 2, 2, 9);
  options.models.clear();
  options.groups = {5, 6};
  const Result small = cluster(ten.x.data(), 10, 2, options);
  ASSERT_TRUE(small.best);
  for (const Fit& fit : small.fits) EXPECT_TRUE(fit.degenerate || !usable(fit.status));
  const std::string& warning = small.warnings.back();
  EXPECT_NE(warning.find("every fit is degenerate"), std::string::npos) << warning;
}

TEST(RunDegenerate, ColumnResolution) {
  const struct {
    std::vector<double> values;
    double resolution;
  } cases[] = {
      {{10, 20, 30}, 10},      {{79, 54, 74}, 1},   {{3.6, 1.8, 3.333}, 0.001},
      {{0.1, 0.2, 0.3}, 0.1},  {{1.5, 2.25}, 0.01}, {{2e7, 3e7}, 1e6},
      {{0.1234567, 1.0}, 0.0}, {{-4.5, 2.5}, 0.1},  {{1e-6, 3e-6}, 1e-6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.values[0]);
    EXPECT_EQ(detail::column_resolution(c.values.data(), Index(c.values.size())), c.resolution);
  }
}

// A constant column is left out: the run equals one on the data without it, bit for bit, and
// a warning names it; with keep_constant it is fitted.
TEST(RunConstant, ColumnsLeftOutUnlessKept) {
  const auto data = testing::clustered_data(150, 2, 3, 21);
  std::vector<double> x(data.x.begin(), data.x.begin() + 150);
  x.insert(x.end(), 150, 7.0);
  x.insert(x.end(), data.x.begin() + 150, data.x.end());
  Options options;
  options.groups = {1, 2, 3};
  const Result with = cluster(x.data(), 150, 3, options, {"a", "c", "b"});
  const Result without = cluster(data.x.data(), 150, 2, options, {"a", "b"});
  EXPECT_EQ(with.variables, 2);
  EXPECT_EQ(with.columns, (std::vector<Index>{0, 2}));
  EXPECT_EQ(with.names, (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(with.fits.size(), without.fits.size());
  for (std::size_t f = 0; f < with.fits.size(); ++f) {
    EXPECT_EQ(with.fits[f].log_likelihood, without.fits[f].log_likelihood);
    EXPECT_EQ(with.fits[f].estimate.covariances, without.fits[f].estimate.covariances);
  }
  EXPECT_EQ(with.memberships, without.memberships);
  ASSERT_FALSE(with.warnings.empty());
  EXPECT_NE(with.warnings[0].find("'c'"), std::string::npos) << with.warnings[0];
  options.keep_constant = true;
  EXPECT_EQ(cluster(x.data(), 150, 3, options).variables, 3);
}

// Every field of two results, bit for bit.
void expect_identical(const Result& a, const Result& b) {
  ASSERT_EQ(a.fits.size(), b.fits.size());
  for (std::size_t t = 0; t < a.fits.size(); ++t) {
    const Fit &x = a.fits[t], &y = b.fits[t];
    SCOPED_TRACE(std::string(model_name(x.model)) + " G=" + std::to_string(x.groups));
    EXPECT_EQ(x.status, y.status);
    EXPECT_EQ(std::memcmp(&x.log_likelihood, &y.log_likelihood, sizeof(double)), 0);
    EXPECT_EQ(x.iterations, y.iterations);
    EXPECT_EQ(x.sample_iterations, y.sample_iterations);
    EXPECT_EQ(x.start, y.start);
    EXPECT_EQ(x.estimate.means, y.estimate.means);
    EXPECT_EQ(x.estimate.covariances, y.estimate.covariances);
    EXPECT_EQ(std::memcmp(&x.icl, &y.icl, sizeof(double)), 0);
    EXPECT_EQ(x.degenerate, y.degenerate);
  }
  EXPECT_EQ(a.best, b.best);
  EXPECT_EQ(a.memberships, b.memberships);
  EXPECT_EQ(a.classification, b.classification);
}

TEST(RunThreads, ResultsIdenticalToOneThread) {
  // The subset path, and all three starts on all rows.
  for (const auto& [n, sample] : {std::pair<int, Index>{3000, 500}, {700, 2000}}) {
    SCOPED_TRACE(n);
    const auto data = testing::clustered_data(n, 3, 4, 11, 4.0);
    Options options;
    options.hc_sample = sample;
    options.threads = 1;
    const Result one = cluster(data.x.data(), data.n, data.p, options);
    for (int threads : {3, 8}) {
      SCOPED_TRACE(threads);
      options.threads = threads;
      expect_identical(one, cluster(data.x.data(), data.n, data.p, options));
    }
  }
}

// The same data given column-major, in C order, and as a view into a larger buffer (every
// other row of it, rows in reverse order, columns interleaved with padding) give the same
// result bit for bit, with and without scaling; the data hold a constant column (left out)
// and rounded values (the rounding test reads the data as given). A value that is not finite
// is reported at the same row and column in every layout: the first in column order.
TEST(RunLayout, StridedViewsGiveIdenticalResults) {
  const auto data = testing::clustered_data(400, 3, 3, 17);
  const Index n = data.n, p = 4;
  auto value = [&](Index i, Index j) {
    if (j == 1) return 2.5;  // constant
    const Index k = j == 0 ? 0 : j - 1;
    return std::round(100.0 * data.x[static_cast<std::size_t>(i + k * n)]) / 100.0;
  };
  std::vector<double> columns(static_cast<std::size_t>(n * p)), rows(columns.size());
  // A buffer of 2n rows of p + 3 doubles; the view's row i is buffer row 2(n - 1 - i).
  const Index width = p + 3;
  std::vector<double> buffer(static_cast<std::size_t>(2 * n * width), -1e300);
  for (Index i = 0; i < n; ++i)
    for (Index j = 0; j < p; ++j) {
      columns[static_cast<std::size_t>(i + j * n)] = value(i, j);
      rows[static_cast<std::size_t>(i * p + j)] = value(i, j);
      buffer[static_cast<std::size_t>(2 * (n - 1 - i) * width + 1 + j)] = value(i, j);
    }
  const DataView views[] = {
      DataView::column_major(columns.data(), n, p),
      {rows.data(), n, p, p, 1},
      {buffer.data() + 2 * (n - 1) * width + 1, n, p, -2 * width, 1},
  };
  for (bool scale : {false, true}) {
    SCOPED_TRACE(scale);
    Options options;
    options.groups = {1, 2, 3};
    options.scale = scale;
    const Result plain = cluster(columns.data(), n, p, options);
    ASSERT_EQ(plain.columns, (std::vector<Index>{0, 2, 3}));
    for (const DataView& view : views) {
      SCOPED_TRACE(view.row_stride);
      const Result result = cluster(view, options);
      expect_identical(plain, result);
      EXPECT_EQ(result.columns, plain.columns);
      EXPECT_EQ(result.centre, plain.centre);
      EXPECT_EQ(result.spread, plain.spread);
      EXPECT_EQ(result.warnings, plain.warnings);
    }
  }
  // Non-finite values at (row 301, column 2) and (row 12, column 4): the first in column
  // order is the one reported.
  for (const DataView& view : views) {
    auto* x = const_cast<double*>(view.x);
    double& a = x[300 * view.row_stride + 1 * view.column_stride];
    double& b = x[11 * view.row_stride + 3 * view.column_stride];
    const double keep_a = a, keep_b = b;
    a = std::nan("");
    b = INFINITY;
    try {
      cluster(view, Options{});
      ADD_FAILURE() << "no error for a non-finite value";
    } catch (const Error& error) {
      EXPECT_STREQ(error.what(), "row 301, column 2: the value is not finite");
    }
    a = keep_a;
    b = keep_b;
  }
}

// A token that stays clear changes no bit; the progress reports count every fit once, ending
// at the table's size.
TEST(RunCancel, ClearTokenChangesNothingAndProgressCountsFits) {
  const auto data = testing::clustered_data(3000, 3, 4, 11, 4.0);
  Options options;
  options.hc_sample = 500;
  options.threads = 3;
  const Result plain = cluster(data.x.data(), data.n, data.p, options);
  std::atomic<bool> token{false};
  std::mutex lock;
  std::vector<Index> done;
  Index total = 0;
  options.cancel = &token;
  options.progress = [&](const Progress& progress) {
    if (progress.stage != Progress::Stage::Fits) return;
    std::lock_guard<std::mutex> guard(lock);
    done.push_back(progress.done);
    total = progress.total;
  };
  expect_identical(plain, cluster(data.x.data(), data.n, data.p, options));
  ASSERT_EQ(total, static_cast<Index>(plain.fits.size()));
  std::vector<Index> expected(plain.fits.size());
  std::iota(expected.begin(), expected.end(), Index{1});
  EXPECT_EQ(done, expected);
}

// A set token stops the run with Cancelled (not Error), whether it was set before the run or
// during it, on one thread or several, on all rows or on a sample with fits finished ahead:
// the run returns within a fraction of the time it would take (tolerance 0 keeps every fit to
// its iteration limit), and the same options without the token still give a result.
// Twice the build's bound on how soon a stopped run returns (one second in optimized builds).
constexpr double kResponseSeconds = 2.0 * ZELVAR_TEST_RESPONSE_SECONDS;

TEST(RunCancel, SetTokenStopsEveryPathPromptly) {
  const auto data = testing::clustered_data(20000, 4, 5, 3, 1.5);
  struct Case {
    int threads;
    Index sample;
    int delay_ms;  // < 0: set before the run
  };
  for (const Case c : {Case{1, 2000, -1}, Case{1, 300, 150}, Case{4, 300, 150}, Case{4, 5000, 400},
                       Case{8, 300, 20}}) {
    SCOPED_TRACE("threads " + std::to_string(c.threads) + ", sample " + std::to_string(c.sample) +
                 ", delay " + std::to_string(c.delay_ms));
    Options options;
    options.threads = c.threads;
    options.hc_sample = c.sample;
    options.tol = 0.0;
    options.max_iter = 100000;
    std::atomic<bool> token{c.delay_ms < 0};
    options.cancel = &token;
    std::chrono::steady_clock::time_point set_at;
    std::jthread setter;
    if (c.delay_ms >= 0)
      setter = std::jthread([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(c.delay_ms));
        set_at = std::chrono::steady_clock::now();
        token.store(true);
      });
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_THROW(cluster(data.x.data(), data.n, data.p, options), Cancelled);
    const auto end = std::chrono::steady_clock::now();
    setter = std::jthread();  // joined: set_at is written
    if (c.delay_ms >= 0) {
      // A responsiveness bound, generous for a loaded machine: the run itself takes minutes.
      EXPECT_LT(std::chrono::duration<double>(end - set_at).count(), kResponseSeconds);
    } else {
      EXPECT_LT(std::chrono::duration<double>(end - begin).count(), kResponseSeconds);
    }
  }
  // Cancelled is not an input error.
  EXPECT_FALSE((std::is_base_of_v<Error, Cancelled>));
}

// The agglomeration alone: a set token stops it (Cancelled); a clear one gives the same merges.
TEST(RunCancel, AgglomerationStopsOnTheToken) {
  const auto data = testing::clustered_data(600, 3, 3, 7, 3.0);
  for (Hierarchy h : available_hierarchies()) {
    SCOPED_TRACE(hierarchy_name(h));
    std::atomic<bool> token{false};
    const Merges plain = agglomerate(data.x.data(), data.n, data.p, h);
    const Merges watched = agglomerate(data.x.data(), data.n, data.p, h, 1.0, 1.0, &token);
    EXPECT_EQ(plain.smaller, watched.smaller);
    EXPECT_EQ(plain.larger, watched.larger);
    EXPECT_EQ(plain.costs, watched.costs);
    token = true;
    EXPECT_THROW(agglomerate(data.x.data(), data.n, data.p, h, 1.0, 1.0, &token), Cancelled);
  }
}

TEST(RunSubset, SeededAndReproducible) {
  const auto data = testing::clustered_data(5000, 2, 3, 5, 6.0);
  Options options;
  options.hc_sample = 400;
  options.groups = {1, 2, 3, 4};
  options.seed = 42;
  const Result a = cluster(data.x.data(), data.n, data.p, options);
  ASSERT_EQ(a.subset.size(), 400u);
  EXPECT_TRUE(std::is_sorted(a.subset.begin(), a.subset.end()));
  EXPECT_EQ(a.hierarchy_observations, 400);
  expect_identical(a, cluster(data.x.data(), data.n, data.p, options));
  options.seed = 43;
  EXPECT_NE(cluster(data.x.data(), data.n, data.p, options).subset, a.subset);
  // The fits are finished on all the data: memberships for every row.
  ASSERT_TRUE(a.best);
  EXPECT_EQ(a.classification.size(), 5000u);
  EXPECT_EQ(a.best_fit()->groups, 3);
}

// The extra starts on a sample (Ward and k-means cuts of the same rows): a fit finished from the
// hierarchy's cut is exactly the single-start fit, only fits with G > 1 can move to another
// start, and data small enough for the agglomeration on all rows see the hierarchy's cut alone.
TEST(RunSubset, MoreStartsKeepTheHierarchyPathWhereItWins) {
  const auto data = testing::clustered_data(4000, 3, 5, 7, 3.0);
  Options options;
  options.hc_sample = 300;
  options.models = {Model::VII, Model::EEE, Model::VVV};
  options.groups = {1, 2, 3, 4, 5, 6};
  const Result more = cluster(data.x.data(), data.n, data.p, options);
  options.starts = StartSet::Hierarchy;
  const Result one = cluster(data.x.data(), data.n, data.p, options);
  ASSERT_EQ(more.fits.size(), one.fits.size());
  int moved = 0;
  for (std::size_t f = 0; f < more.fits.size(); ++f) {
    SCOPED_TRACE(f);
    const Fit &a = more.fits[f], &b = one.fits[f];
    EXPECT_EQ(b.start, 0);
    if (a.start == 0) {
      EXPECT_EQ(a.log_likelihood, b.log_likelihood);
      EXPECT_EQ(a.estimate.means, b.estimate.means);
      EXPECT_EQ(a.iterations, b.iterations);
      continue;
    }
    ++moved;
    EXPECT_GT(a.groups, 1);
    EXPECT_TRUE(usable(a.status));
  }
  EXPECT_GT(moved, 0);  // five clusters 3 apart: some G is cut differently by Ward or k-means
}

// Without a sample every fit runs from all three starts on all data and keeps the largest
// final log-likelihood: never below the fit from the hierarchy's cut alone, equal to it where
// that start wins, and where another start wins, the very fit that start alone gives.
TEST(RunStarts, AllStartsKeepTheLargestLogLikelihood) {
  const auto data = testing::clustered_data(600, 3, 5, 7, 3.0);
  Options options;
  options.models = {Model::VII, Model::EEE, Model::VVV};
  options.groups = {1, 2, 3, 4, 5, 6};
  const Result all = cluster(data.x.data(), data.n, data.p, options);
  Result alone[3];
  const StartSet sets[3] = {StartSet::Hierarchy, StartSet::Ward, StartSet::KMeans};
  for (int s = 0; s < 3; ++s) {
    options.starts = sets[s];
    alone[s] = cluster(data.x.data(), data.n, data.p, options);
  }
  int moved = 0;
  for (std::size_t f = 0; f < all.fits.size(); ++f) {
    const Fit& fit = all.fits[f];
    SCOPED_TRACE(std::string(model_name(fit.model)) + " G=" + std::to_string(fit.groups));
    ASSERT_TRUE(usable(fit.status));
    const Fit& own = alone[fit.start].fits[f];
    EXPECT_EQ(fit.log_likelihood, own.log_likelihood);
    EXPECT_EQ(fit.estimate.means, own.estimate.means);
    EXPECT_EQ(fit.icl, own.icl);
    for (const Result& other : alone)
      if (usable(other.fits[f].status)) {
        EXPECT_GE(fit.log_likelihood, other.fits[f].log_likelihood);
      }
    moved += fit.start != 0;
    if (fit.groups == 1) {
      EXPECT_EQ(fit.start, 0);
    }
  }
  EXPECT_GT(moved, 0);
}

// On a sample, one start alone is a start of its own too (no hierarchy needed): every fit
// names it, and a fit that the run with all starts finished from it is the very same fit.
TEST(RunStarts, OneStartAloneOnASample) {
  const auto data = testing::clustered_data(3000, 3, 5, 7, 3.0);
  Options options;
  options.hc_sample = 300;
  options.models = {Model::EEE, Model::VVV};
  options.groups = {2, 3, 4, 5};
  const Result all = cluster(data.x.data(), data.n, data.p, options);
  int compared = 0;
  for (StartSet set : {StartSet::Ward, StartSet::KMeans}) {
    options.starts = set;
    const Result alone = cluster(data.x.data(), data.n, data.p, options);
    const int start = set == StartSet::Ward ? 1 : 2;
    for (std::size_t f = 0; f < all.fits.size(); ++f) {
      SCOPED_TRACE(f);
      EXPECT_EQ(alone.fits[f].start, start);
      if (all.fits[f].start != start) continue;
      ++compared;
      EXPECT_EQ(all.fits[f].log_likelihood, alone.fits[f].log_likelihood);
      EXPECT_EQ(all.fits[f].estimate.covariances, alone.fits[f].estimate.covariances);
    }
  }
  EXPECT_GT(compared, 0);
}

TEST(RunErrors, InvalidInputThrows) {
  const auto data = testing::clustered_data(30, 2, 2, 3);
  Options options;
  options.groups = {0};
  EXPECT_THROW(cluster(data.x.data(), 30, 2, options), Error);
  options.groups = {1, 2};
  options.models = {Model::E};
  EXPECT_THROW(cluster(data.x.data(), 30, 2, options), Error);
  options.models = {Model::VVV};
  options.groups = {20};  // needs 20 (p + 1) = 60 observations
  EXPECT_THROW(cluster(data.x.data(), 30, 2, options), Error);
  std::vector<double> bad = data.x;
  bad[7] = std::nan("");
  options = Options{};
  EXPECT_THROW(cluster(bad.data(), 30, 2, options), Error);
}

}  // namespace
}  // namespace zelvar::run

namespace zelvar::run {
namespace {

TEST(RunNoise, DensityFromThePrincipalExtentsAndNoiseFound) {
  // Two tight clusters of 200 and 100 points spread uniformly over [-20, 20]^2.
  std::mt19937_64 engine(99);
  std::normal_distribution<double> normal(0.0, 1.0);
  std::uniform_real_distribution<double> uniform(-20.0, 20.0);
  const Index n = 500;
  std::vector<double> x(2 * n);
  std::vector<bool> is_noise(n, false);
  for (Index i = 0; i < n; ++i) {
    if (i < 400) {
      const double centre = i % 2 ? 5.0 : -5.0;
      x[i] = centre + normal(engine);
      x[i + n] = centre + normal(engine);
    } else {
      x[i] = uniform(engine);
      x[i + n] = uniform(engine);
      is_noise[i] = true;
    }
  }
  Options options;
  options.noise = true;
  options.models = {Model::EII, Model::VVV};
  options.groups = {1, 2, 3};
  const Result result = cluster(x.data(), n, 2, options);
  // Oracle: the extents along the eigenvectors of the 2 by 2 scatter, in closed form.
  double mean[2] = {0, 0}, s[3] = {0, 0, 0};
  for (Index i = 0; i < n; ++i) mean[0] += x[i] / n, mean[1] += x[i + n] / n;
  for (Index i = 0; i < n; ++i) {
    const double a = x[i] - mean[0], b = x[i + n] - mean[1];
    s[0] += a * a, s[1] += a * b, s[2] += b * b;
  }
  const double angle = 0.5 * std::atan2(2 * s[1], s[0] - s[2]);
  const double axes[2][2] = {{std::cos(angle), std::sin(angle)},
                             {-std::sin(angle), std::cos(angle)}};
  double volume = 1.0;
  for (const auto& axis : axes) {
    double lo = 1e300, hi = -1e300;
    for (Index i = 0; i < n; ++i) {
      const double t = axis[0] * (x[i] - mean[0]) + axis[1] * (x[i + n] - mean[1]);
      lo = std::min(lo, t), hi = std::max(hi, t);
    }
    volume *= hi - lo;
  }
  // 1e-10: projections of 500 points of order 10, and an eigenvector from a different method.
  EXPECT_NEAR(result.noise_density * volume, 1.0, 1e-10);
  ASSERT_TRUE(result.best);
  const Fit& best = *result.best_fit();
  EXPECT_EQ(best.groups, 2);
  EXPECT_EQ(result.memberships.size(), std::size_t(n * 3));
  EXPECT_EQ(best.estimate.proportions.size(), 3u);
  EXPECT_EQ(best.parameters, parameter_count(best.model, 2, 2, true));
  Index noise_found = 0, clusters_kept = 0;
  for (Index i = 0; i < n; ++i) {
    if (is_noise[i] && result.classification[i] == 0) ++noise_found;
    if (!is_noise[i] && result.classification[i] != 0) ++clusters_kept;
  }
  EXPECT_GE(noise_found, 70);     // of 100: uniform points inside the clusters stay there
  EXPECT_GE(clusters_kept, 390);  // of 400
  EXPECT_EQ(result.sizes.size(), 3u);
}

}  // namespace
}  // namespace zelvar::run

namespace zelvar::run {
namespace {

TEST(RunSubset, TwoHundredThousandRows) {
  // Above the default of 2000 rows the agglomeration sees a sample of 2000 (its triangle would
  // hold 2e10 doubles for all rows); every fit is then finished on all 200000.
  const auto data = testing::clustered_data(200000, 3, 3, 2026);
  Options options;
  options.models = {Model::EII, Model::VVI, Model::VVV};
  options.groups = {1, 2, 3, 4};
  const Result result = cluster(data.x.data(), data.n, data.p, options);
  EXPECT_EQ(result.hierarchy_observations, 2000);
  ASSERT_EQ(result.subset.size(), 2000u);
  ASSERT_TRUE(result.best);
  EXPECT_EQ(result.best_fit()->groups, 3);
  ASSERT_EQ(result.classification.size(), 200000u);
  // Agreement with the true clusters up to relabelling: count each (truth, class) pair and
  // take the most frequent class of every true cluster.
  std::vector<std::vector<Index>> counts(3, std::vector<Index>(4, 0));
  for (Index i = 0; i < data.n; ++i) ++counts[data.labels[i]][result.classification[i]];
  Index agree = 0;
  for (const auto& row : counts) agree += *std::max_element(row.begin(), row.end());
  EXPECT_GE(agree, 199000);  // the clusters are 10 apart with standard deviations <= 2
}

}  // namespace
}  // namespace zelvar::run
