// The merge triangle: triangle positions, slot exchange (also through wardsw_), the set-up
// steps, the last-minimum selection of the triangle, cached row minima against the plain scan under
// arbitrary cost updates (NaN, signed zeros, infinities, ties), and the translation of records into
// labels.
#include "agglomeration/merge_triangle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "agglomeration/agglomerate.h"
#include "agglomeration/ward.h"
#include "frame/entry_points.h"
#include "support/data.h"

namespace zelvar::agglomeration {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(TrianglePositions, StorageOrderIsRowByRow) {
  // Walk (0,1), (0,2), (1,2), (0,3), ... and count: the count is the position.
  Index position = 0;
  for (Index higher = 1; higher < 60; ++higher) {
    for (Index lower = 0; lower < higher; ++lower, ++position) {
      ASSERT_EQ(triangle_position(higher, lower), position);
      const SlotPair pair = pair_at(position);
      ASSERT_EQ(pair.lower, lower);
      ASSERT_EQ(pair.higher, higher);
    }
    ASSERT_EQ(triangle_size(higher + 1), position);
  }
}

// The largest triangle a 32-bit nd admits, ng = 65536, has 2147450880 entries, and its
// positions above ng = 46341 exceed 32 bits in the intermediate ng (ng - 1): all in 64 bits.
TEST(TrianglePositions, LargestTriangleOfA32BitLength) {
  EXPECT_EQ(triangle_size(65536), Index{2147450880});
  EXPECT_EQ(triangle_position(65535, 65534), Index{2147450879});
  const SlotPair last = pair_at(2147450879);
  EXPECT_EQ(last.lower, 65534);
  EXPECT_EQ(last.higher, 65535);
  EXPECT_EQ(triangle_and_records(46342, 1), Index{1073767311});
}

// Slot exchange against a direct permutation: every entry holds a code of its unordered pair.
// After exchanging i and j, the entry of the pair {a, b} inside the leading j + 1 slots must
// hold the code of {s(a), s(b)}, s the transposition of i and j, except that the pair {i, j}
// keeps its own entry (s maps it to itself anyway); entries of slots above j are untouched.
struct ExchangeCase {
  const char* name;
  int slots, i, j;  // 1-based, as wardsw_ takes them
};
const ExchangeCase kExchangeCases[] = {
    {"first_and_second", 6, 1, 2}, {"first_and_last", 6, 1, 6}, {"middle", 8, 3, 6},
    {"adjacent_middle", 8, 4, 5},  {"inner_block", 9, 2, 5},    {"last_two", 7, 6, 7},
    {"two_slots", 2, 1, 2},
};
void PrintTo(const ExchangeCase& c, std::ostream* os) { *os << c.name; }
class SlotExchange : public ::testing::TestWithParam<ExchangeCase> {};
TEST_P(SlotExchange, MatchesTranspositionOfTheLeadingBlock) {
  const ExchangeCase& c = GetParam();
  auto code = [](Index a, Index b) { return double(100 * std::max(a, b) + std::min(a, b)); };
  std::vector<double> d(static_cast<std::size_t>(triangle_size(c.slots)));
  for (Index a = 1; a < c.slots; ++a)
    for (Index b = 0; b < a; ++b) d[std::size_t(triangle_position(a, b))] = code(a, b);
  std::vector<double> exchanged = d;
  wardsw_(&c.i, &c.j, exchanged.data());

  const Index i = c.i - 1, j = c.j - 1;
  auto s = [&](Index a) { return a == i ? j : a == j ? i : a; };
  for (Index a = 1; a < c.slots; ++a) {
    for (Index b = 0; b < a; ++b) {
      const double expected = a <= j ? code(s(a), s(b)) : code(a, b);
      EXPECT_EQ(exchanged[std::size_t(triangle_position(a, b))], expected)
          << "pair (" << a << ", " << b << ")";
    }
  }
}
INSTANTIATE_TEST_SUITE_P(Table, SlotExchange, ::testing::ValuesIn(kExchangeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The label check against its definition, spelled out differently: every label 1 .. ng occurs,
// and the first occurrences of the labels come in increasing order of the label.
bool first_appearance_oracle(const std::vector<int>& labels, int groups) {
  std::vector<int> first(static_cast<std::size_t>(std::max(groups, 0)), -1);
  for (std::size_t k = 0; k < labels.size(); ++k) {
    if (labels[k] < 1 || labels[k] > groups) return false;
    if (first[std::size_t(labels[k] - 1)] < 0) first[std::size_t(labels[k] - 1)] = int(k);
  }
  for (int g = 0; g < groups; ++g)
    if (first[std::size_t(g)] < 0 || (g > 0 && first[std::size_t(g)] < first[std::size_t(g - 1)]))
      return false;
  return groups >= 1;
}
TEST(LabelCheck, AcceptsExactlyThePartitionsNumberedByFirstAppearance) {
  // Every labelling of 5 observations with labels -1 .. 6 and every ng from 0 to 6.
  std::vector<int> labels(5);
  int accepted = 0;
  for (int code = 0; code < 8 * 8 * 8 * 8 * 8; ++code) {
    for (int k = 0, c = code; k < 5; ++k, c /= 8) labels[std::size_t(k)] = c % 8 - 1;
    for (int groups = 0; groups <= 6; ++groups) {
      const bool expected = first_appearance_oracle(labels, groups);
      ASSERT_EQ(numbered_by_first_appearance(VectorView<const int>{labels.data(), 5}, groups),
                expected)
          << "code " << code << " groups " << groups;
      accepted += expected;
    }
  }
  EXPECT_EQ(accepted, 52);  // the Bell number B(5): set partitions of five observations
}

TEST(HeadsToFront, LabelsInOrderMoveNothing) {
  std::vector<double> x = testing::uniform_values(12, -1.0, 1.0, 5);  // 6 by 2
  std::vector<int> labels = {1, 2, 3, 1, 2, 3};
  const std::vector<double> x_before = x;
  const std::vector<int> labels_before = labels;
  bring_heads_to_front(MatrixView<double>{x.data(), 6, 2, 6}, VectorView<int>{labels.data(), 6}, 3);
  EXPECT_EQ(x, x_before);
  EXPECT_EQ(labels, labels_before);
}

// Observations keep their rows and labels together; afterwards observation k (k < ng) is the
// first member of group k + 1 and every later observation carries a label below its position.
TEST(HeadsToFront, FirstMembersLeadAndRowsTravelWithTheirLabels) {
  const std::vector<std::vector<int>> partitions = {
      {1, 1, 2, 1, 3, 2, 4, 3, 4, 1},
      {1, 2, 2, 3, 1, 4, 5, 5, 2, 6, 3, 1},
      {1, 1, 1, 1, 2},
      {1, 2, 1, 3, 1, 4, 1, 5},
  };
  for (const std::vector<int>& partition : partitions) {
    std::vector<int> labels = partition;
    const Index n = Index(labels.size());
    const int groups = *std::max_element(labels.begin(), labels.end());
    // Row k of x encodes (its original position, its label) in two columns.
    std::vector<double> x(static_cast<std::size_t>(2 * n));
    for (Index k = 0; k < n; ++k) {
      x[std::size_t(k)] = double(k);
      x[std::size_t(k + n)] = double(labels[std::size_t(k)]);
    }
    bring_heads_to_front(MatrixView<double>{x.data(), n, 2, n}, VectorView<int>{labels.data(), n},
                         groups);
    std::vector<int> seen(std::size_t(n), 0);
    for (Index k = 0; k < n; ++k) {
      const int label = labels[std::size_t(k)];
      EXPECT_EQ(x[std::size_t(k + n)], double(label)) << "row and label separated";
      const Index origin = Index(x[std::size_t(k)]);
      EXPECT_EQ(partition[std::size_t(origin)], label);
      ++seen[std::size_t(origin)];
      if (k < groups) {
        EXPECT_EQ(label, k + 1);
        // The first member: nothing before its original position carried this label.
        for (Index q = 0; q < origin; ++q) EXPECT_NE(partition[std::size_t(q)], label);
      } else {
        EXPECT_LE(label, k);
      }
    }
    for (int count : seen) EXPECT_EQ(count, 1);
  }
}

// The pages handed back before the fill: nothing outside the given range may change, whatever
// its alignment, and inside it a value is either what it was or (a dropped private page) zero.
// Below the size limit nothing changes at all. Afterwards the range holds what is written.
TEST(HugePageBacking, TouchesNothingOutsideTheRangeAndKeepsItUsable) {
  constexpr Index kHuge = Index(1) << 18;  // doubles per 2 MiB page
  const Index limit = kHugePageMinimumBytes / Index(sizeof(double));
  std::vector<double> buffer(std::size_t(limit + 4 * kHuge));
  // The first page boundary at least one value into the buffer.
  const auto address = reinterpret_cast<std::uintptr_t>(buffer.data());
  const std::uintptr_t page = std::uintptr_t(kHuge) * sizeof(double);
  const Index to_aligned =
      Index(((address + sizeof(double) + page - 1) / page * page - address) / sizeof(double));
  struct Range {
    Index offset, count;
    bool may_change;
  };
  const Range ranges[] = {
      {to_aligned, limit, true},              // exactly whole pages
      {to_aligned + 1, limit + kHuge, true},  // starts one value after a page boundary
      {to_aligned - 1, limit + 2, true},      // one value on either side of whole pages
      {to_aligned + 511, limit + kHuge - 700, true},
      {to_aligned, limit - 1, false},  // below the limit: left alone
  };
  auto pattern = [](Index k) { return double(k % 1000003) + 0.5; };
  for (const Range& r : ranges) {
    SCOPED_TRACE("offset " + std::to_string(r.offset) + " count " + std::to_string(r.count));
    ASSERT_LE(r.offset + r.count, Index(buffer.size()));
    for (Index k = 0; k < Index(buffer.size()); ++k) buffer[std::size_t(k)] = pattern(k);
    back_with_huge_pages(buffer.data() + r.offset, r.count);
    Index outside_changed = 0, inside_neither = 0, inside_changed = 0;
    for (Index k = 0; k < Index(buffer.size()); ++k) {
      const double v = buffer[std::size_t(k)];
      if (k < r.offset || k >= r.offset + r.count) {
        outside_changed += v != pattern(k);
      } else {
        inside_changed += v != pattern(k);
        inside_neither += v != pattern(k) && v != 0.0;
      }
    }
    EXPECT_EQ(outside_changed, 0);
    EXPECT_EQ(inside_neither, 0);
    if (!r.may_change) {
      EXPECT_EQ(inside_changed, 0);
    }
    for (Index k = r.offset; k < r.offset + r.count; ++k) buffer[std::size_t(k)] = -pattern(k);
    Index wrong = 0;
    for (Index k = r.offset; k < r.offset + r.count; ++k)
      wrong += buffer[std::size_t(k)] != -pattern(k);
    EXPECT_EQ(wrong, 0);
  }
}

TEST(ScaledSums, HeadsHoldRootSizeTimesMeanAndTheirSizes) {
  const Index n = 9, p = 3;
  std::vector<int> labels = {1, 2, 3, 1, 1, 3, 2, 1, 3};
  const std::vector<int> partition = labels;
  std::vector<double> x = testing::uniform_values(std::size_t(n * p), -5.0, 5.0, 11);
  const std::vector<double> data = x;
  ward::accumulate_scaled_sums(MatrixView<double>{x.data(), n, p, n},
                               VectorView<int>{labels.data(), n});
  for (int group = 1; group <= 3; ++group) {
    const Index head = group - 1;
    int size = 0;
    for (int label : partition) size += label == group;
    EXPECT_EQ(labels[std::size_t(head)], size);
    for (Index t = 0; t < p; ++t) {
      long double sum = 0.0L;
      for (Index k = 0; k < n; ++k)
        if (partition[std::size_t(k)] == group) sum += data[std::size_t(k + t * n)];
      const long double expected = sum / std::sqrt((long double)size);
      // 1e-14: each of at most 4 accumulation steps rounds a scale, a product and a sum of
      // values below 10 in magnitude.
      EXPECT_NEAR(x[std::size_t(head + t * n)], double(expected), 1e-14);
    }
  }
  for (Index k = 3; k < n; ++k) {
    EXPECT_EQ(labels[std::size_t(k)], 0);
    for (Index t = 0; t < p; ++t)
      EXPECT_EQ(x[std::size_t(k + t * n)], data[std::size_t(k + t * n)]) << "member row changed";
  }
}

// Oracle for the selection rule, stated differently from the scan: if entry 0 is NaN the pair
// (0, 1) wins; otherwise the minimum m of the non-NaN entries is found first and the answer is
// the last position holding a value equal to m.
Index expected_position(const std::vector<double>& entries) {
  if (std::isnan(entries[0])) return 0;
  double m = kInf;
  bool any = false;
  for (double v : entries)
    if (!std::isnan(v) && (!any || v < m)) m = v, any = true;
  for (Index q = Index(entries.size()) - 1; q >= 0; --q)
    if (entries[std::size_t(q)] == m) return q;
  return 0;
}

struct SelectionCase {
  const char* name;
  std::vector<double> entries;  // a full triangle in storage order
};
const SelectionCase kSelectionCases[] = {
    {"unique_minimum", {3, 1, 2, 5, 4, 6}},
    {"tie_last_wins", {2, 1, 3, 1, 4, 5}},
    {"all_equal", {7, 7, 7, 7, 7, 7, 7, 7, 7, 7}},
    {"nan_first_keeps_first_pair", {kNaN, 0, -1, -5, 2, 3}},
    {"nan_elsewhere_skipped", {4, kNaN, 1, kNaN, kNaN, 1}},
    {"signed_zeros_tie", {1, -0.0, 2, 0.0, 3, 4}},
    {"minus_zero_last", {0.0, 1, 2, 3, 4, -0.0}},
    {"infinite_first_then_finite", {kInf, kNaN, kInf, 9, kNaN, kInf}},
    {"only_infinities", {kInf, kInf, kInf}},
    {"negative_costs", {-1, -3, -2, -3, 0, -2}},
};
void PrintTo(const SelectionCase& c, std::ostream* os) { *os << c.name; }
class LastMinimumScan : public ::testing::TestWithParam<SelectionCase> {};
TEST_P(LastMinimumScan, FollowsTheScanRule) {
  const SelectionCase& c = GetParam();
  std::vector<double> entries = c.entries;
  Index slots = 2;
  while (triangle_size(slots) < Index(entries.size())) ++slots;
  ASSERT_EQ(triangle_size(slots), Index(entries.size()));
  const Candidate chosen = last_minimum(PackedTriangle{entries.data(), slots});
  const Index position = expected_position(c.entries);
  EXPECT_EQ(triangle_position(chosen.pair.higher, chosen.pair.lower), position);
  EXPECT_TRUE(same_bits(chosen.cost, c.entries[std::size_t(position)]));
}
INSTANTIATE_TEST_SUITE_P(Table, LastMinimumScan, ::testing::ValuesIn(kSelectionCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Cached row minima (and the walk that fuses the exchange with the rewrite) against the plain
// scan under arbitrary updates. Two frames run the same merges on two copies of d, each
// selecting by its own method; the merged slot's new costs are drawn from a small pool full of
// ties, signed zeros, infinities and NaN, or taken from the current or the absorbed entry. At
// every stage the two selections must agree bit for bit and the two triangles must stay
// identical (the cache lives outside them). The merged pair is the plain scan's choice, as in
// an agglomeration.
struct CacheCase {
  const char* name;
  int groups, merges;
  int record_width;  // 3, or 5 with nd >= (ng - m)(ng - m - 1)/2 + 5 m for every m < ns
  int extra_length;  // nd beyond its minimum
  double nan_share;  // share of NaN among the drawn costs
  int lent = 0;      // room lent for the cache: 0 none, 1 enough for its values, 2 for all of it
};
const CacheCase kCacheCases[] = {
    {"minimal_length", 40, 39, 3, 0, 0.0},
    {"minimal_with_nan", 40, 39, 3, 0, 0.15},
    {"roomy", 30, 29, 3, 200, 0.05},
    {"partial_hierarchy", 50, 20, 3, 0, 0.1},
    {"mostly_nan", 25, 24, 3, 60, 0.8},
    {"large", 120, 119, 3, 0, 0.02},
    {"wide_records", 40, 39, 5, 0, 0.1},
    {"wide_records_small", 12, 11, 5, 0, 0.1},
    {"room_for_values", 40, 39, 3, 0, 0.1, 1},
    {"room_for_all", 40, 39, 3, 0, 0.1, 2},
    {"room_for_all_partial", 60, 30, 3, 0, 0.05, 2},
    // Records of 5 in a d this short catch up with the cache near the end, which then gives way
    // to the plain scan.
    {"cache_gives_way", 9, 8, 5, 2, 0.1},
};
void PrintTo(const CacheCase& c, std::ostream* os) { *os << c.name; }
class CachedRowMinima : public ::testing::TestWithParam<CacheCase> {};
TEST_P(CachedRowMinima, AgreeWithPlainScanAtEveryStage) {
  const CacheCase& c = GetParam();
  const double pool[] = {0.0, -0.0, 1.0, 1.0, 2.0, 0.5, 3.0, kInf, -1.0, 0.25};
  for (std::uint64_t seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 engine(seed);
    std::uniform_int_distribution<int> pick(0, 9);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    auto draw = [&] { return unit(engine) < c.nan_share ? kNaN : pool[pick(engine)]; };

    Index length = Index(c.record_width) * c.merges;
    for (Index m = 0; m < c.merges; ++m)
      length = std::max(length, triangle_size(c.groups - m) + c.record_width * m);
    length += c.extra_length;
    std::vector<double> plain_d(std::size_t(length), -7.0);
    for (Index q = 0; q < triangle_size(c.groups); ++q) plain_d[std::size_t(q)] = draw();
    std::vector<double> cached_d = plain_d;
    const Candidate first = last_minimum(PackedTriangle{plain_d.data(), c.groups});

    MergeFrame plain(VectorView<double>{plain_d.data(), length}, c.groups, c.merges, c.record_width,
                     Selection::PlainScan);
    // The room at its exact minimum, so that a cache overrunning it shows under ASan.
    const Index room_size = c.lent == 0   ? 0
                            : c.lent == 1 ? c.groups
                                          : c.groups + (c.groups + 1) / 2;
    std::vector<double> room(static_cast<std::size_t>(room_size), -9.0);
    MergeFrame cached(VectorView<double>{cached_d.data(), length}, c.groups, c.merges,
                      c.record_width, Selection::RowMinima,
                      VectorView<double>{room.data(), room_size});
    const Index cache_start =
        first_cached_merge(length, c.groups, c.merges, c.record_width, room_size);
    Candidate next = first;
    for (Index merge = 1; merge < c.merges; ++merge) {
      const SlotPair pair = next.pair;
      // The new cost of slot i against k: a fresh draw, the current entry or the absorbed
      // group's cost, so that values moved by the exchange reach the selection too.
      std::vector<double> fresh(std::size_t(plain.slots()));
      std::vector<int> source(std::size_t(plain.slots()));
      for (std::size_t k = 0; k < fresh.size(); ++k)
        fresh[k] = draw(), source[k] = pick(engine) % 3;
      auto new_cost = [&](Index k, double current, double absorbed) {
        const int from = source[std::size_t(k)];
        return from == 0 ? fresh[std::size_t(k)] : from == 1 ? current : absorbed;
      };
      plain.merge(pair.lower, pair.higher, new_cost);
      cached.merge(pair.lower, pair.higher, new_cost);
      plain.append_record(next.cost, pair);
      cached.append_record(next.cost, pair);
      next = plain.select_next();
      const Candidate other = cached.select_next();
      ASSERT_EQ(other.pair.lower, next.pair.lower) << "merge " << merge;
      ASSERT_EQ(other.pair.higher, next.pair.higher) << "merge " << merge;
      ASSERT_TRUE(same_bits(other.cost, next.cost)) << "merge " << merge;
      const Index size = plain.triangle().size();
      ASSERT_EQ(std::memcmp(plain_d.data(), cached_d.data(), sizeof(double) * std::size_t(size)),
                0);
      if (plain.slots() == 2) break;
    }
    // The records, written alike into both, must not have been touched by the cache.
    for (Index m = 1; m <= plain.merges_recorded(); ++m) {
      EXPECT_TRUE(same_bits(cached.records().cost(m), plain.records().cost(m))) << "record " << m;
      EXPECT_EQ(cached.records().pair(m).lower, plain.records().pair(m).lower) << "record " << m;
      EXPECT_EQ(cached.records().pair(m).higher, plain.records().pair(m).higher) << "record " << m;
    }
    // The cache must actually have served most selections for this test to say anything.
    EXPECT_GE(cache_start, 1);
    EXPECT_LE(cache_start, 6);
    if (c.lent > 0) {
      EXPECT_TRUE(std::any_of(room.begin(), room.end(), [](double v) { return v != -9.0; }))
          << "the lent room was not used";
    }
  }
}
INSTANTIATE_TEST_SUITE_P(Table, CachedRowMinima, ::testing::ValuesIn(kCacheCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The merge sequence from the description of slot movement: with four groups, the first merge
// joins slots 1 and 2, so the group labelled 4 moves into slot 2; the next merge of slots 1 and
// 2 therefore joins labels 1 and 4; then the group labelled 3 sits in slot 2.
TEST(WriteMerges, MovedGroupsAreReportedByTheirLabels) {
  for (PairLayout layout : {PairLayout::TwoColumns, PairLayout::ValuesAndLabels}) {
    const Index groups = 4, merges = 3, length = 9;
    std::vector<double> d(length, -1.0);
    MergeRecords records(VectorView<double>{d.data(), length}, 3);
    records.write(1, 10.0, SlotPair{0, 1});
    records.write(2, 20.0, SlotPair{0, 1});
    records.write(3, 30.0, SlotPair{0, 1});
    std::vector<double> x(8, 0.0);  // 4 by 2
    std::vector<int> labels(4, 0);
    write_merges(layout, records, groups, merges, MatrixView<double>{x.data(), 4, 2, 4},
                 VectorView<int>{labels.data(), 4}, VectorView<double>{d.data(), length});
    const double smaller[] = {1, 1, 1};
    const int larger[] = {2, 4, 3};
    for (Index m = 0; m < merges; ++m) {
      EXPECT_EQ(x[std::size_t(m)], smaller[m]);
      if (layout == PairLayout::TwoColumns) {
        EXPECT_EQ(x[std::size_t(m + 4)], double(larger[m]));
      } else {
        EXPECT_EQ(labels[std::size_t(m)], larger[m]);
      }
      EXPECT_EQ(d[std::size_t(m)], 10.0 * double(m + 1));
    }
  }
}

// A merge of the lower slot into a higher one whose label is smaller: the union takes the
// smaller label, and the pair is reported smaller first.
TEST(WriteMerges, UnionCarriesTheSmallerLabel) {
  const Index groups = 5, merges = 4, length = 12;
  std::vector<double> d(length, 0.0);
  MergeRecords records(VectorView<double>{d.data(), length}, 3);
  // Slots (1-based): merge 1 (2, 3): label 5 moves into slot 3. Merge 2 (3, 4): labels 5 and
  // 4 -> (4, 5), slot 3 keeps 4. Merge 3 (1, 3): labels 1 and 4. Merge 4 (1, 2): labels 1, 2.
  records.write(1, 1.0, SlotPair{1, 2});
  records.write(2, 2.0, SlotPair{2, 3});
  records.write(3, 3.0, SlotPair{0, 2});
  records.write(4, 4.0, SlotPair{0, 1});
  std::vector<double> x(10, 0.0);
  std::vector<int> labels(5, 0);
  write_merges(PairLayout::TwoColumns, records, groups, merges,
               MatrixView<double>{x.data(), 5, 2, 5}, VectorView<int>{labels.data(), 5},
               VectorView<double>{d.data(), length});
  const double expected[4][2] = {{2, 3}, {4, 5}, {1, 4}, {1, 2}};
  for (Index m = 0; m < merges; ++m) {
    EXPECT_EQ(x[std::size_t(m)], expected[m][0]);
    EXPECT_EQ(x[std::size_t(m + 5)], expected[m][1]);
    EXPECT_EQ(d[std::size_t(m)], double(m + 1));
  }
}

}  // namespace
}  // namespace zelvar::agglomeration
