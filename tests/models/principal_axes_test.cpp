// The pieces shared by EEV and VEV against textbook computations: the decomposition step
// against a Jacobi eigen-decomposition of R'R, its workspace guard, and the signed minimum of
// the tests.
#include "models/principal_axes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "support/data.h"
#include "support/ellipsoidal_oracle.h"
#include "support/principal_axes_fixture.h"

namespace zelvar {
namespace {

namespace axes = models::principal_axes;
using testing::at;
constexpr double kEpsilon = std::numeric_limits<double>::epsilon();

TEST(Decompose, RightVectorsAndSingularValuesDiagonalizeTheScatter) {
  const int p = 5;
  std::vector<double> slice = testing::random_factor(p, 91, true);
  const testing::LongMatrix scatter = testing::upper_cross_product(slice.data(), p);
  const testing::Eigen expected = testing::jacobi_eigen(scatter, p);
  std::vector<double> sigma(p, -1.0), work(testing::svd_workspace(p));
  ASSERT_EQ(axes::decompose(MatrixView<double>{slice.data(), p, p, p},
                            VectorView<double>{sigma.data(), p},
                            VectorView<double>{work.data(), Index(work.size())}),
            0);
  // Backward-stable SVD: each sigma_j^2 within a few eps sigma_1^2 of the eigenvalue.
  const long double largest = expected.values[0];
  for (int j = 0; j < p; ++j) {
    if (j > 0) {
      EXPECT_GE(sigma[j - 1], sigma[j]);
    }
    EXPECT_GE(sigma[j], 0.0);
    EXPECT_NEAR(sigma[j] * sigma[j], double(expected.values[j]),
                32 * p * kEpsilon * double(largest));
  }
  // Rows of the slice: orthonormal, and D' W D = diag(sigma^2) up to the same bound.
  for (int u = 0; u < p; ++u)
    for (int v = 0; v < p; ++v) {
      long double dot = 0.0L, rotated = 0.0L;
      for (int j = 0; j < p; ++j) dot += (long double)slice[at(u, j, p)] * slice[at(v, j, p)];
      for (int a = 0; a < p; ++a)
        for (int b = 0; b < p; ++b)
          rotated += slice[at(u, a, p)] * scatter[at(a, b, p)] * slice[at(v, b, p)];
      EXPECT_NEAR(double(dot), u == v ? 1.0 : 0.0, 32 * p * kEpsilon);
      EXPECT_NEAR(double(rotated), u == v ? sigma[u] * sigma[u] : 0.0,
                  32 * p * kEpsilon * double(largest));
    }
}

TEST(Decompose, WorkspaceBelowLapackMinimumIsReportedWithoutCallingIt) {
  const int p = 4;
  EXPECT_GE(axes::preferred_workspace(p), axes::minimum_workspace(p));
  EXPECT_EQ(axes::minimum_workspace(p), 20);
  EXPECT_EQ(axes::minimum_workspace(0), 1);
  for (const int length : {0, 1, 19}) {
    SCOPED_TRACE(length);
    std::vector<double> slice = testing::random_factor(p, 92, false);
    const std::vector<double> before = slice;
    std::vector<double> sigma(p, -1.0), work(20, -2.0);
    EXPECT_EQ(axes::decompose(MatrixView<double>{slice.data(), p, p, p},
                              VectorView<double>{sigma.data(), p},
                              VectorView<double>{work.data(), length}),
              axes::kWorkspaceTooSmall);
    EXPECT_EQ(slice, before);
    EXPECT_EQ(sigma, std::vector<double>(p, -1.0));
    EXPECT_EQ(work, std::vector<double>(20, -2.0));
  }
}

TEST(SmallestValue, SignedAndNanPropagating) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<double> positive{3, 1, 2}, negative{2, -1, 3}, with_nan{1, nan, 0.5};
  EXPECT_EQ(axes::smallest_value(VectorView<const double>{positive.data(), 3}), 1.0);
  // A negative entry is the minimum itself, not its magnitude: it fails every test `e < min`.
  EXPECT_EQ(axes::smallest_value(VectorView<const double>{negative.data(), 3}), -1.0);
  EXPECT_TRUE(std::isnan(axes::smallest_value(VectorView<const double>{with_nan.data(), 3})));
  EXPECT_EQ(axes::smallest_value(VectorView<const double>{positive.data(), 0}),
            std::numeric_limits<double>::max());
}

}  // namespace
}  // namespace zelvar
