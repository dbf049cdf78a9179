// The procedures shared by the ellipsoidal models, against textbook computations: the weighted
// scatter factor against the weighted scatter summed from its definition (and, in an
// ill-conditioned case, against the exact factor where a Cholesky factorization of the formed
// scatter loses digits), the triangular log density against Gaussian elimination on the formed
// covariance, and the diagonal readings (conditioning ratio, log-density constant, test).
#include "models/ellipsoidal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "frame/blas.h"
#include "kernels/scatter_factor.h"
#include "kernels/triangular_density.h"
#include "support/data.h"
#include "support/ellipsoidal_oracle.h"

namespace zelvar {
namespace {

namespace ellipsoidal = models::ellipsoidal;
using testing::at;
constexpr double kEpsilon = std::numeric_limits<double>::epsilon();

enum class Weights { Ones, Uniform, SomeZero };
struct ScatterCase {
  const char* name;
  int n, p;
  Weights weights;
  bool accumulate;  // start from a nonzero factor R0: R'R must grow by W on top of R0'R0
};
const ScatterCase kScatterCases[] = {
    {"unit_weights", 40, 3, Weights::Ones, false},
    {"fractional_weights", 60, 5, Weights::Uniform, false},
    {"zero_weights_skip_rows", 30, 4, Weights::SomeZero, false},
    {"single_variable", 25, 1, Weights::Uniform, false},
    {"fewer_rows_than_variables", 4, 6, Weights::Uniform, false},
    {"accumulates_onto_earlier_factor", 50, 4, Weights::Uniform, true},
};
void PrintTo(const ScatterCase& c, std::ostream* os) { *os << c.name; }

class ScatterFactor : public ::testing::TestWithParam<ScatterCase> {};
TEST_P(ScatterFactor, CrossProductIsWeightedScatter) {
  const ScatterCase& c = GetParam();
  const testing::ClusteredData data = testing::clustered_data(c.n, c.p, 2, 71);
  std::vector<double> weights = testing::uniform_values(c.n, 0.0, 1.0, 72);
  for (int i = 0; i < c.n; ++i) {
    if (c.weights == Weights::Ones) weights[i] = 1.0;
    if (c.weights == Weights::SomeZero && i % 3 == 0) weights[i] = 0.0;
  }
  std::vector<double> factor(std::size_t(c.p) * c.p, 0.0);
  if (c.accumulate) factor = testing::random_factor(c.p, 73, true);
  const testing::LongMatrix start = testing::upper_cross_product(factor.data(), c.p);
  // Canaries below the diagonal: the procedure must leave them alone.
  for (int j = 0; j < c.p; ++j)
    for (int i = j + 1; i < c.p; ++i) factor[at(i, j, c.p)] = -77.0;
  std::vector<double> mean(c.p, 99.0), row(c.p);

  const double total = kernels::weighted_scatter_factor(
      MatrixView<const double>{data.x.data(), c.n, c.p, c.n},
      VectorView<const double>{weights.data(), c.n}, VectorView<double>{mean.data(), c.p},
      MatrixView<double>{factor.data(), c.p, c.p, c.p}, VectorView<double>{row.data(), c.p});

  const testing::WeightedMoments expected =
      testing::weighted_moments(data.x, c.n, c.p, weights.data());
  // 1e-14 relative: a sum of n weights in [0, 1].
  EXPECT_NEAR(total, double(expected.total), 1e-14 * double(expected.total));
  // Means of data of magnitude up to ~12: n-term weighted sums, each rounded relative to the sum.
  for (int j = 0; j < c.p; ++j)
    EXPECT_NEAR(mean[j], double(expected.mean[j]), 4 * c.n * kEpsilon * 12);

  testing::LongMatrix grown = start;
  for (std::size_t e = 0; e < grown.size(); ++e) grown[e] += expected.covariance[e];
  const testing::LongMatrix actual = testing::upper_cross_product(factor.data(), c.p);
  // Rotations are backward stable: R'R = (A + E)'(A + E) for the stacked rows A with
  // |E|_F <= O((n + p) eps) |A|_F, so each entry of R'R - A'A is below 8 (n + p) eps |A|_F^2,
  // with |A|_F^2 = trace(R0'R0 + W).
  long double trace = 0.0L;
  for (int j = 0; j < c.p; ++j) trace += grown[at(j, j, c.p)];
  EXPECT_LE(double(testing::max_difference(actual, grown)),
            8.0 * (c.n + c.p) * kEpsilon * double(trace));
  for (int j = 0; j < c.p; ++j)
    for (int i = j + 1; i < c.p; ++i) EXPECT_EQ(factor[at(i, j, c.p)], -77.0);
}
INSTANTIATE_TEST_SUITE_P(Table, ScatterFactor, ::testing::ValuesIn(kScatterCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Rows (c + a_i, c + a_i + delta b_i) with integer a, b of zero sums and a'b = 0, and
// delta = 2^-22: every value, sum and the mean c are exact doubles, and the exact factor of the
// centred scatter W = [[S, S], [S, S + delta^2 T]] (S = a'a, T = b'b) is
//   |R(0,0)| = |R(0,1)| = sqrt(S),  |R(1,1)| = delta sqrt(T).
// The scatter has condition number about 4 S / (delta^2 T) ~ 1e14: a Cholesky of the formed
// matrix leaves R(1,1)^2 = W(1,1) - R(0,1)^2 with an absolute error of an ulp of S, which is a
// relative error of order eps S / (delta^2 T) ~ 1e-3, while the rotations lose only about
// eps sqrt(S) / (delta sqrt(T)) ~ 1e-9 (the data's own conditioning, not its square).
TEST(ScatterFactorIllConditioned, KeepsDigitsThatTheFormedScatterLoses) {
  const std::vector<double> a{1, -1, 1, -1, 3, -3, 3, -3}, b{1, 1, -1, -1, 2, 2, -2, -2};
  const int n = 8, p = 2;
  const double delta = std::ldexp(1.0, -22), offset = 1000.0;
  std::vector<double> x(std::size_t(n) * p);
  for (int i = 0; i < n; ++i) {
    x[at(i, 0, n)] = offset + a[i];
    x[at(i, 1, n)] = offset + a[i] + delta * b[i];
  }
  const double s = 40.0, t = 20.0;  // a'a and b'b
  const double exact_corner = delta * std::sqrt(t);

  std::vector<double> ones(n, 1.0), mean(p), row(p), factor(std::size_t(p) * p, 0.0);
  kernels::weighted_scatter_factor(
      MatrixView<const double>{x.data(), n, p, n}, VectorView<const double>{ones.data(), n},
      VectorView<double>{mean.data(), p}, MatrixView<double>{factor.data(), p, p, p},
      VectorView<double>{row.data(), p});
  EXPECT_EQ(mean[0], offset);  // exact: sums of exact dyadic values, divided by 8
  EXPECT_NEAR(std::abs(factor[at(0, 0, p)]), std::sqrt(s), 4 * kEpsilon * std::sqrt(s));
  EXPECT_NEAR(std::abs(factor[at(0, 1, p)]), std::sqrt(s), 4 * kEpsilon * std::sqrt(s));
  // 1e-8 relative: ten times the rotations' error estimate above.
  EXPECT_NEAR(std::abs(factor[at(1, 1, p)]), exact_corner, 1e-8 * exact_corner);

  // The fixture is a real discriminator: the formed scatter of the (exactly) centred rows,
  // factored by Cholesky, misses the corner by far more than the bound above.
  std::vector<double> scatter(std::size_t(p) * p, 0.0);
  for (int i = 0; i < n; ++i)
    for (int u = 0; u < p; ++u)
      for (int v = 0; v < p; ++v)
        scatter[at(u, v, p)] += (x[at(i, u, n)] - offset) * (x[at(i, v, n)] - offset);
  ASSERT_EQ(blas::potrf(blas::Triangle::Upper, MatrixView<double>{scatter.data(), p, p, p}), 0);
  EXPECT_GT(std::abs(std::abs(scatter[at(1, 1, p)]) - exact_corner), 1e-5 * exact_corner);
}

struct DensityCase {
  const char* name;
  int p;
  bool mixed_signs;
  double distance_scale;  // observations spread this far around the mean
};
const DensityCase kDensityCases[] = {
    {"univariate", 1, false, 1.0},
    {"three_variables", 3, false, 2.0},
    {"negative_diagonal_entries", 4, true, 2.0},
    {"six_variables_far_tail", 6, true, 8.0},
};
void PrintTo(const DensityCase& c, std::ostream* os) { *os << c.name; }

class TriangularLogDensity : public ::testing::TestWithParam<DensityCase> {};
TEST_P(TriangularLogDensity, MatchesEliminationOnFormedCovariance) {
  const DensityCase& c = GetParam();
  const int n = 20, p = c.p;
  std::vector<double> x =
      testing::uniform_values(std::size_t(n) * p, -c.distance_scale, c.distance_scale, 81);
  const std::vector<double> mean = testing::uniform_values(p, -1.0, 1.0, 82);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < p; ++j) x[at(i, j, n)] += mean[j];
  // Garbage below the diagonal must not be read.
  const std::vector<double> factor = testing::random_factor(p, 83, c.mixed_signs, 1e3);
  std::vector<double> densities(n), row(p);
  const MatrixView<const double> u{factor.data(), p, p, p};
  kernels::triangular_log_densities(
      MatrixView<const double>{x.data(), n, p, n}, VectorView<const double>{mean.data(), p}, u,
      ellipsoidal::log_density_constant(u), VectorView<double>{densities.data(), n},
      VectorView<double>{row.data(), p});

  const testing::LongMatrix sigma = testing::upper_cross_product(factor.data(), p);
  for (int i = 0; i < n; ++i) {
    std::vector<long double> d(p);
    for (int j = 0; j < p; ++j) d[j] = (long double)x[at(i, j, n)] - mean[j];
    const long double expected = testing::gaussian_log_density(d, sigma);
    // The diagonal lies in [0.5, 1.5] and the off-diagonal entries in [-0.5, 0.5), so U is well
    // conditioned (cond < 10 p); the solve loses a few p cond eps relative to the squared
    // distance, and LOG_2PI differs from log(2 pi) by 2 ulps: 64 p eps (1 + |f|) covers both.
    EXPECT_NEAR(densities[i], double(expected),
                64.0 * p * kEpsilon * (1.0 + std::abs(double(expected))))
        << "observation " << i;
  }
}
INSTANTIATE_TEST_SUITE_P(Table, TriangularLogDensity, ::testing::ValuesIn(kDensityCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Negating rows of U leaves U'U unchanged; the solve then negates entries of v and every
// diagonal reading takes |U(j,j)|. Negation is exact in every operation, so the densities,
// constants and ratios agree bit for bit.
TEST(TriangularLogDensity, RowsWithNegatedSignsGiveIdenticalDensities) {
  const int n = 15, p = 5;
  const std::vector<double> x = testing::uniform_values(std::size_t(n) * p, -3.0, 3.0, 91);
  const std::vector<double> mean = testing::uniform_values(p, -1.0, 1.0, 92);
  const std::vector<double> positive = testing::random_factor(p, 93, false);
  std::vector<double> flipped = positive;
  for (int j = 0; j < p; ++j)
    for (int i : {1, 2, 4})
      if (i <= j) flipped[at(i, j, p)] = -flipped[at(i, j, p)];
  const auto densities = [&](const std::vector<double>& factor) {
    std::vector<double> out(n), row(p);
    const MatrixView<const double> u{factor.data(), p, p, p};
    kernels::triangular_log_densities(
        MatrixView<const double>{x.data(), n, p, n}, VectorView<const double>{mean.data(), p}, u,
        ellipsoidal::log_density_constant(u), VectorView<double>{out.data(), n},
        VectorView<double>{row.data(), p});
    return out;
  };
  EXPECT_EQ(densities(positive), densities(flipped));
  EXPECT_EQ(ellipsoidal::conditioning_ratio(MatrixView<const double>{positive.data(), p, p, p}),
            ellipsoidal::conditioning_ratio(MatrixView<const double>{flipped.data(), p, p, p}));
}

TEST(FactorDiagonal, RatioAndConstantUseAbsoluteValues) {
  // diag(-4, 0.5, 2): min |.| = 0.5, max |.| = 4.
  const std::vector<double> u{-4, 0, 0, 7, 0.5, 0, -7, 7, 2};
  const MatrixView<const double> factor{u.data(), 3, 3, 3};
  EXPECT_EQ(ellipsoidal::conditioning_ratio(factor), 0.5 / (1.0 + 4.0));
  // kappa = 3 LOG_2PI / 2 + log 4 + log 0.5 + log 2 = 3 LOG_2PI / 2 + log 4; a few ulps of ~5.
  const double expected = 3.0 * 1.837877066409345 * 0.5 + std::log(4.0);
  EXPECT_NEAR(ellipsoidal::log_density_constant(factor), expected, 8 * kEpsilon * expected);
}

struct ConditioningCase {
  const char* name;
  double ratio, threshold;
  bool well_conditioned;
};
const double kNan = std::numeric_limits<double>::quiet_NaN();
const ConditioningCase kConditioningCases[] = {
    {"above_root", 0.5000001, 0.25, true},
    {"equal_to_root_fails", 0.5, 0.25, false},
    {"below_root", 0.4, 0.25, false},
    {"zero_ratio_fails_at_zero_threshold", 0.0, 0.0, false},
    {"negative_threshold_counts_as_zero", 1e-300, -1.0, true},
    {"zero_ratio_fails_at_negative_threshold", 0.0, -1.0, false},
    {"nan_threshold_counts_as_zero", 1e-300, kNan, true},
    {"nan_ratio_fails", kNan, 0.0, false},
};
void PrintTo(const ConditioningCase& c, std::ostream* os) { *os << c.name; }
class ConditioningTest : public ::testing::TestWithParam<ConditioningCase> {};
TEST_P(ConditioningTest, PassesOnlyStrictlyAboveRootOfThreshold) {
  const ConditioningCase& c = GetParam();
  EXPECT_EQ(ellipsoidal::is_well_conditioned(c.ratio, c.threshold), c.well_conditioned);
}
INSTANTIATE_TEST_SUITE_P(Table, ConditioningTest, ::testing::ValuesIn(kConditioningCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FactorTriangles, ClearAndScaleTouchOnlyTheirTriangle) {
  const int p = 3;
  std::vector<double> m(9);
  for (int e = 0; e < 9; ++e) m[e] = e + 1.0;  // column-major 1..9
  const MatrixView<double> view{m.data(), p, p, p};
  ellipsoidal::scale_upper_triangle(view, 2.0);
  EXPECT_EQ(m, (std::vector<double>{2, 2, 3, 8, 10, 6, 14, 16, 18}));
  ellipsoidal::clear_strictly_lower_triangle(view);
  EXPECT_EQ(m, (std::vector<double>{2, 0, 0, 8, 10, 0, 14, 16, 18}));
  for (int e = 0; e < 9; ++e) m[e] = e + 1.0;
  ellipsoidal::clear_upper_triangle(view);
  EXPECT_EQ(m, (std::vector<double>{0, 2, 3, 0, 0, 6, 0, 0, 0}));
}

}  // namespace
}  // namespace zelvar
