// The fast selection (cached row minima) against the plain scan, the reference: on many seeded
// inputs both must produce the same merge sequence and the same costs, bit for bit. The inputs
// are built to make the selection hard: integer data with many exact ties, identical
// observations (costs exactly 0), initial partitions with multi-member groups, observations at
// NaN or infinity (NaN costs, which are never selected), partial hierarchies and roomy d.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "agglomeration/merge_triangle.h"
#include "agglomeration/ward.h"
#include "support/data.h"

namespace zelvar::agglomeration {
namespace {

enum class Values { SmallIntegers, Copies, Clustered, WithNaN, WithInfinity };

struct SelectionCase {
  const char* name;
  int n_from, n_to, p;
  Values values;
  int value_range;   // SmallIntegers: values 0 .. range; Copies: distinct points
  bool partition;    // labels drawn into about n / 3 groups instead of singletons
  bool partial;      // ns drawn below ng - 1
  int extra_length;  // nd beyond its minimum
  int seeds;
};
const SelectionCase kSelectionCases[] = {
    {"integer_ties_univariate", 20, 90, 1, Values::SmallIntegers, 5, false, false, 0, 40},
    {"integer_ties_bivariate", 20, 90, 2, Values::SmallIntegers, 3, false, false, 0, 40},
    {"integer_ties_four_variables", 30, 120, 4, Values::SmallIntegers, 2, false, false, 0, 30},
    {"identical_observations", 20, 80, 2, Values::Copies, 6, false, false, 0, 30},
    {"identical_univariate", 20, 80, 1, Values::Copies, 4, false, false, 0, 30},
    {"partition_integer", 30, 120, 2, Values::SmallIntegers, 4, true, false, 0, 30},
    {"partition_copies", 30, 100, 3, Values::Copies, 5, true, false, 0, 20},
    {"clustered", 20, 150, 3, Values::Clustered, 0, false, false, 0, 20},
    {"clustered_partition", 40, 150, 2, Values::Clustered, 0, true, false, 0, 20},
    {"nan_observations", 20, 90, 2, Values::WithNaN, 3, false, false, 0, 30},
    {"nan_univariate_partition", 30, 90, 1, Values::WithNaN, 4, true, false, 0, 20},
    {"infinite_observations", 20, 90, 2, Values::WithInfinity, 3, false, false, 0, 20},
    {"partial_hierarchy", 30, 120, 2, Values::SmallIntegers, 3, false, true, 0, 30},
    {"roomy_d", 20, 90, 2, Values::SmallIntegers, 3, false, false, 500, 20},
    {"large_many_ties", 500, 700, 3, Values::SmallIntegers, 3, false, false, 0, 3},
    // A triangle above kHugePageMinimumBytes: its pages are handed back before the fill.
    {"huge_page_triangle", 1500, 1600, 2, Values::SmallIntegers, 4, false, false, 0, 1},
};
void PrintTo(const SelectionCase& c, std::ostream* os) { *os << c.name; }

struct Input {
  int n = 0, p = 0, groups = 0, merges = 0;
  Index length = 0;
  std::vector<double> x;
  std::vector<int> labels;
};

Input make_input(const SelectionCase& c, std::uint64_t seed) {
  std::mt19937_64 engine(seed);
  auto uniform = [&](int from, int to) {
    return std::uniform_int_distribution<int>(from, to)(engine);
  };
  Input in;
  in.n = uniform(c.n_from, c.n_to);
  in.p = c.p;
  const std::size_t n = static_cast<std::size_t>(in.n);
  in.x.assign(n * static_cast<std::size_t>(in.p), 0.0);
  if (c.values == Values::Clustered) {
    in.x = testing::clustered_data(in.n, in.p, 3, seed, 5.0, 2.0).x;
  } else if (c.values == Values::Copies) {
    // A few distinct integer points far apart, each observation a copy of one of them.
    std::vector<double> points(static_cast<std::size_t>(c.value_range * in.p));
    for (double& v : points) v = double(uniform(-1000, 1000));
    for (std::size_t k = 0; k < n; ++k) {
      const int which = uniform(0, c.value_range - 1);
      for (int t = 0; t < in.p; ++t)
        in.x[k + n * std::size_t(t)] = points[std::size_t(which * in.p + t)];
    }
  } else {
    for (double& v : in.x) v = double(uniform(0, c.value_range));
  }
  if (c.values == Values::WithNaN || c.values == Values::WithInfinity) {
    const double special = c.values == Values::WithNaN ? std::numeric_limits<double>::quiet_NaN()
                                                       : std::numeric_limits<double>::infinity();
    for (int count = uniform(1, 3); count > 0; --count)
      in.x[std::size_t(uniform(0, in.n - 1)) + n * std::size_t(uniform(0, in.p - 1))] = special;
  }
  in.labels.assign(n, 0);
  if (c.partition) {
    const int target = std::max(3, in.n / 3);
    int next = 1;
    for (std::size_t k = 0; k < n; ++k) {
      const bool open = next <= target && (k == 0 || uniform(0, 2) == 0);
      in.labels[k] = open ? next++ : uniform(1, next - 1);
    }
    in.groups = next - 1;
  } else {
    for (std::size_t k = 0; k < n; ++k) in.labels[k] = int(k) + 1;
    in.groups = in.n;
  }
  in.merges = c.partial ? uniform(1, in.groups - 1) : in.groups - 1;
  in.length = std::max<Index>(triangle_size(in.groups), 3 * Index(in.merges)) + c.extra_length;
  return in;
}

struct Result {
  std::vector<double> smaller, larger, costs;
};
Result run(const Input& in, Selection method) {
  std::vector<double> x = in.x, d(static_cast<std::size_t>(in.length));
  std::vector<int> labels = in.labels;
  const PairLayout layout = in.p == 1 ? PairLayout::ValuesAndLabels : PairLayout::TwoColumns;
  ward::agglomerate(MatrixView<double>{x.data(), in.n, in.p, in.n},
                    VectorView<int>{labels.data(), in.n}, in.groups, in.merges,
                    VectorView<double>{d.data(), in.length}, layout, method);
  Result r;
  for (int m = 0; m < in.merges; ++m) {
    r.smaller.push_back(x[std::size_t(m)]);
    r.larger.push_back(in.p == 1 ? double(labels[std::size_t(m)]) : x[std::size_t(m + in.n)]);
    r.costs.push_back(d[std::size_t(m)]);
  }
  return r;
}

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), sizeof(double) * a.size()) == 0;
}

