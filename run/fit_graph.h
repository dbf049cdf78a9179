// Internal to the run layer: the fits of the table, one per (model, G), as one task graph.
//
// The model-based agglomeration is the long serial step, so it starts first, and everything
// that does not need its partitions runs beside it: Ward's agglomeration, the k-means
// partitions, every fit from those starts (on a sample: the sample fits, and their advance
// finishing), and the fits with one component. Each other fit's own task waits for its primary
// start's partition (the hierarchy's, unless the run does not use it) and for its fits from the
// other starts, and keeps the best. No task touches the library's shared block. A set cancellation
// token stops every task between iterations; the first to stop ends the graph, which rethrows
// Cancelled once all have. Every task computes a deterministic function of its prerequisites'
// results, so the result does not depend on the number of threads or on the order tasks finish in.
#ifndef ZELVAR_RUN_FIT_GRAPH_H
#define ZELVAR_RUN_FIT_GRAPH_H

#include <atomic>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "run/advance.h"
#include "run/choice.h"
#include "run/fits.h"
#include "run/input.h"
#include "run/starts.h"

namespace zelvar::run::detail {

class FitGraph {
 public:
  /// Sets up the result's table of fits (model, G, parameter count).
  FitGraph(const Input& input, Starts& starts, const Options& options, Result& result,
           Index threads);

  /// Runs every fit on the threads; fills result.fits and offers each usable fit to best.
  void run(BestFit& best);

 private:
  // The fit of a fit from one of the other starts. On a sample: the sample fit and its
  // log-likelihood on all the data, with the memberships of that E-step while the kept bytes
  // stay under kKeptBytes (the finish from this start begins with the same E-step, so it
  // moves them in instead of forming them again; without them it forms them). On all data:
  // the whole fit, its memberships kept until its fit compares, and its objective in
  // log_likelihood. A start whose partition repeats an earlier start's at this G repeats its
  // fit bit for bit, so it can only tie and never wins (the earlier start wins ties): it is
  // not run, and stays unusable.
  struct Trial {
    bool usable = false;
    Estimate estimate;
    int iterations = 0;
    double log_likelihood = 0.0;
    double seconds = 0.0;
    MeOutcome outcome;      // on all data
    FitStatus status{};     // on all data
    std::string reason;     // on all data
    std::vector<double> z;  // while usable and not yet compared (see above on a sample)
  };
  static constexpr std::size_t kKeptBytes = std::size_t{64} << 20;

  std::size_t column(std::size_t t) const { return t % input_.groups.size(); }
  bool attempted(std::size_t t) const;
  Estimate fresh_estimate(const Fit& fit) const;
  bool repeats_earlier(std::size_t t, std::size_t s) const;
  void run_trial(std::size_t t, std::size_t s);
  void release(Trial& trial);
  void trial_done(std::size_t t);
  std::optional<std::size_t> best_other(std::size_t t) const;
  MeOutcome finish_trial(std::size_t t, std::size_t s, Estimate& estimate, std::vector<double>& z);
  AdvanceFinishing::Finish finisher(std::size_t t, std::size_t s);
  void run_ahead(std::size_t t);
  void finish_on_all_data(std::size_t t, std::vector<double>& z, MeOutcome& outcome);
  double objective(const MeOutcome& outcome) const;
  void keep_best_start(std::size_t t, std::vector<double>& z, MeOutcome& outcome);
  void primary_fit(std::size_t t);
  void run_fit(std::size_t t, BestFit& best);
  void score(std::size_t t, const std::vector<double>& z);
  void report(Progress progress);

  const Input& input_;
  Starts& starts_;
  const Options& options_;
  Result& result_;
  PriorTable prior_;
  Control control_;
  bool noise_;
  Index threads_;
  std::vector<std::vector<Trial>> trials_;  // [fit][other start]
  // The fit from the primary start (on the sample, or on all data): its outcome and memberships.
  struct Primary {
    MeOutcome outcome;
    std::vector<double> z;
  };
  std::vector<Primary> primaries_;                     // [fit]
  std::vector<std::atomic<std::size_t>> trials_done_;  // [fit]
  AdvanceFinishing advance_;
  std::atomic<bool> primary_ready_{false};  // the primary start's partitions are all written
  std::atomic<std::size_t> kept_bytes_{0};  // of the trials' kept memberships on a sample
  std::mutex progress_lock_;
  Index done_ = 0;
};

}  // namespace zelvar::run::detail

#endif  // ZELVAR_RUN_FIT_GRAPH_H
