#include "kernels/observation_sums.h"

#include <cmath>
#include <cstdint>
#include <type_traits>

#include "kernels/lanes.h"
#include "kernels/tuning.h"

namespace zelvar::kernels {

namespace {

// A Quad holds four variables of one component (or one variable of four components).
using lanes::kQuadWidth;
using lanes::load_quad;
using lanes::Quad;
using lanes::store_quad;
constexpr Index kChunk = kSumChunk;
constexpr Index kColumnChunk = kSumColumnChunk;
constexpr Index kMaxVariables = kMaxRowWidth - 1;
constexpr Index kGroupSlots = kSumGroupSlots;
constexpr Index kMaxSlots = kSumMaxSlots;
constexpr Index kMaxBatchComponents = kSumMaxBatchComponents;

/// A chunk of rows of x, row-major: row t at values + t * width, variables 0 .. p-1, then a 1
/// in column p (a weighted sum of it is the total of the weights: z * 1 is z exactly, so the
/// total is the running sum of the z(i,k) themselves), then zeros. Columns p .. width-1 are set
/// once; loading a chunk overwrites only the variables.
struct RowBlock {
  explicit RowBlock(Index variables)
      : width((variables + 1 + kQuadWidth - 1) / kQuadWidth * kQuadWidth) {
    for (Index t = 0; t < kChunk; ++t)
      for (Index j = variables; j < width; ++j) values[t * width + j] = j == variables ? 1.0 : 0.0;
  }
  void load(MatrixView<const double> x, Index first, Index count);
  Index quads() const { return width / kQuadWidth; }

