// The choice of the best fit and its per-observation result.
#include "run/choice.h"

#include <string>
#include <utility>

namespace zelvar::run::detail {

namespace {
std::size_t size(Index count) { return static_cast<std::size_t>(count); }
}  // namespace

void BestFit::offer(std::size_t t, const std::vector<Fit>& fits, std::vector<double>& z) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!best_ || fits[t].bic > fits[*best_].bic || (fits[t].bic == fits[*best_].bic && t < *best_)) {
    best_ = t;
    z_ = std::move(z);
  }
}

void describe_best(BestFit& best, Result& result) {
  result.best = best.index();
  if (!result.best) return;
  const Fit& chosen = result.fits[*result.best];
  if (chosen.status == FitStatus::IterationLimit)
    result.warnings.push_back("the chosen fit, " + std::string(model_name(chosen.model)) +
                              " with G = " + std::to_string(chosen.groups) +
                              ", has not converged: " + chosen.reason);
  const Index n = result.observations;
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
    result.classification[size(i)] = k_max < G ? static_cast<int>(k_max + 1) : 0;
    result.uncertainty[size(i)] = 1.0 - result.memberships[size(i + k_max * n)];
    ++result.sizes[size(k_max)];
    total += result.uncertainty[size(i)];
  }
  result.mean_uncertainty = total / static_cast<double>(n);
}

}  // namespace zelvar::run::detail
