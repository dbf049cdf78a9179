// Internal to the run layer: the choice of the best fit and the per-observation result.
#ifndef ZELVAR_RUN_CHOICE_H
#define ZELVAR_RUN_CHOICE_H

#include <cstddef>
#include <mutex>
#include <optional>
#include <vector>

#include "run/run.h"

namespace zelvar::run::detail {

/// The best fit so far as the fits finish, in any order: one that is not degenerate before
/// one that is, then the largest criterion (BIC or ICL), then the first in table order. That
/// order is total, so the rule picks the same fit whatever the order of the offers, and the
/// choice is independent of the number of threads. Only the best fit's n by K memberships are
/// kept.
class BestFit {
 public:
  explicit BestFit(Criterion criterion) : criterion_(criterion) {}
  /// Fit t of the table, usable, with its final memberships (moved from when it is kept).
  void offer(std::size_t t, const std::vector<Fit>& fits, std::vector<double>& z);
  std::optional<std::size_t> index() const { return best_; }
  std::vector<double>& memberships() { return z_; }

 private:
  bool better(const Fit& a, std::size_t ia, const Fit& b, std::size_t ib) const;

  Criterion criterion_;
  std::mutex lock_;
  std::optional<std::size_t> best_;
  std::vector<double> z_;
};

/// The result's choice and, for the best fit, the memberships, classification (largest
/// membership, the first on ties; 0 for the noise component), uncertainty 1 - max z and sizes;
/// warnings when the best has not converged, is degenerate (every fit is) or nearly so.
void describe_best(BestFit& best, Result& result);

}  // namespace zelvar::run::detail

#endif  // ZELVAR_RUN_CHOICE_H
