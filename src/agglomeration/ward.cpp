#include "agglomeration/ward.h"

#include <cmath>
#include <utility>

#include "frame/constants.h"
#include "frame/lanes.h"

namespace zelvar::agglomeration::ward {

namespace {
constexpr Index kRecordWidth = 3;
}  // namespace

// The coefficients depend only on the two sizes, so they are recomputed only when a size
// differs from the previous pair's.
Candidate fill_from_scaled_sums(MatrixView<const double> sums, VectorView<const int> sizes,
                                PackedTriangle triangle) noexcept {
  Index higher_size = -1, lower_size = -1;
  double coefficient_lower = 0.0, coefficient_higher = 0.0;
  return fill_triangle(triangle, kBig, [&](Index lower, Index higher) {
    if (sizes[higher] != higher_size || sizes[lower] != lower_size) {
      higher_size = sizes[higher];
      lower_size = sizes[lower];
      const double total = double(lower_size + higher_size);
      coefficient_lower = std::sqrt(double(higher_size) / total);
      coefficient_higher = std::sqrt(double(lower_size) / total);
    }
    return cost(sums, lower, higher, coefficient_lower, coefficient_higher);
  });
}

// Row j is built variable by variable over contiguous columns of x, kLaneCount entries at a
// time; every entry goes through the operations of `cost` in its order, lane by lane. The
// selection then runs over the finished row.
ZELVAR_VECTOR_CLONES
Candidate fill_from_observations(MatrixView<const double> data, PackedTriangle triangle) noexcept {
  using lanes::kLaneCount;
  const double coefficient = std::sqrt(1.0 / 2.0);
  const lanes::Lanes coefficients = lanes::broadcast(coefficient);
  Candidate best{SlotPair{0, 1}, kBig};
  bool found = false;
  for (Index higher = 1; higher < triangle.slots(); ++higher) {
    double* row = triangle.row(higher).data();
    const Index whole = higher - higher % kLaneCount;
    for (Index lower = 0; lower < higher; ++lower) row[lower] = 0.0;
    for (Index t = 0; t < data.cols(); ++t) {
      const double* column = data.column(t).data();
      const double term_higher = (-coefficient) * column[higher];
      const lanes::Lanes terms = lanes::broadcast(term_higher);
      for (Index lower = 0; lower < whole; lower += kLaneCount) {
        lanes::Lanes v = coefficients * lanes::load(column + lower);
        v = v + terms;
        lanes::store(row + lower, lanes::load(row + lower) + v * v);
      }
      for (Index lower = whole; lower < higher; ++lower) {
        double v = coefficient * column[lower];
        v = v + term_higher;
        row[lower] = row[lower] + v * v;
      }
    }
    // Offering the row's entries one by one to `<= best` ends at the row's last minimum if that
    // is <= best, and changes nothing otherwise.
    const LastMinimum row_minimum = last_minimum_of(row, higher);
    if (row_minimum.position >= 0 && row_minimum.value <= best.cost) {
      best = Candidate{SlotPair{row_minimum.position, higher}, row_minimum.value};
      found = true;
    }
  }
  if (!found) best.cost = triangle(1, 0);
  return best;
}

void agglomerate(MatrixView<double> x, VectorView<int> labels, Index groups, Index merges,
                 VectorView<double> d, PairLayout layout, Selection method) noexcept {
  if (groups < 2 || merges < 1 || groups > x.rows() || labels.size() < x.rows()) return;
  if (merges > groups - 1) merges = groups - 1;
  if (d.size() < triangle_size(groups) || d.size() < kRecordWidth * merges) return;
  if (layout == PairLayout::TwoColumns && x.cols() < 2) return;

  bring_heads_to_front(x, labels, groups);
  accumulate_scaled_sums(x, labels);
  const VectorView<int> sizes = labels;  // ic(k) = n_k for the current slots from here on

  // Every entry of the triangle is written by the fill before anything reads it.
  back_with_huge_pages(d.data(), triangle_size(groups));
  const PackedTriangle initial{d.data(), groups};
  Candidate next = groups == x.rows() ? fill_from_observations(x, initial)
                                      : fill_from_scaled_sums(x, sizes, initial);
  if (merges == 1) {
    write_single_merge(layout, next, x, labels, d);
    return;
  }

  // Ward reads the data rows only to fill the triangle, so from here on x is free until the
  // pairs are written into it: room for the cached row minima when it holds 2 ng doubles.
  const VectorView<double> spare_rows = x.leading_dimension() == x.rows()
                                            ? VectorView<double>{x.data(), x.rows() * x.cols()}
                                            : VectorView<double>{};
  MergeFrame frame(d, groups, merges, kRecordWidth, method, spare_rows);
  for (Index merge = 1;; ++merge) {
    const Index i = next.pair.lower, j = next.pair.higher;
    const Index size_i = sizes[i], size_j = sizes[j], size_union = size_i + size_j;
    sizes[i] = int(size_union);
    sizes[j] = -to_label(i);  // the absorbed slot's mark; it moves to the last slot, unread
    const Index last = frame.slots() - 1;
    if (j != last) std::swap(sizes[j], sizes[last]);
    const double merged_cost = next.cost;
    frame.merge(i, j, [&](Index k, double cost_ik, double cost_jk) {
      return updated_cost(sizes[k], size_i, size_j, size_union, cost_ik, cost_jk, merged_cost);
    });
    frame.append_record(merged_cost, next.pair);

    next = frame.select_next();
    if (frame.slots() == 2 || merge + 1 == merges) break;
  }
  frame.append_record(next.cost, next.pair);
  write_merges(layout, frame.records(), groups, merges, x, labels, d);
}

}  // namespace zelvar::agglomeration::ward
