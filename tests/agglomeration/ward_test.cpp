// Ward agglomeration through hceii_ and hc1e_ against a brute-force agglomeration written here:
// at every stage it recomputes, from the data, the within-group sum of squares of every
// candidate union in exact integer arithmetic and takes the last minimum in storage order.
// Plus the documented small cases, the degenerate calls and the output layouts.
#include "agglomeration/ward.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "agglomeration/brute_force.h"
#include "agglomeration/merge_triangle.h"
#include "frame/entry_points.h"

namespace zelvar::agglomeration {
namespace {

using Wide = __int128;

// A rational cost numerator / denominator with a positive denominator.
struct ExactCost {
  Wide numerator = 0, denominator = 1;
  long double value() const { return (long double)numerator / (long double)denominator; }
};
int compare(const ExactCost& a, const ExactCost& b) {
  const Wide left = a.numerator * b.denominator, right = b.numerator * a.denominator;
  return left < right ? -1 : left > right ? 1 : 0;
}

using testing::make_problem;
using testing::Problem;

// n W(A) = n sum |x|^2 - |S|^2 for the members of A, exactly: the within-group sum of squares
// of a group is this over n.
struct GroupSums {
  Wide size = 0, squares = 0;
  std::vector<Wide> sums;
};
GroupSums group_sums(const Problem& problem, const std::vector<int>& members) {
  GroupSums g{Wide(members.size()), 0, std::vector<Wide>(std::size_t(problem.p), 0)};
  for (int k : members) {
    for (int t = 0; t < problem.p; ++t) {
      const Wide v = Wide(std::llround(problem.x[std::size_t(k + t * problem.n)]));
      g.sums[std::size_t(t)] += v;
      g.squares += v * v;
    }
  }
  return g;
}
// W(A u B) - W(A) - W(B) with W(G) = (n_G Q_G - |S_G|^2) / n_G, over the common denominator
// n_A n_B (n_A + n_B).
ExactCost union_cost(const Problem& problem, const std::vector<int>& a, const std::vector<int>& b) {
  std::vector<int> both = a;
  both.insert(both.end(), b.begin(), b.end());
  const GroupSums ga = group_sums(problem, a), gb = group_sums(problem, b),
                  gu = group_sums(problem, both);
  auto scaled_scatter = [](const GroupSums& g) {  // n_G W(G)
    Wide s = g.size * g.squares;
    for (Wide v : g.sums) s -= v * v;
    return s;
  };
  return {ga.size * gb.size * scaled_scatter(gu) - gb.size * gu.size * scaled_scatter(ga) -
              ga.size * gu.size * scaled_scatter(gb),
          ga.size * gb.size * gu.size};
}

// One brute-force stage per merge. The oracle keeps its own slots (slot k starts as the group
// labelled k + 1; the union stays in the lower slot, the last slot moves into the higher) and
// the label of each slot's group (the smaller label of a union).
// strict: the library must take the last exact minimum in storage order. Used where exact ties
// are ties of the library's doubles too (costs that are exactly 0); elsewhere rounding may
// order tied costs either way, and any exact minimum is accepted, the oracle then following the
// library's choice.
void check_against_brute_force(const Problem& problem, int merges, bool strict,
                               const std::vector<double>& pair_smaller,
                               const std::vector<double>& pair_larger,
                               const std::vector<double>& costs) {
  const int groups = problem.groups();
  testing::Slots slots(problem);
  std::vector<std::vector<int>>& members = slots.members;
  const std::vector<int>& slot_label = slots.label;

  // Every Ward cost and every intermediate of the recurrence is at most the total sum of
  // squares T about the grand mean. Each update rounds terms of size at most 3 T a few times and
  // an entry is updated at most ng times: |error| <= 16 ng eps (1 + T).
  std::vector<int> everyone(static_cast<std::size_t>(problem.n));
  for (int k = 0; k < problem.n; ++k) everyone[std::size_t(k)] = k;
  const GroupSums all = group_sums(problem, everyone);
  long double total = (long double)all.squares;
  for (Wide v : all.sums) total -= (long double)v * (long double)v / (long double)all.size;
  const double tolerance =
      16.0 * groups * std::numeric_limits<double>::epsilon() * (1.0 + double(total));

  for (int m = 0; m < merges; ++m) {
    SCOPED_TRACE("merge " + std::to_string(m + 1));
    const int g = int(members.size());
    ExactCost best;
    int best_lower = -1, best_higher = -1, chosen_lower = -1, chosen_higher = -1;
    std::vector<std::pair<int, int>> candidates;
    for (int higher = 1; higher < g; ++higher) {
      for (int lower = 0; lower < higher; ++lower) {
        const ExactCost c =
            union_cost(problem, members[std::size_t(lower)], members[std::size_t(higher)]);
        const int order = best_lower < 0 ? -1 : compare(c, best);
        if (order < 0) candidates.clear();
        if (order <= 0) {
          best = c, best_lower = lower, best_higher = higher;
          candidates.emplace_back(lower, higher);
        }
        const int a = slot_label[std::size_t(lower)], b = slot_label[std::size_t(higher)];
        if (std::min(a, b) == int(pair_smaller[std::size_t(m)]) &&
            std::max(a, b) == int(pair_larger[std::size_t(m)]))
          chosen_lower = lower, chosen_higher = higher;
      }
    }
    ASSERT_GE(chosen_lower, 0) << "reported labels " << pair_smaller[std::size_t(m)] << ", "
                               << pair_larger[std::size_t(m)] << " are not two current groups";
    const bool is_minimum =
        std::find(candidates.begin(), candidates.end(),
                  std::make_pair(chosen_lower, chosen_higher)) != candidates.end();
    ASSERT_TRUE(is_minimum) << "merged a pair that is not of least cost";
    if (strict) {
      ASSERT_EQ(chosen_lower, best_lower);
      ASSERT_EQ(chosen_higher, best_higher);
    }
    EXPECT_NEAR(costs[std::size_t(m)], double(best.value()), tolerance);

    slots.merge(chosen_lower, chosen_higher);
  }
}

struct Output {
  std::vector<double> smaller, larger, costs;
};
std::size_t minimal_length(int groups, int merges) {
  return std::size_t(std::max(groups * (groups - 1) / 2, 3 * merges));
}
// Runs hc1e_ (p = 1) or hceii_ (p >= 2) on copies, with d and v at their minimal lengths.
Output run_entry_point(const Problem& problem, int merges) {
  std::vector<double> x = problem.x;
  std::vector<int> ic = problem.labels;
  const int n = problem.n, p = problem.p, ng = problem.groups();
  const int nd = int(minimal_length(ng, merges));
  std::vector<double> d(static_cast<std::size_t>(nd));
  Output out;
  if (p == 1) {
    hc1e_(x.data(), &n, ic.data(), &ng, &merges, &nd, d.data());
    for (int m = 0; m < merges; ++m) {
      out.smaller.push_back(x[std::size_t(m)]);
      out.larger.push_back(double(ic[std::size_t(m)]));
    }
  } else {
    std::vector<double> v(static_cast<std::size_t>(p));
    hceii_(x.data(), &n, &p, ic.data(), &ng, &merges, v.data(), &nd, d.data());
    for (int m = 0; m < merges; ++m) {
      out.smaller.push_back(x[std::size_t(m)]);
      out.larger.push_back(x[std::size_t(m + n)]);
    }
  }
  out.costs.assign(d.begin(), d.begin() + merges);
  return out;
}

struct BruteForceCase {
  const char* name;
  int n, p, values_from, values_to, duplicates, groups, merges;  // merges 0: ng - 1
  bool strict;
};
const BruteForceCase kBruteForceCases[] = {
    // Many exact ties: small integer ranges.
    {"univariate_small_range", 10, 1, 0, 4, 0, 0, 0, false},
    {"univariate_ties_and_copies", 8, 1, 0, 3, 4, 0, 0, false},
    {"bivariate_small_range", 10, 2, 0, 2, 0, 0, 0, false},
    {"trivariate_with_copies", 8, 3, -1, 1, 4, 0, 0, false},
    // Initial partitions with groups of several members.
    {"univariate_partition", 14, 1, 0, 9, 0, 6, 0, false},
    {"bivariate_partition", 15, 2, 0, 5, 2, 7, 0, false},
    {"four_variables_partition", 12, 4, -3, 3, 0, 5, 0, false},
    {"partial_hierarchy", 13, 2, 0, 6, 0, 0, 5, false},
    // Wide ranges: ties unlikely, the single minimum must be taken.
    {"univariate_wide", 12, 1, -100000, 100000, 0, 0, 0, true},
    {"bivariate_wide_partition", 14, 2, -100000, 100000, 0, 6, 0, true},
    // Far-apart identical copies: the zero costs tie exactly in floating point too.
    {"wide_with_copies", 6, 2, -100000, 100000, 6, 0, 0, true},
    {"univariate_wide_with_copies", 5, 1, -100000, 100000, 6, 0, 0, true},
};
void PrintTo(const BruteForceCase& c, std::ostream* os) { *os << c.name; }
class BruteForce : public ::testing::TestWithParam<BruteForceCase> {};
TEST_P(BruteForce, EveryMergeIsALeastCostPairWithItsCost) {
  const BruteForceCase& c = GetParam();
  testing::for_each_seed(c, [&](const Problem& problem, int merges) {
    const Output out = run_entry_point(problem, merges);
    check_against_brute_force(problem, merges, c.strict, out.smaller, out.larger, out.costs);
  });
}
INSTANTIATE_TEST_SUITE_P(Table, BruteForce, ::testing::ValuesIn(kBruteForceCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WardExamples, ThreeEquallySpacedValuesMergeTheLaterTieFirst) {
  // (1,2) and (2,3) both cost 1/2 (in doubles: sqrt(1/2) rounded, then squared: the two
  // computations round identical operands), (1,3) costs 2; the later tie, slots (2,3), goes
  // first. The recurrence then gives ((1+1) 0.5 + (1+1) 2 - 0.5) / 3 = 1.5.
  std::vector<double> x = {0.0, 1.0, 2.0};
  std::vector<int> ic = {1, 2, 3};
  const int n = 3, ng = 3, ns = 2, nd = 6;
  std::vector<double> d(nd);
  hc1e_(x.data(), &n, ic.data(), &ng, &ns, &nd, d.data());
  EXPECT_EQ(x[0], 2.0);
  EXPECT_EQ(ic[0], 3);
  EXPECT_EQ(x[1], 1.0);
  EXPECT_EQ(ic[1], 2);
  // 4e-16: sqrt(1/2) carries half an ulp, its square twice that, and the recurrence adds a few
  // roundings of numbers below 4.
  EXPECT_NEAR(d[0], 0.5, 4e-16);
  EXPECT_NEAR(d[1], 1.5, 1e-15);
}

TEST(WardExamples, IdenticalObservationsAlwaysJoinTheLastTwoSlots) {
  for (int p : {1, 3}) {
    const int n = 7, ng = 7, ns = 6, nd = 21;
    std::vector<double> x(std::size_t(n * p), 2.5);
    std::vector<int> ic = {1, 2, 3, 4, 5, 6, 7};
    std::vector<double> d(static_cast<std::size_t>(nd)), v(static_cast<std::size_t>(p));
    if (p == 1) {
      hc1e_(x.data(), &n, ic.data(), &ng, &ns, &nd, d.data());
    } else {
      hceii_(x.data(), &n, &p, ic.data(), &ng, &ns, v.data(), &nd, d.data());
    }
    for (int m = 1; m <= ns; ++m) {
      EXPECT_EQ(x[std::size_t(m - 1)], double(ng - m));
      EXPECT_EQ(p == 1 ? double(ic[std::size_t(m - 1)]) : x[std::size_t(m - 1 + n)],
                double(ng - m + 1));
      EXPECT_EQ(d[std::size_t(m - 1)], 0.0);
    }
  }
}

TEST(WardExamples, TwoGroupsGiveOnePairAndNothingElse) {
  // Observations 1, 2, 4 and 3, 5 (labels 1 and 2): Ward cost 3 * 2 / 5 |mean_1 - mean_2|^2.
  const int n = 5, p = 2, ng = 2, ns = 1, nd = 3;
  std::vector<double> x = {0.0, 1.0, 7.0, 2.0, 9.0, /* second variable */ 1.0, 0.0, 4.0, -1.0, 6.0};
  std::vector<int> ic = {1, 1, 2, 1, 2};
  std::vector<double> d = {-1.0, -2.0, -3.0}, v(2);
  hceii_(x.data(), &n, &p, ic.data(), &ng, &ns, v.data(), &nd, d.data());
  const double mean_a[] = {1.0, 0.0}, mean_b[] = {8.0, 5.0};
  const double expected = 3.0 * 2.0 / 5.0 *
                          ((mean_a[0] - mean_b[0]) * (mean_a[0] - mean_b[0]) +
                           (mean_a[1] - mean_b[1]) * (mean_a[1] - mean_b[1]));
  EXPECT_EQ(x[0], 1.0);
  EXPECT_EQ(x[n], 2.0);
  // 1e-13: a cost of 88.8 from sums of five values below 10, a dozen roundings.
  EXPECT_NEAR(d[0], expected, 1e-13);
  EXPECT_EQ(d[1], -2.0);
  EXPECT_EQ(d[2], -3.0);
}

// Calls outside the stated limits write nothing at all.
TEST(WardLimits, CallsOutsideTheLimitsLeaveEveryArrayUntouched) {
  struct Call {
    const char* name;
    int n, p, ng, ns, nd;
  };
  const Call calls[] = {{"one_group", 4, 2, 1, 1, 10},
                        {"no_merges", 4, 2, 4, 0, 10},
                        {"more_groups_than_rows", 4, 2, 5, 1, 10},
                        {"d_shorter_than_triangle", 5, 2, 5, 2, 9},
                        {"d_shorter_than_records", 4, 2, 4, 3, 8},
                        {"one_variable_for_two_columns", 4, 1, 4, 3, 9}};
  for (const Call& c : calls) {
    SCOPED_TRACE(c.name);
    std::vector<double> x(std::size_t(c.n * c.p), 0.0);
    for (std::size_t k = 0; k < x.size(); ++k) x[k] = double(k * k % 7);
    std::vector<int> ic(static_cast<std::size_t>(c.n));
    for (int k = 0; k < c.n; ++k) ic[std::size_t(k)] = std::min(k + 1, std::max(c.ng, 1));
    std::vector<double> d(static_cast<std::size_t>(c.nd), 42.0),
        v(static_cast<std::size_t>(c.p), 7.0);
    const std::vector<double> x_before = x, d_before = d;
    const std::vector<int> ic_before = ic;
    hceii_(x.data(), &c.n, &c.p, ic.data(), &c.ng, &c.ns, v.data(), &c.nd, d.data());
    EXPECT_EQ(x, x_before);
    EXPECT_EQ(ic, ic_before);
    EXPECT_EQ(d, d_before);
  }
}

// Labels that are not a partition numbered by first appearance (0, negative, above ng or n, a
// label skipped or first met out of order) are refused before anything is read or written:
// they used to send rows to heads at a caller-controlled offset before x or ic. Arrays at their
// exact lengths, so that a stray access also shows under AddressSanitizer.
TEST(WardLimits, LabelsNotNumberedByFirstAppearanceLeaveEveryArrayUntouched) {
  struct LabelCase {
    const char* name;
    std::vector<int> ic;
    int ng;
  };
  const LabelCase cases[] = {
      {"zero_label", {1, 2, 0, 3, 1}, 3},
      {"negative_label", {1, 2, -4, 3, 1}, 3},
      {"far_negative_label", {1, 2, -2000000000, 3, 1}, 3},
      {"label_above_ng", {1, 2, 3, 4, 1}, 3},
      {"label_above_n", {1, 2, 3, 9, 1}, 3},
      {"huge_label", {1, 2, 3, 2147483647, 1}, 3},
      {"first_label_not_one", {2, 1, 3, 1, 2}, 3},
      {"label_skipped", {1, 3, 2, 3, 1}, 3},
      {"label_missing", {1, 2, 2, 1, 1}, 3},
      {"first_member_out_of_order", {1, 2, 4, 3, 1}, 4},
  };
  for (const LabelCase& c : cases) {
    for (int p : {1, 2}) {
      SCOPED_TRACE(std::string(c.name) + " p " + std::to_string(p));
      const int n = int(c.ic.size()), ns = c.ng - 1, nd = 10;
      std::vector<double> x(std::size_t(n * p));
      for (std::size_t k = 0; k < x.size(); ++k) x[k] = double(k * k % 7);
      std::vector<int> ic = c.ic;
      std::vector<double> d(std::size_t(nd), 42.0), v(std::size_t(p), 7.0);
      const std::vector<double> x_before = x, d_before = d;
      if (p == 1) {
        hc1e_(x.data(), &n, ic.data(), &c.ng, &ns, &nd, d.data());
      } else {
        hceii_(x.data(), &n, &p, ic.data(), &c.ng, &ns, v.data(), &nd, d.data());
      }
      EXPECT_EQ(x, x_before);
      EXPECT_EQ(ic, c.ic);
      EXPECT_EQ(d, d_before);
    }
  }
}

// More merges than the partition allows is a full hierarchy, not a fault.
TEST(WardLimits, TooManyMergesBuildTheFullHierarchy) {
  const Problem problem = make_problem(9, 1, 0, 50, 0, 0, 3);
  const int n = problem.n, ng = 9, full = 8, asked = 12, nd = 36;
  std::vector<double> x = problem.x, d(nd);
  std::vector<int> ic = problem.labels;
  hc1e_(x.data(), &n, ic.data(), &ng, &asked, &nd, d.data());
  const Output expected = run_entry_point(problem, full);
  for (int m = 0; m < full; ++m) {
    EXPECT_EQ(x[std::size_t(m)], expected.smaller[std::size_t(m)]);
    EXPECT_EQ(double(ic[std::size_t(m)]), expected.larger[std::size_t(m)]);
    EXPECT_EQ(d[std::size_t(m)], expected.costs[std::size_t(m)]);
  }
}

}  // namespace
}  // namespace zelvar::agglomeration
