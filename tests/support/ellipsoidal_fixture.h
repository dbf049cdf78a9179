// The arrays of one ellipsoidal em/me/es/den call, and the checks of what an exit writes, shared
// by the EEE and VVV tests.
#ifndef ZELVAR_TESTS_SUPPORT_ELLIPSOIDAL_FIXTURE_H
#define ZELVAR_TESTS_SUPPORT_ELLIPSOIDAL_FIXTURE_H

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <optional>
#include <vector>

#include "support/data.h"
#include "support/ellipsoidal_oracle.h"

namespace zelvar::testing {

/// Every argument of an ellipsoidal fit, with canary values in the outputs. `slices` is 1 for
/// EEE (one common factor) and G for VVV.
struct FitFixture {
  int n = 0, p = 0, G = 0, slices = 1;
  int factored = 1, equal_pro = 0, max_iter = 100;
  double noise_density = 0.0, tol = 1e-10, eps = 0.0;
  std::vector<double> x, mu, chol, pro, z, work;

  int columns() const { return G + (noise_density > 0.0 ? 1 : 0); }
  double* slice(int k) { return chol.data() + std::size_t(k) * p * p; }
  /// Resizes z and pro for the current noise setting (z filled with a canary, pro uniform).
  void reset_columns() {
    z.assign(std::size_t(n) * columns(), -123.0);
    pro.assign(columns(), 1.0 / columns());
  }
};

/// Data `data`, G components, means at the true cluster means shifted by `shift`, and every
/// slice of chol set to `diagonal` times the identity (a well-conditioned starting factor).
inline FitFixture fit_fixture(const ClusteredData& data, int slices, double shift = 0.5,
                              double diagonal = 1.5) {
  FitFixture f;
  f.n = data.n;
  f.p = data.p;
  f.G = data.clusters;
  f.slices = slices;
  f.x = data.x;
  f.mu.assign(std::size_t(f.p) * f.G, 0.0);
  std::vector<int> counts(f.G, 0);
  for (int i = 0; i < f.n; ++i) {
    ++counts[data.labels[i]];
    for (int j = 0; j < f.p; ++j) f.mu[at(j, data.labels[i], f.p)] += data.x[at(i, j, f.n)];
  }
  for (int k = 0; k < f.G; ++k)
    for (int j = 0; j < f.p; ++j) f.mu[at(j, k, f.p)] = f.mu[at(j, k, f.p)] / counts[k] + shift;
  f.chol.assign(std::size_t(f.p) * f.p * slices, 0.0);
  for (int k = 0; k < slices; ++k)
    for (int j = 0; j < f.p; ++j) f.slice(k)[at(j, j, f.p)] = diagonal;
  f.work.assign(f.p, -321.0);
  f.reset_columns();
  return f;
}

/// err = |prev - loglik| / (1 + |loglik|) after the first E-step (prev = HALF_BIG).
inline double first_relative_change(double log_likelihood) {
  return std::abs(8.988465674311579e307 - log_likelihood) / (1.0 + std::abs(log_likelihood));
}

/// What an exit must have written; an empty field is not checked, `untouched_*` compare with the
/// fixture as it was before the call (byte for byte: the library promises not to write them).
struct ExitExpectation {
  std::optional<int> max_iter;
  std::optional<double> tol, eps, work0;
  bool untouched_z = false, untouched_parameters = false, untouched_work = false;
};

inline void expect_exit(const FitFixture& before, const FitFixture& after,
                        const ExitExpectation& expected) {
  if (expected.max_iter) {
    EXPECT_EQ(after.max_iter, *expected.max_iter);
  }
  if (expected.tol) {
    EXPECT_EQ(after.tol, *expected.tol);
  }
  if (expected.eps) {
    EXPECT_EQ(after.eps, *expected.eps);
  }
  if (expected.work0) {
    EXPECT_EQ(after.work[0], *expected.work0);
  }
  if (expected.untouched_z) {
    EXPECT_EQ(after.z, before.z);
  }
  if (expected.untouched_parameters) {
    EXPECT_EQ(after.mu, before.mu);
    EXPECT_EQ(after.chol, before.chol);
    EXPECT_EQ(after.pro, before.pro);
  }
  if (expected.untouched_work) {
    EXPECT_EQ(after.work, before.work);
  }
}

}  // namespace zelvar::testing

#endif  // ZELVAR_TESTS_SUPPORT_ELLIPSOIDAL_FIXTURE_H
