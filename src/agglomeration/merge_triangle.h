// The merge triangle: what every triangle-based hc routine does the same way.
//
// Map. An agglomeration starts from a partition of n observations into ng groups numbered by
// first appearance and merges, ns times, the two current groups whose union is cheapest under
// its criterion. The pieces here, in the order a routine uses them:
//
//   numbered_by_first_appearance   the labels of ic checked before anything uses them
//   bring_heads_to_front     rows 0 .. ng-1 of x become the first members of groups 1 .. ng
//   (the criterion's set-up: group statistics into the caller's arrays, e.g. ward.h)
//   back_with_huge_pages     the triangle's room in d traded for 2 MiB pages before the fill
//   fill_triangle            every pair's cost into the packed triangle, first pair selected
//   MergeFrame               the merge loop's bookkeeping inside d: the merge (the last slot
//                            moves into the absorbed one as exchange_slots moves it, the merged
//                            slot's costs are rewritten), merge records and the selection of the
//                            next pair (plain scan or cached row minima)
//   write_merges             slots of the records translated into labels, pairs and costs
//                            written in the routine's output layout
//
// agglomerate.h strings these together into the one loop of every triangle-based routine, a
// criterion (ward.h, spherical.h, vvv.h) supplying its set-up, pair cost, merge update and
// record layout.
//
// Slots are 0-based here: slot k is the group whose head row is row k; labels (1-based) appear
// only in ic on entry and in the written pairs. Merge records keep the host's 1-based slot
// numbers as doubles, as the records are part of d.
//
// Storage inside d (length nd): the packed triangle of the g current slots at the front, entry
// (a, b), a > b, at a (a - 1) / 2 + b, rows in increasing order, so it shrinks from its end when g
// drops; merge records of `record_width` numbers grow downwards from the end. The cached row
// minima of the fast selection live in room the routine lends, or in the gap between the two
// once it is wide enough.
//
// Cost: set-up O(n p); the fill O(ng^2) criterion evaluations; per merge O(g) bookkeeping for the
// cost update and, with cached row minima, O(g) for the selection plus a rescan of every row
// whose cached minimum got worse, instead of the plain scan's O(g^2). Nothing is allocated.
// What bounds the time of a large hierarchy is the walk down a column of the triangle (entries
// (k, i), k > i, and the same for the slot that is refilled): each entry lies on its own cache
// line and, in 4 KiB pages, on its own page, so every entry costs an address translation that
// misses the TLB. In 2 MiB pages those walks run about twice as fast, which is why the routines
// hand the triangle's room to back_with_huge_pages before they fill it.
#ifndef ZELVAR_AGGLOMERATION_MERGE_TRIANGLE_H
#define ZELVAR_AGGLOMERATION_MERGE_TRIANGLE_H

#include <cassert>
#include <cstdint>
#include <cstring>
#include <limits>

#include "frame/constants.h"
#include "frame/view.h"
#include "kernels/last_minimum.h"

namespace zelvar::agglomeration {

/// Rows ahead at which column walks through the triangle request their entries. The requests
/// go to the second-level cache (prefetch locality 2): it tracks many more outstanding misses
/// than the first level, which is what a walk of one cache line per entry needs, and the entry
/// is loaded from there a few rows later.
inline constexpr Index kColumnLookahead = 32;

/// Asks for the cache line of `address` ahead of a write, into the second-level cache. Only a
/// hint: results never depend on it, and compilers without the builtin skip it.
inline void request_for_write(const void* address) noexcept {
#if defined(__GNUC__) || defined(__clang__)
  __builtin_prefetch(address, 1, 2);
#else
  static_cast<void>(address);
#endif
}

// The selection rule of every scan over costs (kernels/last_minimum.h).
using kernels::last_minimum_of;
using kernels::LastMinimum;

/// Two current slots, 0-based, lower < higher.
struct SlotPair {
  Index lower = 0;
  Index higher = 1;
};

/// A selected merge: its slots and its cost.
struct Candidate {
  SlotPair pair;
  double cost = 0.0;
};

/// Number of entries of the triangle of `slots` slots: slots (slots - 1) / 2.
constexpr Index triangle_size(Index slots) { return slots * (slots - 1) / 2; }
/// Position of the entry of slots higher > lower: higher (higher - 1) / 2 + lower.
constexpr Index triangle_position(Index higher, Index lower) {
  return triangle_size(higher) + lower;
}

/// The pair stored at `position`, found by walking the storage order (0,1), (0,2), (1,2),
/// (0,3), ... row by row from position 0. Cost O(sqrt(position)).
SlotPair pair_at(Index position) noexcept;

/// The packed dissimilarity triangle of slots() slots: a non-owning view of its
/// triangle_size(slots()) entries. Entry (higher, lower) is the cost of merging the two slots.
class PackedTriangle {
 public:
  PackedTriangle(double* first, Index slots) : data_(first), slots_(slots) {}

