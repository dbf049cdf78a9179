// The fits of the table as one task graph: see fit_graph.h.
#include "run/fit_graph.h"

#include <chrono>
#include <cmath>
#include <string>

#include "frame/elementary.h"
#include "run/degeneracy.h"
#include "run/models.h"
#include "run/task_graph.h"

namespace zelvar::run::detail {

namespace {

std::size_t size(Index count) { return static_cast<std::size_t>(count); }

void mark(Fit& fit, const Assessment& assessment) {
  fit.degenerate = assessment.degenerate;
  fit.near_degenerate = assessment.near;
  fit.degenerate_reason = assessment.reason;
}

bool fails(double log_likelihood) {
  return log_likelihood == kBig || !std::isfinite(log_likelihood);
}

double seconds_since(std::chrono::steady_clock::time_point begin) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
}

// The work of one iteration on one row, in multiply-adds, for the order of the tasks alone: per
// component the normalization's exp and log (about 8), the distance to the mean (p) and the
// covariance's own terms (its free parameters for one component: 1 for a sphere, p for a
// diagonal, p(p + 1)/2 for a triangular factor). On 8 variables it weighs VVV at 3 times VII;
// their iterations on all data take 2.9 times as long.
double iteration_work(const Fit& fit, Index p) {
  return static_cast<double>(fit.groups) *
         static_cast<double>(8 + p + model_info(fit.model).covariance_parameters(1, p));
}

// A rank within a band of kBand ranks: the more work, the earlier.
constexpr double kWorkCap = 1 << 22;
constexpr int kBand = 2 * static_cast<int>(kWorkCap) + 2;
int longest_first(double work) { return static_cast<int>(kWorkCap - std::min(kWorkCap, work)); }

}  // namespace

FitGraph::FitGraph(const Input& input, Starts& starts, const Options& options, Result& result,
                   Index threads)
    : input_(input),
      starts_(starts),
      options_(options),
      result_(result),
      control_{options.max_iter,       options.tol,       options.eps,
               options.inner_max_iter, options.inner_tol, options.equal_proportions},
      noise_(result.noise_density > 0.0),
      threads_(threads),
      trials_(input.models.size() * input.groups.size(),
              std::vector<Trial>(starts.others().size())),
      primaries_(input.models.size() * input.groups.size()),
      trials_done_(input.models.size() * input.groups.size()),
      advance_(input.models.size() * input.groups.size()) {
  control_.cancel = options.cancel;
  control_.all_rows = options.all_rows;
  control_.all_rows_x = input.data.data();
  if (options.prior) {
    prior_ = make_prior_table(input.data, input.n, input.p, input.groups, *options.prior, result);
    control_.prior = &prior_;
  }
  const std::size_t columns = input.groups.size();
  result.fits.resize(input.models.size() * columns);
  for (std::size_t a = 0; a < input.models.size(); ++a)
    for (std::size_t g = 0; g < columns; ++g) {
      Fit& fit = result.fits[a * columns + g];
      fit.model = input.models[a];
      fit.groups = input.groups[g];
      fit.parameters = parameter_count(fit.model, fit.groups, input.p, noise_);
      to_int(input.n * (fit.groups + 1), "the size of the membership matrix");
    }
}

bool FitGraph::attempted(std::size_t t) const {
  const Fit& fit = result_.fits[t];
  const Index need = minimum_observations(fit.model, fit.groups, input_.p);
  return input_.n >= need && starts_.rows() >= need && starts_.has_partition(fit.groups);
}

Estimate FitGraph::fresh_estimate(const Fit& fit) const {
  Estimate estimate;
  estimate.model = fit.model;
  estimate.components = fit.groups;
  estimate.variables = input_.p;
  estimate.noise_density = result_.noise_density;
  return estimate;
}

