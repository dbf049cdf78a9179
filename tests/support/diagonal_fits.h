// Test support for the diagonal models EEI, VVI, EVI and VEI: textbook oracles in long double
// (the diagonal Gaussian density, log-sum-exp posteriors, weighted means and sums of squares),
// one call frame for the eight em/me entry points, and the small fixtures of the failure tables.
#ifndef ZELVAR_TESTS_SUPPORT_DIAGONAL_FITS_H
#define ZELVAR_TESTS_SUPPORT_DIAGONAL_FITS_H

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <numbers>
#include <vector>

#include "frame/entry_points.h"
#include "support/data.h"

namespace zelvar::testing::diagonal {

using Real = long double;

// ---- Oracles --------------------------------------------------------------------------------

/// log N(x_i; mean, diag(variances)) from the definition:
/// -0.5 sum_j [ log(2 pi v_j) + (x_ij - m_j)^2 / v_j ].
inline Real textbook_log_density(const std::vector<double>& x, int n, int p, int i,
                                 const double* mean, const std::vector<Real>& variances) {
  const Real two_pi = 2.0L * std::numbers::pi_v<Real>;
  Real sum = 0.0L;
  for (int j = 0; j < p; ++j) {
    const Real d = Real(x[i + std::size_t(j) * n]) - mean[j];
    sum += std::log(two_pi * variances[j]) + d * d / variances[j];
  }
  return -0.5L * sum;
}

/// Memberships and log-likelihood from log densities (n by K) and proportions, by log-sum-exp
/// without a cut-off.
struct Posterior {
  std::vector<Real> z;
  Real log_likelihood = 0.0L;
};
inline Posterior log_sum_exp(const std::vector<Real>& log_densities, const std::vector<double>& pro,
                             int n) {
  const int K = static_cast<int>(pro.size());
  Posterior result{std::vector<Real>(log_densities.size(), 0.0L)};
  for (int i = 0; i < n; ++i) {
    Real m = -std::numeric_limits<Real>::infinity();
    for (int k = 0; k < K; ++k) m = std::max(m, std::log(Real(pro[k])) + log_densities[i + k * n]);
    Real s = 0.0L;
    for (int k = 0; k < K; ++k)
      s += std::exp(std::log(Real(pro[k])) + log_densities[i + k * n] - m);
    for (int k = 0; k < K; ++k)
      result.z[i + k * n] = std::exp(std::log(Real(pro[k])) + log_densities[i + k * n] - m) / s;
    result.log_likelihood += m + std::log(s);
  }
  return result;
}

/// Weighted statistics of memberships z (n rows, leading dimension n, G columns used):
/// n_k = sum_i z_ik, mu_jk = sum_i z_ik x_ij / n_k, W_jk = sum_i z_ik (x_ij - mu_jk)^2.
struct WeightedSums {
  std::vector<Real> totals;  // G
  std::vector<Real> means;   // p by G
  std::vector<Real> sums;    // p by G
  Real total() const {
    Real t = 0.0L;
    for (Real v : totals) t += v;
    return t;
  }
  /// W(.,k) pooled over the components: W_j = sum_k W_jk.
  std::vector<Real> pooled(int p) const {
    const int G = static_cast<int>(totals.size());
    std::vector<Real> w(p, 0.0L);
    for (int k = 0; k < G; ++k)
      for (int j = 0; j < p; ++j) w[j] += sums[j + std::size_t(k) * p];
    return w;
  }
  std::vector<Real> component(int p, int k) const {
    return {sums.begin() + std::size_t(k) * p, sums.begin() + std::size_t(k + 1) * p};
  }
};
inline WeightedSums weighted_sums(const std::vector<double>& x, int n, int p,
                                  const std::vector<double>& z, int G) {
  WeightedSums s{std::vector<Real>(G, 0.0L), std::vector<Real>(std::size_t(p) * G, 0.0L),
                 std::vector<Real>(std::size_t(p) * G, 0.0L)};
  for (int k = 0; k < G; ++k) {
    for (int i = 0; i < n; ++i) s.totals[k] += z[i + std::size_t(k) * n];
    for (int j = 0; j < p; ++j) {
      Real m = 0.0L;
      for (int i = 0; i < n; ++i) m += Real(z[i + std::size_t(k) * n]) * x[i + std::size_t(j) * n];
      m /= s.totals[k];
      s.means[j + std::size_t(k) * p] = m;
      Real w = 0.0L;
      for (int i = 0; i < n; ++i) {
        const Real d = x[i + std::size_t(j) * n] - m;
        w += Real(z[i + std::size_t(k) * n]) * d * d;
      }
      s.sums[j + std::size_t(k) * p] = w;
    }
  }
  return s;
}

inline Real geometric_mean(const std::vector<Real>& w) {
  Real logs = 0.0L;
  for (Real v : w) logs += std::log(v);
  return std::exp(logs / Real(w.size()));
}

/// The relative change the control reports after its first E-step with log-likelihood L.
inline double first_change(Real log_likelihood) {
  const Real half_big = 8.988465674311579e307L;
  return double(std::abs(half_big - log_likelihood) / (1.0L + std::abs(log_likelihood)));
}

/// Positive shapes of product 1: uniform values in [0.3, 3) divided by their geometric mean.
inline std::vector<double> unit_product_shapes(int p, int columns, std::uint64_t seed) {
  std::vector<double> shape = uniform_values(std::size_t(p) * columns, 0.3, 3.0, seed);
  for (int k = 0; k < columns; ++k) {
    std::vector<Real> column(shape.begin() + std::size_t(k) * p,
                             shape.begin() + std::size_t(k + 1) * p);
    const Real g = geometric_mean(column);
    for (int j = 0; j < p; ++j) shape[j + std::size_t(k) * p] = double(column[j] / g);
  }
  return shape;
}

/// Soft memberships: n by columns, positive, each row summing to row_total.
inline std::vector<double> soft_memberships(int n, int columns, double row_total,
                                            std::uint64_t seed) {
  std::vector<double> z = uniform_values(std::size_t(n) * columns, 0.05, 1.0, seed);
  for (int i = 0; i < n; ++i) {
    double s = 0.0;
    for (int k = 0; k < columns; ++k) s += z[i + std::size_t(k) * n];
    for (int k = 0; k < columns; ++k) z[i + std::size_t(k) * n] *= row_total / s;
  }
  return z;
}

// ---- The em/me call frame -------------------------------------------------------------------

enum class Model { Eei, Vvi, Evi, Vei };
enum class Family { Em, Me };

/// A volume per component (VVI, VEI) or one common volume; a shape per component (VVI, EVI) or
/// one common shape.
inline bool varying_volume(Model model) { return model == Model::Vvi || model == Model::Vei; }
inline bool varying_shape(Model model) { return model == Model::Vvi || model == Model::Evi; }
inline int volume_count(Model model, int G) { return varying_volume(model) ? G : 1; }
inline int shape_columns(Model model, int G) { return varying_shape(model) ? G : 1; }
/// Component k's entry of scale and column of shape.
inline int volume_index(Model model, int k) { return varying_volume(model) ? k : 0; }
inline int shape_column(Model model, int k) { return varying_shape(model) ? k : 0; }

/// Every argument of an em/me call of EEI, VVI, EVI or VEI, sized for the model. VEI's second
/// entries of max_iter and tol and its three work arrays ride along (unused by the others).
struct FitState {
  Model model = Model::Eei;
  int n = 0, p = 0, G = 0;
  int equal_pro = 0;
  double noise_density = 0.0;
  std::vector<double> x, mu, scale, shape, pro, z;
  int max_iter = 0;
  double tol = 0.0, eps = 0.0;
  int inner_limit = 100;                              // VEI: max_iter(2)
  double inner_tolerance = 1e-12;                     // VEI: tol(2)
  std::vector<double> scale_prev, shape_prev, sumsq;  // VEI: G, p, p by G