  double& operator()(Index higher, Index lower) const {
    assert(0 <= lower && lower < higher && higher < slots_);
    return data_[triangle_position(higher, lower)];
  }
  /// Row `higher`: its costs against slots 0 .. higher - 1, contiguous.
  VectorView<double> row(Index higher) const {
    assert(0 <= higher && higher < slots_);
    return {data_ + triangle_size(higher), higher, 1};
  }
  Index slots() const { return slots_; }
  Index size() const { return triangle_size(slots_); }
  double* data() const { return data_; }

 private:
  double* data_;
  Index slots_;
};

/// A walk down one column of the triangle: the entries (k, column) for k = first, first + 1,
/// ..., end - 1, with first > column. Entry (k, column) lies k further along d than entry
/// (k - 1, column), so each is on its own cache line (and page, for long rows), at strides no
/// hardware prefetcher follows: the walk requests every entry kColumnLookahead rows before it
/// reaches it, and the misses of consecutive rows overlap. Every column walk of the frame goes
/// through this one.
class ColumnWalk {
 public:
  ColumnWalk(double* triangle, Index column, Index first, Index end) noexcept
      : entry_(triangle + triangle_position(first, column)),
        row_(first),
        end_(end),
        ahead_(entry_),
        row_ahead_(first) {
    for (Index q = 0; q < kColumnLookahead && row_ahead_ < end_; ++q) ahead_ += row_ahead_++;
  }
  bool done() const { return row_ >= end_; }
  /// The row k of the current entry (k, column).
  Index row() const { return row_; }
  double& entry() const { return *entry_; }
  /// Requests the entry kColumnLookahead rows below the current one; call once per row, before
  /// the current entry is used.
  void request_ahead() noexcept {
    if (row_ahead_ < end_) {
      request_for_write(ahead_);
      ahead_ += row_ahead_++;
    }
  }
  void advance() noexcept { entry_ += row_++; }

