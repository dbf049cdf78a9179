// zelvar02 run layer: the whole clustering run over covariance models and numbers of
// components, as the program zelvar02-cluster and the R package both perform it.
//
// A run, in order:
//   1. the data (n by p, read through a row and a column stride, DataView) are checked and
//      copied once, column-major, constant columns left out (unless Options::keep_constant),
//      and on request scaled in that copy (each column centred and divided by its standard
//      deviation, divisor n - 1; a constant column is only centred);
//   2. starting partitions of the rows at every requested G: the cut of a hierarchical
//      agglomeration (hcvvv_ for p >= 2 and hc1v_ for p = 1 by default, or the one of
//      Options::hierarchy), the cut of Ward's (EII), and a seeded k-means partition, as
//      Options::starts says; above Options::hc_sample observations they are of a seeded random
//      subset of that size (so no quadratic array is ever formed for the whole data);
//   3. each partition becomes an indicator matrix of memberships;
//   4. ME fits per (model, G), all of them concurrently on Options::threads threads: one from
//      each start, keeping the largest final log-likelihood (the earlier start on ties); with
//      a subset, the subset's ME fits give parameters, one E-step of the same model extends
//      them to memberships of every observation, and the start whose E-step gives the largest
//      log-likelihood is finished by a second ME fit on all data;
//   5. BIC = 2 loglik - npar log n and ICL = BIC + 2 sum_i log max_k z_ik per fit, and whether
//      it is degenerate (degeneracy.h); the best (model, G) is, among the fits that did not
//      fail, one that is not degenerate if there is one, then the largest criterion
//      (Options::criterion), then the first in table order (models in Options order, then G);
//   6. for the best fit: memberships, classification (largest membership, the first on ties),
//      uncertainty 1 - max z, sizes; for every fit: the covariance matrices rebuilt from its
//      model's parameterization.
//
// The run layer reaches the library only through its public headers: frame/entry_points.h
// (the E-steps), frame/fit.h (every ME fit, with or without a prior) and frame/agglomerate.h
// (the agglomerations), the last two with a hook that polls Options::cancel. Steps 2 to 4 run
// as one task graph on Options::threads threads: the agglomeration starts first, and what does
// not need its partitions (Ward's agglomeration, k-means, the fits from those starts and, with
// a subset, on threads left idle, each fit's finish from its best such start ahead of time, in
// case that start wins) runs beside it. No call touches the library's shared block (the VVV
// agglomeration of frame/agglomerate.h returns its constants instead); all
// calls work on disjoint arrays, each a deterministic function of its inputs, so a run's
// result is bit-identical for every thread count. All sizes are 64-bit; the library's 32-bit
// arguments are checked before each call.
//
// Errors in the caller's input (bad options, too few observations, non-finite data) throw
// zelvar::run::Error with a one-line message; failures of single fits are not errors, they are
// reported per fit (FitStatus and reason).
//
// Where each step lives: input.cpp (step 1, with the checks of the input), noise.cpp (the noise
// density), starts.cpp (steps 2 and 3), fit_graph.cpp (step 4 as a task graph), advance.cpp
// (the advance finishing of fits on a sample), degeneracy.cpp (ICL and the degeneracy rules of
// step 5), choice.cpp (the choice of step 5, and step 6),
// fits.cpp (one ME fit or E-step through the entry points), models.h (the model table),
// hierarchy.cpp (the agglomerations and cuts).
#ifndef ZELVAR_RUN_RUN_H
#define ZELVAR_RUN_RUN_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zelvar::run {

using Index = std::int64_t;

/// The twelve covariance models: volume, shape, orientation (E equal, V varying, I identity);
/// E and V are the univariate ones.
enum class Model : int { E, V, EII, VII, EEI, VVI, EVI, VEI, EEE, EEV, VEV, VVV };

/// The hierarchical agglomerations. For p = 1, EII and EEE run the univariate equal-variance
/// agglomeration (hc1e_), VII and VVV the univariate variable-variance one (hc1v_).
enum class Hierarchy : int { EII, VII, EEE, VVV };

