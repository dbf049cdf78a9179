// The one EM/ME ascent check of every model's tests.
//
// With exact M-steps (closed-form maximizers, or VEI's block-coordinate inner passes from the
// warm start) and proportions in the constrained family, the log-likelihood of successive
// E-steps does not fall: each M-step cannot lower the expected complete-data log-likelihood,
// and by Jensen's inequality the observed log-likelihood follows. Only rounding can lower it.
#ifndef ZELVAR_TESTS_SUPPORT_ASCENT_H
#define ZELVAR_TESTS_SUPPORT_ASCENT_H

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

namespace zelvar::testing {

/// Calls next(t) for t = 1 .. steps; it runs the fit one E-step further (a fresh call with
/// max_iter = t, or one more one-iteration call continuing from the last one's estimates) and
/// returns the log-likelihood that the fit reports for its t-th E-step, or nullopt when the fit
/// converged exactly before it (the sequence then ends). Checks that every value is finite and
/// below BIG, that none falls below the previous one by more than `slack` times its magnitude
/// (the rounding of a sum of n log terms), and that at least `rises` steps rise by more than
/// 1e-9 relative, so that the data needed several iterations and the check was not vacuous.
template <class Next>
void expect_log_likelihood_ascent(int steps, double slack, Next next, int rises = 3) {
  double previous = -std::numeric_limits<double>::max();
  int risen = 0;
  for (int t = 1; t <= steps; ++t) {
    const std::optional<double> value = next(t);
    if (!value) break;
    ASSERT_TRUE(std::isfinite(*value) && std::abs(*value) < std::numeric_limits<double>::max())
        << "E-step " << t << ": " << *value;
    EXPECT_GE(*value, previous - slack * std::abs(*value)) << "E-step " << t;
    if (t > 1 && *value > previous + 1e-9 * std::abs(*value)) ++risen;
    previous = *value;
  }
  EXPECT_GE(risen, rises) << "the data should need several iterations";
}

}  // namespace zelvar::testing

#endif  // ZELVAR_TESTS_SUPPORT_ASCENT_H
