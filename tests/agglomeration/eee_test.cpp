// Common-covariance agglomeration (hceee_) and detmc2_: against a brute force that follows the
// phase rules from the raw data (the pooled scatter W/n as a long double matrix updated by each
// merge's exact rank-one term, the trace as a running value floored in the trace phase, later
// phases adding each Ward increment to it), the all-identical edge case, the output layouts
// for p = 2, 3 and 4, and the calls outside the limits.
#include "agglomeration/eee.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "agglomeration/brute_force.h"
#include "frame/constants.h"
#include "frame/entry_points.h"

namespace zelvar::agglomeration {
namespace {

using testing::Problem;

constexpr long double kFloor = 1.1102230246251565e-16L;  // 2^-53

struct EeeOutput {
  std::vector<double> log_det, trace;  // rows 1 .. ns + 1 of columns 1 and 2
  std::vector<int> smaller, larger;
  double first_combined = 0, determinant_stage = 0, log_det_total = 0, trace_total = 0;
};
EeeOutput collect(const std::vector<double>& x, int n, int p, int ns, const std::vector<int>& ia,
                  const std::vector<int>& ib, const std::vector<double>& v,
                  const std::vector<double>& u);
EeeOutput run_hceee(const Problem& problem, int ns) {
  const int n = problem.n, p = problem.p, ng = problem.groups();
  std::vector<double> x = problem.x, v(static_cast<std::size_t>(p)),
                      u(static_cast<std::size_t>(p * p)), w = u, r = u;
  std::vector<int> ic = problem.labels, ia(static_cast<std::size_t>(ns), -1), ib = ia;
  hceee_(x.data(), &n, &p, ic.data(), &ng, &ns, ia.data(), ib.data(), v.data(), u.data(), w.data(),
         r.data());
  return collect(x, n, p, ns, ia, ib, v, u);
}

// The table, labels and values of one call's outputs.
EeeOutput collect(const std::vector<double>& x, int n, int p, int ns, const std::vector<int>& ia,
                  const std::vector<int>& ib, const std::vector<double>& v,
                  const std::vector<double>& u) {
  EeeOutput out;
  for (int m = 0; m <= ns; ++m) {
    out.log_det.push_back(x[std::size_t(m)]);
    out.trace.push_back(x[std::size_t(m + n)]);
  }
  for (int m = 1; m <= ns; ++m) {
    out.smaller.push_back(p == 2 ? ia[std::size_t(m - 1)] : int(x[std::size_t(m + 2 * n)]));
    out.larger.push_back(p >= 4 ? int(x[std::size_t(m + 3 * n)]) : ib[std::size_t(m - 1)]);
  }
  out.first_combined = v[0];
  out.determinant_stage = v[1];
  out.log_det_total = u[0];
  out.trace_total = u[1];
  return out;
}

using Matrix = std::vector<long double>;  // p by p, column-major

// The brute force. It keeps the groups, W/n exactly (long double) and the running trace, and at
// every merge evaluates the phase's criterion for every candidate from these; the merged pair
// must be of least value up to `tolerance`, and the reported trace and log determinant must be
// the oracle's. Where the choice between two phases' rules depends on a value within tolerance
// of its threshold, the oracle follows the library's reported values.
void check_hceee(const Problem& problem, const EeeOutput& out, int ns, double tolerance) {
  const int n = problem.n, p = problem.p, ng = problem.groups();
  testing::Slots slots(problem);
  const std::vector<std::vector<int>>& members = slots.members;
  const std::vector<int>& slot_label = slots.label;

  // W/n and T/(n p) from the raw data.
  Matrix pooled(std::size_t(p * p), 0.0L);
  for (const auto& m : members) {
    const testing::Scatter s = testing::scatter_of(problem, m);
    for (std::size_t q = 0; q < pooled.size(); ++q) pooled[q] += s.scatter[q] / n;
  }
  std::vector<int> everyone(static_cast<std::size_t>(n));
  for (int k = 0; k < n; ++k) everyone[std::size_t(k)] = k;
  const testing::Scatter total = testing::scatter_of(problem, everyone);
  const long double trace_total = total.trace / (long double)(n * p);
  Matrix total_scaled = total.scatter;
  for (auto& v : total_scaled) v /= (long double)(n * p);
  const long double log_trace_total = std::log(trace_total + kFloor);
  EXPECT_NEAR(out.trace_total, double(trace_total), tolerance * (1 + double(trace_total)));
  const long double det_total = testing::determinant(total_scaled, p);
  if (det_total > 1e-8L * std::pow(trace_total, (long double)p)) {
    EXPECT_NEAR(out.log_det_total, double(std::log(det_total)), tolerance * 100);
  }

  auto trace_of = [&](const Matrix& m) {
    long double t = 0.0L;
    for (int a = 0; a < p; ++a) t += m[std::size_t(a + a * p)];
    return t;
  };
  auto log_det_of = [&](const Matrix& m, bool& nonsingular) {
    const long double det = testing::determinant(m, p);
    nonsingular = det > 1e-8L * std::pow(std::max(trace_of(m), 1e-300L) / p, (long double)p);
    return det > 0 ? std::log(det) : -(long double)kBig;
  };
  // The rank-one term of merging groups a and b, divided by n.
  auto merge_term = [&](const std::vector<int>& a, const std::vector<int>& b) {
    const testing::Scatter sa = testing::scatter_of(problem, a),
                           sb = testing::scatter_of(problem, b);
    const long double weight =
        (long double)a.size() * (long double)b.size() / (long double)(a.size() + b.size()) / n;
    Matrix term(std::size_t(p * p));
    for (int i = 0; i < p; ++i)
      for (int j = 0; j < p; ++j)
        term[std::size_t(i + j * p)] = weight *
                                       (sa.mean[std::size_t(i)] - sb.mean[std::size_t(i)]) *
                                       (sa.mean[std::size_t(j)] - sb.mean[std::size_t(j)]);
    return term;
  };

  int rank_count = 1 + (n - ng);
  long double trace_w = trace_of(pooled);
  EXPECT_NEAR(out.trace[0], double(trace_w), tolerance * (1 + double(trace_w)));
  bool nonsingular = false;
  if (rank_count >= p) {
    const long double ld = log_det_of(pooled, nonsingular);
    if (nonsingular) {
      EXPECT_NEAR(out.log_det[0], double(ld), tolerance * (1 + std::fabs(double(ld))));
    }
  } else {
    EXPECT_EQ(out.log_det[0], -kBig);
  }
  // 0 trace, 1 transition, 2 determinant
  int phase = rank_count < p ? 0 : (log_trace_total <= out.log_det[0] ? 2 : 1);
  for (int m = 1; m <= ns; ++m) {
    SCOPED_TRACE("merge " + std::to_string(m) + " phase " + std::to_string(phase));
    const int g = int(members.size());
    struct Candidate {
      int lower, higher;
      long double increment, value_trace, ld, combined;
      bool nonsingular;
      Matrix after;
    };
    std::vector<Candidate> candidates;
    int chosen = -1;
    for (int j = 1; j < g; ++j) {
      for (int i = 0; i < j; ++i) {
        Candidate c{i, j, 0, 0, 0, 0, false, pooled};
        const Matrix term = merge_term(members[std::size_t(i)], members[std::size_t(j)]);
        for (std::size_t q = 0; q < term.size(); ++q) c.after[q] += term[q];
        c.increment = trace_of(term);
        c.value_trace = std::max(c.increment + trace_w, kFloor);
        c.ld = log_det_of(c.after, c.nonsingular);
        const long double tr = c.increment + trace_w;
        const long double t = std::max(tr, kFloor);
        c.combined =
            tr == 0 ? -(long double)kBig : std::log(t + (c.nonsingular ? std::exp(c.ld) : 0));
        const int a = slot_label[std::size_t(i)], b = slot_label[std::size_t(j)];
        if (std::min(a, b) == out.smaller[std::size_t(m - 1)] &&
            std::max(a, b) == out.larger[std::size_t(m - 1)])
          chosen = int(candidates.size());
        candidates.push_back(c);
      }
    }
    ASSERT_GE(chosen, 0) << "reported labels are not two current groups";
    const Candidate& c = candidates[std::size_t(chosen)];
    auto least = [&](auto value) {
      long double best = std::numeric_limits<long double>::infinity();
      for (const Candidate& k : candidates) best = std::min(best, value(k));
      return best;
    };
    const bool determinant_choice = phase == 2 || (phase == 1 && out.determinant_stage == m);
    if (phase == 0) {
      const long double best = least([](const Candidate& k) { return k.value_trace; });
      ASSERT_LE(double(c.value_trace), double(best) + tolerance * (1 + double(best)));
      trace_w = c.value_trace;
      EXPECT_EQ(out.log_det[std::size_t(m)], -kBig);
    } else if (determinant_choice) {
      const long double best = least([](const Candidate& k) { return k.ld; });
      if (c.nonsingular) {
        ASSERT_LE(double(c.ld), double(best) + tolerance * (1 + std::fabs(double(best))));
      }
      if (phase == 1) {
        ASSERT_GE(double(c.ld), double(log_trace_total) - tolerance * (1 + std::fabs(double(c.ld))))
            << "a determinant choice below the threshold";
      }
      trace_w = c.increment + trace_w;
      if (c.nonsingular) {
        EXPECT_NEAR(out.log_det[std::size_t(m)], double(c.ld),
                    tolerance * (1 + std::fabs(double(c.ld))));
      }
    } else {
      const long double best = least([](const Candidate& k) { return k.combined; });
      ASSERT_LE(double(c.combined), double(best) + tolerance * (1 + std::fabs(double(best))));
      const long double best_ld = least([](const Candidate& k) { return k.ld; });
      ASSERT_LE(double(best_ld),
                double(log_trace_total) + tolerance * (1 + std::fabs(double(best_ld))))
          << "a combined choice although the determinant reached the threshold";
      // The first combined choice is this one or an earlier one.
      EXPECT_GT(out.first_combined, 0.0);
      EXPECT_LE(out.first_combined, double(m));
      trace_w = c.increment + trace_w;
      if (c.nonsingular) {
        EXPECT_NEAR(out.log_det[std::size_t(m)], double(c.ld),
                    tolerance * (1 + std::fabs(double(c.ld))));
      }
    }
    EXPECT_NEAR(out.trace[std::size_t(m)], double(trace_w), tolerance * (1 + double(trace_w)));

    pooled = c.after;
    ++rank_count;
    if (phase == 0 && rank_count >= p)
      phase = log_trace_total <= out.log_det[std::size_t(m)] ? 2 : 1;
    else if (phase == 1 && out.log_det[std::size_t(m)] >= log_trace_total)
      phase = 2;
    slots.merge(c.lower, c.higher);
  }
}

struct BruteForceCase {
  const char* name;
  int n, p, values_from, values_to, duplicates, groups, merges;  // merges 0: ng - 1
};
const BruteForceCase kBruteForceCases[] = {
    {"bivariate", 10, 2, -20, 20, 0, 0, 0},
    {"trivariate", 11, 3, -20, 20, 0, 0, 0},
    {"four_variables", 12, 4, -20, 20, 0, 0, 0},
    {"five_variables_partial", 13, 5, -20, 20, 0, 0, 8},
    {"bivariate_copies", 8, 2, -3, 3, 4, 0, 0},
    // Initial partitions: with several members per group the trace phase is short or absent.
    {"trivariate_partition", 16, 3, -20, 20, 0, 7, 0},
    {"four_variables_partition", 18, 4, -20, 20, 0, 8, 0},
    {"four_variables_small_partition", 14, 4, -20, 20, 0, 12, 0},
};
void PrintTo(const BruteForceCase& c, std::ostream* os) { *os << c.name; }
class EeeBruteForce : public ::testing::TestWithParam<BruteForceCase> {};
TEST_P(EeeBruteForce, EveryMergeFollowsThePhaseRules) {
  const BruteForceCase& c = GetParam();
  testing::for_each_seed(c, [&](const Problem& problem, int merges) {
    // 1e-9 relative: the pooled factor accumulates up to n + ng Givens rotations of numbers of
    // the size of the data; its log determinant is compared only where W/n is well conditioned.
    check_hceee(problem, run_hceee(problem, merges), merges, 1e-9);
  });
}
INSTANTIATE_TEST_SUITE_P(Table, EeeBruteForce, ::testing::ValuesIn(kBruteForceCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The library's own function with a choice of evaluation (hceee_ is the default).
EeeOutput run_with(const Problem& problem, int ns, eee::Evaluation evaluation) {
  const int n = problem.n, p = problem.p, ng = problem.groups();
  std::vector<double> x = problem.x, v(static_cast<std::size_t>(p)),
                      u(static_cast<std::size_t>(p * p)), w = u, r = u;
  std::vector<int> ic = problem.labels, ia(static_cast<std::size_t>(ns), -1), ib = ia;
  const bool done = eee::agglomerate(
      MatrixView<double>{x.data(), n, p, n}, VectorView<int>{ic.data(), n}, ng, ns,
      eee::Labels{VectorView<int>{ia.data(), ns}, VectorView<int>{ib.data(), ns}},
      eee::Work{VectorView<double>{v.data(), p}, MatrixView<double>{u.data(), p, p, p},
                MatrixView<double>{w.data(), p, p, p}, MatrixView<double>{r.data(), p, p, p}},
      evaluation);
  EXPECT_TRUE(done);
  return collect(x, n, p, ns, ia, ib, v, u);
}

void expect_same_bits(const EeeOutput& a, const EeeOutput& b) {
  EXPECT_EQ(a.smaller, b.smaller);
  EXPECT_EQ(a.larger, b.larger);
  EXPECT_EQ(a.log_det, b.log_det);
  EXPECT_EQ(a.trace, b.trace);
  EXPECT_EQ(std::make_tuple(a.first_combined, a.determinant_stage, a.log_det_total, a.trace_total),
            std::make_tuple(b.first_combined, b.determinant_stage, b.log_det_total, b.trace_total));
}

// The candidates ranked by whitened means (O(p) each) and by trial folds (O(p^2) each), and with
// slabs of one chunk of groups (8), so that the candidates of several slabs meet.
// - Slabs change no bit: each candidate's sums are the same operations wherever it lies.
// - On data without near-ties (integers plus a continuous offset) the folds give the same
//   merges, and so the same bits: the chosen pair's records come from its own trial fold in both.
//   The sets are larger than the brute force's, so that the transition phase runs long.
// - On the brute force's integer data, where distinct pairs with the same difference tie
//   exactly in value and so within rounding in both evaluations, the two may order such pairs
//   differently; both hierarchies then follow the phase rules (EeeBruteForce checks the
//   default, the folds are checked here).
TEST(EeeEvaluation, WhitenedMeansMergeAsTrialFolds) {
  const BruteForceCase continuous[] = {
      {"bivariate", 40, 2, -20, 20, 0, 0, 0},
      {"trivariate", 45, 3, -20, 20, 0, 0, 0},
      {"five_variables", 50, 5, -20, 20, 0, 0, 0},
      {"four_variables_partition", 60, 4, -20, 20, 0, 30, 0},
      {"eight_variables_partial", 64, 8, -50, 50, 0, 0, 40},
  };
  for (const BruteForceCase& c : continuous) {
    SCOPED_TRACE(c.name);
    testing::for_each_seed(c, [&](const Problem& integers, int merges) {
      Problem problem = integers;
      std::mt19937_64 engine(std::uint64_t(problem.n * 31 + problem.p));
      std::uniform_real_distribution<double> offset(0.0, 1.0);
      for (double& value : problem.x) value += offset(engine);
      const EeeOutput whitened = run_with(problem, merges, {});
      expect_same_bits(whitened, run_with(problem, merges, {true, 0}));
      expect_same_bits(whitened, run_with(problem, merges, {false, 8}));
    });
  }
  for (const BruteForceCase& c : kBruteForceCases) {
    SCOPED_TRACE(c.name);
    testing::for_each_seed(c, [&](const Problem& problem, int merges) {
      expect_same_bits(run_with(problem, merges, {}), run_with(problem, merges, {false, 8}));
      check_hceee(problem, run_with(problem, merges, {true, 0}), merges, 1e-9);
    });
  }
}

// Two evaluations that must keep every bit of their references, on the brute force's integer
// data (exact ties, so that the last-of-equals rule decides) and on wider sets:
// - the trace phase by lanes of candidates against the candidate-by-candidate scan (with twelve
//   variables the trace phase makes eleven merges; 37 and 45 rows give full lane groups, a
//   partial one, and with the partition sizes that differ from lane to lane);
// - the transition phase ranking the determinants only near the threshold against ranking them
//   at every pass.
TEST(EeeEvaluation, ShortcutsKeepTheBitsOfTheirReferences) {
  std::vector<BruteForceCase> cases(std::begin(kBruteForceCases), std::end(kBruteForceCases));
  cases.push_back({"twelve_variables_copies", 37, 12, -4, 4, 9, 0, 0});
  cases.push_back({"twelve_variables_partition", 45, 12, -4, 4, 5, 44, 0});
  cases.push_back({"six_variables_copies", 60, 6, -3, 3, 20, 0, 0});
  for (const BruteForceCase& c : cases) {
    SCOPED_TRACE(c.name);
    testing::for_each_seed(c, [&](const Problem& problem, int merges) {
      const EeeOutput fast = run_with(problem, merges, {});
      expect_same_bits(fast, run_with(problem, merges, {false, 0, true, false}));
      expect_same_bits(fast, run_with(problem, merges, {false, 0, false, true}));
    });
  }
}

// All-zero observations, each alone: every Ward vector is 0, the pooled factor stays 0 and every
// trial determinant is -BIG. Every candidate of a stage has the same value, so merge m joins the
// last two slots, labels (ng - m, ng - m + 1); the traces are 2^-53 after the first merge; the
// first transition pass (stage p) is decided by the combined value. For p = 2, 3 and 4 also the
// three output layouts.
TEST(EeeExamples, AllIdenticalObservationsJoinTheLastTwoSlots) {
  for (int p : {2, 3, 4}) {
    for (int ns : {2, 6}) {
      SCOPED_TRACE("p " + std::to_string(p) + " ns " + std::to_string(ns));
      const int n = 7;
      Problem problem{n, p, std::vector<double>(std::size_t(n * p), 0.0), {1, 2, 3, 4, 5, 6, 7}};
      const EeeOutput out = run_hceee(problem, ns);
      EXPECT_EQ(out.trace[0], 0.0);
      EXPECT_EQ(out.log_det[0], -kBig);
      for (int m = 1; m <= ns; ++m) {
        EXPECT_EQ(out.smaller[std::size_t(m - 1)], n - m);
        EXPECT_EQ(out.larger[std::size_t(m - 1)], n - m + 1);
        EXPECT_EQ(out.trace[std::size_t(m)], double(kFloor));
        EXPECT_EQ(out.log_det[std::size_t(m)], -kBig);
      }
      EXPECT_EQ(out.first_combined, ns >= p ? double(p) : 0.0);
      EXPECT_EQ(out.determinant_stage, 0.0);
      EXPECT_EQ(out.log_det_total, -kBig);
      EXPECT_EQ(out.trace_total, 0.0);
    }
  }
}

// detmc2_: 2 sum log |r(i,i)|, -BIG (not -NEAR_BIG) at an exact zero, 0 for p = 0, NaN
// propagating.
TEST(EeeDeterminant, LogDeterminantOfTheFactor) {
  const std::vector<double> r = {-2.0, 9.0, 9.0, 7.0, 0.5, 9.0, 1.0, 5.0, 3.0};
  const int p = 3, none = 0;
  EXPECT_NEAR(detmc2_(&p, r.data()), 2.0 * std::log(3.0), 1e-15);  // 1e-15: three logarithms
  std::vector<double> zero = r;
  zero[4] = 0.0;
  EXPECT_EQ(detmc2_(&p, zero.data()), -kBig);
  zero[4] = -0.0;
  EXPECT_EQ(detmc2_(&p, zero.data()), -kBig);
  EXPECT_EQ(detmc2_(&none, r.data()), 0.0);
  std::vector<double> nan = r;
  nan[8] = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(std::isnan(detmc2_(&p, nan.data())));
}

// Outside the limits nothing is written.
TEST(EeeLimits, CallsOutsideTheLimitsWriteNothing) {
  struct Call {
    const char* name;
    int n, p, ng, ns;
    std::vector<int> ic;
  };
  const Call calls[] = {
      {"one_group", 4, 3, 1, 1, {1, 1, 1, 1}},
      {"no_merges", 4, 3, 4, 0, {1, 2, 3, 4}},
      {"more_groups_than_rows", 4, 3, 5, 1, {1, 2, 3, 4}},
      {"one_variable", 4, 1, 4, 3, {1, 2, 3, 4}},
      {"zero_label", 4, 3, 3, 2, {1, 0, 2, 3}},
      {"label_above_n", 4, 3, 3, 2, {1, 2, 3, 9}},
      {"negative_label", 4, 3, 3, 2, {1, 2, -3, 3}},
  };
  for (const Call& c : calls) {
    SCOPED_TRACE(c.name);
    const std::size_t cells = std::size_t(c.n * c.p), square = std::size_t(c.p * c.p);
    std::vector<double> x(cells), v(std::size_t(c.p), 7.0), u(square, 8.0), w(square, 9.0),
        r(square, 10.0);
    for (std::size_t k = 0; k < cells; ++k) x[k] = double(k * k % 7);
    const std::size_t records = std::size_t(std::max(c.ns, 1));
    std::vector<int> ic = c.ic, ia(records, -1), ib(records, -2);
    const auto before = std::make_tuple(x, v, u, w, r, ia, ib);
    hceee_(x.data(), &c.n, &c.p, ic.data(), &c.ng, &c.ns, ia.data(), ib.data(), v.data(), u.data(),
           w.data(), r.data());
    EXPECT_TRUE(before == std::make_tuple(x, v, u, w, r, ia, ib));
    EXPECT_EQ(ic, c.ic);
  }
}

}  // namespace
}  // namespace zelvar::agglomeration
