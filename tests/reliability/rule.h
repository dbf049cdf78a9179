// The reliability rule and the list of its known-open violations.
//
// The rule, for every den, es, em, me and mvn entry point: a return whose log-likelihood (or
// eps measure, or loglik) is not the failure value, BIG or -BIG, has a finite value there and
// finite parameters and memberships (mu, the variance parameters, pro, z). A call that writes
// nothing at all (a documented no-op, such as max_iter <= 0) is outside the rule. For the
// EEE and VVV den entry points, whose eps is the conditioning ratio in both outcomes, the
// ratio must be finite unless the factorization failed (work(1) = BIG). Every entry point, of
// any family, must leave the guard zones around the caller's arrays untouched.
//
// Known-open violations: faults found by the fuzzer or the hostile-values table and not yet
// mended. The harnesses tolerate exactly these and nothing else, so CI stays green while they
// are open and turns red on anything new. Each row names the entry point and the kind:
//   NonFiniteSuccess    a rule violation is tolerated (reported as known-open, not a failure)
//   SizesOutsideLimits  the fuzzer keeps n, p and G >= 1 for this entry point, because sizes
//                       outside its limits still read or write the caller's arrays or end the
//                       process
//   OrdinaryArrays      the fuzzer puts only ordinary values into this entry point's arrays
//                       (no NaN, infinity, 1e308 or subnormal), because a non-finite value
//                       reaches LAPACK's singular value decomposition, which need not return
// Mend a fault, delete its row; the table is empty today, and should stay so.
#ifndef ZELVAR_TESTS_RELIABILITY_RULE_H
#define ZELVAR_TESTS_RELIABILITY_RULE_H

#include <string>

#include "catalogue.h"

namespace reliability {

enum class Open { NonFiniteSuccess, SizesOutsideLimits, OrdinaryArrays };

struct KnownOpen {
  const char* entry;
  Open kind;
  const char* fault;
};

/// The rows of the known-open list (see rule.cpp).
const KnownOpen* known_open_begin();
const KnownOpen* known_open_end();
bool known_open(const char* entry, Open kind);

/// An empty string when `after` (the frame after its call; `before` a copy taken before it)
/// keeps the rule and its guards; else a description of the violation.
std::string guard_violation(const Frame& after);
std::string rule_violation(const Frame& before, const Frame& after);

/// Whether the call is one of the documented no-ops of the model entry points (entry_points.h):
/// em and me with max_iter <= 0 or n, p or G below 1; den and es with p or G below 1; ms with
/// n, p or G below 1 (no p for the univariate models). Such a call must write nothing.
bool documented_no_op(const Frame& before);
/// An empty string, or what a documented no-op wrote.
std::string no_op_violation(const Frame& before, const Frame& after);

/// Whether the entry point's family is under the rule (den, es, em, me, mvn).
bool under_rule(const EntryPoint& entry);

}  // namespace reliability

#endif  // ZELVAR_TESTS_RELIABILITY_RULE_H
