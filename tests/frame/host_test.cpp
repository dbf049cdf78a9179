// Without R in the process the host print falls back to standard error. (The R host test shows
// the other half: loaded into R, R's own intpr_ prints to R's console.)
#include "frame/host.h"

#include <gtest/gtest.h>

#include <array>

namespace zelvar {
namespace {

TEST(HostPrint, WithoutHostPrintsLabelAndIntegersOnStandardError) {
  ASSERT_FALSE(host::host_print_available());
  const std::array<int, 2> values = {42, -7};
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  host::report_integers("l .lt. n", values);
  const std::string error = ::testing::internal::GetCapturedStderr();
  const std::string output = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(error, "l .lt. n 42 -7\n");
  EXPECT_EQ(output, "");
}

}  // namespace
}  // namespace zelvar
