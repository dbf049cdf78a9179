// Variable-volume spherical agglomeration: the VII model (hcvii_) and its univariate counterpart
// V (hc1v_).
//
// Every group k has its own variance. Its term of the criterion, with n_k its size and W_k its
// within-group sum of squared deviations (over all variables), is T_k = n_k log((alpha + W_k)
// / n_k); a single observation has W = 0 and T = log(alpha). A merge of groups i and j (s = n_i +
// n_j) costs T_ij - (T_i + T_j), where W_ij = |Ward vector|^2 + (W_i + W_j). The logarithm leaves
// no recurrence, so after each merge the g - 1 costs of the merged group are recomputed from
// stored statistics, O(p) and one logarithm each; all other triangle entries are reused.
//
// Where the statistics live (nothing is allocated; 1-based numbers in ic, as the host sees it):
//
//   ic(k), slot k      1 for a single observation, else the row q that stores its statistics,
//                      a row no slot uses: the second member's row for a group of the initial
//                      partition (always above ng), the vacated last slot for a merged one
//   hcvii_             x(q, 1) = W, x(q, 2) = T, ic(q) = n
//   hc1v_              x(q) = W; an initial group keeps n in ic(q), its T is recomputed as n
//                      log((alpha + W) / n), bit for bit the set-up value; a merged group keeps
//                      n and T in its five-number merge record (cost, T, n, i, j from the top),
//                      ic(q) holding the position of T in d
#ifndef ZELVAR_AGGLOMERATION_SPHERICAL_H
#define ZELVAR_AGGLOMERATION_SPHERICAL_H

#include <optional>

#include "agglomeration/agglomerate.h"
#include "agglomeration/merge_triangle.h"
#include "frame/view.h"

namespace zelvar::agglomeration::spherical {

/// The least nd of hc1v_: the triangle of ng slots and ns five-number records, and for every
/// m = 1 .. ns - 1 the triangle left after merge m beside m records, (ng - m)(ng - m - 1) / 2 +
/// 5 m, so that the shrinking triangle never overlaps the records. That sum is convex in m, so
/// its largest value is at m = 1 or m = ns - 1. 64-bit arithmetic.
Index univariate_length(Index groups, Index merges) noexcept;

/// The VII (Univariate = false, three-number records) or V (Univariate = true, five-number
/// records) criterion for agglomerate<Criterion>.
template <bool Univariate>
class Criterion {
 public:
  static constexpr Index kRecordWidth = Univariate ? 5 : 3;
  static Index required_length(Index groups, Index merges) noexcept {
    return Univariate ? univariate_length(groups, merges) : triangle_and_records(groups, merges);
  }

  /// [in] alpha  already floored; d the whole of the caller's d (the V records hold statistics)
  Criterion(MatrixView<double> x, VectorView<int> links, VectorView<double> d, double alpha,
            VectorView<double> v) noexcept;
  bool accepts(MatrixView<const double>) const noexcept { return true; }
  void set_up(MatrixView<double> x, VectorView<int> labels, Index groups) noexcept;
  Candidate fill(PackedTriangle triangle) noexcept;
  VectorView<double> cache_room() const noexcept { return {}; }
  void merge_slots(Candidate merge, Index last) noexcept;
  double merged_cost(Index k, double entry, double absorbed) noexcept;
  void complete_record(VectorView<double> d, Index top) const noexcept;
  void prepare_next(Candidate next) noexcept;

 private:
  struct Group {
    Index size = 1;
    double scatter = 0.0, term = 0.0;
  };
  struct Union {
    SlotPair pair;
    Index size_lower = 1, size_higher = 1;
    double scatter = 0.0, term = 0.0, cost = 0.0;
    bool valid = false;
  };
  Group group(Index slot) const noexcept;
  Union evaluate(SlotPair pair, const Group& lower, const Group& higher) noexcept;
  Candidate fill_singletons(PackedTriangle triangle) noexcept;

  MatrixView<double> x_;
  VectorView<int> links_;
  VectorView<double> d_;
  double alpha_, single_term_;
  VectorView<double> v_;
  Index groups_ = 0;
  Index merges_done_ = 0;
  Union selected_, best_recomputed_, last_;
  Index merged_slot_ = 0;
  Group merged_;
  struct Coefficients {
    Index size_lower = 0, size_higher = 0;
    double total = 0.0, lower = 0.0, higher = 0.0;  // s, sqrt(n_higher / s), sqrt(n_lower / s)
  } coefficients_;
};

/// hcvii_ (Univariate = false: x n by p, p >= 2, pairs into two columns) or hc1v_ (x n by 1,
/// pairs into (x(m), ic(m))): agglomerate<Criterion> with alpha floored at 2^-52. Returns the
/// floored alpha, for the shim to write back, when it ran; nothing when the limits or labels
/// failed (nothing was written).
template <bool Univariate>
std::optional<double> agglomerate(MatrixView<double> x, VectorView<int> labels, Index groups,
                                  Index merges, double alpha, VectorView<double> v,
                                  VectorView<double> d, Selection method,
                                  Checkpoint* checkpoint = nullptr) noexcept;

}  // namespace zelvar::agglomeration::spherical

#endif  // ZELVAR_AGGLOMERATION_SPHERICAL_H
