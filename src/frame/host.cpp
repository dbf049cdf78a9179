#include "frame/host.h"

#ifndef ZELVAR_HOST_R
#include <cstdio>
#endif

#include "frame/blas.h"
#include "frame/entry_points.h"

// A weak reference: resolved to the host's intpr_ when the process has one (R exports it from
// libR), null otherwise. The library never defines intpr_ itself, so the host's is the one that
// runs.
#pragma weak intpr_

namespace zelvar::host {

bool host_print_available() noexcept { return &intpr_ != nullptr; }

void report_integers(std::string_view label, std::span<const int> values) noexcept {
  const int label_length = blas::to_int(static_cast<Index>(label.size()));
  const int count = blas::to_int(static_cast<Index>(values.size()));
  if (host_print_available()) {
    intpr_(label.data(), &label_length, values.data(), &count, label.size());
    return;
  }
#ifndef ZELVAR_HOST_R
  std::fprintf(stderr, "%.*s", label_length, label.data());
  for (const int value : values) std::fprintf(stderr, " %d", value);
  std::fputc('\n', stderr);
#endif
}

}  // namespace zelvar::host
