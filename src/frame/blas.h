// Typed access to the BLAS and LAPACK routines the library calls.
//
// The raw Fortran prototypes (every argument by address, a hidden length after each character
// argument) are declared once below; the rest of the library calls only the wrappers, which take
// views and narrow extents and strides to the Fortran integer with a checked conversion. The
// wrappers add no arithmetic of their own, so results are those of the installed BLAS/LAPACK.
// Plane rotations and triangular solves are not among them: the kernel layer does that
// arithmetic itself (kernels/factor.h), so those results do not depend on the installed BLAS.
#ifndef ZELVAR_FRAME_BLAS_H
#define ZELVAR_FRAME_BLAS_H

#include <cassert>
#include <cstddef>
#include <limits>

#include "frame/view.h"

extern "C" {
void dcopy_(const int* n, const double* x, const int* incx, double* y, const int* incy);
void daxpy_(const int* n, const double* alpha, const double* x, const int* incx, double* y,
            const int* incy);
double ddot_(const int* n, const double* x, const int* incx, const double* y, const int* incy);
void dscal_(const int* n, const double* alpha, double* x, const int* incx);
void dswap_(const int* n, double* x, const int* incx, double* y, const int* incy);
void dgemv_(const char* trans, const int* m, const int* n, const double* alpha, const double* a,
            const int* lda, const double* x, const int* incx, const double* beta, double* y,
            const int* incy, std::size_t trans_length);
void dsyrk_(const char* uplo, const char* trans, const int* n, const int* k, const double* alpha,
            const double* a, const int* lda, const double* beta, double* c, const int* ldc,
            std::size_t uplo_length, std::size_t trans_length);
void dpotrf_(const char* uplo, const int* n, double* a, const int* lda, int* info,
             std::size_t uplo_length);
void dgesvd_(const char* jobu, const char* jobvt, const int* m, const int* n, double* a,
             const int* lda, double* s, double* u, const int* ldu, double* vt, const int* ldvt,
             double* work, const int* lwork, int* info, std::size_t jobu_length,
             std::size_t jobvt_length);
void dsyevd_(const char* jobz, const char* uplo, const int* n, double* a, const int* lda, double* w,
             double* work, const int* lwork, int* iwork, const int* liwork, int* info,
             std::size_t jobz_length, std::size_t uplo_length);
void dsyevx_(const char* jobz, const char* range, const char* uplo, const int* n, double* a,
             const int* lda, const double* vl, const double* vu, const int* il, const int* iu,
             const double* abstol, int* m, double* w, double* z, const int* ldz, double* work,
             const int* lwork, int* iwork, int* ifail, int* info, std::size_t jobz_length,
             std::size_t range_length, std::size_t uplo_length);
}