 private:
  double* entry_;
  Index row_, end_;
  double* ahead_;
  Index row_ahead_;
};

/// Row `lower` (its `lower` entries) exchanged with the first `lower` entries of row `higher`,
/// one BLAS swap: the part of exchange_slots for the slots k < lower.
void swap_row_starts(PackedTriangle triangle, Index lower, Index higher) noexcept;

/// Lets slots lower < higher trade places within the leading higher + 1 slots: for every slot
/// k < higher other than `lower` the entries of the pairs (lower, k) and (higher, k) are
/// exchanged: for k < lower the first `lower` entries of the two rows (one BLAS swap), for
/// lower < k < higher the entries (k, lower) and (higher, k). The entry of the pair (lower,
/// higher) and every entry of a slot above `higher` stay where they are.
/// [in,out] triangle  at least higher + 1 slots
/// Cost O(higher). Values are moved, never compared, so NaN entries move like any other.
void exchange_slots(PackedTriangle triangle, Index lower, Index higher) noexcept;

/// The part of exchange_slots for lower < k < higher: entries (k, lower) and (higher, k)
/// exchanged, and on_column_entry(k, value) called after each with the value that entry
/// (k, lower) holds from now on (void(Index, double)).
template <class ColumnEntry>
void exchange_columns(PackedTriangle triangle, Index lower, Index higher,
                      ColumnEntry&& on_column_entry) noexcept {
  double* const row = triangle.data() + triangle_size(higher);
  for (ColumnWalk walk(triangle.data(), lower, lower + 1, higher); !walk.done(); walk.advance()) {
    walk.request_ahead();
    const Index k = walk.row();
    const double moved = row[k];
    row[k] = walk.entry();
    walk.entry() = moved;
    on_column_entry(k, moved);
  }
}

/// Triangles smaller than this are left in the pages they have: the second-level TLB of current
/// x86-64 cores maps 6 to 8 MiB in 4 KiB pages, so below that the column walks hardly miss it.
inline constexpr Index kHugePageMinimumBytes = Index(8) << 20;

/// Asks the kernel to back the room of d that the fill is about to overwrite with transparent
/// huge pages: the whole aligned 2 MiB pages inside values[0 .. count - 1] are advised
/// MADV_HUGEPAGE and, if that was accepted, dropped (MADV_DONTNEED), so that the fill's first
/// touch maps them afresh as 2 MiB pages. Callers such as R hand d over already written in
/// 4 KiB pages, where advice alone would change nothing until the kernel's background collapse.
/// Only values inside the range are affected: dropped private pages read as zero, shared or
/// file-backed ones as their backing holds them, so the range must be entirely overwritten
/// before it is read. The caller's memory stays allocated throughout (no peak beyond its own
/// size), and a refused advice (no transparent huge pages, locked or special mappings) leaves
/// everything as it was. Ranges below kHugePageMinimumBytes are left alone; errno is preserved.
/// Cost: one or two system calls; the fill then faults in 2 MiB pages, zeroed by the kernel.
void back_with_huge_pages(double* values, Index count) noexcept;

/// Brings one member of every group to the front (the first set-up step). Labels in ic are numbered
/// by first appearance. If ic(k) = k + 1 already holds for k = 1 .. ng - 1 nothing moves.
/// Otherwise, from the first k with ic(k) != k + 1 on, every observation whose label is new moves,
/// with its row of x and its label, to the next front position (row exchange by BLAS, stride of x).
/// Afterwards ic(k) = k + 1 for k < ng and every later observation carries a label at most its
/// own position.
/// [in,out] x       n by p data; rows permuted
/// [in,out] labels  n labels 1 .. groups; permuted with the rows
/// [in]     groups  ng, 2 <= ng <= n
/// Cost O(n p). Labels that break the numbering leave an unspecified order, no fault.
void bring_heads_to_front(MatrixView<double> x, VectorView<int> labels, Index groups) noexcept;

/// True when labels[0 .. n - 1] partition the observations into `groups` groups numbered by
/// first appearance: labels[0] = 1, every label lies in 1 .. groups and exceeds the largest
/// label before it by at most one, and the largest is `groups` (so every label occurs). This is
/// what every set-up step takes for granted: a label outside it would send an observation's
/// row to a head that does not exist. Read only; O(n).
bool numbered_by_first_appearance(VectorView<const int> labels, Index groups) noexcept;

/// Fills the triangle of triangle.slots() slots in storage order (for higher = 1 .. g - 1, lower
/// = 0 .. higher - 1) with cost(lower, higher) and selects the last pair whose cost is <= the
/// best so far, starting from `initial_best`. Because the comparison is `<=`, the last of equal
/// costs wins; a NaN cost never does, and neither does a cost above initial_best. Each time a
/// pair becomes the best so far, on_selected(lower, higher) is called right after its cost, so
/// a criterion can keep what it computed for that pair (void(Index, Index)).
/// When no cost qualifies (every cost NaN or above initial_best) the pair (0, 1) is returned
/// with its own stored cost, the choice the merge loop's selection makes in that situation.
/// Cost: triangle.size() calls of `cost`.
template <class Cost, class Selected>
Candidate fill_triangle(PackedTriangle triangle, double initial_best, Cost&& cost,
                        Selected&& on_selected) noexcept {
  Candidate best{SlotPair{0, 1}, initial_best};
  bool found = false;
  double* entry = triangle.data();
  for (Index higher = 1; higher < triangle.slots(); ++higher) {
    for (Index lower = 0; lower < higher; ++lower) {
      const double w = cost(lower, higher);
      *entry++ = w;
      if (w <= best.cost) {
        best = Candidate{SlotPair{lower, higher}, w};
        found = true;
        on_selected(lower, higher);
      }
    }
  }
  if (!found && triangle.slots() >= 2) best.cost = triangle(1, 0);
  return best;
}
template <class Cost>
Candidate fill_triangle(PackedTriangle triangle, double initial_best, Cost&& cost) noexcept {
  return fill_triangle(triangle, initial_best, cost, [](Index, Index) {});
}

/// Last minimum of the triangle in storage order, as the merge loop selects the next pair: start
/// from entry 0 with the pair (0, 1) and move to every later entry that is <= the best so far.
/// Among equal costs the last wins; NaN entries are never chosen, and a NaN at entry 0 keeps the
/// pair (0, 1) whatever follows. -0.0 and 0.0 count as equal.
/// [in] triangle  at least 2 slots
/// Cost O(g^2) comparisons plus O(g) to translate the position into its pair.
Candidate last_minimum(PackedTriangle triangle) noexcept;

/// How the merge loop selects the next pair; both give the same pair and cost at every stage.
enum class Selection {
  PlainScan,  // last_minimum over the whole triangle at every merge: the reference
  RowMinima,  // cached last minimum of every triangle row, kept up to date through the merges
};

/// The first merge after which the cached row minima have their room: the smallest m,
/// 1 <= m < ns, with ng - m >= 3 and (ng - m) (ng - m - 1) / 2 + c(ng - m) <= nd - width (m + 1),
/// where c(g) is the part of the cache for g slots that does not fit into the routine's lent
/// room and goes right behind the triangle (values g doubles, positions (g + 1) / 2 doubles of
/// 32-bit integers; a lent room of 1.5 ng doubles holds both, one of ng the values), so that it
/// is clear of the records up to the next one. 0 when there is no such m (every selection is a
/// plain scan).
Index first_cached_merge(Index length, Index groups, Index merges, Index record_width,
                         Index lent_room = 0) noexcept;

/// The merge records, `width` numbers each, growing downwards from the end of d: record m
/// (1-based) has its cost at d(nd - width (m - 1)), the lower slot at d(nd - width m + 2) and the
/// higher slot at d(nd - width m + 1) (1-based positions; slots as 1-based numbers). With width
/// 3 this is cost, i, j from the top; wider records keep further numbers between the cost and i.
class MergeRecords {
 public:
  MergeRecords(VectorView<double> d, Index width) : d_(d), width_(width) {}

