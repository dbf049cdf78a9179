// Model VEI through its five entry points. What it shares with the other diagonal models runs
// through the patterns of support/diagonal_suites.h (densities and E-steps against the textbook
// diagonal Gaussian and log-sum-exp, threshold failures, the in/out rules of the fits, EM/ME
// ascent, equal proportions); here is what is VEI's own: the density's log-determinant taken as
// p log scale whatever the shape's product, the M-step against optimality of the expected
// complete-data log-likelihood, the pass counts and changes of its inner iteration, its exits,
// the second entries of the fits, and every failure exit of the fits. Every array is allocated
// at its exact length, so AddressSanitizer sees overruns.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "frame/constants.h"
#include "frame/entry_points.h"
#include "support/diagonal_fits.h"
#include "support/diagonal_suites.h"

namespace zelvar::testing::diagonal {
namespace {

// ---------------------------------------------------------------------------------------------
// The shared patterns
// ---------------------------------------------------------------------------------------------

const DensityCase kDensityCases[] = {
    {"vei_one_component", Model::Vei, 30, 3, 1, 0.0, 11},
    {"vei_three_components", Model::Vei, 45, 4, 3, 1e-3, 12},
    {"vei_one_variable", Model::Vei, 20, 1, 2, -1.0, 13},
};
INSTANTIATE_TEST_SUITE_P(Table, DiagonalDensities, ::testing::ValuesIn(kDensityCases),
                         case_name<DensityCase>);

const EStepCase kEStepCases[] = {
    {"vei", Model::Vei, 30, 3, 3, 0.0, 21},
    {"vei_noise", Model::Vei, 25, 2, 2, 1e-3, 22},
};
INSTANTIATE_TEST_SUITE_P(Table, DiagonalEStep, ::testing::ValuesIn(kEStepCases),
                         case_name<EStepCase>);

// Each test fails unless its quantity is strictly above max(eps, 0); NaN fails, a NaN or
// negative eps counts as 0. On failure the shape is not touched (its roots are formed only once
// both tests pass). p = 2, G = 2.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const ThresholdCase kThresholdCases[] = {
    {"vei_den_volume_equal_to_eps", Model::Vei, false, 2, {0.5, 2.0}, {1.0, 1.0}, 0.5, 0},
    {"vei_es_volume_equal_to_eps", Model::Vei, true, 2, {0.5, 2.0}, {1.0, 1.0}, 0.5, 0},
    {"vei_den_shape_entry_equal_to_eps", Model::Vei, false, 2, {1.0, 2.0}, {0.25, 4.0}, 0.25, 0},
    {"vei_es_shape_entry_equal_to_eps", Model::Vei, true, 2, {1.0, 2.0}, {0.25, 4.0}, 0.25, 0},
    {"vei_den_negative_eps_zero_volume", Model::Vei, false, 2, {0.0, 2.0}, {1.0, 1.0}, -3.0, 0},
    {"vei_es_nan_eps_zero_shape", Model::Vei, true, 2, {1.0, 2.0}, {0.0, 1.0}, kNaN, 0},
    {"vei_den_nan_volume", Model::Vei, false, 2, {kNaN, 2.0}, {1.0, 1.0}, 0.0, 0},
    // The shape itself is tested, not its square root (sqrt(0.3) > 0.4 would pass).
    {"vei_den_shape_tested_before_its_root",
     Model::Vei,
     false,
     2,
     {1.0, 2.0},
     {0.3, 1.0 / 0.3},
     0.4,
     0},
    {"vei_es_shape_tested_before_its_root",
     Model::Vei,
     true,
     2,
     {1.0, 2.0},
     {0.3, 1.0 / 0.3},
     0.4,
     0},
};
INSTANTIATE_TEST_SUITE_P(Table, DiagonalThreshold, ::testing::ValuesIn(kThresholdCases),
                         case_name<ThresholdCase>);

// The closed-form M-step patterns and their failure table do not apply: VEI's M-step and its
// failure exits have their own tests below.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(DiagonalMStep);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(DiagonalMStepExit);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(DiagonalFitFailure);

INSTANTIATE_TEST_SUITE_P(Models, DiagonalFits, ::testing::Values(Model::Vei),
                         [](const auto& info) { return std::string(model_name(info.param)); });

const AscentCase kAscentCases[] = {
    {"vei_em", Model::Vei, Family::Em, false, 0},
    {"vei_em_equal", Model::Vei, Family::Em, false, 1},
    {"vei_em_noise", Model::Vei, Family::Em, true, 0},
    {"vei_em_noise_equal", Model::Vei, Family::Em, true, 1},
    {"vei_me_noise", Model::Vei, Family::Me, true, 0},
    {"vei_me_equal", Model::Vei, Family::Me, false, 2},
};
INSTANTIATE_TEST_SUITE_P(Table, DiagonalAscent, ::testing::ValuesIn(kAscentCases),
                         case_name<AscentCase>);

// emvei_ sets 1/G at setup only without noise; mevei_ sets nothing, its first M-step does.
const ProportionCase kProportionCases[] = {
    {"emvei", Model::Vei, Family::Em, false, false},
    {"emvei_noise", Model::Vei, Family::Em, true, true},
    {"mevei", Model::Vei, Family::Me, false, false},
    {"mevei_noise", Model::Vei, Family::Me, true, false},
};
INSTANTIATE_TEST_SUITE_P(Table, DiagonalEqualProportions, ::testing::ValuesIn(kProportionCases),
                         case_name<ProportionCase>);

// ---------------------------------------------------------------------------------------------
// Fixtures and oracles of VEI's own tests
// ---------------------------------------------------------------------------------------------

using Vector = std::vector<double>;
using Long = Real;

// n by p data, observation i in cluster i % G, centred at 8 k on every variable, with standard
// deviation deviation(j) * (1 + k / 2) on variable j: variables of unequal spread and components
// of unequal volume, the case VEI exists for.
struct Sample {
  int n = 0, p = 0, G = 0;
  Vector x;      // n by p
  Vector z;      // n by G memberships, rows summing to 1
  Vector mu;     // p by G: the cluster centres
  Vector scale;  // G: rough volumes
  Vector shape;  // p: rough shape of product 1
  double at(int i, int j) const { return x[i + std::size_t(j) * n]; }
};

// Memberships: `own` on the own cluster, the rest spread evenly (indicators when G = 1).
Sample make_sample(int n, int p, int G, const Vector& deviation, std::uint64_t seed,
                   double separation = 8.0, double own = 0.9) {
  Sample s{n,
           p,
           G,
           Vector(std::size_t(n) * p),
           Vector(std::size_t(n) * G),
           Vector(std::size_t(p) * G),
           Vector(G),
           Vector(p)};
  std::mt19937_64 engine(seed);
  std::normal_distribution<double> normal(0.0, 1.0);
  for (int i = 0; i < n; ++i) {
    const int k = i % G;
    for (int j = 0; j < p; ++j) {
      s.x[i + std::size_t(j) * n] =
          separation * k + deviation[j] * (1.0 + 0.5 * k) * normal(engine);
    }
    for (int c = 0; c < G; ++c) {
      s.z[i + std::size_t(c) * n] = G == 1 ? 1.0 : (c == k ? own : (1.0 - own) / (G - 1));
    }
  }
  Long log_sum = 0;
  for (int j = 0; j < p; ++j) log_sum += std::log(Long(deviation[j]) * deviation[j]);
  const Long geometric = std::exp(log_sum / p);
  for (int j = 0; j < p; ++j) s.shape[j] = double(Long(deviation[j]) * deviation[j] / geometric);
  for (int k = 0; k < G; ++k) {
    s.scale[k] = double(geometric * (1.0L + 0.5L * k) * (1.0L + 0.5L * k));
    for (int j = 0; j < p; ++j) s.mu[j + std::size_t(k) * p] = separation * k;
  }
  return s;
}

// The weighted statistics of an M-step: n_k, mu_k, W_jk about mu_k (support/diagonal_fits.h).
WeightedSums weighted_statistics(const Sample& s, const Vector& z) {
  return weighted_sums(s.x, s.n, s.p, z, s.G);
}

// Memberships and log-likelihood of VEI parameters (variances scale_k shape_j) by the textbook
// density and log-sum-exp, with an optional noise column of log density log(noise).
Posterior textbook_posterior(const Sample& s, const Vector& mu, const Vector& scale,
                             const Vector& shape, const Vector& pro, double noise) {
  const int K = s.G + (noise > 0 ? 1 : 0);
  std::vector<Real> log_densities(std::size_t(s.n) * K, noise > 0 ? std::log(Real(noise)) : 0.0L);
  for (int k = 0; k < s.G; ++k) {
    std::vector<Real> variances(s.p);
    for (int j = 0; j < s.p; ++j) variances[j] = Real(scale[k]) * shape[j];
    for (int i = 0; i < s.n; ++i)
      log_densities[i + std::size_t(k) * s.n] =
          textbook_log_density(s.x, s.n, s.p, i, &mu[std::size_t(k) * s.p], variances);
  }
  return log_sum_exp(log_densities, Vector(pro.begin(), pro.begin() + K), s.n);
}

// Expected complete-data log-likelihood of the covariance parameters, constants dropped:
//   Q = sum_k sum_j -0.5 ( n_k log(scale_k shape_j) + W_jk / (scale_k shape_j) ).
// In log-parameters it is linear minus a sum of exponentials of linear forms, hence concave:
// a point not beaten by any small in-family perturbation is the constrained maximum.
Long expected_log_likelihood(const WeightedSums& w, int p, int G, const std::vector<Long>& scale,
                             const std::vector<Long>& shape) {
  Long q = 0;
  for (int k = 0; k < G; ++k) {
    for (int j = 0; j < p; ++j) {
      const Long variance = scale[k] * shape[j];
      q -= 0.5L * (w.totals[k] * std::log(variance) + w.sums[j + std::size_t(k) * p] / variance);
    }
  }
  return q;
}

// The work arrays of every M-step, at their exact lengths (G, p, p by G).
struct Work {
  Vector scale_prev, shape_prev, sumsq;
  explicit Work(int p, int G)
      : scale_prev(G, -7.0), shape_prev(p, -7.0), sumsq(std::size_t(p) * G, -7.0) {}
};

bool same_bytes(const Vector& a, const Vector& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// ---------------------------------------------------------------------------------------------
// Log densities and E-step: VEI's own rules
// ---------------------------------------------------------------------------------------------

// The density uses p log scale_k as the log-determinant, which is the textbook value only for a
// shape of product 1; for a shape of product 3^p it is off by exactly +0.5 sum_j log shape_j.
TEST(VeiDensity, LogDeterminantIsPLogScaleWhateverTheShapesProduct) {
  const int n = 24, p = 2, G = 2;
  Sample s = make_sample(n, p, G, {1.0, 4.0}, 11);
  for (double& a : s.shape) a *= 3.0;
  Long offset = 0;
  for (int j = 0; j < p; ++j) offset += 0.5L * std::log(Long(s.shape[j]));
  {
    SCOPED_TRACE("den");
    Vector shape = s.shape, z(std::size_t(n) * G, 0.0);
    double eps = 0.0;
    denvei_(s.x.data(), s.mu.data(), s.scale.data(), shape.data(), &n, &p, &G, &eps, z.data());
    for (int k = 0; k < G; ++k) {
      std::vector<Real> variances(p);
      for (int j = 0; j < p; ++j) variances[j] = Real(s.scale[k]) * s.shape[j];
      for (int i = 0; i < n; ++i) {
        const Long expected =
            textbook_log_density(s.x, n, p, i, &s.mu[std::size_t(k) * p], variances) + offset;
        // 1e-13 relative: p squared terms and logs of order |expected| in double, plus the
        // LOG_2PI literal lying 4.4e-16 below log(2 pi) (p / 2 times that in absolute terms).
        EXPECT_NEAR(z[i + std::size_t(k) * n], double(expected),
                    1e-13 * (1.0 + std::abs(double(expected))))
            << "i = " << i << ", k = " << k;
      }
    }
  }
  // Every Gaussian log density moves by the same offset: against the textbook mixture of the
  // same covariances whose noise density is lowered by that factor, the memberships agree and
  // the log-likelihood moves by n times it.
  for (const double noise : {0.0, 1e-3}) {
    SCOPED_TRACE(noise > 0 ? "es with noise" : "es without noise");
    const int K = G + (noise > 0 ? 1 : 0);
    Vector pro(K);
    for (int k = 0; k < K; ++k) pro[k] = (1.0 + k) / (K * (K + 1) / 2.0);
    Vector shape = s.shape, z(std::size_t(n) * K, 0.0);
    double eps = 0.0;
    esvei_(s.x.data(), s.mu.data(), s.scale.data(), shape.data(), pro.data(), &n, &p, &G, &noise,
           &eps, z.data());
    const double shifted_noise = double(Long(noise) * std::exp(-offset));
    const Posterior expected = textbook_posterior(s, s.mu, s.scale, s.shape, pro, shifted_noise);
    const double log_likelihood = double(expected.log_likelihood + n * offset);
    // n row terms, each exact to ~1e-15 relative of its own size; memberships in [0, 1] from
    // exp of differences of log terms known to ~1e-13.
    EXPECT_NEAR(eps, log_likelihood, 1e-13 * std::abs(log_likelihood));
    for (std::size_t t = 0; t < z.size(); ++t) EXPECT_NEAR(z[t], double(expected.z[t]), 1e-12);
    for (int j = 0; j < p; ++j) EXPECT_EQ(shape[j], std::sqrt(s.shape[j]));
  }
}

TEST(VeiEStep, NoObservationsGiveZeroLogLikelihood) {
  const Sample s = make_sample(6, 2, 2, {1.0, 2.0}, 13);
  const int n = 0;
  const double noise = 0.0;
  const Vector pro = {0.5, 0.5};
  Vector shape = s.shape, z(1, 42.0);
  double eps = 0.0;
  esvei_(s.x.data(), s.mu.data(), s.scale.data(), shape.data(), pro.data(), &n, &s.p, &s.G, &noise,
         &eps, z.data());
  EXPECT_EQ(eps, 0.0);
  EXPECT_EQ(z[0], 42.0);
}

// Just above the threshold, and with a negative one, both tests pass: den returns the smallest
// volume and the roots of the shape, es memberships.
TEST(VeiThresholdPasses, StrictlyAboveTheThreshold) {
  struct Case {
    const char* name;
    Vector scale, shape;
    double eps;
  };
  const Sample s = make_sample(8, 2, 2, {1.0, 1.0}, 14);
  const Vector pro = {0.4, 0.6};
  const double noise = 0.0;
  for (const Case& c : {Case{"just_above_eps", {0.5000001, 2.0}, {0.5000001, 1.0 / 0.5000001}, 0.5},
                        Case{"negative_eps", {1.0, 2.0}, {0.5, 2.0}, -1.0}}) {
    SCOPED_TRACE(c.name);
    Vector shape = c.shape, z(std::size_t(s.n) * s.G, -123.0);
    double eps = c.eps;
    denvei_(s.x.data(), s.mu.data(), c.scale.data(), shape.data(), &s.n, &s.p, &s.G, &eps,
            z.data());
    EXPECT_EQ(eps, std::min(c.scale[0], c.scale[1]));
    EXPECT_EQ(shape[0], std::sqrt(c.shape[0]));
    shape = c.shape;
    eps = c.eps;
    esvei_(s.x.data(), s.mu.data(), c.scale.data(), shape.data(), pro.data(), &s.n, &s.p, &s.G,
           &noise, &eps, z.data());
    EXPECT_LT(eps, 0.0);  // a log-likelihood of densities far below 1 at these spreads
    EXPECT_NEAR(z[0] + z[s.n], 1.0, 1e-15);
  }
}

// ---------------------------------------------------------------------------------------------
// M-step
// ---------------------------------------------------------------------------------------------

struct MStep {
  Vector mu, scale, shape, pro;
  Work work;
  int max_inner;
  double tol_inner, eps;
  MStep(const Sample& s, int limit, double tolerance, double threshold)
      : mu(std::size_t(s.p) * s.G, -9.0),
        scale(s.G, -9.0),
        shape(s.p, -9.0),
        pro(s.G, -9.0),
        work(s.p, s.G),
        max_inner(limit),
        tol_inner(tolerance),
        eps(threshold) {}
  void run(const Sample& s, const Vector& z) {
    msvei_(s.x.data(), z.data(), &s.n, &s.p, &s.G, &max_inner, &tol_inner, &eps, mu.data(),
           scale.data(), shape.data(), pro.data(), work.scale_prev.data(), work.shape_prev.data(),
           work.sumsq.data());
  }
};

void expect_means_and_proportions(const Sample& s, const MStep& m, const WeightedSums& w) {
  for (int k = 0; k < s.G; ++k) {
    // n_k / n from a sum of n memberships in [0, 1]
    EXPECT_NEAR(m.pro[k], double(w.totals[k] / s.n), 1e-15);
    for (int j = 0; j < s.p; ++j) {
      const double expected = double(w.means[j + std::size_t(k) * s.p]);
      // Weighted sums of n terms of size |x| <= 30, each rounded once: 1e-14 relative to 30.
      EXPECT_NEAR(m.mu[j + std::size_t(k) * s.p], expected, 1e-14 * 30.0);
    }
  }
}

TEST(VeiMStep, SingleComponentIsTheClosedForm) {
  // With G = 1 the maximizer is scale = g / n and shape = W / g, g the geometric mean of W: the
  // start values are already the fixed point, so one pass changes them only by rounding.
  const Sample s = make_sample(40, 3, 1, {0.5, 1.0, 4.0}, 21);
  MStep m(s, 20, 1e-12, 0.0);
  m.run(s, s.z);
  const WeightedSums w = weighted_statistics(s, s.z);
  Long log_sum = 0;
  for (int j = 0; j < s.p; ++j) log_sum += std::log(w.sums[j]);
  const Long g = std::exp(log_sum / s.p);
  // 1e-13: sums of n squares (1e-15 relative each), a geometric mean and one or two passes.
  EXPECT_NEAR(m.scale[0], double(g / s.n), 1e-13 * double(g / s.n));
  for (int j = 0; j < s.p; ++j) EXPECT_NEAR(m.shape[j], double(w.sums[j] / g), 1e-13 * m.shape[j]);
  expect_means_and_proportions(s, m, w);
  EXPECT_LE(m.tol_inner, 1e-12);
  EXPECT_GE(m.max_inner, 1);
}

TEST(VeiMStep, ReturnedPointBeatsEveryInFamilyPerturbation) {
  for (const std::uint64_t seed : {31u, 32u, 33u}) {
    SCOPED_TRACE(seed);
    const Sample s = make_sample(60, 3, 3, {0.5, 1.0, 3.0}, seed, 3.0);  // overlapping clusters
    const Vector z_in = s.z;
    MStep m(s, 10000, 1e-15, 0.0);
    m.run(s, s.z);
    ASSERT_LT(m.max_inner, 10001) << "the inner iteration did not converge";
    EXPECT_TRUE(same_bytes(s.z, z_in));  // z is read, not changed

    const WeightedSums w = weighted_statistics(s, s.z);
    expect_means_and_proportions(s, m, w);
    Long log_product = 0;
    for (const double a : m.shape) log_product += std::log(Long(a));
    EXPECT_NEAR(double(log_product), 0.0, 1e-14);  // p logs of order 1, each rounded once
    EXPECT_EQ(m.eps, std::min(*std::min_element(m.scale.begin(), m.scale.end()),
                              *std::min_element(m.shape.begin(), m.shape.end())));

    const std::vector<Long> scale(m.scale.begin(), m.scale.end()),
        shape(m.shape.begin(), m.shape.end());
    const Long best = expected_log_likelihood(w, s.p, s.G, scale, shape);
    // delta = 1e-3 lowers Q by about 0.25 p n_k delta^2 ~ 1e-5, far above the ~1e-15 error of Q
    // in long double and the first-order effect of an inner tolerance of 1e-15.
    const Long delta = 1e-3L;
    for (const Long sign : {1.0L, -1.0L}) {
      for (int k = 0; k < s.G; ++k) {
        std::vector<Long> other = scale;
        other[k] *= std::exp(sign * delta);
        EXPECT_GE(best, expected_log_likelihood(w, s.p, s.G, other, shape)) << "volume " << k;
      }
      for (int j = 0; j < s.p; ++j) {
        for (int l = 0; l < s.p; ++l) {
          if (l == j) continue;
          std::vector<Long> other = shape;  // product kept: one entry up, another down
          other[j] *= std::exp(sign * delta);
          other[l] *= std::exp(-sign * delta);
          EXPECT_GE(best, expected_log_likelihood(w, s.p, s.G, scale, other))
              << "shape " << j << " against " << l;
        }
      }
    }
  }
}

// The pass test comes after each pass: while change > tolerance and passes <= limit. With a
// tolerance that is never met a limit L gives L + 1 passes (limit 0: one pass); a huge
// tolerance stops after the first pass whatever the limit.
struct PassCase {
  const char* name;
  int limit;
  double tolerance;
  int passes;
};
void PrintTo(const PassCase& c, std::ostream* os) { *os << c.name; }
const PassCase kPassCases[] = {
    {"limit_zero", 0, 0.0, 1},        {"limit_negative", -4, 0.0, 1},
    {"limit_one", 1, 0.0, 2},         {"limit_five_negative_tolerance", 5, -1.0, 6},
    {"huge_tolerance", 50, 1e300, 1},
};
class VeiInnerPasses : public ::testing::TestWithParam<PassCase> {};
TEST_P(VeiInnerPasses, CountAndChange) {
  const PassCase& c = GetParam();
  const Sample s = make_sample(45, 3, 3, {0.5, 1.0, 3.0}, 41);
  MStep m(s, c.limit, c.tolerance, 0.0);
  m.run(s, s.z);
  EXPECT_EQ(m.max_inner, c.passes);
  EXPECT_GT(m.tol_inner, 0.0);  // the start values are not a fixed point for G = 3
  EXPECT_LT(m.tol_inner, 1.0);
  expect_means_and_proportions(s, m, weighted_statistics(s, s.z));
}
INSTANTIATE_TEST_SUITE_P(Table, VeiInnerPasses, ::testing::ValuesIn(kPassCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(VeiMStep, ChangeOfAPassIsRelativeToTheNewValues) {
  // One pass (limit 0) from the start values, recomputed here from W: start shape P / g and
  // volumes g / n (P the pooled sums, g their geometric mean), then the two updates and
  // max |old - new| / (new + 1) over volumes and shape.
  const Sample s = make_sample(45, 3, 3, {0.5, 1.0, 3.0}, 43, 8.0, 1.0);
  MStep m(s, 0, 0.0, 0.0);
  m.run(s, s.z);
  ASSERT_EQ(m.max_inner, 1);
  const WeightedSums w = weighted_statistics(s, s.z);
  const auto W = [&](int j, int k) { return w.sums[j + std::size_t(k) * s.p]; };
  std::vector<Long> shape(s.p), volume(s.G);
  Long log_sum = 0;
  for (int j = 0; j < s.p; ++j) {
    for (int k = 0; k < s.G; ++k) shape[j] += W(j, k);
    log_sum += std::log(shape[j]);
  }
  const Long g = std::exp(log_sum / s.p);
  for (Long& a : shape) a /= g;
  const Long start_volume = g / s.n;
  Long change = 0;
  for (int k = 0; k < s.G; ++k) {
    for (int j = 0; j < s.p; ++j) volume[k] += W(j, k) / shape[j];
    volume[k] /= s.p * w.totals[k];
    change = std::max(change, std::abs(start_volume - volume[k]) / (volume[k] + 1));
  }
  std::vector<Long> updated(s.p, 0);
  log_sum = 0;
  for (int j = 0; j < s.p; ++j) {
    for (int k = 0; k < s.G; ++k) updated[j] += W(j, k) / volume[k];
    log_sum += std::log(updated[j]);
  }
  const Long mean = std::exp(log_sum / s.p);
  for (int j = 0; j < s.p; ++j) {
    updated[j] /= mean;
    change = std::max(change, std::abs(shape[j] - updated[j]) / (updated[j] + 1));
    EXPECT_NEAR(m.shape[j], double(updated[j]), 1e-13 * double(updated[j]));
  }
  // The volumes of the three components differ by factors 1.5 and 2, so the change is of
  // order 1 and carries the ~1e-14 relative error of its terms.
  ASSERT_GT(change, 0.1L);
  EXPECT_NEAR(m.tol_inner, double(change), 1e-13 * double(change));
}

TEST(VeiMStep, ToleranceEndsTheIterationOnceMet) {
  const Sample s = make_sample(45, 3, 3, {0.5, 1.0, 3.0}, 42);
  MStep m(s, 1000, 1e-6, 0.0);
  m.run(s, s.z);
  EXPECT_GT(m.max_inner, 1);
  EXPECT_LT(m.max_inner, 1001);
  EXPECT_LE(m.tol_inner, 1e-6);
}

// The failure exits of msvei_: eps carries the failing value, the counters say how far the
// inner iteration got, and the proportions are n_k / n in every case.
TEST(VeiMStepFailure, ZeroPooledSumLeavesScaleUnwritten) {
  Sample s = make_sample(30, 2, 2, {1.0, 2.0}, 51);
  for (int i = 0; i < s.n; ++i) s.x[i + std::size_t(1) * s.n] = 5.0;  // variable 2 constant
  MStep m(s, 10, 1e-8, 0.0);
  m.run(s, s.z);
  const WeightedSums w = weighted_statistics(s, s.z);
  EXPECT_EQ(m.eps, 0.0);
  EXPECT_EQ(m.max_inner, 0);
  EXPECT_EQ(m.tol_inner, kBig);
  EXPECT_TRUE(same_bytes(m.scale, Vector(s.G, -9.0)));
  EXPECT_EQ(m.shape[1], 0.0);
  const double pooled = double(w.sums[0] + w.sums[2]);
  EXPECT_NEAR(m.shape[0], pooled, 1e-14 * pooled);  // two sums of n rounded terms
  expect_means_and_proportions(s, m, w);
}

TEST(VeiMStepFailure, GeometricMeanOfPooledSumsAtOrBelowEps) {
  const Sample s = make_sample(30, 2, 2, {1.0, 2.0}, 52);
  const WeightedSums w = weighted_statistics(s, s.z);
  const Long pooled[2] = {w.sums[0] + w.sums[2], w.sums[1] + w.sums[3]};
  const Long g = std::sqrt(pooled[0] * pooled[1]);
  MStep m(s, 10, 1e-8, 1e6);  // far above g ~ n
  m.run(s, s.z);
  EXPECT_NEAR(m.eps, double(g), 1e-14 * double(g));
  EXPECT_EQ(m.max_inner, 0);
  EXPECT_EQ(m.tol_inner, kBig);
  for (int k = 0; k < s.G; ++k) EXPECT_NEAR(m.scale[k], double(g / s.n), 1e-14 * double(g / s.n));
  for (int j = 0; j < s.p; ++j)
    EXPECT_NEAR(m.shape[j], double(pooled[j]), 1e-14 * double(pooled[j]));
  expect_means_and_proportions(s, m, w);
}

TEST(VeiMStepFailure, InnerTestsReportTheFailingValue) {
  // Indicator memberships: soft ones would add the cluster separation to every sum of squares.
  // Shape test of the first pass: variances 1 and 100 give a normalized start shape (~0.1, ~10)
  // whose smallest entry fails eps = 1 while g (~ n 10) passes. No pass has begun.
  {
    const Sample s = make_sample(60, 2, 2, {1.0, 10.0}, 53, 8.0, 1.0);
    const WeightedSums w = weighted_statistics(s, s.z);
    const Long pooled[2] = {w.sums[0] + w.sums[2], w.sums[1] + w.sums[3]};
    const Long g = std::sqrt(pooled[0] * pooled[1]);
    MStep m(s, 10, 1e-8, 1.0);
    m.run(s, s.z);
    EXPECT_EQ(m.max_inner, 0);
    EXPECT_EQ(m.tol_inner, kBig);
    const Long smallest = std::min(pooled[0], pooled[1]) / g;
    EXPECT_NEAR(m.eps, double(smallest), 1e-14);
    EXPECT_NEAR(m.shape[0], double(pooled[0] / g), 1e-14 * double(pooled[0] / g));
    expect_means_and_proportions(s, m, w);
  }
  // Volume test of the first pass: spread 0.1 gives volumes ~0.01 below eps = 0.1, while the
  // start shape (~1) and g (~ n 0.01 ~ 0.6) pass it.
  {
    const Sample s = make_sample(60, 2, 2, {0.1, 0.1}, 54, 8.0, 1.0);
    const WeightedSums w = weighted_statistics(s, s.z);
    const Long pooled[2] = {w.sums[0] + w.sums[2], w.sums[1] + w.sums[3]};
    const Long g = std::sqrt(pooled[0] * pooled[1]);
    MStep m(s, 10, 1e-8, 0.1);
    m.run(s, s.z);
    EXPECT_EQ(m.max_inner, 1);
    EXPECT_EQ(m.tol_inner, kBig);  // the pass did not complete
    // The volume update from the start shape W_pooled / g, computed here.
    Long smallest = std::numeric_limits<Long>::max();
    for (int k = 0; k < s.G; ++k) {
      Long sum = 0;
      for (int j = 0; j < s.p; ++j) sum += w.sums[j + std::size_t(k) * s.p] / (pooled[j] / g);
      const Long volume = sum / (s.p * w.totals[k]);
      EXPECT_NEAR(m.scale[k], double(volume), 1e-13 * double(volume));
      smallest = std::min(smallest, volume);
    }
    EXPECT_NEAR(m.eps, double(smallest), 1e-13 * double(smallest));
    expect_means_and_proportions(s, m, w);
  }
}

// ---------------------------------------------------------------------------------------------
// EM and ME fits: VEI's own rules
// ---------------------------------------------------------------------------------------------

struct FitArrays {
  Vector mu, scale, shape, pro, z;
  Work work;
  int max_iter[2];
  double tol[2];
  double eps;
  FitArrays(const Sample& s, int K)
      : mu(s.mu),
        scale(s.scale),
        shape(s.shape),
        pro(K, 1.0 / K),
        z(std::size_t(s.n) * K, 0.0),
        work(s.p, s.G),
        max_iter{100, 100},
        tol{1e-10, 1e-10},
        eps(0.0) {}
};

void run_em(const Sample& s, FitArrays& f, int equal_pro, double noise) {
  emvei_(&equal_pro, s.x.data(), &s.n, &s.p, &s.G, &noise, f.mu.data(), f.scale.data(),
         f.shape.data(), f.pro.data(), f.max_iter, f.tol, &f.eps, f.z.data(),
         f.work.scale_prev.data(), f.work.shape_prev.data(), f.work.sumsq.data());
}
void run_me(const Sample& s, FitArrays& f, int equal_pro, double noise) {
  mevei_(&equal_pro, s.x.data(), &s.n, &s.p, &s.G, &noise, f.z.data(), f.max_iter, f.tol, &f.eps,
         f.mu.data(), f.scale.data(), f.shape.data(), f.pro.data(), f.work.scale_prev.data(),
         f.work.shape_prev.data(), f.work.sumsq.data());
}

// n by K starting memberships for an ME fit: the sample's soft memberships scaled by 0.8 and a
// noise column of 0.2, so that rows still sum to 1.
Vector with_noise_column(const Sample& s) {
  Vector z(std::size_t(s.n) * (s.G + 1));
  for (std::size_t a = 0; a < s.z.size(); ++a) z[a] = 0.8 * s.z[a];
  for (int i = 0; i < s.n; ++i) z[i + std::size_t(s.G) * s.n] = 0.2;
  return z;
}

TEST(VeiFit, NoInnerPassKeepsVolumesAndShape) {
  const Sample s = make_sample(60, 2, 2, {1.0, 3.0}, 64);
  {
    FitArrays f(s, s.G);
    f.max_iter[1] = 0;
    const Vector scale = f.scale, shape = f.shape;
    run_em(s, f, 0, 0.0);
    EXPECT_GE(f.max_iter[0], 2);
    EXPECT_TRUE(same_bytes(f.scale, scale));
    EXPECT_TRUE(same_bytes(f.shape, shape));
    EXPECT_EQ(f.max_iter[1], 0);
    EXPECT_EQ(f.tol[1], kBig);
    const WeightedSums w = weighted_statistics(s, f.z);  // means are still re-estimated
    EXPECT_NEAR(f.mu[0], double(w.means[0]), 1e-12);
  }
  {
    FitArrays f(s, s.G);
    f.z = s.z;
    f.max_iter[1] = -2;
    f.scale = {kNaN, kNaN};
    run_me(s, f, 0, 0.0);
    EXPECT_TRUE(same_bytes(f.scale, Vector(s.G, 1.0)));
    EXPECT_TRUE(same_bytes(f.shape, Vector(s.p, 1.0)));
    EXPECT_EQ(f.max_iter[1], 0);
    EXPECT_EQ(f.tol[1], kBig);
    EXPECT_LT(std::abs(f.eps), kBig);
  }
}

TEST(VeiFit, InnerLimitWithUnmetToleranceGivesLimitPlusOnePasses) {
  const Sample s = make_sample(60, 3, 3, {0.5, 1.0, 3.0}, 65);
  for (const bool me : {false, true}) {
    SCOPED_TRACE(me ? "me" : "em");
    FitArrays f(s, s.G);
    f.z = s.z;
    f.max_iter[0] = 3;
    f.max_iter[1] = 2;
    f.tol[0] = 0.0;
    f.tol[1] = -1.0;  // counts as 0: a pass would have to change nothing at all
    me ? run_me(s, f, 0, 0.0) : run_em(s, f, 0, 0.0);
    EXPECT_EQ(f.max_iter[0], 3);
    EXPECT_EQ(f.max_iter[1], 3);
    EXPECT_GT(f.tol[1], 0.0);
    EXPECT_LT(f.tol[1], kBig);
  }
}

TEST(VeiFit, MeIgnoresIncomingParametersAndProportions) {
  const Sample s = make_sample(60, 2, 2, {1.0, 2.0}, 67);
  FitArrays a(s, s.G + 1), b(s, s.G + 1);
  a.z = b.z = with_noise_column(s);
  b.mu.assign(b.mu.size(), kNaN);
  b.scale.assign(b.scale.size(), -1.0);
  b.shape.assign(b.shape.size(), 0.0);
  b.pro.assign(b.pro.size(), 123.0);
  run_me(s, a, 0, 1e-3);
  run_me(s, b, 0, 1e-3);
  EXPECT_TRUE(same_bytes(a.mu, b.mu));
  EXPECT_TRUE(same_bytes(a.scale, b.scale));
  EXPECT_TRUE(same_bytes(a.shape, b.shape));
  EXPECT_TRUE(same_bytes(a.pro, b.pro));
  EXPECT_TRUE(same_bytes(a.z, b.z));
  EXPECT_EQ(a.eps, b.eps);
}

// Every failure exit of the fits, each from a small fixture. Expected counters are exact; tol(1)
// is either BIG or the relative change of the first E-step, computed here from the textbook
// log-likelihood at the starting parameters.
enum class Fixture {
  StartVolumeAtEps,  // em: min scale = eps, initial test fails
  StartShapeAtEps,   // em: a shape entry = eps, initial test fails
  TinySpread,        // spread 0.01: the first volume update falls below eps
  UnequalVariances,  // variances 1 and 100 with n = 200: the normalized shape (~0.1, ~10)
                     // passes the raw-sum tests but is singular for eps = 0.5
  IdentityStart,     // me with no inner pass: scale = shape = 1, singular for eps = 1
  ExtremeVariances,  // variances 1 and 1e4 with n = 40 and clusters 1000 apart (so that the
                     // first E-step separates them): the unnormalized shape sums of the first
                     // pass, about n p var_j / sum var (~0.008, ~80), fail eps = 0.5
};
struct FitFailureCase {
  const char* name;
  bool me;
  Fixture fixture;
  int max_iter[2];
  double tol_inner, eps, noise;
  // expected
  double eps_out;  // BIG, or 0 for "the log-likelihood at the starting parameters"
  int iterations, passes;
  bool change_is_big, inner_change_is_big;
};
void PrintTo(const FitFailureCase& c, std::ostream* os) { *os << c.name; }
const FitFailureCase kFitFailureCases[] = {
    {"em_initial_volume",
     false,
     Fixture::StartVolumeAtEps,
     {10, 5},
     1e-8,
     0.5,
     0.0,
     kBig,
     0,
     0,
     true,
     true},
    {"em_initial_shape",
     false,
     Fixture::StartShapeAtEps,
     {10, 5},
     1e-8,
     0.25,
     1e-3,
     kBig,
     0,
     0,
     true,
     true},
    {"em_inner_volume_test",
     false,
     Fixture::TinySpread,
     {10, 5},
     1e-8,
     0.01,
     0.0,
     kBig,
     1,
     1,
     false,
     true},
    {"em_new_shape_singular",
     false,
     Fixture::UnequalVariances,
     {10, 1},
     1e300,
     0.5,
     0.0,
     kBig,
     1,
     1,
     false,
     false},
    {"em_limit_one_exits_before_the_test",
     false,
     Fixture::UnequalVariances,
     {1, 1},
     1e300,
     0.5,
     0.0,
     0.0,
     1,
     1,
     false,
     false},
    {"em_inner_shape_sum_test",
     false,
     Fixture::ExtremeVariances,
     {10, 5},
     1e-8,
     0.5,
     0.0,
     kBig,
     1,
     1,
     false,
     true},
    {"me_first_step_singular",
     true,
     Fixture::IdentityStart,
     {10, 0},
     1e-8,
     1.0,
     1e-3,
     kBig,
     1,
     0,
     true,
     true},
    {"me_inner_volume_test",
     true,
     Fixture::TinySpread,
     {10, 5},
     1e-8,
     1e-3,
     1e-3,
     kBig,
     0,
     1,
     true,
     true},
};
class VeiFitFailure : public ::testing::TestWithParam<FitFailureCase> {};
TEST_P(VeiFitFailure, ExitValues) {
  const FitFailureCase& c = GetParam();
  const bool unequal = c.fixture == Fixture::UnequalVariances;
  const double spread = c.fixture == Fixture::TinySpread ? 0.01 : 1.0;
  const Vector deviation = unequal                                  ? Vector{1.0, 10.0}
                           : c.fixture == Fixture::ExtremeVariances ? Vector{1.0, 100.0}
                                                                    : Vector{spread, spread};
  // The ME fixtures start from indicator memberships: soft ones would mix the clusters, 8 apart,
  // into every component's sums of squares.
  const double separation = c.fixture == Fixture::ExtremeVariances ? 1000.0 : 8.0;
  const Sample s =
      make_sample(unequal ? 200 : 40, 2, 2, deviation, 71, separation, c.me ? 1.0 : 0.9);
  const int K = s.G + (c.noise > 0 ? 1 : 0);
  FitArrays f(s, K);
  f.pro = K == 2 ? Vector{0.4, 0.6} : Vector{0.3, 0.5, 0.2};
  f.scale = {1.0, 1.5};
  f.shape = {1.0, 1.0};
  if (c.fixture == Fixture::StartVolumeAtEps) f.scale = {0.5, 1.5};
  if (c.fixture == Fixture::StartShapeAtEps) f.shape = {0.25, 4.0};
  if (c.me) f.z = c.noise > 0 ? with_noise_column(s) : s.z;
  f.max_iter[0] = c.max_iter[0];
  f.max_iter[1] = c.max_iter[1];
  f.tol[0] = 1e-8;
  f.tol[1] = c.tol_inner;
  f.eps = c.eps;
  const FitArrays before = f;
  c.me ? run_me(s, f, 0, c.noise) : run_em(s, f, 0, c.noise);

  EXPECT_EQ(f.max_iter[0], c.iterations);
  EXPECT_EQ(f.max_iter[1], c.passes);
  if (c.inner_change_is_big) {
    EXPECT_EQ(f.tol[1], kBig);
  } else {
    EXPECT_LT(f.tol[1], kBig);
  }
  const Long start_log_likelihood =
      textbook_posterior(s, before.mu, before.scale, before.shape, before.pro, c.noise)
          .log_likelihood;
  if (c.eps_out == 0.0) {
    EXPECT_NEAR(f.eps, double(start_log_likelihood), 1e-12 * std::abs(f.eps));
  } else {
    EXPECT_EQ(f.eps, c.eps_out);
  }
  if (c.change_is_big) {
    EXPECT_EQ(f.tol[0], kBig);
  } else {
    const double change = std::abs(kHalfBig - double(start_log_likelihood)) /
                          (1.0 + std::abs(double(start_log_likelihood)));
    EXPECT_NEAR(f.tol[0], change, 1e-12 * change);
  }

  if (!c.me && c.iterations == 0) {  // nothing but the counters changed
    EXPECT_TRUE(same_bytes(f.mu, before.mu) && same_bytes(f.scale, before.scale) &&
                same_bytes(f.shape, before.shape) && same_bytes(f.pro, before.pro) &&
                same_bytes(f.z, before.z));
    return;
  }
  // The proportions were finalized from the memberships that fed the failing M-step: for em the
  // returned z (the last E-step), for me the incoming z, whose Gaussian columns are untouched
  // and whose noise column has been refilled with log(noise_density).
  const Vector& fed = c.me ? before.z : f.z;
  for (int k = 0; k < K; ++k) {
    Long total = 0;
    for (int i = 0; i < s.n; ++i) total += fed[i + std::size_t(k) * s.n];
    EXPECT_NEAR(f.pro[k], double(total / s.n), 1e-15) << "k = " << k;
  }
  if (c.me) {
    for (int i = 0; i < s.n; ++i) {
      for (int k = 0; k < s.G; ++k) {
        EXPECT_EQ(f.z[i + std::size_t(k) * s.n], before.z[i + std::size_t(k) * s.n]);
      }
      if (K > s.G) {
        EXPECT_EQ(f.z[i + std::size_t(s.G) * s.n], std::log(c.noise));
      }
    }
  }
}
INSTANTIATE_TEST_SUITE_P(Table, VeiFitFailure, ::testing::ValuesIn(kFitFailureCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zelvar::testing::diagonal