// Whether trial s's partition repeats the primary start's (once that is known: skipping is
// only ever a saving, so a trial that runs before the primary partition exists just runs) or
// an earlier other start's (whose partition task trial s waits for).
bool FitGraph::repeats_earlier(std::size_t t, std::size_t s) const {
  const Start start = starts_.others()[s];
  if (primary_ready_.load(std::memory_order_acquire) &&
      starts_.same_partition(start, starts_.primary(), column(t)))
    return true;
  for (std::size_t r = 0; r < s; ++r)
    if (starts_.same_partition(start, starts_.others()[r], column(t))) return true;
  return false;
}

void FitGraph::release(Trial& trial) {
  if (starts_.subsampled()) kept_bytes_ -= trial.z.size() * sizeof(double);
  std::vector<double>().swap(trial.z);
}

void FitGraph::run_trial(std::size_t t, std::size_t s) {
  const auto begin = std::chrono::steady_clock::now();
  Trial& trial = trials_[t][s];
  if (repeats_earlier(t, s)) return;
  trial.estimate = fresh_estimate(result_.fits[t]);
  std::vector<double> z = starts_.memberships(starts_.others()[s], column(t));
  const MeOutcome outcome =
      me(starts_.data(), starts_.rows(), input_.p, z, control_, trial.estimate);
  std::string reason;
  const FitStatus status = classify(outcome, control_, reason);
  if (!starts_.subsampled()) {
    trial.usable = usable(status);
    trial.outcome = outcome;
    trial.status = status;
    trial.reason = std::move(reason);
    trial.log_likelihood = objective(outcome);
    if (trial.usable) trial.z = std::move(z);
  } else if (usable(status)) {
    trial.usable = true;
    trial.iterations = outcome.iterations;
    trial.log_likelihood =
        detail::e_step(trial.estimate, input_.data.data(), input_.n, input_.p, options_.eps, z);
    const std::size_t bytes = z.size() * sizeof(double);
    if (!fails(trial.log_likelihood) && kept_bytes_.fetch_add(bytes) + bytes <= kKeptBytes)
      trial.z = std::move(z);
    else if (!fails(trial.log_likelihood))
      kept_bytes_ -= bytes;
  }
  trial.seconds = seconds_since(begin);
}

// The first of the other starts with the largest log-likelihood on all the data, among those
// that did not fail. Taking the maximum with the earlier start on ties is associative, so the
// primary start, which comes first, is kept unless another one is strictly better.
std::optional<std::size_t> FitGraph::best_other(std::size_t t) const {
  std::optional<std::size_t> chosen;
  for (std::size_t s = 0; s < trials_[t].size(); ++s) {
    const Trial& trial = trials_[t][s];
    if (trial.usable && !fails(trial.log_likelihood) &&
        (!chosen || trial.log_likelihood > trials_[t][*chosen].log_likelihood))
      chosen = s;
  }
  return chosen;
}

// On a sample, once all of fit t's trials are done only the best of them can be finished:
// the last one to finish frees the others' memberships (the fit's later tasks all wait for it).
void FitGraph::trial_done(std::size_t t) {
  if (!starts_.subsampled() ||
      trials_done_[t].fetch_add(1, std::memory_order_acq_rel) + 1 != trials_[t].size())
    return;
  const std::optional<std::size_t> chosen = best_other(t);
  for (std::size_t s = 0; s < trials_[t].size(); ++s)
    if (s != chosen) release(trials_[t][s]);
}

// Finishing a fit from its trial s: the memberships of the trial's E-step on all data (kept,
// or formed again by the same E-step: the same bits), then ME on all data. It runs at most
// once per fit (in advance or in the fit's own task), so it may take the kept memberships.
MeOutcome FitGraph::finish_trial(std::size_t t, std::size_t s, Estimate& estimate,
                                 std::vector<double>& z) {
  Trial& trial = trials_[t][s];
  estimate = trial.estimate;
  if (!trial.z.empty()) {
    kept_bytes_ -= trial.z.size() * sizeof(double);
    z = std::move(trial.z);
    trial.z = {};
  } else {
    detail::e_step(estimate, input_.data.data(), input_.n, input_.p, options_.eps, z);
  }
  return me(input_.data.data(), input_.n, input_.p, z, control_, estimate);
}