  /// Position (0-based) of the cost of record m; the record spans [top - width + 1, top].
  Index top(Index merge) const { return d_.size() - 1 - width_ * (merge - 1); }
  void write(Index merge, double cost, SlotPair pair) const {
    const Index t = top(merge);
    d_[t] = cost;
    d_[t - width_ + 2] = double(to_label(pair.lower));
    d_[t - width_ + 1] = double(to_label(pair.higher));
  }
  double cost(Index merge) const { return d_[top(merge)]; }
  SlotPair pair(Index merge) const {
    const Index t = top(merge);
    return {to_slot(Label(d_[t - width_ + 2])), to_slot(Label(d_[t - width_ + 1]))};
  }
  Index width() const { return width_; }

 private:
  VectorView<double> d_;
  Index width_;
};

/// The merge loop's state inside d: the current slot count, the triangle, the records and the
/// selection of the next pair. One merge of slots i < j, after the routine has moved its own
/// per-slot statistics (ic, rows of x) from the last slot into slot j, goes
///
///   merge(i, j, f)          the last slot's triangle entries move into slot j (exchange_slots),
///                           g := g - 1, and the costs of slot i against every other slot are
///                           rewritten by f
///   append_record(c, pair)  the merge's record
///   select_next()           the next pair: the last minimum of the triangle
///
/// Cached row minima (Selection::RowMinima): for every row a of the triangle, the last position
/// of its smallest non-NaN entry and that entry's value (NaN and position -1 when the row holds
/// only NaN). The last minimum of the whole triangle is then the last row whose cached value is
/// <= the best so far, starting from row 1 (entry 0): rows are in storage order, and within the
/// chosen row the cached position is its last minimum. A merge changes only row i, row j (the
/// moved group), entry (k, i) of every row k > i and, when a group moved into j, entry (k, j)
/// of every row k > j: each such change refreshes its row in O(1) from the cached minimum, on
/// the walk that makes it, and a row is rescanned only when its cached minimum got worse.
/// The cache holds C values (doubles) and C positions (32-bit integers, two to a double), C the
/// slot count when it is placed. A routine with room of its own to spare (the Ward routines:
/// the data rows, once the triangle is filled) lends it; what does not fit there goes right
/// after the triangle of the C slots left, from first_cached_merge on (merge 1 when the lent
/// room holds everything, else merge 1 or 2 for nd at its minimum); before, the plain scan runs.
/// When the records growing from the end of d are about to reach the part in d, it moves down
/// to the end of the triangle, which has shrunk by g - 1 entries per merge against the records'
/// record_width. With records of 3 that always fits; if it ever did not (wider records, the
/// last few merges), the plain scan would take over for the rest of the hierarchy.
class MergeFrame {
 public:
  /// [in,out] d             nd doubles; the triangle of `groups` slots filled at the front
  /// [in]     groups        ng >= 2;  merges  ns, 1 <= ns <= ng - 1
  /// [in]     record_width  numbers per merge record, at most 5 (3, or 5 for the V routine)
  /// [work]   cache_room    optional: doubles of the routine's own that are free for the whole
  ///                        merge loop; the cache keeps there what fits (see first_cached_merge)
  /// Requires nd >= ng (ng - 1) / 2 and room for ns records below the shrinking triangle.
  MergeFrame(VectorView<double> d, Index groups, Index merges, Index record_width, Selection method,
             VectorView<double> cache_room = {}) noexcept;

