// Textbook oracles for the isotropic Gaussian mixtures (univariate E, V and spherical EII, VII),
// computed directly from the definitions in long double with the true log(2 pi):
//   log f(i,k) = -p/2 log(2 pi v_k) - d(i,k) / (2 v_k),  d(i,k) = |x_i - mu_k|^2
//   memberships  pro_k f(i,k) / sum_l pro_l f(i,l),  log-likelihood  sum_i log sum_k pro_k f(i,k)
//   weighted means, variances and proportions of a (possibly fractional) membership matrix.
// Nothing here calls the library.
#ifndef ZELVAR_TESTS_SUPPORT_SPHERICAL_ORACLE_H
#define ZELVAR_TESTS_SUPPORT_SPHERICAL_ORACLE_H

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <numbers>
#include <vector>

namespace zelvar::testing::isotropic {

/// Column-major n by p data, as the library takes it.
struct Data {
  int n = 0, p = 0;
  std::vector<double> x;
  double at(int i, int j) const { return x[std::size_t(i) + std::size_t(j) * n]; }
};

/// Component parameters in long double: mu p by G (column k the mean of component k) and one
/// variance per component (a common variance is repeated G times).
struct Parameters {
  int p = 0, G = 0;
  std::vector<long double> mu, variance, pro;  // pro: K entries
};

inline long double squared_distance(const Data& data, int i, const std::vector<long double>& mu,
                                    int k) {
  long double d = 0.0L;
  for (int j = 0; j < data.p; ++j) {
    const long double t = data.at(i, j) - mu[std::size_t(j) + std::size_t(k) * data.p];
    d += t * t;
  }
  return d;
}

inline long double log_density(const Data& data, int i, const std::vector<long double>& mu, int k,
                               long double variance) {
  const long double two_pi = 2.0L * std::numbers::pi_v<long double>;
  return -0.5L * data.p * std::log(two_pi * variance) -
         squared_distance(data, i, mu, k) / (2.0L * variance);
}

/// n by G log densities.
inline std::vector<long double> log_densities(const Data& data, const Parameters& theta) {
  std::vector<long double> z(std::size_t(data.n) * theta.G);
  for (int k = 0; k < theta.G; ++k)
    for (int i = 0; i < data.n; ++i)
      z[std::size_t(i) + std::size_t(k) * data.n] =
          log_density(data, i, theta.mu, k, theta.variance[k]);
  return z;
}

struct EStep {
  std::vector<long double> z;  // n by K memberships
  long double log_likelihood = 0.0L;
};

/// Memberships and log-likelihood by log-sum-exp over the K = G (+1 with noise) columns; the
/// noise column has log density log(noise_density); a proportion of exactly 0 takes no part.
inline EStep e_step(const Data& data, const Parameters& theta, double noise_density) {
  const bool noise = noise_density > 0.0;
  const int K = theta.G + (noise ? 1 : 0);
  const std::vector<long double> log_f = log_densities(data, theta);
  EStep result{std::vector<long double>(std::size_t(data.n) * K, 0.0L), 0.0L};
  std::vector<long double> terms(K);
  for (int i = 0; i < data.n; ++i) {
    long double m = -std::numeric_limits<long double>::infinity();
    for (int k = 0; k < K; ++k) {
      const long double lf = k < theta.G ? log_f[std::size_t(i) + std::size_t(k) * data.n]
                                         : std::log((long double)noise_density);
      terms[k] = theta.pro[k] == 0.0L ? -std::numeric_limits<long double>::infinity()
                                      : std::log(theta.pro[k]) + lf;
      m = std::max(m, terms[k]);
    }
    long double s = 0.0L;
    for (int k = 0; k < K; ++k) s += std::exp(terms[k] - m);
    for (int k = 0; k < K; ++k)
      result.z[std::size_t(i) + std::size_t(k) * data.n] = std::exp(terms[k] - m) / s;
    result.log_likelihood += m + std::log(s);
  }
  return result;
}

/// How the variance of a common-variance model is divided and how proportions are set.
struct MStepRules {
  bool common_variance = false;
  /// Divisor of the common variance: false, p (W_1 + ... + W_G) (the M-step on its own);
  /// true, as inside the fits: n p without noise, p (W_1 + ... + W_G) with noise.
  bool fit_divisor = false;
  bool noise = false;  // column G of z is the noise component
  bool equal_proportions = false;
};

/// Weighted M-step from n by K memberships (K = G, or G + 1 with noise):
///   W_k = sum_i z(i,k), mu_k = sum_i z(i,k) x_i / W_k, v_k = sum_i z(i,k) d(i,k) / (p W_k),
///   common v = sum_k sum_i z(i,k) d(i,k) / divisor;
///   proportions: noise pro_K = W_K / n; equal ones (1 - pro_K) / G with noise, and left as
///   `previous` without; otherwise W_k / n.
inline Parameters m_step(const Data& data, int G, const std::vector<long double>& z,
                         MStepRules rules, const std::vector<long double>& previous_pro) {
  const int n = data.n, p = data.p, K = G + (rules.noise ? 1 : 0);
  Parameters theta{p, G, std::vector<long double>(std::size_t(p) * G, 0.0L),
                   std::vector<long double>(G, 0.0L), previous_pro};
  theta.pro.resize(K);
  std::vector<long double> weight(K, 0.0L);
  for (int k = 0; k < K; ++k)
    for (int i = 0; i < n; ++i) weight[k] += z[std::size_t(i) + std::size_t(k) * n];
  long double pooled = 0.0L, gaussian_weight = 0.0L;
  for (int k = 0; k < G; ++k) {
    for (int j = 0; j < p; ++j) {
      long double sum = 0.0L;
      for (int i = 0; i < n; ++i) sum += z[std::size_t(i) + std::size_t(k) * n] * data.at(i, j);
      theta.mu[std::size_t(j) + std::size_t(k) * p] = sum / weight[k];
    }
    long double ss = 0.0L;
    for (int i = 0; i < n; ++i)
      ss += z[std::size_t(i) + std::size_t(k) * n] * squared_distance(data, i, theta.mu, k);
    theta.variance[k] = ss / (p * weight[k]);
    pooled += ss;
    gaussian_weight += weight[k];
  }
  if (rules.common_variance) {
    const long double divisor =
        rules.fit_divisor && !rules.noise ? (long double)n * p : (long double)p * gaussian_weight;
    std::fill(theta.variance.begin(), theta.variance.end(), pooled / divisor);
  }
  if (rules.noise) theta.pro[G] = weight[G] / n;
  for (int k = 0; k < G; ++k) {
    if (!rules.equal_proportions)
      theta.pro[k] = weight[k] / n;
    else if (rules.noise)
      theta.pro[k] = (1.0L - theta.pro[G]) / G;
  }
  return theta;
}

/// Byte equality: for "untouched" and "exactly as" checks, NaN payloads and signed zeros included.
template <class T>
bool same_bytes(const std::vector<T>& a, const std::vector<T>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
}
inline bool same_bytes(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

/// A long-double copy of double values.
inline std::vector<long double> widen(const std::vector<double>& values) {
  return std::vector<long double>(values.begin(), values.end());
}

}  // namespace zelvar::testing::isotropic

#endif  // ZELVAR_TESTS_SUPPORT_SPHERICAL_ORACLE_H
