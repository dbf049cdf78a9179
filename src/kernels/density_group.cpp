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

/// How the kernels apply the scale entries s(j) of a component (Square reads none).
///
/// A division per term, the cost that bounds these kernels, gives way to a product with
/// r(j) = 1 / s(j), formed once per component and variable:
/// (d d) r for (d d) / s and (d r) (d r) for (d / s) (d / s). With u the unit roundoff, r is
/// (1/s)(1 + e) and the product rounds once where the quotient did, so a term is the quotient's
/// times a factor within (1 + u)^2 / (1 - u), about 3u from 1 (StandardizedSquare: about 8u,
/// that factor squared and the two squares rounded apart). The terms are never negative, so q,
/// their sum in the same order, moves by at most that relative amount, besides the recurrences'
/// own rounding (up to p u relative either way): about 1e-13 relative at a few hundred
/// variables.
enum class ScaleUse {
  Divide,             // no scale entries (Square): its one quotient is by the divisor
  MultiplyStored,     // products with r(j) read from the call's table (the batch's scales)
  MultiplyFormedHere  // products with r(j) = 1 / s(j) formed at each use: no table fits
};

/// term(d) for one scale entry (s or r, as kUse says), scalar or lane by lane.
template <DeviationTerm kTerm, ScaleUse kUse, class Value>
ZELVAR_LANE_INLINE Value deviation_term(const Value& difference, double factor) {
  if constexpr (kTerm == DeviationTerm::Square) {
    return difference * difference;
  } else if constexpr (kUse == ScaleUse::Divide) {
    if constexpr (kTerm == DeviationTerm::SquareOverScale) {
      return difference * difference / factor;
    } else {
      const Value standardized = difference / factor;
      return standardized * standardized;
    }
  } else {
    if constexpr (kTerm == DeviationTerm::SquareOverScale) {
      return difference * difference * factor;
    } else {
      const Value standardized = difference * factor;
      return standardized * standardized;
    }
  }
}

/// The factor deviation_term takes for variable j of a component whose scale column (or
/// reciprocal table, for MultiplyStored) is `scales`.
template <DeviationTerm kTerm, ScaleUse kUse>
ZELVAR_LANE_INLINE double scale_factor(const double* scales, Index j) {
  if constexpr (kTerm == DeviationTerm::Square) {
    return 1.0;
  } else if constexpr (kUse == ScaleUse::MultiplyFormedHere) {
    return 1.0 / scales[j];
  } else {
    return scales[j];
  }
}

/// Group of observations first .. first + kDensityGroup - 1 under one component: its four
/// running sums (one Quad of observations each) advance over the variables j0 .. end-1 in
/// order; `prefetch` asks for the lines of later groups (the batch's first component does).
template <DeviationTerm kTerm, ScaleUse kUse>
ZELVAR_LANE_INLINE void add_terms(MatrixView<const double> x, Index first, const double* mean,
                                  const double* scales, Index j0, Index end, bool prefetch,
                                  Quad* sums) {
  constexpr Index kParts = kDensityGroup / kQuadWidth;
  for (Index j = j0; j < end; ++j) {
    const double* column = &x(first, j);
    if (prefetch) {
      // Many columns n doubles apart are more streams than the hardware prefetchers follow.
      lanes::prefetch(column + 4 * kDensityGroup);
      lanes::prefetch(column + 4 * kDensityGroup + kLaneCount);
    }
    const double centre = mean[j];
    const double factor = scale_factor<kTerm, kUse>(scales, j);
#pragma GCC unroll 4
    for (Index q = 0; q < kParts; ++q) {
      const Quad difference = load_quad(column + q * kQuadWidth) - centre;
      sums[q] = sums[q] + deviation_term<kTerm, kUse>(difference, factor);
    }
  }
}

/// The group's log densities of component c of the batch from its finished sums.
ZELVAR_LANE_INLINE void finish_group(const DensityBatch& batch, Index c, Index first,
                                     const Quad* sums) {
  constexpr Index kParts = kDensityGroup / kQuadWidth;
  const double divisor = batch.divisors[c], constant = batch.constants[c];
  double* out = batch.columns[c] + first;
#pragma GCC unroll 4
  for (Index q = 0; q < kParts; ++q)
    store_quad(out + q * kQuadWidth, -0.5 * (sums[q] / divisor + constant));
}

template <DeviationTerm kTerm, ScaleUse kUse>
ZELVAR_LANE_INLINE void group_of(MatrixView<const double> x, const DensityBatch& batch,
                                 Index first) {
  constexpr Index kParts = kDensityGroup / kQuadWidth;
  const Index p = x.cols();
  if (p <= kMaxBlockedVariables) {
    for (Index c = 0; c < batch.count; ++c) {
      Quad sums[kParts] = {};
      add_terms<kTerm, kUse>(x, first, batch.means[c], batch.scales[c], 0, p, c == 0, sums);
      finish_group(batch, c, first, sums);
    }
    return;
  }
  // Above kMaxBlockedVariables the variables go a block at a time, every component of the batch
  // within a block: the block's columns of the group lie on as many pages as the first-level
  // TLB keeps, where all p columns would not. Each sum carries over from one block to the next
  // exactly, so the order over j is the one of the file comment whatever the block size.
  Quad sums[kDensityBatch][kParts];
  for (Index j0 = 0; j0 < p; j0 += kDensityVariableBlock) {
    const Index end = p - j0 < kDensityVariableBlock ? p : j0 + kDensityVariableBlock;
    for (Index c = 0; c < batch.count; ++c) {
      Quad running[kParts];
#pragma GCC unroll 4
      for (Index q = 0; q < kParts; ++q) running[q] = j0 == 0 ? Quad{} : sums[c][q];
      add_terms<kTerm, kUse>(x, first, batch.means[c], batch.scales[c], j0, end, c == 0, running);
#pragma GCC unroll 4
      for (Index q = 0; q < kParts; ++q) sums[c][q] = running[q];
    }
  }
  for (Index c = 0; c < batch.count; ++c) finish_group(batch, c, first, sums[c]);
}

