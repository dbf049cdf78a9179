// The choice of the best fit and its per-observation result.
#include "run/choice.h"

#include <string>
#include <utility>

namespace zelvar::run::detail {

namespace {
// Fits offered from several threads are reduced to one under a lock, and its memberships then
// become per-observation results. index() and memberships() take no lock, so describe_best must
// come after the last offer. It moves the memberships out, which leaves the BestFit without them.
std::size_t size(Index count) { return static_cast<std::size_t>(count); }
}  // namespace

bool BestFit::better(const Fit& a, std::size_t ia, const Fit& b, std::size_t ib) const {
  // When exactly one is degenerate, a wins if that one is b; the criterion is not looked at.
  if (a.degenerate != b.degenerate) return b.degenerate;
  const double ca = criterion_ == Criterion::ICL ? a.icl : a.bic;
  const double cb = criterion_ == Criterion::ICL ? b.icl : b.bic;
  // On equal criteria the lower table index wins: fit 3 replaces fit 7 even when 7 was offered
  // first.
  return ca > cb || (ca == cb && ia < ib);
}

void BestFit::offer(std::size_t t, const std::vector<Fit>& fits, std::vector<double>& z) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!best_ || better(fits[t], t, fits[*best_], *best_)) {
    best_ = t;
    // A losing fit's z is left untouched with the caller.
    z_ = std::move(z);
  }
}

void describe_best(BestFit& best, Result& result) {
  result.best = best.index();
  if (!result.best) return;
  const Fit& chosen = result.fits[*result.best];
  const std::string label =
      std::string(model_name(chosen.model)) + " with G = " + std::to_string(chosen.groups);
  if (chosen.status == FitStatus::IterationLimit)
    result.warnings.push_back("the chosen fit, " + label + ", has not converged: " + chosen.reason);
  if (chosen.degenerate)
    result.warnings.push_back("every fit is degenerate; the chosen one, " + label +
                              ", too: " + chosen.degenerate_reason);
  else if (chosen.near_degenerate && !result.prior)
    result.warnings.push_back(
        "the chosen fit, " + label +
        ", is close to degenerate; a conjugate prior (--prior) would bound it");
  const Index n = result.observations;
  // Noise, when present, is the last column, at index G.
  const Index G = chosen.groups, K = G + (result.noise_density > 0.0 ? 1 : 0);
  result.memberships = std::move(best.memberships());
  result.classification.assign(size(n), 0);
  result.uncertainty.assign(size(n), 0.0);
  result.sizes.assign(size(K), 0);
  double total = 0.0;
  for (Index i = 0; i < n; ++i) {
    Index k_max = 0;
    for (Index k = 1; k < K; ++k)
      if (result.memberships[size(i + k * n)] > result.memberships[size(i + k_max * n)]) k_max = k;
    // With G = 2 and noise, a row 0.2, 0.3, 0.5 gives k_max = 2, so class 0, uncertainty 0.5 and
    // one more in sizes[2].
    result.classification[size(i)] = k_max < G ? static_cast<int>(k_max + 1) : 0;
    result.uncertainty[size(i)] = 1.0 - result.memberships[size(i + k_max * n)];
    ++result.sizes[size(k_max)];
    total += result.uncertainty[size(i)];
  }
  result.mean_uncertainty = total / static_cast<double>(n);
}

}  // namespace zelvar::run::detail
