// Data hypervolume and centring: the two utilities that work on the data matrix itself.
//
// What lives here:
//   principal_extents   (zelvol_) centres x, forms its scatter x'x, finds the eigenvectors with
//                       LAPACK (divide and conquer, bisection and inverse iteration as the
//                       fallback) and measures, along every eigenvector, the distance between
//                       the smallest and the largest projection of the centred observations.
//                       The product of the p extents is the volume of the smallest box with
//                       edges along the principal axes that holds every observation; its
//                       reciprocal is a constant density of the kind the uniform noise
//                       component of the mixture fits takes.
//   centre_and_total_sum_of_squares   (zeltrw_) centres x and returns the trace of x'x.
//
// Both leave x centred (column means subtracted in place). Everything runs through BLAS and
// LAPACK in frame/blas.h; no allocation. Cost: O(n p^2) for the scatter and the projections,
// O(p^3) for the eigen-decomposition; O(n p) for the centring.
#ifndef ZELVAR_UTILITIES_HYPERVOLUME_H
#define ZELVAR_UTILITIES_HYPERVOLUME_H

#include "frame/blas.h"
#include "frame/view.h"

namespace zelvar::utilities {

/// The first eigensolver's interface (that of blas::syevd): replaceable so that tests can
/// force the fallback path.
using SymmetricEigenSolver = int (*)(char jobz, blas::Triangle uplo, MatrixView<double> a,
                                     VectorView<double> w, double* work, int lwork, int* iwork,
                                     int liwork);

/// Absolute tolerance of the fallback eigensolver: 2^-26.
inline constexpr double kFallbackEigenTolerance = 1.4901161193847656e-08;

/// Smallest `lwork` principal_extents accepts for p variables: what dsyevd needs with
/// eigenvectors (1 + 6p + 2p^2; 1 when p = 1), which also covers dsyevx's 8p.
Index minimum_extent_work(Index p) noexcept;
/// Smallest `liwork`: dsyevd's 3 + 5p and the fallback's p failure indices plus 5p work, so
/// max(3 + 5p, 6p) (1 when p = 1, where neither solver touches integer work).
Index minimum_extent_integer_work(Index p) noexcept;

/// LAPACK work space as the caller passes it, and the lengths and status handed back.
struct EigenWork {
  double* work;  // at least max(lwork, n) doubles: LAPACK's work, then the n projections
  int lwork;     // length of work given to LAPACK; -1 asks for the sizes (a query)
  int* iwork;    // at least liwork integers
  int liwork;    // length of iwork; -1 asks for the sizes (a query)
};
struct ExtentStatus {
  int info;    // 0 on success; LAPACK's status, or -2 (n < 1), -8 (lwork), -10 (liwork)
  int lwork;   // the lwork to report: LAPACK's optimal length, or the input when not reached
  int liwork;  // dsyevd's optimal length, -1 after the fallback, or the input when not reached
};

/// Extents of the centred data along the principal axes of their scatter (zelvol_):
///   1. extent := column means, accumulated as extent += (1/n) x(i, .) over i in order;
///   2. x(., j) -= extent(j) (daxpy with a zero source stride);
///   3. scatter := upper triangle of x'x (dsyrk), copied into evec's upper triangle;
///   4. `first_solver` (dsyevd, jobz V, uplo U) on evec, eigenvalues ascending into extent:
///      info < 0 returns; info = 0 takes lwork := (int) work(1), liwork := iwork(1);
///      info > 0 runs dsyevx (jobz V, range A, tolerance 2^-26) on scatter, eigenvectors into
///      evec, ifail into iwork(1..p), its work from iwork(p + 1); a nonzero info returns,
///      otherwise lwork := (int) work(1) and liwork := -1;
///   5. extent(j) := max_i - min_i of the projections work(1..n) := x evec(., j) (dgemv; the
///      search starts from BIG and -BIG).
/// [in,out] x        n by p data; centred on exit (also on every failure after the size checks)
/// [out]    extent   p; the extents in the order of the eigenvalues (ascending); after a
///                   failure of an eigensolver it holds what that solver left there
/// [out]    evec     p by p; orthonormal eigenvectors, one per column
/// [out]    scatter  p by p; upper triangle of x'x. The fallback solver reduces it to
///                   tridiagonal form, so after the fallback it no longer holds the scatter.
/// [work]   work     see EigenWork
/// Workspace query: lwork = -1 or liwork = -1 writes nothing but the sizes and returns info 0
/// with lwork := max(dsyevd's optimum, dsyevx's optimum, n, the minimum) and liwork :=
/// max(dsyevd's optimum, the minimum): a work of lwork doubles and an iwork of liwork integers
/// then serve either solver and the projections. (Passed to dsyevd as they stand, -1 lengths
/// would compute no eigenvectors, and the extents would be read off the copied scatter.)
/// Guards: n < 1 gives info -2 and p < 1 info 0 (a query p < 1 reports lwork max(1, n) and
/// liwork 1), both with nothing else written; lwork or liwork below the minimum gives -8 or
/// -10 with nothing written (LAPACK would stop the process in its error handler instead).
ExtentStatus principal_extents(MatrixView<double> x, VectorView<double> extent,
                               MatrixView<double> evec, MatrixView<double> scatter, EigenWork work,
                               SymmetricEigenSolver first_solver = &blas::syevd) noexcept;

/// Centring with the total sum of squares (zeltrw_), with r = 1/sqrt(n) formed once:
///   scaled_sums := 0; scaled_sums += r x(i, .) over i in order, so scaled_sums(j) is the
///   column sum over sqrt(n); then for every column j: x(., j) -= r scaled_sums(j) (daxpy with
///   -r and a zero source stride: the mean is (r scaled_sums(j)) as rounded) and the total
///   gains |x(., j)|^2 (ddot).
/// [in,out] x            n by p; centred on exit
/// [out]    scaled_sums  p
/// Returns the total sum of squares about the column means. n < 1 gives sums and total 0.
double centre_and_total_sum_of_squares(MatrixView<double> x,
                                       VectorView<double> scaled_sums) noexcept;

}  // namespace zelvar::utilities

#endif  // ZELVAR_UTILITIES_HYPERVOLUME_H
