// Unconstrained-covariance agglomeration (VVV, hcvvv_) and its group term (vvvtij_, det2mc_).
//
// Every group k has its own covariance. Its term of the criterion, with W_k its within-group
// scatter, R_k the upper-triangular factor with R_k'R_k = W_k and n_k its size, is
//
//   T_k = n_k log( det(W_k / n_k) + beta (alpha + tr W_k) / n_k )   n_k > p, tr W_k != 0 and no
//                                                                  exact zero on R_k's diagonal
//   T_k = n_k log( beta (alpha + tr W_k) / n_k )                    otherwise,
//
// log(alpha beta) for a single observation. A merge costs T_union - (T_i + T_j); the union's
// scatter is W_i + W_j + y y' with y the Ward vector of the pair, so its factor is R_A with the
// rows of R_B and y folded in by Givens rotations (kernels::add_row, zelrup_'s procedure).
//
// Where the statistics live (nothing is allocated): row k of x (columns 0 .. p - 1) holds the
// scaled sum r_k of slot k, x(k, p) its trace tr W_k; the factor rows of a group live in the data
// rows of its own members, row t of R_k (from its diagonal on) in the t-th member, reached
// through a chain in ic. As 1-based numbers, the way the host sees ic:
//
//   ic(head)     1 for a single observation, else the row of the first member m_1
//   ic(m_t)      the row of m_(t+1), for the min(n_k - 1, p) members that hold factor rows;
//                the last of them holds the terminator n + n_k (> n), which gives n_k
//   x(m_1, p)    T_k
//   ic(m)        -(slot) for members beyond the p-th, which hold no row and are not linked
//
// Per merge, the g - 1 costs of the merged group are recomputed from these statistics, each a
// union of O(p) folded rows of O(p^2) each; all other triangle entries are reused.
#ifndef ZELVAR_AGGLOMERATION_VVV_H
#define ZELVAR_AGGLOMERATION_VVV_H

#include <optional>

#include "agglomeration/agglomerate.h"
#include "agglomeration/merge_triangle.h"
#include "frame/view.h"
#include "kernels/path.h"

