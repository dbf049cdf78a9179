// Every agglomeration (hcvii_, hc1v_, hcvvv_, hceee_, hceii_, hc1e_) on hostile values (NaN,
// infinities, 1e308, all zeros, alpha or beta of 0, negative or NaN): whatever the costs become,
// the call stays inside its arrays (exact lengths, so AddressSanitizer sees any stray access) and
// reports a valid hierarchy: every merge joins two labels a < b that are current groups, after
// which b is gone. A stale union kept for the wrong pair, or a chain followed past its end, breaks
// this.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "agglomeration/agglomerate.h"
#include "agglomeration/spherical.h"
#include "frame/entry_points.h"

namespace zelvar::agglomeration {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Merge m joins labels a < b, both current; b is absorbed.
bool valid_hierarchy(int groups, const std::vector<int>& smaller, const std::vector<int>& larger) {
  std::vector<bool> alive(static_cast<std::size_t>(groups) + 1, true);
  for (std::size_t m = 0; m < smaller.size(); ++m) {
    const int a = smaller[m], b = larger[m];
    if (a < 1 || b > groups || a >= b || !alive[std::size_t(a)] || !alive[std::size_t(b)])
      return false;
    alive[std::size_t(b)] = false;
  }
  return true;
}

enum class Values { NaNs, Infinities, Huge, Zeros, Mixed };
struct HostileCase {
  const char* name;
  Values values;
  double alpha, beta;
};
const HostileCase kCases[] = {
    {"nan", Values::NaNs, 1.0, 1.0},         {"infinities", Values::Infinities, 1.0, 1.0},
    {"huge", Values::Huge, 1.0, 1.0},        {"zeros", Values::Zeros, 1.0, 1.0},
    {"mixed", Values::Mixed, 0.5, 2.0},      {"zero_beta", Values::Mixed, 1.0, 0.0},
    {"nan_beta", Values::Mixed, 1.0, kNaN},  {"negative_beta", Values::Mixed, 1.0, -1.0},
    {"nan_alpha", Values::Mixed, kNaN, 1.0}, {"infinite_alpha", Values::Mixed, kInf, 1.0},
};
void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

std::vector<double> hostile_data(Values values, int n, int p, std::uint64_t seed) {
  std::mt19937_64 engine(seed);
  std::uniform_int_distribution<int> pick(0, 9);
  std::vector<double> x(std::size_t(n * p));
  for (double& v : x) {
    const int k = pick(engine);
    switch (values) {
      case Values::NaNs:
        v = k < 3 ? kNaN : double(k);
        break;
      case Values::Infinities:
        v = k < 2 ? kInf : k < 4 ? -kInf : double(k);
        break;
      case Values::Huge:
        v = k < 5 ? 1e308 : -1e308;
        break;
      case Values::Zeros:
        v = 0.0;
        break;
      case Values::Mixed:
        v = k == 0 ? kNaN : k == 1 ? kInf : k == 2 ? 1e308 : double(k);
        break;
    }
  }
  return x;
}

class Hostile : public ::testing::TestWithParam<HostileCase> {};
TEST_P(Hostile, EveryRoutineReportsAValidHierarchy) {
  const HostileCase& c = GetParam();
  for (std::uint64_t seed = 1; seed <= 4; ++seed) {
    for (const bool partition : {false, true}) {
      SCOPED_TRACE("seed " + std::to_string(seed) + (partition ? " partition" : ""));
      const int n = 17, p = 3;
      std::vector<int> labels(static_cast<std::size_t>(n));
      int ng = 0;
      for (int k = 0; k < n; ++k) {
        const bool open = !partition || k == 0 || k % 3 != 2;
        labels[std::size_t(k)] = open ? ++ng : 1 + (k * 7 % ng);
      }
      const int ns = ng - 1;
      const int nd = int(spherical::univariate_length(ng, ns));
      for (int routine = 0; routine < 6; ++routine) {
        SCOPED_TRACE("routine " + std::to_string(routine));
        const bool univariate = routine == 1 || routine == 5;
        const int columns = univariate ? 1 : routine == 2 ? p + 1 : p;
        const int variables = univariate ? 1 : p;
        std::vector<double> x = hostile_data(c.values, n, columns, seed);
        std::vector<int> ic = labels;
        std::vector<double> d(static_cast<std::size_t>(nd)), v(static_cast<std::size_t>(p)),
            u(static_cast<std::size_t>(p * p)), w = u, r = u;
        std::vector<int> ia(static_cast<std::size_t>(ns)), ib = ia;
        double alpha = c.alpha;
        std::vector<int> smaller, larger;
        if (routine == 0) {
          hcvii_(x.data(), &n, &variables, ic.data(), &ng, &ns, &alpha, v.data(), &nd, d.data());
        } else if (routine == 1) {
          hc1v_(x.data(), &n, ic.data(), &ng, &ns, &alpha, &nd, d.data());
        } else if (routine == 2) {
          hcvvv_(x.data(), &n, &variables, ic.data(), &ng, &ns, &alpha, &c.beta, v.data(), u.data(),
                 w.data(), r.data(), &nd, d.data());
        } else if (routine == 3) {
          hceee_(x.data(), &n, &variables, ic.data(), &ng, &ns, ia.data(), ib.data(), v.data(),
                 u.data(), w.data(), r.data());
        } else if (routine == 4) {
          hceii_(x.data(), &n, &variables, ic.data(), &ng, &ns, v.data(), &nd, d.data());
        } else {
          hc1e_(x.data(), &n, ic.data(), &ng, &ns, &nd, d.data());
        }
        for (int m = 0; m < ns; ++m) {
          if (routine == 3) {
            smaller.push_back(int(x[std::size_t(m + 1 + 2 * n)]));
            larger.push_back(ib[std::size_t(m)]);
          } else {
            smaller.push_back(int(x[std::size_t(m)]));
            larger.push_back(univariate ? ic[std::size_t(m)] : int(x[std::size_t(m + n)]));
          }
        }
        EXPECT_TRUE(valid_hierarchy(ng, smaller, larger));
      }
    }
  }
}
INSTANTIATE_TEST_SUITE_P(Table, Hostile, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zelvar::agglomeration

namespace zelvar::agglomeration {
namespace {

// The NaN rule of the selection under the likelihood criteria: observations 1 and 3 identical,
// observation 2 NaN. The first merge joins the identical pair (labels 1 and 3); from then on the
// NaN cost of the pair of slots (0, 1) at d(1) selects that pair whatever follows, the union
// takes the NaN observation in, and every later merge is of the union (label 1) at a NaN cost.
TEST(HostileSelection, ANaNCostAtTheFirstEntryKeepsSelectingItsPair) {
  for (int routine = 0; routine < 2; ++routine) {
    SCOPED_TRACE(routine == 0 ? "hcvii_" : "hcvvv_");
    const int n = 6, p = 2, ng = 6, ns = 5, nd = 15, columns = routine == 0 ? p : p + 1;
    std::vector<double> x(std::size_t(n * columns), 0.0);
    const double first[] = {1.0, kNaN, 1.0, 9.0, -7.0, 4.0},
                 second[] = {2.0, kNaN, 2.0, 3.0, 8.0, -5.0};
    for (int k = 0; k < n; ++k) {
      x[std::size_t(k)] = first[k];
      x[std::size_t(k + n)] = second[k];
    }
    std::vector<int> ic = {1, 2, 3, 4, 5, 6};
    std::vector<double> d(nd), v(p), u(p * p), w(p * p), r(p * p);
    double alpha = 1.0;
    const double beta = 1.0;
    if (routine == 0) {
      hcvii_(x.data(), &n, &p, ic.data(), &ng, &ns, &alpha, v.data(), &nd, d.data());
    } else {
      hcvvv_(x.data(), &n, &p, ic.data(), &ng, &ns, &alpha, &beta, v.data(), u.data(), w.data(),
             r.data(), &nd, d.data());
    }
    EXPECT_EQ(x[0], 1.0);
    EXPECT_EQ(x[n], 3.0);
    EXPECT_TRUE(std::isfinite(d[0]));
    for (int m = 1; m < ns; ++m) {
      EXPECT_EQ(x[std::size_t(m)], 1.0) << "merge " << m + 1;
      EXPECT_TRUE(std::isnan(d[std::size_t(m)])) << "merge " << m + 1;
    }
  }
}

}  // namespace
}  // namespace zelvar::agglomeration