/// "EII", ...; model_from_name accepts the names in any letter case.
const char* model_name(Model model);
std::optional<Model> model_from_name(std::string_view name);
const char* hierarchy_name(Hierarchy hierarchy);
std::optional<Hierarchy> hierarchy_from_name(std::string_view name);
bool is_univariate(Model model);

/// The four agglomerations.
std::vector<Hierarchy> available_hierarchies();

/// Free parameters of a fit with G components in p dimensions: means G p, proportions G - 1
/// (G with a noise component), and the covariance count of the model.
Index parameter_count(Model model, Index components, Index variables, bool noise);

/// Smallest number of observations a fit of the model with G components needs.
Index minimum_observations(Model model, Index components, Index variables);

/// Progress of a run: the stage and how much of it is done. Reports are serialized but may come
/// from a worker thread; an R caller should leave Options::progress empty.
struct Progress {
  enum class Stage { Agglomeration, Fits } stage;
  Index done;
  Index total;
};

/// The conjugate prior of the fits (the library's frame/fit.h states it): each mean normal
/// about `mean` with covariance Sigma_k / shrinkage, each covariance factor with density
/// proportional to |Sigma|^(-(nu + p + 1)/2) exp(-tr(Sigma^-1 Lambda)/2). Every field has a
/// default taken from the data the fits see (after scaling).
struct PriorOptions {
  std::vector<double> mean;                  // p entries; empty: the column means
  double shrinkage = 0.01;                   // kappa > 0
  std::optional<double> degrees_of_freedom;  // nu > -1; empty: p + 2
  std::vector<double> scale;  // Lambda, p by p, symmetric positive definite, the same for every
                              // G; empty: S / G^(2/p), S the sample covariance (divisor n - 1)
};

/// The prior a run used, as recorded in its result.
struct PriorUsed {
  std::vector<double> mean;
  double shrinkage = 0.0;
  double degrees_of_freedom = 0.0;
  std::vector<double> scale;    // Lambda for G = 1, p by p
  bool scale_from_data = true;  // true: the fits with G components use scale / G^(2/p)
};
/// The starts of the fits (Options::starts).
enum class StartSet : int { Hierarchy, Ward, KMeans, All };
/// The criterion that picks the best fit (Options::criterion).
enum class Criterion : int { BIC, ICL };
const char* criterion_name(Criterion criterion);  // "BIC", "ICL"

class AllRowsFit;