namespace zelvar::agglomeration::vvv {

/// The criterion's three constants, as the shared block vvvzel_ holds them.
struct Constants {
  double beta;         // weight of the trace term
  double alpha;        // regularizing constant, at least 2^-52
  double single_term;  // log(alpha beta), T of a single observation
};

/// alpha raised to 2^-52 = 2.220446049250313e-16 when smaller or NaN, and log(alpha beta).
Constants constants(double alpha, double beta) noexcept;

/// 2 sum_i log |s r(i,i)| = log det(s^2 r'r), the diagonal scanned in order: -NEAR_BIG as soon
/// as |s r(i,i)| <= 0 (an exact zero, or s = 0), 0 for an empty factor; a NaN product is not
/// <= 0 and propagates into the sum.
/// [in] factor  p by p, only the diagonal read;  [in] scale  s
double log_det_scaled(MatrixView<const double> factor, double scale) noexcept;
/// The same from the diagonal alone (p entries, any stride).
double log_det_scaled(VectorView<const double> diagonal, double scale) noexcept;

/// The group term of a group of `size` observations whose scatter has the factor `factor` (p
/// by p) and trace `trace`, with scale = sqrt(1 / size):
///   size <= p                      size log( beta (alpha + t) / size )
///   t = 0 exactly                  size log( beta alpha / size )
///   e := log_det_scaled = -NEAR_BIG    as the first line
///   e <= 0                         size log( exp(e) + beta (alpha + t) / size )
///   e > 0                          size ( e + log(1 + exp(-e) beta (alpha + t) / size) ),
/// evaluated left to right as written (no overflow for large e). NaN propagates.
double group_term(Index size, MatrixView<const double> factor, double scale, double trace,
                  double alpha, double beta) noexcept;
/// The same from the factor's diagonal alone (p entries, any stride; p = diagonal.size()).
double group_term(Index size, VectorView<const double> diagonal, double scale, double trace,
                  double alpha, double beta) noexcept;

/// The splice of merge step 3: the union of slot `lower` (size lower_size) with the group whose
/// head row `vacated` the merge frees continues from the last factor-holding member of `lower`
/// to that row (or starts there when `lower` is a single observation). The link found at that
/// member must be the chain's terminator; a link below n means a broken chain and is reported
/// through the host's print with the label "l .lt. n" and the link, after which the splice goes
/// on unchanged.
/// [in,out] links  ic, n entries, 1-based chain values;  [in] variables p
void splice_chains(VectorView<int> links, Index lower, Index lower_size, Index vacated,
                   Index variables) noexcept;

/// The VVV criterion for agglomerate<Criterion>, with three-number records.
/// x is n by p + 1 (column p work space); u, w, r p by p work (leading dimension p), v p work.
///
/// After a merge, the merged group's union costs against the other slots are computed in
/// blocks of kBlockSlots consecutive slots (Path::Fast), when the frame asks for the first of
/// them. A union of at most p observations needs only its trace (its term ignores the
/// factor). The others are folded kernels::kFoldLanes at a time, so that their chains of
/// divisions and roots overlap: with a single observation only the Ward vector
/// (kernels::fold_diagonals), with a group its rows and then the Ward vector
/// (kernels::union_diagonals, the block's groups taken in order of their number of factor
/// rows, so that the lanes of one call have about as many); only the diagonals are formed. Beyond
/// the lane kernels' limits on p a union is evaluated on its own. The factor is formed only for the
/// union prepare_next takes, by the one-union evaluation. Path::Plain evaluates every union on its
/// own when asked, the reference: the two give the same bits, since the lanes run the scalar
/// operations and the frame's order of choosing (the `<=` rule over increasing k) is applied
/// as the frame asks, union by union.
class Criterion {
 public:
  static constexpr Index kRecordWidth = 3;
  static constexpr Index required_length(Index groups, Index merges) {
    return triangle_and_records(groups, merges);
  }

  struct Work {
    VectorView<double> v;
    MatrixView<double> u, w, r;
  };
  Criterion(MatrixView<double> x, VectorView<int> links, Constants constants, Work work,
            kernels::Path path = kernels::Path::Fast) noexcept;

  /// p >= 2 (labels into two columns), x with p + 1 columns, and n + n (the largest chain
  /// terminator) within a 32-bit integer.
  bool accepts(MatrixView<const double> x) const noexcept;
  /// Chains, scaled sums, traces, factors and terms of the initial groups.
  void set_up(MatrixView<double> x, VectorView<int> labels, Index groups) noexcept;
  /// Every pair's union cost (initial best NEAR_BIG); the selected pair's union kept in r.
  Candidate fill(PackedTriangle triangle) noexcept;
  VectorView<double> cache_room() const noexcept { return {}; }
  /// Merge steps 1 to 5: new scaled sum, the last slot into slot j, chains spliced, the union's
  /// factor rows, trace and term stored.
  void merge_slots(Candidate merge, Index last) noexcept;
  /// The union of the merged slot with slot k, from the merged factor in r; the cheapest of
  /// these (<=, from NEAR_BIG) kept (Path::Plain: with its factor, in w).
  double merged_cost(Index k, double entry, double absorbed) noexcept;
  void complete_record(VectorView<double>, Index) const noexcept {}
  /// The next pair's union into r: the one kept by merged_cost when the pair contains the
  /// merged slot (Path::Fast: its factor formed now, from r), else computed afresh.
  void prepare_next(Candidate next) noexcept;

 private:
  // Slots per block of union costs computed together after a merge (large enough that its
  // groups of several observations fill the lanes), and pairs of single observations per
  // block of the fill.
  static constexpr Index kBlockSlots = 128;
  static constexpr Index kSinglesBlock = 8;

