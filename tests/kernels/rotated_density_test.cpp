// The rotated distances of the EEV and VEV densities: both paths against the formula in long
// double, the blocked path against the plain one bit for bit where they promise the same
// operations in the same order (p <= 64 and p > 256), and the same bits for the same row
// wherever it sits. From 65 to 256 variables the fast path solves with the triangular factor of
// S D' instead of rotating, another exact algorithm: there the two paths agree to 1e-12
// relative (each is within about p eps cond(S D') of q, here cond <= 4). The cases cover a
// partial group, whole groups only, p beyond 64 and p beyond the stack block (256), where the
// group's centred values are formed at each use.
#include "kernels/rotated_density.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "kernels/tuning.h"
#include "support/data.h"
#include "support/ellipsoidal_oracle.h"
#include "support/principal_axes_fixture.h"

namespace zelvar {
namespace {

using testing::at;
constexpr double kEpsilon = std::numeric_limits<double>::epsilon();

struct DistanceCase {
  const char* name;
  int n, p;
};
const DistanceCase kDistanceCases[] = {{"one_variable", 21, 1},
                                       {"five_variables_partial_group", 37, 5},
                                       {"groups_only", 32, 8},
                                       {"thirty_variables_partial_group", 41, 30},
                                       {"sixty_five_variables_fewer_than_a_group", 9, 65},
                                       {"hundred_variables_partial_group", 37, 100},
                                       {"beyond_the_stack_block", 35, 259}};
void PrintTo(const DistanceCase& c, std::ostream* os) { *os << c.name; }
class RotatedDistances : public ::testing::TestWithParam<DistanceCase> {};
TEST_P(RotatedDistances, BothPathsMatchTheFormula) {
  const DistanceCase& c = GetParam();
  const testing::ClusteredData data = testing::clustered_data(c.n, c.p, 1, 93);
  std::vector<double> x = data.x;
  // Observation 2 repeated at the end: the same row must give the same bits anywhere.
  for (int j = 0; j < c.p; ++j) x[at(c.n - 1, j, c.n)] = x[at(2, j, c.n)];
  const std::vector<double> slice = testing::random_orthogonal(c.p, 94);
  const std::vector<double> mean = testing::uniform_values(c.p, -1.0, 1.0, 95);
  const std::vector<double> scales = testing::uniform_values(c.p, 0.5, 2.0, 96);
  std::vector<double> blocked(c.n), plain(c.n), centred(c.p), rotated(c.p);
  const MatrixView<const double> xv{x.data(), c.n, c.p, c.n};
  const MatrixView<const double> sv{slice.data(), c.p, c.p, c.p};
  for (const auto path : {kernels::Path::Fast, kernels::Path::Plain}) {
    std::vector<double>& out = path == kernels::Path::Fast ? blocked : plain;
    kernels::scaled_rotated_squared_distances(
        xv, VectorView<const double>{mean.data(), c.p}, sv,
        VectorView<const double>{scales.data(), c.p}, VectorView<double>{out.data(), c.n},
        VectorView<double>{centred.data(), c.p}, VectorView<double>{rotated.data(), c.p}, path);
  }
  for (int i = 0; i < c.n; ++i) {
    long double q = 0.0L;
    for (int j = 0; j < c.p; ++j) {
      long double y = 0.0L;
      for (int m = 0; m < c.p; ++m)
        y += (long double)slice[at(j, m, c.p)] * (x[at(i, m, c.n)] - mean[m]);
      q += (y / scales[j]) * (y / scales[j]);
    }
    // Each y_j is a p-term sum of terms up to ~|x| ~ 3, divided by s >= 0.5: absolute error
    // about 2 p eps |x| / s per coordinate, so q within 8 p eps (1 + q) (|x| / s)^2.
    const double tolerance = 8.0 * c.p * kEpsilon * (1.0 + double(q)) * 36.0;
    EXPECT_NEAR(blocked[i], double(q), tolerance) << "observation " << i;
    if (c.p < kernels::kMinRotatedSolveVariables || c.p > kernels::kMaxReflectedVariables) {
      EXPECT_EQ(plain[i], blocked[i]) << "observation " << i;
    } else {
      EXPECT_NEAR(plain[i], blocked[i], 1e-12 * plain[i]) << "observation " << i;
    }
  }
  EXPECT_EQ(blocked[c.n - 1], blocked[2]);
}
INSTANTIATE_TEST_SUITE_P(Table, RotatedDistances, ::testing::ValuesIn(kDistanceCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zelvar
