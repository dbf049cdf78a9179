// The reliability rule and the known-open list (see rule.h).
#include "rule.h"

#include <cmath>
#include <cstring>
#include <iterator>

namespace reliability {
namespace {

constexpr double kBig = 1.7976931348623157e308;

// Known-open violations, one row per entry point and kind. Shrink as the faults are mended.
const KnownOpen kKnownOpen[] = {
    // p < 1 (and n or G < 1) reach a division by zero (SIGFPE) or hand BLAS a leading
    // dimension 0, whose argument check ends the process.
    {"mseei_", Open::SizesOutsideLimits, "p < 1 ends the process"},
    {"msvvi_", Open::SizesOutsideLimits, "p < 1 ends the process"},
    {"msevi_", Open::SizesOutsideLimits, "p < 1 ends the process"},
    {"meeei_", Open::SizesOutsideLimits, "p < 1 ends the process"},
    {"mevvi_", Open::SizesOutsideLimits, "p < 1 ends the process"},
    {"meevi_", Open::SizesOutsideLimits, "p < 1 ends the process"},
    {"emeei_", Open::SizesOutsideLimits, "p < 1 ends the process"},
    {"emvvi_", Open::SizesOutsideLimits, "p < 1 ends the process"},
    {"emevi_", Open::SizesOutsideLimits, "p < 1 ends the process"},
    {"deneei_", Open::SizesOutsideLimits, "p < 1 ends the process"},
    {"eseei_", Open::SizesOutsideLimits, "p < 1 ends the process"},
    {"denvvi_", Open::SizesOutsideLimits, "p < 1 ends the process"},
    {"esvvi_", Open::SizesOutsideLimits, "p < 1 ends the process"},
    {"denevi_", Open::SizesOutsideLimits, "p < 1 ends the process"},
    {"esevi_", Open::SizesOutsideLimits, "p < 1 ends the process"},
    {"denvei_", Open::SizesOutsideLimits, "p < 1 ends the process"},
    {"esvei_", Open::SizesOutsideLimits, "p < 1 ends the process"},
    {"msvei_", Open::SizesOutsideLimits, "p < 1 ends the process"},
    {"emvei_", Open::SizesOutsideLimits, "p < 1 ends the process"},
    {"mevei_", Open::SizesOutsideLimits, "p < 1 ends the process"},
    {"deneee_", Open::SizesOutsideLimits, "p < 1 ends the process"},
    {"eseee_", Open::SizesOutsideLimits, "p < 1 ends the process"},
    {"mseee_", Open::SizesOutsideLimits, "p < 1 ends the process"},
    {"emeee_", Open::SizesOutsideLimits, "p < 1 ends the process"},
    {"meeee_", Open::SizesOutsideLimits, "p < 1 ends the process"},
    {"denvvv_", Open::SizesOutsideLimits, "p < 1 ends the process"},
    {"esvvv_", Open::SizesOutsideLimits, "p < 1 ends the process"},
    {"msvvv_", Open::SizesOutsideLimits, "p < 1 ends the process"},
    {"emvvv_", Open::SizesOutsideLimits, "p < 1 ends the process"},
    {"mevvv_", Open::SizesOutsideLimits, "p < 1 ends the process"},
    {"mseii_", Open::SizesOutsideLimits, "p < 1 ends the process"},
    {"meeii_", Open::SizesOutsideLimits, "p < 1 ends the process"},
    {"mevii_", Open::SizesOutsideLimits, "p < 1 ends the process"},
    {"emeii_", Open::SizesOutsideLimits, "p < 1 ends the process"},
    {"emvii_", Open::SizesOutsideLimits, "p < 1 ends the process"},
    {"msvii_", Open::SizesOutsideLimits, "p < 1 ends the process"},
    {"meeev_", Open::SizesOutsideLimits, "p < 1 ends the process"},
    {"msvev_", Open::SizesOutsideLimits, "p < 1 ends the process"},
    {"mseev_", Open::SizesOutsideLimits, "p < 1 ends the process"},
    {"emeev_", Open::SizesOutsideLimits, "p < 1 ends the process"},
    {"mevev_", Open::SizesOutsideLimits, "p < 1 ends the process"},
    {"emvev_", Open::SizesOutsideLimits, "p < 1 ends the process"},
    {"shapeo_", Open::SizesOutsideLimits, "p = 0: dsyrk with leading dimension 0"},
    // A NaN or infinity in the data or parameters (or made from 1e308) reaches dgesvd, which
    // may then not return (reference LAPACK's bidiagonal QR iteration).
    {"mseev_", Open::OrdinaryArrays, "dgesvd on a NaN factor need not return"},
    {"emeev_", Open::OrdinaryArrays, "dgesvd on a NaN factor need not return"},
    {"meeev_", Open::OrdinaryArrays, "dgesvd on a NaN factor need not return"},
    {"msvev_", Open::OrdinaryArrays, "dgesvd on a NaN factor need not return"},
    {"emvev_", Open::OrdinaryArrays, "dgesvd on a NaN factor need not return"},
    {"mevev_", Open::OrdinaryArrays, "dgesvd on a NaN factor need not return"},
    // A NaN or infinite log-likelihood, parameter or membership reported as success: NaN or
    // infinite data, parameters, proportions or noise density; zero-total components; n, G < 1.
    {"den1e_", Open::NonFiniteSuccess, "non-finite result reported as success"},
    {"es1e_", Open::NonFiniteSuccess, "non-finite result reported as success"},
    {"em1e_", Open::NonFiniteSuccess, "non-finite result reported as success"},
    {"me1e_", Open::NonFiniteSuccess, "non-finite result reported as success"},
    {"den1v_", Open::NonFiniteSuccess, "non-finite result reported as success"},
    {"es1v_", Open::NonFiniteSuccess, "non-finite result reported as success"},
    {"em1v_", Open::NonFiniteSuccess, "non-finite result reported as success"},
    {"me1v_", Open::NonFiniteSuccess, "non-finite result reported as success"},
    {"deneii_", Open::NonFiniteSuccess, "non-finite result reported as success"},
    {"eseii_", Open::NonFiniteSuccess, "non-finite result reported as success"},
    {"emeii_", Open::NonFiniteSuccess, "non-finite result reported as success"},
    {"meeii_", Open::NonFiniteSuccess, "non-finite result reported as success"},
    {"denvii_", Open::NonFiniteSuccess, "non-finite result reported as success"},
    {"esvii_", Open::NonFiniteSuccess, "non-finite result reported as success"},
    {"emvii_", Open::NonFiniteSuccess, "non-finite result reported as success"},
    {"mevii_", Open::NonFiniteSuccess, "non-finite result reported as success"},
    {"deneei_", Open::NonFiniteSuccess, "non-finite result reported as success"},
    {"eseei_", Open::NonFiniteSuccess, "non-finite result reported as success"},
    {"emeei_", Open::NonFiniteSuccess, "non-finite result reported as success"},
    {"meeei_", Open::NonFiniteSuccess, "non-finite result reported as success"},
    {"denvvi_", Open::NonFiniteSuccess, "non-finite result reported as success"},
    {"esvvi_", Open::NonFiniteSuccess, "non-finite result reported as success"},
    {"emvvi_", Open::NonFiniteSuccess, "non-finite result reported as success"},
    {"mevvi_", Open::NonFiniteSuccess, "non-finite result reported as success"},
    {"denevi_", Open::NonFiniteSuccess, "non-finite result reported as success"},
    {"esevi_", Open::NonFiniteSuccess, "non-finite result reported as success"},
    {"emevi_", Open::NonFiniteSuccess, "non-finite result reported as success"},
    {"meevi_", Open::NonFiniteSuccess, "non-finite result reported as success"},
    {"denvei_", Open::NonFiniteSuccess, "non-finite result reported as success"},
    {"esvei_", Open::NonFiniteSuccess, "non-finite result reported as success"},
    {"emvei_", Open::NonFiniteSuccess, "non-finite result reported as success"},
    {"mevei_", Open::NonFiniteSuccess, "non-finite result reported as success"},
    {"deneee_", Open::NonFiniteSuccess, "non-finite result reported as success"},
    {"eseee_", Open::NonFiniteSuccess, "non-finite result reported as success"},
    {"emeee_", Open::NonFiniteSuccess, "non-finite result reported as success"},
    {"meeee_", Open::NonFiniteSuccess, "non-finite result reported as success"},
    {"denvvv_", Open::NonFiniteSuccess, "non-finite result reported as success"},
    {"esvvv_", Open::NonFiniteSuccess, "non-finite result reported as success"},
    {"emvvv_", Open::NonFiniteSuccess, "non-finite result reported as success"},
    {"mevvv_", Open::NonFiniteSuccess, "non-finite result reported as success"},
    {"deneev_", Open::NonFiniteSuccess, "non-finite result reported as success"},
    {"eseev_", Open::NonFiniteSuccess, "non-finite result reported as success"},
    {"emeev_", Open::NonFiniteSuccess, "non-finite result reported as success"},
    {"meeev_", Open::NonFiniteSuccess, "non-finite result reported as success"},
    {"denvev_", Open::NonFiniteSuccess, "non-finite result reported as success"},
    {"esvev_", Open::NonFiniteSuccess, "non-finite result reported as success"},
    {"emvev_", Open::NonFiniteSuccess, "non-finite result reported as success"},
    {"mevev_", Open::NonFiniteSuccess, "non-finite result reported as success"},
    {"mvn1d_", Open::NonFiniteSuccess, "non-finite loglik reported as success"},
    {"mvnxii_", Open::NonFiniteSuccess, "non-finite loglik reported as success"},
    {"mvnxxi_", Open::NonFiniteSuccess, "non-finite loglik reported as success"},
    {"mvnxxx_", Open::NonFiniteSuccess, "non-finite loglik reported as success"},
};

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
    for (std::size_t t = 0; t < frame.count(a); ++t)
      if (!std::isfinite(v[t])) return std::string(name) + "[" + std::to_string(t) + "]";
  }
  return "";
}

}  // namespace

const KnownOpen* known_open_begin() { return std::begin(kKnownOpen); }
const KnownOpen* known_open_end() { return std::end(kKnownOpen); }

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
    // EEE, VVV: the ratio comes back in both outcomes; work(1) = BIG marks a failed
    // factorization, which leaves eps alone.
    const int work = entry.index_of("work");
    if (after.count(work) > 0 && after.doubles(work)[0] == kBig) return "";
    if (!std::isfinite(value)) return "conditioning ratio not finite";
    const int z = entry.index_of("z");
    const Frame& b = before;
    bool z_written = false;
    for (std::size_t t = 0; t < after.count(z); ++t)
      if (std::memcmp(&after.doubles(z)[t], &b.doubles(z)[t], sizeof(double)) != 0)
        z_written = true;
    if (!z_written) return "";
    const std::string bad = first_non_finite(after);
    return bad.empty() ? "" : "log densities written with a non-finite value at " + bad;
  }
  if (is_failure_value(value)) return "";
  if (!std::isfinite(value)) return "success reported with a non-finite log-likelihood";
  const std::string bad = first_non_finite(after);
  return bad.empty() ? "" : "success reported with a non-finite value at " + bad;
}

}  // namespace reliability
