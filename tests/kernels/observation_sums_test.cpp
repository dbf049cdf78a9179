// Sums over observations: each one running sum over i = 0 .. n-1 in order, whatever the
// blocking, batching and vector width of the kernels. The oracle is that recurrence written as
// a plain loop (the products and differences formed as the kernels document them), and the
// comparison is exact for both paths, fast and plain: the order is what the library promises,
// so the bits must agree.
#include "kernels/observation_sums.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "frame/entry_points.h"
#include "kernels/tuning.h"
#include "support/data.h"

namespace zelvar {
namespace {

namespace sums = kernels;

std::size_t at(int i, int j, int rows) { return std::size_t(i) + std::size_t(j) * rows; }

struct SumCase {
  const char* name;
  int n, p, G;
};
// n around the 32-row chunk (512 rows with the components across the lanes), p around the quads
// and the 259-variable block (260 takes the plain loops), G beyond one batch of components;
// three or four components with p >= 2 G run with the components across the lanes.
const SumCase kSumCases[] = {
    {"one_observation", 1, 3, 2},
    {"chunk_minus_one", 31, 4, 5},
    {"chunk_plus_one", 33, 8, 5},
    {"p1_many_components", 200, 1, 40},
    {"p5", 517, 5, 3},
    {"p30", 300, 30, 4},
    {"p63_widest_block", 70, 63, 2},
    {"p64", 45, 64, 3},
    {"p70", 40, 70, 2},
    {"p259_widest_block", 40, 259, 3},
    {"p260_plain_loops", 35, 260, 2},
    {"many_components_p8", 100, 8, 70},
    {"three_components_across_lanes", 45, 6, 3},
    {"four_components_across_lanes_p63", 33, 63, 4},
    {"across_lanes_one_observation", 1, 9, 4},
    {"across_lanes_past_two_column_chunks", 1100, 9, 4},
};
void PrintTo(const SumCase& c, std::ostream* os) { *os << c.name; }

/// Memberships in [0, 1] with exact zeros and ones mixed in.
std::vector<double> memberships(int n, int G, std::uint64_t seed) {
  std::vector<double> z = testing::uniform_values(std::size_t(n) * G, 0.0, 1.0, seed);
  for (std::size_t e = 0; e < z.size(); e += 7) z[e] = 0.0;
  for (std::size_t e = 3; e < z.size(); e += 11) z[e] = 1.0;
  return z;
}

class InOrderSums : public ::testing::TestWithParam<SumCase> {};

TEST_P(InOrderSums, WeightedSumsAreTheRunningSumsOverObservations) {
  const SumCase& c = GetParam();
  const int n = c.n, p = c.p, G = c.G;
  const std::vector<double> x = testing::uniform_values(std::size_t(n) * p, -5.0, 5.0, 901);
  std::vector<double> z = memberships(n, G, 902);
  const std::vector<double> original = z;
  std::vector<double> expected_sums(std::size_t(p) * G), expected_totals(G);
  for (int k = 0; k < G; ++k) {
    double total = 0.0;
    for (int i = 0; i < n; ++i) total += z[at(i, k, n)];
    expected_totals[k] = total;
    for (int j = 0; j < p; ++j) {
      double sum = 0.0;
      for (int i = 0; i < n; ++i) sum += z[at(i, k, n)] * x[at(i, j, n)];
      expected_sums[at(j, k, p)] = sum;
    }
  }
  for (const auto& [replace, path] :
       {std::pair{false, kernels::Path::Fast}, std::pair{true, kernels::Path::Fast},
        std::pair{false, kernels::Path::Plain}, std::pair{true, kernels::Path::Plain}}) {
    SCOPED_TRACE(std::string(replace ? "replacing by roots" : "keeping memberships") +
                 (path == kernels::Path::Fast ? ", fast" : ", plain"));
    z = original;
    std::vector<double> totals(G, -1.0), result(std::size_t(p) * G, -1.0);
    const MatrixView<const double> data{x.data(), n, p, n};
    const MatrixView<double> out{result.data(), p, G, p};
    if (replace) {
      sums::weighted_sums_replacing_by_roots(data, MatrixView<double>{z.data(), n, G, n}, out,
                                             VectorView<double>{totals.data(), G}, path);
      for (std::size_t e = 0; e < z.size(); ++e) ASSERT_EQ(z[e], std::sqrt(original[e])) << e;
    } else {
      sums::weighted_sums(data, MatrixView<const double>{z.data(), n, G, n}, out,
                          VectorView<double>{totals.data(), G}, path);
      EXPECT_EQ(z, original);
    }
    EXPECT_EQ(totals, expected_totals);
    EXPECT_EQ(result, expected_sums);
  }
}

TEST_P(InOrderSums, WeightedSquaresContinueTheRunningSums) {
  const SumCase& c = GetParam();
  const int n = c.n, p = c.p, G = c.G;
  const std::vector<double> x = testing::uniform_values(std::size_t(n) * p, -5.0, 5.0, 911);
  const std::vector<double> means = testing::uniform_values(std::size_t(p) * G, -1.0, 1.0, 912);
  const std::vector<double> z = memberships(n, G, 913);
  // Starting values: the sums of earlier components, which one running sum continues.
  const std::vector<double> start = testing::uniform_values(std::size_t(p) * G, 0.0, 50.0, 914);
  for (const bool roots_stored : {false, true}) {
    SCOPED_TRACE(roots_stored ? "roots stored" : "roots formed");
    const auto running_sum = [&](int j, int k, double sum) {
      for (int i = 0; i < n; ++i) {
        const double root = roots_stored ? z[at(i, k, n)] : std::sqrt(z[at(i, k, n)]);
        const double term = (x[at(i, j, n)] - means[at(j, k, p)]) * root;
        sum += term * term;
      }
      return sum;
    };
    std::vector<double> expected = start;
    for (int k = 0; k < G; ++k)
      for (int j = 0; j < p; ++j) expected[at(j, k, p)] = running_sum(j, k, start[at(j, k, p)]);
    // Pooled: each component's sum from 0, added to the starting values (the first column of
    // start) in the order of the components.
    std::vector<double> expected_pooled(start.begin(), start.begin() + p);
    for (int k = 0; k < G; ++k)
      for (int j = 0; j < p; ++j) expected_pooled[j] += running_sum(j, k, 0.0);
    for (const kernels::Path path : {kernels::Path::Fast, kernels::Path::Plain}) {
      const char* name = path == kernels::Path::Fast ? "fast" : "plain";
      std::vector<double> result = start;
      sums::weighted_squares(MatrixView<const double>{x.data(), n, p, n},
                             MatrixView<const double>{means.data(), p, G, p},
                             MatrixView<const double>{z.data(), n, G, n}, roots_stored,
                             MatrixView<double>{result.data(), p, G, p}, path);
      EXPECT_EQ(result, expected) << name;
      std::vector<double> pooled(start.begin(), start.begin() + p);
      sums::pooled_weighted_squares(MatrixView<const double>{x.data(), n, p, n},
                                    MatrixView<const double>{means.data(), p, G, p},
                                    MatrixView<const double>{z.data(), n, G, n}, roots_stored,
                                    VectorView<double>{pooled.data(), p}, path);
      EXPECT_EQ(pooled, expected_pooled) << name << ", pooled";
    }
  }
  // The memberships as weights: (d d) z.
  std::vector<double> expected = start;
  for (int k = 0; k < G; ++k) {
    for (int j = 0; j < p; ++j) {
      double sum = start[at(j, k, p)];
      for (int i = 0; i < n; ++i) {
        const double deviation = x[at(i, j, n)] - means[at(j, k, p)];
        sum += deviation * deviation * z[at(i, k, n)];
      }
      expected[at(j, k, p)] = sum;
    }
  }
  for (const kernels::Path path : {kernels::Path::Fast, kernels::Path::Plain}) {
    std::vector<double> result = start;
    sums::weighted_deviation_squares(MatrixView<const double>{x.data(), n, p, n},
                                     MatrixView<const double>{means.data(), p, G, p},
                                     MatrixView<const double>{z.data(), n, G, n},
                                     MatrixView<double>{result.data(), p, G, p}, path);
    EXPECT_EQ(result, expected) << (path == kernels::Path::Fast ? "fast" : "plain")
                                << ", memberships as weights";
  }
}
INSTANTIATE_TEST_SUITE_P(Table, InOrderSums, ::testing::ValuesIn(kSumCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A non-finite entry stays in the sums it belongs to: an infinite membership makes its own
// component's total and sums infinite or NaN and leaves every other component exact.
TEST(InOrderSumsNonFinite, StayInTheirOwnSums) {
  const int n = 50, p = 6, G = 3;
  const std::vector<double> x = testing::uniform_values(std::size_t(n) * p, -2.0, 2.0, 921);
  std::vector<double> z = memberships(n, G, 922);
  z[at(17, 1, n)] = INFINITY;
  std::vector<double> totals(G), result(std::size_t(p) * G);
  sums::weighted_sums(
      MatrixView<const double>{x.data(), n, p, n}, MatrixView<const double>{z.data(), n, G, n},
      MatrixView<double>{result.data(), p, G, p}, VectorView<double>{totals.data(), G});
  EXPECT_TRUE(std::isinf(totals[1]));
  for (const int k : {0, 2}) {
    double total = 0.0;
    for (int i = 0; i < n; ++i) total += z[at(i, k, n)];
    EXPECT_EQ(totals[k], total);
    for (int j = 0; j < p; ++j) EXPECT_TRUE(std::isfinite(result[at(j, k, p)]));
  }
  for (int j = 0; j < p; ++j) EXPECT_FALSE(std::isfinite(result[at(j, 1, p)]));
}

// ---------------------------------------------------------------------------------------------
// The M-steps offered on their own, against the textbook estimates summed in order: the means
// are sum_i z(i,k) x(i,.) times 1 / n_k, the spherical variances ((sum_i z(i,k) d(i,k)) / n_k)
// / p with d summed over j in order, the common variance one running sum over k, then i.

struct MStepExpectation {
  std::vector<double> mu, totals;
};
MStepExpectation in_order_means(const std::vector<double>& x, const std::vector<double>& z, int n,
                                int p, int G) {
  MStepExpectation e{std::vector<double>(std::size_t(p) * G), std::vector<double>(G)};
  for (int k = 0; k < G; ++k) {
    double total = 0.0;
    for (int i = 0; i < n; ++i) total += z[at(i, k, n)];
    e.totals[k] = total;
    for (int j = 0; j < p; ++j) {
      double sum = 0.0;
      for (int i = 0; i < n; ++i) sum += z[at(i, k, n)] * x[at(i, j, n)];
      e.mu[at(j, k, p)] = sum * (1.0 / total);
    }
  }
  return e;
}
double squared_distance(const std::vector<double>& x, const std::vector<double>& mu, int i, int k,
                        int n, int p) {
  double d = 0.0;
  for (int j = 0; j < p; ++j) {
    const double deviation = x[at(i, j, n)] - mu[at(j, k, p)];
    d += deviation * deviation;
  }
  return d;
}

TEST(SphericalMStepOrder, MeansAndVariancesAreInOrderSums) {
  for (const auto [n, p, G] : {std::array<int, 3>{1000, 8, 5}, std::array<int, 3>{77, 3, 9},
                               std::array<int, 3>{129, 1, 2}}) {
    SCOPED_TRACE("n " + std::to_string(n) + ", p " + std::to_string(p) + ", G " +
                 std::to_string(G));
    const testing::ClusteredData data = testing::clustered_data(n, p, G, 931, 3.0);
    const std::vector<double> z = memberships(n, G, 932);
    const MStepExpectation e = in_order_means(data.x, z, n, p, G);
    std::vector<double> mu(std::size_t(p) * G), variances(G), pro(G), sigsq(1);
    msvii_(data.x.data(), z.data(), &n, &p, &G, mu.data(), variances.data(), pro.data());
    EXPECT_EQ(mu, e.mu);
    double pooled = 0.0, total = 0.0;
    for (int k = 0; k < G; ++k) {
      double sum = 0.0;
      for (int i = 0; i < n; ++i)
        sum += z[at(i, k, n)] * squared_distance(data.x, e.mu, i, k, n, p);
      EXPECT_EQ(variances[k], (sum / e.totals[k]) / double(p)) << "component " << k;
      EXPECT_EQ(pro[k], e.totals[k] / n);
      for (int i = 0; i < n; ++i)
        pooled += z[at(i, k, n)] * squared_distance(data.x, e.mu, i, k, n, p);
      total += e.totals[k];
    }
    mseii_(data.x.data(), z.data(), &n, &p, &G, mu.data(), sigsq.data(), pro.data());
    EXPECT_EQ(mu, e.mu);
    EXPECT_EQ(sigsq[0], pooled / (double(p) * total));
  }
}

// With a threshold above every geometric mean the diagonal M-steps return the weighted sums of
// squares themselves in `shape`: W(j,k) = sum_i ((x(i,j) - mu(j,k)) sqrt(z(i,k)))^2 in order
// (VVI, EVI), and EEI's W(j) one running sum over k, then i.
TEST(DiagonalMStepOrder, MeansAndSumsOfSquaresAreInOrderSums) {
  const int n = 1003, p = 7, G = 4;
  const testing::ClusteredData data = testing::clustered_data(n, p, G, 941, 3.0);
  const std::vector<double> z = memberships(n, G, 942);
  const MStepExpectation e = in_order_means(data.x, z, n, p, G);
  std::vector<double> per_component(std::size_t(p) * G), pooled(p, 0.0);
  for (int k = 0; k < G; ++k) {
    for (int j = 0; j < p; ++j) {
      double sum = 0.0;
      for (int i = 0; i < n; ++i) {
        const double term = (data.x[at(i, j, n)] - e.mu[at(j, k, p)]) * std::sqrt(z[at(i, k, n)]);
        sum += term * term;
        pooled[j] += term * term;
      }
      per_component[at(j, k, p)] = sum;
    }
  }
  const double above_every_mean = 1e300;
  // The M-steps replace z by its roots, so each gets a fresh copy.
  std::vector<double> w = z, mu(std::size_t(p) * G), scale(G), shape(std::size_t(p) * G), pro(G);
  double eps = above_every_mean;
  msvvi_(data.x.data(), w.data(), &n, &p, &G, &eps, mu.data(), scale.data(), shape.data(),
         pro.data());
  EXPECT_EQ(mu, e.mu);
  EXPECT_EQ(shape, per_component);
  for (int k = 0; k < G; ++k) EXPECT_EQ(pro[k], e.totals[k] / n);
  w = z, eps = above_every_mean;
  msevi_(data.x.data(), w.data(), &n, &p, &G, &eps, mu.data(), scale.data(), shape.data(),
         pro.data());
  EXPECT_EQ(mu, e.mu);
  EXPECT_EQ(shape, per_component);
  w = z, eps = above_every_mean;
  std::vector<double> common_shape(p);
  mseei_(data.x.data(), w.data(), &n, &p, &G, &eps, mu.data(), scale.data(), common_shape.data(),
         pro.data());
  EXPECT_EQ(mu, e.mu);
  if (p <= kernels::kMaxBlockedVariables) {
    EXPECT_EQ(common_shape, pooled);
  } else {
    // Above, W(j) adds up each component's own sum over i: the same nonnegative terms in
    // another order, n G u relative.
    for (int j = 0; j < p; ++j) EXPECT_NEAR(common_shape[j], pooled[j], 1e-12 * pooled[j]);
  }
}

}  // namespace
}  // namespace zelvar
