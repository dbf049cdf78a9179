// The spherical and diagonal density group: the fast path (sixteen observations per group, the
// rest one by one) against the plain path (every observation one by one) bit for bit, for every
// deviation term, every remainder of n modulo the group, p on both sides of the vector widths
// and of 64 variables (above which the scales enter as reciprocals, 130 with a batch too large
// for one table of them) and batches from one to kDensityBatch components; and both against the
// definition in long double.
#include "kernels/density_group.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

#include "support/data.h"

namespace zelvar {
namespace {

using kernels::DeviationTerm;

std::size_t at(int i, int j, int rows) { return std::size_t(i) + std::size_t(j) * rows; }

struct TermCase {
  const char* name;
  DeviationTerm term;
};
const TermCase kTerms[] = {
    {"square", DeviationTerm::Square},
    {"square_over_scale", DeviationTerm::SquareOverScale},
    {"standardized_square", DeviationTerm::StandardizedSquare},
};
void PrintTo(const TermCase& c, std::ostream* os) { *os << c.name; }

/// The batch over columns of the given arrays: means and scales p by count, z n by count.
kernels::DensityBatch make_batch(int p, int count, const std::vector<double>& means,
                                 const std::vector<double>& scales,
                                 const std::vector<double>& divisors,
                                 const std::vector<double>& constants, std::vector<double>& z,
                                 int n) {
  kernels::DensityBatch batch;
  batch.count = count;
  for (int c = 0; c < count; ++c) {
    batch.means[c] = means.data() + std::size_t(c) * p;
    batch.scales[c] = scales.data() + std::size_t(c) * p;
    batch.divisors[c] = divisors[c];
    batch.constants[c] = constants[c];
    batch.columns[c] = z.data() + std::size_t(c) * n;
  }
  return batch;
}

class DensityGroup : public ::testing::TestWithParam<TermCase> {};

TEST_P(DensityGroup, FastPathGivesThePlainPathsBits) {
  const DeviationTerm term = GetParam().term;
  for (const int p : {1, 3, 8, 17, 30, 70, 130}) {
    for (const int count : {1, 5, int(kernels::kDensityBatch)}) {
      if (count > kernels::kDensityBatch) continue;  // a batch holds no more
      const std::vector<double> means =
          testing::uniform_values(std::size_t(p) * count, -1.0, 1.0, 1301 + p);
      const std::vector<double> scales =
          testing::uniform_values(std::size_t(p) * count, 0.3, 3.0, 1302 + p);
      const std::vector<double> divisors = testing::uniform_values(count, 0.5, 2.0, 1303);
      const std::vector<double> constants = testing::uniform_values(count, -5.0, 5.0, 1304);
      for (int n = 1; n <= 1003; n = n < 40 ? n + 1 : n * 5 + 3) {
        SCOPED_TRACE("p " + std::to_string(p) + ", components " + std::to_string(count) + ", n " +
                     std::to_string(n));
        const std::vector<double> x =
            testing::uniform_values(std::size_t(n) * p, -4.0, 4.0, 1305 + n);
        std::vector<double> fast(std::size_t(n) * count, -1.0), plain = fast;
        const MatrixView<const double> data{x.data(), n, p, n};
        kernels::write_density_batch(
            data, make_batch(p, count, means, scales, divisors, constants, fast, n), term,
            kernels::Path::Fast);
        kernels::write_density_batch(
            data, make_batch(p, count, means, scales, divisors, constants, plain, n), term,
            kernels::Path::Plain);
        ASSERT_EQ(fast, plain);
      }
    }
  }
}

// p = 70 takes the products with reciprocal scales of the kernels above 64 variables, kept in a
// table; p = 4100 forms each reciprocal at its use (no table of them fits).
TEST_P(DensityGroup, MatchesTheDefinition) {
  const DeviationTerm term = GetParam().term;
  for (const int p : {9, 70, 4100}) {
    SCOPED_TRACE("p " + std::to_string(p));
    const int n = 53, count = 3;
    const std::vector<double> x = testing::uniform_values(std::size_t(n) * p, -4.0, 4.0, 1311);
    const std::vector<double> means = testing::uniform_values(std::size_t(p) * count, -1, 1, 1312);
    const std::vector<double> scales =
        testing::uniform_values(std::size_t(p) * count, 0.3, 3, 1313);
    const std::vector<double> divisors{0.7, 1.0, 1.9}, constants{-2.0, 0.0, 3.5};
    std::vector<double> z(std::size_t(n) * count);
    kernels::write_density_batch(MatrixView<const double>{x.data(), n, p, n},
                                 make_batch(p, count, means, scales, divisors, constants, z, n),
                                 term);
    for (int c = 0; c < count; ++c) {
      for (int i = 0; i < n; ++i) {
        long double q = 0.0L;
        for (int j = 0; j < p; ++j) {
          const long double d = (long double)x[at(i, j, n)] - means[at(j, c, p)];
          const long double s = scales[at(j, c, p)];
          switch (term) {
            case DeviationTerm::Square:
              q += d * d;
              break;
            case DeviationTerm::SquareOverScale:
              q += d * d / s;
              break;
            case DeviationTerm::StandardizedSquare:
              q += (d / s) * (d / s);
              break;
          }
        }
        const long double expected = -0.5L * (q / divisors[c] + constants[c]);
        // The recurrence's p roundings, at most seven more in a term (difference, square,
        // quotient, or reciprocal and product) and in the finish, each of at most
        // q / divisor + |constant|: twice (p + 7) eps of that.
        const double scale = double(q / divisors[c]) + std::abs(constants[c]);
        EXPECT_NEAR(z[at(i, c, n)], double(expected), 2 * (p + 7) * 2.2e-16 * scale)
            << "component " << c << ", observation " << i;
      }
    }
  }
}
// The spherical M-step's squared distances and the finish of stored sums: fast and plain give
// the same bits for every remainder of the rows modulo the groups of eight and thirty-two.
TEST(SquaredDistances, FastPathGivesThePlainPathsBits) {
  for (const int p : {1, 3, 8, 30}) {
    const int count = 5, n = 300;
    const std::vector<double> x = testing::uniform_values(std::size_t(n) * p, -4.0, 4.0, 1321);
    const std::vector<double> means = testing::uniform_values(std::size_t(p) * count, -1, 1, 1322);
    for (int rows = 1; rows <= 80; ++rows) {
      SCOPED_TRACE("p " + std::to_string(p) + ", rows " + std::to_string(rows));
      const int first = 7, stride = 90;
      std::vector<double> fast(std::size_t(count) * stride, -1.0), plain = fast;
      const MatrixView<const double> data{x.data(), n, p, n};
      const MatrixView<const double> centres{means.data(), p, count, p};
      kernels::squared_distances(data, centres, first, rows, fast.data(), stride,
                                 kernels::Path::Fast);
      kernels::squared_distances(data, centres, first, rows, plain.data(), stride,
                                 kernels::Path::Plain);
      ASSERT_EQ(fast, plain);
      // The first distance against the definition: p roundings of terms up to 25 each.
      long double d = 0.0L;
      for (int j = 0; j < p; ++j) {
        const long double deviation = (long double)x[at(first, j, n)] - means[at(j, 0, p)];
        d += deviation * deviation;
      }
      EXPECT_NEAR(fast[0], double(d), 4 * p * 2.2e-16 * 25.0);
    }
  }
  for (int n = 1; n <= 20; ++n) {
    const std::vector<double> sums = testing::uniform_values(n, 0.0, 50.0, 1323);
    std::vector<double> fast = sums, plain = sums;
    kernels::sums_to_log_densities(1.7, -3.25, VectorView<double>{fast.data(), n},
                                   kernels::Path::Fast);
    kernels::sums_to_log_densities(1.7, -3.25, VectorView<double>{plain.data(), n},
                                   kernels::Path::Plain);
    ASSERT_EQ(fast, plain) << "n " << n;
    EXPECT_EQ(fast[0], -0.5 * (sums[0] / 1.7 + -3.25));
  }
}

INSTANTIATE_TEST_SUITE_P(Table, DensityGroup, ::testing::ValuesIn(kTerms),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zelvar
