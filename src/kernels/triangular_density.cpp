#include "kernels/triangular_density.h"

#include "kernels/lanes.h"
#include "kernels/tuning.h"

namespace zelvar::kernels {

namespace {

using lanes::kWidth;
using lanes::Lanes;
using lanes::load_vector;
using lanes::Quad;
using lanes::store_vector;

/// A group's solutions: v_j of lane l at solved[j * kDensityGroup + l].
using Solved = double*;

/// Columns j .. j + C - 1 of a group's solve, given v_0 .. v_{j-1} in solved: the C columns go
/// side by side over m < j, each in its own order, then the corner triangle in order (column
/// j + d takes its terms m = j .. j + d - 1 after v_j .. v_{j+d-1} are divided out, as it would
/// alone). Side by side, C chains of subtractions overlap and one load of v_m can serve C columns;
/// no operation of any column changes, whatever C and the vector width V.
template <class V, int C>
ZELVAR_LANE_INLINE void solve_columns(MatrixView<const double> x, const double* centres,
                                      MatrixView<const double> factor, Index first, Index j,
                                      Solved solved) noexcept {
  constexpr Index kParts = kDensityGroup / kWidth<V>;
  V t[C][kParts];
#pragma GCC unroll 8
  for (int c = 0; c < C; ++c) {
    const double* column = &x(first, j + c);
    // Columns lie n doubles apart, more streams than the hardware prefetchers follow for large
    // p: ask for the lines a few groups ahead (a hint; past the end of x it reads nothing).
    lanes::prefetch(column + 4 * kDensityGroup);
    lanes::prefetch(column + 4 * kDensityGroup + lanes::kLaneCount);
    const double centre = centres[j + c];
#pragma GCC unroll 4
    for (Index q = 0; q < kParts; ++q) t[c][q] = load_vector<V>(column + q * kWidth<V>) - centre;
  }
  for (Index m = 0; m < j; ++m) {
    V v[kParts];
#pragma GCC unroll 4
    for (Index q = 0; q < kParts; ++q)
      v[q] = load_vector<V>(solved + m * kDensityGroup + q * kWidth<V>);
#pragma GCC unroll 8
    for (int c = 0; c < C; ++c) {
      const double u = factor(m, j + c);
#pragma GCC unroll 4
      for (Index q = 0; q < kParts; ++q) t[c][q] = t[c][q] - u * v[q];
    }
  }
#pragma GCC unroll 8
  for (int c = 0; c < C; ++c) {
    const double diagonal = factor(j + c, j + c);
    double* solved_column = solved + (j + c) * kDensityGroup;
#pragma GCC unroll 4
    for (Index q = 0; q < kParts; ++q) {
      t[c][q] = t[c][q] / diagonal;
      store_vector(solved_column + q * kWidth<V>, t[c][q]);
    }
#pragma GCC unroll 8
    for (int d = c + 1; d < C; ++d) {
      const double u = factor(j + c, j + d);
#pragma GCC unroll 4
      for (Index q = 0; q < kParts; ++q) t[d][q] = t[d][q] - u * t[c][q];
    }
  }
}

/// The last `rest` < C columns from j on, together (one solve_columns of that width).
template <class V, int C>
ZELVAR_LANE_INLINE void solve_rest(MatrixView<const double> x, const double* centres,
                                   MatrixView<const double> factor, Index first, Index j,
                                   Index rest, Solved solved) noexcept {
  if constexpr (C > 1) {
    if (rest == C - 1) {
      solve_columns<V, C - 1>(x, centres, factor, first, j, solved);
      return;
    }
    solve_rest<V, C - 1>(x, centres, factor, first, j, rest, solved);
  }
}

/// The group's solutions v = U'^-1 (x_i - centre) into solved, lane by lane in the order of
/// dtrsv (upper, transposed: v_j = (w_j - sum_{m<j} U(m,j) v_m) / U(j,j), the sum over m in
/// order, each product rounded): C columns at a time (solve_columns), the last p mod C
/// together. With Quads C = 3 is what the x86-64-v3 clone holds in its sixteen registers:
/// twelve partial sums, the three entries of U and a v_m (with four columns partial sums spill
/// to the stack and the solve runs slower than with two; with two, the loads bound the loop).
/// With eight-wide groups in the thirty-two registers of AVX-512, C = 8 keeps sixteen partial
/// sums and the two halves of v_m, so that each v_m loaded serves eight columns.
template <class V, int C>
ZELVAR_LANE_INLINE void solve_group(MatrixView<const double> x, const double* centres,
                                    MatrixView<const double> factor, Index first,
                                    Solved solved) noexcept {
  const Index p = x.cols();
  Index j = 0;
  for (; j + C <= p; j += C) solve_columns<V, C>(x, centres, factor, first, j, solved);
  if (j < p) solve_rest<V, C>(x, centres, factor, first, j, p - j, solved);
}

/// Observations first .. first + kDensityGroup - 1, lane by lane in the order of dtrsv (upper,
/// transposed: v_j = (w_j - sum_{m<j} U(m,j) v_m) / U(j,j), the sum over m in order) and of ddot
/// (|v|^2 summed over j in order), into log_densities[0 .. kDensityGroup - 1]. Lanes never mix:
/// an observation's result depends only on its own row.
template <class V, int C>
ZELVAR_LANE_INLINE void log_density_group(MatrixView<const double> x, VectorView<const double> mean,
                                          MatrixView<const double> factor, double constant,
                                          double* log_densities, Index first) noexcept {
  constexpr Index kParts = kDensityGroup / kWidth<V>;
  const Index p = x.cols();
  alignas(64) double solved[kMaxTriangularVariables * kDensityGroup];
  solve_group<V, C>(x, mean.data(), factor, first, solved);
#pragma GCC unroll 4
  for (Index q = 0; q < kParts; ++q) {
    V squared_distance{};
    for (Index j = 0; j < p; ++j) {
      const V v = load_vector<V>(solved + j * kDensityGroup + q * kWidth<V>);
      squared_distance = squared_distance + v * v;
    }
    store_vector(log_densities + q * kWidth<V>, -(squared_distance * 0.5 + constant));
  }
}

ZELVAR_VECTOR_CLONES
void log_density_group_quads(MatrixView<const double> x, VectorView<const double> mean,
                             MatrixView<const double> factor, double constant,
                             double* log_densities, Index first) noexcept {
  log_density_group<Quad, 3>(x, mean, factor, constant, log_densities, first);
}

/// As log_density_group_quads, in eight-wide groups for 512-bit registers (the same bits).
ZELVAR_VECTOR_CLONES
void log_density_group_octets(MatrixView<const double> x, VectorView<const double> mean,
                              MatrixView<const double> factor, double constant,
                              double* log_densities, Index first) noexcept {
  log_density_group<Lanes, 8>(x, mean, factor, constant, log_densities, first);
}

/// One observation: v solved into row in the order of the group kernel, then -(|v|^2 / 2 +
/// kappa). v = U'^-1 (x_i - mu): |v|^2 is the Mahalanobis distance under U'U; negated rows of U
/// negate entries of v and leave |v|^2 unchanged.
double plain_log_density(MatrixView<const double> x, Index i, VectorView<const double> mean,
                         MatrixView<const double> factor, double constant,
                         VectorView<double> row) noexcept {
  const Index p = x.cols();
  for (Index j = 0; j < p; ++j) {
    double t = x(i, j) - mean[j];
    for (Index m = 0; m < j; ++m) t = t - factor(m, j) * row[m];
    row[j] = t / factor(j, j);
  }
  double squared_distance = 0.0;
  for (Index j = 0; j < p; ++j) squared_distance = squared_distance + row[j] * row[j];
  return -(squared_distance * 0.5 + constant);
}

/// Observations first .. first + kDensityGroup - 1 under every component of a common factor:
/// y = U'^-1 (x_i - r) lane by lane in the order of log_density_group, then for each component
/// k the distance |y - m_k|^2 summed over j in order, m_k = U'^-1 (mu_k - r) (`solved_means`,
/// column k, p apart). Results go to out[k * kDensityGroup + lane].
template <class V, int C>
ZELVAR_LANE_INLINE void common_density_group(MatrixView<const double> x, const double* reference,
                                             MatrixView<const double> factor,
                                             const double* solved_means, Index components,
                                             double constant, double* out, Index first) noexcept {
  constexpr Index kParts = kDensityGroup / kWidth<V>;
  const Index p = x.cols();
  alignas(64) double solved[kMaxTriangularVariables * kDensityGroup];
  solve_group<V, C>(x, reference, factor, first, solved);
  for (Index k = 0; k < components; ++k) {
    const double* mean = solved_means + k * p;
    V squared_distance[kParts] = {};
    for (Index j = 0; j < p; ++j) {
      const double m = mean[j];
#pragma GCC unroll 4
      for (Index q = 0; q < kParts; ++q) {
        const V d = load_vector<V>(solved + j * kDensityGroup + q * kWidth<V>) - m;
        squared_distance[q] = squared_distance[q] + d * d;
      }
    }
#pragma GCC unroll 4
    for (Index q = 0; q < kParts; ++q)
      store_vector(out + k * kDensityGroup + q * kWidth<V>,
                   -(squared_distance[q] * 0.5 + constant));
  }
}

ZELVAR_VECTOR_CLONES
void common_density_group_quads(MatrixView<const double> x, const double* reference,
                                MatrixView<const double> factor, const double* solved_means,
                                Index components, double constant, double* out,
                                Index first) noexcept {
  common_density_group<Quad, 3>(x, reference, factor, solved_means, components, constant, out,
                                first);
}

/// As common_density_group_quads, in eight-wide groups for 512-bit registers (the same bits).
ZELVAR_VECTOR_CLONES
void common_density_group_octets(MatrixView<const double> x, const double* reference,
                                 MatrixView<const double> factor, const double* solved_means,
                                 Index components, double constant, double* out,
                                 Index first) noexcept {
  common_density_group<Lanes, 8>(x, reference, factor, solved_means, components, constant, out,
                                 first);
}

/// v = U'^-1 (a - r) into `solved` (p entries), in the order of one lane of the group kernels;
/// `a` is p entries `stride` apart.
void solve_difference(const double* a, Index stride, const double* reference,
                      MatrixView<const double> factor, double* solved) noexcept {
  const Index p = factor.cols();
  for (Index j = 0; j < p; ++j) {
    double t = a[j * stride] - reference[j];
    for (Index m = 0; m < j; ++m) t = t - factor(m, j) * solved[m];
    solved[j] = t / factor(j, j);
  }
}

}  // namespace

void triangular_log_densities(MatrixView<const double> x, VectorView<const double> mean,
                              MatrixView<const double> factor, double constant,
                              VectorView<double> log_densities, VectorView<double> row,
                              Path path) noexcept {
  const Index n = x.rows(), p = x.cols();
  Index i = 0;
  if (path == Path::Fast && p >= 1 && p <= kMaxTriangularVariables) {
    double group[kDensityGroup];
    const auto group_kernel =
        has_wide_registers() ? log_density_group_octets : log_density_group_quads;
    for (; i + kDensityGroup <= n; i += kDensityGroup) {
      group_kernel(x, mean, factor, constant, group, i);
      for (Index q = 0; q < kDensityGroup; ++q) log_densities[i + q] = group[q];
    }
    // The last n mod 16 observations one by one, with the same operations as a lane of the
    // group kernel; their solutions stay on the stack, as the groups' do, for p <= 64. Above,
    // `row` ends holding the last observation's v, as it did when those p took the
    // per-observation path (the entry points' scratch vectors keep their contents): the last
    // observation is solved again into it when it sat in a group, with the same bits.
    double solved[kMaxTriangularVariables];
    const VectorView<double> stack_row{solved, p};
    const bool keep_last = p > kMaxBlockedVariables;
    if (keep_last && i == n && n > 0) plain_log_density(x, n - 1, mean, factor, constant, row);
    for (; i < n; ++i)
      log_densities[i] =
          plain_log_density(x, i, mean, factor, constant, keep_last ? row : stack_row);
    return;
  }
  for (; i < n; ++i) {
    log_densities[i] = plain_log_density(x, i, mean, factor, constant, row);
  }
}

void component_log_densities(MatrixView<const double> x, MatrixView<const double> means,
                             MatrixStack<const double> factors, VectorView<const double> constants,
                             MatrixView<double> log_densities, VectorView<double> row) noexcept {
  const Index n = x.rows(), p = x.cols(), G = means.cols();
  if (p < 1 || p > kMaxTriangularVariables) {
    for (Index k = 0; k < G; ++k)
      triangular_log_densities(x, means.column(k), factors.component(k), constants[k],
                               log_densities.column(k), row);
    return;
  }
  const auto group_kernel =
      has_wide_registers() ? log_density_group_octets : log_density_group_quads;
  double group[kDensityGroup];
  Index i = 0;
  for (; i + kDensityGroup <= n; i += kDensityGroup) {
    for (Index k = 0; k < G; ++k) {
      group_kernel(x, means.column(k), factors.component(k), constants[k], group, i);
      for (Index q = 0; q < kDensityGroup; ++q) log_densities(i + q, k) = group[q];
    }
  }
  // The rest, and `row`, per component as triangular_log_densities leaves them.
  double solved[kMaxTriangularVariables];
  const VectorView<double> stack_row{solved, p};
  const bool keep_last = p > kMaxBlockedVariables;
  for (Index k = 0; k < G; ++k) {
    const VectorView<const double> mean = means.column(k);
    const MatrixView<const double> factor = factors.component(k);
    if (keep_last && i == n && n > 0) plain_log_density(x, n - 1, mean, factor, constants[k], row);
    for (Index r = i; r < n; ++r)
      log_densities(r, k) =
          plain_log_density(x, r, mean, factor, constants[k], keep_last ? row : stack_row);
  }
}

bool solves_once(Index p, Index G) noexcept {
  return p >= kMinSingleSolveVariables && p <= kMaxTriangularVariables && G >= 1 &&
         G <= kMaxPooledComponents;
}

void common_factor_log_densities(MatrixView<const double> x, MatrixView<const double> means,
                                 MatrixView<const double> factor, double constant,
                                 MatrixView<double> log_densities,
                                 VectorView<double> row) noexcept {
  const Index n = x.rows(), p = x.cols(), G = means.cols();
  // Differences to the first mean: y - m_k then loses no digits to means far from 0.
  const double* reference = &means(0, 0);
  double solved_means[kMaxPooledComponents * kMaxTriangularVariables];
  for (Index k = 0; k < G; ++k)
    solve_difference(&means(0, k), 1, reference, factor, solved_means + k * p);
  Index i = 0;
  double group[kMaxPooledComponents * kDensityGroup];
  const auto group_kernel =
      has_wide_registers() ? common_density_group_octets : common_density_group_quads;
  for (; i + kDensityGroup <= n; i += kDensityGroup) {
    group_kernel(x, reference, factor, solved_means, G, constant, group, i);
    for (Index k = 0; k < G; ++k)
      for (Index q = 0; q < kDensityGroup; ++q)
        log_densities(i + q, k) = group[k * kDensityGroup + q];
  }
  // The last n mod 16 one by one, with the operations of a lane.
  double solved[kMaxTriangularVariables];
  for (; i < n; ++i) {
    solve_difference(&x(i, 0), x.leading_dimension(), reference, factor, solved);
    for (Index k = 0; k < G; ++k) {
      const double* mean = solved_means + k * p;
      double squared_distance = 0.0;
      for (Index j = 0; j < p; ++j) {
        const double d = solved[j] - mean[j];
        squared_distance = squared_distance + d * d;
      }
      log_densities(i, k) = -(squared_distance * 0.5 + constant);
    }
  }
  // `row` ends holding the last observation's solution under the last component, as after
  // the component by component solves.
  if (n > 0) {
    solve_difference(&x(n - 1, 0), x.leading_dimension(), reference, factor, solved);
    for (Index j = 0; j < p; ++j) row[j] = solved[j] - solved_means[(G - 1) * p + j];
  }
}

}  // namespace zelvar::kernels
