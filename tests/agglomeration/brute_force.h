// A brute-force agglomeration to check the likelihood criteria against: at every stage it
// recomputes the criterion term of every candidate union from the raw data of its members (the
// caller's `term`, a textbook formula in long double), takes the cheapest pair and follows the
// library's slot bookkeeping (the union stays in the lower slot, the last slot moves into the
// higher one; a union carries the smaller label). Plus the seeded inputs these tests use.
#ifndef ZELVAR_TESTS_AGGLOMERATION_BRUTE_FORCE_H
#define ZELVAR_TESTS_AGGLOMERATION_BRUTE_FORCE_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace zelvar::agglomeration::testing {

// n by p data, column-major, with an initial partition numbered by first appearance.
struct Problem {
  int n = 0, p = 0;
  std::vector<double> x;
  std::vector<int> labels;
  int groups() const { return *std::max_element(labels.begin(), labels.end()); }
  double at(int k, int t) const { return x[std::size_t(k + t * n)]; }
};

// The library's slot bookkeeping: slot k holds the members of a current group and its label.
// Merging slots lower < higher keeps the union in the lower slot with the smaller label and
// moves the last slot into the higher one; `extra` per-slot values (a group's term) follow the
// move, the caller having set the union's value in the lower slot.
struct Slots {
  std::vector<std::vector<int>> members;
  std::vector<int> label;
  explicit Slots(const Problem& problem)
      : members(std::size_t(problem.groups())), label(std::size_t(problem.groups())) {
    for (int k = 0; k < problem.n; ++k)
      members[std::size_t(problem.labels[std::size_t(k)] - 1)].push_back(k);
    for (std::size_t k = 0; k < label.size(); ++k) label[k] = int(k) + 1;
  }
  template <class... Extra>
  void merge(int lower, int higher, std::vector<Extra>&... extra) {
    const std::size_t l = std::size_t(lower), h = std::size_t(higher), last = members.size() - 1;
    members[l].insert(members[l].end(), members[h].begin(), members[h].end());
    label[l] = std::min(label[l], label[h]);
    if (h != last) {
      members[h] = members[last];
      label[h] = label[last];
      ((extra[h] = extra[last]), ...);
    }
    members.pop_back();
    label.pop_back();
    (extra.pop_back(), ...);
  }
};

// Integer values in [values_from, values_to], then `duplicates` copies of random earlier
// observations, and singletons (groups <= 0) or `groups` groups drawn by first appearance.
inline Problem make_problem(int n, int p, int values_from, int values_to, int duplicates,
                            int groups, std::uint64_t seed) {
  std::mt19937_64 engine(seed);
  std::uniform_int_distribution<int> value(values_from, values_to);
  const int total = n + duplicates;
  Problem problem{total, p, std::vector<double>(std::size_t(total * p)),
                  std::vector<int>(std::size_t(total))};
  for (int k = 0; k < total; ++k) {
    const int source = k < n ? k : std::uniform_int_distribution<int>(0, n - 1)(engine);
    for (int t = 0; t < p; ++t)
      problem.x[std::size_t(k + t * total)] =
          k < n ? double(value(engine)) : problem.x[std::size_t(source + t * total)];
  }
  if (groups <= 0 || groups >= total) {
    for (int k = 0; k < total; ++k) problem.labels[std::size_t(k)] = k + 1;
  } else {
    int next = 1;
    for (int k = 0; k < total; ++k) {
      const int remaining = total - k, missing = groups - next + 1;
      const bool open_new =
          next <= groups &&
          (k == 0 || missing >= remaining || std::uniform_int_distribution<int>(0, 2)(engine) == 0);
      problem.labels[std::size_t(k)] =
          open_new ? next++ : std::uniform_int_distribution<int>(1, next - 1)(engine);
    }
  }
  return problem;
}

// Runs check(problem, merges) on a table case's problem for seeds 1 to 6; a case's merges 0
// means the full hierarchy, groups - 1.
template <class Case, class Check>
void for_each_seed(const Case& c, Check&& check) {
  for (std::uint64_t seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const Problem problem =
        make_problem(c.n, c.p, c.values_from, c.values_to, c.duplicates, c.groups, seed);
    check(problem, c.merges > 0 ? c.merges : problem.groups() - 1);
  }
}

// The merges an entry point reported: labels a < b and costs, merge by merge.
struct Merges {
  std::vector<int> smaller, larger;
  std::vector<double> costs;
};