  Index width;
  double values[kChunk * kMaxRowWidth];
};

/// Rows first .. first + count - 1 of x into the block: 4 by 4 tiles transposed by lane
/// shuffles (four column loads, eight shuffles, four row stores), the rest element by element.
/// Pure data movement: every value arrives unchanged.
ZELVAR_VECTOR_CLONES
void transpose_rows(MatrixView<const double> x, Index first, Index count, Index width,
                    double* values) noexcept {
  const Index p = x.cols();
  const Index full_rows = count / kQuadWidth * kQuadWidth,
              full_columns = p / kQuadWidth * kQuadWidth;
  for (Index j = 0; j < full_columns; j += kQuadWidth) {
    const double* columns[kQuadWidth] = {&x(first, j), &x(first, j + 1), &x(first, j + 2),
                                         &x(first, j + 3)};
    for (Index t = 0; t < full_rows; t += kQuadWidth) {
      // Many columns n doubles apart are more streams than the hardware prefetchers follow:
      // ask for the lines eight chunks ahead (a hint; past the end of x it reads nothing).
      if (t % 8 == 0) {
        for (Index c = 0; c < kQuadWidth; ++c) lanes::prefetch(columns[c] + t + 8 * kChunk);
      }
      const Quad a0 = load_quad(columns[0] + t), a1 = load_quad(columns[1] + t),
                 a2 = load_quad(columns[2] + t), a3 = load_quad(columns[3] + t);
      const Quad even01 = __builtin_shufflevector(a0, a1, 0, 4, 2, 6);
      const Quad odd01 = __builtin_shufflevector(a0, a1, 1, 5, 3, 7);
      const Quad even23 = __builtin_shufflevector(a2, a3, 0, 4, 2, 6);
      const Quad odd23 = __builtin_shufflevector(a2, a3, 1, 5, 3, 7);
      double* row = values + t * width + j;
      store_quad(row, __builtin_shufflevector(even01, even23, 0, 1, 4, 5));
      store_quad(row + width, __builtin_shufflevector(odd01, odd23, 0, 1, 4, 5));
      store_quad(row + 2 * width, __builtin_shufflevector(even01, even23, 2, 3, 6, 7));
      store_quad(row + 3 * width, __builtin_shufflevector(odd01, odd23, 2, 3, 6, 7));
    }
    for (Index t = full_rows; t < count; ++t)
      for (Index c = 0; c < kQuadWidth; ++c) values[t * width + j + c] = columns[c][t];
  }
  for (Index j = full_columns; j < p; ++j) {
    const double* column = &x(first, j);
    for (Index t = 0; t < count; ++t) values[t * width + j] = column[t];
  }
}

void RowBlock::load(MatrixView<const double> x, Index first, Index count) {
  transpose_rows(x, first, count, width, values);
}

/// Slot s of a batch is component s / quads and its variables 4 (s mod quads) .. + 3; its
/// accumulator sits at 4 s in the batch's storage, so component c's sums are the 4 quads
/// doubles from 4 c quads, variable j at 4 c quads + j (column p, the total, with the ones).
struct SlotGroup {
  const double* columns[kGroupSlots];  // per slot: weights (or roots) of the chunk's rows
  Index offsets[kGroupSlots];          // per slot: first variable of its quad in a block row
  Index first = 0, size = 0;           // slots first .. first + size - 1 of the batch
};

/// The slots of a batch cut into ceil(slots / 8) groups of nearly equal size (so that no group
/// steps dummy accumulators, and each has enough independent sums to hide the latency of an
/// addition); group g of `groups`.
SlotGroup group_bounds(Index g, Index groups, Index slots) {
  SlotGroup group;
  const Index base = slots / groups, larger = slots % groups;
  group.first = g * base + (g < larger ? g : larger);
  group.size = base + (g < larger ? 1 : 0);
  return group;
}

/// The group's slots for the chunk: `column(c)` gives the chunk's values of batch component c.
template <class ColumnOf>
void fill_slots(SlotGroup& group, Index quads, ColumnOf column) {
  for (Index s = 0; s < group.size; ++s) {
    const Index slot = group.first + s;
    group.columns[s] = column(slot / quads);
    group.offsets[s] = slot % quads * kQuadWidth;
  }
}

/// accumulators[s] += columns[s][t] * row_t[offsets[s] .. + 3] for t = 0 .. count-1 in order,
/// for the kSize slots of a group.
template <int kSize>
ZELVAR_LANE_INLINE void add_weighted_rows(const double* block, Index width, Index count,
                                          const SlotGroup& group, double* accumulators) noexcept {
  Quad sums[kSize];
  const double* columns[kSize];
  Index offsets[kSize];
#pragma GCC unroll 8
  for (Index s = 0; s < kSize; ++s) {
    sums[s] = load_quad(accumulators + s * kQuadWidth);
    columns[s] = group.columns[s];
    offsets[s] = group.offsets[s];
  }
  for (Index t = 0; t < count; ++t) {
    const double* row = block + t * width;
#pragma GCC unroll 8
    for (Index s = 0; s < kSize; ++s)
      sums[s] = sums[s] + columns[s][t] * load_quad(row + offsets[s]);
  }
#pragma GCC unroll 8
  for (Index s = 0; s < kSize; ++s) store_quad(accumulators + s * kQuadWidth, sums[s]);
}

/// How a weight w enters a term of the sums of squares of a deviation d = x - mu.
enum class Weighting {
  FormedRoots,  // (d r)^2 with r = sqrt(w), formed once per observation and component
  StoredRoots,  // (d w)^2: w is already the root
  Direct,       // (d d) w: the square times the membership itself
};

/// The term of deviation d and weight (or root) w: (d w)^2, or (d d) w when kDirect.
template <bool kDirect, class Value, class Weight>
ZELVAR_LANE_INLINE Value weighted_square(const Value& deviation, const Weight& weight) {
  if constexpr (kDirect) {
    return deviation * deviation * weight;
  } else {
    const Value term = deviation * weight;
    return term * term;
  }
}

/// accumulators[s] += term(row_t[offsets[s] ..] - centres[s], columns[s][t]), t in order.
template <bool kDirect, int kSize>
ZELVAR_LANE_INLINE void add_weighted_row_squares(const double* block, Index width, Index count,
                                                 const SlotGroup& group, const double* centres,
                                                 double* accumulators) noexcept {
  Quad sums[kSize], centre[kSize];
  const double* columns[kSize];
  Index offsets[kSize];
#pragma GCC unroll 8
  for (Index s = 0; s < kSize; ++s) {
    sums[s] = load_quad(accumulators + s * kQuadWidth);
    centre[s] = load_quad(centres + s * kQuadWidth);
    columns[s] = group.columns[s];
    offsets[s] = group.offsets[s];
  }
  for (Index t = 0; t < count; ++t) {
    const double* row = block + t * width;
#pragma GCC unroll 8
    for (Index s = 0; s < kSize; ++s) {
      const Quad deviation = load_quad(row + offsets[s]) - centre[s];
      sums[s] = sums[s] + weighted_square<kDirect>(deviation, columns[s][t]);
    }
  }
#pragma GCC unroll 8
  for (Index s = 0; s < kSize; ++s) store_quad(accumulators + s * kQuadWidth, sums[s]);
}

/// The kernel instance for the group's size (1 .. 8), inlined into the caller.
template <template <int> class Kernel, class... Arguments>
ZELVAR_LANE_INLINE void dispatch(Index size, Arguments&&... arguments) {
  switch (size) {
    case 1:
      return Kernel<1>::run(arguments...);
    case 2:
      return Kernel<2>::run(arguments...);
    case 3:
      return Kernel<3>::run(arguments...);
    case 4:
      return Kernel<4>::run(arguments...);
    case 5:
      return Kernel<5>::run(arguments...);
    case 6:
      return Kernel<6>::run(arguments...);
    case 7:
      return Kernel<7>::run(arguments...);
    default:
      return Kernel<8>::run(arguments...);
  }
}
template <int kSize>
struct WeightedRows {
  ZELVAR_LANE_INLINE static void run(const double* block, Index width, Index count,
                                     const SlotGroup& group, double* accumulators) {
    add_weighted_rows<kSize>(block, width, count, group, accumulators);
  }
};
template <bool kDirect>
struct WeightedRowSquares {
  template <int kSize>
  struct Kernel {
    ZELVAR_LANE_INLINE static void run(const double* block, Index width, Index count,
                                       const SlotGroup& group, const double* centres,
                                       double* accumulators) {
      add_weighted_row_squares<kDirect, kSize>(block, width, count, group, centres, accumulators);
    }
  };
};

/// The group kernels, one version per instruction set, each with its eight sizes inlined.
ZELVAR_VECTOR_CLONES
void weighted_rows(Index size, const double* block, Index width, Index count,
                   const SlotGroup& group, double* accumulators) noexcept {
  dispatch<WeightedRows>(size, block, width, count, group, accumulators);
}
ZELVAR_VECTOR_CLONES
void weighted_row_squares(bool direct, Index size, const double* block, Index width, Index count,
                          const SlotGroup& group, const double* centres,
                          double* accumulators) noexcept {
  if (direct) {
    dispatch<WeightedRowSquares<true>::Kernel>(size, block, width, count, group, centres,
                                               accumulators);
  } else {
    dispatch<WeightedRowSquares<false>::Kernel>(size, block, width, count, group, centres,
                                                accumulators);
  }
}

// With at most four components a Quad can hold one variable of every component instead:
// slot s is then variable s (or, for the totals, a column of ones), its weights the row's
// transposed memberships, and x is read straight from its columns, not transposed at all.

/// accumulators[s] += weights_t * columns[s][t] for t = 0 .. count-1 in order, weights_t the
/// Quad of the batch's weights of row t (at weights + 4 t).
template <int kSize>
ZELVAR_LANE_INLINE void add_weighted_columns(const double* weights, Index count,
                                             const SlotGroup& group,
                                             double* accumulators) noexcept {
  Quad sums[kSize];
  const double* columns[kSize];
#pragma GCC unroll 8
  for (Index s = 0; s < kSize; ++s) {
    sums[s] = load_quad(accumulators + s * kQuadWidth);
    columns[s] = group.columns[s];
  }
  for (Index t = 0; t < count; ++t) {
    const Quad weight = load_quad(weights + t * kQuadWidth);
#pragma GCC unroll 8
    for (Index s = 0; s < kSize; ++s) sums[s] = sums[s] + weight * columns[s][t];
  }
#pragma GCC unroll 8
  for (Index s = 0; s < kSize; ++s) store_quad(accumulators + s * kQuadWidth, sums[s]);
}

/// accumulators[s] += term(columns[s][t] - centres[s], roots_t) for t in order, roots_t the
/// Quad of the batch's roots (or weights, kDirect) of row t.
template <bool kDirect, int kSize>
ZELVAR_LANE_INLINE void add_weighted_column_squares(const double* roots, Index count,
                                                    const SlotGroup& group, const double* centres,
                                                    double* accumulators) noexcept {
  Quad sums[kSize], centre[kSize];
  const double* columns[kSize];
#pragma GCC unroll 8
  for (Index s = 0; s < kSize; ++s) {
    sums[s] = load_quad(accumulators + s * kQuadWidth);
    centre[s] = load_quad(centres + s * kQuadWidth);
    columns[s] = group.columns[s];
  }
  for (Index t = 0; t < count; ++t) {
    const Quad root = load_quad(roots + t * kQuadWidth);
#pragma GCC unroll 8
    for (Index s = 0; s < kSize; ++s) {
      const Quad deviation = columns[s][t] - centre[s];
      sums[s] = sums[s] + weighted_square<kDirect>(deviation, root);
    }
  }
#pragma GCC unroll 8
  for (Index s = 0; s < kSize; ++s) store_quad(accumulators + s * kQuadWidth, sums[s]);
}

template <int kSize>
struct WeightedColumns {
  ZELVAR_LANE_INLINE static void run(const double* weights, Index count, const SlotGroup& group,
                                     double* accumulators) {
    add_weighted_columns<kSize>(weights, count, group, accumulators);
  }
};
template <bool kDirect>
struct WeightedColumnSquares {
  template <int kSize>
  struct Kernel {
    ZELVAR_LANE_INLINE static void run(const double* roots, Index count, const SlotGroup& group,
                                       const double* centres, double* accumulators) {
      add_weighted_column_squares<kDirect, kSize>(roots, count, group, centres, accumulators);
    }
  };
};

ZELVAR_VECTOR_CLONES
void weighted_columns(Index size, const double* weights, Index count, const SlotGroup& group,
                      double* accumulators) noexcept {
  dispatch<WeightedColumns>(size, weights, count, group, accumulators);
}
ZELVAR_VECTOR_CLONES
void weighted_column_squares(bool direct, Index size, const double* roots, Index count,
                             const SlotGroup& group, const double* centres,
                             double* accumulators) noexcept {
  if (direct) {
    dispatch<WeightedColumnSquares<true>::Kernel>(size, roots, count, group, centres, accumulators);
  } else {
    dispatch<WeightedColumnSquares<false>::Kernel>(size, roots, count, group, centres,
                                                   accumulators);
  }
}

/// Whether the sums of G components over p variables run with components across the lanes:
/// when the components fill most of a Quad and there are enough variables for transposing
/// them to cost more than transposing the memberships.
bool components_across_lanes(Index variables, Index components) {
  return components >= 3 && components <= kQuadWidth && variables >= 2 * components;
}

/// Rows first .. first + count - 1 of the first `components` columns of z, row t at
/// rows + 4 t, zeros in the lanes of missing components.
template <class Element>
void transpose_memberships(MatrixView<Element> z, Index first, Index count, Index components,
                           double* rows) {
  for (Index t = 0; t < count; ++t)
    for (Index c = 0; c < kQuadWidth; ++c)
      rows[t * kQuadWidth + c] = c < components ? z(first + t, c) : 0.0;
}

/// roots[t] := sqrt(values[t]) for t = 0 .. count-1 (roots may be values), correctly rounded.
/// One version per instruction set: square roots are a fixed cost per lane on current cores
/// only up to the register width, so the widest registers halve it. The loop vectorizes because
/// this file is built without errno for math functions (a square root of a negative value is
/// NaN either way).
ZELVAR_VECTOR_CLONES
void take_roots(const double* values, Index count, double* roots) noexcept {
  using lanes::kLaneCount;
  Index t = 0;
  for (; t + kLaneCount <= count; t += kLaneCount) {
    // A lane group read whole before any root is stored, so that the roots of one group are
    // independent operations the compiler puts into vector instructions (roots may be values).
    double group[kLaneCount];
    for (Index l = 0; l < kLaneCount; ++l) group[l] = std::sqrt(values[t + l]);
    for (Index l = 0; l < kLaneCount; ++l) roots[t + l] = group[l];
  }
  for (; t < count; ++t) roots[t] = std::sqrt(values[t]);
}

/// The plain loops, for p beyond the block: the same recurrences, one sum at a time.
template <class Element>
void plain_weighted_sums(MatrixView<const double> x, MatrixView<Element> z, bool replace_by_roots,
                         MatrixView<double> sums, VectorView<double> totals) {
  const Index n = x.rows(), p = x.cols();
  for (Index k = 0; k < sums.cols(); ++k) {
    double total = 0.0;
    for (Index i = 0; i < n; ++i) total += z(i, k);
    totals[k] = total;
    for (Index j = 0; j < p; ++j) {
      double sum = 0.0;
      for (Index i = 0; i < n; ++i) sum += z(i, k) * x(i, j);
      sums(j, k) = sum;
    }
    if constexpr (!std::is_const_v<Element>) {
      if (replace_by_roots)
        for (Index i = 0; i < n; ++i) z(i, k) = std::sqrt(z(i, k));
    }
  }
}

/// weighted_sums with the (at most four) components across the lanes: slots 0 .. p-1 are the
/// variables, slot p the totals (a column of ones).
template <class Element>
void weighted_sums_across_components(MatrixView<const double> x, MatrixView<Element> z,
                                     bool replace_by_roots, MatrixView<double> sums,
                                     VectorView<double> totals) {
  const Index n = x.rows(), p = x.cols(), components = sums.cols();
  const Index slots = p + 1, groups = (slots + kGroupSlots - 1) / kGroupSlots;
  double accumulators[(kMaxVariables + 1) * kQuadWidth] = {};
  double weights[kColumnChunk * kQuadWidth];
  double ones[kColumnChunk];
  for (Index t = 0; t < kColumnChunk; ++t) ones[t] = 1.0;
  for (Index first = 0; first < n; first += kColumnChunk) {
    const Index count = n - first < kColumnChunk ? n - first : kColumnChunk;
    transpose_memberships(z, first, count, components, weights);
    const auto column = [&](Index j) -> const double* { return j < p ? &x(first, j) : ones; };
    for (Index g = 0; g < groups; ++g) {
      SlotGroup group = group_bounds(g, groups, slots);
      fill_slots(group, 1, column);
      weighted_columns(group.size, weights, count, group, accumulators + group.first * kQuadWidth);
    }
    if constexpr (!std::is_const_v<Element>) {
      if (replace_by_roots) {
        for (Index c = 0; c < components; ++c) {
          double* values = &z(first, c);
          take_roots(values, count, values);
        }
      }
    }
  }
  for (Index c = 0; c < components; ++c) {
    for (Index j = 0; j < p; ++j) sums(j, c) = accumulators[j * kQuadWidth + c];
    totals[c] = accumulators[p * kQuadWidth + c];
  }
}

template <class Element>
void blocked_weighted_sums(MatrixView<const double> x, MatrixView<Element> z, bool replace_by_roots,
                           MatrixView<double> sums, VectorView<double> totals, Path path) {
  const Index n = x.rows(), p = x.cols(), components = sums.cols();
  if (path == Path::Plain || p > kMaxVariables)
    return plain_weighted_sums(x, z, replace_by_roots, sums, totals);
  if (components_across_lanes(p, components)) {
    return weighted_sums_across_components(x, z, replace_by_roots, sums, totals);
  }
  RowBlock block(p);
  const Index quads = block.quads();
  const Index batch =
      kMaxSlots / quads < kMaxBatchComponents ? kMaxSlots / quads : kMaxBatchComponents;
  for (Index k0 = 0; k0 < components; k0 += batch) {
    const Index count_here = components - k0 < batch ? components - k0 : batch;
    const Index slots = count_here * quads;
    const Index groups = (slots + kGroupSlots - 1) / kGroupSlots;
    double accumulators[kMaxSlots * kQuadWidth];
    for (Index e = 0; e < slots * kQuadWidth; ++e) accumulators[e] = 0.0;
    for (Index first = 0; first < n; first += kChunk) {
      const Index count = n - first < kChunk ? n - first : kChunk;
      block.load(x, first, count);
      const auto column = [&](Index c) -> const double* { return &z(first, k0 + c); };
      for (Index g = 0; g < groups; ++g) {
        SlotGroup group = group_bounds(g, groups, slots);
        fill_slots(group, quads, column);
        weighted_rows(group.size, block.values, block.width, count, group,
                      accumulators + group.first * kQuadWidth);
      }
      if constexpr (!std::is_const_v<Element>) {
        // Every sum of this batch has read the chunk's weights: only now are they replaced.
        if (replace_by_roots) {
          for (Index c = 0; c < count_here; ++c) {
            double* values = &z(first, k0 + c);
            take_roots(values, count, values);
          }
        }
      }
    }
    for (Index c = 0; c < count_here; ++c) {
      const double* component = accumulators + c * block.width;
      for (Index j = 0; j < p; ++j) sums(j, k0 + c) = component[j];
      totals[k0 + c] = component[p];
    }
  }
}

}  // namespace

void weighted_sums(MatrixView<const double> x, MatrixView<const double> z, MatrixView<double> sums,
                   VectorView<double> totals, Path path) noexcept {
  blocked_weighted_sums(x, z, false, sums, totals, path);
}

void weighted_sums_replacing_by_roots(MatrixView<const double> x, MatrixView<double> z,
                                      MatrixView<double> sums, VectorView<double> totals,
                                      Path path) noexcept {
  blocked_weighted_sums(x, z, true, sums, totals, path);
}

namespace {

/// The sums of squares S(j,k) = start(j,k) + sum_i term(x(i,j) - means(j,k), z(i,k)) over i in
/// order, the term as `weighting` says, each handed to finish(j, k, S) once it is complete; for
/// every j the components finish in increasing k.
template <class Start, class Finish>
void squares_of(MatrixView<const double> x, MatrixView<const double> means,
                MatrixView<const double> z, Weighting weighting, Start start, Finish finish,
                Path path) {
  const Index n = x.rows(), p = x.cols(), components = means.cols();
  const bool direct = weighting == Weighting::Direct;
  // Whether the weights are used as z holds them (stored roots, or the memberships themselves).
  const bool roots_stored = weighting != Weighting::FormedRoots;
  if (path == Path::Plain || p > kMaxVariables) {
    for (Index k = 0; k < components; ++k) {
      for (Index j = 0; j < p; ++j) {
        double sum = start(j, k);
        for (Index i = 0; i < n; ++i) {
          const double deviation = x(i, j) - means(j, k);
          if (direct) {
            sum += weighted_square<true>(deviation, z(i, k));
          } else {
            sum += weighted_square<false>(deviation, roots_stored ? z(i, k) : std::sqrt(z(i, k)));
          }
        }
        finish(j, k, sum);
      }
    }
    return;
  }
  if (components_across_lanes(p, components)) {
    // Slot j is variable j of every component; the roots of a row are one Quad.
    const Index groups = (p + kGroupSlots - 1) / kGroupSlots;
    double accumulators[kMaxVariables * kQuadWidth] = {}, centres[kMaxVariables * kQuadWidth] = {};
    for (Index j = 0; j < p; ++j) {
      for (Index c = 0; c < components; ++c) {
        accumulators[j * kQuadWidth + c] = start(j, c);
        centres[j * kQuadWidth + c] = means(j, c);
      }
    }
    double roots[kColumnChunk * kQuadWidth];
    for (Index first = 0; first < n; first += kColumnChunk) {
      const Index count = n - first < kColumnChunk ? n - first : kColumnChunk;
      transpose_memberships(z, first, count, components, roots);
      if (!roots_stored) take_roots(roots, count * kQuadWidth, roots);
      const auto column = [&](Index j) -> const double* { return &x(first, j); };
      for (Index g = 0; g < groups; ++g) {
        SlotGroup group = group_bounds(g, groups, p);
        fill_slots(group, 1, column);
        const Index offset = group.first * kQuadWidth;
        weighted_column_squares(direct, group.size, roots, count, group, centres + offset,
                                accumulators + offset);
      }
    }
    for (Index j = 0; j < p; ++j)
      for (Index c = 0; c < components; ++c) finish(j, c, accumulators[j * kQuadWidth + c]);
    return;
  }
  RowBlock block(p);
  // Only the variables' quads: the column of ones is not needed here.
  const Index quads = (p + kQuadWidth - 1) / kQuadWidth, stride = quads * kQuadWidth;
  const Index batch =
      kMaxSlots / quads < kMaxBatchComponents ? kMaxSlots / quads : kMaxBatchComponents;
  double roots[kMaxBatchComponents * kChunk];
  for (Index k0 = 0; k0 < components; k0 += batch) {
    const Index count_here = components - k0 < batch ? components - k0 : batch;
    const Index slots = count_here * quads;
    const Index groups = (slots + kGroupSlots - 1) / kGroupSlots;
    // Accumulators start from the starting values and the centres are the means, both in the
    // slot layout; the padding lanes hold 0 and their results are dropped.
    double accumulators[kMaxSlots * kQuadWidth];
    double centres[kMaxSlots * kQuadWidth];
    for (Index e = 0; e < slots * kQuadWidth; ++e) accumulators[e] = centres[e] = 0.0;
    for (Index c = 0; c < count_here; ++c) {
      for (Index j = 0; j < p; ++j) {
        accumulators[c * stride + j] = start(j, k0 + c);
        centres[c * stride + j] = means(j, k0 + c);
      }
    }
    for (Index first = 0; first < n; first += kChunk) {
      const Index count = n - first < kChunk ? n - first : kChunk;
      block.load(x, first, count);
      if (!roots_stored) {
        for (Index c = 0; c < count_here; ++c)
          take_roots(&z(first, k0 + c), count, roots + c * kChunk);
      }
      const auto column = [&](Index c) -> const double* {
        return roots_stored ? &z(first, k0 + c) : roots + c * kChunk;
      };
      for (Index g = 0; g < groups; ++g) {
        SlotGroup group = group_bounds(g, groups, slots);
        fill_slots(group, quads, column);
        const Index offset = group.first * kQuadWidth;
        weighted_row_squares(direct, group.size, block.values, block.width, count, group,
                             centres + offset, accumulators + offset);
      }
    }
    for (Index c = 0; c < count_here; ++c)
      for (Index j = 0; j < p; ++j) finish(j, k0 + c, accumulators[c * stride + j]);
  }
}

}  // namespace

void weighted_squares(MatrixView<const double> x, MatrixView<const double> means,
                      MatrixView<const double> z, bool roots_stored, MatrixView<double> sums,
                      Path path) noexcept {
  squares_of(
      x, means, z, roots_stored ? Weighting::StoredRoots : Weighting::FormedRoots,
      [&](Index j, Index k) { return sums(j, k); },
      [&](Index j, Index k, double sum) { sums(j, k) = sum; }, path);
}

void weighted_deviation_squares(MatrixView<const double> x, MatrixView<const double> means,
                                MatrixView<const double> z, MatrixView<double> sums,
                                Path path) noexcept {
  squares_of(
      x, means, z, Weighting::Direct, [&](Index j, Index k) { return sums(j, k); },
      [&](Index j, Index k, double sum) { sums(j, k) = sum; }, path);
}

void pooled_weighted_squares(MatrixView<const double> x, MatrixView<const double> means,
                             MatrixView<const double> z, bool roots_stored, VectorView<double> sums,
                             Path path) noexcept {
  squares_of(
      x, means, z, roots_stored ? Weighting::StoredRoots : Weighting::FormedRoots,
      [](Index, Index) { return 0.0; }, [&](Index j, Index, double sum) { sums[j] += sum; }, path);
}

}  // namespace zelvar::kernels
