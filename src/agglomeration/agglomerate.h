// The agglomeration skeleton: the one loop every triangle-based hc routine runs, with the
// criterion as a template parameter.
//
// agglomerate<Criterion> strings the pieces of merge_triangle.h together in this order:
//
//   checks                 sizes against the limits, labels numbered by first appearance;
//                          outside them nothing is read or written
//   heads to front         bring_heads_to_front
//   set-up                 the criterion's own: group statistics into the caller's arrays
//   page advice            back_with_huge_pages over the triangle's room
//   fill                   the criterion's pair costs into the triangle, first pair selected
//   single merge           ns = 1: the pair and its cost written, done
//   merge loop             per merge: the criterion moves its statistics (union into slot i,
//                          last slot into slot j), the frame merges the triangle while the
//                          criterion rewrites slot i's costs, the record is appended and
//                          completed, the next pair selected and handed to the criterion
//   records and output     the last record, write_merges
//
// A criterion is a class with
//
//   static constexpr Index kRecordWidth        3, or 5 (cost, two numbers of its own, i, j)
//   static Index required_length(ng, ns)      the least nd (64-bit arithmetic)
//   bool accepts(x) const                     its own limits on x (e.g. p >= 2)
//   void set_up(x, labels, ng)                after heads to front; labels hold 1 .. ng for
//                                             the heads, smaller labels for the other rows
//   Candidate fill(PackedTriangle)            the initial triangle and its last minimum
//   VectorView<double> cache_room() const     room of its own lent to the row-minima cache
//   void merge_slots(Candidate, Index last)   statistics of the pair's union into its lower
//                                             slot, of the last slot into the higher one
//   double merged_cost(k, entry, absorbed)    the union's cost against slot k, called by
//                                             MergeFrame::merge in its order (k < i, then k > i)
//   void complete_record(d, top)              numbers of its own in the record just written
//                                             (cost at d[top]); nothing for width 3
//   void prepare_next(Candidate)              the union statistics of the next pair to merge
//
// The fast selection, the page advice and the plain-scan reference belong to the frame and
// serve every criterion alike.
#ifndef ZELVAR_AGGLOMERATION_AGGLOMERATE_H
#define ZELVAR_AGGLOMERATION_AGGLOMERATE_H

#include "agglomeration/checkpoint.h"
#include "agglomeration/merge_triangle.h"
#include "frame/view.h"

namespace zelvar::agglomeration {

/// The least nd of the routines with three-number records: the triangle of ng slots and ns
/// records, max(ng (ng - 1) / 2, 3 ns), in 64-bit arithmetic (ng (ng - 1) / 2 exceeds 32 bits
/// from ng = 65537 on, while nd is a 32-bit integer).
constexpr Index triangle_and_records(Index groups, Index merges) {
  const Index triangle = triangle_size(groups), records = 3 * merges;
  return triangle > records ? triangle : records;
}

/// Runs the agglomeration of x from the partition in `labels` under `criterion`: ns merges by
/// the last minimum in storage order, output in `layout`.
/// [in,out] criterion  its statistics live in x and labels (see its class)
/// [in,out] x          n by p data, leading dimension n; out: pairs in `layout`, rest scratch
/// [in,out] labels     n labels numbered by first appearance, ng distinct; out: scratch, or
///                     (ValuesAndLabels) the larger labels in ic(1 .. ns)
/// [in]     groups     ng, 2 <= ng <= n;  merges  ns >= 1, more than ng - 1 taken as ng - 1
/// [in,out] d          nd >= Criterion::required_length(ng, ns); out: costs d(1 .. ns)
/// [in]     layout     TwoColumns (needs p >= 2) or ValuesAndLabels
/// [in]     method     RowMinima for the entry points; PlainScan is the reference selection
/// [in,out] checkpoint null for the entry points; else asked after the fill and between merges
///                     (see checkpoint.h), and on a stop the agglomeration returns true with
///                     checkpoint->stopped set and x, labels and d holding no result
/// Returns false, having read nothing but the labels and written nothing, when a limit fails
/// (ng < 2, ns < 1, ng > n, nd too small, TwoColumns with p < 2, the criterion's own) or the
/// labels are not numbered by first appearance; true once the agglomeration has run.
/// Ties: the last equal cost in storage order is merged; NaN costs are never selected.
template <class Criterion>
bool agglomerate(Criterion& criterion, MatrixView<double> x, VectorView<int> labels, Index groups,
                 Index merges, VectorView<double> d, PairLayout layout, Selection method,
                 Checkpoint* checkpoint = nullptr) noexcept {
  if (groups < 2 || merges < 1 || groups > x.rows() || labels.size() != x.rows()) return false;
  if (merges > groups - 1) merges = groups - 1;
  if (d.size() < Criterion::required_length(groups, merges)) return false;
  if (layout == PairLayout::TwoColumns && x.cols() < 2) return false;
  if (!criterion.accepts(x)) return false;
  if (!numbered_by_first_appearance(labels, groups)) return false;

  bring_heads_to_front(x, labels, groups);
  criterion.set_up(x, labels, groups);

  // Every entry of the triangle is written by the fill before anything reads it.
  back_with_huge_pages(d.data(), triangle_size(groups));
  Candidate next = criterion.fill(PackedTriangle{d.data(), groups});
  if (checkpoint != nullptr && checkpoint->ask(0, next.cost)) return true;
  if (merges == 1) {
    write_single_merge(layout, next, x, labels, d);
    return true;
  }

  MergeFrame frame(d, groups, merges, Criterion::kRecordWidth, method, criterion.cache_room());
  for (Index merge = 1;; ++merge) {
    criterion.merge_slots(next, frame.slots() - 1);
    frame.merge(next.pair.lower, next.pair.higher, [&](Index k, double entry, double absorbed) {
      return criterion.merged_cost(k, entry, absorbed);
    });
    frame.append_record(next.cost, next.pair);
    criterion.complete_record(d, frame.records().top(merge));

    next = frame.select_next();
    if (frame.slots() == 2 || merge + 1 == merges) break;
    // The merge rewrote one row and one column of the triangle: about one entry per slot.
    if (checkpoint != nullptr && checkpoint->stop_after(merge, next.cost, frame.slots()))
      return true;
    criterion.prepare_next(next);
  }
  frame.append_record(next.cost, next.pair);
  write_merges(layout, frame.records(), groups, merges, x, labels, d);
  return true;
}

}  // namespace zelvar::agglomeration

#endif  // ZELVAR_AGGLOMERATION_AGGLOMERATE_H