struct Options {
  /// Models to fit, in table order; empty: E and V for p = 1, otherwise the ten multivariate
  /// models (EII VII EEI VEI EVI VVI EEE EEV VEV VVV).
  std::vector<Model> models;
  /// Numbers of components, in table order; each must be >= 1.
  std::vector<int> groups{1, 2, 3, 4, 5, 6, 7, 8, 9};
  /// Agglomeration for the starting partitions; empty: VVV (hcvvv_, or hc1v_ for p = 1).
  std::optional<Hierarchy> hierarchy;
  /// Constants of the VVV and VII agglomerations: alpha regularizes each group's scatter (added
  /// before the logarithm), beta weighs the trace term of the VVV criterion.
  double hc_alpha = 1.0;
  double hc_beta = 1.0;
  /// Centre each column and divide it by its standard deviation before everything else.
  bool scale = false;
  /// A uniform noise component with density 1 / (product of the extents of the data along
  /// their principal axes, zelvol_). Initial noise assignment: every observation starts with
  /// membership noise_start in the noise component and 1 - noise_start in its group of the cut.
  bool noise = false;
  double noise_start = 0.1;
  /// Above this many observations the agglomeration runs on a seeded random subset of this size
  /// (a uniform sample without replacement, reproducible from seed).
  Index hc_sample = 2000;
  std::uint64_t seed = 1;
  /// The starts of every fit with G > 1: the hierarchy's cut, Ward's cut (the EII
  /// agglomeration of the same rows; the hierarchy's own start when that is EII), a k-means
  /// partition (k-means++ seeded by seed), or all three. With several, the fit from each start
  /// is kept only if its final log-likelihood is the largest (the earlier start in that order on
  /// ties); on a sample, every start is fitted on the sample and the one whose estimate gives
  /// the largest log-likelihood on all the data is finished there. Fit::start names the winner.
  /// Hierarchy alone gives the results of a run with one start.
  StartSet starts = StartSet::All;
  /// What picks the best fit: BIC, or ICL = BIC + 2 sum_i log z_{i,c(i)} (c(i) the row's most
  /// probable component), which also penalizes overlapping components. Either way a fit that
  /// is not degenerate (Fit::degenerate) beats one that is.
  Criterion criterion = Criterion::BIC;
  /// A constant column carries no information about clusters and makes every covariance
  /// singular: by default it is left out of every fit (with a warning naming it).
  bool keep_constant = false;
  /// Worker threads for the fits; 0: the CPUs of the affinity mask (run/threads.h).
  int threads = 0;
  /// Control of every ME fit: iteration limit, tolerance on the relative change of the
  /// log-likelihood, singularity threshold; the inner iterations of VEI and VEV get
  /// inner_max_iter and inner_tol.
  int max_iter = 1000;
  double tol = 1e-5;
  double eps = 2.220446049250313e-16;
  int inner_max_iter = 100;
  double inner_tol = 1e-8;
  bool equal_proportions = false;
  /// With a prior, every fit maximizes its log-likelihood plus the log prior (the maximum a
  /// posteriori estimate); BIC still uses the log-likelihood at that estimate and the same
  /// parameter count.
  std::optional<PriorOptions> prior;
  std::function<void(const Progress&)> progress;
  /// The run's cancellation token (null: none). Storing true, from any thread or a signal
  /// handler, stops the run: every task polls it between iterations (of a fit, of k-means, and
  /// every few thousand merges of an agglomeration), and cluster() throws Cancelled once every
  /// worker has stopped. Reading it changes no result.
  const std::atomic<bool>* cancel = nullptr;
  /// Where the ME fits on all the rows run (null: here, through frame/fit.h). The caller keeps
  /// it alive for the run. The fits on the agglomeration's sample, every E-step and the choice
  /// stay in the run; only the fits whose data are all n rows go to it.
  AllRowsFit* all_rows = nullptr;
};

/// How one fit ended.
enum class FitStatus : int {
  Converged,            // the tolerance was met
  IterationLimit,       // usable, but max_iter was reached before the tolerance was met
  Singular,             // a singularity or conditioning test failed (log-likelihood BIG)
  Degenerate,           // a degenerate M-step (log-likelihood -BIG)
  DecompositionFailed,  // a factorization or decomposition failed (iterations -1)
  NotFinite,            // the log-likelihood came back NaN or infinite
  TooFewObservations,   // fewer observations than the model needs (not attempted)
};
const char* status_name(FitStatus status);
inline bool usable(FitStatus status) {
  return status == FitStatus::Converged || status == FitStatus::IterationLimit;
}

/// Parameters of one fit, in the library's layouts (as the E-step entry points take them) and
/// with the covariance matrices rebuilt. Only the members the model uses are filled.
struct Estimate {
  Model model = Model::EII;
  Index components = 0;             // G
  Index variables = 0;              // p
  double noise_density = 0.0;       // > 0: a noise component, last in proportions
  std::vector<double> proportions;  // G, or G + 1 with noise
  std::vector<double> means;        // p by G
  std::vector<double> sigsq;        // E, EII: 1; V, VII: G
  std::vector<double> scale;        // EEI, EVI, EEV: 1; VVI, VEI, VEV: G
  std::vector<double> shape;        // EEI, VEI, EEV, VEV: p; VVI, EVI: p by G
  std::vector<double> orientation;  // EEV, VEV: p by p by G, slice k holds D_k' (rows = axes)
  std::vector<double> factor;       // EEE: p by p; VVV: p by p by G; upper triangle U, U'U = S
  std::vector<double> covariances;  // p by p by G, rebuilt from the above
};