  Index slots() const { return slots_; }
  PackedTriangle triangle() const { return {d_.data(), slots_}; }
  MergeRecords records() const { return records_; }
  Index merges_recorded() const { return merges_recorded_; }

  /// Merges slot j into slot i < j in the triangle: when j is not the last slot, the last
  /// slot's entries move into slot j as exchange_slots(j, last) moves them; g := g - 1; then
  /// every entry of slot i is rewritten, entry (i, k) for k < i and entry (k, i) for k > i:
  ///   entry := new_cost(k, entry, absorbed_k)
  /// where absorbed_k is the cost between the group that was in slot j and the group now in
  /// slot k (the removed row after the exchange). The values are those of these steps done one
  /// after the other; with cached row minima the exchange and the rewrite share one walk down
  /// the rows below i, and the rows touched are refreshed on the way.
  /// [in] new_cost  double(Index k, double current_entry, double absorbed_cost), called for
  ///                k = 0 .. i - 1, then k = i + 1 .. g - 1 (g after the merge), in this order
  template <class NewCost>
  void merge(Index i, Index j, NewCost&& new_cost) noexcept;

  /// Writes the next merge record (cost, i, j).
  void append_record(double cost, SlotPair pair) noexcept {
    ++merges_recorded_;
    records_.write(merges_recorded_, cost, pair);
  }

  /// The next pair: the last minimum of the current triangle (see last_minimum); with two slots
  /// left, the pair (0, 1) at cost d(1).
  Candidate select_next() noexcept;

