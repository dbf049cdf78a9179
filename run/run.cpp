// The clustering run, stage by stage as run.h lists them: the input, the noise density, the
// starts, the fits as a task graph, the choice of the best and its per-observation result.
#include "run/run.h"

#include <algorithm>
#include <thread>

#include "run/choice.h"
#include "run/fit_graph.h"
#include "run/fits.h"
#include "run/input.h"
#include "run/starts.h"
#include "run/threads.h"

namespace zelvar::run {

const char* status_name(FitStatus status) {
  switch (status) {
    case FitStatus::Converged:
      return "converged";
    case FitStatus::IterationLimit:
      return "iteration limit";
    case FitStatus::Singular:
      return "singular";
    case FitStatus::Degenerate:
      return "degenerate";
    case FitStatus::DecompositionFailed:
      return "decomposition failed";
    case FitStatus::NotFinite:
      return "not finite";
    case FitStatus::TooFewObservations:
      return "too few observations";
  }
  return "?";
}

const char* criterion_name(Criterion criterion) {
  return criterion == Criterion::ICL ? "ICL" : "BIC";
}

double e_step(const Estimate& estimate, const double* x, Index n, Index p, double eps,
              std::vector<double>& z) {
  return detail::e_step(estimate, x, n, p, eps, z);
}

Result cluster(const double* x, Index n, Index p, const Options& options,
               const std::vector<std::string>& names) {
  return cluster(DataView::column_major(x, n, p), options, names);
}

Result cluster(const DataView& data, const Options& options,
               const std::vector<std::string>& names) {
  Result result;
  const detail::Input input = detail::read_input(data, options, names, result);
  // The fits see input.p columns: constant ones may have been left out of the caller's p.
  if (options.noise) result.noise_density = detail::noise_density(input.data, input.n, input.p);
  detail::Starts starts(input, options, result.noise_density, result);
  const Index threads = resolve_threads(options.threads);
  result.criterion = options.criterion;
  detail::BestFit best(options.criterion);
  detail::FitGraph(input, starts, options, result, threads).run(best);
  detail::describe_best(best, result);
  return result;
}

}  // namespace zelvar::run
