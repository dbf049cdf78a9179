// Hostile values over every em and me entry point: each case of the table changes a valid call
// in one way (degenerate data, a component with no members, sizes at their limits, zero
// proportions, non-finite data, parameters or controls, a huge iteration limit with tol 0),
// with and without a noise component, and the call must keep the rule (rule.h) and write only
// inside the caller's arrays. Violations of entry points on the known-open list are counted and
// listed, not failed; any other violation fails.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <utility>

#include "catalogue.h"
#include "rule.h"
#include "valid_source.h"

namespace reliability {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kBig = std::numeric_limits<double>::max();  // the failure value of eps

void set_all(Frame& f, const char* name, double value) {
  const int a = f.entry().index_of(name);
  if (a < 0) return;
  for (std::size_t t = 0; t < f.count(a); ++t) f.doubles(a)[t] = value;
}
void set_first(Frame& f, const char* name, double value) {
  const int a = f.entry().index_of(name);
  if (a >= 0 && f.count(a) > 0) f.doubles(a)[0] = value;
}
/// x(i, .) := x(source, .) for the rows `pick` selects.
void copy_rows(Frame& f, const std::function<int(int)>& source_of) {
  const int a = f.entry().index_of("x");
  const int n = int(f.scalar_value("n"));
  const std::size_t columns = f.count(a) / std::size_t(n);
  for (int i = 0; i < n; ++i)
    for (std::size_t j = 0; j < columns; ++j)
      f.doubles(a)[std::size_t(i) + j * std::size_t(n)] =
          f.doubles(a)[std::size_t(source_of(i)) + j * std::size_t(n)];
}
/// Column 1 (the second component) of z gets no membership; its share goes to column 0.
void empty_second_component(Frame& f) {
  const int a = f.entry().index_of("z");
  const std::size_t n = std::size_t(f.scalar_value("n"));
  for (std::size_t i = 0; i < n; ++i) {
    f.doubles(a)[i] += f.doubles(a)[i + n];
    f.doubles(a)[i + n] = 0.0;
  }
}
/// The second component's mean far away from every observation (em: it gets no members).
void far_second_mean(Frame& f) {
  const int a = f.entry().index_of("mu");
  const std::size_t p = f.count(a) / std::size_t(f.scalar_value("G"));
  for (std::size_t j = 0; j < p; ++j) f.doubles(a)[p + j] = 1e6;
}

struct Case {
  const char* name;
  Shape shape;
  std::function<void(Frame&)> change;  // applied to the valid frame; may be empty
  bool em_only = false, me_only = false;
};

std::vector<Case> cases() {
  const Shape base{16, 3, 2};
  const auto none = [](Frame&) {};
  return {
      {"valid", base, none},
      {"constant_column", base,
       [](Frame& f) {
         const int a = f.entry().index_of("x");
         const std::size_t n = std::size_t(f.scalar_value("n"));
         for (std::size_t i = 0; i < n; ++i) f.doubles(a)[i] = 2.5;
       }},
      {"identical_observations", base, [](Frame& f) { copy_rows(f, [](int) { return 0; }); }},
      {"duplicated_observations", base,
       [](Frame& f) { copy_rows(f, [](int i) { return i % 8; }); }},
      {"zero_total_component", base, empty_second_component, false, true},
      {"far_component", base, far_second_mean, true, false},
      {"n_below_p", {2, 4, 2}, none},
      {"G_above_n", {3, 2, 5}, none},
      {"one_observation", {1, 2, 1}, none},
      {"one_observation_two_components", {1, 2, 2}, none},
      {"zero_proportions", base, [](Frame& f) { set_all(f, "pro", 0.0); }, true, false},
      {"zero_memberships", base, [](Frame& f) { set_all(f, "z", 0.0); }, false, true},
      {"nan_data", base, [](Frame& f) { set_first(f, "x", kNaN); }},
      {"infinite_data", base, [](Frame& f) { set_first(f, "x", kInf); }},
      {"huge_data", base, [](Frame& f) { set_first(f, "x", 1e308); }},
      {"nan_mean", base, [](Frame& f) { set_first(f, "mu", kNaN); }, true, false},
      {"infinite_mean", base, [](Frame& f) { set_first(f, "mu", kInf); }, true, false},
      {"nan_variance", base,
       [](Frame& f) {
         for (const char* v : {"sigsq", "scale", "chol"}) set_first(f, v, kNaN);
       },
       true, false},
      {"zero_variance", base,
       [](Frame& f) {
         for (const char* v : {"sigsq", "scale", "chol"}) set_first(f, v, 0.0);
       },
       true, false},
      {"negative_variance", base,
       [](Frame& f) {
         for (const char* v : {"sigsq", "scale"}) set_first(f, v, -1.0);
       },
       true, false},
      {"nan_proportion", base, [](Frame& f) { set_first(f, "pro", kNaN); }, true, false},
      {"nan_membership", base, [](Frame& f) { set_first(f, "z", kNaN); }, false, true},
      {"nan_tol", {16, 3, 2, 0, 0, 50, kNaN}, none},
      {"nan_eps", {16, 3, 2, 0, 0, 50, 1e-6, kNaN}, none},
      {"infinite_eps", {16, 3, 2, 0, 0, 50, 1e-6, kInf}, none},
      {"huge_limit_tol_0", {16, 3, 2, 0, 0, INT_MAX, 0.0}, none},
  };
}

TEST(HostileValues, EveryFitKeepsTheRule) {
  std::map<std::string, int> known;  // entry point -> tolerated violations
  int calls = 0;
  for (const EntryPoint& entry : catalogue()) {
    if (entry.family != Family::Em && entry.family != Family::Me) continue;
    for (const Case& c : cases()) {
      if ((c.em_only && entry.family != Family::Em) || (c.me_only && entry.family != Family::Me))
        continue;
      for (const double noise : {0.0, 0.02}) {
        Shape shape = c.shape;
        shape.noise_density = noise;
        Frame frame = valid_frame(entry, shape);
        c.change(frame);
        const Frame before(frame);
        frame.call();
        ++calls;
        const std::string call =
            std::string(c.name) + (noise > 0 ? " (noise): " : ": ") + before.describe();
        EXPECT_EQ(guard_violation(frame), "") << call;
        const std::string violation = rule_violation(before, frame);
        if (violation.empty()) continue;
        if (known_open(entry.name, Open::NonFiniteSuccess)) {
          ++known[entry.name];
        } else {
          ADD_FAILURE() << violation << "\n  " << call;
        }
      }
    }
  }
  EXPECT_GT(calls, 0);
  for (const auto& [name, count] : known)
    std::printf("known open: %s keeps %d violations of the rule\n", name.c_str(), count);
}

// A den or es call with a non-finite mean, variance parameter (sigsq, scale, shape, orientation or
// factor) or proportion reports its failure in eps whatever the normalization or the density
// formula makes of that value: BIG, or for deneee_ and denvvv_, whose eps is the conditioning
// ratio, the ratio 0 that no threshold passes. z keeps what the call computed: for a NaN
// proportion the memberships are those of the same call with that proportion 0 (a component the
// normalization leaves out either way), and for a den call with a non-finite mean of the last
// component the other components' log densities are those of the valid call.
TEST(HostileValues, NonFiniteParametersFailDensitiesAndESteps) {
  struct Poison {
    const char* name;
    const char* argument;  // the first entry of this argument (or of the last component's mean)
    double value;
  };
  const Poison poisons[] = {
      {"nan_mean", "mu", kNaN},
      {"infinite_mean", "mu", kInf},
      {"minus_infinite_mean", "mu", -kInf},
      {"nan_sigsq", "sigsq", kNaN},
      {"infinite_sigsq", "sigsq", kInf},
      {"nan_scale", "scale", kNaN},
      {"infinite_scale", "scale", kInf},
      {"nan_shape", "shape", kNaN},
      {"infinite_shape", "shape", kInf},
      {"nan_orientation", "orient", kNaN},
      {"infinite_orientation", "orient", kInf},
      {"nan_factor", "chol", kNaN},
      {"infinite_factor", "chol", kInf},
      {"nan_proportion", "pro", kNaN},
      {"infinite_proportion", "pro", kInf},
  };
  int calls = 0;
  for (const EntryPoint& entry : catalogue()) {
    if (entry.family != Family::Den && entry.family != Family::Es) continue;
    const bool ratio = std::string(entry.name) == "deneee_" || std::string(entry.name) == "denvvv_";
    for (const Poison& poison : poisons) {
      const int a = entry.index_of(poison.argument);
      if (a < 0) continue;
      for (const double noise : {0.0, 0.02}) {
        if (noise > 0 && entry.family != Family::Es) continue;
        Shape shape{16, 3, 2};
        shape.noise_density = noise;
        const Frame valid = valid_frame(entry, shape);
        Frame frame(valid);
        // The mean of the last component, so that its column of z stands apart; the first
        // entry of every other argument.
        const std::size_t at = std::string(poison.argument) == "mu" ? frame.count(a) - 1 : 0;
        frame.doubles(a)[at] = poison.value;
        Frame reference(valid);
        reference.call();
        Frame switched_off(valid);
        switched_off.doubles(a)[at] = 0.0;
        switched_off.call();
        frame.call();
        ++calls;
        const std::string call = std::string(poison.name) + (noise > 0 ? " (noise): " : ": ") +
                                 entry.name + " " + valid.describe();
        const double eps = frame.doubles(entry.index_of("eps"))[0];
        EXPECT_EQ(eps, ratio ? 0.0 : kBig) << call;
        EXPECT_EQ(guard_violation(frame), "") << call;
        const int z = entry.index_of("z");
        const std::size_t n = std::size_t(frame.scalar_value("n"));
        if (std::string(poison.name) == "nan_proportion") {
          for (std::size_t t = 0; t < frame.count(z); ++t)
            ASSERT_EQ(frame.doubles(z)[t], switched_off.doubles(z)[t]) << call << " z[" << t << "]";
        }
        if (entry.family == Family::Den && at > 0) {
          for (std::size_t t = 0; t + n < frame.count(z); ++t)
            ASSERT_EQ(frame.doubles(z)[t], reference.doubles(z)[t]) << call << " z[" << t << "]";
        }
      }
    }
  }
  EXPECT_GT(calls, 24 * 3);
}

// Every entry point of a group (one fuzz target's) at sizes on both sides of the kernels'
// thresholds (kernels/tuning.h): p at the 64 blocked and the 256 wide variables (n below and
// above p), G at the 32 of a component batch and the pooled factor, with the noise column at the
// 64 stored log proportions, and n around the 128 slots of a VVV block and the 512 rows of a
// column chunk; valid data, a NaN and identical observations, with and without a noise
// component. At most five iterations per fit, two at 256 variables and more: the sizes are the
// point, and a wide fit is slow per iteration.
class WideShapes : public ::testing::TestWithParam<const char*> {};
TEST_P(WideShapes, EveryEntryPointKeepsTheRule) {
  const char* group = GetParam();
  struct Wide {
    const char* name;
    Shape shape;
    const char* skip_group = "";  // n of 513 is no threshold of the agglomerations, only slow
  };
  const Wide wides[] = {
      {"p64", {70, 64, 2, 0, 0, 5}},
      {"p65", {70, 65, 2, 0, 0, 5}},
      {"p65_n8", {8, 65, 2, 0, 0, 5}},
      {"p256", {6, 256, 1, 0, 0, 2}},
      {"p257", {6, 257, 2, 0, 0, 2}},
      {"G32", {40, 2, 32, 0, 0, 5}},
      {"G33", {40, 2, 33, 0, 0, 5}},
      {"G63", {70, 2, 63, 0, 0, 5}},
      {"G64", {70, 2, 64, 0, 0, 5}},
      {"p65_G33", {40, 65, 33, 0, 0, 5}},
      {"n128", {128, 3, 2, 0, 0, 5}},
      {"n129", {129, 3, 2, 0, 0, 5}},
      {"n513_G4", {513, 8, 4, 0, 0, 5}, "agglomeration"},
  };
  const std::pair<const char*, std::function<void(Frame&)>> changes[] = {
      {"valid", [](Frame&) {}},
      {"nan_data", [](Frame& f) { set_first(f, "x", kNaN); }},
      {"identical_observations", [](Frame& f) { copy_rows(f, [](int) { return 0; }); }},
  };
  int calls = 0;
  std::map<std::string, int> known;
  for (const EntryPoint& entry : catalogue()) {
    if (std::strcmp(entry.group, group) != 0) continue;
    const bool fit = entry.family == Family::Em || entry.family == Family::Me;
    for (const Wide& wide : wides) {
      if (std::strcmp(group, wide.skip_group) == 0) continue;
      for (const auto& [change_name, change] : changes) {
        for (const double noise : {0.0, 0.02}) {
          if (noise > 0 && entry.index_of("noise_density") < 0) continue;
          Shape shape = wide.shape;
          shape.noise_density = noise;
          Frame frame = valid_frame(entry, shape);
          if (entry.index_of("x") >= 0 && entry.index_of("n") >= 0) change(frame);
          const Frame before(frame);
          frame.call();
          ++calls;
          const std::string call = std::string(wide.name) + ", " + change_name +
                                   (noise > 0 ? " (noise): " : ": ") + before.describe();
          EXPECT_EQ(guard_violation(frame), "") << call;
          const std::string violation = rule_violation(before, frame);
          if (violation.empty()) continue;
          if (fit && known_open(entry.name, Open::NonFiniteSuccess)) {
            ++known[entry.name];
          } else {
            ADD_FAILURE() << violation << "\n  " << call;
          }
        }
      }
    }
  }
  EXPECT_GT(calls, 0);
  std::printf("wide shapes: %s, %d calls\n", group, calls);
  for (const auto& [name, count] : known)
    std::printf("known open: %s keeps %d violations of the rule\n", name.c_str(), count);
}
INSTANTIATE_TEST_SUITE_P(Groups, WideShapes,
                         ::testing::Values("univariate", "spherical", "diagonal", "ellipsoidal",
                                           "orientation", "kernels", "agglomeration", "utilities"),
                         [](const auto& info) { return std::string(info.param); });

TEST(HostileValues, CallsOutsideTheSizeLimitsWriteNothing) {
  // n, p or G of 0 and -1, and max_iter 0 or -1 for the fits: documented no-ops (entry_points.h),
  // so every argument keeps its bytes.
  const Shape shapes[] = {{0, 3, 2}, {-1, 3, 2}, {8, 0, 2},          {8, -1, 2},
                          {8, 3, 0}, {8, 3, -1}, {8, 3, 2, 0, 0, 0}, {8, 3, 2, 0.02, 1, -1}};
  int no_ops = 0;
  for (const EntryPoint& entry : catalogue()) {
    for (const Shape& shape : shapes) {
      Frame frame = valid_frame(entry, shape);
      if (!documented_no_op(frame)) continue;
      const Frame before(frame);
      frame.call();
      ++no_ops;
      EXPECT_EQ(no_op_violation(before, frame), "") << before.describe();
      EXPECT_EQ(guard_violation(frame), "") << before.describe();
    }
  }
  EXPECT_GT(no_ops, 50 * 4);
}

}  // namespace
}  // namespace reliability
