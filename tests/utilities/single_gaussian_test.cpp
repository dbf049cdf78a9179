// The single-Gaussian fits against the textbook maximum-likelihood estimates, computed here in
// long double: means, covariances with divisor n, and the maximized log-likelihood
// -n/2 (log det(2 pi Sigma) + p). The library uses the literal 1.837877066409345 for log 2 pi,
// two ulps below the double nearest it, so its log-likelihoods sit about n p 2^-52 below the
// textbook value; every tolerance below allows for that on top of the rounding of the sums.
#include "utilities/single_gaussian.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "frame/entry_points.h"
#include "support/data.h"

namespace zelvar {
namespace {

constexpr double kBigValue = std::numeric_limits<double>::max();
constexpr double kEpsilon = std::numeric_limits<double>::epsilon();

// Textbook estimates of an n by p data matrix, in long double.
struct Moments {
  std::vector<long double> mean;        // p
  std::vector<long double> covariance;  // p by p, divisor n
};
Moments moments(const std::vector<double>& x, int n, int p) {
  Moments m{std::vector<long double>(p, 0.0L), std::vector<long double>(p * p, 0.0L)};
  for (int j = 0; j < p; ++j) {
    for (int i = 0; i < n; ++i) m.mean[j] += x[i + j * n];
    m.mean[j] /= n;
  }
  for (int a = 0; a < p; ++a)
    for (int b = 0; b < p; ++b) {
      for (int i = 0; i < n; ++i)
        m.covariance[a + b * p] += (x[i + a * n] - m.mean[a]) * (x[i + b * n] - m.mean[b]);
      m.covariance[a + b * p] /= n;
    }
  return m;
}

// log det of a symmetric positive definite matrix by Gaussian elimination in long double.
long double log_determinant(std::vector<long double> a, int p) {
  long double result = 0.0L;
  for (int k = 0; k < p; ++k) {
    result += std::log(a[k + k * p]);
    for (int i = k + 1; i < p; ++i) {
      const long double f = a[i + k * p] / a[k + k * p];
      for (int j = k; j < p; ++j) a[i + j * p] -= f * a[k + j * p];
    }
  }
  return result;
}

// The maximized log-likelihood of N(mu, Sigma) at the estimates: -n/2 (log det Sigma +
// p (1 + log 2 pi)).
double textbook_loglik(int n, int p, long double log_det) {
  return double(-0.5L * n *
                (log_det + p * (1.0L + std::log(2.0L * std::numbers::pi_v<long double>))));
}
// |library - textbook|: the log 2 pi literal's 2 ulps times n p / 2, plus rounding of the
// logarithm's argument (relative ~n eps per variance) and of the final products.
double loglik_tolerance(int n, int p, double loglik) {
  return n * p * 2.0 * kEpsilon + 16.0 * n * p * kEpsilon + 8.0 * kEpsilon * std::abs(loglik);
}

TEST(UnivariateFit, OneAndThreeGiveTheExactExample) {
  std::vector<double> x = {1.0, 3.0};
  const int n = 2;
  double mu = -1, sigsq = -1, loglik = -1;
  mvn1d_(x.data(), &n, &mu, &sigsq, &loglik);
  EXPECT_EQ(mu, 2.0);
  EXPECT_EQ(sigsq, 1.0);
  EXPECT_EQ(x, (std::vector<double>{-1.0, 1.0}));
  EXPECT_DOUBLE_EQ(loglik, -2.837877066409345);  // -(1 + LOG_2PI)
}

TEST(UnivariateFit, RandomDataMatchTextbookEstimates) {
  const int n = 101;
  const std::vector<double> data = testing::uniform_values(n, -3.0, 7.0, 5);
  std::vector<double> x = data;
  double mu = 0, sigsq = 0, loglik = 0;
  mvn1d_(x.data(), &n, &mu, &sigsq, &loglik);
  const Moments m = moments(data, n, 1);
  EXPECT_NEAR(mu, double(m.mean[0]), 4 * n * kEpsilon * 7.0);
  EXPECT_NEAR(sigsq, double(m.covariance[0]), 8 * n * kEpsilon * sigsq);
  for (int i = 0; i < n; ++i)
    EXPECT_NEAR(x[i], double(data[i] - m.mean[0]), 4 * n * kEpsilon * 7.0);
  EXPECT_NEAR(loglik, textbook_loglik(n, 1, std::log(m.covariance[0])),
              loglik_tolerance(n, 1, loglik));
}

// Constant data whose mean is exact (1/4 and 3/4 are exact), and no data at all: the first is
// the specified singular case, the second would be 0/0, a NaN log-likelihood read as success.
TEST(UnivariateFit, ConstantAndEmptyDataFail) {
  std::vector<double> x = {3.0, 3.0, 3.0, 3.0};
  int n = 4;
  double mu = -1, sigsq = -1, loglik = -1;
  mvn1d_(x.data(), &n, &mu, &sigsq, &loglik);
  EXPECT_EQ(mu, 3.0);
  EXPECT_EQ(sigsq, 0.0);
  EXPECT_EQ(loglik, kBigValue);
  for (const int empty : {0, -2}) {
    n = empty;
    loglik = -1;
    mvn1d_(x.data(), &n, &mu, &sigsq, &loglik);
    EXPECT_EQ(loglik, kBigValue) << n;
    EXPECT_EQ(sigsq, 0.0);
  }
}

TEST(SphericalFit, RandomDataMatchTextbookEstimates) {
  const int n = 64, p = 3;
  const auto data = testing::clustered_data(n, p, 2, 7, 4.0).x;
  std::vector<double> x = data, mu(p);
  double sigsq = 0, loglik = 0;
  mvnxii_(x.data(), &n, &p, mu.data(), &sigsq, &loglik);
  const Moments m = moments(data, n, p);
  long double pooled = 0.0L;
  for (int j = 0; j < p; ++j) pooled += m.covariance[j + j * p];
  pooled /= p;
  for (int j = 0; j < p; ++j) {
    EXPECT_NEAR(mu[j], double(m.mean[j]), 1e-13);
    for (int i = 0; i < n; ++i)
      EXPECT_NEAR(x[i + j * n], double(data[i + j * n] - m.mean[j]), 1e-13);
  }
  EXPECT_NEAR(sigsq, double(pooled), 8 * n * kEpsilon * sigsq);
  EXPECT_NEAR(loglik, textbook_loglik(n, p, p * std::log(pooled)), loglik_tolerance(n, p, loglik));
}

TEST(SphericalFit, IdenticalRowsFail) {
  const int n = 4, p = 2;
  std::vector<double> x = {3, 3, 3, 3, -0.5, -0.5, -0.5, -0.5}, mu(p);
  double sigsq = -1, loglik = -1;
  mvnxii_(x.data(), &n, &p, mu.data(), &sigsq, &loglik);
  EXPECT_EQ(sigsq, 0.0);
  EXPECT_EQ(loglik, kBigValue);
  EXPECT_EQ(mu, (std::vector<double>{3.0, -0.5}));
}

TEST(DiagonalFit, RandomDataMatchTextbookVariances) {
  const int n = 50, p = 4;
  const auto data = testing::clustered_data(n, p, 3, 13, 3.0).x;
  std::vector<double> x = data, mu(p), shape(p);
  double scale = 0, loglik = 0;
  mvnxxi_(x.data(), &n, &p, mu.data(), &scale, shape.data(), &loglik);
  EXPECT_EQ(x, data);  // not modified
  const Moments m = moments(data, n, p);
  long double product = 1.0L, log_det = 0.0L;
  for (int j = 0; j < p; ++j) {
    const long double variance = m.covariance[j + j * p];
    EXPECT_NEAR(mu[j], double(m.mean[j]), 1e-13);
    EXPECT_NEAR(scale * shape[j], double(variance), 16 * n * kEpsilon * double(variance)) << j;
    product *= shape[j];
    log_det += std::log(variance);
  }
  EXPECT_NEAR(double(product), 1.0, 8 * p * kEpsilon);
  EXPECT_NEAR(loglik, textbook_loglik(n, p, log_det), loglik_tolerance(n, p, loglik));
}

TEST(DiagonalFit, ConstantColumnFailsWithSumsOfSquaresLeftInShape) {
  const int n = 4, p = 3;
  const std::vector<double> x = {1, 2, 4, 8, 3, 3, 3, 3, -1, 5, 2, 0};
  std::vector<double> mu(p), shape(p, -1.0);
  double scale = -1, loglik = -1;
  mvnxxi_(x.data(), &n, &p, mu.data(), &scale, shape.data(), &loglik);
  EXPECT_EQ(loglik, kBigValue);
  EXPECT_EQ(scale, 0.0);
  // Sums of squares about the means 3.75, 3 and 1.5 (all exact with 1/4).
  EXPECT_EQ(shape, (std::vector<double>{28.75, 0.0, 21.0}));
}

TEST(UnconstrainedFit, FactorReproducesTextbookCovariance) {
  const int n = 70, p = 4;
  const auto data = testing::clustered_data(n, p, 3, 19, 2.0).x;
  std::vector<double> x = data, mu(p), chol(p * p, -7.0);
  double loglik = 0;
  mvnxxx_(x.data(), &n, &p, mu.data(), chol.data(), &loglik);
  const Moments m = moments(data, n, p);
  long double trace = 0.0L;
  for (int j = 0; j < p; ++j) trace += m.covariance[j + j * p];
  for (int a = 0; a < p; ++a) {
    EXPECT_NEAR(mu[a], double(m.mean[a]), 1e-13);
    for (int b = 0; b < p; ++b) {
      if (a > b) {
        EXPECT_EQ(chol[a + b * p], 0.0) << a << "," << b;  // strictly lower triangle
      }
      long double product = 0.0L;
      for (int t = 0; t <= std::min(a, b); ++t)
        product += static_cast<long double>(chol[t + a * p]) * chol[t + b * p];
      // Orthogonal rotations: backward error of order n eps in the scatter.
      EXPECT_NEAR(double(product), double(m.covariance[a + b * p]),
                  8 * n * kEpsilon * double(trace));
    }
  }
  EXPECT_NEAR(loglik, textbook_loglik(n, p, log_determinant(m.covariance, p)),
              loglik_tolerance(n, p, loglik));
}

TEST(UnconstrainedFit, OneVariableAgreesWithUnivariateFit) {
  const int n = 37, p = 1;
  const std::vector<double> data = testing::uniform_values(n, 1.0, 9.0, 23);
  std::vector<double> x1 = data, x2 = data;
  double mu1 = 0, sigsq = 0, loglik1 = 0, mu2 = 0, chol = 0, loglik2 = 0;
  mvn1d_(x1.data(), &n, &mu1, &sigsq, &loglik1);
  mvnxxx_(x2.data(), &n, &p, &mu2, &chol, &loglik2);
  EXPECT_EQ(mu1, mu2);  // the same dot product
  // |R| = sqrt(sum of squares by rotations) sqrt(1/n) versus sqrt((x'x) / n): a few ulps.
  EXPECT_NEAR(std::abs(chol), std::sqrt(sigsq), 8 * n * kEpsilon * std::sqrt(sigsq));
  EXPECT_NEAR(loglik2, loglik1, 8 * n * kEpsilon * std::abs(loglik1));
}

TEST(UnconstrainedFit, ConstantColumnGivesExactZeroDiagonal) {
  const int n = 4, p = 3;
  std::vector<double> x = {1, 2, 4, 8, 3, 3, 3, 3, -1, 5, 2, 0}, mu(p), chol(p * p, -7.0);
  double loglik = -1;
  mvnxxx_(x.data(), &n, &p, mu.data(), chol.data(), &loglik);
  EXPECT_EQ(loglik, kBigValue);
  EXPECT_EQ(chol[1 + 1 * p], 0.0);
  EXPECT_EQ(chol[0 + 1 * p], 0.0);  // the column stays 0 under every rotation
}

// No observations: every fit reports the failure value instead of a NaN log-likelihood, with
// zero estimates, and leaves x alone.
TEST(SingleGaussianFits, NoObservationsFail) {
  const int n = 0, p = 2;
  std::vector<double> x = {5.0, 6.0}, mu(p, -7.0), shape(p, -7.0), chol(p * p, -7.0);
  double variance = -7, scale = -7, loglik = -7;
  mvnxii_(x.data(), &n, &p, mu.data(), &variance, &loglik);
  EXPECT_EQ(loglik, kBigValue);
  EXPECT_EQ(variance, 0.0);
  EXPECT_EQ(mu, std::vector<double>(p, 0.0));
  loglik = -7;
  mvnxxi_(x.data(), &n, &p, mu.data(), &scale, shape.data(), &loglik);
  EXPECT_EQ(loglik, kBigValue);
  EXPECT_EQ(scale, 0.0);
  loglik = -7;
  mvnxxx_(x.data(), &n, &p, mu.data(), chol.data(), &loglik);
  EXPECT_EQ(loglik, kBigValue);
  EXPECT_EQ(chol, std::vector<double>(p * p, 0.0));
  EXPECT_EQ(x, (std::vector<double>{5.0, 6.0}));
}

// Data for which some fit's log-likelihood or estimate would not be finite. Each such fit must
// return BIG; every other must succeed with finite results (a loglik other than BIG never comes
// with a NaN or infinite estimate). x is n by p, column-major; the univariate fit takes all
// n p values as one sample.
struct NonFiniteCase {
  const char* name;
  int n, p;
  std::vector<double> x;
  bool fails[4];  // mvn1d_, mvnxii_, mvnxxi_, mvnxxx_
};
void PrintTo(const NonFiniteCase& c, std::ostream* os) { *os << c.name; }
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
const NonFiniteCase kNonFiniteCases[] = {
    {"nan", 3, 2, {1, kNaN, 2, 4, 5, 7}, {true, true, true, true}},
    {"plus_infinity", 3, 2, {1, kInf, 2, 4, 5, 7}, {true, true, true, true}},
    {"minus_infinity", 3, 2, {1, 3, 2, 4, -kInf, 7}, {true, true, true, true}},
    // Deviations of +-1e308 about a mean of 0: their squares overflow, so no variance is
    // representable; the factor R holds standard deviations (about 1.4e308 sqrt(1/3)), which
    // the rotations form without squaring.
    {"squares_overflow", 3, 2, {1e308, -1e308, 0, 1, 2, 4}, {true, true, true, false}},
    // Sums of squares 9.8e307 and 2e-320 (subnormal): geometric mean about 1.4e-6, so the first
    // shape entry 9.8e307 / 1.4e-6 overflows, though every variance is finite.
    {"shape_overflow", 2, 2, {7e153, -7e153, 1e-160, -1e-160}, {false, false, true, false}},
};
class NonFiniteFit : public ::testing::TestWithParam<NonFiniteCase> {};
TEST_P(NonFiniteFit, FailsInsteadOfReportingSuccess) {
  const NonFiniteCase& c = GetParam();
  const int n = c.n, p = c.p, np = c.n * c.p;
  auto finite = [](const std::vector<double>& v) {
    for (const double e : v)
      if (!std::isfinite(e)) return false;
    return true;
  };
  std::vector<double> x = c.x, mu(p), shape(p), chol(p * p);
  double mean = 0, variance = 0, scale = 0, loglik = 0;
  mvn1d_(x.data(), &np, &mean, &variance, &loglik);
  if (c.fails[0]) {
    EXPECT_EQ(loglik, kBigValue) << "mvn1d_";
  } else {
    EXPECT_TRUE(std::isfinite(loglik) && std::isfinite(mean) && std::isfinite(variance));
  }
  x = c.x;
  mvnxii_(x.data(), &n, &p, mu.data(), &variance, &loglik);
  if (c.fails[1]) {
    EXPECT_EQ(loglik, kBigValue) << "mvnxii_";
  } else {
    EXPECT_TRUE(std::isfinite(loglik) && finite(mu) && std::isfinite(variance));
  }
  mvnxxi_(c.x.data(), &n, &p, mu.data(), &scale, shape.data(), &loglik);
  if (c.fails[2]) {
    EXPECT_EQ(loglik, kBigValue) << "mvnxxi_";
    EXPECT_EQ(scale, 0.0);
  } else {
    EXPECT_TRUE(std::isfinite(loglik) && finite(mu) && std::isfinite(scale) && finite(shape));
  }
  x = c.x;
  mvnxxx_(x.data(), &n, &p, mu.data(), chol.data(), &loglik);
  if (c.fails[3]) {
    EXPECT_EQ(loglik, kBigValue) << "mvnxxx_";
  } else {
    EXPECT_TRUE(std::isfinite(loglik) && finite(mu) && finite(chol));
  }
}
INSTANTIATE_TEST_SUITE_P(Table, NonFiniteFit, ::testing::ValuesIn(kNonFiniteCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The shape overflow fails like a singular fit: shape keeps the sums of squares about the
// means 0 (exact: the products x fl(1/2) cancel, and the squares 4.9e307 and 1e-320 add
// without loss to 9.8e307 and 2e-320).
TEST(DiagonalFit, ShapeOverflowLeavesSumsOfSquares) {
  const int n = 2, p = 2;
  const std::vector<double> x = {7e153, -7e153, 1e-160, -1e-160};
  std::vector<double> mu(p, -1.0), shape(p, -1.0);
  double scale = -1, loglik = -1;
  mvnxxi_(x.data(), &n, &p, mu.data(), &scale, shape.data(), &loglik);
  EXPECT_EQ(loglik, kBigValue);
  EXPECT_EQ(mu, std::vector<double>(p, 0.0));
  EXPECT_EQ(shape, (std::vector<double>{7e153 * 7e153 + 7e153 * 7e153,
                                        1e-160 * 1e-160 + 1e-160 * 1e-160}));
}

}  // namespace
}  // namespace zelvar
