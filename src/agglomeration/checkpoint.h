// Stopping an agglomeration between two merges: a caller's hook, asked after a merge once the
// merges since it was last asked have rewritten about kCostsPerCheck triangle entries (pair
// costs, or candidate evaluations), so that the time between two calls is about the same at
// every size: a few thousand merges at a few hundred groups, every merge at a million. Asking
// reads nothing the agglomeration computes, so the merges up to a stop are those of a run
// without a hook, bit for bit; after a stop the caller's arrays hold no result.
#ifndef ZELVAR_AGGLOMERATION_CHECKPOINT_H
#define ZELVAR_AGGLOMERATION_CHECKPOINT_H

#include "frame/view.h"

namespace zelvar::agglomeration {

struct Checkpoint {
  /// About 2^20 pair costs between two calls: milliseconds for Ward, a tenth of a second for
  /// the likelihood criteria in a few dimensions; next to that the call costs nothing.
  static constexpr Index kCostsPerCheck = Index{1} << 20;

  int (*hook)(void* context, int merges, double cost) = nullptr;  // nonzero: stop
  void* context = nullptr;
  bool stopped = false;  // set when the hook asked for the stop
  Index since = 0;       // entries rewritten since the last call

  /// After merge `merge` (1-based, cost `cost`) that rewrote `rewritten` entries: whether the
  /// agglomeration must stop now.
  bool stop_after(Index merge, double cost, Index rewritten) noexcept {
    since += rewritten;
    if (since < kCostsPerCheck) return false;
    since = 0;
    return ask(merge, cost);
  }

  /// Asks the hook now (after the triangle's fill, merge 0).
  bool ask(Index merge, double cost) noexcept {
    if (hook == nullptr || hook(context, static_cast<int>(merge), cost) == 0) return false;
    stopped = true;
    return true;
  }
};

}  // namespace zelvar::agglomeration

#endif  // ZELVAR_AGGLOMERATION_CHECKPOINT_H
