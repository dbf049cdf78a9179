#include "kernels/density_group.h"

#include "kernels/lanes.h"

namespace zelvar::kernels {

namespace {

using lanes::kLaneCount;
using lanes::Lanes;

using lanes::kQuadWidth;
using lanes::load_quad;
using lanes::Quad;
using lanes::store_quad;

/// term(d) for one scale entry, scalar or lane by lane.
template <DeviationTerm kTerm, class Value>
ZELVAR_LANE_INLINE Value deviation_term(const Value& difference, double scale) {
  if constexpr (kTerm == DeviationTerm::Square) {
    return difference * difference;
  } else if constexpr (kTerm == DeviationTerm::SquareOverScale) {
    return difference * difference / scale;
  } else {
    const Value standardized = difference / scale;
    return standardized * standardized;
  }
}

template <DeviationTerm kTerm>
ZELVAR_LANE_INLINE void group_of(MatrixView<const double> x, const DensityBatch& batch,
                                 Index first) {
  constexpr Index kParts = kDensityGroup / kQuadWidth;
  const Index p = x.cols();
  for (Index c = 0; c < batch.count; ++c) {
    const double* mean = batch.means[c];
    const double* scales = batch.scales[c];
    Quad sums[kParts] = {};
    for (Index j = 0; j < p; ++j) {
      const double* column = &x(first, j);
      if (c == 0) {
        // Many columns n doubles apart are more streams than the hardware prefetchers follow.
        __builtin_prefetch(column + 4 * kDensityGroup);
        __builtin_prefetch(column + 4 * kDensityGroup + kLaneCount);
      }
      const double centre = mean[j];
      const double scale = kTerm == DeviationTerm::Square ? 1.0 : scales[j];
#pragma GCC unroll 4
      for (Index q = 0; q < kParts; ++q) {
        const Quad difference = load_quad(column + q * kQuadWidth) - centre;
        sums[q] = sums[q] + deviation_term<kTerm>(difference, scale);
      }
    }
    const double divisor = batch.divisors[c], constant = batch.constants[c];
    double* out = batch.columns[c] + first;
#pragma GCC unroll 4
    for (Index q = 0; q < kParts; ++q)
      store_quad(out + q * kQuadWidth, -0.5 * (sums[q] / divisor + constant));
  }
}

/// Observations first .. first + kDensityGroup - 1 under every component of the batch.
ZELVAR_VECTOR_CLONES
void density_group(MatrixView<const double> x, const DensityBatch& batch, DeviationTerm term,
                   Index first) noexcept {
  switch (term) {
    case DeviationTerm::Square:
      return group_of<DeviationTerm::Square>(x, batch, first);
    case DeviationTerm::SquareOverScale:
      return group_of<DeviationTerm::SquareOverScale>(x, batch, first);
    case DeviationTerm::StandardizedSquare:
      return group_of<DeviationTerm::StandardizedSquare>(x, batch, first);
  }
}

/// Observations first .. n-1 one by one: the plain reference, and the rows after the last
/// full group.
template <DeviationTerm kTerm>
void plain_rows(MatrixView<const double> x, const DensityBatch& batch, Index first) {
  const Index n = x.rows(), p = x.cols();
  for (Index c = 0; c < batch.count; ++c) {
    const double* mean = batch.means[c];
    const double* scales = batch.scales[c];
    for (Index i = first; i < n; ++i) {
      double sum = 0.0;
      for (Index j = 0; j < p; ++j) {
        const double scale = kTerm == DeviationTerm::Square ? 1.0 : scales[j];
        sum += deviation_term<kTerm>(x(i, j) - mean[j], scale);
      }
      batch.columns[c][i] = -0.5 * (sum / batch.divisors[c] + batch.constants[c]);
    }
  }
}

void plain_rows(MatrixView<const double> x, const DensityBatch& batch, DeviationTerm term,
                Index first) {
  switch (term) {
    case DeviationTerm::Square:
      return plain_rows<DeviationTerm::Square>(x, batch, first);
    case DeviationTerm::SquareOverScale:
      return plain_rows<DeviationTerm::SquareOverScale>(x, batch, first);
    case DeviationTerm::StandardizedSquare:
      return plain_rows<DeviationTerm::StandardizedSquare>(x, batch, first);
  }
}

/// sum_j (x(i,j) - mean(j))^2 from 0 over j in order.
double plain_distance(MatrixView<const double> x, Index i, const double* mean) {
  double distance = 0.0;
  for (Index j = 0; j < x.cols(); ++j) {
    const double deviation = x(i, j) - mean[j];
    distance += deviation * deviation;
  }
  return distance;
}

/// squared_distances on the fast path: eight groups of four observations at a time (eight
/// independent sums over j keep the adder busy), then groups of four, then one by one, each
/// observation's sum the plain one. Every component of the batch takes a block of rows before
/// the next block is read, so the block's rows of x (p by 32 doubles) serve all of them from the
/// first-level cache.
ZELVAR_VECTOR_CLONES
void squared_distances_blocked(MatrixView<const double> x, MatrixView<const double> means,
                               Index first, Index rows, double* distances, Index stride) noexcept {
  const Index p = x.cols(), components = means.cols();
  constexpr Index kParts = 8;
  Index t = 0;
  for (; t + kParts * kQuadWidth <= rows; t += kParts * kQuadWidth) {
    for (Index c = 0; c < components; ++c) {
      const double* mean = &means(0, c);
      Quad distance[kParts] = {};
      for (Index j = 0; j < p; ++j) {
        const double* column = &x(first + t, j);
        if (c == 0) {
          // Many columns n doubles apart are more streams than the hardware prefetchers
          // follow: ask for the block's lines two blocks ahead (a hint; past the end of x it
          // reads nothing).
#pragma GCC unroll 4
          for (Index q = 0; q < kParts; q += 2)
            __builtin_prefetch(column + 2 * kParts * kQuadWidth + q * kQuadWidth);
        }
        const double centre = mean[j];
#pragma GCC unroll 8
        for (Index q = 0; q < kParts; ++q) {
          const Quad deviation = load_quad(column + q * kQuadWidth) - centre;
          distance[q] = distance[q] + deviation * deviation;
        }
      }
      double* out = distances + c * stride;
#pragma GCC unroll 8
      for (Index q = 0; q < kParts; ++q) store_quad(out + t + q * kQuadWidth, distance[q]);
    }
  }
  for (; t + kQuadWidth <= rows; t += kQuadWidth) {
    for (Index c = 0; c < components; ++c) {
      const double* mean = &means(0, c);
      Quad distance{};
      for (Index j = 0; j < p; ++j) {
        const Quad deviation = load_quad(&x(first + t, j)) - mean[j];
        distance = distance + deviation * deviation;
      }
      store_quad(distances + c * stride + t, distance);
    }
  }
  for (; t < rows; ++t)
    for (Index c = 0; c < components; ++c)
      distances[c * stride + t] = plain_distance(x, first + t, &means(0, c));
}

}  // namespace

void write_density_batch(MatrixView<const double> x, const DensityBatch& batch, DeviationTerm term,
                         Path path) noexcept {
  const Index n = x.rows();
  Index first = 0;
  if (path == Path::Fast) {
    for (; first + kDensityGroup <= n; first += kDensityGroup) density_group(x, batch, term, first);
  }
  plain_rows(x, batch, term, first);
}

void squared_distances(MatrixView<const double> x, MatrixView<const double> means, Index first,
                       Index rows, double* distances, Index stride, Path path) noexcept {
  if (path == Path::Fast)
    return squared_distances_blocked(x, means, first, rows, distances, stride);
  for (Index c = 0; c < means.cols(); ++c) {
    const double* mean = &means(0, c);
    for (Index t = 0; t < rows; ++t) distances[c * stride + t] = plain_distance(x, first + t, mean);
  }
}

void sums_to_log_densities(double divisor, double constant, VectorView<double> values,
                           Path path) noexcept {
  const Index n = values.size();
  double* first = values.data();
  Index i = 0;
  // Evaluate in this order (quotient, plus the constant, times -1/2); do not simplify.
  if (path == Path::Fast) {
    for (; i + kLaneCount <= n; i += kLaneCount)
      lanes::store(first + i, -0.5 * (lanes::load(first + i) / divisor + constant));
  }
  for (; i < n; ++i) first[i] = -0.5 * (first[i] / divisor + constant);
}

}  // namespace zelvar::kernels