struct Fit {
  Model model = Model::EII;
  int groups = 0;
  FitStatus status = FitStatus::TooFewObservations;
  std::string reason;           // empty when Converged; otherwise what happened, in words
  double log_likelihood = 0.0;  // meaningful only when usable(status)
  double log_posterior = 0.0;   // with a prior: log-likelihood + log prior (up to a constant)
  double bic = 0.0;             // likewise
  double icl = 0.0;             // likewise: bic + 2 sum_i log z_{i,c(i)}
  Index parameters = 0;
  int iterations = 0;
  int sample_iterations = 0;  // of the fit on the agglomeration sample, when there is one
  int start = 0;              // the start that won (0 hierarchy, 1 Ward, 2 k-means)
  double last_change = 0.0;
  double seconds = 0.0;  // wall time of this fit (its sample and full-data parts)
  Estimate estimate;     // filled when usable(status)
  /// A fit no statistician would accept, whatever its criterion: more free parameters than
  /// observations; a component with a covariance of its own whose total membership is below
  /// p + 1; or a component narrower than the data's rounding in some direction (see
  /// degeneracy.h). Never chosen while a fit that is not degenerate exists.
  bool degenerate = false;
  std::string degenerate_reason;  // one line, empty when not degenerate
  /// Not degenerate, but within a factor of ten of the rounding limit or of twice the
  /// membership limit.
  bool near_degenerate = false;
};

struct Result {
  Index observations = 0;
  Index variables = 0;              // the columns fitted
  std::vector<std::string> names;   // names of the columns fitted (given, or x1, x2, ...)
  std::vector<Index> columns;       // 0-based columns of x fitted: all, or all but the constant
  std::vector<double> centre;       // with Options::scale: the column means and
  std::vector<double> spread;       // standard deviations used (1 for a constant column)
  std::vector<Model> models;        // table rows
  std::vector<int> groups;          // table columns
  std::vector<Fit> fits;            // models.size() by groups.size(), fits[m * groups.size() + g]
  std::optional<std::size_t> best;  // index into fits; empty when every fit failed
  Criterion criterion = Criterion::BIC;  // what chose it
  Hierarchy hierarchy = Hierarchy::VVV;
  Index hierarchy_observations = 0;  // n, or the subset size
  std::vector<Index> subset;         // 0-based rows of the subset, sorted; empty without one
  double noise_density = 0.0;
  std::optional<PriorUsed> prior;  // the prior of the fits, when Options::prior was set
  // The best fit, per observation:
  std::vector<double> memberships;  // n by K, column-major (K = G, or G + 1 with noise last)
  std::vector<int> classification;  // 1..G, or 0 for the noise component
  std::vector<double> uncertainty;  // 1 - max membership
  std::vector<Index> sizes;         // K counts of the classification (noise last)
  double mean_uncertainty = 0.0;
  std::vector<std::string> warnings;  // one line each
  const Fit* best_fit() const { return best ? &fits[*best] : nullptr; }
};

/// The data and control of one ME fit on all the rows of a run (AllRowsFit::fit).
struct AllRowsData {
  const double* x = nullptr;  // n by p, column-major: the run's own copy, as every fit sees it
  Index n = 0, p = 0;         // (after scaling, constant columns left out)
  int max_iter = 0;
  double tol = 0.0, eps = 0.0;
  int inner_max_iter = 0;
  double inner_tol = 0.0;
  bool equal_proportions = false;
  /// With the run's conjugate prior (frame/fit.h's zelvar_prior), the prior of this fit: its
  /// mean (p), shrinkage, degrees of freedom and Lambda's factor for this G (p by p); null
  /// without one.
  const double* prior_mean = nullptr;
  double prior_shrinkage = 0.0, prior_degrees_of_freedom = 0.0;
  const double* prior_factor = nullptr;
};