 private:
  double& cached_value(Index row) const { return values_[row]; }
  Index cached_position(Index row) const {
    std::int32_t position;
    std::memcpy(&position, positions_ + 4 * row, sizeof position);
    return position;
  }
  void set_cached_position(Index row, Index position) noexcept {
    const std::int32_t value = static_cast<std::int32_t>(position);
    std::memcpy(positions_ + 4 * row, &value, sizeof value);
  }
  // Doubles of the cache for `slots` rows that live in d, behind the triangle.
  Index cache_in_d(Index slots) const {
    return (values_lent_ ? 0 : slots) + (positions_lent_ ? 0 : (slots + 1) / 2);
  }
  void rescan_row(Index row) noexcept;
  void store_row_minimum(Index row, LastMinimum minimum) noexcept {
    cached_value(row) = minimum.value;
    set_cached_position(row, minimum.position);
  }
  Candidate select_from_cache() const noexcept;
  void move_cache_down() noexcept;

  // Entry (row, column) has just become `value`; the row's other entries are as the cache
  // knows them. If the changed entry was the cached minimum and did not grow, it is still the
  // last minimum (later entries were larger, earlier ones lose the tie); if it grew, only a
  // rescan knows. Otherwise the entry wins if it is smaller, or equal and later.
  void note_change(Index row, Index column, double value) noexcept {
    double& best = cached_value(row);
    const Index position = cached_position(row);
    if (position == column) {
      if (value <= best) {
        best = value;
      } else {
        rescan_row(row);
      }
    } else if (position < 0 ? value == value
                            : (value < best || (value == best && column > position))) {
      best = value;
      set_cached_position(row, column);
    }
  }

