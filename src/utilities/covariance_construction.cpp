#include "utilities/covariance_construction.h"

#include <cmath>

#include "frame/blas.h"

namespace zelvar::utilities {

int shape_orientation_products(int transpose, VectorView<const double> shape,
                               MatrixStack<double> orient, MatrixView<double> work) noexcept {
  if (transpose != 1 && transpose != 0) return -1;
  const Index p = orient.order();
  // No matrix, or matrices of order 0: nothing to build, and BLAS would reject the leading
  // dimension 0 of an empty work matrix by ending the process.
  if (p < 1 || orient.count() < 1) return 0;
  const bool axes_are_rows = transpose == 1;
  for (Index i = 0; i < p; ++i) {
    const double root = std::sqrt(shape[i]);
    for (Index t = 0; t < orient.count(); ++t) {
      const MatrixView<double> o = orient.component(t);
      blas::scal(root, axes_are_rows ? o.row(i) : o.column(i));
    }
  }
  const blas::Transpose trans = axes_are_rows ? blas::Transpose::Yes : blas::Transpose::No;
  for (Index t = 0; t < orient.count(); ++t) {
    const MatrixView<double> o = orient.component(t);
    blas::syrk(blas::Triangle::Upper, trans, 1.0, o, 0.0, work);
    for (Index j = 0; j < p; ++j) {
      blas::copy(work.column(j).segment(0, j + 1), o.column(j).segment(0, j + 1));
    }
    for (Index j = 1; j < p; ++j) blas::copy(work.column(j).segment(0, j), o.row(j).segment(0, j));
  }
  return 0;
}

int factor_product(int upper, MatrixView<double> chol) noexcept {
  if (upper != 1 && upper != 0) return -1;
  const Index p = chol.cols();
  if (upper == 1) {
    // (R'R)(j,i) = sum_{k <= i} R(k,j) R(k,i): columns j and i down to row i, stored at (j,i).
    for (Index j = 1; j < p; ++j) {
      for (Index i = 0; i < j; ++i) {
        chol(j, i) = blas::dot(chol.column(j).segment(0, i + 1), chol.column(i).segment(0, i + 1));
      }
    }
    for (Index i = 0; i < p; ++i) {
      const VectorView<double> column = chol.column(i).segment(0, i + 1);
      chol(i, i) = blas::dot(column, column);
    }
    for (Index i = 0; i + 1 < p; ++i) {
      blas::copy(chol.column(i).segment(i + 1, p - i - 1), chol.row_from(i, i + 1));
    }
    return 0;
  }
  // (L L')(i,j) = sum_{k <= i} L(j,k) L(i,k): rows j and i up to column i, stored at (i,j).
  for (Index j = 1; j < p; ++j) {
    for (Index i = 0; i < j; ++i) {
      chol(i, j) = blas::dot(chol.row(j).segment(0, i + 1), chol.row(i).segment(0, i + 1));
    }
  }
  for (Index i = 0; i < p; ++i) {
    const VectorView<double> row = chol.row(i).segment(0, i + 1);
    chol(i, i) = blas::dot(row, row);
  }
  for (Index i = 1; i < p; ++i) blas::copy(chol.column(i).segment(0, i), chol.row(i).segment(0, i));
  return 0;
}

}  // namespace zelvar::utilities
