// A test-only shared object that makes the library's host print reachable from R: loaded into
// R, its call must reach R's own intpr_ (whose output R's capture.output sees), not the
// standard-error fallback.
#include <array>

#include "frame/host.h"

extern "C" __attribute__((visibility("default"))) void zelvar_probe_report_(const int* value) {
  const std::array<int, 1> values = {*value};
  zelvar::host::report_integers("l .lt. n", values);
}

extern "C" __attribute__((visibility("default"))) void zelvar_probe_host_available_(int* flag) {
  *flag = zelvar::host::host_print_available() ? 1 : 0;
}
