#include "kernels/scatter_factor.h"

#include <cmath>
#include <cstring>

#include "kernels/factor.h"
#include "kernels/lanes.h"
#include "kernels/observation_sums.h"
#include "kernels/tuning.h"

namespace zelvar::kernels {

namespace {

using lanes::kQuadWidth;
using lanes::kWidth;
using lanes::Lanes;
using lanes::load_vector;
using lanes::Quad;
using lanes::store_vector;
/// Partial sums of the block's dot products (each over every eighth row), as two quads.
constexpr Index kPartials = 2 * kQuadWidth;

/// w := sqrt(z_i) (x_i - mu) for row i (the difference, then the product by the root, each
/// rounded once), folded into R by Givens rotations: the per-observation procedure.
void fold_weighted_row(MatrixView<const double> x, Index i, double weight,
                       VectorView<const double> mean, MatrixView<double> factor,
                       VectorView<double> row) noexcept {
  const double root = std::sqrt(weight);
  for (Index j = 0; j < x.cols(); ++j) row[j] = root * (x(i, j) - mean[j]);
  fold_row(factor, row);
}

/// The rows of one block, column by column (kScatterBlockRows per column), with the observations
/// they came from, so that the block can be folded again row by row.
struct RowBlock {
  double rows[kScatterBlockRows * kMaxReflectedVariables];
  Index observations[kScatterBlockRows];
  Index count = 0;
  double* column(Index j) { return rows + j * kScatterBlockRows; }
  const double* column(Index j) const { return rows + j * kScatterBlockRows; }
};

/// Folds the rows of `block` (zero rows pad it to kScatterBlockRows) into R by p Householder
/// reflections of the stacked matrix [R; block]: reflection j maps column j of the stack onto
/// its diagonal entry and leaves columns 0..j-1 alone, so R'R grows by exactly the rows'
/// cross-product up to rounding, as with rotations, and the block's rows are destroyed.
/// Reflection j takes beta = sign(R(j,j)) sqrt(R(j,j)^2 + |b_j|^2), so the diagonal keeps its
/// sign; v = [1; b_j / (R(j,j) - beta)] with R(j,j) - beta = -|b_j|^2 / (R(j,j) + beta) (no
/// cancellation) and tau = |b_j|^2 / ((R(j,j) + beta) beta).
///
/// Row by row, the Givens update keeps the sign of R(j,j) as long as no single row's residual
/// reaches |R(j,j)|, which holds whenever R(j,j)^2 grows by less than a factor 2 over the block;
/// then both procedures give the same factor up to rounding. Returns false, with R and the block
/// in an unspecified state, when that cannot be vouched for: a diagonal entry that grows by 1.5
/// or more, or squares outside [1e-250, 1e250] where the unscaled sums could under- or overflow.
/// Column j's reflection is recorded in `record` (R(j,j) before it, tau, and the multiplier of
/// b_j that gives v; tau = 0 for a column left alone), and `done` counts the columns passed, so
/// that a failed block can be undone reflection by reflection (each one is its own inverse).
/// Above kMaxBlockedVariables the reflections run by panels (fold_block_by_panels): those of
/// the panel [panel_start, panel_end) that are done have reached only the panel's columns.
struct Reflections {
  double alpha[kMaxReflectedVariables];
  double tau[kMaxReflectedVariables];
  double multiplier[kMaxReflectedVariables];
  Index done = 0;
  Index panel_start = 0, panel_end = 0;
};

/// The pairwise sums ((P_0 + P_4) + (P_2 + P_6)) + ((P_1 + P_5) + (P_3 + P_7)) of each column's
/// eight partial sums (dot[w], one vector of Lanes or two Quads) into sums[w]. Eight columns of
/// Lanes go as one transposition: the halves of two columns' vectors side by side are added
/// (P_m + P_m+4), then their quarters (+ P_m+2 + P_m+6), then their neighbours, all in whole
/// vectors; any other count, or Quads, column by column with the same additions.
template <class V, Index width>
ZELVAR_LANE_INLINE void pairwise_sums(const V (*dot)[kPartials / kWidth<V>],
                                      double* sums) noexcept {
  if constexpr (kWidth<V> == lanes::kLaneCount && width == 8) {
    Lanes halves[4], quarters[2];
#pragma GCC unroll 4
    for (Index w = 0; w < 4; ++w) {
      const Lanes a = dot[2 * w][0], b = dot[2 * w + 1][0];
      halves[w] = __builtin_shufflevector(a, b, 0, 1, 2, 3, 8, 9, 10, 11) +
                  __builtin_shufflevector(a, b, 4, 5, 6, 7, 12, 13, 14, 15);
    }
#pragma GCC unroll 2
    for (Index w = 0; w < 2; ++w) {
      const Lanes a = halves[2 * w], b = halves[2 * w + 1];
      quarters[w] = __builtin_shufflevector(a, b, 0, 1, 4, 5, 8, 9, 12, 13) +
                    __builtin_shufflevector(a, b, 2, 3, 6, 7, 10, 11, 14, 15);
    }
    const Lanes total =
        __builtin_shufflevector(quarters[0], quarters[1], 0, 2, 4, 6, 8, 10, 12, 14) +
        __builtin_shufflevector(quarters[0], quarters[1], 1, 3, 5, 7, 9, 11, 13, 15);
    std::memcpy(sums, &total, sizeof total);
  } else {
#pragma GCC unroll 8
    for (Index w = 0; w < width; ++w) {
      Quad half;
      if constexpr (kWidth<V> == lanes::kLaneCount) {
        half = __builtin_shufflevector(dot[w][0], dot[w][0], 0, 1, 2, 3) +
               __builtin_shufflevector(dot[w][0], dot[w][0], 4, 5, 6, 7);
      } else {
        half = dot[w][0] + dot[w][1];
      }
      sums[w] = (half[0] + half[2]) + (half[1] + half[3]);
    }
  }
}

/// Reflection j on `width` columns c, c + 1, ... of [R; block] side by side: per column, the
/// projection R(j,c) + v_b'column from eight partial sums (as in the norm of b_j), then R(j,c)
/// and the column less tau times it. The columns are independent, so taking several at once
/// changes no operation of any of them; it only lets their additions, whose chains (the
/// partial sums, then their total in a fixed order) would otherwise wait on each other, overlap.
/// The eight partial sums are one vector of Lanes or two Quads (V), the same sums either way.
/// With kSave, R(j,c) before the reflection goes to saved_row[c] as it is read.
///
/// kTree (the one-by-one fold from kMinTreeVariables on) adds the eight partial sums P_0 .. P_7
/// pairwise, ((P_0 + P_4) + (P_2 + P_6)) + ((P_1 + P_5) + (P_3 + P_7)), before R(j,c): for eight
/// columns of Lanes that is three rounds of whole-vector additions of their transposed halves
/// instead of 64 scalar ones, and the same sums as a Quad pair or a single column forms (so the
/// order again does not depend on the vector width). Without it, R(j,c) + P_0 + ... + P_7.
template <class V, Index width, bool kSave, bool kTree = false>
ZELVAR_LANE_INLINE void reflect_columns(MatrixView<double> factor, RowBlock& block, Index j,
                                        Index c, const V* reflector, double tau,
                                        double* saved_row) noexcept {
  constexpr Index W = kWidth<V>, kVectors = kScatterBlockRows / W, kParts = kPartials / W;
  double* columns[width];
  V dot[width][kParts];
#pragma GCC unroll 8
  for (Index w = 0; w < width; ++w) {
    columns[w] = block.column(c + w);
#pragma GCC unroll 2
    for (Index h = 0; h < kParts; ++h) dot[w][h] = V{};
  }
#pragma GCC unroll 4
  for (Index l = 0; l < kScatterBlockRows; l += kPartials) {
#pragma GCC unroll 8
    for (Index w = 0; w < width; ++w) {
#pragma GCC unroll 2
      for (Index h = 0; h < kParts; ++h)
        dot[w][h] = dot[w][h] + reflector[l / W + h] * load_vector<V>(columns[w] + l + h * W);
    }
  }
  double sums[width];
  if constexpr (kTree) pairwise_sums<V, width>(dot, sums);
  V scaled[width];
#pragma GCC unroll 8
  for (Index w = 0; w < width; ++w) {
    double projection = factor(j, c + w);
    if constexpr (kSave) saved_row[c + w] = projection;
    if constexpr (kTree) {
      projection += sums[w];
    } else {
#pragma GCC unroll 2
      for (Index h = 0; h < kParts; ++h)
        for (Index l = 0; l < W; ++l) projection += dot[w][h][l];
    }
    const double product = tau * projection;
    factor(j, c + w) -= product;
    scaled[w] = V{} + product;
  }
#pragma GCC unroll 8
  for (Index q = 0; q < kVectors; ++q) {
#pragma GCC unroll 8
    for (Index w = 0; w < width; ++w) {
      double* at = columns[w] + q * W;
      store_vector(at, load_vector<V>(at) - reflector[q] * scaled[w]);
    }
  }
}

/// Columns side by side in reflect_columns: four Quads' columns fill the sixteen registers of
/// x86-64-v3 (eight partial-sum pairs, the reflector's eight quads), eight columns of Lanes
/// the thirty-two of AVX-512 (eight partial sums, the reflector's four vectors).
template <class V>
constexpr Index kReflectedColumns = kWidth<V> == kQuadWidth ? 4 : 8;

/// Applies reflection j, H_j = I - tau v v' with v = (e_j, multiplier b_j) and b_j block column
/// j, to the columns begin .. end - 1 (all after j) of [R; block], kReflectedColumns at a time
/// (reflect_columns), then four, then singly. Always inlined, so each vector clone of its
/// callers keeps its own copy. With kSave, row j of R before the reflection goes to
/// saved_row[begin .. end - 1].
template <class V, bool kSave = false, bool kTree = false>
ZELVAR_LANE_INLINE void apply_reflection(MatrixView<double> factor, RowBlock& block, Index j,
                                         double multiplier, double tau, Index begin, Index end,
                                         double* saved_row = nullptr) noexcept {
  constexpr Index W = kWidth<V>, kStep = kReflectedColumns<V>;
  const Index p = end;
  const double* b = block.column(j);
  V reflector[kScatterBlockRows / W];
  for (Index l = 0; l < kScatterBlockRows; l += W)
    reflector[l / W] = load_vector<V>(b + l) * multiplier;
  Index c = begin;
  for (; c + kStep <= p; c += kStep)
    reflect_columns<V, kStep, kSave, kTree>(factor, block, j, c, reflector, tau, saved_row);
  if constexpr (kStep > 4) {
    for (; c + 4 <= p; c += 4)
      reflect_columns<V, 4, kSave, kTree>(factor, block, j, c, reflector, tau, saved_row);
  }
  for (; c < p; ++c)
    reflect_columns<V, 1, kSave, kTree>(factor, block, j, c, reflector, tau, saved_row);
}

/// Reflection j of fold_block_by_reflections: `failed` when the block must go back to
/// rotations, tau = 0 for a column left alone, else beta (the new R(j,j)), tau and the
/// multiplier of b_j that gives v_b.
struct ReflectionStep {
  bool failed;
  double alpha, beta, tau, multiplier;
};
///
/// With `signs` = Signs::Free (above kMaxBlockedVariables, where no caller keeps the rotations'
/// bits) the growth test is left out: the diagonal signs may then differ from the rotations'
/// (R and diag(+-1) R have the same cross-product, and every consumer takes |R(j,j)|), and the
/// early blocks of a component, where R(j,j) is still 0 or small, need no rotations. The
/// reflection stays free of cancellation for any alpha, 0 included, since beta has alpha's
/// sign; what remains of the range test keeps every square and product finite and normal:
/// |b_j|^2 in [1e-250, 1e250] (unless negligible) and R(j,j)^2 <= 1e250, so that
/// (alpha + beta) beta >= |b_j|^2 and |multiplier| <= 2^54 / |b_j|.
enum class Signs { Rotations, Free };
template <class V, Signs signs>
ZELVAR_LANE_INLINE ReflectionStep form_reflection(MatrixView<double> factor, RowBlock& block,
                                                  Index j) noexcept {
  constexpr Index W = kWidth<V>, kParts = kPartials / W;
  constexpr double kSmallestSquare = 1e-250, kLargestSquare = 1e250, kGrowthLimit = 1.5;
  // |b_j|^2 below 2^-106 R(j,j)^2: the residual is below rounding of R(j,j), and leaving it out
  // is a backward perturbation of the rows of relative size 2^-53.
  constexpr double kNegligible = 0x1p-106;
  const double alpha = factor(j, j);
  const double alpha_square = alpha * alpha;
  const bool alpha_in_range =
      signs == Signs::Free ? alpha_square <= kLargestSquare
                           : alpha_square >= kSmallestSquare && alpha_square <= kLargestSquare;
  if (!alpha_in_range) return {true, alpha, 0.0, 0.0, 0.0};
  const double* b = block.column(j);
  // Eight partial sums, partial m over the rows m, m + 8, m + 16, m + 24 in that order, held
  // as one vector of Lanes or two Quads (m = 0 .. 3 and 4 .. 7), then added in the order
  // m = 0 .. 7.
  V partial[kParts] = {};
  for (Index l = 0; l < kScatterBlockRows; l += kPartials) {
#pragma GCC unroll 2
    for (Index h = 0; h < kParts; ++h) {
      const V v = load_vector<V>(b + l + h * W);
      partial[h] = partial[h] + v * v;
    }
  }
  double square = 0.0;
#pragma GCC unroll 2
  for (Index h = 0; h < kParts; ++h)
    for (Index l = 0; l < W; ++l) square += partial[h][l];
  if (!(square > kNegligible * alpha_square)) {
    // NaN rows fail; a negligible residual leaves the column alone.
    return {square != square, alpha, alpha, 0.0, 0.0};
  }
  const double grown = alpha_square + square;
  if constexpr (signs == Signs::Free) {
    if (!(square >= kSmallestSquare && square <= kLargestSquare))
      return {true, alpha, 0.0, 0.0, 0.0};
  } else {
    if (!(grown < kGrowthLimit * alpha_square)) return {true, alpha, 0.0, 0.0, 0.0};
  }
  const double beta = std::copysign(std::sqrt(grown), alpha);
  const double sum = alpha + beta;
  const double tau = square / (sum * beta);
  // v_b = b_j / (alpha - beta) = -b_j (alpha + beta) / |b_j|^2.
  return {false, alpha, beta, tau, -sum / square};
}

/// Forms the reflections of columns first .. last - 1 in turn, each applied to the block's and
/// the factor's columns up to `reach`, and records them; false, with record.done the failed
/// column, when one fails the tests. With Signs::Rotations (the one-by-one fold of up to
/// kMaxBlockedVariables variables, whose failed blocks are restored exactly rather than undone),
/// row j of R before reflection j goes to saved_rows[j * kMaxBlockedVariables + j + 1 .. reach
/// - 1] (its diagonal entry is record.alpha[j]): a reflection changes row j of R and no other,
/// so these rows are all a failed block needs to restore R. With Signs::Free, saved_rows is
/// not used.
template <class V, Signs signs, bool kTree = false>
ZELVAR_LANE_INLINE bool reflect_range(MatrixView<double> factor, RowBlock& block,
                                      Reflections& record, Index first, Index last, Index reach,
                                      double* saved_rows) noexcept {
  constexpr bool kSave = signs == Signs::Rotations;
  // Reflection j + 1 is formed as soon as reflection j has reached column j + 1, before it
  // reaches the columns after: forming one is a chain of dependent operations (a sum, a square
  // root, two divisions) that would otherwise wait for all of the previous reflection's work,
  // and now runs beside it. Every value gets the same operations in the same order.
  ReflectionStep step = form_reflection<V, signs>(factor, block, first);
  for (Index j = first; j < last; ++j) {
    if (step.failed) {
      record.done = j;
      return false;
    }
    record.alpha[j] = step.alpha, record.tau[j] = step.tau;
    double* saved_row = kSave ? saved_rows + j * kMaxBlockedVariables : nullptr;
    const bool next = j + 1 < last;
    ReflectionStep next_step{};
    if (step.tau != 0.0) {
      if (next) {
        apply_reflection<V, kSave, kTree>(factor, block, j, step.multiplier, step.tau, j + 1, j + 2,
                                          saved_row);
        next_step = form_reflection<V, signs>(factor, block, j + 1);
        apply_reflection<V, kSave, kTree>(factor, block, j, step.multiplier, step.tau, j + 2, reach,
                                          saved_row);
      } else {
        apply_reflection<V, kSave, kTree>(factor, block, j, step.multiplier, step.tau, j + 1, reach,
                                          saved_row);
      }
      factor(j, j) = step.beta;
      record.multiplier[j] = step.multiplier;
    } else if (next) {
      next_step = form_reflection<V, signs>(factor, block, j + 1);
    }
    record.done = j + 1;
    step = next_step;
  }
  return true;
}

ZELVAR_VECTOR_CLONES
bool fold_block_by_reflections_quads(MatrixView<double> factor, RowBlock& block,
                                     Reflections& record, double* saved_rows) noexcept {
  const Index p = factor.cols();
  if (p >= kMinTreeVariables)
    return reflect_range<Quad, Signs::Rotations, true>(factor, block, record, 0, p, p, saved_rows);
  return reflect_range<Quad, Signs::Rotations>(factor, block, record, 0, p, p, saved_rows);
}

/// As fold_block_by_reflections_quads, in eight-wide groups for 512-bit registers (the same
/// bits).
ZELVAR_VECTOR_CLONES
bool fold_block_by_reflections_octets(MatrixView<double> factor, RowBlock& block,
                                      Reflections& record, double* saved_rows) noexcept {
  const Index p = factor.cols();
  if (p >= kMinTreeVariables)
    return reflect_range<Lanes, Signs::Rotations, true>(factor, block, record, 0, p, p, saved_rows);
  return reflect_range<Lanes, Signs::Rotations>(factor, block, record, 0, p, p, saved_rows);
}

/// Reflections per panel of the fold above kMaxBlockedVariables.
constexpr Index kPanelWidth = 8;

/// The coefficients of one panel's block reflector, H_j0 ... H_j0+7 = I - V T V' (T upper
/// triangular, the forward recurrence of dlarft). V's rows in R are those of the unit vectors
/// e_j and its rows in the block are v_b = multiplier b_j (0 where tau = 0). A column c of
/// [R; block] becomes c - V w with w = T' V' c = Y_b' c_b + T' c_R (Y_b = V_b T, c_R the
/// panel's rows of R), so w is one sum over the block's 32 rows and the panel's 8 rows of R
/// with the coefficient rows `w_rows` (Y_b's rows, then T's), as in a matrix product.
struct PanelReflector {
  static constexpr Index kRows = kScatterBlockRows;
  double vb[kPanelWidth][kRows];                    // column i: v_b of reflection j0 + i
  double w_rows[kRows + kPanelWidth][kPanelWidth];  // rows of Y_b, then rows of T
};

/// Columns side by side in the panel's products: w of four columns is eight quad pairs (with
/// the coefficient row's pair, ten of x86-64-v3's sixteen registers), of eight columns eight
/// vectors of Lanes; their block rows are then updated two columns (Quads) or three (Lanes) at
/// a time.
template <class V>
constexpr Index kPanelColumns = kWidth<V> == kQuadWidth ? 4 : 8;
template <class V>
constexpr Index kPanelUpdateColumns = kWidth<V> == kQuadWidth ? 2 : 2;

template <class V>
ZELVAR_LANE_INLINE void form_panel_reflector(const RowBlock& block, const Reflections& record,
                                             Index j0, PanelReflector& panel) noexcept {
  constexpr Index W = kWidth<V>, kRows = PanelReflector::kRows, kParts = kPanelWidth / W;
  double vt[kRows][kPanelWidth];  // v_b transposed
  double t[kPanelWidth][kPanelWidth] = {};
  for (Index i = 0; i < kPanelWidth; ++i) {
    const Index j = j0 + i;
    const double multiplier = record.tau[j] != 0.0 ? record.multiplier[j] : 0.0;
    const double* b = block.column(j);
    for (Index q = 0; q < kRows; q += W)
      store_vector(panel.vb[i] + q, load_vector<V>(b + q) * multiplier);
  }
  for (Index r = 0; r < kRows; ++r)
    for (Index i = 0; i < kPanelWidth; ++i) vt[r][i] = panel.vb[i][r];
  // The Gram matrix V_b'V_b, row l as kParts vectors, summed over the rows side by side.
  V gram[kPanelWidth][kParts] = {};
  for (Index r = 0; r < kRows; ++r) {
#pragma GCC unroll 8
    for (Index l = 0; l < kPanelWidth; ++l) {
#pragma GCC unroll 2
      for (Index h = 0; h < kParts; ++h)
        gram[l][h] = gram[l][h] + load_vector<V>(vt[r] + h * W) * vt[r][l];
    }
  }
  // T(i,i) = tau_i, T(0:i, i) = -tau_i T(0:i, 0:i) (V(:, 0:i)' v_i), V' v_i = v_b' v_b,i.
  for (Index i = 0; i < kPanelWidth; ++i) {
    const double tau = record.tau[j0 + i];
    for (Index l = 0; l < i; ++l) {
      double sum = 0.0;
      for (Index m = l; m < i; ++m) sum += t[l][m] * gram[m][i / W][i % W];
      t[l][i] = -tau * sum;
    }
    t[i][i] = tau;
  }
  // Y_b = V_b T, row r: sum over l of v_b(r, l) T(l, :), as kParts vectors.
  for (Index r = 0; r < kRows; ++r) {
    V y[kParts] = {};
    for (Index l = 0; l < kPanelWidth; ++l) {
#pragma GCC unroll 2
      for (Index h = 0; h < kParts; ++h) y[h] = y[h] + load_vector<V>(t[l] + h * W) * vt[r][l];
    }
#pragma GCC unroll 2
    for (Index h = 0; h < kParts; ++h) store_vector(panel.w_rows[r] + h * W, y[h]);
  }
  for (Index l = 0; l < kPanelWidth; ++l)
    for (Index i = 0; i < kPanelWidth; ++i) panel.w_rows[kRows + l][i] = t[l][i];
}

/// The block's rows of `width` columns less V_b w (w of column g in scale[g]), every row
/// element taking its eight terms i = 0 .. 7 in order: kRowVectors vectors of rows of each
/// column at a time, so that the accumulators and the scale broadcasts stay in registers.
template <class V, Index width>
ZELVAR_LANE_INLINE void subtract_panel_products(double* const* columns, const PanelReflector& panel,
                                                const double (*scale)[kPanelWidth]) noexcept {
  constexpr Index W = kWidth<V>, kRows = PanelReflector::kRows, kRowVectors = 4;
#pragma GCC unroll 1
  for (Index q = 0; q < kRows; q += kRowVectors * W) {
    V value[width][kRowVectors];
#pragma GCC unroll 4
    for (Index g = 0; g < width; ++g)
#pragma GCC unroll 4
      for (Index h = 0; h < kRowVectors; ++h) value[g][h] = load_vector<V>(columns[g] + q + h * W);
#pragma GCC unroll 8
    for (Index i = 0; i < kPanelWidth; ++i) {
      V v[kRowVectors];
#pragma GCC unroll 4
      for (Index h = 0; h < kRowVectors; ++h) v[h] = load_vector<V>(panel.vb[i] + q + h * W);
#pragma GCC unroll 4
      for (Index g = 0; g < width; ++g) {
        const double s = scale[g][i];
#pragma GCC unroll 4
        for (Index h = 0; h < kRowVectors; ++h) value[g][h] = value[g][h] - v[h] * s;
      }
    }
#pragma GCC unroll 4
    for (Index g = 0; g < width; ++g)
#pragma GCC unroll 4
      for (Index h = 0; h < kRowVectors; ++h) store_vector(columns[g] + q + h * W, value[g][h]);
  }
}

/// The panel's reflector on `width` columns c, c + 1, ... of [R; block] side by side: w of each
/// column as one sum of coefficient rows (independent lanes, eight values as kPanelWidth / W
/// vectors), then the panel's rows of R less w and the block's rows less V_b w
/// (subtract_panel_products, a few columns at a time), each load of v_b serving those columns.
template <class V, Index width>
ZELVAR_LANE_INLINE void reflect_panel_columns(MatrixView<double> factor, RowBlock& block,
                                              const PanelReflector& panel, Index j0,
                                              Index c) noexcept {
  constexpr Index W = kWidth<V>, kRows = PanelReflector::kRows, kParts = kPanelWidth / W;
  double* columns[width];
  V w[width][kParts];
#pragma GCC unroll 8
  for (Index g = 0; g < width; ++g) {
    columns[g] = block.column(c + g);
#pragma GCC unroll 2
    for (Index h = 0; h < kParts; ++h) w[g][h] = V{};
  }
  // The coefficient rows in order: Y_b's against the block's rows, then T's against R's.
  // Lambdas in a cloned function are inlined by force, as the lane helpers are.
  const auto add_row = [&](Index r, const double* const* entries, Index at)
                           ZELVAR_LANE_INLINE_LAMBDA {
                             V y[kParts];
#pragma GCC unroll 2
                             for (Index h = 0; h < kParts; ++h)
                               y[h] = load_vector<V>(panel.w_rows[r] + h * W);
#pragma GCC unroll 8
                             for (Index g = 0; g < width; ++g) {
                               const double entry = entries[g][at];
#pragma GCC unroll 2
                               for (Index h = 0; h < kParts; ++h) w[g][h] = w[g][h] + y[h] * entry;
                             }
                           };
  for (Index r = 0; r < kRows; ++r) add_row(r, columns, r);
  const double* panel_rows[width];
#pragma GCC unroll 8
  for (Index g = 0; g < width; ++g) panel_rows[g] = &factor(j0, c + g);
  for (Index l = 0; l < kPanelWidth; ++l) add_row(kRows + l, panel_rows, l);
  double scale[width][kPanelWidth];
#pragma GCC unroll 8
  for (Index g = 0; g < width; ++g) {
    double* r = &factor(j0, c + g);
#pragma GCC unroll 2
    for (Index h = 0; h < kParts; ++h) {
      store_vector(r + h * W, load_vector<V>(r + h * W) - w[g][h]);
      store_vector(scale[g] + h * W, w[g][h]);
    }
  }
  constexpr Index kStep = kPanelUpdateColumns<V>;
  Index g = 0;
  if constexpr (width >= kStep) {
    for (; g + kStep <= width; g += kStep)
      subtract_panel_products<V, kStep>(columns + g, panel, scale + g);
  }
  for (; g < width; ++g) subtract_panel_products<V, 1>(columns + g, panel, scale + g);
}

/// The panel's block reflector (formed by form_panel_reflector) on columns begin .. end - 1,
/// kPanelColumns<V> columns at a time. The products run as independent lanes, in another order
/// than one by one.
template <class V>
ZELVAR_LANE_INLINE void apply_panel(MatrixView<double> factor, RowBlock& block,
                                    const PanelReflector& panel, Index j0, Index begin,
                                    Index end) noexcept {
  constexpr Index kStep = kPanelColumns<V>;
  Index c = begin;
  for (; c + kStep <= end; c += kStep) reflect_panel_columns<V, kStep>(factor, block, panel, j0, c);
  for (; c < end; ++c) reflect_panel_columns<V, 1>(factor, block, panel, j0, c);
}

/// fold_block_by_reflections above kMaxBlockedVariables, with the same reflections, tests and
/// record: per panel of eight columns, each reflection is formed and applied to the panel's
/// later columns as there, and then the panel's eight reach the columns after the panel at
/// once (apply_panel), so the block is read and written once per panel rather than once per
/// reflection. The products are summed in another order, so R differs from the one-by-one
/// reflections by rounding.
template <class V>
ZELVAR_LANE_INLINE bool fold_block_by_panels(MatrixView<double> factor, RowBlock& block,
                                             Reflections& record) noexcept {
  const Index p = factor.cols();
  for (Index j0 = 0; j0 < p; j0 += kPanelWidth) {
    const Index end = j0 + kPanelWidth < p ? j0 + kPanelWidth : p;
    record.panel_start = j0, record.panel_end = end;
    if (!reflect_range<V, Signs::Free>(factor, block, record, j0, end, end, nullptr)) return false;
    if (end < p) {
      PanelReflector panel;
      form_panel_reflector<V>(block, record, j0, panel);
      apply_panel<V>(factor, block, panel, j0, end, p);
    }
  }
  return true;
}

ZELVAR_VECTOR_CLONES
bool fold_block_by_panels_quads(MatrixView<double> factor, RowBlock& block,
                                Reflections& record) noexcept {
  return fold_block_by_panels<Quad>(factor, block, record);
}

/// As fold_block_by_panels_quads, in eight-wide groups for 512-bit registers (the same bits).
ZELVAR_VECTOR_CLONES
bool fold_block_by_panels_octets(MatrixView<double> factor, RowBlock& block,
                                 Reflections& record) noexcept {
  return fold_block_by_panels<Lanes>(factor, block, record);
}

/// Undoes the reflections of a failed panelled block, the last first: H_j = I - tau v v' is its
/// own inverse, and block column j still holds the b_j it was formed from (reflection j changes
/// only the columns after it). Those of the unfinished panel go back on that panel's columns,
/// the earlier ones on every column after theirs. R comes back up to rounding (about eps times
/// its column norms); the block's rows are not needed afterwards. Rare (a block whose squares
/// leave the safe range), so one register blocking serves every processor.
ZELVAR_VECTOR_CLONES
void undo_panels(MatrixView<double> factor, RowBlock& block, const Reflections& record) noexcept {
  for (Index j = record.done - 1; j >= 0; --j) {
    const double tau = record.tau[j];
    const Index end = j >= record.panel_start ? record.panel_end : factor.cols();
    if (tau != 0.0) apply_reflection<Quad>(factor, block, j, record.multiplier[j], tau, j + 1, end);
    factor(j, j) = record.alpha[j];
  }
}

/// Folds the block's rows into R: by reflections when they are vouched for, otherwise row by
/// row with Givens rotations, rebuilt by `refold(r)` (which folds row r of the block's
/// `observations` into R), after R is restored: for p <= 64 exactly, from the rows of R the
/// reflections saved as they changed them (reflect_range), above by undoing the reflections (up
/// to rounding; the saved rows would need p^2 doubles of stack).
template <class Refold>
void fold_block(MatrixView<double> factor, RowBlock& block, Refold refold) noexcept {
  const Index p = factor.cols();
  const bool saves = p <= kMaxBlockedVariables;
  // Written before it is read: entry (j, c) only by reflection j, read only for j < record.done.
  double saved_rows[kMaxBlockedVariables * kMaxBlockedVariables];
  Reflections record;
  const bool wide = has_wide_registers();
  const bool folded =
      saves ? (wide ? fold_block_by_reflections_octets : fold_block_by_reflections_quads)(
                  factor, block, record, saved_rows)
            : (wide ? fold_block_by_panels_octets : fold_block_by_panels_quads)(factor, block,
                                                                                record);
  if (!folded) {
    if (saves) {
      for (Index j = 0; j < record.done; ++j) {
        if (record.tau[j] == 0.0) continue;  // left alone: row j is as it was
        factor(j, j) = record.alpha[j];
        for (Index c = j + 1; c < p; ++c) factor(j, c) = saved_rows[j * kMaxBlockedVariables + c];
      }
    } else {
      undo_panels(factor, block, record);
    }
    for (Index b = 0; b < block.count; ++b) refold(block.observations[b]);
  }
  block.count = 0;
}

/// Whether the block is full and its rows are consecutive observations.
bool full_run(const RowBlock& block) noexcept {
  return block.count == kScatterBlockRows &&
         block.observations[kScatterBlockRows - 1] - block.observations[0] == kScatterBlockRows - 1;
}

/// The plain procedure, the reference: the mean as one running sum over i per variable
/// (mu(j) := mu(j) + z_i x(i,j), what one axpy per observation forms), scaled by 1/n_k, then
/// every row folded in by rotations.
double plain_scatter_factor(MatrixView<const double> x, VectorView<const double> weights,
                            VectorView<double> mean, MatrixView<double> factor,
                            VectorView<double> row) noexcept {
  const Index n = x.rows(), p = x.cols();
  for (Index j = 0; j < p; ++j) mean[j] = 0.0;
  double total = 0.0;
  for (Index i = 0; i < n; ++i) {
    const double weight = weights[i];
    total += weight;
    for (Index j = 0; j < p; ++j) mean[j] = mean[j] + weight * x(i, j);
  }
  const double reciprocal = 1.0 / total;
  for (Index j = 0; j < p; ++j) mean[j] = reciprocal * mean[j];
  for (Index i = 0; i < n; ++i) fold_weighted_row(x, i, weights[i], mean, factor, row);
  return total;
}

/// n_k and mu for p <= kMaxReflectedVariables: every sum over i in order, as the
/// per-observation axpy runs it; `finite_mean` tells whether every entry of mu is finite.
double blocked_weighted_mean(MatrixView<const double> x, VectorView<const double> weights,
                             VectorView<double> mean, bool& finite_mean) noexcept {
  const Index n = x.rows(), p = x.cols();
  // Every sum runs over i in order, as the per-observation axpy does; taking the variables
  // column by column keeps each sum's order and reads x contiguously.
  // Four variables per pass, with the total riding along in the first: independent sums, so
  // the additions overlap instead of waiting for each other.
  double sums[kMaxReflectedVariables + 3] = {};
  double total = 0.0;
  for (Index j = 0; j < p; j += 4) {
    const Index width = p - j < 4 ? p - j : 4;
    const double* columns[4];
    for (Index c = 0; c < 4; ++c) columns[c] = &x(0, j + (c < width ? c : 0));
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0, t = 0.0;
    for (Index i = 0; i < n; ++i) {
      const double weight = weights[i];
      t += weight;
      s0 += weight * columns[0][i];
      s1 += weight * columns[1][i];
      s2 += weight * columns[2][i];
      s3 += weight * columns[3][i];
    }
    if (j == 0) total = t;
    sums[j] = s0, sums[j + 1] = s1, sums[j + 2] = s2, sums[j + 3] = s3;
  }
  const double reciprocal = 1.0 / total;
  finite_mean = true;
  for (Index j = 0; j < p; ++j) {
    mean[j] = sums[j] * reciprocal;
    finite_mean = finite_mean && std::isfinite(mean[j]);
  }

  return total;
}

/// Share of observation i in the components: t = sum_k z(i,k) (k in order) and w_k = z(i,k) / t.
double component_shares(MatrixView<const double> z, Index i, double* shares) noexcept {
  const Index G = z.cols();
  double total = 0.0;
  for (Index k = 0; k < G; ++k) total += z(i, k);
  for (Index k = 0; k < G; ++k) shares[k] = z(i, k) / total;
  return total;
}

/// Entry j of sqrt(t) (x_i - c_i), c_i = sum_k w_k mu_k the share-weighted centre of i.
double pooled_entry(MatrixView<const double> x, MatrixView<const double> means, Index i, Index j,
                    const double* shares, double root) noexcept {
  double centre = 0.0;
  for (Index k = 0; k < means.cols(); ++k) centre += shares[k] * means(j, k);
  return root * (x(i, j) - centre);
}

}  // namespace

void fold_scaled_rows(MatrixView<const double> rows, VectorView<const double> scales,
                      MatrixView<double> factor, VectorView<double> row) noexcept {
  const Index m = rows.rows(), p = rows.cols();
  RowBlock block;
  for (Index first = 0; first < m; first += kScatterBlockRows) {
    block.count = m - first < kScatterBlockRows ? m - first : kScatterBlockRows;
    for (Index b = 0; b < block.count; ++b) block.observations[b] = first + b;
    for (Index j = 0; j < p; ++j) {
      double* column = block.column(j);
      for (Index b = 0; b < block.count; ++b) column[b] = scales[first + b] * rows(first + b, j);
      for (Index b = block.count; b < kScatterBlockRows; ++b) column[b] = 0.0;
    }
    fold_block(factor, block, [&](Index r) {
      for (Index j = 0; j < p; ++j) row[j] = scales[r] * rows(r, j);
      fold_row(factor, row);
    });
  }
}

bool pools_components(Index p, Index G) noexcept {
  return p >= kMinPooledVariables && p <= kMaxReflectedVariables && G >= 1 &&
         G <= kMaxPooledComponents;
}

double weighted_mean(MatrixView<const double> x, VectorView<const double> weights,
                     VectorView<double> mean) noexcept {
  bool finite_mean = true;
  return blocked_weighted_mean(x, weights, mean, finite_mean);
}

void weighted_means(MatrixView<const double> x, MatrixView<const double> z,
                    MatrixView<double> means, VectorView<double> totals) noexcept {
  weighted_sums(x, z, means, totals);
  for (Index k = 0; k < means.cols(); ++k) {
    const double reciprocal = 1.0 / totals[k];
    for (Index j = 0; j < means.rows(); ++j) means(j, k) = means(j, k) * reciprocal;
  }
}

void pooled_scatter_factor(MatrixView<const double> x, MatrixView<const double> z,
                           MatrixView<const double> means, MatrixView<double> factor,
                           VectorView<double> row) noexcept {
  const Index n = x.rows(), p = x.cols(), G = means.cols();
  bool finite_means = true;
  for (Index k = 0; k < G; ++k)
    for (Index j = 0; j < p; ++j) finite_means = finite_means && std::isfinite(means(j, k));
  if (!finite_means) {
    for (Index k = 0; k < G; ++k)
      for (Index i = 0; i < n; ++i) fold_weighted_row(x, i, z(i, k), means.column(k), factor, row);
    return;
  }
  RowBlock block;
  double shares[kScatterBlockRows][kMaxPooledComponents];
  double roots[kScatterBlockRows];

  // The rows sqrt(t_i) (x_i - c_i), blocks of observations with t_i != 0 (t_i = 0 makes every
  // row of i zero).
  const auto refold_centred = [&](Index i) {
    double own[kMaxPooledComponents];
    const double root = std::sqrt(component_shares(z, i, own));
    for (Index j = 0; j < p; ++j) row[j] = pooled_entry(x, means, i, j, own, root);
    fold_row(factor, row);
  };
  for (Index i = 0; i < n;) {
    block.count = 0;
    for (; i < n && block.count < kScatterBlockRows; ++i) {
      const double total = component_shares(z, i, shares[block.count]);
      if (total == 0.0) continue;
      roots[block.count] = std::sqrt(total);
      block.observations[block.count++] = i;
    }
    if (block.count == 0) break;
    if (full_run(block)) {
      // Consecutive observations: pooled_entry's operations, the block's rows side by side.
      double shares_by_component[kMaxPooledComponents][kScatterBlockRows];
      for (Index k = 0; k < G; ++k)
        for (Index b = 0; b < kScatterBlockRows; ++b) shares_by_component[k][b] = shares[b][k];
      const Index first_row = block.observations[0];
      for (Index j = 0; j < p; ++j) {
        double centres[kScatterBlockRows] = {};
        for (Index k = 0; k < G; ++k) {
          const double mean = means(j, k);
          for (Index b = 0; b < kScatterBlockRows; ++b)
            centres[b] += shares_by_component[k][b] * mean;
        }
        double* column = block.column(j);
        const double* source = &x(first_row, j);
        for (Index b = 0; b < kScatterBlockRows; ++b)
          column[b] = roots[b] * (source[b] - centres[b]);
      }
    } else {
      for (Index j = 0; j < p; ++j) {
        double* column = block.column(j);
        for (Index b = 0; b < block.count; ++b)
          column[b] = pooled_entry(x, means, block.observations[b], j, shares[b], roots[b]);
        for (Index b = block.count; b < kScatterBlockRows; ++b) column[b] = 0.0;
      }
    }
    fold_block(factor, block, refold_centred);
  }

  // The rows s_ik (e_k - w_i)' of Y, G entries each, folded into the G by G factor F.
  double f_storage[kMaxPooledComponents * kMaxPooledComponents] = {};
  const MatrixView<double> f{f_storage, G, G, G};
  double y_row[kMaxPooledComponents];
  const VectorView<double> y{y_row, G};
  const auto y_entry = [](const double* own, double root, Index k, Index l) {
    return root * ((l == k ? 1.0 : 0.0) - own[l]);
  };
  const auto refold_y = [&](Index r) {
    const Index i = r / G, k = r % G;
    double own[kMaxPooledComponents];
    component_shares(z, i, own);
    const double root = std::sqrt(z(i, k));
    for (Index l = 0; l < G; ++l) y[l] = y_entry(own, root, k, l);
    fold_row(f, y);
  };
  const auto fold_y_block = [&] {
    for (Index l = 0; l < G; ++l) {
      double* column = block.column(l);
      for (Index b = 0; b < block.count; ++b) {
        const Index k = block.observations[b] % G;
        column[b] = y_entry(shares[b], roots[b], k, l);
      }
      for (Index b = block.count; b < kScatterBlockRows; ++b) column[b] = 0.0;
    }
    fold_block(f, block, refold_y);
  };
  block.count = 0;
  double own[kMaxPooledComponents];
  for (Index i = 0; i < n; ++i) {
    if (component_shares(z, i, own) == 0.0) continue;
    for (Index k = 0; k < G; ++k) {
      if (z(i, k) == 0.0) continue;
      for (Index l = 0; l < G; ++l) shares[block.count][l] = own[l];
      roots[block.count] = std::sqrt(z(i, k));
      block.observations[block.count++] = i * G + k;
      if (block.count == kScatterBlockRows) fold_y_block();
    }
  }
  if (block.count > 0) fold_y_block();

  // The G rows of F D', D = [mu_1 - mu_1, ..., mu_G - mu_1] (differences to one of the means,
  // so that means far from 0 cost no digits: F's rows sum to 0 up to rounding).
  for (Index l = 0; l < G; ++l) {
    for (Index j = 0; j < p; ++j) {
      double entry = 0.0;
      for (Index m = l; m < G; ++m) entry += f(l, m) * (means(j, m) - means(j, 0));
      row[j] = entry;
    }
    fold_row(factor, row);
  }
}

double weighted_scatter_factor(MatrixView<const double> x, VectorView<const double> weights,
                               VectorView<double> mean, MatrixView<double> factor,
                               VectorView<double> row, Path path) noexcept {
  const Index n = x.rows(), p = x.cols();
  if (path == Path::Plain || p > kMaxReflectedVariables) {
    return plain_scatter_factor(x, weights, mean, factor, row);
  }
  bool finite_mean = true;
  const double total = blocked_weighted_mean(x, weights, mean, finite_mean);

  // Rows are centred at the mean before they enter the factor (never E[x x'] - mu mu'), and the
  // factor grows by orthogonal transformations, so W itself is never formed and its
  // conditioning never squared.
  if (!finite_mean) {
    for (Index i = 0; i < n; ++i) fold_weighted_row(x, i, weights[i], mean, factor, row);
    return total;
  }
  RowBlock block;
  double roots[kScatterBlockRows];
  Index i = 0;
  while (i < n) {
    // A zero weight makes a zero row, which every rotation leaves as it is: skipping it changes
    // nothing (the mean is finite here, so the row holds no NaN).
    block.count = 0;
    for (; i < n && block.count < kScatterBlockRows; ++i) {
      if (weights[i] == 0.0) continue;
      roots[block.count] = std::sqrt(weights[i]);
      block.observations[block.count++] = i;
    }
    if (block.count == 0) break;
    if (full_run(block)) {
      // Consecutive observations (no zero weight among them): the same products, read
      // contiguously, in a loop the compiler vectorizes.
      const Index first_row = block.observations[0];
      // The columns lie n doubles apart, more streams than the hardware prefetchers follow for
      // large p: ask for the next block's rows of each column while this block is folded (a
      // hint, which changes no value).
      const bool next_block = first_row + 2 * kScatterBlockRows <= n;
      for (Index j = 0; j < p; ++j) {
        double* column = block.column(j);
        const double* source = &x(first_row, j);
        const double centre = mean[j];
        if (next_block) {
          for (Index b = 0; b < kScatterBlockRows; b += 64 / Index(sizeof(double)))
            lanes::prefetch(source + kScatterBlockRows + b);
        }
        for (Index b = 0; b < kScatterBlockRows; ++b) column[b] = (source[b] - centre) * roots[b];
      }
    } else {
      for (Index j = 0; j < p; ++j) {
        double* column = block.column(j);
        const double centre = mean[j];
        for (Index b = 0; b < block.count; ++b)
          column[b] = (x(block.observations[b], j) - centre) * roots[b];
        for (Index b = block.count; b < kScatterBlockRows; ++b) column[b] = 0.0;
      }
    }
    fold_block(factor, block,
               [&](Index r) { fold_weighted_row(x, r, weights[r], mean, factor, row); });
  }
  return total;
}

bool folds_components_jointly(Index p, Index G) noexcept {
  return p >= 1 && p <= kMaxJointFoldVariables && G >= 1 && G <= kMaxJointFoldComponents;
}

namespace {

/// Whether none of weights[0 .. kScatterBlockRows - 1] is 0.
bool no_zero_weight(const double* weights) noexcept {
  bool none = true;
  for (Index b = 0; b < kScatterBlockRows; ++b) none = none && weights[b] != 0.0;
  return none;
}

/// The block of kScatterBlockRows consecutive observations from `first`, all with nonzero
/// weights: column j holds (x(i,j) - mu(j)) sqrt(z_i), weighted_scatter_factor's entries (the
/// difference, then the product by the root, each rounded once; the roots correctly rounded).
/// V is a Quad or a group of Lanes, the same values either way.
template <class V>
ZELVAR_LANE_INLINE void fill_run_block(MatrixView<const double> x, const double* weights,
                                       const double* mean, Index first, RowBlock& block) noexcept {
  constexpr Index W = kWidth<V>;
  double roots[kScatterBlockRows];
  for (Index b = 0; b < kScatterBlockRows; b += lanes::kLaneCount)
    lanes::store(roots + b, lanes::sqrt(lanes::load(weights + b)));
  for (Index j = 0; j < x.cols(); ++j) {
    const double* source = &x(first, j);
    double* column = block.column(j);
    const double centre = mean[j];
    for (Index b = 0; b < kScatterBlockRows; b += W)
      lanes::store_vector(column + b, (lanes::load_vector<V>(source + b) - centre) *
                                          lanes::load_vector<V>(roots + b));
  }
  for (Index b = 0; b < kScatterBlockRows; ++b) block.observations[b] = first + b;
  block.count = kScatterBlockRows;
}

ZELVAR_VECTOR_CLONES
void fill_run_block_quads(MatrixView<const double> x, const double* weights, const double* mean,
                          Index first, RowBlock& block) noexcept {
  fill_run_block<Quad>(x, weights, mean, first, block);
}
ZELVAR_VECTOR_CLONES
void fill_run_block_octets(MatrixView<const double> x, const double* weights, const double* mean,
                           Index first, RowBlock& block) noexcept {
  fill_run_block<Lanes>(x, weights, mean, first, block);
}

}  // namespace

void joint_scatter_factors(MatrixView<const double> x, MatrixView<const double> z,
                           MatrixView<const double> means, MatrixStack<double> factors,
                           VectorView<double> row) noexcept {
  const Index n = x.rows(), p = x.cols(), G = means.cols();
  bool finite_mean[kMaxJointFoldComponents];
  for (Index k = 0; k < G; ++k) {
    finite_mean[k] = true;
    for (Index j = 0; j < p; ++j) finite_mean[k] = finite_mean[k] && std::isfinite(means(j, k));
  }
  // Each component's next block, as the observations it will hold: the rows with a nonzero
  // weight, in order, exactly those weighted_scatter_factor gathers into its blocks.
  Index pending[kMaxJointFoldComponents][kScatterBlockRows];
  Index pending_count[kMaxJointFoldComponents] = {};
  // Each component's rotations work in a row of their own, and `row` ends as the last
  // component's that used one left it: what the component by component passes leave there.
  double scratch[kMaxJointFoldComponents][kMaxJointFoldVariables];
  bool rotated[kMaxJointFoldComponents] = {};
  const auto refold = [&](Index k) {
    return [&, k](Index i) {
      rotated[k] = true;
      fold_weighted_row(x, i, z(i, k), means.column(k), factors.component(k),
                        VectorView<double>{scratch[k], p});
    };
  };
  RowBlock block;
  const auto fill_run = has_wide_registers() ? fill_run_block_octets : fill_run_block_quads;
  const auto fold_pending = [&](Index k) {
    const VectorView<const double> weights = z.column(k), mean = means.column(k);
    block.count = pending_count[k];
    double roots[kScatterBlockRows];
    for (Index b = 0; b < block.count; ++b) {
      block.observations[b] = pending[k][b];
      roots[b] = std::sqrt(weights[block.observations[b]]);
    }
    for (Index j = 0; j < p; ++j) {
      double* column = block.column(j);
      const double centre = mean[j];
      for (Index b = 0; b < block.count; ++b)
        column[b] = (x(block.observations[b], j) - centre) * roots[b];
      for (Index b = block.count; b < kScatterBlockRows; ++b) column[b] = 0.0;
    }
    fold_block(factors.component(k), block, refold(k));
    pending_count[k] = 0;
  };
  // One pass over the observations for all components, a chunk of kScatterBlockRows at a time:
  // each component's blocks are folded as soon as they are complete, while the chunk's rows of
  // x, read for the first component, are still in cache for the others. A chunk that starts a
  // component's block and has no zero weight is that block, formed directly.
  for (Index first = 0; first < n; first += kScatterBlockRows) {
    const Index rows = n - first < kScatterBlockRows ? n - first : kScatterBlockRows;
    for (Index k = 0; k < G; ++k) {
      if (!finite_mean[k]) continue;
      const double* weights = &z(first, k);
      if (rows == kScatterBlockRows && pending_count[k] == 0 && no_zero_weight(weights)) {
        fill_run(x, weights, means.column(k).data(), first, block);
        fold_block(factors.component(k), block, refold(k));
        continue;
      }
      for (Index b = 0; b < rows; ++b) {
        if (weights[b] == 0.0) continue;
        pending[k][pending_count[k]++] = first + b;
        if (pending_count[k] == kScatterBlockRows) fold_pending(k);
      }
    }
  }
  for (Index k = 0; k < G; ++k) {
    if (!finite_mean[k]) {
      for (Index i = 0; i < n; ++i) refold(k)(i);
    } else if (pending_count[k] > 0) {
      fold_pending(k);
    }
  }
  for (Index k = G - 1; k >= 0; --k) {
    if (!rotated[k]) continue;
    for (Index j = 0; j < p; ++j) row[j] = scratch[k][j];
    break;
  }
}

}  // namespace zelvar::kernels
