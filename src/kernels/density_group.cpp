#include "kernels/density_group.h"

#include "kernels/lanes.h"

namespace zelvar::kernels {

namespace {

using lanes::kLaneCount;
using lanes::Lanes;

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
  constexpr Index kParts = kDensityGroup / kLaneCount;
  const Index p = x.cols();
  for (Index c = 0; c < batch.count; ++c) {
    const double* mean = batch.means[c];
    const double* scales = batch.scales[c];
    Lanes sums[kParts] = {};
    for (Index j = 0; j < p; ++j) {
      const double* column = &x(first, j);
      if (c == 0) {
        // Many columns n doubles apart are more streams than the hardware prefetchers follow.
        __builtin_prefetch(column + 4 * kDensityGroup);
        __builtin_prefetch(column + 4 * kDensityGroup + kLaneCount);
      }
      const double centre = mean[j];
      const double scale = kTerm == DeviationTerm::Square ? 1.0 : scales[j];
      for (Index q = 0; q < kParts; ++q) {
        const Lanes difference = lanes::load(column + q * kLaneCount) - centre;
        sums[q] = sums[q] + deviation_term<kTerm>(difference, scale);
      }
    }
    for (Index q = 0; q < kParts; ++q) {
      lanes::store(batch.columns[c] + first + q * kLaneCount,
                   -0.5 * (sums[q] / batch.divisors[c] + batch.constants[c]));
    }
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

}  // namespace zelvar::kernels
