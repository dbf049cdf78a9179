// The arrays of one EEV or VEV call and textbook computations for their tests, in long double
// and independent of the library's algorithms: covariances formed from volume, shape and
// orientation slices, symmetric eigen-decompositions by cyclic Jacobi rotations, and the
// expected complete-data log-likelihood of a parameter set.
#ifndef ZELVAR_TESTS_SUPPORT_PRINCIPAL_AXES_FIXTURE_H
#define ZELVAR_TESTS_SUPPORT_PRINCIPAL_AXES_FIXTURE_H

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

#include "frame/blas.h"
#include "support/data.h"
#include "support/ellipsoidal_oracle.h"

namespace zelvar::testing {

/// LAPACK's own preferred lwork for the decomposition of a p by p factor (jobu N, jobvt O).
inline int svd_workspace(int p) {
  const Index queried = blas::gesvd_workspace('N', 'O', p, p);
  return static_cast<int>(std::max<Index>(queried, 5 * p));
}

/// A p by p orthogonal matrix: modified Gram-Schmidt on the columns of a seeded random matrix,
/// in long double (orthonormal to a few ulps once rounded).
inline std::vector<double> random_orthogonal(int p, std::uint64_t seed) {
  std::mt19937_64 engine(seed);
  std::normal_distribution<double> normal(0.0, 1.0);
  LongMatrix q(std::size_t(p) * p);
  for (long double& v : q) v = normal(engine);
  for (int j = 0; j < p; ++j) {
    for (int i = 0; i < j; ++i) {
      long double dot = 0.0L;
      for (int r = 0; r < p; ++r) dot += q[at(r, i, p)] * q[at(r, j, p)];
      for (int r = 0; r < p; ++r) q[at(r, j, p)] -= dot * q[at(r, i, p)];
    }
    long double norm = 0.0L;
    for (int r = 0; r < p; ++r) norm += q[at(r, j, p)] * q[at(r, j, p)];
    norm = std::sqrt(norm);
    for (int r = 0; r < p; ++r) q[at(r, j, p)] /= norm;
  }
  return std::vector<double>(q.begin(), q.end());
}

/// Sigma = lambda D diag(a) D' with D' the slice (row j of the slice is axis j).
inline LongMatrix covariance_from(double volume, const std::vector<double>& shape,
                                  const double* slice, int p) {
  LongMatrix sigma(std::size_t(p) * p, 0.0L);
  for (int u = 0; u < p; ++u)
    for (int v = 0; v < p; ++v)
      for (int j = 0; j < p; ++j)
        sigma[at(u, v, p)] +=
            (long double)volume * shape[j] * slice[at(j, u, p)] * slice[at(j, v, p)];
  return sigma;
}

/// Eigenvalues (non-increasing) and eigenvectors (columns, same order) of a symmetric matrix by
/// cyclic Jacobi rotations in long double, until the off-diagonal mass is below 1e-36 of the
/// total.
struct Eigen {
  std::vector<long double> values;
  LongMatrix vectors;
};
inline Eigen jacobi_eigen(LongMatrix a, int p) {
  LongMatrix v(std::size_t(p) * p, 0.0L);
  for (int j = 0; j < p; ++j) v[at(j, j, p)] = 1.0L;
  for (int sweep = 0; sweep < 100; ++sweep) {
    long double off = 0.0L, total = 0.0L;
    for (int u = 0; u < p; ++u)
      for (int w = 0; w < p; ++w) {
        total += a[at(u, w, p)] * a[at(u, w, p)];
        if (u != w) off += a[at(u, w, p)] * a[at(u, w, p)];
      }
    if (off <= 1e-36L * total) break;
    for (int r = 0; r < p; ++r)
      for (int c = r + 1; c < p; ++c) {
        if (a[at(r, c, p)] == 0.0L) continue;
        const long double theta = (a[at(c, c, p)] - a[at(r, r, p)]) / (2.0L * a[at(r, c, p)]);
        const long double t =
            (theta >= 0 ? 1.0L : -1.0L) / (std::abs(theta) + std::sqrt(theta * theta + 1.0L));
        const long double cs = 1.0L / std::sqrt(t * t + 1.0L), sn = t * cs;
        for (int k = 0; k < p; ++k) {
          const long double akr = a[at(k, r, p)], akc = a[at(k, c, p)];
          a[at(k, r, p)] = cs * akr - sn * akc;
          a[at(k, c, p)] = sn * akr + cs * akc;
        }
        for (int k = 0; k < p; ++k) {
          const long double ark = a[at(r, k, p)], ack = a[at(c, k, p)];
          a[at(r, k, p)] = cs * ark - sn * ack;
          a[at(c, k, p)] = sn * ark + cs * ack;
        }
        for (int k = 0; k < p; ++k) {
          const long double vkr = v[at(k, r, p)], vkc = v[at(k, c, p)];
          v[at(k, r, p)] = cs * vkr - sn * vkc;
          v[at(k, c, p)] = sn * vkr + cs * vkc;
        }
      }
  }
  std::vector<int> order(p);
  for (int j = 0; j < p; ++j) order[j] = j;
  std::sort(order.begin(), order.end(),
            [&](int l, int r) { return a[at(l, l, p)] > a[at(r, r, p)]; });
  Eigen e{std::vector<long double>(p), LongMatrix(std::size_t(p) * p)};
  for (int j = 0; j < p; ++j) {
    e.values[j] = a[at(order[j], order[j], p)];
    for (int r = 0; r < p; ++r) e.vectors[at(r, j, p)] = v[at(r, order[j], p)];
  }
  return e;
}

/// Every argument of an EEV or VEV call. `scale` has one entry for EEV and G for VEV;
/// `max_iter` and `tol` are pairs (EEV uses the first entries).
struct AxesFixture {
  int n = 0, p = 0, G = 0;
  int input_form = 0, equal_pro = 0, lwork = 0;
  int max_iter[2] = {100, 50};
  double tol[2] = {1e-10, 1e-12};
  double noise_density = 0.0, eps = 0.0;
  std::vector<double> x, mu, scale, shape, orient, pro, z, work, sv, proj;

