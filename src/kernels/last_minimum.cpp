#include "kernels/last_minimum.h"

#include <limits>

#include "kernels/lanes.h"

namespace zelvar::kernels {

ZELVAR_VECTOR_CLONES
LastMinimum last_minimum_of(const double* values, Index count) noexcept {
  using lanes::kLaneCount;
  constexpr double kInfinity = std::numeric_limits<double>::infinity();
  const Index whole = count - count % kLaneCount;
  // `v < smallest` is false for NaN, so NaN never enters; lanes that saw only NaN stay at
  // infinity, and an all-NaN input is told apart by the search below finding nothing.
  lanes::Lanes smallest_lanes = lanes::broadcast(kInfinity);
  for (Index q = 0; q < whole; q += kLaneCount) {
    const lanes::Lanes v = lanes::load(values + q);
    smallest_lanes = lanes::select(v < smallest_lanes, v, smallest_lanes);
  }
  double smallest = kInfinity;
  for (Index l = 0; l < kLaneCount; ++l) {
    if (smallest_lanes[l] < smallest) smallest = smallest_lanes[l];
  }
  for (Index q = whole; q < count; ++q) {
    if (values[q] < smallest) smallest = values[q];
  }
  LastMinimum found;
  for (Index q = count - 1; q >= 0; --q) {
    if (values[q] == smallest) {
      found.value = values[q];
      found.position = q;
      break;
    }
  }
  return found;
}

}  // namespace zelvar::kernels