/// What an ME fit returned: as frame/fit.h's zelvar_fit_result (its iterations, last_change,
/// log_likelihood, info and objective).
struct AllRowsOutcome {
  int iterations = 0;
  double last_change = 0.0;
  double log_likelihood = 0.0;
  int info = 0;
  double objective = 0.0;
};

/// An ME fit on all the rows of a run, done elsewhere (Options::all_rows): by processes that
/// each hold blocks of the rows, say. fit() receives the estimate with its model, components,
/// variables and noise density set and its parameter arrays sized for the model (zeros), and
/// the starting memberships z (n by K); it leaves the fit's parameters in the estimate's
/// arrays and the final memberships in z, as the library's fit would, and returns the outcome.
/// It may be called from several of the run's threads at once. It throws Cancelled once
/// Options::cancel is set, and Error (one line) when it cannot go on; either ends the run.
///
/// A run's result does not depend on its thread count with or without one, provided fit() is
/// a deterministic function of its arguments; whether it equals the run's own fit bit for bit
/// is the implementation's business.
class AllRowsFit {
 public:
  virtual ~AllRowsFit() = default;
  virtual AllRowsOutcome fit(const AllRowsData& data, Estimate& estimate,
                             std::vector<double>& z) = 0;
};

/// Raised for invalid input; what() is one line naming the problem.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// Raised by cluster() and agglomerate() when Options::cancel was set: every worker has stopped
/// and nothing of the run is kept. Not an Error: the input was not at fault.
class Cancelled : public std::runtime_error {
 public:
  Cancelled() : std::runtime_error("the run was cancelled") {}
};

/// Read-only n by p data whose element (i, j) is x[i * row_stride + j * column_stride]
/// (strides counted in doubles, either may be negative or zero): column-major with leading
/// dimension n is (1, n), C order is (p, 1). The run reads the caller's data only through
/// this view and copies it once, into its own column-major working copy.
struct DataView {
  const double* x = nullptr;
  Index n = 0, p = 0;
  Index row_stride = 1, column_stride = 0;
  double operator()(Index i, Index j) const { return x[i * row_stride + j * column_stride]; }
  /// x as n by p, column-major with leading dimension n.
  static DataView column_major(const double* x, Index n, Index p) { return {x, n, p, 1, n}; }
};

/// The clustering run on the data of the view, which are not modified.
/// names: column names for messages (optional; x1, x2, ... otherwise).
Result cluster(const DataView& data, const Options& options,
               const std::vector<std::string>& names = {});

/// The run on x (n by p, column-major, leading dimension n): cluster(DataView::column_major).
Result cluster(const double* x, Index n, Index p, const Options& options,
               const std::vector<std::string>& names = {});

/// A hierarchy: merge m joins the group labelled larger[m] into the one labelled smaller[m]
/// (labels are 1-based observation numbers; a union keeps the smaller label), at cost costs[m].
struct Merges {
  Index observations = 0;
  std::vector<int> smaller, larger;
  std::vector<double> costs;
};

/// The agglomeration of all n observations of x (n by p, column-major) under the given model
/// (alpha and beta as in Options). n must be at least 2 and n(n - 1)/2 fit in a 32-bit count.
/// A set token (as Options::cancel) stops it every few thousand merges: Cancelled.
Merges agglomerate(const double* x, Index n, Index p, Hierarchy hierarchy, double alpha = 1.0,
                   double beta = 1.0, const std::atomic<bool>* cancel = nullptr);

/// The partition after the first n - G merges, as labels 1..G numbered by first appearance
/// (observation 1 is in group 1). 1 <= G <= n.
std::vector<int> cut(const Merges& merges, int groups);

/// E-step of a fit on other data: memberships z (n by K, column-major) and the log-likelihood
/// of x (n by p) under the estimate; BIG (1.7976931348623157e308) when its parameters fail the
/// model's singularity test.
double e_step(const Estimate& estimate, const double* x, Index n, Index p, double eps,
              std::vector<double>& z);

}  // namespace zelvar::run

#endif  // ZELVAR_RUN_RUN_H