// Checks every merge of `out` against the brute force. term(members) is the criterion term of a
// group (long double, from the raw data); a pair costs term(A u B) - term(A) - term(B).
// The merged pair must be of least cost up to `tolerance` (the rounding of the library's
// factor updates), and its reported cost must be the oracle's within it. With `strict`, it must
// be the last pair of exactly least oracle cost in storage order: for inputs whose ties are
// exact in the library's doubles too (copies of far-apart points) or that have no near-ties.
template <class Term>
void check_against_brute_force(const Problem& problem, const Merges& out, Term&& term,
                               double relative_tolerance, bool strict) {
  Slots slots(problem);
  std::vector<std::vector<int>>& members = slots.members;
  const std::vector<int>& slot_label = slots.label;
  std::vector<long double> terms;
  for (const auto& m : members) terms.push_back(term(m));

  for (std::size_t m = 0; m < out.costs.size(); ++m) {
    SCOPED_TRACE("merge " + std::to_string(m + 1));
    const int g = int(members.size());
    long double best = 0.0L, chosen_cost = 0.0L, chosen_scale = 0.0L;
    int best_lower = -1, best_higher = -1, chosen_lower = -1, chosen_higher = -1;
    std::vector<long double> union_terms(std::size_t(g * g));
    for (int higher = 1; higher < g; ++higher) {
      for (int lower = 0; lower < higher; ++lower) {
        std::vector<int> both = members[std::size_t(lower)];
        both.insert(both.end(), members[std::size_t(higher)].begin(),
                    members[std::size_t(higher)].end());
        const long double t = term(both);
        union_terms[std::size_t(lower * g + higher)] = t;
        const long double c = t - (terms[std::size_t(lower)] + terms[std::size_t(higher)]);
        if (best_lower < 0 || c <= best) best = c, best_lower = lower, best_higher = higher;
        const int a = slot_label[std::size_t(lower)], b = slot_label[std::size_t(higher)];
        if (std::min(a, b) == out.smaller[m] && std::max(a, b) == out.larger[m]) {
          chosen_lower = lower, chosen_higher = higher, chosen_cost = c;
          chosen_scale = std::fabs(t) + std::fabs(terms[std::size_t(lower)]) +
                         std::fabs(terms[std::size_t(higher)]);
        }
      }
    }
    ASSERT_GE(chosen_lower, 0) << "reported labels " << out.smaller[m] << ", " << out.larger[m]
                               << " are not two current groups";
    const double tolerance = relative_tolerance * (1.0 + double(chosen_scale));
    ASSERT_LE(double(chosen_cost), double(best) + 2 * tolerance)
        << "merged a pair that is not of least cost";
    if (strict) {
      ASSERT_EQ(chosen_lower, best_lower);
      ASSERT_EQ(chosen_higher, best_higher);
    }
    EXPECT_NEAR(out.costs[m], double(chosen_cost), tolerance);

    terms[std::size_t(chosen_lower)] = union_terms[std::size_t(chosen_lower * g + chosen_higher)];
    slots.merge(chosen_lower, chosen_higher, terms);
  }
}

// Mean and within-group scatter (long double) of the members' rows.
struct Scatter {
  std::vector<long double> mean, scatter;  // p, and p by p column-major
  long double trace = 0.0L;
};
inline Scatter scatter_of(const Problem& problem, const std::vector<int>& members) {
  const int p = problem.p;
  Scatter s{std::vector<long double>(std::size_t(p), 0.0L),
            std::vector<long double>(std::size_t(p * p), 0.0L)};
  for (int k : members)
    for (int t = 0; t < p; ++t) s.mean[std::size_t(t)] += problem.at(k, t);
  for (auto& v : s.mean) v /= (long double)members.size();
  for (int k : members)
    for (int a = 0; a < p; ++a)
      for (int b = 0; b < p; ++b)
        s.scatter[std::size_t(a + b * p)] += (problem.at(k, a) - s.mean[std::size_t(a)]) *
                                             (problem.at(k, b) - s.mean[std::size_t(b)]);
  for (int t = 0; t < p; ++t) s.trace += s.scatter[std::size_t(t + t * p)];
  return s;
}

// Determinant by Gaussian elimination with partial pivoting, in long double.
inline long double determinant(std::vector<long double> a, int p) {
  long double det = 1.0L;
  for (int c = 0; c < p; ++c) {
    int pivot = c;
    for (int r = c + 1; r < p; ++r)
      if (std::fabs(a[std::size_t(r + c * p)]) > std::fabs(a[std::size_t(pivot + c * p)]))
        pivot = r;
    if (a[std::size_t(pivot + c * p)] == 0.0L) return 0.0L;
    if (pivot != c) {
      for (int k = 0; k < p; ++k)
        std::swap(a[std::size_t(c + k * p)], a[std::size_t(pivot + k * p)]);
      det = -det;
    }
    det *= a[std::size_t(c + c * p)];
    for (int r = c + 1; r < p; ++r) {
      const long double f = a[std::size_t(r + c * p)] / a[std::size_t(c + c * p)];
      for (int k = c; k < p; ++k) a[std::size_t(r + k * p)] -= f * a[std::size_t(c + k * p)];
    }
  }
  return det;
}

}  // namespace zelvar::agglomeration::testing

#endif  // ZELVAR_TESTS_AGGLOMERATION_BRUTE_FORCE_H
