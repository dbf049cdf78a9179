// The blocked kernels (the triangular log density sixteen observations at a time, the scatter
// factor grown by Householder reflections of whole blocks of weighted rows, the posterior
// normalization by groups of eight rows) against their plain paths in the library
// (kernels::Path::Plain): piece by piece, and as whole EM and ME fits of EEE and VVV on data
// sets shaped like the peer benchmark's, iterated by a plain loop over the plain pieces.
//
// The log density and the normalization promise the plain path's bits: compared exactly. The
// scatter factor's reflections and the plain path's rotations are different exact algorithms,
// so they differ by rounding only: relative 1e-12 on log-likelihoods and 1e-10 on parameters
// (the factor included, with its signs up to 64 variables; above, where the reflections keep
// signs of their own, its rows are compared unsigned) are far above those differences and far
// below any real fault.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

#include "engine/posterior.h"
#include "frame/entry_points.h"
#include "kernels/scatter_factor.h"
#include "kernels/triangular_density.h"
#include "kernels/tuning.h"
#include "models/ellipsoidal.h"
#include "support/data.h"
#include "support/ellipsoidal_oracle.h"

namespace zelvar {
namespace {

namespace ellipsoidal = models::ellipsoidal;
using testing::at;

/// max |a - b| / max(1, max |b|): one scale per array, so entries near 0 are held to the scale of
/// the whole array (as rounding does) rather than to their own size.
double scaled_difference(const std::vector<double>& a, const std::vector<double>& b) {
  double difference = 0.0, scale = 1.0;
  for (std::size_t e = 0; e < b.size(); ++e) {
    difference = std::max(difference, std::abs(a[e] - b[e]));
    scale = std::max(scale, std::abs(b[e]));
  }
  return difference / scale;
}

/// The weighted scatter factor of the n by p rows x (column-major) on the given path.
std::vector<double> scatter_factor(const std::vector<double>& x, int n, int p,
                                   const std::vector<double>& weights, kernels::Path path) {
  std::vector<double> factor(std::size_t(p) * p, 0.0), mean(p), row(p);
  kernels::weighted_scatter_factor(
      MatrixView<const double>{x.data(), n, p, n}, VectorView<const double>{weights.data(), n},
      VectorView<double>{mean.data(), p}, MatrixView<double>{factor.data(), p, p, p},
      VectorView<double>{row.data(), p}, path);
  return factor;
}

/// Upper triangles only (what the factor is; the rest is not compared). With `unsigned_rows`
/// each row is taken with the sign that makes its diagonal entry nonnegative: R and diag(+-1) R
/// have the same cross-product, and no consumer looks at the diagonal signs.
std::vector<double> upper_triangles(const std::vector<double>& slices, int p,
                                    bool unsigned_rows = false) {
  std::vector<double> upper;
  for (std::size_t s = 0; s < slices.size() / (std::size_t(p) * p); ++s)
    for (int j = 0; j < p; ++j)
      for (int i = 0; i <= j; ++i) {
        const double sign =
            unsigned_rows && std::signbit(slices[s * p * p + at(i, i, p)]) ? -1.0 : 1.0;
        upper.push_back(sign * slices[s * p * p + at(i, j, p)]);
      }
  return upper;
}

// ---------------------------------------------------------------------------------------------
// Scatter factor: blocked against rotations, on weights that keep the block path busy and on
// weights that force it back to rotations (tiny weights first, so that the diagonal grows by
// large factors within blocks).

enum class WeightPattern { Memberships, TinyThenLarge, HugeRange, Ones };
struct ScatterCase {
  const char* name;
  int n, p;
  WeightPattern weights;
  bool accumulate;  // start from the factor of an earlier component (the EEE use)
};
const ScatterCase kScatterCases[] = {
    {"memberships_p8", 3000, 8, WeightPattern::Memberships, false},
    {"memberships_p30", 2000, 30, WeightPattern::Memberships, false},
    {"memberships_p64", 700, 64, WeightPattern::Memberships, false},
    {"memberships_p65", 300, 65, WeightPattern::Memberships, false},
    {"tiny_weights_first_p100", 1200, 100, WeightPattern::TinyThenLarge, false},
    {"memberships_p256", 600, 256, WeightPattern::Memberships, false},
    {"p257_takes_rotations", 300, 257, WeightPattern::Memberships, false},
    {"tiny_weights_first", 2000, 5, WeightPattern::TinyThenLarge, false},
    {"weights_over_600_decades", 2000, 6, WeightPattern::HugeRange, false},
    {"fewer_rows_than_a_block", 20, 4, WeightPattern::Ones, false},
    {"single_variable", 500, 1, WeightPattern::Memberships, false},
    {"accumulates_onto_earlier_factor", 1500, 7, WeightPattern::Memberships, true},
};
void PrintTo(const ScatterCase& c, std::ostream* os) { *os << c.name; }

class BlockedScatterFactor : public ::testing::TestWithParam<ScatterCase> {};
TEST_P(BlockedScatterFactor, AgreesWithRowByRowRotations) {
  const ScatterCase& c = GetParam();
  const testing::ClusteredData data = testing::clustered_data(c.n, c.p, 3, 501, 4.0);
  std::vector<double> weights = testing::uniform_values(c.n, 0.0, 1.0, 502);
  for (int i = 0; i < c.n; ++i) {
    switch (c.weights) {
      case WeightPattern::Memberships:  // mostly near 0 or 1, some exactly 0
        weights[i] =
            data.labels[i] == 0 ? 1.0 - 1e-3 * weights[i] : (i % 7 == 0 ? 0.0 : 1e-6 * weights[i]);
        break;
      case WeightPattern::TinyThenLarge:
        weights[i] = i < c.n / 2 ? 1e-200 * weights[i] : weights[i];
        break;
      case WeightPattern::HugeRange:
        weights[i] = std::pow(10.0, -300.0 * weights[i]) * (i % 5 == 0 ? 1.0 : 1e-5);
        break;
      case WeightPattern::Ones:
        weights[i] = 1.0;
        break;
    }
  }
  const int p = c.p;
  std::vector<double> start(std::size_t(p) * p, 0.0);
  if (c.accumulate) {
    std::vector<double> other(weights.size(), 1.0), mean(p), row(p);
    kernels::weighted_scatter_factor(MatrixView<const double>{data.x.data(), c.n, p, c.n},
                                     VectorView<const double>{other.data(), c.n},
                                     VectorView<double>{mean.data(), p},
                                     MatrixView<double>{start.data(), p, p, p},
                                     VectorView<double>{row.data(), p}, kernels::Path::Plain);
  }
  // Canaries below the diagonal: neither path may touch them.
  for (int j = 0; j < p; ++j)
    for (int i = j + 1; i < p; ++i) start[at(i, j, p)] = -55.0;
  const auto run = [&](bool blocked) {
    std::vector<double> factor = start, mean(p), row(p);
    const MatrixView<const double> x{data.x.data(), c.n, p, c.n};
    const VectorView<const double> w{weights.data(), c.n};
    const double total = kernels::weighted_scatter_factor(
        x, w, VectorView<double>{mean.data(), p}, MatrixView<double>{factor.data(), p, p, p},
        VectorView<double>{row.data(), p}, blocked ? kernels::Path::Fast : kernels::Path::Plain);
    return std::make_tuple(total, mean, factor);
  };
  const auto [total, mean, factor] = run(true);
  const auto [expected_total, expected_mean, expected_factor] = run(false);
  // The total and the mean are the same running sums over i on both paths: the same bits.
  EXPECT_EQ(total, expected_total);
  EXPECT_EQ(mean, expected_mean);
  // Up to 64 variables the reflections keep the rotations' diagonal signs; above, their own.
  const bool signed_rows = p <= kernels::kMaxBlockedVariables;
  EXPECT_LE(scaled_difference(upper_triangles(factor, p, !signed_rows),
                              upper_triangles(expected_factor, p, !signed_rows)),
            1e-10);
  for (int j = 0; j < p; ++j) {
    // Same diagonal signs as the rotations give (compared where the entry is not 0).
    if (signed_rows && expected_factor[at(j, j, p)] != 0.0) {
      EXPECT_EQ(std::signbit(factor[at(j, j, p)]), std::signbit(expected_factor[at(j, j, p)]))
          << "diagonal " << j;
    }
    for (int i = j + 1; i < p; ++i) EXPECT_EQ(factor[at(i, j, p)], -55.0);
  }
}
INSTANTIATE_TEST_SUITE_P(Table, BlockedScatterFactor, ::testing::ValuesIn(kScatterCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Above 64 variables a block that has to go back to rotations is undone reflection by
// reflection. Here the last variable is of scale 1 over the first half of the rows and of scale
// 1e130 over the second, so the first block of the second half passes the range test in the
// first 79 columns and fails it in the last (|b_79|^2 ~ 1e261 > 1e250): 79 reflections are
// undone before its rows go in by rotations, and so are those of every later block. The factor
// comes back up to rounding: each column's entries are held to that column's scale, since the
// last column is 1e130 times the others.
TEST(BlockedScatterFactorUndo, FailedBlocksAboveTheCopiedSizeComeBackUpToRounding) {
  const int n = 400, p = 80;
  std::vector<double> x = testing::uniform_values(std::size_t(n) * p, -1.0, 1.0, 511);
  for (int i = n / 2; i < n; ++i) x[at(i, p - 1, n)] *= 1e130;
  const std::vector<double> weights(n, 1.0);
  const std::vector<double> blocked = scatter_factor(x, n, p, weights, kernels::Path::Fast);
  const std::vector<double> expected = scatter_factor(x, n, p, weights, kernels::Path::Plain);
  ASSERT_GT(std::abs(expected[at(p - 1, p - 1, p)]), 1e130);
  for (int j = 0; j < p; ++j) {
    std::vector<double> column, expected_column;
    for (int i = 0; i <= j; ++i) {
      // Rows unsigned: the reflections of the first half keep signs of their own.
      const double sign = std::signbit(blocked[at(i, i, p)]) ? -1.0 : 1.0;
      const double expected_sign = std::signbit(expected[at(i, i, p)]) ? -1.0 : 1.0;
      column.push_back(sign * blocked[at(i, j, p)]);
      expected_column.push_back(expected_sign * expected[at(i, j, p)]);
    }
    EXPECT_LE(scaled_difference(column, expected_column), 1e-10) << "column " << j;
  }
}

// The ill-conditioned rows of the scatter-factor tests (condition of the scatter ~1e14), repeated
// 64 times so that the block reflections, not the rotations, carry almost all of them: the
// corner entry, where a Cholesky of the formed scatter loses six digits, keeps the accuracy of
// orthogonal transformations. Exact factor: |R(0,0)| = |R(0,1)| = sqrt(64 S),
// |R(1,1)| = delta sqrt(64 T) with S = a'a = 40, T = b'b = 20, delta = 2^-22.
TEST(BlockedScatterFactorIllConditioned, KeepsTheDigitsOfOrthogonalTransformations) {
  const std::vector<double> a{1, -1, 1, -1, 3, -3, 3, -3}, b{1, 1, -1, -1, 2, 2, -2, -2};
  const int copies = 64, n = 8 * copies, p = 2;
  const double delta = std::ldexp(1.0, -22), offset = 1000.0;
  std::vector<double> x(std::size_t(n) * p);
  for (int i = 0; i < n; ++i) {
    x[at(i, 0, n)] = offset + a[i % 8];
    x[at(i, 1, n)] = offset + a[i % 8] + delta * b[i % 8];
  }
  const double s = 40.0 * copies, t = 20.0 * copies;
  const double exact_corner = delta * std::sqrt(t);
  std::vector<double> ones(n, 1.0), mean(p), row(p), factor(std::size_t(p) * p, 0.0);
  kernels::weighted_scatter_factor(
      MatrixView<const double>{x.data(), n, p, n}, VectorView<const double>{ones.data(), n},
      VectorView<double>{mean.data(), p}, MatrixView<double>{factor.data(), p, p, p},
      VectorView<double>{row.data(), p});
  EXPECT_EQ(mean[0], offset);  // exact dyadic sums
  // 16 eps relative: each entry is a norm of n terms of one size, formed by reflections.
  EXPECT_NEAR(std::abs(factor[at(0, 0, p)]), std::sqrt(s), 16 * 2.2e-16 * std::sqrt(s));
  EXPECT_NEAR(std::abs(factor[at(0, 1, p)]), std::sqrt(s), 16 * 2.2e-16 * std::sqrt(s));
  // 1e-8 relative, as for the rotations: the data's conditioning (~1e7), not its square.
  EXPECT_NEAR(std::abs(factor[at(1, 1, p)]), exact_corner, 1e-8 * exact_corner);
}

// Above 64 variables the reflections reach the later columns by panels (block reflectors), in
// another order of operations: an ill-conditioned last variable (column 5 plus 2^-22 times a
// +-1 pattern) keeps the digits of orthogonal transformations. The last diagonal entry is the
// distance of that column from the span of the others, about 2^-22 sqrt(n) of the others'
// scale; both paths give it to eps times the condition of the data (~1e7), about 1e-9
// relative, where a Cholesky of the formed scatter would lose eps cond^2, about 4e-3.
TEST(BlockedScatterFactorIllConditioned, KeepsTheDigitsAbove64Variables) {
  const int n = 512, p = 70;
  std::vector<double> x = testing::uniform_values(std::size_t(n) * p, -1.0, 1.0, 521);
  const double delta = std::ldexp(1.0, -22);
  for (int i = 0; i < n; ++i)
    x[at(i, p - 1, n)] = x[at(i, 5, n)] + delta * ((i * 7 + i / 3) % 2 == 0 ? 1.0 : -1.0);
  const std::vector<double> ones(n, 1.0);
  const std::vector<double> blocked = scatter_factor(x, n, p, ones, kernels::Path::Fast);
  const std::vector<double> expected = scatter_factor(x, n, p, ones, kernels::Path::Plain);
  const double corner = std::abs(expected[at(p - 1, p - 1, p)]);
  ASSERT_GT(corner, 0.5 * delta * std::sqrt(double(n)));
  ASSERT_LT(corner, 2.0 * delta * std::sqrt(double(n)));
  EXPECT_NEAR(std::abs(blocked[at(p - 1, p - 1, p)]), corner, 1e-6 * corner);
}

// ---------------------------------------------------------------------------------------------
// The pooled common scatter (EEE above 64 variables) against every component's rows folded by
// rotations: the same cross-product, so the same factor up to rounding and row signs. Cases:
// memberships that sum to 1 (some exactly 0), rows that sum to less (noise) or to 0, one
// component (the pooled rows are then the component's own), means far from 0 (the mean
// differences must not lose the digits of the offset), and the most components it serves.

struct PooledCase {
  const char* name;
  int n, p, G;
  double offset;    // added to every entry of x
  bool noise_rows;  // rows of z summing to 0.6, and every ninth to 0
};
const PooledCase kPooledCases[] = {
    {"p65_g1", 300, 65, 1, 0.0, false},
    {"p100_g3", 900, 100, 3, 0.0, false},
    {"p100_g3_noise", 900, 100, 3, 0.0, true},
    {"p100_g4_offset", 900, 100, 4, 1e4, false},
    {"p256_g4", 700, 256, 4, 0.0, true},
    {"p70_g32", 800, 70, 32, 0.0, false},
    // Up to 64 variables the fold's blocks keep the rotations' signs (the one-by-one fold).
    {"p16_g4", 400, 16, 4, 0.0, true},
    {"p64_g3_offset", 500, 64, 3, 1e4, false},
    // The ends of the range as this build's sizes set it (the same as above by default).
    {"first_pooled", 90, int(kernels::kMinPooledVariables), 2, 0.0, false},
    {"last_pooled", 300, int(kernels::kMaxReflectedVariables), int(kernels::kMaxPooledComponents),
     0.0, true},
};
void PrintTo(const PooledCase& c, std::ostream* os) { *os << c.name; }

class PooledScatterFactor : public ::testing::TestWithParam<PooledCase> {};
TEST_P(PooledScatterFactor, AgreesWithEveryComponentsRowsByRotations) {
  const PooledCase& c = GetParam();
  const int n = c.n, p = c.p, G = c.G;
  if (!kernels::pools_components(p, G)) GTEST_SKIP() << "outside the pooled range of this build";
  testing::ClusteredData data = testing::clustered_data(n, p, G, 901, 2.0);
  for (double& v : data.x) v += c.offset;
  std::vector<double> z = testing::uniform_values(std::size_t(n) * G, 0.0, 1.0, 902);
  for (int i = 0; i < n; ++i) {
    double total = 0.0;
    for (int k = 0; k < G; ++k) {
      if ((i + k) % 5 == 0 && k != data.labels[i]) z[at(i, k, n)] = 0.0;
      if (k == data.labels[i]) z[at(i, k, n)] += 3.0;
      total += z[at(i, k, n)];
    }
    const double scale = !c.noise_rows ? 1.0 : (i % 9 == 0 ? 0.0 : 0.6);
    for (int k = 0; k < G; ++k) z[at(i, k, n)] *= scale / total;
  }
  const MatrixView<const double> x{data.x.data(), n, p, n};
  std::vector<double> means(std::size_t(p) * G), expected_means(std::size_t(p) * G), row(p);
  std::vector<double> pooled(std::size_t(p) * p, 0.0), expected(std::size_t(p) * p, 0.0);
  for (int k = 0; k < G; ++k) {
    const VectorView<const double> weights{z.data() + std::size_t(k) * n, n};
    const double total = kernels::weighted_mean(
        x, weights, VectorView<double>{means.data() + std::size_t(k) * p, p});
    const double expected_total = kernels::weighted_scatter_factor(
        x, weights, VectorView<double>{expected_means.data() + std::size_t(k) * p, p},
        MatrixView<double>{expected.data(), p, p, p}, VectorView<double>{row.data(), p},
        kernels::Path::Plain);
    EXPECT_EQ(total, expected_total);  // the same running sums
  }
  EXPECT_LE(scaled_difference(means, expected_means), 1e-15);
  kernels::pooled_scatter_factor(x, MatrixView<const double>{z.data(), n, G, n},
                                 MatrixView<const double>{means.data(), p, G, p},
                                 MatrixView<double>{pooled.data(), p, p, p},
                                 VectorView<double>{row.data(), p});
  // Both are backward-stable factors of the same rows up to an orthogonal transformation: they
  // differ by rounding, eps times the growth of the reductions (here below 1e-13 of the largest
  // entry, with the offset's 1e4 removed by the centring), far below 1e-10.
  EXPECT_LE(scaled_difference(upper_triangles(pooled, p, true), upper_triangles(expected, p, true)),
            1e-10);
}
INSTANTIATE_TEST_SUITE_P(Table, PooledScatterFactor, ::testing::ValuesIn(kPooledCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Log densities: groups of observations against the plain path (one observation at a time, in
// the same order), for every remainder of n modulo the group and for p beyond the blocked sizes.
// The same operations per observation: the same bits.

TEST(BlockedLogDensity, GivesThePlainPathsBits) {
  for (const int p : {1, 4, 8, 30, 64, 70, 129, 256, 257}) {
    const std::vector<double> mean = testing::uniform_values(p, -1.0, 1.0, 602);
    const std::vector<double> factor = testing::random_factor(p, 603, true);
    const MatrixView<const double> u{factor.data(), p, p, p};
    const double constant = ellipsoidal::log_density_constant(u);
    for (int n = 1; n <= 100; n = n < 40 ? n + 1 : 2 * n + 3) {
      SCOPED_TRACE("p " + std::to_string(p) + ", n " + std::to_string(n));
      const std::vector<double> x = testing::uniform_values(std::size_t(n) * p, -4.0, 4.0, 601);
      std::vector<double> blocked(n), expected(n), blocked_row(p), expected_row(p);
      for (const kernels::Path path : {kernels::Path::Fast, kernels::Path::Plain}) {
        const bool fast = path == kernels::Path::Fast;
        kernels::triangular_log_densities(
            MatrixView<const double>{x.data(), n, p, n}, VectorView<const double>{mean.data(), p},
            u, constant, VectorView<double>{(fast ? blocked : expected).data(), n},
            VectorView<double>{(fast ? blocked_row : expected_row).data(), p}, path);
      }
      ASSERT_EQ(blocked, expected);
      // Above 64 variables the work row ends holding the last observation's solution on both
      // paths (the entry points' scratch vectors keep what they held before blocking).
      if (p > 64) {
        ASSERT_EQ(blocked_row, expected_row);
      }
    }
  }
}

// EEE above 64 variables solves each observation and each mean once (the solve is linear)
// instead of every difference x_i - mu_k: against the per-component solves, for n with and
// without a remainder modulo the group, one component, the most components served, and x and
// the means offset by 1e4. The factor is well conditioned (off-diagonal entries 0.5 / p), so
// both differ by the rounding of the solves, a few p eps relative (below 1e-13 at p = 256),
// plus, with the offset, the rounding of the data's differences, eps 1e4 against differences
// of order 1 (about 2e-12 relative): 1e-12 and 2e-11 are above those and far below any fault.
struct CommonFactorCase {
  const char* name;
  int n, p, G;
  double offset;
};
const CommonFactorCase kCommonFactorCases[] = {
    {"p65_g1", 37, 65, 1, 0.0},
    {"p100_g3", 100, 100, 3, 0.0},
    {"p100_g4_offset", 64, 100, 4, 1e4},
    {"p256_g4", 53, 256, 4, 0.0},
    {"p70_g32", 40, 70, 32, 0.0},
    {"p16_g4", 45, 16, 4, 0.0},
    {"p64_g3_offset", 50, 64, 3, 1e4},
    {"p8_g5", 61, 8, 5, 0.0},
    {"p4_g3_offset", 35, 4, 3, 1e4},
    // The ends of the range as this build's sizes set it (the same as above by default).
    {"first_solved_once", 37, int(kernels::kMinSingleSolveVariables), 2, 0.0},
    {"last_solved_once", 41, int(kernels::kMaxTriangularVariables),
     int(kernels::kMaxPooledComponents), 0.0},
};
void PrintTo(const CommonFactorCase& c, std::ostream* os) { *os << c.name; }

class CommonFactorLogDensity : public ::testing::TestWithParam<CommonFactorCase> {};
TEST_P(CommonFactorLogDensity, AgreesWithTheSolvesOfEveryComponent) {
  const CommonFactorCase& c = GetParam();
  const int n = c.n, p = c.p, G = c.G;
  if (!kernels::solves_once(p, G)) GTEST_SKIP() << "outside the range of this build";
  std::vector<double> factor = testing::uniform_values(std::size_t(p) * p, -0.5, 0.5, 611);
  for (int j = 0; j < p; ++j) {
    for (int i = 0; i < j; ++i) factor[at(i, j, p)] /= p;
    factor[at(j, j, p)] = (j % 3 == 1 ? -1.0 : 1.0) * (1.5 + factor[at(j, j, p)]);
  }
  const MatrixView<const double> u{factor.data(), p, p, p};
  const double constant = ellipsoidal::log_density_constant(u);
  std::vector<double> x = testing::uniform_values(std::size_t(n) * p, -4.0, 4.0, 612);
  std::vector<double> means = testing::uniform_values(std::size_t(p) * G, -2.0, 2.0, 613);
  for (double& v : x) v += c.offset;
  for (double& v : means) v += c.offset;
  const MatrixView<const double> data{x.data(), n, p, n};
  std::vector<double> once(std::size_t(n) * G), expected(std::size_t(n) * G), row(p),
      expected_row(p);
  kernels::common_factor_log_densities(data, MatrixView<const double>{means.data(), p, G, p}, u,
                                       constant, MatrixView<double>{once.data(), n, G, n},
                                       VectorView<double>{row.data(), p});
  for (int k = 0; k < G; ++k)
    kernels::triangular_log_densities(
        data, VectorView<const double>{means.data() + std::size_t(k) * p, p}, u, constant,
        VectorView<double>{expected.data() + std::size_t(k) * n, n},
        VectorView<double>{expected_row.data(), p}, kernels::Path::Plain);
  const double tolerance = c.offset == 0.0 ? 1e-12 : 2e-11;
  for (std::size_t e = 0; e < once.size(); ++e)
    ASSERT_NEAR(once[e], expected[e], tolerance * std::abs(expected[e])) << "entry " << e;
  // The work row: the last observation's solution under the last mean, as per component.
  for (int j = 0; j < p; ++j)
    EXPECT_NEAR(row[j], expected_row[j], 1e-9 * (1.0 + std::abs(expected_row[j]))) << j;
  // Identical observations get identical bits, in a group or in the remainder.
  std::vector<double> copies(std::size_t(n) * p);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < p; ++j) copies[at(i, j, n)] = x[at(n / 2, j, n)];
  kernels::common_factor_log_densities(MatrixView<const double>{copies.data(), n, p, n},
                                       MatrixView<const double>{means.data(), p, G, p}, u, constant,
                                       MatrixView<double>{once.data(), n, G, n},
                                       VectorView<double>{row.data(), p});
  for (int k = 0; k < G; ++k)
    for (int i = 0; i < n; ++i) ASSERT_EQ(once[at(i, k, n)], once[at(0, k, n)]) << i << " " << k;
}
INSTANTIATE_TEST_SUITE_P(Table, CommonFactorLogDensity, ::testing::ValuesIn(kCommonFactorCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Posterior normalization: groups of rows against the plain path (one row at a time, the scalar
// exp), with rows that hit the cut-off, a switched-off column, rows far below exp's range, every
// remainder of n modulo the group, and more columns than the stored logarithms. The same
// operations per row: the same bits.

struct PosteriorCase {
  const char* name;
  int columns;
  double width;  // log densities in [-width, 0], shifted by -1000 on every fifth row
};
const PosteriorCase kPosteriorCases[] = {
    {"five_columns", 5, 30.0},
    {"cut_off_rows", 4, 2000.0},
    {"one_column", 1, 10.0},
    {"seventy_columns", 70, 50.0},
};
void PrintTo(const PosteriorCase& c, std::ostream* os) { *os << c.name; }
class BlockedPosterior : public ::testing::TestWithParam<PosteriorCase> {};
TEST_P(BlockedPosterior, GivesThePlainPathsBits) {
  const PosteriorCase& c = GetParam();
  std::vector<double> pro = testing::uniform_values(c.columns, 0.1, 1.0, 702);
  if (c.columns > 2) pro[1] = 0.0;
  for (int n = 1; n <= 203; n = n < 24 ? n + 1 : 2 * n + 13) {
    SCOPED_TRACE("n " + std::to_string(n));
    std::vector<double> z = testing::uniform_values(std::size_t(n) * c.columns, -c.width, 0.0, 701);
    for (int i = 0; i < n; i += 5)
      for (int k = 0; k < c.columns; ++k) z[at(i, k, n)] -= 1000.0;
    std::vector<double> expected = z;
    const double log_likelihood = engine::normalize_posteriors(
        VectorView<const double>{pro.data(), c.columns},
        MatrixView<double>{z.data(), n, c.columns, n}, kernels::Path::Fast);
    const double expected_log_likelihood = engine::normalize_posteriors(
        VectorView<const double>{pro.data(), c.columns},
        MatrixView<double>{expected.data(), n, c.columns, n}, kernels::Path::Plain);
    ASSERT_EQ(log_likelihood, expected_log_likelihood);
    ASSERT_EQ(z, expected);
  }
}
INSTANTIATE_TEST_SUITE_P(Table, BlockedPosterior, ::testing::ValuesIn(kPosteriorCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Position independence: the blocked kernels give a row the same bits wherever it sits (in a
// full group or in the remainder of n modulo the group), so moving an observation never changes
// its own results. Exact comparisons: the same arithmetic, so the same bits.

// Background rows whose log-likelihood term is exactly 0 (column 0 at log density 0 with
// proportion 1; every other column more than 708 below, so exp gives exactly 0): the total
// log-likelihood of a matrix is then the term of its one test row, bit for bit.
TEST(PosteriorPosition, RowGetsTheSameBitsAtEveryPosition) {
  const int K = 5;
  const std::vector<double> pro{1.0, 0.3, 0.0, 0.45, 0.2};  // column 2 switched off
  const int kTestRows = 12;
  std::vector<double> rows = testing::uniform_values(std::size_t(kTestRows) * K, -40.0, 0.0, 711);
  for (int r = 0; r < kTestRows; r += 3) rows[std::size_t(r) * K + 3] -= 750.0;  // cut-off entry
  const auto normalize = [&](int n, int position, int r, std::vector<double>& memberships) {
    std::vector<double> z(std::size_t(n) * K, -1000.0);
    for (int i = 0; i < n; ++i) z[at(i, 0, n)] = 0.0;
    for (int k = 0; k < K; ++k) z[at(position, k, n)] = rows[std::size_t(r) * K + k];
    const double log_likelihood = engine::normalize_posteriors(
        VectorView<const double>{pro.data(), K}, MatrixView<double>{z.data(), n, K, n});
    memberships.resize(K);
    for (int k = 0; k < K; ++k) memberships[k] = z[at(position, k, n)];
    return log_likelihood;
  };
  for (int r = 0; r < kTestRows; ++r) {
    std::vector<double> expected, memberships;
    const double expected_term = normalize(1, 0, r, expected);
    for (const int n : {2, 7, 8, 9, 15, 16, 17, 24, 31, 40}) {
      for (int position = 0; position < n; ++position) {
        SCOPED_TRACE("row " + std::to_string(r) + ", n " + std::to_string(n) + ", position " +
                     std::to_string(position));
        EXPECT_EQ(normalize(n, position, r, memberships), expected_term);
        EXPECT_EQ(memberships, expected);
      }
    }
  }
}

// Identical observations give identical log densities, for every n from 1 to 40 (every
// remainder modulo the group of sixteen, and none) and p from 1 to beyond the blocked sizes.
TEST(LogDensityPosition, IdenticalObservationsGetIdenticalBits) {
  for (const int p : {1, 3, 8, 17, 30, 64, 70}) {
    const std::vector<double> factor = testing::random_factor(p, 721 + p, true);
    const std::vector<double> mean = testing::uniform_values(p, -1.0, 1.0, 722);
    const MatrixView<const double> u{factor.data(), p, p, p};
    const double constant = ellipsoidal::log_density_constant(u);
    for (int r = 0; r < 3; ++r) {
      const std::vector<double> observation = testing::uniform_values(p, -4.0, 4.0, 723 + r);
      double expected = 0.0;
      for (int n = 1; n <= 40; ++n) {
        SCOPED_TRACE("p " + std::to_string(p) + ", observation " + std::to_string(r) + ", n " +
                     std::to_string(n));
        std::vector<double> x(std::size_t(n) * p), densities(n), row(p);
        for (int i = 0; i < n; ++i)
          for (int j = 0; j < p; ++j) x[at(i, j, n)] = observation[j];
        kernels::triangular_log_densities(MatrixView<const double>{x.data(), n, p, n},
                                          VectorView<const double>{mean.data(), p}, u, constant,
                                          VectorView<double>{densities.data(), n},
                                          VectorView<double>{row.data(), p});
        if (n == 1) expected = densities[0];
        for (int i = 0; i < n; ++i) EXPECT_EQ(densities[i], expected) << "position " << i;
      }
    }
  }
}

// The same for the diagonal and spherical log densities, whose groups of sixteen observations
// and the remainder share one operation order: the den entry points of VVI and VII.
TEST(DiagonalAndSphericalLogDensityPosition, IdenticalObservationsGetIdenticalBits) {
  const int G = 3;
  for (const int p : {1, 3, 8, 30}) {
    const std::vector<double> mu = testing::uniform_values(std::size_t(p) * G, -1.0, 1.0, 741);
    const std::vector<double> scale = testing::uniform_values(G, 0.5, 2.0, 742);
    const std::vector<double> shape = testing::uniform_values(std::size_t(p) * G, 0.5, 2.0, 743);
    const std::vector<double> observation = testing::uniform_values(p, -3.0, 3.0, 744);
    std::vector<double> expected_diagonal(G), expected_spherical(G);
    for (int n = 1; n <= 40; ++n) {
      SCOPED_TRACE("p " + std::to_string(p) + ", n " + std::to_string(n));
      std::vector<double> x(std::size_t(n) * p), diagonal(std::size_t(n) * G),
          spherical(std::size_t(n) * G), deviations = shape;
      for (int i = 0; i < n; ++i)
        for (int j = 0; j < p; ++j) x[at(i, j, n)] = observation[j];
      double eps = 0.0;
      denvvi_(x.data(), mu.data(), scale.data(), deviations.data(), &n, &p, &G, &eps,
              diagonal.data());
      eps = 0.0;
      denvii_(x.data(), mu.data(), scale.data(), &n, &p, &G, &eps, spherical.data());
      for (int k = 0; k < G; ++k) {
        if (n == 1) {
          expected_diagonal[k] = diagonal[k];
          expected_spherical[k] = spherical[k];
        }
        for (int i = 0; i < n; ++i) {
          EXPECT_EQ(diagonal[at(i, k, n)], expected_diagonal[k]) << "position " << i;
          EXPECT_EQ(spherical[at(i, k, n)], expected_spherical[k]) << "position " << i;
        }
      }
    }
  }
}

// Zero-weight rows, wherever they are inserted (and however they change n modulo the block of
// 32 rows), change neither the total, nor the mean, nor any bit of the factor: they enter the
// sums as exact zeros and never enter a block. Rows of nonzero weight are folded in blocks of
// 32 consecutive ones, so their grouping is all that decides the factor's rounding.
TEST(ScatterFactorPosition, ZeroWeightRowsChangeNothing) {
  const int n = 150, p = 6;
  const testing::ClusteredData data = testing::clustered_data(n, p, 3, 731, 4.0);
  const std::vector<double> weights = testing::uniform_values(n, 0.05, 1.0, 732);
  const auto fold = [](const std::vector<double>& x, const std::vector<double>& w) {
    const int rows = int(w.size());
    std::vector<double> mean(p), factor(std::size_t(p) * p, 0.0), row(p);
    const double total = kernels::weighted_scatter_factor(
        MatrixView<const double>{x.data(), rows, p, rows}, VectorView<const double>{w.data(), rows},
        VectorView<double>{mean.data(), p}, MatrixView<double>{factor.data(), p, p, p},
        VectorView<double>{row.data(), p});
    return std::make_tuple(total, mean, factor);
  };
  const auto [total, mean, factor] = fold(data.x, weights);
  // Insertion patterns: before every k-th row (k = 1: a zero row between all), and a run of
  // zero rows at the front and at the end.
  for (const int every : {1, 2, 7, 31, 32, 33, 1000}) {
    for (const int run : {0, 1, 5, 32}) {
      SCOPED_TRACE("every " + std::to_string(every) + ", run " + std::to_string(run));
      std::vector<int> source;  // -1: an inserted zero-weight row
      for (int r = 0; r < run; ++r) source.push_back(-1);
      for (int i = 0; i < n; ++i) {
        if (i % every == 0) source.push_back(-1);
        source.push_back(i);
      }
      for (int r = 0; r < run; ++r) source.push_back(-1);
      const int rows = int(source.size());
      std::vector<double> x(std::size_t(rows) * p), w(rows);
      for (int t = 0; t < rows; ++t) {
        w[t] = source[t] < 0 ? 0.0 : weights[source[t]];
        for (int j = 0; j < p; ++j)
          x[at(t, j, rows)] = source[t] < 0 ? 100.0 * (j + 1) : data.x[at(source[t], j, n)];
      }
      const auto [other_total, other_mean, other_factor] = fold(x, w);
      EXPECT_EQ(other_total, total);
      EXPECT_EQ(other_mean, mean);
      EXPECT_EQ(other_factor, factor);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Whole fits on benchmark-shaped data sets: emvvv_, mevvv_, emeee_, meeee_ against a plain loop
// of the reference pieces (no noise, estimated proportions: the control path of those calls).

struct FitCase {
  const char* name;
  int n, p, G;
  double separation;  // 10: the benchmark's well-separated clusters; 3: overlapping ones
};
const FitCase kFitCases[] = {
    {"p8_g5_separated", 20000, 8, 5, 10.0},   {"p8_g5_overlapping", 20000, 8, 5, 3.0},
    {"p4_g4_separated", 40000, 4, 4, 10.0},   {"p30_g4_separated", 4000, 30, 4, 10.0},
    {"p30_g4_overlapping", 4000, 30, 4, 3.0}, {"p100_g3_overlapping", 1500, 100, 3, 1.0},
};
void PrintTo(const FitCase& c, std::ostream* os) { *os << c.name; }

struct Parameters {
  std::vector<double> mu, chol, pro, z;
  double log_likelihood = 0.0;
  int iterations = 0;
};

/// The plain iterations: VVV when `common` is false, EEE otherwise. `em`: E-step first from
/// (mu, chol, pro); otherwise M-step first from z.
Parameters reference_fit(const testing::ClusteredData& data, Parameters start, bool common, bool em,
                         int iterations) {
  const int n = data.n, p = data.p, G = data.clusters;
  const MatrixView<const double> x{data.x.data(), n, p, n};
  Parameters f = std::move(start);
  std::vector<double> row(p);
  const auto factor = [&](int k) {
    return MatrixView<double>{f.chol.data() + std::size_t(common ? 0 : k) * p * p, p, p, p};
  };
  const auto e_step = [&] {
    for (int k = 0; k < G; ++k) {
      const MatrixView<const double> u = factor(k);
      kernels::triangular_log_densities(
          x, VectorView<const double>{f.mu.data() + std::size_t(k) * p, p}, u,
          ellipsoidal::log_density_constant(u),
          VectorView<double>{f.z.data() + std::size_t(k) * n, n}, VectorView<double>{row.data(), p},
          kernels::Path::Plain);
    }
    f.log_likelihood =
        engine::normalize_posteriors(VectorView<const double>{f.pro.data(), G},
                                     MatrixView<double>{f.z.data(), n, G, n}, kernels::Path::Plain);
  };
  const auto m_step = [&] {
    if (common) ellipsoidal::clear_upper_triangle(factor(0));
    for (int k = 0; k < G; ++k) {
      if (!common) ellipsoidal::clear_upper_triangle(factor(k));
      const double total = kernels::weighted_scatter_factor(
          x, VectorView<const double>{f.z.data() + std::size_t(k) * n, n},
          VectorView<double>{f.mu.data() + std::size_t(k) * p, p}, factor(k),
          VectorView<double>{row.data(), p}, kernels::Path::Plain);
      f.pro[k] = total / n;
      if (!common) ellipsoidal::scale_upper_triangle(factor(k), 1.0 / std::sqrt(total));
    }
    if (common) ellipsoidal::scale_upper_triangle(factor(0), 1.0 / std::sqrt(double(n)));
  };
  for (int iteration = 0; iteration < iterations; ++iteration) {
    if (em) {
      e_step();
      m_step();
    } else {
      m_step();
      e_step();
    }
  }
  f.iterations = iterations;
  return f;
}

class FastFit : public ::testing::TestWithParam<FitCase> {
 protected:
  /// The starting point of the benchmark: generating means moved by 0.1, identity-scaled
  /// factors, equal proportions; for ME the indicator of the generating partition.
  Parameters start(const testing::ClusteredData& data, int slices) const {
    const int n = data.n, p = data.p, G = data.clusters;
    Parameters s;
    s.mu.assign(std::size_t(p) * G, 0.0);
    std::vector<int> counts(G, 0);
    for (int i = 0; i < n; ++i) {
      ++counts[data.labels[i]];
      for (int j = 0; j < p; ++j) s.mu[at(j, data.labels[i], p)] += data.x[at(i, j, n)];
    }
    for (int k = 0; k < G; ++k)
      for (int j = 0; j < p; ++j) s.mu[at(j, k, p)] = s.mu[at(j, k, p)] / counts[k] + 0.1;
    s.chol.assign(std::size_t(p) * p * slices, 0.0);
    for (int k = 0; k < slices; ++k)
      for (int j = 0; j < p; ++j) s.chol[std::size_t(k) * p * p + at(j, j, p)] = 1.5;
    s.pro.assign(G, 1.0 / G);
    s.z = data.indicator();
    return s;
  }
  /// `unsigned_rows`: above 64 variables the reflections, and EEE's pooled fold wherever it
  /// serves, keep diagonal signs of their own (compared as unsigned rows).
  void compare(const Parameters& fast, const Parameters& reference, int p,
               bool unsigned_rows) const {
    EXPECT_NEAR(fast.log_likelihood, reference.log_likelihood,
                1e-12 * std::abs(reference.log_likelihood));
    EXPECT_LE(scaled_difference(fast.mu, reference.mu), 1e-10);
    EXPECT_LE(scaled_difference(upper_triangles(fast.chol, p, unsigned_rows),
                                upper_triangles(reference.chol, p, unsigned_rows)),
              1e-10);
    EXPECT_LE(scaled_difference(fast.pro, reference.pro), 1e-10);
    EXPECT_LE(scaled_difference(fast.z, reference.z), 1e-10);
  }
};

TEST_P(FastFit, EmAndMeOfVvvAndEeeAgreeWithThePlainPath) {
  const FitCase& c = GetParam();
  const testing::ClusteredData data = testing::clustered_data(c.n, c.p, c.G, 801, c.separation);
  const int n = c.n, p = c.p, G = c.G, factored = 1, equal_pro = 0;
  const double noise = 0.0;
  for (const bool common : {false, true}) {
    SCOPED_TRACE(common ? "EEE" : "VVV");
    const int slices = common ? 1 : G;
    for (const bool em : {true, false}) {
      SCOPED_TRACE(em ? "em" : "me");
      Parameters fast = start(data, slices);
      std::vector<double> work(p);
      int iterations = 4;
      double tol = 0.0, eps = 0.0;
      if (em) {
        (common ? emeee_ : emvvv_)(&factored, &equal_pro, data.x.data(), &n, &p, &G, &noise,
                                   fast.mu.data(), fast.chol.data(), fast.pro.data(), &iterations,
                                   &tol, &eps, work.data(), fast.z.data());
      } else {
        (common ? meeee_ : mevvv_)(&equal_pro, data.x.data(), &n, &p, &G, &noise, fast.z.data(),
                                   &iterations, &tol, &eps, fast.mu.data(), fast.chol.data(),
                                   fast.pro.data(), work.data());
      }
      ASSERT_GE(iterations, 1);  // tol = 0 may end a fit at an exact fixed point
      fast.log_likelihood = eps;
      const Parameters reference = reference_fit(data, start(data, slices), common, em, iterations);
      // EEE's pooled fold gives its factor's rows signs of their own from 16 variables on.
      compare(fast, reference, p,
              p > kernels::kMaxBlockedVariables || (common && kernels::pools_components(p, G)));
    }
  }
}
INSTANTIATE_TEST_SUITE_P(Table, FastFit, ::testing::ValuesIn(kFitCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zelvar
