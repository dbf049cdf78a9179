// The last minimum of a sequence of costs: the selection rule of every scan in the
// agglomerations (the last of equal costs wins, NaN never does), as a lane kernel.
#ifndef ZELVAR_KERNELS_LAST_MINIMUM_H
#define ZELVAR_KERNELS_LAST_MINIMUM_H

#include <limits>

#include "frame/view.h"

namespace zelvar::kernels {

/// The last minimum of a sequence offered in order: the last position of the smallest non-NaN
/// value (`<=` after the first non-NaN value); position -1 while only NaN has been offered.
struct LastMinimum {
  double value = std::numeric_limits<double>::quiet_NaN();
  Index position = -1;
  void offer(Index at, double candidate) {
    if (position < 0 ? candidate == candidate : candidate <= value) {
      value = candidate;
      position = at;
    }
  }
};

/// The last minimum of values[0 .. count - 1], as LastMinimum would find offering them in order
/// (position -1 when every value is NaN). Found as the smallest non-NaN value, several lanes at
/// a time, then the last position holding a value equal to it (-0.0 and 0.0 count as equal, and
/// the value returned is that entry's own). Cost O(count).
LastMinimum last_minimum_of(const double* values, Index count) noexcept;

}  // namespace zelvar::kernels

#endif  // ZELVAR_KERNELS_LAST_MINIMUM_H
