// Unconstrained-covariance agglomeration (hcvvv_) and its group term (vvvtij_, det2mc_):
// against a brute-force agglomeration that recomputes every candidate union's term from the
// raw data of its members (scatter, trace and determinant in long double), the exact cases of
// the term, the fast selection against the plain scan, the chain diagnostic through a test-only
// intpr_, and the calls outside the limits.
#include "agglomeration/vvv.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include "agglomeration/brute_force.h"
#include "agglomeration/vectors.h"
#include "frame/constants.h"
#include "frame/entry_points.h"

// The host's print, as this test program supplies it: every call is recorded, so the chain
// diagnostic can be checked and shown never to fire on valid input.
namespace {
struct PrintCall {
  std::string label;
  int label_length = 0;
  std::vector<int> values;
};
std::vector<PrintCall> g_print_calls;
}  // namespace
extern "C" void intpr_(const char* label, const int* nchar, const int* data, const int* ndata,
                       size_t label_length) {
  PrintCall call;
  call.label.assign(label, label_length);
  call.label_length = *nchar;
  call.values.assign(data, data + *ndata);
  g_print_calls.push_back(call);
}

namespace zelvar::agglomeration {
namespace {

using testing::Merges;
using testing::Problem;

// The merge records (the pair's two entries and the cost, merge by merge) of vvv::agglomerate on
// a copy of the problem with alpha 0.3 and beta 1; empty when the call refuses.
std::vector<double> merge_records(const Problem& problem, int p, int ng, int ns, Index length,
                                  Selection selection, kernels::Path path) {
  std::vector<double> x(std::size_t(problem.n * (p + 1)));
  std::copy(problem.x.begin(), problem.x.end(), x.begin());
  std::vector<int> ic = problem.labels;
  std::vector<double> d(static_cast<std::size_t>(length)), v(static_cast<std::size_t>(p)),
      u(static_cast<std::size_t>(p * p)), w = u, r = u;
  const auto ran = vvv::agglomerate(
      MatrixView<double>{x.data(), problem.n, p + 1, problem.n},
      VectorView<int>{ic.data(), problem.n}, ng, ns, 0.3, 1.0,
      vvv::Criterion::Work{VectorView<double>{v.data(), p}, MatrixView<double>{u.data(), p, p, p},
                           MatrixView<double>{w.data(), p, p, p},
                           MatrixView<double>{r.data(), p, p, p}},
      VectorView<double>{d.data(), length}, selection, path);
  std::vector<double> records;
  if (!ran) return records;
  for (int m = 0; m < ns; ++m) {
    records.push_back(x[std::size_t(m)]);
    records.push_back(x[std::size_t(m + problem.n)]);
    records.push_back(d[std::size_t(m)]);
  }
  return records;
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct VvvRun {
  Merges merges;
  std::vector<double> x;  // the whole of x after the call
  double alpha;
};
// hcvvv_ on copies, every work array at its exact length.
VvvRun run_hcvvv(const Problem& problem, int ns, double alpha, double beta) {
  const int n = problem.n, p = problem.p, ng = problem.groups();
  std::vector<double> x(std::size_t(n * (p + 1)), -5.0);
  std::copy(problem.x.begin(), problem.x.end(), x.begin());
  std::vector<int> ic = problem.labels;
  const int nd = int(std::max(ng * (ng - 1) / 2, 3 * ns));
  std::vector<double> d(static_cast<std::size_t>(nd)), v(static_cast<std::size_t>(p)),
      u(static_cast<std::size_t>(p * p)), w = u, r = u;
  hcvvv_(x.data(), &n, &p, ic.data(), &ng, &ns, &alpha, &beta, v.data(), u.data(), w.data(),
         r.data(), &nd, d.data());
  VvvRun run{{}, x, alpha};
  for (int m = 0; m < ns; ++m) {
    run.merges.smaller.push_back(int(x[std::size_t(m)]));
    run.merges.larger.push_back(int(x[std::size_t(m + n)]));
    run.merges.costs.push_back(d[std::size_t(m)]);
  }
  return run;
}

// The group term from the raw data: n log(det(W/n) + beta (alpha + tr W)/n) for n > p with
// tr W != 0, n log(beta (alpha + tr W)/n) for 1 < n <= p, n log(beta alpha / n) for tr W = 0 and
// log(alpha beta) for one observation. A singular W has det(W/n) = 0 here, where the library's
// factor may carry a diagonal entry of rounding size instead of an exact zero: the difference
// is far below the trace term.
long double vvv_term(const Problem& problem, const std::vector<int>& members, long double alpha,
                     long double beta) {
  const long double l = (long double)members.size();
  if (members.size() == 1) return std::log(alpha * beta);
  const testing::Scatter s = testing::scatter_of(problem, members);
  if (int(members.size()) <= problem.p) return l * std::log(beta * (alpha + s.trace) / l);
  if (s.trace == 0.0L) return l * std::log(beta * alpha / l);
  std::vector<long double> scaled = s.scatter;
  for (auto& v : scaled) v /= l;
  const long double det = std::max(testing::determinant(scaled, problem.p), 0.0L);
  return l * std::log(det + beta * (alpha + s.trace) / l);
}

struct BruteForceCase {
  const char* name;
  int n, p, values_from, values_to, duplicates, groups, merges;  // merges 0: ng - 1
  double alpha, beta;
  bool strict;
};
const BruteForceCase kBruteForceCases[] = {
    {"bivariate_small_range", 10, 2, 0, 3, 0, 0, 0, 0.1, 1.0, false},
    {"bivariate_with_copies", 8, 2, 0, 4, 4, 0, 0, 1.0, 1.0, false},
    {"trivariate", 11, 3, -3, 3, 0, 0, 0, 0.5, 2.0, false},
    // Groups of several members from the start: fewer than p + 1, and p or more.
    {"bivariate_partition", 16, 2, 0, 9, 0, 6, 0, 0.1, 1.0, false},
    {"four_variables_partition", 18, 4, -4, 4, 0, 5, 0, 1.0, 0.5, false},
    {"four_variables_small_groups", 14, 4, -4, 4, 2, 9, 0, 0.2, 1.0, false},
    {"partial_hierarchy", 13, 3, 0, 6, 0, 0, 5, 1.0, 1.0, false},
    // Wide ranges have no near-ties, and far-apart copies tie exactly in doubles too: the last
    // minimum in storage order must be taken.
    {"wide", 12, 2, -100000, 100000, 0, 0, 0, 1.0, 1.0, true},
    {"wide_partition", 15, 3, -100000, 100000, 0, 6, 0, 1.0, 1.0, true},
    {"wide_with_copies", 6, 2, -100000, 100000, 6, 0, 0, 1.0, 1.0, true},
    // alpha = 0 is floored at 2^-52.
    {"floored_alpha", 9, 2, 0, 20, 0, 0, 0, 0.0, 1.0, false},
};
void PrintTo(const BruteForceCase& c, std::ostream* os) { *os << c.name; }
class VvvBruteForce : public ::testing::TestWithParam<BruteForceCase> {};
TEST_P(VvvBruteForce, EveryMergeIsALeastCostPairWithItsCost) {
  const BruteForceCase& c = GetParam();
  const double alpha = c.alpha >= kAlphaFloor ? c.alpha : kAlphaFloor;
  testing::for_each_seed(c, [&](const Problem& problem, int merges) {
    g_print_calls.clear();
    const VvvRun run = run_hcvvv(problem, merges, c.alpha, c.beta);
    EXPECT_TRUE(g_print_calls.empty()) << "the chain check fired on valid input";
    EXPECT_EQ(run.alpha, alpha);
    // 1e-9 relative: each term comes from at most n + p Givens rotations and p logarithms of
    // numbers of a few orders of magnitude; their rounding is far below this.
    testing::check_against_brute_force(
        problem, run.merges,
        [&](const std::vector<int>& members) { return vvv_term(problem, members, alpha, c.beta); },
        1e-9, c.strict);
  });
}
INSTANTIATE_TEST_SUITE_P(Table, VvvBruteForce, ::testing::ValuesIn(kBruteForceCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Wide data, p at and beyond the 64 variables of the blocked kernels' lane buffers, few
// observations: most unions have at most p members (trace form), the last ones at p 64 and 65
// more (determinant form). The oracle's trace is the sum of squared deviations from the mean
// (long double), the full scatter and its determinant formed only for unions beyond p.
// Tolerance, 1e-9 relative to the terms' size: the library's trace sums at most n + p
// products of its Ward vectors (relative error a few hundred ulp at these sizes), its log
// determinant comes from a factor folded by Givens rotations, backward stable, so each of the p
// logarithms of its diagonal is off by about (n + p) eps times the scatter's condition (tens
// here): at n 80, p 65 about 1e-11 per term. A wrong variable or a lost row of the trace
// changes a cost by about 1/p of its term, eight orders above.
long double wide_term(const Problem& problem, const std::vector<int>& members, long double alpha,
                      long double beta) {
  const long double l = (long double)members.size();
  if (members.size() == 1) return std::log(alpha * beta);
  if (int(members.size()) > problem.p) return vvv_term(problem, members, alpha, beta);
  long double trace = 0.0L;
  for (int t = 0; t < problem.p; ++t) {
    long double mean = 0.0L;
    for (int k : members) mean += problem.at(k, t);
    mean /= l;
    for (int k : members) trace += (problem.at(k, t) - mean) * (problem.at(k, t) - mean);
  }
  return l * std::log(beta * (alpha + trace) / l);
}

TEST(VvvWide, EveryMergeMatchesTheBruteForceBeyondTheLaneBuffers) {
  struct Wide {
    int n, p, groups;
  };
  const Wide cases[] = {{72, 64, 0},  {72, 65, 0},  {80, 65, 24},
                        {36, 128, 0}, {20, 500, 0}, {30, 500, 8}};
  for (const Wide& c : cases) {
    for (std::uint64_t seed = 1; seed <= 2; ++seed) {
      SCOPED_TRACE("n " + std::to_string(c.n) + " p " + std::to_string(c.p) + " groups " +
                   std::to_string(c.groups) + " seed " + std::to_string(seed));
      const Problem problem = testing::make_problem(c.n, c.p, -50, 50, 0, c.groups, seed);
      g_print_calls.clear();
      const VvvRun run = run_hcvvv(problem, problem.groups() - 1, 0.3, 1.0);
      EXPECT_TRUE(g_print_calls.empty()) << "the chain check fired on valid input";
      testing::check_against_brute_force(
          problem, run.merges,
          [&](const std::vector<int>& members) { return wide_term(problem, members, 0.3L, 1.0L); },
          1e-9, false);
    }
  }
}

// All-zero observations: every scatter is exactly 0. Two singles join at 2 log(alpha beta / 2)
// - 2 log(alpha beta) = -2 log 2; a third joins as a union of 3 > p = 2 with tr W = 0, term
// 3 log(beta alpha / 3). Every merge joins the last two slots (ties, the last one wins).
TEST(VvvExamples, IdenticalObservationsUseTheTraceFreeTerm) {
  Problem problem{4, 2, std::vector<double>(8, 0.0), {1, 2, 3, 4}};
  const double alpha = 0.25, beta = 2.0;
  const VvvRun run = run_hcvvv(problem, 3, alpha, beta);
  const double ab = alpha * beta;
  // 1e-15: a handful of logarithms of numbers near 1 and their differences.
  EXPECT_NEAR(run.merges.costs[0], -2.0 * std::log(2.0), 1e-15);
  EXPECT_EQ(run.merges.smaller[0], 3);
  EXPECT_EQ(run.merges.larger[0], 4);
  EXPECT_NEAR(run.merges.costs[1],
              3.0 * std::log(ab / 3.0) - 2.0 * std::log(ab / 2.0) - std::log(ab), 1e-14);
  EXPECT_EQ(run.merges.smaller[1], 2);
  EXPECT_EQ(run.merges.larger[1], 3);
  EXPECT_NEAR(run.merges.costs[2],
              4.0 * std::log(ab / 4.0) - 3.0 * std::log(ab / 3.0) - std::log(ab), 1e-14);
}

TEST(VvvExamples, TwoGroupsFillTheSharedBlockAndFloorAlpha) {
  // Observations (0, 0) and (3, 4): tr = |x1 - x2|^2 / 2 = 12.5; T = 2 log((alpha + tr) beta / 2).
  Problem problem{2, 2, {0.0, 3.0, 0.0, 4.0}, {1, 2}};
  vvvzel_ = VvvBlock{-1.0, -1.0, -1.0};
  const VvvRun run = run_hcvvv(problem, 1, -3.0, 1.5);
  EXPECT_EQ(run.alpha, kAlphaFloor);
  EXPECT_EQ(vvvzel_.beta, 1.5);
  EXPECT_EQ(vvvzel_.alpha, kAlphaFloor);
  EXPECT_EQ(vvvzel_.single_term, std::log(kAlphaFloor * 1.5));
  const double expected =
      2.0 * std::log((kAlphaFloor + 12.5) * 1.5 / 2.0) - 2.0 * std::log(kAlphaFloor * 1.5);
  EXPECT_NEAR(run.merges.costs[0], expected, 1e-13);  // 1e-13: terms of size 70, a few roundings
  EXPECT_EQ(run.merges.smaller[0], 1);
  EXPECT_EQ(run.merges.larger[0], 2);
}

// det2mc_: log det(s^2 r'r) = 2 sum log |s r(i,i)|, -NEAR_BIG at an exact zero or s = 0, 0 for
// p = 0, and a NaN diagonal propagates (it is not <= 0).
TEST(VvvTerm, LogDeterminantOfTheScaledFactor) {
  const std::vector<double> r = {2.0, 0.0, 0.0, 7.0, -3.0, 0.0, 1.0, 5.0, 0.5};  // 3 by 3
  const int p = 3, none = 0;
  const double s = 0.5;
  EXPECT_NEAR(det2mc_(&p, r.data(), &s), 2.0 * std::log(1.0 * 1.5 * 0.25), 1e-15);
  std::vector<double> zero = r;
  zero[4] = 0.0;
  EXPECT_EQ(det2mc_(&p, zero.data(), &s), -kNearBig);
  EXPECT_NE(det2mc_(&p, zero.data(), &s), -kBig);
  const double no_scale = 0.0;
  EXPECT_EQ(det2mc_(&p, r.data(), &no_scale), -kNearBig);
  EXPECT_EQ(det2mc_(&none, r.data(), &s), 0.0);
  std::vector<double> nan = r;
  nan[0] = kNaN;
  EXPECT_TRUE(std::isnan(det2mc_(&p, nan.data(), &s)));
}

// vvvtij_ reads beta and alpha from the shared block; each branch against its formula.
TEST(VvvTerm, GroupTermBranches) {
  vvvzel_ = VvvBlock{2.0, 0.5, std::log(1.0)};
  const double a = 0.5, b = 2.0;
  const int p = 2;
  struct TermCase {
    const char* name;
    int l;
    std::vector<double> r;
    double s, t, expected;
  };
  const double diag_small[] = {0.1, 0.2}, diag_large[] = {1e200, 1e150};
  auto e_of = [](const double* diag, double s) {
    return 2.0 * (std::log(std::abs(s * diag[0])) + std::log(std::abs(s * diag[1])));
  };
  const double s5 = std::sqrt(1.0 / 5.0);
  const double e_small = e_of(diag_small, s5), e_large = e_of(diag_large, s5);
  const TermCase cases[] = {
      {"no_more_members_than_variables",
       2,
       {1, 0, 1, 1},
       std::sqrt(0.5),
       3.0,
       2.0 * std::log(b * (a + 3.0) / 2.0)},
      {"zero_trace", 5, {1, 0, 1, 1}, s5, 0.0, 5.0 * std::log(b * a / 5.0)},
      {"zero_diagonal", 5, {1, 0, 1, 0}, s5, 3.0, 5.0 * std::log(b * (a + 3.0) / 5.0)},
      {"small_determinant",
       5,
       {0.1, 0, 4, 0.2},
       s5,
       3.0,
       5.0 * std::log(std::exp(e_small) + b * (a + 3.0) / 5.0)},
      // e near 1600: exp(e) overflows, the term does not.
      {"large_determinant",
       5,
       {1e200, 0, 4, 1e150},
       s5,
       3.0,
       5.0 * (e_large + std::log1p(std::exp(-e_large) * b * (a + 3.0) / 5.0))},
  };
  for (const TermCase& c : cases) {
    SCOPED_TRACE(c.name);
    const double term = vvvtij_(&c.l, &p, c.r.data(), &c.s, &c.t);
    EXPECT_TRUE(std::isfinite(term));
    // 1e-14 relative: one or two logarithms and exponentials of the same operands.
    EXPECT_NEAR(term, c.expected, 1e-14 * std::abs(c.expected));
  }
}

// The splice of two chains on a deliberately broken chain: slot 0 (size 3, p = 2) links rows 5
// and 7, whose link should be the terminator n + 3 = 13 but is 3. The host's print receives the
// label "l .lt. n" of length 8 and the link, and the splice still links the vacated row.
TEST(VvvChains, ABrokenChainIsReportedAndTheSpliceContinues) {
  for (const int terminator : {3, 13}) {
    SCOPED_TRACE("terminator " + std::to_string(terminator));
    std::vector<int> links = {5, 1, 1, 1, 7, 1, terminator, 1, 1, 1};
    g_print_calls.clear();
    vvv::splice_chains(VectorView<int>{links.data(), 10}, 0, 3, 8, 2);
    EXPECT_EQ(links[6], 9);
    EXPECT_EQ(links[0], 5);
    EXPECT_EQ(links[4], 7);
    if (terminator < 10) {
      ASSERT_EQ(g_print_calls.size(), 1u);
      EXPECT_EQ(g_print_calls[0].label, "l .lt. n");
      EXPECT_EQ(g_print_calls[0].label_length, 8);
      EXPECT_EQ(g_print_calls[0].values, std::vector<int>{terminator});
    } else {
      EXPECT_TRUE(g_print_calls.empty());
    }
  }
  // A single observation: its chain starts at the vacated row.
  std::vector<int> links = {1, 1, 1, 1};
  vvv::splice_chains(VectorView<int>{links.data(), 4}, 1, 1, 3, 2);
  EXPECT_EQ(links[1], 4);
}

// The fast selection against the plain scan, bit for bit, on inputs full of ties.
TEST(VvvSelection, RowMinimaReproduceThePlainScanExactly) {
  int exercised = 0, runs = 0;
  for (int p : {2, 3}) {
    for (std::uint64_t seed = 1; seed <= 12; ++seed) {
      SCOPED_TRACE("p " + std::to_string(p) + " seed " + std::to_string(seed));
      const int n = 40 + int(seed * 7 % 60);
      const bool partition = seed % 3 == 0, copies = seed % 4 == 1;
      const Problem problem = testing::make_problem(n, p, 0, seed % 2 ? 2 : 5, copies ? n / 2 : 0,
                                                    partition ? n / 3 : 0, seed);
      const int ng = problem.groups(), ns = seed % 5 == 0 ? ng / 2 : ng - 1;
      const Index length = triangle_and_records(ng, ns);
      std::vector<double> outputs[2] = {
          merge_records(problem, p, ng, ns, length, Selection::PlainScan, kernels::Path::Fast),
          merge_records(problem, p, ng, ns, length, Selection::RowMinima, kernels::Path::Fast)};
      ASSERT_FALSE(outputs[0].empty());
      ASSERT_FALSE(outputs[1].empty());
      ASSERT_EQ(
          std::memcmp(outputs[0].data(), outputs[1].data(), sizeof(double) * outputs[0].size()), 0);
      const Index start = first_cached_merge(length, ng, ns, 3);
      ++runs;
      if (start >= 1 && 2 * start < ns) ++exercised;
    }
  }
  EXPECT_GE(exercised, runs * 3 / 4);  // otherwise the comparison says nothing about the cache
}

// The blocked evaluation of the merged group's unions (lanes of single observations and of
// groups, unions of at most p observations by their trace alone) against the one-union-at-a-time
// path, bit for bit: pairs and costs of whole hierarchies. Initial partitions mix single
// observations with groups of up to several times p members, and integer data give exact zeros
// and ties in the rotations. The sizes cover p at and beyond the lane limits of the kernels
// (kMaxUnionLaneVariables = 16, kMaxFoldVariables = 64); blocks end at every remainder of the lanes
// as the slot count falls through the hierarchy.
TEST(VvvBlocks, FastPathReproducesThePlainPathExactly) {
  struct Shape {
    int n, p, groups, values;
  };
  const Shape shapes[] = {{60, 2, 0, 3},   {90, 3, 30, 4},   {120, 4, 0, 50},  {140, 4, 25, 6},
                          {150, 8, 60, 9}, {160, 9, 20, 30}, {130, 12, 30, 5}, {150, 17, 40, 20},
                          {90, 17, 9, 4},  {72, 64, 0, 20},  {72, 65, 0, 20},  {80, 65, 24, 9},
                          {40, 128, 0, 5}};
  for (const Shape& shape : shapes) {
    for (std::uint64_t seed = 1; seed <= 3; ++seed) {
      SCOPED_TRACE("n " + std::to_string(shape.n) + " p " + std::to_string(shape.p) + " seed " +
                   std::to_string(seed));
      const int p = shape.p;
      const Problem problem = testing::make_problem(
          shape.n, p, -shape.values, shape.values, seed == 2 ? shape.n / 4 : 0, shape.groups, seed);
      const int ng = problem.groups(), ns = ng - 1;
      const Index length = triangle_and_records(ng, ns);
      const std::vector<double> outputs[2] = {
          merge_records(problem, p, ng, ns, length, Selection::RowMinima, kernels::Path::Plain),
          merge_records(problem, p, ng, ns, length, Selection::RowMinima, kernels::Path::Fast)};
      ASSERT_FALSE(outputs[0].empty());
      ASSERT_EQ(outputs[0].size(), outputs[1].size());
      for (std::size_t e = 0; e < outputs[0].size(); ++e)
        ASSERT_EQ(std::memcmp(&outputs[0][e], &outputs[1][e], sizeof(double)), 0)
            << "merge " << e / 3 + 1 << " entry " << e % 3 << ": " << outputs[0][e] << " against "
            << outputs[1][e];
    }
  }
}

// Outside the limits nothing is written: not x, ic, d, the work arrays, alpha or the block.
TEST(VvvLimits, CallsOutsideTheLimitsWriteNothing) {
  struct Call {
    const char* name;
    int n, p, ng, ns, nd;
    std::vector<int> ic;
  };
  const Call calls[] = {
      {"one_group", 4, 2, 1, 1, 10, {1, 1, 1, 1}},
      {"no_merges", 4, 2, 4, 0, 10, {1, 2, 3, 4}},
      {"more_groups_than_rows", 4, 2, 5, 1, 10, {1, 2, 3, 4}},
      {"d_shorter_than_triangle", 5, 2, 5, 2, 9, {1, 2, 3, 4, 5}},
      {"d_shorter_than_records", 4, 2, 4, 3, 8, {1, 2, 3, 4}},
      {"one_variable", 4, 1, 4, 3, 9, {1, 2, 3, 4}},
      {"zero_label", 4, 2, 3, 2, 9, {1, 2, 0, 3}},
      {"label_above_n", 4, 2, 3, 2, 9, {1, 2, 3, 7}},
      {"negative_label", 4, 2, 3, 2, 9, {1, -2, 2, 3}},
  };
  for (const Call& c : calls) {
    SCOPED_TRACE(c.name);
    const std::size_t cells = std::size_t(c.n * (c.p + 1)), square = std::size_t(c.p * c.p);
    std::vector<double> x(cells), d(std::size_t(c.nd), 42.0), v(std::size_t(c.p), 7.0),
        u(square, 8.0), w(square, 9.0), r(square, 10.0);
    for (std::size_t k = 0; k < cells; ++k) x[k] = double(k * k % 7);
    std::vector<int> ic = c.ic;
    double alpha = -1.0;
    const double beta = 1.0;
    vvvzel_ = VvvBlock{-7.0, -7.0, -7.0};
    const auto before = std::make_tuple(x, d, v, u, w, r);
    hcvvv_(x.data(), &c.n, &c.p, ic.data(), &c.ng, &c.ns, &alpha, &beta, v.data(), u.data(),
           w.data(), r.data(), &c.nd, d.data());
    EXPECT_TRUE(before == std::make_tuple(x, d, v, u, w, r));
    EXPECT_EQ(ic, c.ic);
    EXPECT_EQ(alpha, -1.0);
    EXPECT_EQ(vvvzel_.beta, -7.0);
    EXPECT_EQ(vvvzel_.alpha, -7.0);
    EXPECT_EQ(vvvzel_.single_term, -7.0);
  }
}

}  // namespace
}  // namespace zelvar::agglomeration
