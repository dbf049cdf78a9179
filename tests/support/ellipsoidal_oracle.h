// Textbook computations for the ellipsoidal-model tests, in long double and independent of the
// library's algorithms: weighted means and covariances summed from their definitions, Gaussian
// log densities by Gaussian elimination on the formed covariance (log-determinant from the
// pivots), and mixture memberships by log-sum-exp.
#ifndef ZELVAR_TESTS_SUPPORT_ELLIPSOIDAL_ORACLE_H
#define ZELVAR_TESTS_SUPPORT_ELLIPSOIDAL_ORACLE_H

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <numbers>
#include <random>
#include <utility>
#include <vector>

namespace zelvar::testing {

using LongMatrix = std::vector<long double>;  // column-major, leading dimension = rows

inline std::size_t at(int i, int j, int rows) {
  return static_cast<std::size_t>(i) + static_cast<std::size_t>(j) * rows;
}

/// Weighted mean mu = sum w_i x_i / sum w_i and scatter sum w_i (x_i - mu)(x_i - mu)' / divisor.
struct WeightedMoments {
  std::vector<long double> mean;  // p
  LongMatrix covariance;          // p by p
  long double total = 0.0L;       // sum of the weights
};
inline WeightedMoments weighted_moments(const std::vector<double>& x, int n, int p,
                                        const double* weights) {
  WeightedMoments m{std::vector<long double>(p, 0.0L), LongMatrix(std::size_t(p) * p, 0.0L)};
  for (int i = 0; i < n; ++i) m.total += weights[i];
  for (int j = 0; j < p; ++j) {
    for (int i = 0; i < n; ++i) m.mean[j] += (long double)weights[i] * x[at(i, j, n)];
    m.mean[j] /= m.total;
  }
  for (int a = 0; a < p; ++a)
    for (int b = 0; b < p; ++b)
      for (int i = 0; i < n; ++i)
        m.covariance[at(a, b, p)] +=
            (long double)weights[i] * (x[at(i, a, n)] - m.mean[a]) * (x[at(i, b, n)] - m.mean[b]);
  return m;
}

/// U'U from the upper triangle of a p by p column-major array (the rest ignored).
inline LongMatrix upper_cross_product(const double* u, int p) {
  LongMatrix c(std::size_t(p) * p, 0.0L);
  for (int a = 0; a < p; ++a)
    for (int b = 0; b < p; ++b)
      for (int r = 0; r <= std::min(a, b); ++r)
        c[at(a, b, p)] += (long double)u[at(r, a, p)] * u[at(r, b, p)];
  return c;
}

/// log N(y; mean, sigma) = -(p log(2 pi) + log det sigma + d' sigma^-1 d) / 2 with d = y - mean,
/// solving sigma s = d by Gaussian elimination with partial pivoting; |det| from the pivots.
inline long double gaussian_log_density(const std::vector<long double>& d, LongMatrix sigma) {
  const int p = static_cast<int>(d.size());
  std::vector<long double> s = d;
  long double log_determinant = 0.0L;
  for (int c = 0; c < p; ++c) {
    int pivot = c;
    for (int r = c + 1; r < p; ++r)
      if (std::abs(sigma[at(r, c, p)]) > std::abs(sigma[at(pivot, c, p)])) pivot = r;
    if (pivot != c) {
      for (int j = 0; j < p; ++j) std::swap(sigma[at(c, j, p)], sigma[at(pivot, j, p)]);
      std::swap(s[c], s[pivot]);
    }
    log_determinant += std::log(std::abs(sigma[at(c, c, p)]));
    for (int r = c + 1; r < p; ++r) {
      const long double f = sigma[at(r, c, p)] / sigma[at(c, c, p)];
      for (int j = c; j < p; ++j) sigma[at(r, j, p)] -= f * sigma[at(c, j, p)];
      s[r] -= f * s[c];
    }
  }
  for (int r = p - 1; r >= 0; --r) {
    for (int j = r + 1; j < p; ++j) s[r] -= sigma[at(r, j, p)] * s[j];
    s[r] /= sigma[at(r, r, p)];
  }
  long double quadratic = 0.0L;
  for (int j = 0; j < p; ++j) quadratic += d[j] * s[j];
  const long double log_two_pi = std::log(2.0L * std::numbers::pi_v<long double>);
  return -0.5L * (p * log_two_pi + log_determinant + quadratic);
}

/// Log density of row i of x under mean column k of `means` (p by G) and covariance sigma.
inline long double row_log_density(const std::vector<double>& x, int n, int i,
                                   const std::vector<double>& means, int k,
                                   const LongMatrix& sigma) {
  const int p = static_cast<int>(std::sqrt(double(sigma.size())) + 0.5);
  std::vector<long double> d(p);
  for (int j = 0; j < p; ++j) d[j] = (long double)x[at(i, j, n)] - means[at(j, k, p)];
  return gaussian_log_density(d, sigma);
}

/// Memberships pro_k f_ik / sum_l pro_l f_il and the log-likelihood, from log densities
/// (n by K, long double) by log-sum-exp without a cut-off.
struct Posterior {
  std::vector<double> z;
  long double log_likelihood = 0.0L;
};
inline Posterior mixture_posterior(const LongMatrix& log_densities, int n,
                                   const std::vector<double>& pro) {
  const int K = static_cast<int>(pro.size());
  Posterior result{std::vector<double>(std::size_t(n) * K, 0.0)};
  for (int i = 0; i < n; ++i) {
    long double m = -std::numeric_limits<long double>::infinity();
    for (int k = 0; k < K; ++k)
      m = std::max(m, std::log((long double)pro[k]) + log_densities[at(i, k, n)]);
    long double s = 0.0L;
    for (int k = 0; k < K; ++k)
      s += std::exp(std::log((long double)pro[k]) + log_densities[at(i, k, n)] - m);
    for (int k = 0; k < K; ++k)
      result.z[at(i, k, n)] =
          double(std::exp(std::log((long double)pro[k]) + log_densities[at(i, k, n)] - m) / s);
    result.log_likelihood += m + std::log(s);
  }
  return result;
}

/// A p by p upper-triangular factor with diagonal entries of magnitude in [0.5, 1.5] and
/// off-diagonal entries in [-0.5, 0.5); entries below the diagonal are set to `below`. Diagonal
/// signs alternate when `mixed_signs` (as rotations may leave them).
inline std::vector<double> random_factor(int p, std::uint64_t seed, bool mixed_signs,
                                         double below = 0.0) {
  std::mt19937_64 engine(seed);
  std::uniform_real_distribution<double> uniform(-0.5, 0.5);
  std::vector<double> u(std::size_t(p) * p, below);
  for (int j = 0; j < p; ++j) {
    for (int i = 0; i < j; ++i) u[at(i, j, p)] = uniform(engine);
    const double magnitude = 1.0 + uniform(engine);
    u[at(j, j, p)] = (mixed_signs && j % 2 == 1) ? -magnitude : magnitude;
  }
  return u;
}

/// Largest |a(i,j) - b(i,j)| over two p by p matrices.
inline long double max_difference(const LongMatrix& a, const LongMatrix& b) {
  long double largest = 0.0L;
  for (std::size_t i = 0; i < a.size(); ++i) largest = std::max(largest, std::abs(a[i] - b[i]));
  return largest;
}
inline long double max_magnitude(const LongMatrix& a) {
  long double largest = 0.0L;
  for (long double v : a) largest = std::max(largest, std::abs(v));
  return largest;
}

}  // namespace zelvar::testing

#endif  // ZELVAR_TESTS_SUPPORT_ELLIPSOIDAL_ORACLE_H
