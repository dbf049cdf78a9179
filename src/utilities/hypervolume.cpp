#include "utilities/hypervolume.h"

#include <algorithm>
#include <cmath>

#include "frame/constants.h"

namespace zelvar::utilities {
namespace {

using blas::Transpose;
using blas::Triangle;

// x(., j) -= extent(j) for every column: the scalar is repeated by a zero source stride.
void subtract_column_values(VectorView<const double> values, double multiplier,
                            MatrixView<double> x) noexcept {
  for (Index j = 0; j < x.cols(); ++j) {
    blas::axpy(multiplier, VectorView<const double>{&values[j], x.rows(), 0}, x.column(j));
  }
}

// Sizes that serve both eigensolvers and the projections, from their own queries.
ExtentStatus query_sizes(MatrixView<double> evec, MatrixView<double> scatter,
                         VectorView<double> extent, Index observations, EigenWork work,
                         SymmetricEigenSolver first_solver) noexcept {
  const Index p = evec.cols();
  int info = first_solver('V', Triangle::Upper, evec, extent, work.work, -1, work.iwork, -1);
  if (info != 0) return {info, work.lwork, work.liwork};
  const double first_work = work.work[0];
  const int first_integer_work = work.iwork[0];
  int found = 0;
  info = blas::syevx_all('V', Triangle::Upper, scatter, kFallbackEigenTolerance, found, extent,
                         evec, work.work, -1, work.iwork + p, work.iwork);
  if (info != 0) return {info, work.lwork, work.liwork};
  const double largest_work = std::max({first_work, work.work[0], static_cast<double>(observations),
                                        static_cast<double>(minimum_extent_work(p))});
  const Index integer_work = std::max(Index{first_integer_work}, minimum_extent_integer_work(p));
  return {0, static_cast<int>(largest_work), blas::to_int(integer_work)};
}

}  // namespace

Index minimum_extent_work(Index p) noexcept { return p <= 1 ? 1 : 1 + 6 * p + 2 * p * p; }

Index minimum_extent_integer_work(Index p) noexcept {
  return p <= 1 ? 1 : std::max(3 + 5 * p, 6 * p);
}

ExtentStatus principal_extents(MatrixView<double> x, VectorView<double> extent,
                               MatrixView<double> evec, MatrixView<double> scatter, EigenWork work,
                               SymmetricEigenSolver first_solver) noexcept {
  const Index n = x.rows(), p = x.cols();
  const bool query = work.lwork == -1 || work.liwork == -1;
  // Nothing to measure: BLAS and LAPACK would reject the leading dimension n = 0 in their
  // error handler, which stops the process.
  if (n < 1) return {-2, work.lwork, work.liwork};
  if (p < 1) {
    if (query) return {0, blas::to_int(std::max(Index{1}, n)), 1};
    return {0, work.lwork, work.liwork};
  }
  if (query) return query_sizes(evec, scatter, extent, n, work, first_solver);
  if (work.lwork < minimum_extent_work(p)) return {-8, work.lwork, work.liwork};
  if (work.liwork < minimum_extent_integer_work(p)) return {-10, work.lwork, work.liwork};

  // Column means, then centring.
  blas::fill(0.0, extent);
  const double reciprocal = 1.0 / static_cast<double>(n);
  for (Index i = 0; i < n; ++i) blas::axpy(reciprocal, x.row(i), extent);
  subtract_column_values(extent, -1.0, x);

  // Scatter of the centred data, and its upper triangle as the first solver's input.
  blas::syrk(Triangle::Upper, Transpose::Yes, 1.0, x, 0.0, scatter);
  for (Index j = 0; j < p; ++j) {
    blas::copy(scatter.column(j).segment(0, j + 1), evec.column(j).segment(0, j + 1));
  }

  ExtentStatus status{0, work.lwork, work.liwork};
  status.info = first_solver('V', Triangle::Upper, evec, extent, work.work, work.lwork, work.iwork,
                             work.liwork);
  if (status.info < 0) return status;
  if (status.info == 0) {
    status.lwork = static_cast<int>(work.work[0]);
    status.liwork = work.iwork[0];
  } else {
    // The divide-and-conquer solver did not converge: start again from the scatter, which
    // this solver overwrites. Failure indices go to iwork(1..p), its work after them.
    int found = 0;
    status.info = blas::syevx_all('V', Triangle::Upper, scatter, kFallbackEigenTolerance, found,
                                  extent, evec, work.work, work.lwork, work.iwork + p, work.iwork);
    if (status.info != 0) return status;
    status.lwork = static_cast<int>(work.work[0]);
    status.liwork = -1;
  }

  // Extents: the spread of the projections on each eigenvector.
  const VectorView<double> projections{work.work, n};
  for (Index j = 0; j < p; ++j) {
    blas::gemv(Transpose::No, 1.0, x, evec.column(j), 0.0, projections);
    double smallest = kBig, largest = -kBig;
    for (Index i = 0; i < n; ++i) {
      if (projections[i] < smallest) smallest = projections[i];
      if (projections[i] > largest) largest = projections[i];
    }
    extent[j] = largest - smallest;
  }
  return status;
}

double centre_and_total_sum_of_squares(MatrixView<double> x,
                                       VectorView<double> scaled_sums) noexcept {
  const Index n = x.rows();
  blas::fill(0.0, scaled_sums);
  if (n < 1) return 0.0;
  const double reciprocal_root = 1.0 / std::sqrt(static_cast<double>(n));
  for (Index i = 0; i < n; ++i) blas::axpy(reciprocal_root, x.row(i), scaled_sums);
  double total = 0.0;
  for (Index j = 0; j < x.cols(); ++j) {
    blas::axpy(-reciprocal_root, VectorView<const double>{&scaled_sums[j], n, 0}, x.column(j));
    total += blas::dot(x.column(j), x.column(j));
  }
  return total;
}

}  // namespace zelvar::utilities
