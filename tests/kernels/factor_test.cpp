// Kernels against independent computations: long-double norms, brute-force ranges, and factors
// checked by reconstructing R'R against the sum of the folded rows' outer products.
#include "kernels/factor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "frame/entry_points.h"
#include "kernels/tuning.h"
#include "support/data.h"

namespace zelvar {
namespace {

struct RangeCase {
  const char* name;
  std::vector<double> x;
  int n, stride;
  double smallest, largest;
};
const RangeCase kRangeCases[] = {
    {"single", {-7.0}, 1, 1, 7.0, 7.0},
    {"plain", {3.0, -5.0, 0.5}, 3, 1, 0.5, 5.0},
    {"diagonal_of_3x3", {1, 99, 99, 99, -9, 99, 99, 99, 0.25}, 3, 4, 0.25, 9.0},
    {"empty_reads_first", {-2.5, 100.0}, 0, 1, 2.5, 2.5},
    {"negative_count_reads_first", {4.0, 100.0}, -3, 1, 4.0, 4.0},
    {"nan_never_chosen", {2.0, std::nan(""), 1.0}, 3, 1, 1.0, 2.0},
    {"zero_stride_repeats", {-3.0, 100.0}, 4, 0, 3.0, 3.0},
};
void PrintTo(const RangeCase& c, std::ostream* os) { *os << c.name; }
class AbsoluteRange : public ::testing::TestWithParam<RangeCase> {};
TEST_P(AbsoluteRange, EntryPointGivesExtremesOfAbsoluteValues) {
  const RangeCase& c = GetParam();
  double smallest = -1.0, largest = -1.0;
  drnge_(&c.n, c.x.data(), &c.stride, &smallest, &largest);
  EXPECT_EQ(smallest, c.smallest);
  EXPECT_EQ(largest, c.largest);
}
INSTANTIATE_TEST_SUITE_P(Table, AbsoluteRange, ::testing::ValuesIn(kRangeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Oracle: sqrt of the sum of squares in long double (64-bit mantissa, exponent range 1e4932),
// in which 1e300-scale squares neither overflow nor do 1e-300-scale squares flush to zero.
long double long_double_norm(const std::vector<double>& x, int n, int stride) {
  long double sum = 0.0L;
  for (int i = 0; i < n; ++i) sum += static_cast<long double>(x[i * stride]) * x[i * stride];
  return std::sqrt(sum);
}

struct NormCase {
  const char* name;
  std::vector<double> x;
  int n, stride;
};
const NormCase kNormCases[] = {
    {"three_four", {3.0, 4.0}, 2, 1},
    {"near_overflow", {1e300, -2e300, 3e300}, 3, 1},
    {"sum_of_squares_beyond_double_range", {1.2e308, -1.2e308}, 2, 1},
    {"near_underflow", {3e-300, 4e-300}, 2, 1},
    {"subnormal_scale", {3e-320, 4e-320, 0.0}, 3, 1},
    {"mixed_scales", {1e200, 1.0, -1e-200, 1e199}, 4, 1},
    {"strided_with_zeros", {0.0, 9, 0.0, 9, 2.0, 9, 0.0, 9}, 4, 2},
};
void PrintTo(const NormCase& c, std::ostream* os) { *os << c.name; }
class ScaledNorm : public ::testing::TestWithParam<NormCase> {};
TEST_P(ScaledNorm, MatchesLongDoubleSumOfSquares) {
  const NormCase& c = GetParam();
  double result = -1.0;
  d2norm_(&c.n, c.x.data(), &c.stride, &result);
  const long double expected = long_double_norm(c.x, c.n, c.stride);
  // Each of the n steps rounds a ratio, a square and a sum: a few n ulps relative.
  EXPECT_NEAR(result / double(expected), 1.0, 8.0 * c.n * std::numeric_limits<double>::epsilon());
  EXPECT_TRUE(std::isfinite(result));
}
INSTANTIATE_TEST_SUITE_P(Table, ScaledNorm, ::testing::ValuesIn(kNormCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ScaledNormEdges, DegenerateCountsAndZeros) {
  const std::vector<double> x = {-6.0, 8.0, 0.0};
  double result = -1.0;
  const int zero = 0, one = 1, three = 3, zero_stride = 0;
  d2norm_(&zero, x.data(), &one, &result);
  EXPECT_EQ(result, 0.0);
  d2norm_(&three, x.data(), &zero_stride, &result);
  EXPECT_EQ(result, 0.0);
  d2norm_(&one, x.data(), &one, &result);
  EXPECT_EQ(result, 6.0);
  const std::vector<double> zeros = {0.0, 0.0, 0.0};
  d2norm_(&three, zeros.data(), &one, &result);
  EXPECT_EQ(result, 0.0);
}

// |R'R - A| / (p |A| eps) for A the sum of outer products of the rows, computed directly.
double reconstruction_residual(const std::vector<double>& r, int p,
                               const std::vector<std::vector<double>>& rows) {
  double worst = 0.0, scale = 0.0;
  for (int a = 0; a < p; ++a) {
    for (int b = 0; b < p; ++b) {
      long double expected = 0.0L, product = 0.0L;
      for (const auto& w : rows) expected += static_cast<long double>(w[a]) * w[b];
      for (int t = 0; t <= std::min(a, b); ++t)
        product += static_cast<long double>(r[t + a * p]) * r[t + b * p];
      worst = std::max(worst, double(std::abs(product - expected)));
      scale = std::max(scale, double(std::abs(expected)));
    }
  }
  return worst / (p * scale * std::numeric_limits<double>::epsilon());
}

// The rotation generator against its defining equations, in long double: c a + s b = r,
// -s a + c b = 0, c^2 + s^2 = 1, r signed as the larger of |a|, |b| (b on a tie), and the
// reconstruction value z from which (c, s) is recovered (z = s when |a| > |b|, else 1/c, or 1 when
// c underflows to 0); the zero cases exactly. Scaled pairs near the ends of the double range would
// overflow or flush if r were formed as sqrt(a^2 + b^2) directly.
struct RotationCase {
  const char* name;
  double a, b;
};
const RotationCase kRotationCases[] = {
    {"a_larger", 3.0, -1.0}, {"b_larger", -1.0, 4.0},  {"tie_takes_b", -2.0, 2.0},
    {"huge", 1e300, -3e300}, {"tiny", 3e-310, 4e-310}, {"mixed_scales", 1e-200, 1e200},
};
void PrintTo(const RotationCase& c, std::ostream* os) { *os << c.name; }
class Rotation : public ::testing::TestWithParam<RotationCase> {};
TEST_P(Rotation, SatisfiesItsDefiningEquations) {
  const RotationCase& t = GetParam();
  double r = t.a, z = t.b, c = 0.0, s = 0.0;
  kernels::generate_rotation(r, z, c, s);
  const long double a = t.a, b = t.b;
  // A few roundings of quantities of size |r|: 4 eps relative.
  const long double tolerance = 4 * 2.2e-16L * std::fabs((long double)r);
  EXPECT_LE(std::fabs(c * a + s * b - r), tolerance);
  EXPECT_LE(std::fabs(-s * a + c * b), tolerance);
  EXPECT_NEAR(c * c + s * s, 1.0, 4 * 2.2e-16);
  const double larger = std::abs(t.a) > std::abs(t.b) ? t.a : t.b;
  EXPECT_EQ(std::signbit(r), std::signbit(larger));
  EXPECT_EQ(z, std::abs(t.a) > std::abs(t.b) ? s : (c != 0.0 ? 1.0 / c : 1.0));
}
INSTANTIATE_TEST_SUITE_P(Table, Rotation, ::testing::ValuesIn(kRotationCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RotationZeros, ExactRotationsForZeroEntries) {
  double a = -5.0, b = 0.0, c = -1.0, s = -1.0;
  kernels::generate_rotation(a, b, c, s);  // nothing to annihilate: identity, a stays
  EXPECT_EQ(a, -5.0);
  EXPECT_EQ(b, 0.0);
  EXPECT_EQ(c, 1.0);
  EXPECT_EQ(s, 0.0);
  a = 0.0, b = -7.0;
  kernels::generate_rotation(a, b, c, s);  // a swap: r = b, z = 1
  EXPECT_EQ(a, -7.0);
  EXPECT_EQ(b, 1.0);
  EXPECT_EQ(c, 0.0);
  EXPECT_EQ(s, 1.0);
  std::vector<double> x{1.0, 2.0}, y{3.0, -4.0};
  // (c x + s y, c y - s x) with dyadic c and s: every product and sum exact.
  kernels::apply_rotation(VectorView<double>{x.data(), 2}, VectorView<double>{y.data(), 2}, 0.5,
                          0.25);
  EXPECT_EQ(x, (std::vector<double>{1.25, 0.0}));
  EXPECT_EQ(y, (std::vector<double>{1.25, -2.5}));
}

TEST(GivensRowUpdate, FoldsUnitRowsIntoIdentityCrossProduct) {
  std::vector<double> r(4, 0.0);
  MatrixView<double> factor{r.data(), 2, 2, 2};
  std::vector<double> w1 = {1.0, 0.0}, w2 = {0.0, 1.0};
  kernels::fold_row(factor, VectorView<double>{w1.data(), 2});
  kernels::fold_row(factor, VectorView<double>{w2.data(), 2});
  EXPECT_EQ(std::abs(r[0]), 1.0);
  EXPECT_EQ(std::abs(r[3]), 1.0);
  EXPECT_EQ(r[2], 0.0);  // R(1,2)
}

TEST(GivensRowUpdate, DiagonalTakesSignOfLargerElement) {
  std::vector<double> r(4, 0.0);
  std::vector<double> w = {-2.0, 0.0};
  kernels::fold_row(MatrixView<double>{r.data(), 2, 2, 2}, VectorView<double>{w.data(), 2});
  EXPECT_EQ(r[0], -2.0);
}

TEST(GivensRowUpdate, OneVariableIsSignedHypotenuse) {
  std::vector<double> r = {3.0};
  std::vector<double> w = {4.0};
  kernels::fold_row(MatrixView<double>{r.data(), 1, 1, 1}, VectorView<double>{w.data(), 1});
  EXPECT_DOUBLE_EQ(std::abs(r[0]), 5.0);
}

TEST(GivensRowUpdate, CrossProductAccumulatesStridedRows) {
  const int p = 5, n = 40;
  const auto data = testing::clustered_data(n, p, 3, 11);
  std::vector<double> r(p * p, 0.0), x = data.x;
  std::vector<std::vector<double>> rows;
  for (int i = 0; i < n; ++i) {
    std::vector<double> row(p);
    for (int j = 0; j < p; ++j) row[j] = x[i + j * n];
    rows.push_back(row);
    // Fold row i in place from x, stride n, as the single-Gaussian fit does.
    kernels::fold_row(MatrixView<double>{r.data(), p, p, p}, VectorView<double>{&x[i], p, n});
  }
  // Rotations are orthogonal: the residual stays within a small multiple of n eps.
  EXPECT_LT(reconstruction_residual(r, p, rows), 4.0 * n);
}

TEST(AddRowEntryPoint, CountOneChangesNothingAndTwoCopiesRow) {
  const int p = 3, ld = 4;
  std::vector<double> r(ld * p, 0.5), before = r;
  std::vector<double> v = {1.0, 2.0, 3.0};
  int l = 1;
  zelrup_(&l, &p, v.data(), r.data(), &ld);
  EXPECT_EQ(r, before);
  l = 2;
  zelrup_(&l, &p, v.data(), r.data(), &ld);
  EXPECT_EQ(r[0], 1.0);
  EXPECT_EQ(r[0 + 1 * ld], 2.0);
  EXPECT_EQ(r[0 + 2 * ld], 3.0);
  EXPECT_EQ(v, (std::vector<double>{1.0, 2.0, 3.0}));  // not destroyed while l - 1 <= p
}

TEST(AddRowEntryPoint, BuildsFactorOfAllRowsBeforeAndAfterItIsFull) {
  const int p = 4, ld = 6, n = 9;
  const auto data = testing::clustered_data(n, p, 2, 5);
  std::vector<double> r(ld * p, 0.0);
  std::vector<std::vector<double>> rows;
  for (int i = 0; i < n; ++i) {
    std::vector<double> v(p);
    for (int j = 0; j < p; ++j) v[j] = data.x[i + j * n];
    rows.push_back(v);
    const int l = i + 2;
    zelrup_(&l, &p, v.data(), r.data(), &ld);
    // Compare on the leading p by p part with the rows so far; entries below the diagonal of r
    // hold generator values and are not part of the factor.
    std::vector<double> upper(p * p, 0.0);
    for (int b = 0; b < p; ++b)
      for (int a = 0; a <= b; ++a) upper[a + b * p] = r[a + b * ld];
    SCOPED_TRACE("rows folded: " + std::to_string(i + 1));
    EXPECT_LT(reconstruction_residual(upper, p, rows), 4.0 * n);
  }
}

// The lane forms of the row updates against add_row on copies, bit for bit. Entries are drawn
// from a mix that reaches every case of the rotation: exact zeros in the rows (b = 0) and on the
// factor's diagonal (a = 0), ties |a| = |b| of either sign, -0.0, and scales near the ends of
// the double range, where the generator's scaling decides the bits.
class SpecialMix {
 public:
  explicit SpecialMix(std::uint64_t seed) : engine_(seed) {}
  double next(double tie) {
    switch (std::uniform_int_distribution<int>(0, 9)(engine_)) {
      case 0:
        return 0.0;
      case 1:
        return -0.0;
      case 2:
        return tie;
      case 3:
        return -tie;
      case 4:
        return 1e300 * normal_(engine_);
      case 5:
        return 1e-300 * normal_(engine_);
      default:
        return normal_(engine_);
    }
  }

 private:
  std::mt19937_64 engine_;
  std::normal_distribution<double> normal_{0.0, 1.0};
};

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// A p by p factor whose first `rows` rows are drawn from the mix (rows below zero).
std::vector<double> mixed_factor(int p, int rows, SpecialMix& mix) {
  std::vector<double> r(std::size_t(p * p), 0.0);
  for (int j = 0; j < p; ++j)
    for (int i = 0; i <= j && i < rows; ++i) r[std::size_t(i + j * p)] = mix.next(1.5);
  return r;
}

TEST(FoldDiagonals, EveryLaneHasTheBitsOfAddRow) {
  constexpr int kLanes = int(kernels::kFoldLanes);
  for (int p : {1, 2, 3, 4, 8, 9}) {
    for (int rows = 0; rows <= p; ++rows) {
      for (std::uint64_t seed = 1; seed <= 20; ++seed) {
        SCOPED_TRACE("p " + std::to_string(p) + " rows " + std::to_string(rows) + " seed " +
                     std::to_string(seed));
        SpecialMix mix(seed * 131 + std::uint64_t(p * 17 + rows));
        const std::vector<double> r = mixed_factor(p, rows, mix);
        std::vector<double> w(std::size_t(p * kLanes)), diagonal(w.size());
        // Ties against the diagonal entry of the same column.
        for (int t = 0; t < p; ++t)
          for (int l = 0; l < kLanes; ++l)
            w[std::size_t(t * kLanes + l)] = mix.next(r[std::size_t(t * (p + 1))]);
        std::vector<double> lanes = w;
        kernels::fold_diagonals(MatrixView<const double>{r.data(), p, p, p}, rows, lanes.data(),
                                diagonal.data());
        for (int l = 0; l < kLanes; ++l) {
          std::vector<double> factor = r, row(static_cast<std::size_t>(p));
          for (int t = 0; t < p; ++t) row[std::size_t(t)] = w[std::size_t(t * kLanes + l)];
          kernels::add_row(rows + 1, VectorView<double>{row.data(), p},
                           MatrixView<double>{factor.data(), p, p, p});
          for (int j = 0; j < p; ++j) {
            ASSERT_TRUE(
                same_bits(diagonal[std::size_t(j * kLanes + l)], factor[std::size_t(j * (p + 1))]))
                << "lane " << l << " diagonal " << j << ": "
                << diagonal[std::size_t(j * kLanes + l)] << " against "
                << factor[std::size_t(j * (p + 1))];
          }
        }
      }
    }
  }
}

// Every lane its own number of group rows (0 .. p), the rows read through the member table,
// block_rows below, at and above the block sizes (insertion and folding), and Ward rows that
// are inserted as row p - 1 (ward_rows = p) or folded.
TEST(UnionDiagonals, EveryLaneHasTheBitsOfItsAddRowSequence) {
  constexpr int kLanes = int(kernels::kFoldLanes);
  for (int p : {1, 2, 3, 4, 5, 8, 11, 16}) {
    if (p > kernels::kMaxFoldVariables) continue;  // the kernel's lane rows hold no more
    for (int rows : {0, p / 2, p - 1, p}) {
      if (rows < 0) continue;
      for (int block_rows : {1, 2, p - 1, p, p + 3}) {
        if (block_rows < 1) continue;
        for (std::uint64_t seed = 1; seed <= 4; ++seed) {
          SCOPED_TRACE("p " + std::to_string(p) + " rows " + std::to_string(rows) + " block_rows " +
                       std::to_string(block_rows) + " seed " + std::to_string(seed));
          SpecialMix mix(seed * 977 + std::uint64_t(p * 31 + rows * 7 + block_rows));
          std::mt19937_64 engine(seed);
          const std::vector<double> r = mixed_factor(p, rows, mix);
          const int source_rows = 3 * p + 2;
          std::vector<double> source(std::size_t(source_rows * p));
          for (int c = 0; c < p; ++c)
            for (int m = 0; m < source_rows; ++m)
              source[std::size_t(m + c * source_rows)] = mix.next(r[std::size_t(c * (p + 1))]);
          std::vector<Index> members(std::size_t(p * kLanes)), counts(kLanes), ward_rows(kLanes);
          std::vector<double> w(std::size_t(p * kLanes));
          for (int l = 0; l < kLanes; ++l) {
            counts[std::size_t(l)] = std::uniform_int_distribution<int>(0, p)(engine);
            ward_rows[std::size_t(l)] = l % 3 == 0 ? p : p + 1 + l;
            for (int t = 0; t < p; ++t) {
              members[std::size_t(t * kLanes + l)] =
                  std::uniform_int_distribution<int>(0, source_rows - 1)(engine);
              w[std::size_t(t * kLanes + l)] = mix.next(r[std::size_t(t * (p + 1))]);
            }
          }
          std::vector<double> lanes = w, diagonal(w.size()), factors(std::size_t(p * p * kLanes));
          kernels::union_diagonals(
              MatrixView<const double>{r.data(), p, p, p}, rows, block_rows,
              MatrixView<const double>{source.data(), source_rows, p, source_rows}, members.data(),
              counts.data(), lanes.data(), ward_rows.data(), factors.data(), diagonal.data());
          for (int l = 0; l < kLanes; ++l) {
            std::vector<double> factor = r, row(static_cast<std::size_t>(p));
            const MatrixView<double> f{factor.data(), p, p, p};
            for (int t = 0; t < counts[std::size_t(l)]; ++t) {
              const Index member = members[std::size_t(t * kLanes + l)];
              for (int c = t; c < p; ++c)
                row[std::size_t(c - t)] = source[std::size_t(member + c * source_rows)];
              kernels::add_row(block_rows, VectorView<double>{row.data(), p - t},
                               f.block(t, t, p - t, p - t));
            }
            for (int t = 0; t < p; ++t) row[std::size_t(t)] = w[std::size_t(t * kLanes + l)];
            kernels::add_row(ward_rows[std::size_t(l)], VectorView<double>{row.data(), p}, f);
            for (int j = 0; j < p; ++j)
              ASSERT_TRUE(same_bits(diagonal[std::size_t(j * kLanes + l)],
                                    factor[std::size_t(j * (p + 1))]))
                  << "lane " << l << " (" << counts[std::size_t(l)] << " rows) diagonal " << j
                  << ": " << diagonal[std::size_t(j * kLanes + l)] << " against "
                  << factor[std::size_t(j * (p + 1))];
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace zelvar
