#include "agglomeration/ward.h"

#include <cmath>
#include <utility>

#include "agglomeration/agglomerate.h"
#include "frame/blas.h"
#include "frame/constants.h"
#include "kernels/lanes.h"

namespace zelvar::agglomeration::ward {

namespace lanes = kernels::lanes;

void accumulate_scaled_sums(MatrixView<double> x, VectorView<int> labels) noexcept {
  for (Index k = 0; k < labels.size(); ++k) {
    if (labels[k] == to_label(k)) {
      labels[k] = 1;
      continue;
    }
    const Index head = to_slot(labels[k]);
    const int size = labels[head];
    labels[k] = 0;
    labels[head] = size + 1;
    // r_l := sqrt(m/(m+1)) r_l + sqrt(1/(m+1)) x_k keeps r_l = sqrt(size) mean without ever
    // forming a plain sum, whose magnitude would grow with the group.
    blas::scal(std::sqrt(double(size) / double(size + 1)), x.row(head));
    blas::axpy(std::sqrt(1.0 / double(size + 1)), x.row(k), x.row(head));
  }
}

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
// This lane loop stays here rather than in kernels/: it is the Ward pair cost itself, written a
// second time across lanes, and its bits equal those of `cost` only while the two keep the same
// operation order, which is checked most easily with both in one place.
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

Criterion::Criterion(MatrixView<double> x, VectorView<int> labels) noexcept
    : x_(x), sizes_(labels) {}

void Criterion::set_up(MatrixView<double> x, VectorView<int> labels, Index) noexcept {
  accumulate_scaled_sums(x, labels);
}

Candidate Criterion::fill(PackedTriangle triangle) const noexcept {
  return triangle.slots() == x_.rows() ? fill_from_observations(x_, triangle)
                                       : fill_from_scaled_sums(x_, sizes_, triangle);
}

// Ward reads the data rows only to fill the triangle, so from then on x is free until the pairs
// are written into it: room for the cached row minima when it holds 2 ng doubles.
VectorView<double> Criterion::cache_room() const noexcept {
  return x_.leading_dimension() == x_.rows() ? VectorView<double>{x_.data(), x_.rows() * x_.cols()}
                                             : VectorView<double>{};
}

void Criterion::merge_slots(Candidate merge, Index last) noexcept {
  const Index i = merge.pair.lower, j = merge.pair.higher;
  size_i_ = sizes_[i];
  size_j_ = sizes_[j];
  size_union_ = size_i_ + size_j_;
  merged_cost_ = merge.cost;
  sizes_[i] = int(size_union_);
  sizes_[j] = -to_label(i);  // the absorbed slot's mark; it moves to the last slot, unread
  if (j != last) std::swap(sizes_[j], sizes_[last]);
}

bool agglomerate(MatrixView<double> x, VectorView<int> labels, Index groups, Index merges,
                 VectorView<double> d, PairLayout layout, Selection method,
                 Checkpoint* checkpoint) noexcept {
  Criterion criterion(x, labels);
  return agglomeration::agglomerate(criterion, x, labels, groups, merges, d, layout, method,
                                    checkpoint);
}

}  // namespace zelvar::agglomeration::ward
