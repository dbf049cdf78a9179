// The public fits' result (frame/fit.h: the status and the fields of zelvar_fit_result) from the
// control's FitResult. One translation for every public fit, so that a status means the same
// exit whichever fit reports it.
#ifndef ZELVAR_ENGINE_FIT_REPORT_H
#define ZELVAR_ENGINE_FIT_REPORT_H

#include <optional>

#include "engine/iteration.h"
#include "frame/constants.h"
#include "frame/fit.h"

namespace zelvar::engine {

/// The status of a fit that ran, in this order of cases:
///   the progress hook (or the caller's pass) stopped it        ZELVAR_FIT_CANCELLED
///   a factorization or decomposition failed, or a start-up     ZELVAR_FIT_DECOMPOSITION_FAILED
///     failure counted -1
///   log-likelihood BIG / -BIG                                  ZELVAR_FIT_SINGULAR / DEGENERATE
///   max_iter iterations without last_change <= tol            ZELVAR_FIT_ITERATION_LIMIT
///   otherwise                                                  ZELVAR_FIT_CONVERGED
/// (tol the caller's, so a NaN change at the limit is not counted as converged).
inline int public_status(const FitResult& fit, bool decomposition_failed, int iteration_limit,
                         double tolerance) {
  if (fit.cancelled) return ZELVAR_FIT_CANCELLED;
  if (decomposition_failed || fit.iterations < 0) return ZELVAR_FIT_DECOMPOSITION_FAILED;
  if (fit.log_likelihood == kBig) return ZELVAR_FIT_SINGULAR;
  if (fit.log_likelihood == -kBig) return ZELVAR_FIT_DEGENERATE;
  if (fit.iterations >= iteration_limit && !(fit.last_change <= tolerance)) {
    return ZELVAR_FIT_ITERATION_LIMIT;
  }
  return ZELVAR_FIT_CONVERGED;
}

/// Writes a fit's outcome into `result` (which may be null) and returns its status: NOT_RUN for
/// a fit that did not run (nullopt; only the status is written), else public_status and every
/// field, the objective being the log-likelihood's sentinel on a failure exit. `info` is the
/// LAPACK status kept for the caller (0 when none); a nonzero one is a decomposition failure.
inline int write_public_result(const std::optional<FitResult>& fit, bool decomposition_failed,
                               int info, int iteration_limit, double tolerance,
                               zelvar_fit_result* result) {
  if (!fit) {
    if (result != nullptr) result->status = ZELVAR_FIT_NOT_RUN;
    return ZELVAR_FIT_NOT_RUN;
  }
  const FitResult& r = *fit;
  const int status =
      public_status(r, decomposition_failed || info != 0, iteration_limit, tolerance);
  if (result != nullptr) {
    result->status = status;
    result->iterations = static_cast<int>(r.iterations);
    result->last_change = r.last_change;
    result->log_likelihood = r.log_likelihood;
    result->objective =
        r.log_likelihood == kBig || r.log_likelihood == -kBig ? r.log_likelihood : r.objective;
    result->inner_iterations = static_cast<int>(r.inner.passes);
    result->inner_change = r.inner.change;
    result->info = info;
  }
  return status;
}

}  // namespace zelvar::engine

#endif  // ZELVAR_ENGINE_FIT_REPORT_H
