// The one call the library makes into its host: a diagnostic line of a label and integers.
//
// Inside R the host's own intpr_ prints it (to R's console). The library refers to intpr_
// weakly, so it links and runs without R too: when no intpr_ has been loaded, the line goes to
// standard error instead. Nothing is exported for this; the library only imports the symbol.
// Compiled into the R package (ZELVAR_HOST_R defined), the library only ever runs inside R,
// whose intpr_ is always there, and no standard-error fallback is compiled in: compiled code in
// an R package must not write to the process's streams.
#ifndef ZELVAR_FRAME_HOST_H
#define ZELVAR_FRAME_HOST_H

#include <span>
#include <string_view>

namespace zelvar::host {

/// Prints `label` followed by `values` through the host's intpr_, or on standard error when the
/// process has no intpr_. Not for numerical code paths: used for one diagnostic only.
void report_integers(std::string_view label, std::span<const int> values) noexcept;

/// True when the process supplies intpr_ (the library is loaded into R).
bool host_print_available() noexcept;

}  // namespace zelvar::host

#endif  // ZELVAR_FRAME_HOST_H
