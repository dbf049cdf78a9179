// The reliability rule and the known-open list (see rule.h).
#include "rule.h"

#include <array>
#include <cmath>
#include <cstring>
#include <iterator>

namespace reliability {
namespace {

constexpr double kBig = 1.7976931348623157e308;

// Known-open violations, one row per entry point and kind. Shrink as the faults are mended.
// Every entry point keeps the rule today, so the list is empty; a std::array (unlike a built-in
// array) may have no element. A new row raises the count by one.
constexpr std::array<KnownOpen, 0> kKnownOpen{};

bool is_failure_value(double v) { return v == kBig || v == -kBig; }

// Arrays that must be finite on a successful return: what the call produces. The den and es
// entry points read their parameters, so only their z is theirs.
const char* const kFitOutputs[] = {"mu", "sigsq", "scale", "shape", "chol", "orient", "pro", "z"};
const char* const kStepOutputs[] = {"z"};

std::string first_non_finite(const Frame& frame) {
  const EntryPoint& entry = frame.entry();
  const bool step = entry.family == Family::Den || entry.family == Family::Es;
  const char* const* begin = step ? std::begin(kStepOutputs) : std::begin(kFitOutputs);
  const char* const* end = step ? std::end(kStepOutputs) : std::end(kFitOutputs);
  for (const char* const* it = begin; it != end; ++it) {
    const char* name = *it;
    const int a = entry.index_of(name);
    if (a < 0) continue;
    const double* v = frame.doubles(a);
    // Of a triangular factor only the upper triangle is a result; below it the caller's
    // values may stay as they were.
    const bool factor = std::strcmp(name, "chol") == 0;
    const std::size_t p = std::size_t(frame.scalar_value("p") > 0 ? frame.scalar_value("p") : 1);
    for (std::size_t t = 0; t < frame.count(a); ++t) {
      if (factor && t % p > (t / p) % p) continue;
      if (!std::isfinite(v[t])) return std::string(name) + "[" + std::to_string(t) + "]";
    }
  }
  return "";
}

}  // namespace

const KnownOpen* known_open_begin() { return kKnownOpen.data(); }
const KnownOpen* known_open_end() { return kKnownOpen.data() + kKnownOpen.size(); }

bool known_open(const char* entry, Open kind) {
  for (const KnownOpen& row : kKnownOpen)
    if (row.kind == kind && std::strcmp(row.entry, entry) == 0) return true;
  return false;
}

bool under_rule(const EntryPoint& entry) {
  switch (entry.family) {
    case Family::Den:
    case Family::Es:
    case Family::Em:
    case Family::Me:
    case Family::Mvn:
      return true;
    default:
      return false;
  }
}

bool documented_no_op(const Frame& before) {
  const EntryPoint& entry = before.entry();
  const Family family = entry.family;
  if (family != Family::Den && family != Family::Es && family != Family::Ms &&
      family != Family::Em && family != Family::Me)
    return false;
  const bool fit = family == Family::Em || family == Family::Me;
  const int max_iter = entry.index_of("max_iter");
  if (fit && max_iter >= 0 && before.ints(max_iter)[0] <= 0) return true;
  const bool has_p = entry.index_of("p") >= 0;
  if (has_p && before.scalar_value("p") < 1) return true;
  if (before.scalar_value("G") < 1) return true;
  return (fit || family == Family::Ms) && before.scalar_value("n") < 1;
}

std::string no_op_violation(const Frame& before, const Frame& after) {
  if (!documented_no_op(before) || after.unchanged_since(before)) return "";
  return "a call outside the size limits (or with max_iter <= 0) wrote to its arguments";
}

std::string guard_violation(const Frame& after) {
  const std::vector<std::string> damaged = after.damaged_guards();
  if (damaged.empty()) return "";
  std::string text = "write outside the caller's array(s):";
  for (const std::string& name : damaged) text += " " + name;
  return text;
}

std::string rule_violation(const Frame& before, const Frame& after) {
  const EntryPoint& entry = after.entry();
  if (!under_rule(entry) || after.unchanged_since(before)) return "";
  const int slot = entry.index_of(entry.family == Family::Mvn ? "loglik" : "eps");
  const double value = after.doubles(slot)[0];
  const int factored = entry.index_of("factored");
  if (entry.family == Family::Den && factored >= 0) {
    // EEE, VVV: the ratio comes back in both outcomes and the caller compares it with its
    // threshold: success is a ratio above sqrt(max(eps, 0)). work(1) = BIG marks a failed
    // factorization, which leaves eps alone.
    const int work = entry.index_of("work");
    if (after.count(work) > 0 && after.doubles(work)[0] == kBig) return "";
    if (!std::isfinite(value)) return "conditioning ratio not finite";
    const double threshold_in = before.doubles(slot)[0];
    if (!(value > std::sqrt(threshold_in > 0 ? threshold_in : 0.0))) return "";
    const std::string bad = first_non_finite(after);
    return bad.empty() ? "" : "log densities written with a non-finite value at " + bad;
  }
  if (is_failure_value(value)) return "";
  if (!std::isfinite(value)) return "success reported with a non-finite log-likelihood";
  const std::string bad = first_non_finite(after);
  return bad.empty() ? "" : "success reported with a non-finite value at " + bad;
}

}  // namespace reliability