  int columns() const { return G + (noise_density > 0.0 ? 1 : 0); }
  double* slice(int k) { return orient.data() + std::size_t(k) * p * p; }
  const double* slice(int k) const { return orient.data() + std::size_t(k) * p * p; }
  void reset_columns() {
    z.assign(std::size_t(n) * columns(), -123.0);
    pro.assign(columns(), 1.0 / columns());
  }
};

/// Data with G clusters (n observations, p variables, clusters `separation` apart), means at
/// the cluster means shifted by `shift`, random orientations, a shape of product 1 and volumes
/// `volumes` (one entry for EEV); work sized by LAPACK's query (and at least 2p + G), sv p by G.
inline AxesFixture axes_fixture(const ClusteredData& data, std::vector<double> volumes,
                                std::uint64_t seed, double shift = 0.3) {
  AxesFixture f;
  f.n = data.n;
  f.p = data.p;
  f.G = data.clusters;
  f.x = data.x;
  f.mu.assign(std::size_t(f.p) * f.G, 0.0);
  std::vector<int> counts(f.G, 0);
  for (int i = 0; i < f.n; ++i) {
    ++counts[data.labels[i]];
    for (int j = 0; j < f.p; ++j) f.mu[at(j, data.labels[i], f.p)] += data.x[at(i, j, f.n)];
  }
  for (int k = 0; k < f.G; ++k)
    for (int j = 0; j < f.p; ++j) f.mu[at(j, k, f.p)] = f.mu[at(j, k, f.p)] / counts[k] + shift;
  f.scale = std::move(volumes);
  // Shape 2, 1, ..., 1, 1/2 (product 1 exactly; p = 1 gives 1).
  f.shape.assign(f.p, 1.0);
  if (f.p > 1) {
    f.shape.front() = 2.0;
    f.shape.back() = 0.5;
  }
  f.orient.clear();
  for (int k = 0; k < f.G; ++k) {
    const std::vector<double> q = random_orthogonal(f.p, seed + k);
    f.orient.insert(f.orient.end(), q.begin(), q.end());
  }
  f.lwork = svd_workspace(f.p);
  f.work.assign(std::max(f.lwork, 2 * f.p + f.G), -321.0);
  f.sv.assign(std::size_t(f.p) * f.G, -7.0);
  f.proj.assign(f.p, -9.0);
  f.reset_columns();
  return f;
}

/// n by K textbook log densities: component k with volume scale[k] (or scale[0] when there is
/// one), the fixture's shape and slice k; with noise the last column is log(noise_density).
inline LongMatrix axes_log_density_table(const AxesFixture& f) {
  LongMatrix table(std::size_t(f.n) * f.columns(), 0.0L);
  for (int k = 0; k < f.G; ++k) {
    const double volume = f.scale.size() == 1 ? f.scale[0] : f.scale[k];
    const LongMatrix sigma = covariance_from(volume, f.shape, f.slice(k), f.p);
    for (int i = 0; i < f.n; ++i)
      table[at(i, k, f.n)] = row_log_density(f.x, f.n, i, f.mu, k, sigma);
  }
  if (f.noise_density > 0.0)
    for (int i = 0; i < f.n; ++i) table[at(i, f.G, f.n)] = std::log((long double)f.noise_density);
  return table;
}

/// Expected complete-data log-likelihood sum_k sum_i z_ik log N(x_i; mu_k, Sigma_k) of the given
/// parameters, with Sigma_k = volume_k D_k diag(shape) D_k' (the shape's product taken as it
/// is), from the memberships `z` (n by G).
inline long double complete_data_log_likelihood(const AxesFixture& f, const std::vector<double>& z,
                                                const std::vector<double>& volumes,
                                                const std::vector<double>& shape,
                                                const std::vector<double>& orient) {
  long double total = 0.0L;
  for (int k = 0; k < f.G; ++k) {
    const LongMatrix sigma =
        covariance_from(volumes[k], shape, orient.data() + std::size_t(k) * f.p * f.p, f.p);
    for (int i = 0; i < f.n; ++i)
      total += (long double)z[at(i, k, f.n)] * row_log_density(f.x, f.n, i, f.mu, k, sigma);
  }
  return total;
}

}  // namespace zelvar::testing

#endif  // ZELVAR_TESTS_SUPPORT_PRINCIPAL_AXES_FIXTURE_H
