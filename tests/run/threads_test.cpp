// The run layer's thread count: 0 means the CPUs of the affinity mask, not of the machine.
#include "run/threads.h"

#include <gtest/gtest.h>
#include <sched.h>

namespace zelvar::run {
namespace {

TEST(Threads, ZeroMeansTheCpusOfTheAffinityMask) {
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  if (CPU_COUNT(&saved) < 2) GTEST_SKIP() << "one CPU in the mask";
  // Pin this thread to the first two CPUs of its mask, as taskset -c would.
  cpu_set_t two;
  CPU_ZERO(&two);
  for (int cpu = 0, kept = 0; cpu < CPU_SETSIZE && kept < 2; ++cpu) {
    if (!CPU_ISSET(cpu, &saved)) continue;
    CPU_SET(cpu, &two);
    ++kept;
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof two, &two), 0);
  const int available = available_cpus(), zero = resolve_threads(0), five = resolve_threads(5);
  ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
  EXPECT_EQ(available, 2);
  EXPECT_EQ(zero, 2);
  EXPECT_EQ(five, 5);  // the run layer runs what it is asked for; the program caps it
  EXPECT_EQ(available_cpus(), CPU_COUNT(&saved));
}

}  // namespace
}  // namespace zelvar::run