/// The group kernel for the term with the given scale use (Square reads no scales).
template <ScaleUse kUse>
ZELVAR_LANE_INLINE void group_with(MatrixView<const double> x, const DensityBatch& batch,
                                   DeviationTerm term, Index first) {
  switch (term) {
    case DeviationTerm::Square:
      return group_of<DeviationTerm::Square, ScaleUse::Divide>(x, batch, first);
    case DeviationTerm::SquareOverScale:
      return group_of<DeviationTerm::SquareOverScale, kUse>(x, batch, first);
    case DeviationTerm::StandardizedSquare:
      return group_of<DeviationTerm::StandardizedSquare, kUse>(x, batch, first);
  }
}

/// Observations first .. first + kDensityGroup - 1 under every component of the batch.
ZELVAR_VECTOR_CLONES
void density_group(MatrixView<const double> x, const DensityBatch& batch, DeviationTerm term,
                   ScaleUse use, Index first) noexcept {
  switch (use) {
    case ScaleUse::Divide:
      return group_with<ScaleUse::Divide>(x, batch, term, first);
    case ScaleUse::MultiplyStored:
      return group_with<ScaleUse::MultiplyStored>(x, batch, term, first);
    case ScaleUse::MultiplyFormedHere:
      return group_with<ScaleUse::MultiplyFormedHere>(x, batch, term, first);
  }
}

/// Observations first .. n-1 one by one: the plain reference, and the rows after the last
/// full group.
template <DeviationTerm kTerm, ScaleUse kUse>
void plain_rows(MatrixView<const double> x, const DensityBatch& batch, Index first) {
  const Index n = x.rows(), p = x.cols();
  for (Index c = 0; c < batch.count; ++c) {
    const double* mean = batch.means[c];
    const double* scales = batch.scales[c];
    for (Index i = first; i < n; ++i) {
      double sum = 0.0;
      for (Index j = 0; j < p; ++j)
        sum += deviation_term<kTerm, kUse>(x(i, j) - mean[j], scale_factor<kTerm, kUse>(scales, j));
      batch.columns[c][i] = -0.5 * (sum / batch.divisors[c] + batch.constants[c]);
    }
  }
}

template <ScaleUse kUse>
void plain_rows(MatrixView<const double> x, const DensityBatch& batch, DeviationTerm term,
                Index first) {
  switch (term) {
    case DeviationTerm::Square:
      return plain_rows<DeviationTerm::Square, ScaleUse::Divide>(x, batch, first);
    case DeviationTerm::SquareOverScale:
      return plain_rows<DeviationTerm::SquareOverScale, kUse>(x, batch, first);
    case DeviationTerm::StandardizedSquare:
      return plain_rows<DeviationTerm::StandardizedSquare, kUse>(x, batch, first);
  }
}

/// The batch with the given scale use: the groups (fast path), then the rows after them.
template <ScaleUse kUse>
void rows_of_batch(MatrixView<const double> x, const DensityBatch& batch, DeviationTerm term,
                   Path path) {
  const Index n = x.rows();
  Index first = 0;
  if (path == Path::Fast) {
    for (; first + kDensityGroup <= n; first += kDensityGroup)
      density_group(x, batch, term, kUse, first);
  }
  plain_rows<kUse>(x, batch, term, first);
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
            lanes::prefetch(column + 2 * kParts * kQuadWidth + q * kQuadWidth);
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
  const Index p = x.cols();
  if (term == DeviationTerm::Square) return rows_of_batch<ScaleUse::Divide>(x, batch, term, path);
  // The components a table of reciprocals holds at once: each such part of the batch is one
  // pass over x. Without room for one component, or on the plain path, r(j) is formed at each
  // use instead, the same double.
  const Index part = kStoredReciprocals / p;
  if (path == Path::Plain || part == 0)
    return rows_of_batch<ScaleUse::MultiplyFormedHere>(x, batch, term, path);
  double reciprocals[kStoredReciprocals];
  for (Index first = 0; first < batch.count; first += part) {
    DensityBatch stored = batch;
    stored.count = batch.count - first < part ? batch.count - first : part;
    for (Index c = 0; c < stored.count; ++c) {
      const double* scales = batch.scales[first + c];
      double* table = reciprocals + c * p;
      for (Index j = 0; j < p; ++j) table[j] = 1.0 / scales[j];
      stored.means[c] = batch.means[first + c];
      stored.scales[c] = table;
      stored.divisors[c] = batch.divisors[first + c];
      stored.constants[c] = batch.constants[first + c];
      stored.columns[c] = batch.columns[first + c];
    }
    rows_of_batch<ScaleUse::MultiplyStored>(x, stored, term, path);
  }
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
