/*
 * Merges groups greedily by the smallest rise in n * log((alpha + W) / n), where n is a group's
 * size and W its sum of squares about the mean. `set_up` turns each group's rows into one row
 * holding its sum divided by sqrt(n), and `fill` then prices the pairs of groups. For each merge,
 * `merge_slots` joins the pair held in `selected_`, `merged_cost` prices the union against another
 * group, and `prepare_next` readies `selected_` for the following merge. There is no separate
 * storage for group statistics: they live in freed rows of x, in the labels and, for one variable,
 * in the merge records of d.
 */
#include "agglomeration/spherical.h"

#include <cmath>
#include <utility>

#include "agglomeration/vectors.h"
#include "agglomeration/ward.h"
#include "frame/constants.h"
#include "kernels/elementary.h"

namespace zelvar::agglomeration::spherical {

// Finds the largest of triangle_size(groups - m) + 5 * m for m from 0 to merges. The expression is
// convex in m, so testing the ends 0 and merges and the inner values 1 and merges - 1 is enough.
// With g(g - 1)/2 entries for g groups, 5 groups and 2 merges give 10, 10 and, at m = 1, 6 + 5 =
// 11, so the result is 11.
Index univariate_length(Index groups, Index merges) noexcept {
  Index length = triangle_size(groups);
  if (5 * merges > length) length = 5 * merges;
  for (const Index m : {Index(1), merges - 1}) {
    if (m < 1 || m > merges - 1) continue;
    const Index needed = triangle_size(groups - m) + 5 * m;
    if (needed > length) length = needed;
  }
  return length;
}

// A single observation has W = 0 and n = 1, so its term is just log(alpha); it is computed once
// here. alpha must already be floored, as `agglomerate` does before constructing the criterion.
template <bool Univariate>
Criterion<Univariate>::Criterion(MatrixView<double> x, VectorView<int> links, VectorView<double> d,
                                 double alpha, VectorView<double> v) noexcept
    : x_(x), links_(links), d_(d), alpha_(alpha), single_term_(kernels::log(alpha)), v_(v) {}

template <bool Univariate>
typename Criterion<Univariate>::Group Criterion<Univariate>::group(Index slot) const noexcept {
  // Label 1 can mark a singleton because a larger group's storage row always lies after its own
  // slot, which makes its 1-based label at least 2.
  const Label storage = links_[slot];
  if (storage == 1) return {1, 0.0, single_term_};
  const Index q = to_slot(storage);
  if constexpr (Univariate) {
    const double scatter = x_(q, 0);
    // Storage rows at or beyond the initial group count belong to groups formed in `set_up`, whose
    // label there is the size. Rows below it were vacated by merges, and their label points into d
    // instead.
    if (q >= groups_) {
      const Index size = links_[q];
      const double n = double(size);
      return {size, scatter, n * kernels::log((alpha_ + scatter) / n)};
    }
    // A merged group: ic(q) is the 1-based position of T in its record, the size just below.
    const Index term_at = to_slot(links_[q]);
    return {Index(d_[term_at - 1]), scatter, d_[term_at]};
  } else {
    return {Index(links_[q]), x_(q, 0), x_(q, 1)};
  }
}

template <bool Univariate>
typename Criterion<Univariate>::Union Criterion<Univariate>::evaluate(
    SlotPair pair, const Group& lower, const Group& higher) noexcept {
  Union u;
  u.pair = pair;
  u.size_lower = lower.size;
  u.size_higher = higher.size;
  // The coefficients depend on the two sizes only, which repeat from one pair to the next (all
  // singletons in a fill, the merged group against groups of equal size in a recomputation).
  if (lower.size != coefficients_.size_lower || higher.size != coefficients_.size_higher) {
    // The coefficients are crossed: each row is weighted by the other group's size. Sizes 1 and 3
    // give sqrt(3/4) for the lower row and sqrt(1/4) for the higher. As rows are sums over
    // sqrt(n), the squared difference is then n1 * n2 / (n1 + n2) times the squared distance of
    // the means.
    const double sum = double(lower.size + higher.size);
    coefficients_ = {lower.size, higher.size, sum, std::sqrt(double(higher.size) / sum),
                     std::sqrt(double(lower.size) / sum)};
  }
  const double total = coefficients_.total;
  const double c_lower = coefficients_.lower, c_higher = coefficients_.higher;
  double ward;
  if constexpr (Univariate) {
    const double value = c_lower * x_(pair.lower, 0) + (-c_higher) * x_(pair.higher, 0);
    ward = value * value;
  } else {
    ward_vector(x_, pair, c_lower, c_higher, v_);
    ward = squared_length(v_);
  }
  u.scatter = ward + (lower.scatter + higher.scatter);
  u.term = total * kernels::log((alpha_ + u.scatter) / total);
  u.cost = u.term - (lower.term + higher.term);
  u.valid = true;
  return u;
}

// Expects each label to name the row of its group's first member, which must come before the
// others, since a group's state is built up in row order. Afterwards a singleton has label 1, a
// larger group's first row points to its storage row, the storage row's label is the size, and
// further members have 0.
template <bool Univariate>
void Criterion<Univariate>::set_up(MatrixView<double> x, VectorView<int> labels,
                                   Index groups) noexcept {
  groups_ = groups;
  const Index p = x.cols();
  const double half = std::sqrt(1.0 / 2.0);
  for (Index k = 0; k < labels.size(); ++k) {
    const Index l = to_slot(labels[k]);
    if (l == k) {
      labels[k] = 1;
    } else if (labels[l] == 1) {
      // The second member: its row becomes the group's storage row, holding W of the pair.
      labels[l] = to_label(k);
      labels[k] = 2;
      if constexpr (Univariate) {
        // The difference is taken before either row changes. Values 2 and 4 leave 6 / sqrt(2) in
        // the first row and W = 2 in the second.
        const double difference = (x(k, 0) - x(l, 0)) * half;
        x(l, 0) = (x(l, 0) + x(k, 0)) * half;
        x(k, 0) = difference * difference;
      } else {
        for (Index t = 0; t < p; ++t) {
          x(l, t) = half * x(l, t);
          x(k, t) = half * x(k, t);
        }
        for (Index t = 0; t < p; ++t) v_[t] = x(k, t) + (-1.0) * x(l, t);
        for (Index t = 0; t < p; ++t) x(l, t) = x(l, t) + x(k, t);
        x(k, 0) = squared_length(v_);
      }
    } else {
      // A later member adds sqrt(m / (m + 1)) times its deviation from the mean so far, squared,
      // to W, and joins the scaled sum as in the Ward set-up.
      const Index q = to_slot(labels[l]);
      const int size = labels[q];
      labels[k] = 0;
      labels[q] = size + 1;
      // Adding 9 to the pair 2 and 4 has size = 2, so keep = sqrt(2/3) and add = sqrt(1/3). The
      // increase is 24, W becomes 26, and the row becomes 15 / sqrt(3). W has to be updated first,
      // because it needs the old scaled sum.
      const double keep = std::sqrt(double(size) / double(size + 1));
      const double add = std::sqrt(1.0 / double(size + 1));
      double increase = 0.0;
      for (Index t = 0; t < p; ++t) {
        double value = keep * x(k, t);
        value = value + (-add) * x(l, t);
        increase = increase + value * value;
      }
      x(q, 0) = x(q, 0) + increase;
      for (Index t = 0; t < p; ++t) {
        double sum = keep * x(l, t);
        sum = sum + add * x(k, t);
        x(l, t) = sum;
      }
    }
  }
  if constexpr (!Univariate) {
    // Terms wait until all members are in, as size and W change with each one. They go into column
    // 1 beside W in column 0, so this form needs at least two columns.
    for (Index k = 0; k < groups; ++k) {
      if (labels[k] == 1) continue;
      const Index q = to_slot(labels[k]);
      const double n = double(labels[q]);
      x(q, 1) = n * kernels::log((alpha_ + x(q, 0)) / n);
    }
  }
}

template <bool Univariate>
Candidate Criterion<Univariate>::fill(PackedTriangle triangle) noexcept {
  // Clearing the selection matters when no cost qualifies: it then stays invalid, and
  // `merge_slots` evaluates the fallback pair itself.
  selected_ = Union{};
  if (triangle.slots() == x_.rows()) return fill_singletons(triangle);
  Index loaded = -1;
  Group higher_group;
  return fill_triangle(
      triangle, kBig,
      [&](Index lower, Index higher) {
        if (higher != loaded) {
          loaded = higher;
          higher_group = group(higher);
        }
        last_ = evaluate(SlotPair{lower, higher}, group(lower), higher_group);
        return last_.cost;
      },
      [&](Index, Index) { selected_ = last_; });
}

// Every group a single observation: the Ward parts of all pairs come from the lane-wise Ward
// fill (the operations of `evaluate` entry by entry, both coefficients sqrt(1/2)), each is then
// turned into its cost as `evaluate` does, and the selection is fill_triangle's: the last
// minimum of the costs that are <= BIG, else the pair (0, 1).
template <bool Univariate>
Candidate Criterion<Univariate>::fill_singletons(PackedTriangle triangle) noexcept {
  ward::fill_from_observations(
      MatrixView<const double>{x_.data(), triangle.slots(), x_.cols(), x_.leading_dimension()},
      triangle);
  // With alpha = 1 and a Ward part of 2, the cost is 2 * log(3/2) - 0, about 0.811.
  const double total = 2.0, singles = single_term_ + single_term_;
  double* const entries = triangle.data();
  for (Index q = 0; q < triangle.size(); ++q) {
    const double scatter = entries[q] + (0.0 + 0.0);
    entries[q] = total * kernels::log((alpha_ + scatter) / total) - singles;
  }
  const LastMinimum found = last_minimum_of(entries, triangle.size());
  // The negated comparison also sends a NaN minimum to the fallback pair.
  if (found.position < 0 || !(found.value <= kBig)) return {SlotPair{0, 1}, triangle(1, 0)};
  const SlotPair pair = pair_at(found.position);
  selected_ = evaluate(pair, group(pair.lower), group(pair.higher));
  return {pair, found.value};
}

template <bool Univariate>
void Criterion<Univariate>::merge_slots(Candidate merge, Index last) noexcept {
  const SlotPair pair = merge.pair;
  // A matching selection is reused; otherwise the pair is evaluated now, while rows i and j still
  // hold the two separate groups.
  if (!(selected_.valid && selected_.pair.lower == pair.lower &&
        selected_.pair.higher == pair.higher))
    selected_ = evaluate(pair, group(pair.lower), group(pair.higher));
  ++merges_done_;
  const Index i = pair.lower, j = pair.higher, p = x_.cols();
  const Index size = selected_.size_lower + selected_.size_higher;
  const double total = double(size);
  // Unlike in `evaluate`, each row is weighted by its own size, which turns two sums over sqrt(n)
  // into the joint sum over the square root of the joint size.
  const double coefficient_i = std::sqrt(double(selected_.size_lower) / total);
  const double coefficient_j = std::sqrt(double(selected_.size_higher) / total);
  union_row(x_, pair, coefficient_i, coefficient_j, x_.row(i));
  // The last group moves into slot j to keep the active slots contiguous. This must precede the
  // writes to row `last` below, which would destroy its data.
  if (j != last) {
    for (Index t = 0; t < p; ++t) x_(j, t) = x_(last, t);
    std::swap(links_[j], links_[last]);
  }
  // The vacated last slot's row stores the union's statistics.
  links_[i] = to_label(last);
  x_(last, 0) = selected_.scatter;
  if constexpr (Univariate) {
    const MergeRecords records(d_, kRecordWidth);
    // This is the 1-based position of the entry `complete_record` fills with the term at top - 1;
    // `group` finds the size one below it.
    links_[last] = to_label(records.top(merges_done_) - 1);
  } else {
    links_[last] = int(size);
    x_(last, 1) = selected_.term;
  }
  merged_slot_ = i;
  merged_ = Group{size, selected_.scatter, selected_.term};
  best_recomputed_ = Union{};
  best_recomputed_.cost = kBig;
}

template <bool Univariate>
void Criterion<Univariate>::complete_record(VectorView<double> d, Index top) const noexcept {
  if constexpr (Univariate) {
    d[top - 1] = merged_.term;
    d[top - 2] = double(merged_.size);
  } else {
    static_cast<void>(d);
    static_cast<void>(top);
  }
}

// Needs the state left by `merge_slots`, and ignores the two old costs. The pair is passed in slot
// order, and `<=` keeps the later of equal costs as the best.
template <bool Univariate>
double Criterion<Univariate>::merged_cost(Index k, double, double) noexcept {
  const Group other = group(k);
  const Union u = k < merged_slot_ ? evaluate(SlotPair{k, merged_slot_}, other, merged_)
                                   : evaluate(SlotPair{merged_slot_, k}, merged_, other);
  if (u.cost <= best_recomputed_.cost) best_recomputed_ = u;
  return u.cost;
}

// The triangle keeps costs only, so a winner other than the best recomputed pair has to be
// evaluated again to recover its scatter and term.
template <bool Univariate>
void Criterion<Univariate>::prepare_next(Candidate next) noexcept {
  if (best_recomputed_.valid && best_recomputed_.pair.lower == next.pair.lower &&
      best_recomputed_.pair.higher == next.pair.higher) {
    selected_ = best_recomputed_;
  } else {
    selected_ = evaluate(next.pair, group(next.pair.lower), group(next.pair.higher));
  }
}

// Returns the floored alpha, or nothing if the shared merge loop reports false.
template <bool Univariate>
std::optional<double> agglomerate(MatrixView<double> x, VectorView<int> labels, Index groups,
                                  Index merges, double alpha, VectorView<double> v,
                                  VectorView<double> d, Selection method,
                                  Checkpoint* checkpoint) noexcept {
  const double floored = floored_alpha(alpha);
  Criterion<Univariate> criterion(x, labels, d, floored, v);
  const PairLayout layout = Univariate ? PairLayout::ValuesAndLabels : PairLayout::TwoColumns;
  if (!agglomeration::agglomerate(criterion, x, labels, groups, merges, d, layout, method,
                                  checkpoint))
    return std::nullopt;
  return floored;
}

// The member definitions are in this source file, so both forms are instantiated here for callers
// elsewhere to link against.
template class Criterion<false>;
template class Criterion<true>;
template std::optional<double> agglomerate<false>(MatrixView<double>, VectorView<int>, Index, Index,
                                                  double, VectorView<double>, VectorView<double>,
                                                  Selection, Checkpoint*) noexcept;
template std::optional<double> agglomerate<true>(MatrixView<double>, VectorView<int>, Index, Index,
                                                 double, VectorView<double>, VectorView<double>,
                                                 Selection, Checkpoint*) noexcept;

}  // namespace zelvar::agglomeration::spherical