namespace zelvar::blas {

/// Narrows an extent or stride to the Fortran integer; extents come from 32-bit caller values,
/// so this holds for every valid call (asserted in debug builds).
inline int to_int(Index value) {
  assert(value >= std::numeric_limits<int>::min() && value <= std::numeric_limits<int>::max());
  return static_cast<int>(value);
}

enum class Triangle : char { Upper = 'U', Lower = 'L' };
enum class Transpose : char { No = 'N', Yes = 'T' };

/// y := x (sizes must agree).
inline void copy(VectorView<const double> x, VectorView<double> y) {
  assert(x.size() == y.size());
  const int n = to_int(x.size()), incx = to_int(x.stride()), incy = to_int(y.stride());
  dcopy_(&n, x.data(), &incx, y.data(), &incy);
}
/// y(i) := value for every i: a copy with increment 0.
inline void fill(double value, VectorView<double> y) {
  const int n = to_int(y.size()), incx = 0, incy = to_int(y.stride());
  dcopy_(&n, &value, &incx, y.data(), &incy);
}
/// y := alpha x + y.
inline void axpy(double alpha, VectorView<const double> x, VectorView<double> y) {
  assert(x.size() == y.size());
  const int n = to_int(x.size()), incx = to_int(x.stride()), incy = to_int(y.stride());
  daxpy_(&n, &alpha, x.data(), &incx, y.data(), &incy);
}
/// x'y.
inline double dot(VectorView<const double> x, VectorView<const double> y) {
  assert(x.size() == y.size());
  const int n = to_int(x.size()), incx = to_int(x.stride()), incy = to_int(y.stride());
  return ddot_(&n, x.data(), &incx, y.data(), &incy);
}
/// x := alpha x.
inline void scal(double alpha, VectorView<double> x) {
  const int n = to_int(x.size()), incx = to_int(x.stride());
  dscal_(&n, &alpha, x.data(), &incx);
}
/// Exchanges x and y.
inline void swap(VectorView<double> x, VectorView<double> y) {
  assert(x.size() == y.size());
  const int n = to_int(x.size()), incx = to_int(x.stride()), incy = to_int(y.stride());
  dswap_(&n, x.data(), &incx, y.data(), &incy);
}

/// y := alpha op(A) x + beta y.
inline void gemv(Transpose trans, double alpha, MatrixView<const double> a,
                 VectorView<const double> x, double beta, VectorView<double> y) {
  const char t = static_cast<char>(trans);
  const int m = to_int(a.rows()), n = to_int(a.cols()), lda = to_int(a.leading_dimension());
  const int incx = to_int(x.stride()), incy = to_int(y.stride());
  dgemv_(&t, &m, &n, &alpha, a.data(), &lda, x.data(), &incx, &beta, y.data(), &incy, 1);
}
/// C := alpha op(A) op(A)' + beta C on one triangle of C (op(A) = A' when trans = Yes).
inline void syrk(Triangle uplo, Transpose trans, double alpha, MatrixView<const double> a,
                 double beta, MatrixView<double> c) {
  const char u = static_cast<char>(uplo), t = static_cast<char>(trans);
  const int n = to_int(c.rows());
  const int k = to_int(trans == Transpose::No ? a.cols() : a.rows());
  const int lda = to_int(a.leading_dimension()), ldc = to_int(c.leading_dimension());
  dsyrk_(&u, &t, &n, &k, &alpha, a.data(), &lda, &beta, c.data(), &ldc, 1, 1);
}

/// Cholesky factorization in place; returns LAPACK's info (0, or the order of the failing minor).
inline int potrf(Triangle uplo, MatrixView<double> a) {
  const char u = static_cast<char>(uplo);
  const int n = to_int(a.rows()), lda = to_int(a.leading_dimension());
  int info = 0;
  dpotrf_(&u, &n, a.data(), &lda, &info, 1);
  return info;
}

/// Singular value decomposition A = U diag(s) V' (jobu, jobvt as LAPACK's: 'N', 'O', 'S', 'A').
/// A is overwritten; returns LAPACK's info. A workspace query passes work.size() == -1.
inline int gesvd(char jobu, char jobvt, MatrixView<double> a, VectorView<double> singular_values,
                 MatrixView<double> u, MatrixView<double> vt, VectorView<double> work) {
  const int m = to_int(a.rows()), n = to_int(a.cols()), lda = to_int(a.leading_dimension());
  const int ldu = to_int(u.leading_dimension() > 0 ? u.leading_dimension() : 1);
  const int ldvt = to_int(vt.leading_dimension() > 0 ? vt.leading_dimension() : 1);
  const int lwork = to_int(work.size());
  int info = 0;
  dgesvd_(&jobu, &jobvt, &m, &n, a.data(), &lda, singular_values.data(), u.data(), &ldu, vt.data(),
          &ldvt, work.data(), &lwork, &info, 1, 1);
  return info;
}

/// LAPACK's preferred lwork for gesvd of a rows by cols matrix with these jobs: a workspace
/// query (lwork = -1), which reads only the dimensions and references no array. Returns -1 when
/// LAPACK rejects the arguments.
inline Index gesvd_workspace(char jobu, char jobvt, Index rows, Index cols) {
  const int m = to_int(rows), n = to_int(cols), lda = m > 1 ? m : 1;
  const int ld_vectors = 1, query = -1;
  double dummy = 0.0, preferred = 0.0;
  int info = 0;
  dgesvd_(&jobu, &jobvt, &m, &n, &dummy, &lda, &dummy, &dummy, &ld_vectors, &dummy, &ld_vectors,
          &preferred, &query, &info, 1, 1);
  return info == 0 ? static_cast<Index>(preferred) : -1;
}

/// Symmetric eigen-decomposition by divide and conquer (jobz 'N' or 'V'); eigenvalues ascending
/// in w, eigenvectors (jobz 'V') in the columns of A. Returns LAPACK's info; the work sizes are
/// the caller's, and a query passes -1 lengths.
inline int syevd(char jobz, Triangle uplo, MatrixView<double> a, VectorView<double> w, double* work,
                 int lwork, int* iwork, int liwork) {
  const char u = static_cast<char>(uplo);
  const int n = to_int(a.rows()), lda = to_int(a.leading_dimension());
  int info = 0;
  dsyevd_(&jobz, &u, &n, a.data(), &lda, w.data(), work, &lwork, iwork, &liwork, &info, 1, 1);
  return info;
}

/// Symmetric eigen-decomposition by bisection and inverse iteration, all eigenvalues (range
/// 'A', so the value and index bounds are not read): ascending in w, eigenvectors (jobz 'V') in
/// the columns of z. A is destroyed (reduced to tridiagonal form). ifail receives the indices
/// of eigenvectors that failed to converge; found receives the number of eigenvalues found.
/// Returns LAPACK's info; the work sizes are the caller's (lwork -1 is a query; iwork needs 5
/// times the order, ifail the order).
inline int syevx_all(char jobz, Triangle uplo, MatrixView<double> a, double absolute_tolerance,
                     int& found, VectorView<double> w, MatrixView<double> z, double* work,
                     int lwork, int* iwork, int* ifail) {
  const char range = 'A', u = static_cast<char>(uplo);
  const int n = to_int(a.rows()), lda = to_int(a.leading_dimension());
  const int ldz = to_int(z.leading_dimension() > 0 ? z.leading_dimension() : 1);
  const double unused_bound = 0.0;
  const int unused_index = 0;
  int info = 0;
  dsyevx_(&jobz, &range, &u, &n, a.data(), &lda, &unused_bound, &unused_bound, &unused_index,
          &unused_index, &absolute_tolerance, &found, w.data(), z.data(), &ldz, work, &lwork, iwork,
          ifail, &info, 1, 1, 1);
  return info;
}

}  // namespace zelvar::blas

#endif  // ZELVAR_FRAME_BLAS_H
