// How many threads a run may use: the CPUs of the process's affinity mask.
#ifndef ZELVAR_RUN_THREADS_H
#define ZELVAR_RUN_THREADS_H

#include <sched.h>

#include <algorithm>
#include <thread>

namespace zelvar::run {

/// The CPUs this process may run on (sched_getaffinity), at least 1. A process pinned by
/// taskset, cgroups or a batch scheduler sees its share, not every core of the machine; when
/// the mask cannot be read, the machine's count.
inline int available_cpus() {
  // The mask is sized for the machine, not for CPU_SETSIZE, so machines beyond 1024 CPUs count.
  const int possible = std::max(1024, static_cast<int>(std::thread::hardware_concurrency()));
  cpu_set_t* mask = CPU_ALLOC(possible);
  if (mask != nullptr) {
    const std::size_t bytes = CPU_ALLOC_SIZE(possible);
    const int count = sched_getaffinity(0, bytes, mask) == 0 ? CPU_COUNT_S(bytes, mask) : 0;
    CPU_FREE(mask);
    if (count > 0) return count;
  }
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

/// Threads for a request of `requested` (0: every available CPU). More than the available CPUs
/// are allowed here: the result never depends on the count, and a caller may cap it.
inline int resolve_threads(int requested) { return requested > 0 ? requested : available_cpus(); }

}  // namespace zelvar::run

#endif  // ZELVAR_RUN_THREADS_H