  VectorView<double> d_;
  MergeRecords records_;
  Index slots_;
  Index merges_recorded_ = 0;
  Index cache_from_merge_ = 0;     // first merge after which the row minima are cached; 0: never
  VectorView<double> cache_room_;  // room lent by the routine, or empty
  bool values_lent_ = false;       // cached values in cache_room_ (else behind the triangle)
  bool positions_lent_ = false;    // cached positions in cache_room_, after the values
  double* values_ = nullptr;       // cached_value(row) = values_[row]
  unsigned char* positions_ = nullptr;  // cached_position(row): 32-bit integer number row
  Index cache_capacity_ = 0;            // rows the cache has room for
  bool cache_active_ = false;
};

template <class NewCost>
void MergeFrame::merge(Index i, Index j, NewCost&& new_cost) noexcept {
  assert(0 <= i && i < j && j < slots_);
  const Index last = slots_ - 1;
  double* const data = d_.data();
  double* const row_i = data + triangle_size(i);
  double* const row_j = data + triangle_size(j);
  double* const absorbed = data + triangle_size(last);  // the removed row, once exchanged
  const bool moved = j != last;

  if (!cache_active_) {
    if (moved) exchange_slots(PackedTriangle{data, slots_}, j, last);
    slots_ = last;
    for (Index k = 0; k < i; ++k) row_i[k] = new_cost(k, row_i[k], absorbed[k]);
    for (ColumnWalk walk(data, i, i + 1, slots_); !walk.done(); walk.advance()) {
      walk.request_ahead();
      walk.entry() = new_cost(walk.row(), walk.entry(), absorbed[walk.row()]);
    }
    return;
  }

  // Row j receives the removed row's first j entries, and its last minimum is found on the way.
  if (moved) {
    LastMinimum row_minimum;
    for (Index k = 0; k < j; ++k) {
      const double incoming = absorbed[k];
      absorbed[k] = row_j[k];
      row_j[k] = incoming;
      row_minimum.offer(k, incoming);
    }
    store_row_minimum(j, row_minimum);
  }
  slots_ = last;
  LastMinimum row_minimum;
  for (Index k = 0; k < i; ++k) {
    row_i[k] = new_cost(k, row_i[k], absorbed[k]);
    row_minimum.offer(k, row_i[k]);
  }
  if (i >= 1) store_row_minimum(i, row_minimum);

  // One walk down the rows below i: entry (k, i) is rewritten, and below j entry (k, j) first
  // trades with entry (last, k) as exchange_slots does. Both columns are walked side by side,
  // so the misses of both overlap.
  ColumnWalk walk_i(data, i, i + 1, slots_);
  for (; !walk_i.done() && walk_i.row() <= j; walk_i.advance()) {
    walk_i.request_ahead();
    const Index k = walk_i.row();
    const double value = new_cost(k, walk_i.entry(), absorbed[k]);
    walk_i.entry() = value;
    note_change(k, i, value);
  }
  if (walk_i.done()) return;
  for (ColumnWalk walk_j(data, j, j + 1, slots_); !walk_j.done();
       walk_i.advance(), walk_j.advance()) {
    walk_i.request_ahead();
    walk_j.request_ahead();
    const Index k = walk_j.row();
    const double incoming = absorbed[k];
    absorbed[k] = walk_j.entry();
    walk_j.entry() = incoming;
    note_change(k, j, incoming);
    const double value = new_cost(k, walk_i.entry(), absorbed[k]);
    walk_i.entry() = value;
    note_change(k, i, value);
  }
}

/// Where a routine writes its merge pairs.
enum class PairLayout {
  TwoColumns,       // x(m, 1) the smaller label, x(m, 2) the larger (multivariate routines)
  ValuesAndLabels,  // x(m) the smaller label, ic(m) the larger (univariate routines)
};

/// One merge only (ns = 1): the pair's slots are its labels; pair into x (and ic), d(1) := cost.
void write_single_merge(PairLayout layout, Candidate merge, MatrixView<double> x,
                        VectorView<int> labels, VectorView<double> d) noexcept;

/// A merge as the output reports it: the smaller and the larger label.
struct LabelPair {
  Label smaller, larger;
};

/// Step `merge` (1-based) of the translation of slots into labels, for merges made in order:
/// with labels[k] the label of the group in slot k (k + 1 for the ng initial slots before merge
/// 1), the pair of slots (i, j) joins the labels a = labels[i] and b = labels[j]; then labels[i]
/// := min(a, b) (a union carries the smaller label) and labels[j] := the label of the last slot
/// before the merge, groups - merge, whose group moved into j.
LabelPair translate_merge(VectorView<int> labels, Index groups, Index merge,
                          SlotPair pair) noexcept;

/// Translates the slots of the ns records into labels and writes pairs and costs.
/// Labels start as ic(k) := k + 1 for the ng initial slots; merge m of slots (i, j) reports
/// (min(a, b), max(a, b)) for a = ic(i), b = ic(j), then ic(i) := min(a, b) and ic(j) := the label
/// of the last slot before the merge, which moved into j. Costs end in d(1 .. ns) in merge order:
/// TwoColumns collects them at d(nd), d(nd - 1), ..., ValuesAndLabels collects cost and larger
/// label alternately from d(nd) down, copies the labels into ic(1 .. ns) and compacts the costs;
/// a final pass exchanges d(1 + t) and d(nd - t), t < ns. Every position written lies in the part
/// the records occupied or has been read already.
/// [in]     records  ns records; [in] groups ng; [in] merges ns
/// [out]    x        pairs as doubles holding whole numbers (rows 0 .. ns - 1)
/// [in,out] labels   ng entries of work; ValuesAndLabels: larger labels in ic(1 .. ns)
/// [in,out] d        the whole of d; costs in d(1 .. ns), the rest scratch
/// Cost O(ng + ns).
void write_merges(PairLayout layout, MergeRecords records, Index groups, Index merges,
                  MatrixView<double> x, VectorView<int> labels, VectorView<double> d) noexcept;

}  // namespace zelvar::agglomeration

#endif  // ZELVAR_AGGLOMERATION_MERGE_TRIANGLE_H