class FastSelection : public ::testing::TestWithParam<SelectionCase> {};
TEST_P(FastSelection, ReproducesThePlainScanExactly) {
  const SelectionCase& c = GetParam();
  int exercised = 0;
  for (int seed = 1; seed <= c.seeds; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const Input in = make_input(c, std::uint64_t(seed) * 7919 + 17);
    const Result reference = run(in, Selection::PlainScan);
    const Result fast = run(in, Selection::RowMinima);
    ASSERT_TRUE(same_bits(fast.smaller, reference.smaller)) << "smaller labels differ";
    ASSERT_TRUE(same_bits(fast.larger, reference.larger)) << "larger labels differ";
    ASSERT_TRUE(same_bits(fast.costs, reference.costs)) << "costs differ";
    const Index start = first_cached_merge(in.length, in.groups, in.merges, 3);
    // Selections after merge `start` come from the cache; count inputs where most do.
    if (start >= 1 && 2 * start < in.merges) ++exercised;
  }
  // Otherwise the comparison would say nothing about the cache.
  EXPECT_GE(exercised, c.seeds * 3 / 4);
}
INSTANTIATE_TEST_SUITE_P(Table, FastSelection, ::testing::ValuesIn(kSelectionCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zelvar::agglomeration

namespace zelvar::agglomeration {
namespace {

// The fill for single observations works on whole columns, several entries at a time; it must
// give the pairwise fill's triangle and selection bit for bit, ties and NaN included. Sizes up
// to a few lane widths plus a remainder.
TEST(SingletonFill, MatchesThePairwiseFillBitForBit) {
  for (int n : {2, 3, 9, 17, 40, 101}) {
    for (int p : {1, 2, 5}) {
      for (int kind = 0; kind < 3; ++kind) {
        SCOPED_TRACE("n " + std::to_string(n) + " p " + std::to_string(p) + " kind " +
                     std::to_string(kind));
        std::vector<double> x = testing::uniform_values(static_cast<std::size_t>(n * p), -3.0, 3.0,
                                                        std::uint64_t(n * 31 + p));
        if (kind >= 1)
          for (double& v : x) v = std::round(v);  // many exact ties
        if (kind == 2)
          x[static_cast<std::size_t>(n / 2)] = std::numeric_limits<double>::quiet_NaN();
        const std::vector<int> sizes(static_cast<std::size_t>(n), 1);
        const Index length = triangle_size(n);
        std::vector<double> pairwise(static_cast<std::size_t>(length)), whole = pairwise;
        const MatrixView<const double> data{x.data(), n, p, n};
        const Candidate a = ward::fill_from_scaled_sums(
            data, VectorView<const int>{sizes.data(), n}, PackedTriangle{pairwise.data(), n});
        const Candidate b = ward::fill_from_observations(data, PackedTriangle{whole.data(), n});
        ASSERT_TRUE(same_bits(pairwise, whole));
        EXPECT_EQ(a.pair.lower, b.pair.lower);
        EXPECT_EQ(a.pair.higher, b.pair.higher);
        EXPECT_TRUE(same_bits({a.cost}, {b.cost}));
      }
    }
  }
}

}  // namespace
}  // namespace zelvar::agglomeration
