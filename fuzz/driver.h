// The fuzz driver shared by the targets: one call per input, chosen and filled by its bytes.
//
// Byte 0 picks the entry point among those of the target's group. The scalars
// follow from the next bytes: sizes n, p, G from small palettes that include 0 and -1 or, for
// one input in four, together from a table of sizes on both sides of every size at which the
// kernels change path or block (driver.cpp, with at most ten iterations per fit), flags
// from {0, 1, 2, -1}, iteration limits from {1, 2, 3, 5, 20, 100, 0, -1, 2^31 - 1}, tolerances,
// thresholds and the noise density from palettes of ordinary and hostile values (NaN, +-inf,
// 0, -1, subnormals, 1e308), and lengths (nd, lwork, ldr, ...) relative to what the call
// needs. Then every array element takes one byte: an ordinary value of the argument's kind
// (data, positive variances, proportions, memberships) or, for the top 12 byte values, one of
// the hostile values; past the end of the input, ordinary values from a stream seeded by it.
// Labels for the agglomerations are numbered by first appearance unless a
// byte asks for arbitrary ones.
//
// fuzz_one() runs the call in a guarded Frame and aborts, with a description of the call, on a
// write outside the caller's arrays or a break of the rule (rule.h), except for the known-open
// rows of the rule's list.
#ifndef ZELVAR_FUZZ_DRIVER_H
#define ZELVAR_FUZZ_DRIVER_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace reliability {

/// 0, or aborts on a finding. `group` names the entry points' group (catalogue.h).
int fuzz_one(const std::uint8_t* data, std::size_t size, const char* group);
/// The finding of one input ("entry kind: what\n    call: ..."), or an empty string.
std::string examine(const std::uint8_t* data, std::size_t size, const char* group);
/// The call examine() made last (for a signal handler that reports a call ending the process).
const char* last_call();

}  // namespace reliability

#endif  // ZELVAR_FUZZ_DRIVER_H
