// The agglomerations behind the starting partitions, and cuts of their merge sequences.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <numbers>
#include <numeric>
#include <string>

#include "frame/agglomerate.h"
#include "frame/elementary.h"
#include "run/fits.h"
#include "run/run.h"

namespace zelvar::run {

using detail::to_int;

namespace {

std::size_t size(Index count) { return static_cast<std::size_t>(count); }

// Length of d for n singletons: the triangle n(n - 1)/2 and the three-number merge records;
// the univariate variable-variance routine keeps five-number records beside the shrinking
// triangle, so it needs the largest of (n - m)(n - m - 1)/2 + 5m over its merges as well.
Index triangle_length(Index n, bool five_number_records) {
  Index length = std::max(n * (n - 1) / 2, 3 * (n - 1));
  if (five_number_records) {
    length = std::max(length, 5 * (n - 1));
    for (Index m = 1; m < n - 1; ++m) length = std::max(length, (n - m) * (n - m - 1) / 2 + 5 * m);
  }
  return length;
}

// Data whose magnitude leaves the range where the criteria's sums of squares can be formed
// (beyond 2^400 they overflow, below 2^-400 they underflow) are agglomerated multiplied by
// 2^-k, with 2^k the data's binary magnitude: exact, and a no-op (k = 0) for all other data.
// Ward's cost scales with the square of the data, so costs come back times 2^2k. The likelihood
// criteria follow when their constants do: with alpha times 2^-2k (and VVV's beta times
// 2^-(2p-2)k) every group term n log(...) shifts by 2n k log 2 (2pn k log 2 for VVV), and a
// merge's cost, T_union - T_i - T_j with n_union = n_i + n_j, does not change. EEE's log det
// of the pooled scatter shifts by 2pk log 2 and its log trace by 2k log 2. A constant that
// cannot follow (it would leave the doubles' normal range) is clamped: the scatter of any group
// of distinct observations dwarfs it at such a magnitude (or, for tiny data, it dwarfs every
// scatter, as it does at the data's own scale).
int scale_exponent(const double* x, Index count) {
  double largest = 0.0;
  for (Index i = 0; i < count; ++i) largest = std::max(largest, std::abs(x[i]));
  if (!(largest > std::ldexp(1.0, 400) || (largest > 0.0 && largest < std::ldexp(1.0, -400))))
    return 0;
  int exponent = 0;
  std::frexp(largest, &exponent);
  return exponent;
}

// value times 2^exponent, clamped to [2^-500, 2^500], where the criteria's products of the two
// constants and a scatter stay finite and nonzero.
double scaled_constant(double value, long long exponent) {
  const double scaled = std::ldexp(value, static_cast<int>(std::clamp(exponent, -4000LL, 4000LL)));
  return std::clamp(scaled, std::ldexp(1.0, -500), std::ldexp(1.0, 500));
}

Merges sized_merges(Index n) {
  Merges merges;
  merges.observations = n;
  merges.smaller.resize(size(n - 1));
  merges.larger.resize(size(n - 1));
  merges.costs.resize(size(n - 1));
  return merges;
}

// The merge pairs where the multivariate routines leave them, the first two columns of x, and
// the costs d; with the univariate ones, the larger label is in ic.
Merges merges_from_columns(const std::vector<double>& work, const std::vector<int>* ic,
                           const std::vector<double>& d, Index n) {
  Merges merges = sized_merges(n);
  for (Index m = 0; m < n - 1; ++m) {
    merges.smaller[size(m)] = static_cast<int>(work[size(m)]);
    merges.larger[size(m)] = ic ? (*ic)[size(m)] : static_cast<int>(work[size(m + n)]);
    merges.costs[size(m)] = d[size(m)];
  }
  return merges;
}

// hceee_'s merges: row m + 1 of x holds log det W and trace W after merge m, and the labels in
// column 3 and 4 (p >= 4), column 3 and ib (p = 3), or ia and ib (p = 2). The cost reported is
// log det W, or log trace W while W is singular, in the data's units (see scale_exponent).
Merges merges_from_eee(const std::vector<double>& work, const std::vector<int>& ia,
                       const std::vector<int>& ib, Index n, Index p, int k) {
  Merges merges = sized_merges(n);
  for (Index m = 0; m < n - 1; ++m) {
    const Index row = m + 1;
    const double log_det = work[size(row)], trace = work[size(row + n)];
    const bool determinant = log_det > -detail::kBig;
    merges.costs[size(m)] = determinant ? log_det : zelvar_log(trace);
    if (k != 0)
      merges.costs[size(m)] +=
          static_cast<double>(determinant ? 2LL * p * k : 2LL * k) * std::numbers::ln2;
    if (p >= 4) {
      merges.smaller[size(m)] = static_cast<int>(work[size(row + 2 * n)]);
      merges.larger[size(m)] = static_cast<int>(work[size(row + 3 * n)]);
    } else if (p == 3) {
      merges.smaller[size(m)] = static_cast<int>(work[size(row + 2 * n)]);
      merges.larger[size(m)] = ib[size(m)];
    } else {
      merges.smaller[size(m)] = ia[size(m)];
      merges.larger[size(m)] = ib[size(m)];
    }
  }
  return merges;
}

}  // namespace

Merges agglomerate(const double* x, Index n, Index p, Hierarchy hierarchy, double alpha,
                   double beta, const std::atomic<bool>* cancel) {
  if (cancel != nullptr && cancel->load(std::memory_order_relaxed)) throw Cancelled();
  if (n < 2) throw Error("an agglomeration needs at least two observations");
  if (p < 1) throw Error("an agglomeration needs at least one variable");
  const bool univariate = p == 1;
  const bool variable = hierarchy == Hierarchy::VII || hierarchy == Hierarchy::VVV;
  const int n32 = to_int(n, "the number of observations in the agglomeration");
  const int p32 = to_int(p, "the number of variables");
  const int ng = n32, ns = n32 - 1;
  const Index length = triangle_length(n, univariate && variable);
  const int nd = to_int(length, "the dissimilarity triangle of the agglomeration (n(n - 1)/2)");

  // Every observation in its own group, labels in order (numbered by first appearance).
  std::vector<int> ic(size(n));
  std::iota(ic.begin(), ic.end(), 1);
  // The data, rescaled by 2^-k when far from 1, in x's place; hcvvv_ takes one work column
  // beyond them.
  const Index columns = (!univariate && hierarchy == Hierarchy::VVV) ? p + 1 : p;
  std::vector<double> work(size(n * columns), 0.0);
  const int k = scale_exponent(x, n * p);
  if (k == 0)
    std::copy(x, x + n * p, work.begin());
  else
    std::transform(x, x + n * p, work.begin(), [k](double value) { return std::ldexp(value, -k); });
  if (k != 0) {
    alpha = scaled_constant(alpha, -2LL * k);
    beta = scaled_constant(beta, -(2LL * p - 2) * k);
  }
  std::vector<double> d(size(length), 0.0);
  std::vector<double> v(size(p)), u(size(p * p)), w(size(p * p)), r(size(p * p));
  double floor_alpha = alpha;
  // The token, polled by the agglomeration between merges; without one, no hook at all.
  const zelvar_hc_progress_function hook = cancel == nullptr ? nullptr : detail::poll_cancel;
  void* context = const_cast<std::atomic<bool>*>(cancel);
  auto stop_if = [](int status) {
    if (status == ZELVAR_HC_CANCELLED) throw Cancelled();
  };
  Merges merges;
  if (univariate && variable) {
    stop_if(zelvar_hc_v(work.data(), n32, ic.data(), ng, ns, &floor_alpha, nd, d.data(), hook,
                        context));
    merges = merges_from_columns(work, &ic, d, n);
  } else if (univariate) {
    stop_if(zelvar_hc_e(work.data(), n32, ic.data(), ng, ns, nd, d.data(), hook, context));
    merges = merges_from_columns(work, &ic, d, n);
  } else if (hierarchy == Hierarchy::EII) {
    stop_if(zelvar_hc_eii(work.data(), n32, p32, ic.data(), ng, ns, v.data(), nd, d.data(), hook,
                          context));
    merges = merges_from_columns(work, nullptr, d, n);
  } else if (hierarchy == Hierarchy::VII) {
    stop_if(zelvar_hc_vii(work.data(), n32, p32, ic.data(), ng, ns, &floor_alpha, v.data(), nd,
                          d.data(), hook, context));
    merges = merges_from_columns(work, nullptr, d, n);
  } else if (hierarchy == Hierarchy::VVV) {
    stop_if(zelvar_hc_vvv(work.data(), n32, p32, ic.data(), ng, ns, &floor_alpha, beta, v.data(),
                          u.data(), w.data(), r.data(), nd, d.data(), hook, context));
    merges = merges_from_columns(work, nullptr, d, n);
  } else {
    std::vector<int> ia(size(n)), ib(size(n));
    stop_if(zelvar_hc_eee(work.data(), n32, p32, ic.data(), ng, ns, ia.data(), ib.data(), v.data(),
                          u.data(), w.data(), r.data(), hook, context));
    return merges_from_eee(work, ia, ib, n, p, k);
  }
  // Ward's costs (sums of squares) back in the data's units (see scale_exponent).
  if (k != 0 && !variable)
    for (double& cost : merges.costs) cost = std::ldexp(cost, 2 * k);
  return merges;
}

std::vector<int> cut(const Merges& merges, int groups) {
  const Index n = merges.observations;
  if (groups < 1 || groups > n)
    throw Error("a cut needs between 1 and " + std::to_string(n) + " groups");
  // Union by the merge sequence: a union keeps the smaller label, so the larger label's root
  // becomes the smaller label's root. Labels are 1-based observation numbers.
  std::vector<Index> parent(size(n + 1));
  std::iota(parent.begin(), parent.end(), Index{0});
  auto find = [&](Index label) {
    Index root = label;
    while (parent[size(root)] != root) root = parent[size(root)];
    while (parent[size(label)] != root) {
      const Index next = parent[size(label)];
      parent[size(label)] = root;
      label = next;
    }
    return root;
  };
  for (Index m = 0; m < n - groups; ++m) {
    const Index a = find(merges.smaller[size(m)]), b = find(merges.larger[size(m)]);
    if (a == b) throw Error("the merge sequence joins a group with itself");
    parent[size(std::max(a, b))] = std::min(a, b);
  }
  std::vector<int> group(size(n)), number(size(n + 1), 0);
  int next = 0;
  for (Index i = 0; i < n; ++i) {
    const Index root = find(i + 1);
    if (number[size(root)] == 0) number[size(root)] = ++next;
    group[size(i)] = number[size(root)];
  }
  return group;
}

}  // namespace zelvar::run
