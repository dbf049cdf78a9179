// Degenerate fits and the ICL term: see degeneracy.h.
#include "run/degeneracy.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "frame/elementary.h"
#include "run/models.h"

namespace zelvar::run::detail {

namespace {

// 10^e for 0 <= e <= 22 by exact products (5^22 < 2^53: every one is a double), so that a
// negative power, 1 / 10^e, is correctly rounded.
double power_of_ten(int e) {
  double power = 1.0;
  for (int i = 0; i < e; ++i) power *= 10.0;
  return power;
}

std::size_t size(Index count) { return static_cast<std::size_t>(count); }

// Whether every value is a whole multiple of 10^e. The values are scaled by 10^-e, an exact
// double; a decimal value read from text is within half a unit in the last place of its
// decimal, and the scaling adds another, so a whole multiple comes out within about 3e-16 of
// its size from a whole number. 1e-12 of its size (at least of 1) covers that with room and
// still tells 0.1 from a multiple of 10^6.
bool multiples_of(const double* values, Index n, int e) {
  const double power = power_of_ten(std::abs(e));
  for (Index i = 0; i < n; ++i) {
    const double q = e < 0 ? values[i] * power : values[i] / power;
    if (std::abs(q - std::nearbyint(q)) > 1e-12 * std::max(1.0, std::abs(q))) return false;
  }
  return true;
}

// Whether the symmetric p by p matrix a (column-major, upper triangle read) minus shift times
// the identity is positive definite: Cholesky without pivoting succeeds exactly then, every
// pivot positive. O(p^3 / 6).
bool positive_definite(std::vector<double> a, Index p, double shift) {
  for (Index j = 0; j < p; ++j) a[size(j + j * p)] -= shift;
  for (Index j = 0; j < p; ++j) {
    double pivot = a[size(j + j * p)];
    for (Index l = 0; l < j; ++l) pivot -= a[size(l + j * p)] * a[size(l + j * p)];
    if (!(pivot > 0.0)) return false;
    const double root = std::sqrt(pivot);
    a[size(j + j * p)] = root;
    for (Index c = j + 1; c < p; ++c) {
      double sum = a[size(j + c * p)];
      for (Index l = 0; l < j; ++l) sum -= a[size(l + j * p)] * a[size(l + c * p)];
      a[size(j + c * p)] = sum / root;
    }
  }
  return true;
}

// D^-1 Sigma_D D^-1 of component k over the columns with a rounding scale.
std::vector<double> in_rounding_units(const Estimate& e, Index k, const std::vector<Index>& columns,
                                      const std::vector<double>& rounding) {
  const Index p = e.variables, q = static_cast<Index>(columns.size());
  const double* sigma = e.covariances.data() + k * p * p;
  std::vector<double> m(size(q * q));
  for (Index b = 0; b < q; ++b)
    for (Index a = 0; a < q; ++a) {
      const Index i = columns[size(a)], j = columns[size(b)];
      m[size(a + b * q)] = sigma[i + j * p] / (rounding[size(i)] * rounding[size(j)]);
    }
  return m;
}

std::string text(const char* format, Index k, double value) {
  char line[200];
  std::snprintf(line, sizeof line, format, static_cast<long long>(k + 1), value);
  return line;
}

}  // namespace

double column_resolution(const double* values, Index n) {
  for (int e = 6; e >= -6; --e)
    if (multiples_of(values, n, e)) return e < 0 ? 1.0 / power_of_ten(-e) : power_of_ten(e);
  return 0.0;
}

std::vector<double> rounding_scales(const double* x, Index n, Index p,
                                    const std::vector<double>& spread) {
  std::vector<double> scales(size(p), 0.0);
  for (Index j = 0; j < p; ++j) {
    const double* column = x + j * n;
    const double r = column_resolution(column, n);
    if (r == 0.0 || n < 2) continue;
    double mean = 0.0, squares = 0.0;
    for (Index i = 0; i < n; ++i) mean += column[i];
    mean /= static_cast<double>(n);
    for (Index i = 0; i < n; ++i) squares += (column[i] - mean) * (column[i] - mean);
    if (squares / static_cast<double>(n - 1) < 100.0 * r * r / 12.0) continue;
    scales[size(j)] = r / std::sqrt(12.0) / (spread.empty() ? 1.0 : spread[size(j)]);
  }
  return scales;
}

Assessment assess_count(const Fit& fit, Index n) {
  Assessment result;
  if (fit.parameters > n) {
    result.degenerate = true;
    result.reason = std::to_string(fit.parameters) + " free parameters, more than the " +
                    std::to_string(n) + " observations";
  }
  return result;
}

Assessment assess(const Fit& fit, const std::vector<double>& z, Index n,
                  const std::vector<double>& rounding) {
  const Index G = fit.estimate.components;
  std::vector<double> totals(size(G), 0.0);
  for (Index k = 0; k < G; ++k)
    for (Index i = 0; i < n; ++i) totals[size(k)] += z[size(i + k * n)];
  return assess_totals(fit, totals, n, rounding);
}

Assessment assess_totals(const Fit& fit, const std::vector<double>& totals, Index n,
                         const std::vector<double>& rounding) {
  Assessment result = assess_count(fit, n);
  if (result.degenerate) return result;
  const Estimate& e = fit.estimate;
  const Index p = e.variables, G = e.components;
  // A single Gaussian component's covariance is estimated from its membership alone whatever
  // the model's letters (beside a noise component that membership may be far below n), so at
  // G = 1 every model's covariance is the component's own, and identical fits (EII and VII
  // are then one model) get one mark.
  if (G == 1 || model_info(fit.model).varies())
    for (Index k = 0; k < G; ++k) {
      const double membership = totals[size(k)];
      if (membership < static_cast<double>(p + 1)) {
        result.degenerate = true;
        result.reason =
            text("component %lld has a total membership of %.3g, below p + 1", k, membership);
        return result;
      }
      if (membership < 2.0 * static_cast<double>(p + 1)) result.near = true;
    }
  std::vector<Index> columns;
  for (Index j = 0; j < static_cast<Index>(rounding.size()); ++j)
    if (rounding[size(j)] > 0.0) columns.push_back(j);
  const Index q = static_cast<Index>(columns.size());
  for (Index k = 0; k < G && q > 0; ++k) {
    const std::vector<double> m = in_rounding_units(e, k, columns, rounding);
    if (!positive_definite(m, q, 1.0)) {
      result.degenerate = true;
      result.near = false;
      result.reason = "component " + std::to_string(k + 1) +
                      " is narrower than the data's rounding in some direction";
      return result;
    }
    if (!positive_definite(m, q, 10.0)) result.near = true;
  }
  return result;
}

double classification_term(const std::vector<double>& z, Index n, Index K) {
  double sum = 0.0;
  for (Index i = 0; i < n; ++i) {
    double largest = z[size(i)];
    for (Index k = 1; k < K; ++k) largest = std::max(largest, z[size(i + k * n)]);
    sum += zelvar_log(largest);
  }
  return 2.0 * sum;
}

}  // namespace zelvar::run::detail
