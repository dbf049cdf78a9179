// Sums over observations for all components of a model at once, each one running sum over the
// observations i = 0 .. n-1 in order.
//
// What lives here:
//   weighted_sums     n_k = sum_i z(i,k) and s(j,k) = sum_i z(i,k) x(i,j), the totals and the
//                     numerators of the component means, with z optionally replaced by its
//                     square roots once read
//   weighted_squares  s(j,k) += sum_i ((x(i,j) - mu(j,k)) r(i,k))^2 with r(i,k) = z(i,k) (roots
//                     stored) or sqrt(z(i,k))
//   pooled_weighted_squares  the same sums of every component added into one column, for a
//                     scale common to all components
//   weighted_deviation_squares  s(j,k) += sum_i (x(i,j) - mu(j,k))^2 z(i,k), the square times
//                     the membership
//
// Every sum is the recurrence s := s + term_i over i in order from its starting value, with the
// term formed as written (products and differences rounded one by one, never fused): exactly
// what one BLAS axpy per observation, or a scalar loop over i, gives. The speed comes from
// running the independent sums side by side instead of splitting any one of them: a chunk of
// rows of x is transposed into a row-major block on the stack, and groups of up to eight
// four-lane accumulators, each holding four variables of one component, step through the
// chunk's rows in order. With three or four components and p >= 2 G, the lanes hold one
// variable of every component instead, and only the memberships are transposed, in longer
// chunks (kSumColumnChunk rows) so that each column of x is read in long runs. So x is read
// once per call for all components, a row's term never depends on where the row sits, and the
// result is the same for every chunk size, layout and vector width.
//
// Every function takes a Path: Fast as above, Plain the recurrences as plain loops, one sum at a
// time (also the path for p > 259, beyond the block); the two give the same bits.
//
// Callers: the diagonal models (diagonal.cpp for eei_vvi.cpp, evi.cpp and vei.cpp) and the
// spherical models (spherical.cpp). Nothing allocates (the blocks live on the stack).
#ifndef ZELVAR_KERNELS_OBSERVATION_SUMS_H
#define ZELVAR_KERNELS_OBSERVATION_SUMS_H

#include "frame/view.h"
#include "kernels/path.h"

namespace zelvar::kernels {

/// Totals and weighted sums of every component, each from 0 over i in order:
///   totals(k) = sum_i z(i,k),   sums(j,k) = sum_i z(i,k) x(i,j)   (the product as z * x).
/// [in]  x       n by p data
/// [in]  z       n by G memberships (columns 0 .. G-1 of the caller's z; G = sums.cols())
/// [out] sums    p by G
/// [out] totals  G entries
/// Cost O(n p G) flops, one pass over x and z; no allocation. NaN and infinite entries
/// propagate into their own sums only.
void weighted_sums(MatrixView<const double> x, MatrixView<const double> z, MatrixView<double> sums,
                   VectorView<double> totals, Path path = Path::Fast) noexcept;

/// weighted_sums, and then each z(i,k) read is replaced by sqrt(z(i,k)) (correctly rounded), in
/// the same pass: the M-steps that keep the roots for their sums of squares.
/// [in,out] z  n by G; in: memberships; out: their square roots
void weighted_sums_replacing_by_roots(MatrixView<const double> x, MatrixView<double> z,
                                      MatrixView<double> sums, VectorView<double> totals,
                                      Path path = Path::Fast) noexcept;

/// Weighted sums of squared deviations, added to the values in `sums`:
///   sums(j,k) := sums(j,k) + sum_i ((x(i,j) - means(j,k)) r(i,k))^2,  over i in order,
/// the term formed as t = (x - mu) r, then t t. r(i,k) = z(i,k) when roots_stored, otherwise
/// sqrt(z(i,k)), formed once per observation and component.
/// [in]     x       n by p data
/// [in]     means   p by G
/// [in]     z       n by G: memberships, or their roots when roots_stored
/// [in,out] sums    p by G; in: starting values (0, or the running sums of earlier components
///                  when one sum runs over several components); out: the grown sums
/// Cost O(n p G) flops and, without stored roots, n G square roots; one pass over x and z.
void weighted_squares(MatrixView<const double> x, MatrixView<const double> means,
                      MatrixView<const double> z, bool roots_stored, MatrixView<double> sums,
                      Path path = Path::Fast) noexcept;

/// Weighted sums of squared deviations with the memberships themselves as weights, added to
/// the values in `sums`:
///   sums(j,k) := sums(j,k) + sum_i (x(i,j) - means(j,k))^2 z(i,k),  over i in order,
/// the term formed as d = x - mu, then (d d) z (VEI's sums). Otherwise as weighted_squares,
/// without roots; fast and plain give the same bits.
void weighted_deviation_squares(MatrixView<const double> x, MatrixView<const double> means,
                                MatrixView<const double> z, MatrixView<double> sums,
                                Path path = Path::Fast) noexcept;

/// The sums of weighted_squares, each from 0, added per variable in the order of the components:
///   sums(j) := (((sums(j) + S(j,0)) + S(j,1)) + ... ) + S(j,G-1),
///   S(j,k) = sum_i ((x(i,j) - means(j,k)) r(i,k))^2 from 0 over i in order.
/// Each S is its own sum, so x is read once for all components; a single running sum over k,
/// then i (weighted_squares one component at a time, each continuing from the last) rounds
/// differently.
/// [in,out] sums  p entries; in: starting values; out: the grown sums
/// Otherwise as weighted_squares; fast and plain give the same bits.
void pooled_weighted_squares(MatrixView<const double> x, MatrixView<const double> means,
                             MatrixView<const double> z, bool roots_stored, VectorView<double> sums,
                             Path path = Path::Fast) noexcept;

}  // namespace zelvar::kernels

#endif  // ZELVAR_KERNELS_OBSERVATION_SUMS_H
