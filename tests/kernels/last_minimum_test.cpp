// The lane-wise last minimum against its definition: the values offered one at a time.
#include "kernels/last_minimum.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace zelvar::kernels {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// On lengths around the lane width, with NaN, signed zeros, infinities and ties at every position.
TEST(LastMinimumOf, MatchesOfferingInOrder) {
  const double pool[] = {kNaN, 0.0, -0.0, 1.0, 2.0, -kInf, kInf, 1.0, -3.0};
  std::mt19937_64 engine(99);
  std::uniform_int_distribution<int> pick(0, 8);
  for (Index count = 0; count <= 40; ++count) {
    for (int trial = 0; trial < 50; ++trial) {
      std::vector<double> values(std::size_t(count) + 1);  // one past, never read
      for (double& v : values) v = pool[pick(engine)];
      if (trial % 5 == 0)  // rows of NaN alone
        for (double& v : values) v = kNaN;
      LastMinimum expected;
      for (Index q = 0; q < count; ++q) expected.offer(q, values[std::size_t(q)]);
      const LastMinimum found = last_minimum_of(values.data(), count);
      ASSERT_EQ(found.position, expected.position) << "count " << count << " trial " << trial;
      if (found.position >= 0) {
        ASSERT_TRUE(same_bits(found.value, expected.value));
      }
    }
  }
}

}  // namespace
}  // namespace zelvar::kernels