AdvanceFinishing::Finish FitGraph::finisher(std::size_t t, std::size_t s) {
  return [this, t, s](Estimate& estimate, std::vector<double>& z) {
    return finish_trial(t, s, estimate, z);
  };
}

// Only while the primary start's partitions are still being formed: once they are written,
// the fit's own task learns within one sample fit and one E-step which start wins, and finishes
// only that one.
void FitGraph::run_ahead(std::size_t t) {
  const std::optional<std::size_t> s = best_other(t);
  const bool early = !primary_ready_.load(std::memory_order_acquire);
  const Index K = result_.fits[t].groups + (noise_ ? 1 : 0);
  advance_.run_ahead(t, s.has_value() && early, size(input_.n * K) * sizeof(double),
                     finisher(t, s.value_or(0)));
}

// Finish on all data: the sample's parameters give every observation's memberships by one
// E-step, and a second ME fit runs from them. With more starts, the sample fit whose E-step
// gives the largest log-likelihood on all the data is the one finished: the sample's own
// log-likelihood is too noisy a guide between close optima.
void FitGraph::finish_on_all_data(std::size_t t, std::vector<double>& z, MeOutcome& outcome) {
  Fit& fit = result_.fits[t];
  Estimate& estimate = fit.estimate;
  const double log_likelihood =
      detail::e_step(estimate, input_.data.data(), input_.n, input_.p, options_.eps, z);
  const std::optional<std::size_t> other = fit.groups > 1 ? best_other(t) : std::nullopt;
  if (other && (fails(log_likelihood) || trials_[t][*other].log_likelihood > log_likelihood)) {
    fit.sample_iterations = trials_[t][*other].iterations;
    fit.start = static_cast<int>(starts_.others()[*other]);
    fit.seconds += advance_.take(t, estimate, z, outcome, finisher(t, *other));
    fit.status = classify(outcome, control_, fit.reason);
  } else if (fails(log_likelihood)) {
    fit.status = FitStatus::Singular;
    fit.reason = "the sample's fit fails the singularity test on all data";
  } else {
    outcome = me(input_.data.data(), input_.n, input_.p, z, control_, estimate);
    fit.status = classify(outcome, control_, fit.reason);
  }
}

// What the starts compete on: the fits' own objective, the log-likelihood, or with a prior the
// log posterior.
double FitGraph::objective(const MeOutcome& outcome) const {
  return control_.prior != nullptr ? outcome.log_posterior : outcome.log_likelihood;
}

// On all data: the fit from the primary start is kept unless one from another start ended
// with a strictly larger objective (the earlier start on ties), or it failed and another did
// not.
void FitGraph::keep_best_start(std::size_t t, std::vector<double>& z, MeOutcome& outcome) {
  Fit& fit = result_.fits[t];
  std::optional<std::size_t> chosen;
  double best = usable(fit.status) ? objective(outcome) : 0.0;
  for (std::size_t s = 0; s < trials_[t].size(); ++s) {
    const Trial& trial = trials_[t][s];
    if (trial.usable && ((!chosen && !usable(fit.status)) || trial.log_likelihood > best)) {
      chosen = s;
      best = trial.log_likelihood;
    }
  }
  if (chosen) {
    Trial& trial = trials_[t][*chosen];
    fit.estimate = std::move(trial.estimate);
    z = std::move(trial.z);
    outcome = trial.outcome;
    fit.status = trial.status;
    fit.reason = std::move(trial.reason);
    fit.start = static_cast<int>(starts_.others()[*chosen]);
  }
  for (Trial& trial : trials_[t]) release(trial);
}

// Fit t from its primary start, on all data or on the sample.
void FitGraph::primary_fit(std::size_t t) {
  if (!attempted(t)) return;
  Fit& fit = result_.fits[t];
  fit.estimate = fresh_estimate(fit);
  fit.start = static_cast<int>(starts_.primary());
  Primary& primary = primaries_[t];
  primary.z = starts_.memberships(starts_.primary(), column(t));
  primary.outcome = me(starts_.data(), starts_.rows(), input_.p, primary.z, control_, fit.estimate);
  fit.status = classify(primary.outcome, control_, fit.reason);
}

