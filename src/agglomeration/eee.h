// Common-covariance agglomeration (EEE, hceee_) and its log determinant (detmc2_).
//
// Under one covariance common to all groups the classification likelihood depends on the pooled
// within-group scatter W only through det W, and a merge of groups i and j adds the rank-one
// term y y' to W, y the pair's Ward vector. W exists only as its upper-triangular factor (the
// pooled factor), each candidate is judged by folding its y into a copy of it. While W holds
// fewer than p - 1 rank-one terms every candidate is singular, so the routine runs in phases:
//
//   trace phase          merge by tr(W + y y') (Ward's criterion), until W holds p - 1 terms
//   transition phase     per merge the best log det and the best log(tr + det); the
//                        determinant's choice is taken once the best log det reaches log tr T
//                        (T the total scatter, per variable), else the combined one
//   determinant phase    merge by log det(W + y y') alone
//
// The data are scaled by 1/sqrt(n) first, so W and T are read as W/n and T/(n p). There is no
// triangle: every merge re-evaluates all g (g - 1) / 2 candidates from the scaled group sums,
// O(p) each. In the trace phase that is the Ward increase, lanes of candidates at a time;
// afterwards the group means whitened by the pooled factor rank the candidates' determinants,
// and transformed by one more triangular factor their combined values, each by one sum of p
// squares (eee.cpp); the determinants of a transition pass are ranked only when its combined
// choice lies near the threshold. Only the chosen pair is folded into a copy of the factor,
// whose diagonal gives the log det recorded. O(ng^3 p) in all. Candidates whose factor is
// singular in a way the whitening does not cover are judged by trial folds (a factor copy, a
// Givens fold and a diagonal scan, O(p^2) each). Shared with the other routines: the label
// check, the reordering, the scaled group sums and the translation of slots into labels.
//
// Output: x(1, 1) and x(1, 2) the log det and trace of the initial W/n (-BIG while singular),
// row m + 1 those after merge m and its labels (columns 3 and 4 for p >= 4; column 3 and ib(m)
// for p = 3; ia(m) and ib(m) for p = 2); v(1), v(2) the stages of the first combined and of the
// determinant choice in the transition phase (0 if none); u(1), u(2) log det and trace of
// T/(n p).
#ifndef ZELVAR_AGGLOMERATION_EEE_H
#define ZELVAR_AGGLOMERATION_EEE_H

#include "agglomeration/checkpoint.h"
#include "frame/view.h"

namespace zelvar::agglomeration::eee {

/// 2 sum_i log |r(i,i)| = log det(r'r), the diagonal scanned in order: -BIG as soon as r(i,i)
/// is exactly 0, 0 for an empty factor; a NaN entry is not 0 and propagates into the sum.
double log_det(MatrixView<const double> factor) noexcept;

/// Where the merges go besides x: the smaller labels when p = 2, the larger when p <= 3.
struct Labels {
  VectorView<int> smaller, larger;  // ia, ib: ns entries each
};
/// The work arrays: v p entries, u, w and r p by p (leading dimension p).
struct Work {
  VectorView<double> v;
  MatrixView<double> u, w, r;
};

/// How the candidates are ranked; the defaults are hceee_'s. The choices give the same merges up
/// to near-ties (whitened means against trial folds) or the same bits (the others).
struct Evaluation {
  bool trial_folds = false;  // every candidate by a trial fold, as while W/n is singular
  Index slab_groups = 0;     // groups per slab of whitened means (rounded down to a multiple of
                             // the lanes; 0: as many as the stack space holds)
  bool plain_trace_scan = false;   // the trace phase candidate by candidate (the reference of
                                   // its lane scan, the same bits)
  bool rank_determinants = false;  // every transition pass also ranks the determinants, which
                                   // the default does only near the threshold (the same bits)
};

/// hceee_ in full (see the map above).
/// [in,out] x       n by p data; out: the table in its first min(p, 4) columns, rows 0 .. ns
/// [in,out] labels  ic: the partition (numbered by first appearance); out: scratch
/// [in]     groups  ng, 2 <= ng <= n;  merges  ns >= 1, more than ng - 1 taken as ng - 1
/// [out]    out     ia, ib as above;  [work,out] work  v(1), v(2), u(1), u(2) as above
/// Returns false, having written nothing, for p < 2, sizes outside these limits or labels not
/// numbered by first appearance. Ties: the last candidate of least value in scan order.
bool agglomerate(MatrixView<double> x, VectorView<int> labels, Index groups, Index merges,
                 Labels out, Work work, Evaluation evaluation = {},
                 Checkpoint* checkpoint = nullptr) noexcept;

}  // namespace zelvar::agglomeration::eee

#endif  // ZELVAR_AGGLOMERATION_EEE_H
