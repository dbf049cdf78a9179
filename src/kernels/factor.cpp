#include "kernels/factor.h"

#include <algorithm>
#include <cmath>

#include "frame/blas.h"
#include "kernels/lanes.h"
#include "kernels/tuning.h"

namespace zelvar::kernels {

AbsoluteRange absolute_range(VectorView<const double> x) noexcept {
  const double first = std::abs(*x.data());
  AbsoluteRange range{first, first};
  for (Index i = 1; i < x.size(); ++i) {
    const double b = std::abs(x[i]);
    if (b < range.smallest) range.smallest = b;
    if (b > range.largest) range.largest = b;
  }
  return range;
}

double scaled_norm(VectorView<const double> x) noexcept {
  if (x.size() < 1 || x.stride() < 1) return 0.0;
  if (x.size() == 1) return std::abs(x[0]);
  double scale = 0.0, sum = 1.0;
  for (Index i = 0; i < x.size(); ++i) {
    if (x[i] == 0.0) continue;
    const double b = std::abs(x[i]);
    if (b > scale) {
      const double ratio = scale / b;
      sum = 1.0 + sum * (ratio * ratio);
      scale = b;
    } else {
      const double ratio = b / scale;
      sum += ratio * ratio;
    }
  }
  return scale * std::sqrt(sum);
}

void generate_rotation(double& a, double& b, double& c, double& s) noexcept {
  // The scaling bounds are the smallest normal double and 2^1023: a / h and b / h neither
  // overflow nor lose their leading bits, and their squares sum to at most 2.
  constexpr double kSafeMinimum = 0x1p-1022, kSafeMaximum = 0x1p+1023;
  const double a_norm = std::abs(a), b_norm = std::abs(b);
  if (b_norm == 0.0) {
    c = 1.0;
    s = 0.0;
    b = 0.0;
    return;
  }
  if (a_norm == 0.0) {
    c = 0.0;
    s = 1.0;
    a = b;
    b = 1.0;
    return;
  }
  const double larger = a_norm > b_norm ? a_norm : b_norm;
  const double scale = std::min(kSafeMaximum, std::max(kSafeMinimum, larger));
  const double sign = a_norm > b_norm ? std::copysign(1.0, a) : std::copysign(1.0, b);
  const double a_scaled = a / scale, b_scaled = b / scale;
  const double r = sign * (scale * std::sqrt(a_scaled * a_scaled + b_scaled * b_scaled));
  c = a / r;
  s = b / r;
  double reconstruction = 1.0;
  if (a_norm > b_norm) {
    reconstruction = s;
  } else if (c != 0.0) {
    reconstruction = 1.0 / c;
  }
  a = r;
  b = reconstruction;
}

void apply_rotation(VectorView<double> x, VectorView<double> y, double c, double s) noexcept {
  for (Index i = 0; i < x.size(); ++i) {
    const double first = c * x[i] + s * y[i];
    y[i] = c * y[i] - s * x[i];
    x[i] = first;
  }
}

void fold_row(MatrixView<double> r, VectorView<double> w) noexcept {
  const Index p = r.cols();
  for (Index j = 0; j < p; ++j) {
    double c = 0.0, s = 0.0;
    generate_rotation(r(j, j), w[j], c, s);
    if (j + 1 < p) apply_rotation(r.row_from(j, j + 1), w.segment(j + 1, p - j - 1), c, s);
  }
}

void add_row(Index rows_folded, VectorView<double> v, MatrixView<double> r) noexcept {
  if (rows_folded <= 0) return;
  const Index p = r.cols();
  if (rows_folded > p) {
    fold_row(r, v);
    return;
  }
  const Index row = rows_folded - 1;  // the new row of the factor, 0-based
  blas::copy(v, r.row(row));
  for (Index j = 0; j < row; ++j) {
    double c = 0.0, s = 0.0;
    generate_rotation(r(j, j), r(row, j), c, s);
    if (j + 1 < p) apply_rotation(r.row_from(j, j + 1), r.row_from(row, j + 1), c, s);
  }
}

namespace {

using lanes::kQuadWidth;
using lanes::load_quad;
using lanes::Quad;
using lanes::QuadMask;
using lanes::store_quad;

// Every lane `value`, its bits as they are (Quad{} + value would turn -0.0 into 0.0).
ZELVAR_LANE_INLINE Quad splat(double value) { return Quad{value, value, value, value}; }
ZELVAR_LANE_INLINE QuadMask bits_of(const Quad& v) {
  QuadMask bits;
  std::memcpy(&bits, &v, sizeof bits);
  return bits;
}
ZELVAR_LANE_INLINE Quad from_bits(const QuadMask& bits) {
  Quad v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

// generate_rotation on four pairs (a_l, b_l): the same operations lane by lane, its three cases
// as selects (b = 0 first, then a = 0). a becomes r; the reconstruction value is not formed.
ZELVAR_LANE_INLINE void generate_rotations(const Quad& a, const Quad& b, Quad& r, Quad& c,
                                           Quad& s) {
  constexpr double kSafeMinimum = 0x1p-1022, kSafeMaximum = 0x1p+1023;
  const std::int64_t sign_bit = std::int64_t(1) << 63;
  const Quad a_norm = from_bits(bits_of(a) & ~sign_bit), b_norm = from_bits(bits_of(b) & ~sign_bit);
  const QuadMask a_larger = a_norm > b_norm;
  const Quad larger = lanes::select(a_larger, a_norm, b_norm);
  // std::min(kSafeMaximum, std::max(kSafeMinimum, larger)), NaN handling included.
  const Quad at_least = lanes::select(splat(kSafeMinimum) < larger, larger, splat(kSafeMinimum));
  const Quad scale = lanes::select(at_least < splat(kSafeMaximum), at_least, splat(kSafeMaximum));
  const Quad sign =
      from_bits(bits_of(splat(1.0)) | (bits_of(lanes::select(a_larger, a, b)) & sign_bit));
  const Quad a_scaled = a / scale, b_scaled = b / scale;
  Quad root = a_scaled * a_scaled + b_scaled * b_scaled;
  for (Index l = 0; l < kQuadWidth; ++l) root[l] = std::sqrt(root[l]);
  const Quad general = sign * (scale * root);
  const QuadMask b_zero = b_norm == splat(0.0), a_zero = a_norm == splat(0.0);
  r = lanes::select(b_zero, a, lanes::select(a_zero, b, general));
  c = lanes::select(b_zero, splat(1.0), lanes::select(a_zero, splat(0.0), a / general));
  s = lanes::select(b_zero, splat(0.0), lanes::select(a_zero, splat(1.0), b / general));
}

}  // namespace

ZELVAR_VECTOR_CLONES
void fold_diagonals(MatrixView<const double> r, Index rows, double* w, double* diagonal) noexcept {
  constexpr Index kParts = kFoldLanes / kQuadWidth;
  const Index p = r.cols();
  for (Index j = 0; j < rows; ++j) {
    Quad c[kParts], s[kParts];
    const Quad a = splat(r(j, j));
#pragma GCC unroll 2
    for (Index q = 0; q < kParts; ++q) {
      Quad rotated;
      generate_rotations(a, load_quad(w + j * kFoldLanes + q * kQuadWidth), rotated, c[q], s[q]);
      store_quad(diagonal + j * kFoldLanes + q * kQuadWidth, rotated);
    }
    // apply_rotation on (row j of R, w_l), of which only the new w_l is needed:
    // w_l(m) := c w_l(m) - s R(j, m).
    for (Index m = j + 1; m < p; ++m) {
      const Quad x = splat(r(j, m));
      double* const y = w + m * kFoldLanes;
#pragma GCC unroll 2
      for (Index q = 0; q < kParts; ++q) {
        const Quad old = load_quad(y + q * kQuadWidth);
        store_quad(y + q * kQuadWidth, c[q] * old - s[q] * x);
      }
    }
  }
  for (Index j = rows; j < p; ++j)
    for (Index l = 0; l < kFoldLanes; ++l)
      diagonal[j * kFoldLanes + l] = j == rows ? w[j * kFoldLanes + l] : 0.0;
}

ZELVAR_VECTOR_CLONES
void union_diagonals(MatrixView<const double> r, Index rows, Index block_rows,
                     MatrixView<const double> source, const Index* members, const Index* counts,
                     double* w, const Index* ward_rows, double* factors,
                     double* diagonal) noexcept {
  constexpr Index kParts = kFoldLanes / kQuadWidth;
  const Index p = r.cols();
  // Lane factors, lane-major and square: R_l(i, m) at factors[(m p + i) kFoldLanes + l].
  const auto at = [&](Index i, Index m) { return factors + (m * p + i) * kFoldLanes; };
  for (Index m = 0; m < p; ++m)
    for (Index i = 0; i <= m; ++i)
      for (Index l = 0; l < kFoldLanes; ++l) at(i, m)[l] = i < rows ? r(i, m) : 0.0;

  // Row t of every group: add_row(block_rows, row, R_l.block(t, t)), in lanes that have it.
  // The row is rotated against rows t .. end - 1 and, when the block has a free row, stored
  // as row end; the lanes without a row t keep their factor.
  Index most = 0;
  for (Index l = 0; l < kFoldLanes; ++l) most = counts[l] > most ? counts[l] : most;
  double row[kMaxFoldVariables * kFoldLanes];
  for (Index t = 0; t < most; ++t) {
    QuadMask active[kParts];
    for (Index q = 0; q < kParts; ++q)
      for (Index l = 0; l < kQuadWidth; ++l) active[q][l] = counts[q * kQuadWidth + l] > t ? -1 : 0;
    for (Index m = t; m < p; ++m)
      for (Index l = 0; l < kFoldLanes; ++l)
        row[m * kFoldLanes + l] = counts[l] > t ? source(members[t * kFoldLanes + l], m) : 0.0;
    const bool inserted = block_rows <= p - t;
    const Index end = inserted ? t + block_rows - 1 : p;
    for (Index j = t; j < end; ++j) {
      Quad c[kParts], s[kParts];
#pragma GCC unroll 2
      for (Index q = 0; q < kParts; ++q) {
        const Quad a = load_quad(at(j, j) + q * kQuadWidth);
        Quad rotated;
        generate_rotations(a, load_quad(row + j * kFoldLanes + q * kQuadWidth), rotated, c[q],
                           s[q]);
        store_quad(at(j, j) + q * kQuadWidth, lanes::select(active[q], rotated, a));
      }
      for (Index m = j + 1; m < p; ++m) {
#pragma GCC unroll 2
        for (Index q = 0; q < kParts; ++q) {
          double* const x = at(j, m) + q * kQuadWidth;
          double* const y = row + m * kFoldLanes + q * kQuadWidth;
          const Quad old_x = load_quad(x), old_y = load_quad(y);
          store_quad(x, lanes::select(active[q], c[q] * old_x + s[q] * old_y, old_x));
          store_quad(y, c[q] * old_y - s[q] * old_x);
        }
      }
    }
    if (inserted)
      for (Index m = end; m < p; ++m)
#pragma GCC unroll 2
        for (Index q = 0; q < kParts; ++q) {
          double* const x = at(end, m) + q * kQuadWidth;
          store_quad(x, lanes::select(active[q], load_quad(row + m * kFoldLanes + q * kQuadWidth),
                                      load_quad(x)));
        }
  }

  // The Ward row: add_row(ward_rows_l, w_l, R_l), rotated against rows 0 .. p - 2 in every lane;
  // row p - 1 is a rotation where ward_rows_l > p and the row itself where it is p.
  QuadMask folds[kParts];
  for (Index q = 0; q < kParts; ++q)
    for (Index l = 0; l < kQuadWidth; ++l) folds[q][l] = ward_rows[q * kQuadWidth + l] > p ? -1 : 0;
  for (Index j = 0; j < p; ++j) {
    Quad c[kParts], s[kParts];
#pragma GCC unroll 2
    for (Index q = 0; q < kParts; ++q) {
      const Quad b = load_quad(w + j * kFoldLanes + q * kQuadWidth);
      Quad rotated;
      generate_rotations(load_quad(at(j, j) + q * kQuadWidth), b, rotated, c[q], s[q]);
      store_quad(diagonal + j * kFoldLanes + q * kQuadWidth,
                 j + 1 < p ? rotated : lanes::select(folds[q], rotated, b));
    }
    for (Index m = j + 1; m < p; ++m) {
#pragma GCC unroll 2
      for (Index q = 0; q < kParts; ++q) {
        double* const y = w + m * kFoldLanes + q * kQuadWidth;
        store_quad(y, c[q] * load_quad(y) - s[q] * load_quad(at(j, m) + q * kQuadWidth));
      }
    }
  }
}

}  // namespace zelvar::kernels
