// Covariance construction: full symmetric matrices, in place, from the parameters the models
// carry (shapeo_, unchol_).
//
// What lives here:
//   shape_orientation_products  (shapeo_) O' diag(shape) O (axes as rows) or O diag(shape) O'
//                               (axes as columns) for each of G orientation matrices O: the
//                               covariance of unit volume factor; a caller multiplies by the
//                               volume. Rows (or columns) of O are scaled by sqrt(shape), the
//                               product formed by dsyrk into one p by p scratch matrix and
//                               copied back into both triangles.
//   factor_product              (unchol_) R'R from an upper-triangular R or L L' from a lower-
//                               triangular L, with no scratch at all: every off-diagonal
//                               product is written into the triangle the factor does not use,
//                               then the diagonal, then the mirror image.
//
// Both validate only their flag (info -1, nothing changed); shapeo_ with no matrix or matrices of
// order 0 does nothing and reports 0. Cost O(G p^3) and O(p^3).
#ifndef ZELVAR_UTILITIES_COVARIANCE_CONSTRUCTION_H
#define ZELVAR_UTILITIES_COVARIANCE_CONSTRUCTION_H

#include "frame/view.h"

namespace zelvar::utilities {

/// shapeo_: with h_i = sqrt(shape(i)), row i (transpose = 1) or column i (transpose = 0) of
/// every O_t is multiplied by h_i (dscal); then work := O_t'O_t (dsyrk trans T) or O_t O_t'
/// (trans N) on the upper triangle, copied into O_t's upper triangle and mirrored into its
/// lower one.
/// [in]     transpose  1: the axes are the rows of O; 0: its columns; anything else: -1
/// [in]     shape      p entries, used through their square roots (negative ones give NaN)
/// [in,out] orient     G matrices p by p; the symmetric products on exit
/// [work]   work       p by p
/// Returns info: 0, or -1 with nothing changed. The flag is checked first; with a valid flag
/// and p < 1 or G < 1 there is nothing to build: 0 is returned and no array is read or written.
int shape_orientation_products(int transpose, VectorView<const double> shape,
                               MatrixStack<double> orient, MatrixView<double> work) noexcept;

/// unchol_: A := R'R (upper = 1) or L L' (upper = 0) in place, both triangles filled.
/// Upper: A(j,i) := (column j)'(column i) over the first i + 1 entries, for i < j, into the
/// strictly lower triangle; A(i,i) := |column i|^2 over its first i + 1 entries; then the
/// strictly lower triangle is copied across the diagonal. Lower: the same with rows (ddot with
/// stride ld), the products going into the strictly upper triangle first.
/// [in]     upper  1: an upper-triangular R; 0: a lower-triangular L; anything else: -1
/// [in,out] chol   p by p with leading dimension ld; only the named triangle is read
/// Returns info: 0 on either path (the lower path writes 0 too), or -1 with chol unchanged.
int factor_product(int upper, MatrixView<double> chol) noexcept;

}  // namespace zelvar::utilities

#endif  // ZELVAR_UTILITIES_COVARIANCE_CONSTRUCTION_H
