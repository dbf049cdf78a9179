// Small row operations of the likelihood agglomerations, in plain arithmetic.
//
// The agglomerations compare costs for ties bit for bit, so the arithmetic of these rows must not
// depend on the BLAS installed (whose kernels may fuse or reorder): each helper does what the
// BLAS sequence it replaces (copy, scale, axpy, dot) does in plain IEEE arithmetic, entry by
// entry, sums from the first entry on.
#ifndef ZELVAR_AGGLOMERATION_VECTORS_H
#define ZELVAR_AGGLOMERATION_VECTORS_H

#include "agglomeration/merge_triangle.h"
#include "frame/view.h"

namespace zelvar::agglomeration {

/// 2^-52, the least regularizing constant alpha of the VII, V and VVV criteria.
inline constexpr double kAlphaFloor = 2.220446049250313e-16;

/// alpha raised to kAlphaFloor when smaller, or NaN.
constexpr double floored_alpha(double alpha) { return alpha >= kAlphaFloor ? alpha : kAlphaFloor; }

/// v'v summed in order: ((0 + v_0^2) + v_1^2) + ...
inline double squared_length(VectorView<const double> v) noexcept {
  double sum = 0.0;
  for (Index t = 0; t < v.size(); ++t) sum = sum + v[t] * v[t];
  return sum;
}

/// The Ward vector of a pair of slots from the scaled sums in the rows of x:
/// v_t := c_lower x(lower, t) + (-c_higher) x(higher, t), the copy, scale and axpy sequence,
/// with c_lower = sqrt(n_higher / s) and c_higher = sqrt(n_lower / s) its squared length is the
/// Ward increase of the union. v has x.cols() entries.
inline void ward_vector(MatrixView<const double> x, SlotPair pair, double c_lower, double c_higher,
                        VectorView<double> v) noexcept {
  for (Index t = 0; t < x.cols(); ++t) {
    double value = c_lower * x(pair.lower, t);
    value = value + (-c_higher) * x(pair.higher, t);
    v[t] = value;
  }
}

/// The scaled sum of a union from its slots' rows: to(t) := c_lower x(lower, t) +
/// c_higher x(higher, t), the scale and axpy sequence, with c = sqrt(n_slot / (n_lower +
/// n_higher)). `to` may be row `lower` of x itself: each entry is read before it is written.
inline void union_row(MatrixView<const double> x, SlotPair pair, double c_lower, double c_higher,
                      VectorView<double> to) noexcept {
  for (Index t = 0; t < x.cols(); ++t) {
    double sum = c_lower * x(pair.lower, t);
    sum = sum + c_higher * x(pair.higher, t);
    to[t] = sum;
  }
}

/// to := from (same sizes).
inline void copy_vector(VectorView<const double> from, VectorView<double> to) noexcept {
  for (Index t = 0; t < from.size(); ++t) to[t] = from[t];
}

/// Every entry of a square work matrix := 0.
inline void fill_zero(MatrixView<double> m) noexcept {
  for (Index c = 0; c < m.cols(); ++c)
    for (Index r = 0; r < m.rows(); ++r) m(r, c) = 0.0;
}

}  // namespace zelvar::agglomeration

#endif  // ZELVAR_AGGLOMERATION_VECTORS_H