  int columns() const { return G + (noise_density > 0.0 ? 1 : 0); }
  /// VEI's work arrays at their exact lengths (canary values).
  void size_work() {
    scale_prev.assign(G, -7.0);
    shape_prev.assign(p, -7.0);
    sumsq.assign(std::size_t(p) * G, -7.0);
  }
};

inline void run_fit(Family family, FitState& s) {
  double* mu = s.mu.data();
  double* scale = s.scale.data();
  double* shape = s.shape.data();
  double* pro = s.pro.data();
  double* z = s.z.data();
  const double* x = s.x.data();
  if (s.model == Model::Vei) {
    int max_iter[2] = {s.max_iter, s.inner_limit};
    double tol[2] = {s.tol, s.inner_tolerance};
    if (family == Family::Em) {
      emvei_(&s.equal_pro, x, &s.n, &s.p, &s.G, &s.noise_density, mu, scale, shape, pro, max_iter,
             tol, &s.eps, z, s.scale_prev.data(), s.shape_prev.data(), s.sumsq.data());
    } else {
      mevei_(&s.equal_pro, x, &s.n, &s.p, &s.G, &s.noise_density, z, max_iter, tol, &s.eps, mu,
             scale, shape, pro, s.scale_prev.data(), s.shape_prev.data(), s.sumsq.data());
    }
    s.max_iter = max_iter[0];
    s.inner_limit = max_iter[1];
    s.tol = tol[0];
    s.inner_tolerance = tol[1];
    return;
  }
  if (family == Family::Em) {
    auto em = s.model == Model::Eei ? emeei_ : s.model == Model::Vvi ? emvvi_ : emevi_;
    em(&s.equal_pro, x, &s.n, &s.p, &s.G, &s.noise_density, mu, scale, shape, pro, &s.max_iter,
       &s.tol, &s.eps, z);
  } else {
    auto me = s.model == Model::Eei ? meeei_ : s.model == Model::Vvi ? mevvi_ : meevi_;
    me(&s.equal_pro, x, &s.n, &s.p, &s.G, &s.noise_density, z, &s.max_iter, &s.tol, &s.eps, mu,
       scale, shape, pro);
  }
}

/// The log densities (n by G) of the model's parameters in `s`, textbook form with
/// variances volume * shape(j).
inline std::vector<Real> model_log_densities(const FitState& s) {
  std::vector<Real> log_densities(std::size_t(s.n) * s.G);
  for (int k = 0; k < s.G; ++k) {
    const double volume = s.scale[volume_index(s.model, k)];
    const int column = shape_column(s.model, k);
    std::vector<Real> variances(s.p);
    for (int j = 0; j < s.p; ++j)
      variances[j] = Real(volume) * s.shape[j + std::size_t(column) * s.p];
    for (int i = 0; i < s.n; ++i)
      log_densities[i + std::size_t(k) * s.n] =
          textbook_log_density(s.x, s.n, s.p, i, &s.mu[std::size_t(k) * s.p], variances);
  }
  return log_densities;
}

/// The E-step of the parameters in `s` (with its noise column): memberships, log-likelihood.
inline Posterior model_e_step(const FitState& s) {
  std::vector<Real> log_densities = model_log_densities(s);
  if (s.noise_density > 0.0)
    log_densities.resize(std::size_t(s.n) * (s.G + 1), std::log(Real(s.noise_density)));
  std::vector<double> pro(s.pro.begin(), s.pro.begin() + s.columns());
  return log_sum_exp(log_densities, pro, s.n);
}

// ---- Fixtures of the failure tables ---------------------------------------------------------

enum class Layout {
  Spread,                  // two clusters of four points, centre +- (d, d)
  ConstantVariable,        // the second variable is 0 in every observation
  ConstantInFirstCluster,  // the second variable is 0 in the first cluster only
};

/// Eight observations in two clusters of four, centres (0, 0) and (10, 10) ((10, 0) when the
/// second variable is constant everywhere), at centre + (+-d, +-d): with hard memberships each
/// mean is the centre exactly and each W(j,k) = 4 d^2. Starting values: the centres, volume 1,
/// shape 1, proportions 1/2 (0.45, 0.45, 0.1 with noise density 1e-3); starting memberships:
/// the cluster indicators (times 0.9, with 0.1 in the noise column).
inline FitState square_clusters(Model model, Layout layout, double d, bool noise) {
  FitState s;
  s.model = model;
  s.n = 8;
  s.p = 2;
  s.G = 2;
  s.noise_density = noise ? 1e-3 : 0.0;
  const double sign1[4] = {1, 1, -1, -1}, sign2[4] = {1, -1, 1, -1};
  s.x.assign(16, 0.0);
  for (int k = 0; k < 2; ++k) {
    const double centre2 = layout == Layout::ConstantVariable ? 0.0 : 10.0 * k;
    for (int t = 0; t < 4; ++t) {
      const int i = 4 * k + t;
      s.x[i] = 10.0 * k + d * sign1[t];
      const bool constant = layout == Layout::ConstantVariable ||
                            (layout == Layout::ConstantInFirstCluster && k == 0);
      s.x[i + 8] = constant ? centre2 : centre2 + d * sign2[t];
    }
  }
  const int K = s.columns();
  s.mu = {0.0, 0.0, 10.0, layout == Layout::ConstantVariable ? 0.0 : 10.0};
  s.scale.assign(volume_count(model, 2), 1.0);
  s.shape.assign(std::size_t(2) * shape_columns(model, 2), 1.0);
  s.pro = noise ? std::vector<double>{0.45, 0.45, 0.1} : std::vector<double>{0.5, 0.5};
  s.z.assign(std::size_t(8) * K, 0.0);
  for (int i = 0; i < 8; ++i) {
    s.z[i + std::size_t(i / 4) * 8] = noise ? 0.9 : 1.0;
    if (noise) s.z[i + 16] = 0.1;
  }
  s.max_iter = 10;
  s.tol = 1e-10;
  s.eps = 0.0;
  s.size_work();
  return s;
}

/// A larger fit problem without singularities: seeded clusters, starting values from the
/// clusters' own means and spreads, or indicator memberships blurred towards uniform.
inline FitState clustered_fit(Model model, int n, int p, int G, bool noise, std::uint64_t seed) {
  const ClusteredData data = clustered_data(n, p, G, seed, 3.0, 2.0);
  FitState s;
  s.model = model;
  s.n = n;
  s.p = p;
  s.G = G;
  s.noise_density = noise ? 1e-4 : 0.0;
  s.x = data.x;
  const int K = s.columns();
  // Starting means a little off the cluster centres; unit volumes and shapes.
  s.mu.assign(std::size_t(p) * G, 0.0);
  for (int k = 0; k < G; ++k)
    for (int j = 0; j < p; ++j) s.mu[j + std::size_t(k) * p] = 3.0 * k + 0.5;
  s.scale.assign(volume_count(model, G), 1.0);
  s.shape.assign(std::size_t(p) * shape_columns(model, G), 1.0);
  s.pro.assign(K, 1.0 / K);
  s.z.assign(std::size_t(n) * K, 0.0);
  const double blur = 0.2;
  for (int i = 0; i < n; ++i) {
    for (int k = 0; k < K; ++k) s.z[i + std::size_t(k) * n] = blur / K;
    s.z[i + std::size_t(data.labels[i]) * n] += 1.0 - blur;
  }
  s.max_iter = 100;
  s.tol = 1e-9;
  s.eps = 0.0;
  s.size_work();
  return s;
}

// ---- Failure exits of the fits ---------------------------------------------------------------

enum class VolumeAfter { Untouched, Zero, FromSums };
enum class NoiseColumnAfter { None, Memberships, LogDensity };

/// One failure exit of an em/me call on a square_clusters fixture. When the fit fails in its
/// first iteration, the arrays are checked against the M-step that failed, computed from the
/// memberships it used (em: the returned memberships of the first E-step; me: the starting
/// memberships): means, proportions n_k / n, volumes as `volume` says, and shapes per the
/// model's rule (a column keeps its raw sums when one of them is 0 or its geometric mean is not
/// above eps, and is divided by that mean otherwise).
struct FitFailureCase {
  const char* name;
  Model model;
  Family family;
  Layout layout;
  double spread;
  bool noise;
  double eps;
  int max_iter;
  double expected_eps;  // kBig or -kBig
  int expected_iterations;
  bool tol_is_big;  // else the change after the first E-step
  VolumeAfter volume;
  NoiseColumnAfter noise_column;
};
inline void PrintTo(const FitFailureCase& c, std::ostream* os) { *os << c.name; }

/// Shapes and volumes that the failing M-step of `model` writes, from the weighted sums of the
/// memberships it used (see FitFailureCase). N is n without noise and the Gaussian total with
/// it for the common volumes; ME with EVI keeps the computed volume, EM with EVI writes 0.
struct ExpectedEstimates {
  std::vector<Real> volumes;
  std::vector<Real> shapes;
};
inline ExpectedEstimates expected_estimates(const FitState& s, const WeightedSums& sums,
                                            double eps) {
  const double threshold = eps > 0.0 ? eps : 0.0;
  const Real divisor = s.noise_density > 0.0 ? sums.total() : Real(s.n);
  ExpectedEstimates e;
  auto shape_of = [&](std::vector<Real> w, Real& mean) {
    bool zero = false;
    for (Real v : w) zero = zero || v == 0.0L;
    mean = zero ? 0.0L : geometric_mean(w);
    if (!zero && threshold < mean)
      for (Real& v : w) v /= mean;
    e.shapes.insert(e.shapes.end(), w.begin(), w.end());
  };
  Real mean = 0.0L, sum_of_means = 0.0L;
  switch (s.model) {
    case Model::Eei:
      shape_of(sums.pooled(s.p), mean);
      e.volumes = {mean / divisor};
      break;
    case Model::Vvi:
      for (int k = 0; k < s.G; ++k) {
        shape_of(sums.component(s.p, k), mean);
        e.volumes.push_back(mean / sums.totals[k]);
      }
      break;
    case Model::Evi:
      for (int k = 0; k < s.G; ++k) {
        shape_of(sums.component(s.p, k), mean);
        sum_of_means += mean;
      }
      e.volumes = {sum_of_means / divisor};
      break;
    case Model::Vei:
      // No closed form (an inner iteration): VEI's failure exits have their own table.
      break;
  }
  return e;
}

inline void check_fit_failure(const FitFailureCase& c) {
  FitState s = square_clusters(c.model, c.layout, c.spread, c.noise);
  s.eps = c.eps;
  s.max_iter = c.max_iter;
  const FitState before = s;
  run_fit(c.family, s);

  // Sentinels and counts are exact promises.
  EXPECT_EQ(s.eps, c.expected_eps);
  EXPECT_EQ(s.max_iter, c.expected_iterations);
  const Posterior first = model_e_step(before);
  if (c.tol_is_big) {
    EXPECT_EQ(s.tol, std::numeric_limits<double>::max());
  } else {
    // HALF_BIG dominates the numerator, so tol carries the relative error of 1 + |L|, which
    // is that of the log-likelihood (a few hundred ulps of rounding at most here).
    const double expected = first_change(first.log_likelihood);
    EXPECT_NEAR(s.tol, expected, 1e-12 * expected);
  }
  if (c.volume == VolumeAfter::Untouched) {
    EXPECT_EQ(s.mu, before.mu);
    EXPECT_EQ(s.scale, before.scale);
    EXPECT_EQ(s.shape, before.shape);
    EXPECT_EQ(s.pro, before.pro);
    EXPECT_EQ(s.z, before.z);
    return;
  }

  const int n = s.n, G = s.G, K = s.columns();
  // The memberships of the failing M-step.
  std::vector<double> used(before.z);
  if (c.family == Family::Em) {
    // z holds the memberships of the E-step before the failing M-step: the first one here.
    for (int t = 0; t < n * K; ++t) EXPECT_NEAR(s.z[t], double(first.z[t]), 1e-13) << t;
    used = s.z;
  } else {
    // The Gaussian columns hold the square roots of the memberships used (sqrt is correctly
    // rounded, hence exact).
    for (int t = 0; t < n * G; ++t) EXPECT_EQ(s.z[t], std::sqrt(before.z[t])) << t;
  }
  if (c.noise_column == NoiseColumnAfter::LogDensity) {
    for (int i = 0; i < n; ++i) EXPECT_EQ(s.z[i + n * G], std::log(before.noise_density));
  } else if (c.noise_column == NoiseColumnAfter::Memberships) {
    for (int i = 0; i < n; ++i) EXPECT_EQ(s.z[i + n * G], used[i + n * G]);
  }

  const WeightedSums sums = weighted_sums(s.x, n, s.p, used, G);
  // 1e-12 relative: sums of eight terms of binary-exact or nearly hard memberships.
  for (int t = 0; t < s.p * G; ++t)
    EXPECT_NEAR(s.mu[t], double(sums.means[t]), 1e-12 * (1.0 + std::abs(double(sums.means[t]))));
  for (int k = 0; k < G; ++k) EXPECT_NEAR(s.pro[k], double(sums.totals[k] / n), 1e-15);
  if (c.noise && c.family == Family::Me && c.noise_column == NoiseColumnAfter::Memberships) {
    // The ME fit failed before its noise update: pro(K) is the caller's, untouched.
    EXPECT_EQ(s.pro[G], before.pro[G]);
  } else if (c.noise) {
    Real noise_total = 0.0L;
    for (int i = 0; i < n; ++i) noise_total += used[i + n * G];
    EXPECT_NEAR(s.pro[G], double(noise_total / n), 1e-15);
  }
  // 1e-12 relative: both sides use the same memberships, so only the rounding of sums of eight
  // terms and of the p logarithms and one exponential of a geometric mean separate them.
  const ExpectedEstimates expected = expected_estimates(s, sums, c.eps);
  for (std::size_t t = 0; t < s.shape.size(); ++t)
    EXPECT_NEAR(s.shape[t], double(expected.shapes[t]),
                1e-12 * double(std::abs(expected.shapes[t])))
        << "shape " << t;
  for (std::size_t t = 0; t < s.scale.size(); ++t) {
    if (c.volume == VolumeAfter::Zero) {
      EXPECT_EQ(s.scale[t], 0.0) << "volume " << t;
    } else {
      EXPECT_NEAR(s.scale[t], double(expected.volumes[t]),
                  1e-12 * double(std::abs(expected.volumes[t])))
          << "volume " << t;
    }
  }
}

}  // namespace zelvar::testing::diagonal

#endif  // ZELVAR_TESTS_SUPPORT_DIAGONAL_FITS_H
