// Small vector and triangular-factor kernels.
//
// What lives here: the range of absolute values of a strided vector (the conditioning test of
// every covariance factor), a scaled Euclidean norm, and the Givens row update that folds rows
// into an upper-triangular factor R with R'R = sum of w w'. The covariance models, the
// agglomerations and the single-Gaussian fits call these; the three entry points drnge_,
// d2norm_ and zelrup_ are thin shims over them (factor_entry.cpp).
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

}  // namespace zelvar::kernels

#endif  // ZELVAR_KERNELS_FACTOR_H