// Fit t after its primary fit: on all data the best of its starts, on the sample finished on
// all data; BIC = 2 loglik - npar log n, the covariances rebuilt, ICL and the degeneracy rules.
void FitGraph::run_fit(std::size_t t, BestFit& best) {
  Fit& fit = result_.fits[t];
  if (!attempted(t)) {
    const Index need = minimum_observations(fit.model, fit.groups, input_.p);
    fit.status = FitStatus::TooFewObservations;
    fit.reason =
        "needs " + std::to_string(need) + " observations" +
        (starts_.subsampled() && starts_.rows() < need ? " in the agglomeration sample" : "");
    mark(fit, assess_count(fit, input_.n));
    return;
  }
  Estimate& estimate = fit.estimate;
  std::vector<double> z = std::move(primaries_[t].z);
  primaries_[t].z = {};
  MeOutcome outcome = primaries_[t].outcome;
  if (starts_.subsampled()) {
    fit.sample_iterations = outcome.iterations;
    if (usable(fit.status)) finish_on_all_data(t, z, outcome);
  } else {
    keep_best_start(t, z, outcome);
  }
  fit.iterations = outcome.iterations;
  fit.last_change = outcome.last_change;
  if (!usable(fit.status)) {
    estimate = Estimate{};
    mark(fit, assess_count(fit, input_.n));
    return;
  }
  fit.log_likelihood = outcome.log_likelihood;
  fit.log_posterior = outcome.log_posterior;
  fit.bic = 2.0 * fit.log_likelihood -
            static_cast<double>(fit.parameters) * zelvar_log(static_cast<double>(input_.n));
  rebuild_covariances(estimate);
  score(t, z);
  best.offer(t, result_.fits, z);
}

// ICL and the degeneracy rules, from the final memberships.
void FitGraph::score(std::size_t t, const std::vector<double>& z) {
  Fit& fit = result_.fits[t];
  fit.icl = fit.bic + classification_term(z, input_.n, fit.groups + (noise_ ? 1 : 0));
  // A fit under the prior is bounded by it: the rounding rule does not apply.
  static const std::vector<double> none;
  mark(fit, assess(fit, z, input_.n, control_.prior != nullptr ? none : input_.rounding));
}

void FitGraph::report(Progress progress) {
  if (!options_.progress) return;
  std::lock_guard<std::mutex> guard(progress_lock_);
  options_.progress(progress);
}