  // A union evaluated: its term, trace, sizes and the pair it joins.
  struct Union {
    SlotPair pair;
    Index size_lower = 1, size_higher = 1;
    double term = 0.0, trace = 0.0, cost = 0.0;
    bool valid = false;
  };
  // What a slot's group contributes to a union.
  struct Group {
    Index size = 1;
    Index first_member = -1;  // row, or -1 for a single observation
    double trace = 0.0, term = 0.0;
  };
  Group group(Index slot) const noexcept;
  Index factor_rows(Index size) const noexcept {
    return size - 1 < variables_ ? size - 1 : variables_;
  }
  // Zeroes `target` and copies the factor rows of slot's group (their upper parts) into it.
  void load_factor(const Group& g, MatrixView<double> target) const noexcept;
  // Union of group A (factor rows in a_factor, slot a) with the group of slot b into target:
  // B's rows and the Ward vector folded in, the union's term and cost. v is overwritten.
  Union evaluate(Index a, const Group& ga, MatrixView<const double> a_factor, Index b,
                 const Group& gb, MatrixView<double> target) noexcept;
  // Two single observations: the factor is the single row sqrt(1/2) (x_i - x_j), left in v.
  Union evaluate_singles(Index lower, Index higher) noexcept;
  // The costs of evaluate_singles(lower, higher) for lower = first .. first + kSinglesBlock - 1
  // (those below higher) into singles_costs_.
  void evaluate_singles_block(Index first, Index higher) noexcept;
  // The union of the pair computed afresh (A the higher slot), its factor into r.
  void fresh_union(SlotPair pair) noexcept;
  void copy_rows(MatrixView<const double> from, Index rows, MatrixView<double> to) const noexcept;
  // The pair of slots a and b, their sizes, the Ward vector into v and the union's trace.
  Union ward_part(Index a, const Group& ga, Index b, const Group& gb,
                  VectorView<double> v) const noexcept;
  // The costs of the merged union against the next kBlockSlots slots from `first` on (the
  // merged slot skipped, below merged_end_) into block_.
  void evaluate_block(Index first) noexcept;

  MatrixView<double> data_;   // columns 0 .. p - 1 of x
  VectorView<double> extra_;  // column p of x
  VectorView<int> links_;     // ic
  Constants constants_;
  Work work_;
  Index observations_, variables_;
  Union selected_;         // the union about to be merged, its factor in r
  Union best_recomputed_;  // the cheapest union with the merged slot, its factor in w
  Index loaded_ = -1;      // fill: the higher slot whose factor w holds
  Group loaded_group_;
  bool last_was_singles_ = false;
  Union last_;             // fill: the union just evaluated (factor in u, or v for singles)
  Index merged_slot_ = 0;  // the slot of the union just merged
  Group merged_;           // its statistics, its factor in r
  kernels::Path path_;
  // Fast path: the slots after the merge are 0 .. merged_end_ - 1; block_ holds the unions
  // with the slots block_slots_[0 .. block_count_ - 1], block_next_ the next one asked for.
  Index merged_end_ = 0;
  Index block_count_ = 0, block_next_ = 0;
  Index block_slots_[kBlockSlots] = {};
  Union block_[kBlockSlots];
  // Fast fill: costs of the pairs (singles_first_ + l, singles_higher_) of single observations.
  Index singles_first_ = 0, singles_higher_ = -1;
  double singles_costs_[kSinglesBlock] = {};
};

/// hcvvv_ in full: agglomerate<Criterion> with the VVV criterion, from the caller's alpha and
/// beta. Returns the constants (alpha floored) when it ran, for the shim to write back into
/// alpha and the shared block; nothing when the limits or labels failed (nothing was written).
std::optional<Constants> agglomerate(MatrixView<double> x, VectorView<int> labels, Index groups,
                                     Index merges, double alpha, double beta, Criterion::Work work,
                                     VectorView<double> d, Selection method,
                                     kernels::Path path = kernels::Path::Fast,
                                     Checkpoint* checkpoint = nullptr) noexcept;

}  // namespace zelvar::agglomeration::vvv

#endif  // ZELVAR_AGGLOMERATION_VVV_H
