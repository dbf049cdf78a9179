// shapeo_ and unchol_ against products formed directly in long double, the exact small
// examples, and the flag checks. Inputs carry garbage in the triangles and padding rows that
// must not be read or written.
#include "utilities/covariance_construction.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "frame/entry_points.h"
#include "support/data.h"

namespace zelvar {
namespace {

constexpr double kEpsilon = std::numeric_limits<double>::epsilon();

TEST(ShapeOrientation, IdentityGivesTheShapeForBothLayouts) {
  for (const int transpose : {0, 1}) {
    std::vector<double> orient = {1, 0, 0, 1}, shape = {1, 4}, work(4, -7.0);
    const int p = 2, G = 1;
    int info = 99;
    shapeo_(&transpose, shape.data(), orient.data(), &p, &G, work.data(), &info);
    EXPECT_EQ(info, 0);
    EXPECT_EQ(orient, (std::vector<double>{1, 0, 0, 4})) << transpose;
  }
}

TEST(ShapeOrientation, RotationByFortyFiveDegrees) {
  // O = [[h, -h], [h, h]], h = sqrt(1/2): O' diag(1, 4) O = [[2.5, 1.5], [1.5, 2.5]] and
  // O diag(1, 4) O' = [[2.5, -1.5], [-1.5, 2.5]].
  const double h = std::sqrt(0.5);
  const struct {
    int transpose;
    std::vector<double> expected;
  } cases[] = {{1, {2.5, 1.5, 1.5, 2.5}}, {0, {2.5, -1.5, -1.5, 2.5}}};
  for (const auto& c : cases) {
    std::vector<double> orient = {h, h, -h, h}, shape = {1, 4}, work(4);
    const int p = 2, G = 1;
    int info = 99;
    shapeo_(&c.transpose, shape.data(), orient.data(), &p, &G, work.data(), &info);
    EXPECT_EQ(info, 0);
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(orient[k], c.expected[k], 8 * kEpsilon) << k;
  }
}

TEST(ShapeOrientation, EverySliceMatchesDirectProduct) {
  const int p = 4, G = 3;
  const std::vector<double> shape = {0.5, 2.0, 1.25, 0.8};
  const std::vector<double> input = testing::uniform_values(p * p * G, -1.0, 1.0, 71);
  for (const int transpose : {0, 1}) {
    std::vector<double> orient = input, work(p * p, -7.0);
    int info = 99;
    shapeo_(&transpose, shape.data(), orient.data(), &p, &G, work.data(), &info);
    ASSERT_EQ(info, 0);
    for (int t = 0; t < G; ++t) {
      const double* o = &input[t * p * p];
      for (int a = 0; a < p; ++a) {
        for (int b = 0; b < p; ++b) {
          // Axes as rows: (O' D O)(a,b) = sum_k O(k,a) s_k O(k,b); as columns: sum_k O(a,k)
          // s_k O(b,k).
          long double expected = 0.0L;
          for (int k = 0; k < p; ++k) {
            expected += transpose == 1
                            ? static_cast<long double>(o[k + a * p]) * shape[k] * o[k + b * p]
                            : static_cast<long double>(o[a + k * p]) * shape[k] * o[b + k * p];
          }
          EXPECT_NEAR(orient[t * p * p + a + b * p], double(expected), 16 * p * kEpsilon)
              << "slice " << t << " (" << a << "," << b << ") transpose " << transpose;
        }
      }
    }
  }
}

TEST(ShapeOrientation, InvalidFlagChangesNothing) {
  std::vector<double> orient = {1, 2, 3, 4}, shape = {1, 4}, work(4, -7.0);
  const std::vector<double> before = orient;
  const int transpose = 2, p = 2, G = 1;
  int info = 99;
  shapeo_(&transpose, shape.data(), orient.data(), &p, &G, work.data(), &info);
  EXPECT_EQ(info, -1);
  EXPECT_EQ(orient, before);
}

// No matrix, or matrices of order 0 or less: nothing to build. The call reads and writes no
// array (BLAS would end the process on the leading dimension 0 of an empty work matrix) and
// reports 0; an invalid flag is still reported first.
TEST(ShapeOrientation, NoMatrixIsANoOpReportingZero) {
  const struct {
    int transpose, p, G, info;
  } cases[] = {{1, 0, 1, 0},  {0, 0, 3, 0}, {1, -2, 1, 0}, {0, 2, 0, 0},
               {1, 2, -1, 0}, {0, 0, 0, 0}, {2, 0, 1, -1}};
  for (const auto& c : cases) {
    std::vector<double> orient = {1, 2, 3, 4}, shape = {5, 6}, work = {-7, -8, -9, -10};
    int info = 99;
    shapeo_(&c.transpose, shape.data(), orient.data(), &c.p, &c.G, work.data(), &info);
    const std::string call = "transpose " + std::to_string(c.transpose) + " p " +
                             std::to_string(c.p) + " G " + std::to_string(c.G);
    EXPECT_EQ(info, c.info) << call;
    EXPECT_EQ(orient, (std::vector<double>{1, 2, 3, 4})) << call;
    EXPECT_EQ(shape, (std::vector<double>{5, 6})) << call;
    EXPECT_EQ(work, (std::vector<double>{-7, -8, -9, -10})) << call;
  }
}

struct FactorCase {
  const char* name;
  int upper, p, ld;
  std::vector<double> chol;      // ld by p
  std::vector<double> expected;  // ld by p; padding rows as in chol
};
void PrintTo(const FactorCase& c, std::ostream* os) { *os << c.name; }
const FactorCase kFactorCases[] = {
    // R = [[2, 1], [0, 3]]; the lower entry is garbage that must be ignored.
    {"upper_two", 1, 2, 2, {2, 99, 1, 3}, {4, 2, 2, 10}},
    // L = [[2, 0], [1, 3]].
    {"lower_two", 0, 2, 2, {2, 1, 99, 3}, {4, 2, 2, 10}},
    {"upper_one", 1, 1, 1, {-3}, {9}},
    {"lower_one", 0, 1, 1, {-3}, {9}},
    // Leading dimension 3 for p = 2: row 3 of each column is padding, left alone.
    {"upper_padded", 1, 2, 3, {2, 99, -5, 1, 3, -6}, {4, 2, -5, 2, 10, -6}},
    {"lower_padded", 0, 2, 3, {2, 1, -5, 99, 3, -6}, {4, 2, -5, 2, 10, -6}},
};
class FactorProduct : public ::testing::TestWithParam<FactorCase> {};
TEST_P(FactorProduct, ExactSmallExamples) {
  const FactorCase& c = GetParam();
  std::vector<double> chol = c.chol;
  int info = 99;  // the lower path wrote nothing here before; both paths now write 0
  unchol_(&c.upper, chol.data(), &c.ld, &c.p, &info);
  EXPECT_EQ(info, 0);
  EXPECT_EQ(chol, c.expected);
}
INSTANTIATE_TEST_SUITE_P(Table, FactorProduct, ::testing::ValuesIn(kFactorCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FactorProductRandom, MatchesLongDoubleProducts) {
  const int p = 6, ld = 8;
  const std::vector<double> input = testing::uniform_values(ld * p, -2.0, 2.0, 97);
  for (const int upper : {1, 0}) {
    std::vector<double> chol = input;
    int info = 99;
    unchol_(&upper, chol.data(), &ld, &p, &info);
    ASSERT_EQ(info, 0);
    // The factor is the named triangle of the input (the other one is garbage).
    auto factor = [&](int i, int j) -> long double {
      return (upper == 1 ? i <= j : i >= j) ? input[i + j * ld] : 0.0L;
    };
    for (int a = 0; a < p; ++a) {
      for (int b = 0; b < p; ++b) {
        long double expected = 0.0L;
        for (int k = 0; k < p; ++k)
          expected += upper == 1 ? factor(k, a) * factor(k, b) : factor(a, k) * factor(b, k);
        EXPECT_NEAR(chol[a + b * ld], double(expected), 4 * p * 4.0 * kEpsilon)
            << upper << " (" << a << "," << b << ")";
      }
      for (int pad = p; pad < ld; ++pad) EXPECT_EQ(chol[pad + a * ld], input[pad + a * ld]);
    }
  }
}

TEST(FactorProductRandom, InvalidFlagChangesNothing) {
  std::vector<double> chol = {2, 99, 1, 3};
  const int upper = 5, ld = 2, p = 2;
  int info = 99;
  unchol_(&upper, chol.data(), &ld, &p, &info);
  EXPECT_EQ(info, -1);
  EXPECT_EQ(chol, (std::vector<double>{2, 99, 1, 3}));
}

}  // namespace
}  // namespace zelvar
