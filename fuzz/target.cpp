// A libFuzzer target for one group of entry points; the group is fixed when it is built
// (ZELVAR_FUZZ_GROUP), one target per group.
#include <cstddef>
#include <cstdint>

#include "driver.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return reliability::fuzz_one(data, size, ZELVAR_FUZZ_GROUP);
}