void FitGraph::run(BestFit& best) {
  const std::size_t columns = input_.groups.size(), tasks = result_.fits.size();
  const int max_groups = input_.max_groups();
  TaskGraph graph;
  // Ranks: the agglomerations first, then the k-means partitions. On one thread, fits and
  // trials by G, larger G first, fits before trials. On several, the longest work goes first
  // within each band, so that no long task starts last: the trials and advance finishes that
  // run beside the agglomeration, by the work of an iteration (an advance finish before the
  // trials of its rank: it is the longer); once the agglomeration is done, every fit from its
  // cuts is ready at once, and its primary fit (on the sample: cheap) runs first, by the same
  // work, then ranks the rest of the fit by its expected cost, the sample's iterations times
  // that work, after everything else.
  const bool pool = threads_ > 1;
  auto fit_rank = [&](std::size_t t, int stage) {
    return 2 + max_groups + 2 * (max_groups - result_.fits[t].groups) + stage;
  };
  const int head = 4 + 3 * max_groups;
  auto side_rank = [&](std::size_t t, int stage) {
    return pool
               ? head + kBand + 2 * longest_first(iteration_work(result_.fits[t], input_.p)) + stage
               : fit_rank(t, 1);
  };
  auto primary_rank = [&](std::size_t t) {
    return pool ? head + longest_first(iteration_work(result_.fits[t], input_.p)) : fit_rank(t, 0);
  };
  auto cost_rank = [this, head](const Fit& fit, const MeOutcome& outcome) {
    const double cost =
        usable(fit.status) ? static_cast<double>(outcome.iterations) * iteration_work(fit, input_.p)
                           : 0.0;
    return head + 2 * kBand + longest_first(cost);
  };
  std::optional<TaskGraph::Id> partition_task[3];  // per start: the hierarchy's, Ward's
  std::vector<std::optional<TaskGraph::Id>> kmeans_tasks(columns);
  if (starts_.uses(Start::Hierarchy))
    partition_task[0] = graph.add(0, [this] {
      report({Progress::Stage::Agglomeration, 0, 1});
      starts_.agglomerate_hierarchy();
      if (starts_.primary() == Start::Hierarchy)
        primary_ready_.store(true, std::memory_order_release);
      report({Progress::Stage::Agglomeration, 1, 1});
    });
  if (starts_.uses(Start::Ward))
    partition_task[1] = graph.add(1, [this] {
      starts_.agglomerate_ward();
      if (starts_.primary() == Start::Ward) primary_ready_.store(true, std::memory_order_release);
    });
  if (starts_.uses(Start::KMeans))
    for (std::size_t g = 0; g < columns; ++g)
      if (input_.groups[g] > 1 && input_.groups[g] <= starts_.rows())
        kmeans_tasks[g] =
            graph.add(2 + max_groups - input_.groups[g], [this, g] { starts_.kmeans(g); });
  // The task that gives start s's partition at fit t, if there is one.
  auto partition_of = [&](Start start, std::size_t t) {
    return start == Start::KMeans ? kmeans_tasks[column(t)]
                                  : partition_task[static_cast<int>(start)];
  };
  for (std::size_t t = 0; t < tasks; ++t) {
    const TaskGraph::Id finish = graph.add(fit_rank(t, 0), [this, t, &best] {
      const auto begin = std::chrono::steady_clock::now();
      run_fit(t, best);
      // Whatever start it finished from, no advance result of this fit is needed any more,
      // nor any trial's memberships: but a finish still running in advance has the best other
      // start's, and frees them itself.
      const std::optional<std::size_t> running = advance_.drop(t) ? best_other(t) : std::nullopt;
      for (std::size_t s = 0; s < trials_[t].size(); ++s)
        if (s != running) release(trials_[t][s]);
      // Its own wall time and its trials'.
      Fit& fit = result_.fits[t];
      fit.seconds += seconds_since(begin);
      for (const Trial& trial : trials_[t]) fit.seconds += trial.seconds;
      std::lock_guard<std::mutex> guard(progress_lock_);
      ++done_;
      if (options_.progress)
        options_.progress({Progress::Stage::Fits, done_, static_cast<Index>(result_.fits.size())});
    });
    const TaskGraph::Id primary_task =
        graph.add(primary_rank(t), [this, t, finish, &graph, pool, cost_rank] {
          const auto begin = std::chrono::steady_clock::now();
          primary_fit(t);
          result_.fits[t].seconds += seconds_since(begin);
          if (pool) graph.set_rank(finish, cost_rank(result_.fits[t], primaries_[t].outcome));
        });
    graph.depends(finish, primary_task);
    // A fit with one component needs no partition: it runs beside the agglomeration.
    if (const auto primary = partition_of(starts_.primary(), t);
        primary && result_.fits[t].groups > 1)
      graph.depends(primary_task, *primary);
    if (!attempted(t) || result_.fits[t].groups == 1 || starts_.others().empty()) continue;
    std::optional<TaskGraph::Id> ahead;
    if (starts_.subsampled()) ahead = graph.add(side_rank(t, 0), [this, t] { run_ahead(t); });
    for (std::size_t s = 0; s < starts_.others().size(); ++s) {
      const TaskGraph::Id trial = graph.add(side_rank(t, 1), [this, t, s] {
        run_trial(t, s);
        trial_done(t);
      });
      // Its own partition, and the earlier other starts' to compare with.
      for (std::size_t r = 0; r <= s; ++r)
        if (const auto partition = partition_of(starts_.others()[r], t))
          graph.depends(trial, *partition);
      graph.depends(finish, trial);
      if (ahead) graph.depends(*ahead, trial);
    }
  }
  graph.run(threads_);
}

}  // namespace zelvar::run::detail
