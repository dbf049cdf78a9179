// Ward agglomeration: the equal-volume spherical model EII (hceii_) and its univariate
// counterpart E (hc1e_).
//
// The cost of merging two groups is the increase of the total within-group sum of squares,
// n_a n_b / (n_a + n_b) |mean_a - mean_b|^2. It is computed from the scaled group sums once for
// the initial triangle and afterwards updated without the data by the Lance-Williams recurrence.
// Everything else (checks, selection, records, output) is the skeleton of agglomerate.h.
#ifndef ZELVAR_AGGLOMERATION_WARD_H
#define ZELVAR_AGGLOMERATION_WARD_H

#include "agglomeration/agglomerate.h"
#include "agglomeration/merge_triangle.h"
#include "frame/view.h"

namespace zelvar::agglomeration::ward {

/// Ward cost of merging slots i and j from their scaled sums r_k = sqrt(n_k) mean_k:
/// |sqrt(n_j/s) r_i - sqrt(n_i/s) r_j|^2 with s = n_i + n_j, which is n_i n_j / s times the
/// squared distance of the means. Evaluated as the BLAS sequence copy, scale, axpy, dot would in
/// plain arithmetic: v_t := c_i r_i,t, v_t := v_t + (-c_j) r_j,t, w := (((0 + v_0^2) + v_1^2) ...),
/// without the calls, since the initial triangle evaluates this ng (ng - 1) / 2 times.
/// [in] scaled_sums    rows are slots, columns variables (a view of x, leading dimension n)
/// [in] coefficient_i  sqrt(n_j / s), taken of the quotient;  coefficient_j  sqrt(n_i / s)
/// Cost O(variables); a NaN in either row gives a NaN cost.
inline double cost(MatrixView<const double> scaled_sums, Index i, Index j, double coefficient_i,
                   double coefficient_j) noexcept {
  const double* row_i = scaled_sums.data() + i;
  const double* row_j = scaled_sums.data() + j;
  const Index stride = scaled_sums.leading_dimension();
  double w = 0.0;
  for (Index t = 0; t < scaled_sums.cols(); ++t) {
    double v = coefficient_i * row_i[t * stride];
    v = v + (-coefficient_j) * row_j[t * stride];
    w = w + v * v;
  }
  return w;
}

/// Lance-Williams update of the cost between the union of slots i and j and a third group k:
/// ((n_k + n_i) d_ik + (n_k + n_j) d_jk - n_k c_ij) / (n_k + n_i + n_j), in this order, with
/// n_i + n_j formed as an integer first. Exact for Ward: it equals the cost of the union
/// computed from the data, up to rounding.
inline double updated_cost(Index size_k, Index size_i, Index size_j, Index size_union,
                           double cost_ik, double cost_jk, double cost_ij) noexcept {
  return (double(size_k + size_i) * cost_ik + double(size_k + size_j) * cost_jk -
          double(size_k) * cost_ij) /
         double(size_k + size_union);
}

/// The initial triangle from the scaled sums and sizes: every pair's cost in
/// storage order, with coefficients sqrt(n_j / s) and sqrt(n_i / s), and the first pair selected
/// as fill_triangle does (the last cost <= the best so far, from BIG; NaN never).
/// [in]  scaled_sums  rows 0 .. g - 1 hold r_k;  sizes  g sizes n_k
/// [out] triangle     g slots, every entry written
/// Cost O(g^2 p).
Candidate fill_from_scaled_sums(MatrixView<const double> scaled_sums, VectorView<const int> sizes,
                                PackedTriangle triangle) noexcept;

/// The same triangle when every group is a single observation (g = n, every size 1): row by row,
/// each row variable by variable over contiguous columns of the data, several entries at a time.
/// Every entry goes through the operations of `cost` in its order with both coefficients
/// sqrt(1/2), lane by lane in IEEE arithmetic, so the triangle and the selected pair are those
/// of fill_from_scaled_sums bit for bit; only the speed differs.
/// [in]  data      g by p observations;  [out] triangle  g slots
/// Cost O(g^2 p).
Candidate fill_from_observations(MatrixView<const double> data, PackedTriangle triangle) noexcept;

/// Accumulates every group into its head row (the Ward set-up, after bring_heads_to_front): for
/// each observation k in order, a head (label k + 1) starts a group of size 1; any other member
/// of the group with head l, whose size so far is m, scales row l by sqrt(m / (m + 1)) and adds
/// sqrt(1 / (m + 1)) times row k (BLAS scal then axpy), ic(k) := 0, ic(l) := m + 1.
/// Afterwards row l holds r_l = sqrt(n_l) mean_l and ic(l) = n_l for every head l < ng.
/// [in,out] x      n by p; head rows become scaled group sums, other rows stay as they were
/// [in,out] labels n entries: labels on entry; on exit sizes for heads and 0 for other members
/// Cost O(n p). NaN data propagate into their group's sum.
void accumulate_scaled_sums(MatrixView<double> x, VectorView<int> labels) noexcept;

/// The Ward criterion for agglomerate<Criterion> (agglomerate.h): its set-up is
/// accumulate_scaled_sums (row k := r_k, ic(k) := n_k, ic being the sizes from then on), its
/// fill the triangle of Ward costs (fill_from_observations when every group is one observation),
/// its merge update the Lance-Williams recurrence, its records the three-number ones. It lends
/// the data rows, unread after the fill, to the row-minima cache.
class Criterion {
 public:
  static constexpr Index kRecordWidth = 3;
  static constexpr Index required_length(Index groups, Index merges) {
    return triangle_and_records(groups, merges);
  }

  Criterion(MatrixView<double> x, VectorView<int> labels) noexcept;
  bool accepts(MatrixView<const double>) const noexcept { return true; }
  void set_up(MatrixView<double> x, VectorView<int> labels, Index groups) noexcept;
  Candidate fill(PackedTriangle triangle) const noexcept;
  VectorView<double> cache_room() const noexcept;
  /// ic(i) := n_i + n_j, the absorbed slot marked -i, the last slot's size into slot j.
  void merge_slots(Candidate merge, Index last) noexcept;
  double merged_cost(Index k, double cost_ik, double cost_jk) const noexcept {
    return updated_cost(sizes_[k], size_i_, size_j_, size_union_, cost_ik, cost_jk, merged_cost_);
  }
  void complete_record(VectorView<double>, Index) const noexcept {}
  void prepare_next(Candidate) const noexcept {}

 private:
  MatrixView<double> x_;
  VectorView<int> sizes_;  // ic(k) = n_k for the current slots, once set up
  Index size_i_ = 0, size_j_ = 0, size_union_ = 0;
  double merged_cost_ = 0.0;
};

/// Ward agglomeration of the data x from the partition in ic: agglomerate<Criterion> with the
/// Ward criterion (arguments, limits and result as there).
/// Cost O(ng^2 p) for the triangle, then O(g) per merge with RowMinima (O(g^2) with PlainScan).
bool agglomerate(MatrixView<double> x, VectorView<int> labels, Index groups, Index merges,
                 VectorView<double> d, PairLayout layout, Selection method,
                 Checkpoint* checkpoint = nullptr) noexcept;

}  // namespace zelvar::agglomeration::ward

#endif  // ZELVAR_AGGLOMERATION_WARD_H
