// Internal to the run layer: one ME fit or one E-step of any model through the library's entry
// points (or its fits under a prior), and the covariance matrices rebuilt from a model's
// parameters.
#ifndef ZELVAR_RUN_FITS_H
#define ZELVAR_RUN_FITS_H

#include <atomic>
#include <functional>
#include <vector>

#include "run/run.h"

namespace zelvar::run::detail {

inline constexpr double kBig = 1.7976931348623157e308;

/// The prior of every fit of a run: mean, shrinkage and degrees of freedom, and Lambda's
/// upper-triangular factor for each number of components of the table.
struct PriorTable {
  std::vector<double> mean;
  double shrinkage = 0.0;
  double degrees_of_freedom = 0.0;
  std::vector<int> groups;                   // the G of each factor
  std::vector<std::vector<double>> factors;  // p by p, L'L = Lambda for that G
  const double* factor_for(int G) const;
};

/// The prior of a run from its options and the data the fits see (n by p); records it in the
/// result. Throws Error for a prior that does not fit the data (sizes, values, a scale that is
/// not positive definite).
PriorTable make_prior_table(const std::vector<double>& data, Index n, Index p,
                            const std::vector<int>& groups, const PriorOptions& options,
                            Result& result);

/// The data's part of the default prior for G components: the column means (p) and the
/// upper-triangular factor L of S / G^(2/p), L'L = S / G^(2/p), p by p with the strictly lower
/// triangle 0 (S the sample covariance, divisor n - 1).
using PriorDefaults =
    std::function<void(int G, std::vector<double>& mean, std::vector<double>& factor)>;

/// As make_prior_table above, with the data's part from `from_data`: for rows that are not in
/// one array (a run over processes).
PriorTable make_prior_table(const PriorDefaults& from_data, Index n, Index p,
                            const std::vector<int>& groups, const PriorOptions& options,
                            Result& result);

/// Control of one ME fit (limits and tolerances as the me entry points take them), and the
/// run's prior (null: maximum likelihood through the entry points).
struct Control {
  int max_iter;
  double tol;
  double eps;
  int inner_max_iter;
  double inner_tol;
  bool equal_proportions;
  const PriorTable* prior = nullptr;
  const std::atomic<bool>* cancel = nullptr;  // the run's token (Options::cancel)
  /// Where the fits on all rows go (Options::all_rows), and the run's data they are on: a fit
  /// of me() whose x is all_rows_x goes there (the run holds one copy of its data, so the
  /// address tells a fit on all rows from one on the agglomeration's sample).
  AllRowsFit* all_rows = nullptr;
  const double* all_rows_x = nullptr;
};

/// What an me entry point returned: iterations (or -1), last relative change, log-likelihood
/// or sentinel, and the decomposition status of EEV and VEV (0 elsewhere).
struct MeOutcome {
  int iterations = 0;
  double last_change = 0.0;
  double log_likelihood = 0.0;
  int decomposition_status = 0;
  double log_posterior = 0.0;  // with a prior: log_likelihood + log prior
};

/// ME fit of estimate.model with estimate.components components from the memberships z
/// (n by K, K = G + 1 with estimate.noise_density > 0), which it overwrites with the final
/// memberships. Fills the estimate's parameter arrays (not its covariances). x is n by p.
/// Throws Error only when a dimension does not fit the library's 32-bit arguments, and Cancelled
/// when the run's token is set before or during the fit. A fit on control.all_rows_x goes to
/// control.all_rows (and throws what that throws).
MeOutcome me(const double* x, Index n, Index p, std::vector<double>& z, const Control& control,
             Estimate& estimate);

/// Status and reason of a fit from what its me entry point returned.
FitStatus classify(const MeOutcome& outcome, const Control& control, std::string& reason);

/// E-step of the estimate on x (n by p): memberships into z (resized to n by K) and the
/// log-likelihood, or kBig when the parameters fail the singularity test at threshold eps.
double e_step(const Estimate& estimate, const double* x, Index n, Index p, double eps,
              std::vector<double>& z);

/// covariances := the p by p by G covariance matrices of the estimate's parameters.
void rebuild_covariances(Estimate& estimate);

/// The hook of every fit and agglomeration of a run (context: the run's token): nonzero once
/// the token is set, which stops them between iterations or merges. Reading the token changes
/// nothing they compute.
int poll_cancel(void* context, int iteration, double objective);

/// Checks that a count fits a 32-bit argument of the library; throws Error naming what.
int to_int(Index value, const char* what);

}  // namespace zelvar::run::detail

#endif  // ZELVAR_RUN_FITS_H
