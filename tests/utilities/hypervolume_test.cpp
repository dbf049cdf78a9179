// zelvol_ and zeltrw_ against independent computations: boxes whose principal axes and extents
// are known by construction (corners of a rotated box), long-double centring and cross
// products, the eigen equation of the returned vectors, and the workspace rules (LAPACK's own
// query, the fallback eigensolver forced by a failing first solver, undersized work).
#include "utilities/hypervolume.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "frame/entry_points.h"
#include "support/data.h"

namespace zelvar {
namespace {

constexpr double kEpsilon = std::numeric_limits<double>::epsilon();

// Everything zelvol_ takes, sized with LAPACK's own query (through zelvol_).
struct VolumeCall {
  int n, p;
  std::vector<double> x, extent, evec, scatter, work;
  std::vector<int> iwork;
  int lwork = -1, liwork = -1, info = 99;

  VolumeCall(std::vector<double> data, int observations, int variables)
      : n(observations),
        p(variables),
        x(std::move(data)),
        extent(p, -7.0),
        evec(p * p, -7.0),
        scatter(p * p, -7.0),
        work(std::max(n, 1), 0.0),
        iwork(1, 0) {
    std::vector<double> copy = x;
    zelvol_(copy.data(), &n, &p, extent.data(), evec.data(), scatter.data(), work.data(), &lwork,
            iwork.data(), &liwork, &info);
    EXPECT_EQ(info, 0);
    EXPECT_EQ(copy, x) << "a query writes nothing but the sizes";
    work.assign(lwork, 0.0);
    iwork.assign(liwork, 0);
    info = 99;
  }
  void run() {
    zelvol_(x.data(), &n, &p, extent.data(), evec.data(), scatter.data(), work.data(), &lwork,
            iwork.data(), &liwork, &info);
  }
  utilities::ExtentStatus run_with(utilities::SymmetricEigenSolver solver) {
    return utilities::principal_extents(
        MatrixView<double>{x.data(), n, p, n}, VectorView<double>{extent.data(), p},
        MatrixView<double>{evec.data(), p, p, p}, MatrixView<double>{scatter.data(), p, p, p},
        utilities::EigenWork{work.data(), lwork, iwork.data(), liwork}, solver);
  }
};

// Corners of the box with half-widths `half` (2^p points), rotated by an orthogonal Q (the
// orthonormal columns of Gram-Schmidt on a seeded matrix) and shifted. The corners' scatter is
// Q diag(2^p half_j^2) Q', so with distinct half-widths the principal axes are the columns of Q
// and the extents are 2 half_j, ascending with half_j.
std::vector<double> rotated_box_corners(const std::vector<double>& half, std::uint64_t seed) {
  const int p = static_cast<int>(half.size()), n = 1 << p;
  std::vector<double> q = testing::uniform_values(p * p, -1.0, 1.0, seed);
  for (int j = 0; j < p; ++j) {
    for (int k = 0; k < j; ++k) {
      double d = 0.0;
      for (int i = 0; i < p; ++i) d += q[i + j * p] * q[i + k * p];
      for (int i = 0; i < p; ++i) q[i + j * p] -= d * q[i + k * p];
    }
    double norm = 0.0;
    for (int i = 0; i < p; ++i) norm += q[i + j * p] * q[i + j * p];
    for (int i = 0; i < p; ++i) q[i + j * p] /= std::sqrt(norm);
  }
  std::vector<double> x(n * p);
  for (int c = 0; c < n; ++c) {
    for (int i = 0; i < p; ++i) {
      double value = 3.0 + i;  // shift
      for (int j = 0; j < p; ++j) value += q[i + j * p] * ((c >> j & 1) ? half[j] : -half[j]);
      x[c + i * n] = value;
    }
  }
  return x;
}

// Long-double column means of x (n by p).
std::vector<long double> long_means(const std::vector<double>& x, int n, int p) {
  std::vector<long double> means(p, 0.0L);
  for (int j = 0; j < p; ++j) {
    for (int i = 0; i < n; ++i) means[j] += x[i + j * n];
    means[j] /= n;
  }
  return means;
}

TEST(PrincipalExtents, PointsOnALineHaveOneZeroExtent) {
  // (0, 0), (1, 1), (2, 2): scatter eigenvalues 0 and 4; extents 0 and 2 sqrt(2).
  VolumeCall call({0.0, 1.0, 2.0, 0.0, 1.0, 2.0}, 3, 2);
  call.run();
  ASSERT_EQ(call.info, 0);
  // The means carry a rounding of 1/3 times the sum: a few ulps at unit scale.
  EXPECT_NEAR(call.extent[0], 0.0, 8 * kEpsilon);
  EXPECT_NEAR(call.extent[1], 2.0 * std::sqrt(2.0), 8 * kEpsilon);
  const std::vector<double> centred = {-1, 0, 1, -1, 0, 1};
  for (int k = 0; k < 6; ++k) EXPECT_NEAR(call.x[k], centred[k], 4 * kEpsilon);
  EXPECT_NEAR(call.scatter[0], 2.0, 8 * kEpsilon);  // upper triangle of x'x
  EXPECT_NEAR(call.scatter[2], 2.0, 8 * kEpsilon);
  EXPECT_NEAR(call.scatter[3], 2.0, 8 * kEpsilon);
  EXPECT_EQ(call.liwork, 3 + 5 * 2);  // dsyevd's reported optimum for jobz V
}

struct BoxCase {
  const char* name;
  std::vector<double> half;
};
void PrintTo(const BoxCase& c, std::ostream* os) { *os << c.name; }
class RotatedBox : public ::testing::TestWithParam<BoxCase> {};
TEST_P(RotatedBox, ExtentsAreTheEdgeLengthsInEigenvalueOrder) {
  const BoxCase& c = GetParam();
  const int p = static_cast<int>(c.half.size()), n = 1 << p;
  VolumeCall call(rotated_box_corners(c.half, 17 + p), n, p);
  const std::vector<double> original = call.x;
  call.run();
  ASSERT_EQ(call.info, 0);
  std::vector<double> edges(p);
  for (int j = 0; j < p; ++j) edges[j] = 2.0 * c.half[j];
  std::sort(edges.begin(), edges.end());
  // Eigenvectors of a well-separated spectrum are accurate to about eps times the gap ratio
  // (at most ~10 here); projections of corners at distance <= 10 then err by ~1e-13.
  for (int j = 0; j < p; ++j) EXPECT_NEAR(call.extent[j], edges[j], 1e-12) << j;
  // x ends centred about the long-double means of the input.
  const auto means = long_means(original, n, p);
  for (int j = 0; j < p; ++j)
    for (int i = 0; i < n; ++i)
      EXPECT_NEAR(call.x[i + j * n], double(original[i + j * n] - means[j]), 1e-12);
  // liwork is what the first solver reported; the library asked for no fallback.
  EXPECT_EQ(call.liwork, 3 + 5 * p);
}
INSTANTIATE_TEST_SUITE_P(Table, RotatedBox,
                         ::testing::Values(BoxCase{"plane", {3.0, 1.0}},
                                           BoxCase{"space", {1.0, 3.0, 2.0}},
                                           BoxCase{"five_dims", {0.5, 4.0, 1.5, 2.5, 1.0}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PrincipalExtents, RandomDataSatisfyEigenEquationAndBoundProjections) {
  const int n = 57, p = 4;
  const auto data = testing::clustered_data(n, p, 3, 29, 4.0);
  VolumeCall call(data.x, n, p);
  call.run();
  ASSERT_EQ(call.info, 0);
  // Scatter: the upper triangle of the long-double cross product of the centred data.
  const auto means = long_means(data.x, n, p);
  std::vector<long double> s(p * p, 0.0L);
  long double trace = 0.0L;
  for (int a = 0; a < p; ++a)
    for (int b = 0; b < p; ++b)
      for (int i = 0; i < n; ++i)
        s[a + b * p] += (data.x[i + a * n] - means[a]) * (data.x[i + b * n] - means[b]);
  for (int a = 0; a < p; ++a) trace += s[a + a * p];
  for (int b = 0; b < p; ++b)
    for (int a = 0; a <= b; ++a)
      EXPECT_NEAR(call.scatter[a + b * p], double(s[a + b * p]), 64 * kEpsilon * double(trace));
  // evec: orthonormal, S v = lambda v with lambda = v'S v ascending.
  double previous = -1.0;
  for (int j = 0; j < p; ++j) {
    std::vector<long double> sv(p, 0.0L);
    for (int a = 0; a < p; ++a)
      for (int b = 0; b < p; ++b) sv[a] += s[a + b * p] * call.evec[b + j * p];
    long double lambda = 0.0L;
    for (int a = 0; a < p; ++a) lambda += call.evec[a + j * p] * sv[a];
    for (int a = 0; a < p; ++a)
      EXPECT_NEAR(double(sv[a]), double(lambda) * call.evec[a + j * p], 1e-12 * double(trace));
    EXPECT_GE(double(lambda), previous);
    previous = double(lambda);
    for (int k = 0; k < p; ++k) {
      long double d = 0.0L;
      for (int a = 0; a < p; ++a) d += call.evec[a + j * p] * call.evec[a + k * p];
      EXPECT_NEAR(double(d), j == k ? 1.0 : 0.0, 1e-14);
    }
    // Every centred observation projects into an interval of length extent(j), and the
    // interval is tight: its ends are attained.
    long double low = 1e300L, high = -1e300L;
    for (int i = 0; i < n; ++i) {
      long double projection = 0.0L;
      for (int a = 0; a < p; ++a)
        projection += (data.x[i + a * n] - means[a]) * call.evec[a + j * p];
      low = std::min(low, projection);
      high = std::max(high, projection);
    }
    EXPECT_NEAR(call.extent[j], double(high - low), 1e-12 * double(high - low));
  }
}

TEST(PrincipalExtents, ConstantColumnGivesSingularScatterAndZeroExtent) {
  // Box corners in variables 1 and 3 (half-widths 3 and 1), variable 2 constant 5: the scatter
  // has the eigenvalue 0 with eigenvector e2, along which nothing extends.
  const int n = 4, p = 3;
  std::vector<double> x = {-3, 3, -3, 3, 5, 5, 5, 5, -1, -1, 1, 1};
  VolumeCall call(x, n, p);
  call.run();
  ASSERT_EQ(call.info, 0);
  EXPECT_NEAR(call.extent[0], 0.0, 16 * kEpsilon);
  EXPECT_NEAR(call.extent[1], 2.0, 16 * kEpsilon);
  EXPECT_NEAR(call.extent[2], 6.0, 16 * kEpsilon);
  EXPECT_NEAR(std::abs(call.evec[1 + 0 * p]), 1.0, 16 * kEpsilon);
  for (int i = 0; i < n; ++i) EXPECT_EQ(call.x[i + n], 0.0);  // 5 is its own exact mean
}

TEST(PrincipalExtents, IdenticalObservationsHaveZeroExtents) {
  // The mean of 0.7 repeated five times, as (1/5)-weighted sums, need not be 0.7 exactly, but
  // every centred row is the same, so every projection is the same and extents are exactly 0.
  const int n = 5, p = 2;
  VolumeCall call(std::vector<double>(n * p, 0.7), n, p);
  call.run();
  ASSERT_EQ(call.info, 0);
  EXPECT_EQ(call.extent[0], 0.0);
  EXPECT_EQ(call.extent[1], 0.0);
}

// A first solver that does not converge, as dsyevd may report: info > 0.
int never_converges(char, blas::Triangle, MatrixView<double> a, VectorView<double>, double*, int,
                    int*, int) {
  a(0, 0) = std::nan("");  // whatever it left behind must not matter
  return 1;
}
int rejects_argument(char, blas::Triangle, MatrixView<double>, VectorView<double>, double*, int,
                     int*, int) {
  return -5;
}

TEST(PrincipalExtents, FallbackSolverGivesSameExtentsAndReportsMinusOne) {
  const int n = 40, p = 5;
  const auto data = testing::clustered_data(n, p, 2, 31, 3.0);
  VolumeCall first(data.x, n, p), fallback(data.x, n, p);
  first.run();
  ASSERT_EQ(first.info, 0);
  // The queried sizes serve the fallback too: iwork of exactly liwork integers holds the p
  // failure indices and the 5p work after them (AddressSanitizer watches the vector's end).
  const utilities::ExtentStatus status = fallback.run_with(&never_converges);
  ASSERT_EQ(status.info, 0);
  EXPECT_EQ(status.liwork, -1);
  EXPECT_GE(status.lwork, 8 * p);  // dsyevx's optimal length
  for (int j = 0; j < p; ++j) {
    EXPECT_NEAR(fallback.extent[j], first.extent[j], 1e-12 * first.extent[p - 1]) << j;
    EXPECT_EQ(fallback.iwork[j], 0) << "no eigenvector failed";
  }
  EXPECT_EQ(fallback.x, first.x);  // centred the same way
}

TEST(PrincipalExtents, NegativeStatusOfFirstSolverReturnsAtOnce) {
  const int n = 4, p = 2;
  VolumeCall call({1, 2, 3, 4, 2, 2, 4, 4}, n, p);
  const utilities::ExtentStatus status = call.run_with(&rejects_argument);
  EXPECT_EQ(status.info, -5);
  EXPECT_EQ(status.lwork, call.lwork);  // not written
  EXPECT_EQ(call.extent[0], 2.5);       // still the column means (exact: 1/4 is)
  EXPECT_EQ(call.extent[1], 3.0);
}

TEST(PrincipalExtents, QueryReportsSizesForBothSolversAndTheProjections) {
  for (const int p : {1, 2, 4, 9}) {
    const int n = 200;
    VolumeCall call(testing::uniform_values(n * p, 0.0, 1.0, 3), n, p);
    SCOPED_TRACE("p = " + std::to_string(p));
    EXPECT_GE(call.lwork, n);
    EXPECT_GE(call.lwork, utilities::minimum_extent_work(p));
    EXPECT_GE(call.liwork, utilities::minimum_extent_integer_work(p));
    // LAPACK's own dsyevd query for jobz V.
    const char jobz = 'V', uplo = 'U';
    const int query = -1;
    double optimal_work = 0.0;
    int optimal_integer_work = 0, lapack_info = 0;
    std::vector<double> a(p * p, 0.0), w(p);
    dsyevd_(&jobz, &uplo, &p, a.data(), &p, w.data(), &optimal_work, &query, &optimal_integer_work,
            &query, &lapack_info, 1, 1);
    EXPECT_GE(call.lwork, static_cast<int>(optimal_work));
    EXPECT_GE(call.liwork, optimal_integer_work);
    call.run();
    EXPECT_EQ(call.info, 0);
  }
}

TEST(PrincipalExtents, UndersizedWorkAndNoObservationsWriteOnlyTheStatus) {
  const int n = 5, p = 3;
  const std::vector<double> x = testing::uniform_values(n * p, 0.0, 1.0, 8);
  struct Case {
    const char* name;
    int n, lwork, liwork, info;
  };
  const Case cases[] = {
      {"lwork_below_dsyevd_minimum", n, 1 + 6 * p + 2 * p * p - 1, 6 * p, -8},
      {"liwork_below_dsyevd_minimum", n, 1 + 6 * p + 2 * p * p, 3 + 5 * p - 1, -10},
      {"no_observations", 0, 100, 100, -2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> data = x, extent(p, -7.0), evec(p * p, -7.0), scatter(p * p, -7.0),
                        work(100, -7.0);
    std::vector<int> iwork(100, -7);
    int lwork = c.lwork, liwork = c.liwork, info = 99;
    zelvol_(data.data(), &c.n, &p, extent.data(), evec.data(), scatter.data(), work.data(), &lwork,
            iwork.data(), &liwork, &info);
    EXPECT_EQ(info, c.info);
    EXPECT_EQ(data, x);
    EXPECT_EQ(extent, std::vector<double>(p, -7.0));
    EXPECT_EQ(lwork, c.lwork);
    EXPECT_EQ(liwork, c.liwork);
  }
}

TEST(TotalSumOfSquares, OneTwoThreeWithTheStatedArithmetic) {
  std::vector<double> x = {1.0, 2.0, 3.0}, v(1, -7.0);
  const int n = 3, p = 1;
  double ss = -1.0;
  zeltrw_(x.data(), &n, &p, v.data(), &ss);
  // r = fl(1/sqrt(3)); v = ((r 1 + r 2) + r 3); each value gains -(r) v. The column mean r v
  // rounds to the double above 2, so the middle value is -2^-51, not 0: an implementation
  // dividing the sum by n would give exactly 0 here.
  const double r = 1.0 / std::sqrt(3.0);
  const double sum = (r * 1.0 + r * 2.0) + r * 3.0;
  EXPECT_EQ(v[0], sum);
  EXPECT_NEAR(v[0], 6.0 / std::sqrt(3.0), 4 * kEpsilon * 6.0);
  EXPECT_EQ(x[1], 2.0 + (-r) * sum);
  EXPECT_NE(x[1], 0.0);
  EXPECT_NEAR(x[1], 0.0, 1e-15);
  EXPECT_NEAR(x[0], -1.0, 4 * kEpsilon);
  EXPECT_NEAR(x[2], 1.0, 4 * kEpsilon);
  EXPECT_NEAR(ss, 2.0, 8 * kEpsilon);
}

TEST(TotalSumOfSquares, MatchesLongDoubleTraceWithAConstantColumn) {
  const int n = 33, p = 3;
  auto data = testing::clustered_data(n, p, 2, 41, 5.0).x;
  for (int i = 0; i < n; ++i) data[i + n] = 4.0;  // constant column
  const auto means = long_means(data, n, p);
  long double trace = 0.0L;
  for (int j = 0; j < p; ++j)
    for (int i = 0; i < n; ++i)
      trace += (data[i + j * n] - means[j]) * (data[i + j * n] - means[j]);
  std::vector<double> x = data, v(p);
  double ss = -1.0;
  zeltrw_(x.data(), &n, &p, v.data(), &ss);
  EXPECT_NEAR(ss, double(trace), 1e-13 * double(trace));
  for (int j = 0; j < p; ++j) {
    EXPECT_NEAR(v[j], double(means[j] * std::sqrt((long double)n)), 1e-13 * std::abs(v[j]));
    for (int i = 0; i < n; ++i)
      EXPECT_NEAR(x[i + j * n], double(data[i + j * n] - means[j]), 1e-13) << i << "," << j;
  }
  // The constant column's mean, r (r-weighted sum of 33 fours), is within an ulp or two of 4,
  // so its centred values are that tiny residue: a sum of squares of order 1e-28.
  for (int i = 0; i < n; ++i) EXPECT_NEAR(x[i + n], 0.0, 8 * 4.0 * kEpsilon);
}

}  // namespace
}  // namespace zelvar
