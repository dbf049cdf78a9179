// Log densities of Gaussian components with a diagonal covariance (the spherical models as the
// case of equal scales), a batch of components at a time, sixteen observations per group.
//
//   z(i,k) := -0.5 * (q(i,k) / divisor(k) + constant(k)),
//   q(i,k)  = sum_j term(x(i,j) - mu(j,k)) from 0 over j = 0 .. p-1 in order,
// with term(d) one of d d (spherical), d d r(j,k) (diagonal, shape entries) or
// (d r(j,k)) (d r(j,k)) (diagonal, standard deviations), r(j,k) = 1 / s(j,k) the reciprocal of
// the scale entry, formed once per component and variable: a few roundings from the quotients
// d d / s and (d / s) (d / s) per term (the bound is argued in density_group.cpp), without a
// division per term. Evaluated in exactly this order: never q * (-1/(2 divisor)).
//
// Callers: models/spherical.cpp, models/diagonal.cpp. The fast path takes the observations
// sixteen at a time (two lane groups, so two independent sums per component), every component
// of the batch while the group's rows of x stay in the first-level cache (above
// kMaxBlockedVariables a block of kDensityVariableBlock variables at a time), and the last n mod 16
// observations one by one with the same operations; the plain path takes every observation one
// by one. Both give the same bits. No allocation; cost O(n p G).
#ifndef ZELVAR_KERNELS_DENSITY_GROUP_H
#define ZELVAR_KERNELS_DENSITY_GROUP_H

#include "frame/view.h"
#include "kernels/path.h"
#include "kernels/tuning.h"

namespace zelvar::kernels {

/// How one variable's deviation d = x(i,j) - mu(j,k) enters the quadratic sum q(i,k).
enum class DeviationTerm {
  Square,              // d * d: one variance per component, carried by its divisor
  SquareOverScale,     // (d * d) / s(j)
  StandardizedSquare,  // (d / s(j)) * (d / s(j))
};

/// The parameters of up to kDensityBatch components: per component its mean column (p
/// entries), its scale column (p entries; not read for Square), its divisor and constant, and
/// the column of z it writes (n entries).
struct DensityBatch {
  const double* means[kDensityBatch];
  const double* scales[kDensityBatch];
  double divisors[kDensityBatch];
  double constants[kDensityBatch];
  double* columns[kDensityBatch];
  Index count = 0;
};

/// z(i,k) of the file comment for every observation of x and every component of the batch.
/// [in]  x      n by p data
/// [in]  batch  count <= kDensityBatch components
/// [in]  term   the deviation term of the model
/// [in]  path   Fast (groups of sixteen) or Plain (one observation at a time): the same bits
///              (both take the products with the reciprocals, the fast path from a stack table
///              of kStoredReciprocals doubles)
/// NaN and infinite inputs propagate into their own entries only.
void write_density_batch(MatrixView<const double> x, const DensityBatch& batch, DeviationTerm term,
                         Path path = Path::Fast) noexcept;

/// Squared distances of a chunk of observations to up to kDistanceBatch means, the sum of the
/// Square term: distances[c * stride + t] := sum_j (x(first + t, j) - mu(j,c))^2 from 0 over
/// j in order, for t = 0 .. rows-1 and every column c of `means`.
/// [in]  x          n by p data; rows first .. first + rows - 1 are read
/// [in]  means      p by count
/// [out] distances  count runs of `rows` values, `stride` apart (stride >= rows)
/// [in]  path       Fast (thirty-two, then four observations at a time, the rest one by one)
///                  or Plain (one by one): the same bits
void squared_distances(MatrixView<const double> x, MatrixView<const double> means, Index first,
                       Index rows, double* distances, Index stride,
                       Path path = Path::Fast) noexcept;

/// Quadratic sums to log densities in place, as the batch above finishes them:
/// values(i) := -0.5 * (values(i) / divisor + constant).
/// [in,out] values  n entries, unit stride; in: the sums q(i); out: the log densities
/// [in]     path    Fast (a lane group at a time) or Plain: the same bits
void sums_to_log_densities(double divisor, double constant, VectorView<double> values,
                           Path path = Path::Fast) noexcept;

}  // namespace zelvar::kernels

#endif  // ZELVAR_KERNELS_DENSITY_GROUP_H
