// Small vector and triangular-factor kernels.
//
// What lives here: the range of absolute values of a strided vector (the conditioning test of
// every covariance factor), a scaled Euclidean norm, and the Givens row update that folds rows
// into an upper-triangular factor R with R'R = sum of w w'. The covariance models, the
// agglomerations and the single-Gaussian fits call these; the three entry points drnge_,
// d2norm_ and zelrup_ are thin shims over them (factor_entry.cpp). The lane forms
// fold_diagonals and union_diagonals run the same updates for several rows or row sequences at
// once and keep only the diagonals (the VVV agglomeration's candidate unions): their chains of
// divisions and roots overlap, and every lane has the bits of the scalar updates
// (ZELVAR_VECTOR_CLONES, kernels/multiversion.h).
//
// Triangular factors: only the upper triangle carries R; diagonal signs are not normalized (a
// rotation gives r the sign of the larger element of its pair), so every consumer uses |R(j,j)|.
#ifndef ZELVAR_KERNELS_FACTOR_H
#define ZELVAR_KERNELS_FACTOR_H

#include "frame/view.h"

namespace zelvar::kernels {

struct AbsoluteRange {
  double smallest;
  double largest;
};

/// Smallest and largest |x(i)|, visited in order from x(0); a NaN element never replaces either.
/// [in] x  the vector; when x.size() < 1 its first element is still read and both results are
///         |x.data()[0]| (callers rely on this for empty diagonals)
/// Cost O(size), no allocation.
AbsoluteRange absolute_range(VectorView<const double> x) noexcept;

/// Euclidean norm sqrt(sum x(i)^2) as h sqrt(q) with h the largest |x(i)| seen so far and q the
/// sum of (x(i)/h)^2, so that neither 1e300-scale nor 1e-300-scale entries overflow or flush.
/// [in] x  the vector; size < 1 or stride < 1 gives 0; a single element gives |x(0)|
/// Cost O(size); zeros are skipped.
double scaled_norm(VectorView<const double> x) noexcept;

/// A plane rotation (c, s) with c a + s b = r and -s a + c b = 0, the definition of the
/// reference BLAS drotg (the safely scaled one of LAPACK 3.10 and later), operation for
/// operation, so that the library's factors do not depend on the BLAS installed:
///   b = 0:  c = 1, s = 0, b := 0 (a stays);   a = 0:  c = 0, s = 1, a := b, b := 1;
///   else:   h = min(2^1023, max(2^-1022, |a|, |b|)),
///           r = sigma (h sqrt((a/h)^2 + (b/h)^2)), sigma the sign of the larger of |a|, |b|
///           (of b on a tie), c = a / r, s = b / r, a := r, and b := the reconstruction value
///           z (s when |a| > |b|, else 1/c, or 1 when c = 0).
/// [in,out] a, b  the pair; on exit r and z
/// [out]    c, s  the rotation
/// No allocation; a few flops and one square root.
void generate_rotation(double& a, double& b, double& c, double& s) noexcept;

/// Applies a rotation to a pair of vectors, as the reference BLAS drot: for each i,
/// (x(i), y(i)) := (c x(i) + s y(i), c y(i) - s x(i)), each product rounded, never fused.
/// [in,out] x, y  equal sizes, any strides
void apply_rotation(VectorView<double> x, VectorView<double> y, double c, double s) noexcept;

/// Givens row update: R'R := R'R + w w', with R upper triangular.
/// For j = 0 .. p - 1 a rotation of the pair (R(j,j), w(j)) is generated (generate_rotation)
/// and applied to the rest of row j of R and of w; w(j) keeps the generator's reconstruction
/// value.
/// [in,out] r  p by p, upper triangle read and written (entries below it are not touched)
/// [in,out] w  p entries, any stride; destroyed
/// Cost O(p^2), no allocation.
void fold_row(MatrixView<double> r, VectorView<double> w) noexcept;

/// Adds row v as row number `rows_folded` (1-based count, this row included) of the accumulation
/// whose factor is r: while rows_folded <= p the row is copied into row rows_folded - 1 of r and
/// rotated against the rows above it; beyond p it is folded in by fold_row.
/// [in]     rows_folded  number of rows in the accumulation, this one included; 0 does nothing
/// [in,out] v  p entries; destroyed when rows_folded > p
/// [in,out] r  p by p factor
/// Cost O(p^2).
void add_row(Index rows_folded, VectorView<double> v, MatrixView<double> r) noexcept;

/// The diagonals of kFoldLanes (kernels/tuning.h) updates of one factor at once: for every
/// lane l, the diagonal of the factor that add_row(rows + 1, w_l, R) leaves, R the p by p
/// upper triangle of the first `rows` rows of r (rows below zero). With rows = p that is
/// fold_row(R, w_l); with rows < p, w_l becomes row `rows` after rotations against the rows
/// above it, and the diagonal beyond it is zero. The rotations are those of generate_rotation
/// and apply_rotation, operation for operation, so every diagonal has the bits of the scalar
/// update; the rotated rows of R and the reconstruction values are not formed.
/// [in]     r         p by p, upper triangle of its first `rows` rows read
/// [in]     rows      0 <= rows <= p
/// [in,out] w         p kFoldLanes doubles, lane-major: w_l(j) at w[j kFoldLanes + l];
///                    destroyed
/// [out]    diagonal  p kFoldLanes doubles, the same layout
/// Cost O(p^2) lane operations; no allocation.
void fold_diagonals(MatrixView<const double> r, Index rows, double* w, double* diagonal) noexcept;

/// The diagonals of kFoldLanes unions at once, each the update sequence of one factor by the
/// rows of a group and then one more row. Lane l starts from R (the first `rows` rows of r,
/// rows below zero), adds the counts[l] rows of its group one after the other, row t by
/// add_row(block_rows, row_t, R_l.block(t, t, p - t, p - t)) with row_t the entries t .. p - 1
/// of row members[t kFoldLanes + l] of `source`, then adds w_l by add_row(ward_rows[l], w_l,
/// R_l), and its diagonal is what these leave. The operations are those of add_row, lane by
/// lane, so every diagonal has the bits of the scalar sequence.
/// [in]     r           p by p, upper triangle of its first `rows` rows read; rows <= p
/// [in]     block_rows  >= 1, the same for every lane
/// [in]     source      rows of the groups (p columns from column 0 read, entries t .. p - 1)
/// [in]     members     p kFoldLanes row numbers, lane-major; counts[l] <= p of lane l read
/// [in,out] w           p kFoldLanes doubles, lane-major; destroyed
/// [in]     ward_rows   per lane, at least p: p, or more than p (see add_row)
/// [work]   factors     p p kFoldLanes doubles
/// [out]    diagonal    p kFoldLanes doubles, lane-major
/// p <= kMaxFoldVariables. Cost O(p^3) lane operations; no allocation.
void union_diagonals(MatrixView<const double> r, Index rows, Index block_rows,
                     MatrixView<const double> source, const Index* members, const Index* counts,
                     double* w, const Index* ward_rows, double* factors, double* diagonal) noexcept;

}  // namespace zelvar::kernels

#endif  // ZELVAR_KERNELS_FACTOR_H
