// The scatter factors of all components from one pass over the observations
// (kernels::joint_scatter_factors, with the means of kernels::weighted_means) against the
// component by component kernels they stand in for (weighted_mean, weighted_scatter_factor):
// the same blocks, reflections and rotations per component, so the same bits, the work row's
// last contents included. Cases: runs of nonzero weights with a partial last block, zero
// weights that break the runs of some components and not of others, a component with no weight
// at all (a NaN mean, every row by rotations), one variable, and factors that already hold a
// scatter (the accumulation of earlier rows).
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "kernels/scatter_factor.h"
#include "support/data.h"
#include "support/ellipsoidal_oracle.h"

namespace zelvar {
namespace {

using testing::at;

struct JointCase {
  const char* name;
  int n, p, G;
  int zero_every;      // z(i, 1) := 0 on every zero_every-th row (0: none)
  int zero_run;        // z(i, G-1) := 0 on rows 40 .. 40 + zero_run - 1 (0: none)
  bool empty_last;     // the last component has no weight at all
  bool start_factors;  // the factors start from the factor of other rows, not from 0
};
const JointCase kJointCases[] = {
    {"runs", 200, 8, 3, 0, 0, false, false},
    {"broken_runs", 301, 4, 3, 7, 45, false, false},
    {"empty_component", 150, 3, 3, 0, 0, true, false},
    {"one_variable", 97, 1, 2, 5, 10, false, false},
    {"accumulated", 180, 6, 3, 3, 33, false, true},
};
void PrintTo(const JointCase& c, std::ostream* os) { *os << c.name; }

class JointScatterFactors : public ::testing::TestWithParam<JointCase> {};
TEST_P(JointScatterFactors, GiveTheComponentByComponentBits) {
  const JointCase& c = GetParam();
  ASSERT_TRUE(kernels::folds_components_jointly(c.p, c.G));
  const int n = c.n, p = c.p, G = c.G;
  const std::vector<double> x = testing::uniform_values(std::size_t(n) * p, -3.0, 5.0, 801);
  std::vector<double> z = testing::uniform_values(std::size_t(n) * G, 0.01, 1.0, 802);
  if (G > 1 && c.zero_every > 0)
    for (int i = 0; i < n; i += c.zero_every) z[at(i, 1, n)] = 0.0;
  for (int i = 40; i < 40 + c.zero_run && i < n; ++i) z[at(i, G - 1, n)] = 0.0;
  if (c.empty_last)
    for (int i = 0; i < n; ++i) z[at(i, G - 1, n)] = 0.0;

  // Factors: 0 or another scatter's factor in the upper triangle, a canary below it.
  std::vector<double> start(std::size_t(p) * p * G, -55.0);
  const std::vector<double> other = testing::uniform_values(std::size_t(p) * p * G, -2.0, 2.0, 803);
  for (int k = 0; k < G; ++k)
    for (int j = 0; j < p; ++j)
      for (int i = 0; i <= j; ++i) {
        const std::size_t e = std::size_t(k) * p * p + at(i, j, p);
        start[e] = c.start_factors ? (i == j ? 3.0 + other[e] : other[e]) : 0.0;
      }

  // Component by component: weighted_mean, then weighted_scatter_factor, one work row.
  std::vector<double> expected_means(std::size_t(p) * G), expected_totals(G);
  std::vector<double> expected = start, expected_row(p, 7.0), mean(p);
  for (int k = 0; k < G; ++k) {
    const VectorView<const double> weights{&z[at(0, k, n)], n};
    expected_totals[k] =
        kernels::weighted_mean(MatrixView<const double>{x.data(), n, p, n}, weights,
                               VectorView<double>{&expected_means[std::size_t(k) * p], p});
    const double total = kernels::weighted_scatter_factor(
        MatrixView<const double>{x.data(), n, p, n}, weights, VectorView<double>{mean.data(), p},
        MatrixView<double>{&expected[std::size_t(k) * p * p], p, p, p},
        VectorView<double>{expected_row.data(), p});
    ASSERT_EQ(total, expected_totals[k]) << "component " << k;
  }

  std::vector<double> means(std::size_t(p) * G), totals(G), factors = start, row(p, 7.0);
  kernels::weighted_means(
      MatrixView<const double>{x.data(), n, p, n}, MatrixView<const double>{z.data(), n, G, n},
      MatrixView<double>{means.data(), p, G, p}, VectorView<double>{totals.data(), G});
  // Byte comparisons: the NaN mean of an empty component equals itself bit for bit.
  EXPECT_EQ(0, std::memcmp(means.data(), expected_means.data(), means.size() * sizeof(double)));
  EXPECT_EQ(totals, expected_totals);
  kernels::joint_scatter_factors(
      MatrixView<const double>{x.data(), n, p, n}, MatrixView<const double>{z.data(), n, G, n},
      MatrixView<const double>{means.data(), p, G, p}, MatrixStack<double>{factors.data(), p, G},
      VectorView<double>{row.data(), p});
  EXPECT_EQ(0, std::memcmp(factors.data(), expected.data(), factors.size() * sizeof(double)));
  EXPECT_EQ(0, std::memcmp(row.data(), expected_row.data(), row.size() * sizeof(double)));
}
INSTANTIATE_TEST_SUITE_P(Table, JointScatterFactors, ::testing::ValuesIn(kJointCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zelvar
