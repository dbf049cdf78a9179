#include "agglomeration/merge_triangle.h"

#include <sys/mman.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>

#include "frame/blas.h"

namespace zelvar::agglomeration {

void back_with_huge_pages(double* values, Index count) noexcept {
#if defined(__linux__) && defined(MADV_HUGEPAGE) && defined(MADV_DONTNEED)
  if (count < kHugePageMinimumBytes / Index(sizeof(double))) return;
  constexpr std::uintptr_t kHugePage = std::uintptr_t{1} << 21;
  const auto begin = reinterpret_cast<std::uintptr_t>(values);
  const std::uintptr_t end = begin + std::uintptr_t(count) * sizeof(double);
  // Rounded inwards: the first whole huge page at or after `begin`, the last one ending at or
  // before `end`, so nothing outside the range is advised or dropped.
  const std::uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t last = end & ~(kHugePage - 1);
  if (last <= first) return;
  void* const start = reinterpret_cast<void*>(first);
  const std::size_t length = last - first;
  const int saved = errno;
  if (madvise(start, length, MADV_HUGEPAGE) == 0) madvise(start, length, MADV_DONTNEED);
  errno = saved;
#else
  (void)values;
  (void)count;
#endif
}

SlotPair pair_at(Index position) noexcept {
  Index higher = 1;
  while (position >= higher) {
    position -= higher;
    ++higher;
  }
  return {position, higher};
}

void exchange_slots(PackedTriangle triangle, Index lower, Index higher) noexcept {
  assert(0 <= lower && lower < higher && higher < triangle.slots());
  if (lower > 0) swap_row_starts(triangle, lower, higher);
  exchange_columns(triangle, lower, higher, [](Index, double) {});
}

void swap_row_starts(PackedTriangle triangle, Index lower, Index higher) noexcept {
  blas::swap(triangle.row(lower), triangle.row(higher).segment(0, lower));
}

bool numbered_by_first_appearance(VectorView<const int> labels, Index groups) noexcept {
  Index largest = 0;
  for (Index k = 0; k < labels.size(); ++k) {
    const Index label = labels[k];
    if (label < 1 || label > groups || label > largest + 1) return false;
    if (label > largest) largest = label;
  }
  return largest == groups;
}

void bring_heads_to_front(MatrixView<double> x, VectorView<int> labels, Index groups) noexcept {
  const Index observations = labels.size();
  Index first = 1;
  while (first < groups && labels[first] == to_label(first)) ++first;
  if (first >= groups) return;
  // Positions 0 .. filled - 1 hold the first members of groups 1 .. filled; a label above
  // `filled` is met for the first time and its observation becomes the next head.
  Index filled = first;
  for (Index l = first + 1; l < observations; ++l) {
    if (labels[l] > filled) {
      const Index k = filled++;
      if (k != l) {
        blas::swap(x.row(k), x.row(l));
        std::swap(labels[k], labels[l]);
      }
    }
  }
}

Candidate last_minimum(PackedTriangle triangle) noexcept {
  const double* entries = triangle.data();
  // A NaN at entry 0 would be the best so far for the whole scan, since nothing compares <= NaN.
  if (!(entries[0] == entries[0])) return {SlotPair{0, 1}, entries[0]};
  const LastMinimum found = last_minimum_of(entries, triangle.size());
  return {pair_at(found.position), found.value};
}

namespace {
// Where the cache of the row minima goes, from the room a routine lends: everything there when
// it holds ng values and (ng + 1) / 2 doubles of positions, the values alone when it holds ng.
struct CacheLending {
  bool values = false, positions = false;
};
CacheLending lending(Index lent_room, Index groups) {
  if (lent_room >= groups + (groups + 1) / 2) return {true, true};
  if (lent_room >= groups) return {true, false};
  return {};
}
}  // namespace

Index first_cached_merge(Index length, Index groups, Index merges, Index record_width,
                         Index lent_room) noexcept {
  const CacheLending lent = lending(lent_room, groups);
  // With two slots left no selection scans at all.
  for (Index m = 1; m < merges && groups - m >= 3; ++m) {
    const Index slots = groups - m;
    const Index in_d = (lent.values ? 0 : slots) + (lent.positions ? 0 : (slots + 1) / 2);
    if (in_d == 0 || triangle_size(slots) + in_d <= length - record_width * (m + 1)) return m;
  }
  return 0;
}

MergeFrame::MergeFrame(VectorView<double> d, Index groups, Index merges, Index record_width,
                       Selection method, VectorView<double> cache_room) noexcept
    : d_(d), records_(d, record_width), slots_(groups) {
  assert(3 <= record_width && record_width <= 5);
  if (method == Selection::RowMinima) {
    const CacheLending lent = lending(cache_room.size(), groups);
    cache_room_ = cache_room;
    values_lent_ = lent.values;
    positions_lent_ = lent.positions;
    cache_from_merge_ =
        first_cached_merge(d.size(), groups, merges, record_width, cache_room.size());
  }
}

void MergeFrame::rescan_row(Index row) noexcept {
  store_row_minimum(row, last_minimum_of(d_.data() + triangle_size(row), row));
}

Candidate MergeFrame::select_from_cache() const noexcept {
  // Row 1 is entry 0 alone, so the scan that starts from d(1) with the pair (0, 1) is the last
  // minimum over the rows' cached minima in row order, except that a NaN in row 1 is never
  // replaced, exactly as in the plain scan.
  const double first = cached_value(1);
  if (!(first == first)) return {SlotPair{0, 1}, triangle()(1, 0)};
  const LastMinimum found = last_minimum_of(&cached_value(1), slots_ - 1);
  const Index row = found.position + 1;
  const Index column = row == 1 ? 0 : cached_position(row);
  return {SlotPair{column, row}, triangle()(row, column)};
}

void MergeFrame::move_cache_down() noexcept {
  // The new place lies below the old one and is at most as long, so each part moves downwards
  // and the values never reach the old positions: memmove in this order suffices.
  double* const start = d_.data() + triangle_size(slots_);
  if (!values_lent_) {
    std::memmove(start, values_, sizeof(double) * std::size_t(slots_));
    values_ = start;
  }
  if (!positions_lent_) {
    unsigned char* const target =
        reinterpret_cast<unsigned char*>(values_lent_ ? start : start + slots_);
    std::memmove(target, positions_, sizeof(std::int32_t) * std::size_t(slots_));
    positions_ = target;
  }
  cache_capacity_ = slots_;
}

Candidate MergeFrame::select_next() noexcept {
  const PackedTriangle t = triangle();
  if (slots_ == 2) return {SlotPair{0, 1}, t(1, 0)};
  if (cache_active_ && cache_in_d(cache_capacity_) > 0) {
    // The part of the cache in d must stay clear of the next record. With L(g) = g (g - 1) / 2
    // + cache_in_d(g), the room needed behind the triangle, L(g) - L(g - 1) >= g - 1 >= 3 for
    // every g >= 4 that still selects after the next merge, so with records of 3 the end of the
    // triangle always has room.
    const Index next_records = d_.size() - records_.width() * (merges_recorded_ + 1);
    const double* const first_in_d =
        values_lent_ ? reinterpret_cast<const double*>(positions_) : values_;
    if ((first_in_d - d_.data()) + cache_in_d(cache_capacity_) > next_records) {
      if (t.size() + cache_in_d(slots_) <= next_records) {
        move_cache_down();
      } else {
        cache_active_ = false;
        cache_from_merge_ = 0;
      }
    }
  }
  if (!cache_active_ && cache_from_merge_ > 0 && merges_recorded_ >= cache_from_merge_) {
    double* behind = d_.data() + t.size();
    if (values_lent_) {
      values_ = cache_room_.data();
    } else {
      values_ = behind;
      behind += slots_;
    }
    positions_ = reinterpret_cast<unsigned char*>(
        positions_lent_ ? cache_room_.data() + cache_room_.size() - (slots_ + 1) / 2 : behind);
    cache_capacity_ = slots_;
    for (Index row = 1; row < slots_; ++row) rescan_row(row);
    cache_active_ = true;
  }
  if (cache_active_) return select_from_cache();
  return last_minimum(t);
}

void write_single_merge(PairLayout layout, Candidate merge, MatrixView<double> x,
                        VectorView<int> labels, VectorView<double> d) noexcept {
  x(0, 0) = double(to_label(merge.pair.lower));
  if (layout == PairLayout::TwoColumns) {
    x(0, 1) = double(to_label(merge.pair.higher));
  } else {
    labels[0] = to_label(merge.pair.higher);
  }
  d[0] = merge.cost;
}

LabelPair translate_merge(VectorView<int> labels, Index groups, Index merge,
                          SlotPair pair) noexcept {
  const Label a = labels[pair.lower], b = labels[pair.higher];
  if (a > b) labels[pair.lower] = b;
  // Before merge m the last slot was groups - m; its group moved into the higher slot.
  labels[pair.higher] = labels[groups - merge];
  return a < b ? LabelPair{a, b} : LabelPair{b, a};
}

void write_merges(PairLayout layout, MergeRecords records, Index groups, Index merges,
                  MatrixView<double> x, VectorView<int> labels, VectorView<double> d) noexcept {
  const Index length = d.size();
  for (Index k = 0; k < groups; ++k) labels[k] = to_label(k);
  for (Index m = 1; m <= merges; ++m) {
    const SlotPair pair = records.pair(m);
    const double cost = records.cost(m);
    const auto [smaller, larger] = translate_merge(labels, groups, m, pair);
    x(m - 1, 0) = double(smaller);
    if (layout == PairLayout::TwoColumns) {
      x(m - 1, 1) = double(larger);
      d[length - m] = cost;
    } else {
      d[length - 2 * m + 1] = cost;
      d[length - 2 * m] = double(larger);
    }
  }
  if (layout == PairLayout::ValuesAndLabels) {
    for (Index m = 1; m <= merges; ++m) labels[m - 1] = Label(d[length - 2 * m]);
    for (Index m = 1; m <= merges; ++m) d[length - m] = d[length - 2 * m + 1];
  }
  for (Index t = 0; t < merges; ++t) std::swap(d[t], d[length - 1 - t]);
}

}  // namespace zelvar::agglomeration
