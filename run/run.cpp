// The clustering run: data, agglomeration, cuts, the (model, G) fits on a thread pool, BIC and
// the best fit's per-observation results.
#include "run/run.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <limits>
#include <mutex>
#include <numeric>
#include <thread>

#include "frame/entry_points.h"
#include "run/fits.h"
#include "run/task_graph.h"

namespace zelvar::run {

namespace {

std::size_t size(Index count) { return static_cast<std::size_t>(count); }

constexpr Model kModels[] = {Model::E,   Model::V,   Model::EII, Model::VII,
                             Model::EEI, Model::VVI, Model::EVI, Model::VEI,
                             Model::EEE, Model::EEV, Model::VEV, Model::VVV};
constexpr const char* kModelNames[] = {"E",   "V",   "EII", "VII", "EEI", "VVI",
                                       "EVI", "VEI", "EEE", "EEV", "VEV", "VVV"};
constexpr Model kDefaultMultivariate[] = {Model::EII, Model::VII, Model::EEI, Model::VEI,
                                          Model::EVI, Model::VVI, Model::EEE, Model::EEV,
                                          Model::VEV, Model::VVV};
constexpr const char* kHierarchyNames[] = {"EII", "VII", "EEE", "VVV"};

std::string upper(std::string_view text) {
  std::string result(text);
  for (char& c : result) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return result;
}

// Seeded generator for the subset: splitmix64, fixed here so that a seed gives the same subset
// on every platform and standard library.
struct SplitMix64 {
  std::uint64_t state;
  std::uint64_t next() {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }  // [0, 1)
};

/// m of the n rows, uniformly without replacement, in increasing order (selection sampling:
/// row i is taken with probability (still needed) / (still left)). O(n) time, O(m) memory.
std::vector<Index> sample_rows(Index n, Index m, std::uint64_t seed) {
  SplitMix64 rng{seed};
  std::vector<Index> rows;
  rows.reserve(size(m));
  for (Index i = 0; i < n && static_cast<Index>(rows.size()) < m; ++i) {
    const Index needed = m - static_cast<Index>(rows.size()), left = n - i;
    if (static_cast<double>(left) * rng.uniform() < static_cast<double>(needed)) rows.push_back(i);
  }
  return rows;
}

/// A G-partition of the m rows (column-major x) by k-means: k-means++ seeding from the seeded
/// generator (the first centre uniform, each next one a row drawn with probability proportional
/// to its squared distance from the nearest centre so far), then Lloyd's iterations until no row
/// changes its group (at most 100). Ties go to the first centre; an emptied group keeps its
/// centre. Labels are 1..G. O(m G p) per iteration.
std::vector<int> kmeans_partition(const double* x, Index m, Index p, int G, std::uint64_t seed) {
  SplitMix64 rng{seed ^ (0x6A09E667F3BCC909ull * static_cast<std::uint64_t>(G))};
  std::vector<double> centres(size(p * G)), nearest(size(m), 0.0);
  auto squared = [&](Index i, const double* c) {
    double sum = 0.0;
    for (Index j = 0; j < p; ++j) sum += (x[i + j * m] - c[j]) * (x[i + j * m] - c[j]);
    return sum;
  };
  auto take = [&](Index row, Index k) {
    for (Index j = 0; j < p; ++j) centres[size(j + k * p)] = x[row + j * m];
  };
  take(std::min<Index>(m - 1, static_cast<Index>(rng.uniform() * static_cast<double>(m))), 0);
  for (Index i = 0; i < m; ++i) nearest[size(i)] = squared(i, centres.data());
  for (Index k = 1; k < G; ++k) {
    double total = 0.0;
    for (double d : nearest) total += d;
    Index row = m - 1;
    if (total > 0.0) {
      double target = rng.uniform() * total;
      for (Index i = 0; i < m; ++i) {
        target -= nearest[size(i)];
        if (target < 0.0) {
          row = i;
          break;
        }
      }
    }
    take(row, k);
    for (Index i = 0; i < m; ++i)
      nearest[size(i)] = std::min(nearest[size(i)], squared(i, centres.data() + k * p));
  }
  std::vector<int> labels(size(m), 0);
  std::vector<double> sums(size(p * G));
  std::vector<Index> counts(size(G));
  for (int iteration = 0; iteration < 100; ++iteration) {
    bool changed = false;
    for (Index i = 0; i < m; ++i) {
      int best = 0;
      double best_distance = squared(i, centres.data());
      for (int k = 1; k < G; ++k) {
        const double d = squared(i, centres.data() + k * p);
        if (d < best_distance) {
          best_distance = d;
          best = k;
        }
      }
      if (labels[size(i)] != best + 1) changed = true;
      labels[size(i)] = best + 1;
    }
    if (!changed) break;
    std::fill(sums.begin(), sums.end(), 0.0);
    std::fill(counts.begin(), counts.end(), Index{0});
    for (Index i = 0; i < m; ++i) {
      const Index k = labels[size(i)] - 1;
      ++counts[size(k)];
      for (Index j = 0; j < p; ++j) sums[size(j + k * p)] += x[i + j * m];
    }
    for (Index k = 0; k < G; ++k)
      if (counts[size(k)] > 0)
        for (Index j = 0; j < p; ++j)
          centres[size(j + k * p)] = sums[size(j + k * p)] / static_cast<double>(counts[size(k)]);
  }
  return labels;
}

std::string fit_label(Model model, int groups) {
  return std::string(model_name(model)) + " with G = " + std::to_string(groups);
}

}  // namespace

const char* model_name(Model model) { return kModelNames[static_cast<int>(model)]; }

std::optional<Model> model_from_name(std::string_view name) {
  const std::string wanted = upper(name);
  for (Model model : kModels)
    if (wanted == model_name(model)) return model;
  return std::nullopt;
}

const char* hierarchy_name(Hierarchy hierarchy) {
  return kHierarchyNames[static_cast<int>(hierarchy)];
}

std::optional<Hierarchy> hierarchy_from_name(std::string_view name) {
  const std::string wanted = upper(name);
  for (int h = 0; h < 4; ++h)
    if (wanted == kHierarchyNames[h]) return static_cast<Hierarchy>(h);
  return std::nullopt;
}

bool is_univariate(Model model) { return model == Model::E || model == Model::V; }

std::vector<Model> available_models() { return {std::begin(kModels), std::end(kModels)}; }

std::vector<Hierarchy> available_hierarchies() {
  return {Hierarchy::EII, Hierarchy::VII, Hierarchy::EEE, Hierarchy::VVV};
}

bool noise_available() { return true; }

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

Index parameter_count(Model model, Index G, Index p, bool noise) {
  const Index means = G * p, proportions = noise ? G : G - 1;
  Index covariance = 0;
  switch (model) {
    case Model::E:
      covariance = 1;
      break;
    case Model::V:
      covariance = G;
      break;
    case Model::EII:
      covariance = 1;
      break;
    case Model::VII:
      covariance = G;
      break;
    case Model::EEI:
      covariance = p;
      break;
    case Model::VEI:
      covariance = G + p - 1;
      break;
    case Model::EVI:
      covariance = 1 + G * (p - 1);
      break;
    case Model::VVI:
      covariance = G * p;
      break;
    case Model::EEE:
      covariance = p * (p + 1) / 2;
      break;
    case Model::EEV:
      covariance = 1 + (p - 1) + G * p * (p - 1) / 2;
      break;
    case Model::VEV:
      covariance = G + (p - 1) + G * p * (p - 1) / 2;
      break;
    case Model::VVV:
      covariance = G * p * (p + 1) / 2;
      break;
  }
  return means + proportions + covariance;
}

Index minimum_observations(Model model, Index G, Index p) {
  switch (model) {
    // One variance (or one diagonal) for all components: one observation beyond the means.
    case Model::E:
    case Model::EII:
    case Model::EEI:
      return G + 1;
    // A pooled full scatter needs p observations beyond the means.
    case Model::EEE:
      return G + p;
    // A variance per component: two observations per component.
    case Model::V:
    case Model::VII:
    case Model::VVI:
    case Model::EVI:
    case Model::VEI:
      return 2 * G;
    // A full scatter per component: p + 1 observations per component.
    case Model::EEV:
    case Model::VEV:
    case Model::VVV:
      return G * (p + 1);
  }
  return G + 1;
}

double e_step(const Estimate& estimate, const double* x, Index n, Index p, double eps,
              std::vector<double>& z) {
  return detail::e_step(estimate, x, n, p, eps, z);
}

Result cluster(const double* x, Index n, Index p, const Options& options,
               const std::vector<std::string>& names) {
  if (n < 1) throw Error("no observations");
  if (p < 1) throw Error("no variables");
  if (!names.empty() && static_cast<Index>(names.size()) != p)
    throw Error("the number of column names differs from the number of variables");
  detail::to_int(n, "the number of observations");
  for (Index j = 0; j < p; ++j)
    for (Index i = 0; i < n; ++i)
      if (!std::isfinite(x[i + j * n]))
        throw Error("row " + std::to_string(i + 1) + ", column " + std::to_string(j + 1) +
                    ": the value is not finite");

  Result result;
  result.observations = n;
  result.variables = p;
  for (Index j = 0; j < p; ++j)
    result.names.push_back(names.empty() ? "x" + std::to_string(j + 1) : names[size(j)]);

  // Models and groups of the table, in the order given, duplicates dropped.
  std::vector<Model> models;
  if (options.models.empty()) {
    if (p == 1) {
      models = {Model::E, Model::V};
    } else {
      models.assign(std::begin(kDefaultMultivariate), std::end(kDefaultMultivariate));
    }
  } else {
    for (Model model : options.models) {
      if (is_univariate(model) != (p == 1))
        throw Error(std::string("model ") + model_name(model) +
                    (p == 1 ? " needs two or more variables; univariate data take E and V"
                            : " is univariate; data with several variables take the "
                              "multivariate models"));
      if (std::find(models.begin(), models.end(), model) == models.end()) models.push_back(model);
    }
  }
  std::vector<int> groups;
  if (options.groups.empty()) throw Error("no numbers of components given");
  for (int G : options.groups) {
    if (G < 1)
      throw Error("the number of components must be at least 1 (got " + std::to_string(G) + ")");
    if (std::find(groups.begin(), groups.end(), G) == groups.end()) groups.push_back(G);
  }
  result.models = models;
  result.groups = groups;
  if (options.max_iter < 1) throw Error("the iteration limit must be at least 1");
  if (options.threads < 0) throw Error("the number of threads must be 0 (all cores) or more");
  if (options.noise && !(options.noise_start > 0.0 && options.noise_start < 1.0))
    throw Error("the initial noise membership must lie strictly between 0 and 1");

  // Enough observations for at least one requested fit.
  Index smallest_need = std::numeric_limits<Index>::max();
  for (Model model : models)
    for (int G : groups) smallest_need = std::min(smallest_need, minimum_observations(model, G, p));
  if (n < smallest_need)
    throw Error(std::to_string(n) + " observation" + (n == 1 ? "" : "s") +
                ": fewer than the smallest requested fit needs (" + std::to_string(smallest_need) +
                ")");

  // The data the fits see: a copy, scaled on request.
  std::vector<double> data(x, x + n * p);
  for (Index j = 0; j < p; ++j) {
    double* column = data.data() + j * n;
    double mean = 0.0;
    for (Index i = 0; i < n; ++i) mean += column[i];
    mean /= static_cast<double>(n);
    double sum_squares = 0.0;
    for (Index i = 0; i < n; ++i) sum_squares += (column[i] - mean) * (column[i] - mean);
    bool constant = true;
    for (Index i = 1; i < n && constant; ++i) constant = column[i] == column[0];
    if (constant)
      result.warnings.push_back("column '" + result.names[size(j)] +
                                "' is constant: models that need its variance cannot fit");
    if (options.scale) {
      const double spread =
          (constant || n < 2) ? 1.0 : std::sqrt(sum_squares / static_cast<double>(n - 1));
      for (Index i = 0; i < n; ++i) column[i] = (column[i] - mean) / spread;
      result.centre.push_back(mean);
      result.spread.push_back(spread);
    }
  }

  // More parameters than observations: one warning per model, from its smallest such G.
  for (Model model : models)
    for (int G : groups)
      if (parameter_count(model, G, p, options.noise) > n) {
        result.warnings.push_back(fit_label(model, G) + " has " +
                                  std::to_string(parameter_count(model, G, p, options.noise)) +
                                  " parameters, more than the " + std::to_string(n) +
                                  " observations");
        break;
      }

  // Noise density: 1 / volume of the box along the principal axes that holds every point.
  if (options.noise) {
    std::vector<double> centred = data, extent(size(p)), evec(size(p * p)), scatter(size(p * p));
    const int n32 = detail::to_int(n, "the number of observations"), p32 = static_cast<int>(p);
    // Workspace query first (lwork = liwork = -1), then the work arrays: work also receives
    // the n projections, iwork the fallback's p failure indices before its own work area.
    int lwork = -1, liwork = -1, info = 0;
    double work_query = 0.0;
    int iwork_query = 0;
    zelvol_(centred.data(), &n32, &p32, extent.data(), evec.data(), scatter.data(), &work_query,
            &lwork, &iwork_query, &liwork, &info);
    lwork = std::max(lwork, 1 + 6 * p32 + 2 * p32 * p32);
    liwork = std::max(liwork, 3 + 5 * p32);
    std::vector<double> work(size(std::max<Index>(lwork, n)));
    std::vector<int> iwork(size(std::max<Index>(liwork, 6 * p)));
    liwork = static_cast<int>(iwork.size());
    zelvol_(centred.data(), &n32, &p32, extent.data(), evec.data(), scatter.data(), work.data(),
            &lwork, iwork.data(), &liwork, &info);
    if (info != 0)
      throw Error("noise: the eigen-decomposition of the data's scatter failed (LAPACK info " +
                  std::to_string(info) + ")");
    double volume = 1.0;
    for (double e : extent) volume *= e;
    if (!(volume > 0.0) || !std::isfinite(volume))
      throw Error("noise: the data span no volume (zero extent along a principal axis)");
    result.noise_density = 1.0 / volume;
  }

  // The agglomeration, on a seeded subset above hc_sample observations.
  const Index max_groups = *std::max_element(groups.begin(), groups.end());
  const Hierarchy hierarchy = options.hierarchy.value_or(Hierarchy::VVV);
  result.hierarchy = hierarchy;
  if (options.hc_sample < 2) throw Error("the agglomeration sample must hold at least 2 rows");
  const bool subsampled = n > options.hc_sample;
  std::vector<double> subset_data;
  Index m = n;
  if (subsampled) {
    result.subset = sample_rows(n, options.hc_sample, options.seed);
    m = static_cast<Index>(result.subset.size());
    subset_data.resize(size(m * p));
    for (Index j = 0; j < p; ++j)
      for (Index t = 0; t < m; ++t)
        subset_data[size(t + j * m)] = data[size(result.subset[size(t)] + j * n)];
  }
  result.hierarchy_observations = m;
  const double* hc_data = subsampled ? subset_data.data() : data.data();
  const bool agglomerated = m >= 2 && max_groups > 1;
  // A G has a starting partition when the agglomeration can give one (G = 1 needs none).
  auto has_partition = [&](int G) { return G == 1 || (agglomerated && G <= m); };

  // On a sample, more starts: the EII (Ward) agglomeration of the same rows and k-means with
  // k-means++ seeding from the seed. The model-based hierarchies merge by likelihood and can
  // split a few large components badly at small G; Ward's and k-means' sum-of-squares
  // partitions are the alternatives. Each fit runs on the sample from every start, and the one
  // whose estimate gives the largest log-likelihood on all the data is finished there (the
  // earlier start on ties). Costs one EII agglomeration and k-means of the sample, and per fit
  // two more sample fits and two more full-data E-steps.
  const bool more_starts = subsampled && options.more_starts && agglomerated;
  const bool ward_start = more_starts && hierarchy != Hierarchy::EII;
  const std::size_t other_starts = more_starts ? (ward_start ? 2 : 1) : 0;
  std::vector<std::vector<int>> partitions(groups.size());
  // other_partitions[s][g]: the partition of start s + 1 (Ward's first, then k-means') at G.
  std::vector<std::vector<std::vector<int>>> other_partitions(
      other_starts, std::vector<std::vector<int>>(groups.size()));

  // The fits of the table, one per (model, G).
  detail::Control control{options.max_iter,       options.tol,       options.eps,
                          options.inner_max_iter, options.inner_tol, options.equal_proportions};
  const bool noise = result.noise_density > 0.0;
  const std::size_t tasks = models.size() * groups.size();
  result.fits.resize(tasks);
  for (std::size_t a = 0; a < models.size(); ++a)
    for (std::size_t g = 0; g < groups.size(); ++g) {
      Fit& fit = result.fits[a * groups.size() + g];
      fit.model = models[a];
      fit.groups = groups[g];
      fit.parameters = parameter_count(models[a], groups[g], p, noise);
      detail::to_int(n * (groups[g] + 1), "the size of the membership matrix");
    }
  auto attempted = [&](std::size_t t) {
    const Fit& fit = result.fits[t];
    const Index need = minimum_observations(fit.model, fit.groups, p);
    return n >= need && m >= need && has_partition(fit.groups);
  };

  // Start: the indicator matrix of a cut; with noise every row gives noise_start of its weight
  // to the noise column.
  const double in_group = noise ? 1.0 - options.noise_start : 1.0;
  auto start_from = [&](const std::vector<int>& partition, Index G) {
    const Index K = G + (noise ? 1 : 0);
    std::vector<double> start(size(m * K), 0.0);
    for (Index i = 0; i < m; ++i) {
      const Index k = G > 1 ? partition[size(i)] - 1 : 0;
      start[size(i + k * m)] = in_group;
      if (noise) start[size(i + G * m)] = options.noise_start;
    }
    return start;
  };
  auto fresh_estimate = [&](const Fit& fit) {
    Estimate estimate;
    estimate.model = fit.model;
    estimate.components = fit.groups;
    estimate.variables = p;
    estimate.noise_density = result.noise_density;
    return estimate;
  };
  auto fails = [](double value) { return value == detail::kBig || !std::isfinite(value); };

  // The sample fit of fit t from start s + 1 and its log-likelihood on all the data; only the
  // estimate is kept (the memberships are formed again for the start that is finished, so that
  // no more than one n by K matrix per thread is alive at a time).
  struct Trial {
    bool usable = false;
    Estimate estimate;
    int iterations = 0;
    double log_likelihood = 0.0;
    double seconds = 0.0;
  };
  std::vector<std::vector<Trial>> trials(tasks, std::vector<Trial>(other_starts));
  auto run_trial = [&](std::size_t t, std::size_t s) {
    const auto begin = std::chrono::steady_clock::now();
    Trial& trial = trials[t][s];
    const std::size_t g = t % groups.size();
    trial.estimate = fresh_estimate(result.fits[t]);
    std::vector<double> z = start_from(other_partitions[s][g], result.fits[t].groups);
    const detail::MeOutcome outcome = detail::me(hc_data, m, p, z, control, trial.estimate);
    std::string reason;
    if (usable(detail::classify(outcome, control, reason))) {
      trial.usable = true;
      trial.iterations = outcome.iterations;
      trial.log_likelihood = detail::e_step(trial.estimate, data.data(), n, p, options.eps, z);
    }
    trial.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  };
  // The first of the other starts with the largest log-likelihood on all the data, among those
  // that did not fail. Taking the maximum with the earlier start on ties is associative, so the
  // hierarchy's start, which comes first, is kept unless this one is strictly better.
  auto best_other = [&](std::size_t t) {
    std::optional<std::size_t> chosen;
    for (std::size_t s = 0; s < other_starts; ++s) {
      const Trial& trial = trials[t][s];
      if (trial.usable && !fails(trial.log_likelihood) &&
          (!chosen || trial.log_likelihood > trials[t][*chosen].log_likelihood))
        chosen = s;
    }
    return chosen;
  };
  // Finishing a fit from its trial s: the E-step of the trial's estimate on all data (the same
  // as the trial's, so the same memberships), then ME on all data.
  auto finish_trial = [&](std::size_t t, std::size_t s, Estimate& estimate,
                          std::vector<double>& z) {
    detail::e_step(estimate = trials[t][s].estimate, data.data(), n, p, options.eps, z);
    return detail::me(data.data(), n, p, z, control, estimate);
  };

  // While the agglomeration runs, threads left idle finish each fit from its best other start
  // ahead of time, in case that start wins: the fit's finishing task then only compares. The
  // result is the same computation whoever runs it and whenever, so it changes no figure. At
  // most `threads` speculative results, and at most kSpeculationBytes of their n by K
  // memberships, are held at a time; a speculation that would exceed either, or that has not
  // started when its fit needs it, is dropped and the fit runs it itself.
  constexpr std::size_t kSpeculationBytes = std::size_t{256} << 20;
  struct Speculation {
    enum class State { Idle, Running, Done, Taken, Dropped } state = State::Idle;
    bool unwanted = false;  // the fit has kept its hierarchy start: free the result when done
    Estimate estimate;
    std::vector<double> z;
    detail::MeOutcome outcome;
    double seconds = 0.0;
    std::size_t bytes = 0;  // of its memberships, counted while it runs or is held
  };
  std::vector<Speculation> speculations(tasks);
  std::mutex speculation_lock;
  std::condition_variable speculation_done;
  Index speculations_held = 0, speculation_limit = 1;
  std::size_t speculation_bytes_held = 0;
  // With speculation_lock held: the speculation no longer counts against the limits.
  auto release = [&](Speculation& speculation) {
    --speculations_held;
    speculation_bytes_held -= speculation.bytes;
  };
  auto speculate = [&](std::size_t t) {
    Speculation& speculation = speculations[t];
    const std::optional<std::size_t> s = best_other(t);
    {
      std::lock_guard<std::mutex> guard(speculation_lock);
      if (speculation.state != Speculation::State::Idle) return;
      const Fit& fit = result.fits[t];
      const std::size_t bytes = size(n * (fit.groups + (noise ? 1 : 0))) * sizeof(double);
      if (!s || speculations_held >= speculation_limit ||
          speculation_bytes_held + bytes > kSpeculationBytes) {
        speculation.state = Speculation::State::Dropped;
        return;
      }
      speculation.state = Speculation::State::Running;
      speculation.bytes = bytes;
      ++speculations_held;
      speculation_bytes_held += bytes;
    }
    const auto begin = std::chrono::steady_clock::now();
    Estimate estimate;
    std::vector<double> z;
    const detail::MeOutcome outcome = finish_trial(t, *s, estimate, z);
    std::lock_guard<std::mutex> guard(speculation_lock);
    speculation.state = Speculation::State::Done;
    if (speculation.unwanted) {
      release(speculation);
    } else {
      speculation.estimate = std::move(estimate);
      speculation.z = std::move(z);
      speculation.outcome = outcome;
      speculation.seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    }
    speculation_done.notify_all();
  };
  // The fit's own finish from trial s: the speculative result when there is one (waiting for
  // it while it runs), else computed here. Returns the seconds the speculation took.
  auto take_speculation = [&](std::size_t t, std::size_t s, Estimate& estimate,
                              std::vector<double>& z, detail::MeOutcome& outcome) {
    Speculation& speculation = speculations[t];
    {
      std::unique_lock<std::mutex> guard(speculation_lock);
      if (speculation.state == Speculation::State::Idle)
        speculation.state = Speculation::State::Dropped;
      speculation_done.wait(guard,
                            [&] { return speculation.state != Speculation::State::Running; });
      if (speculation.state == Speculation::State::Done) {
        speculation.state = Speculation::State::Taken;
        release(speculation);
        estimate = std::move(speculation.estimate);
        z = std::move(speculation.z);
        outcome = speculation.outcome;
        return speculation.seconds;
      }
    }
    outcome = finish_trial(t, s, estimate, z);
    return 0.0;
  };
  auto drop_speculation = [&](std::size_t t) {
    Speculation& speculation = speculations[t];
    std::lock_guard<std::mutex> guard(speculation_lock);
    switch (speculation.state) {
      case Speculation::State::Idle:
        speculation.state = Speculation::State::Dropped;
        break;
      case Speculation::State::Running:
        speculation.unwanted = true;
        break;
      case Speculation::State::Done:
        speculation.state = Speculation::State::Dropped;
        release(speculation);
        speculation.estimate = Estimate{};
        std::vector<double>().swap(speculation.z);
        break;
      case Speculation::State::Taken:
      case Speculation::State::Dropped:
        break;
    }
  };

  std::mutex lock;
  Index done = 0;
  std::optional<std::size_t> best;
  std::vector<double> best_z;
  auto run_fit = [&](std::size_t t) {
    Fit& fit = result.fits[t];
    const std::size_t g = t % groups.size();
    const Index G = fit.groups;
    if (!attempted(t)) {
      const Index need = minimum_observations(fit.model, G, p);
      fit.status = FitStatus::TooFewObservations;
      fit.reason = "needs " + std::to_string(need) + " observations" +
                   (subsampled && m < need ? " in the agglomeration sample" : "");
      return;
    }
    Estimate& estimate = fit.estimate;
    estimate = fresh_estimate(fit);
    std::vector<double> z = start_from(partitions[g], G);
    detail::MeOutcome outcome = detail::me(hc_data, m, p, z, control, estimate);
    fit.status = detail::classify(outcome, control, fit.reason);
    if (subsampled) fit.sample_iterations = outcome.iterations;
    if (subsampled && usable(fit.status)) {
      // Finish on all data: the subset's parameters give every observation's memberships by
      // one E-step, and a second ME fit runs from them. With more starts, the sample fit whose
      // E-step gives the largest log-likelihood on all the data is the one finished: the
      // sample's own log-likelihood is too noisy a guide between close optima.
      const double log_likelihood = detail::e_step(estimate, data.data(), n, p, options.eps, z);
      const std::optional<std::size_t> other = G > 1 ? best_other(t) : std::nullopt;
      if (other && (fails(log_likelihood) || trials[t][*other].log_likelihood > log_likelihood)) {
        fit.sample_iterations = trials[t][*other].iterations;
        fit.start = static_cast<int>(*other) + 1 + (ward_start ? 0 : 1);
        fit.seconds += take_speculation(t, *other, estimate, z, outcome);
        fit.status = detail::classify(outcome, control, fit.reason);
      } else {
        if (fails(log_likelihood)) {
          fit.status = FitStatus::Singular;
          fit.reason = "the sample's fit fails the singularity test on all data";
        } else {
          outcome = detail::me(data.data(), n, p, z, control, estimate);
          fit.status = detail::classify(outcome, control, fit.reason);
        }
      }
    }
    fit.iterations = outcome.iterations;
    fit.last_change = outcome.last_change;
    if (!usable(fit.status)) {
      estimate = Estimate{};
      return;
    }
    fit.log_likelihood = outcome.log_likelihood;
    fit.bic = 2.0 * fit.log_likelihood -
              static_cast<double>(fit.parameters) * std::log(static_cast<double>(n));
    detail::rebuild_covariances(estimate);
    // Keep the memberships only of the best fit so far: the largest BIC, the first in table
    // order on ties, which makes the choice independent of the order the fits finish in.
    std::lock_guard<std::mutex> guard(lock);
    if (!best || fit.bic > result.fits[*best].bic ||
        (fit.bic == result.fits[*best].bic && t < *best)) {
      best = t;
      best_z = std::move(z);
    }
  };

  // The whole run as a task graph. The model-based agglomeration is the long serial step, so
  // it starts first, and everything that does not need its partitions runs beside it: Ward's
  // agglomeration, the k-means partitions and every fit's sample fits from those starts. Each
  // fit's finishing task waits for the agglomeration and for its own trials. hcvvv_ is the
  // only user of the library's shared block and runs once, so no two calls that touch the
  // block overlap. Every task computes a deterministic function of its prerequisites' results,
  // so the result does not depend on the number of threads or on the order tasks finish in.
  detail::TaskGraph graph;
  // Ranks: the agglomerations first, then the k-means partitions; fits and trials by G,
  // larger G first (they take longest, so the pool ends evenly), fits before trials.
  const int fit_rank_base = 2 + max_groups;
  auto fit_rank = [&](std::size_t t, int stage) {
    return fit_rank_base + 2 * (max_groups - result.fits[t].groups) + stage;
  };
  std::optional<detail::TaskGraph::Id> hc_task, ward_task;
  if (agglomerated)
    hc_task = graph.add(0, [&] {
      if (options.progress) {
        std::lock_guard<std::mutex> guard(lock);
        options.progress({Progress::Stage::Agglomeration, 0, 1});
      }
      const Merges merges =
          agglomerate(hc_data, m, p, hierarchy, options.hc_alpha, options.hc_beta);
      for (std::size_t g = 0; g < groups.size(); ++g)
        if (groups[g] > 1 && groups[g] <= m) partitions[g] = cut(merges, groups[g]);
      if (options.progress) {
        std::lock_guard<std::mutex> guard(lock);
        options.progress({Progress::Stage::Agglomeration, 1, 1});
      }
    });
  if (ward_start)
    ward_task = graph.add(1, [&] {
      const Merges ward = agglomerate(hc_data, m, p, Hierarchy::EII);
      for (std::size_t g = 0; g < groups.size(); ++g)
        if (groups[g] > 1 && groups[g] <= m) other_partitions[0][g] = cut(ward, groups[g]);
    });
  std::vector<std::optional<detail::TaskGraph::Id>> kmeans_tasks(groups.size());
  if (more_starts)
    for (std::size_t g = 0; g < groups.size(); ++g)
      if (groups[g] > 1 && groups[g] <= m)
        kmeans_tasks[g] = graph.add(2 + max_groups - groups[g], [&, g] {
          other_partitions[other_starts - 1][g] =
              kmeans_partition(hc_data, m, p, groups[g], options.seed);
        });
  for (std::size_t t = 0; t < tasks; ++t) {
    const std::size_t g = t % groups.size();
    const detail::TaskGraph::Id finish = graph.add(fit_rank(t, 0), [&, t] {
      const auto begin = std::chrono::steady_clock::now();
      run_fit(t);
      // Whatever start it finished from, no speculation of this fit is needed any more.
      drop_speculation(t);
      // Its own wall time and its trials'.
      Fit& fit = result.fits[t];
      fit.seconds +=
          std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
      for (const Trial& trial : trials[t]) fit.seconds += trial.seconds;
      std::lock_guard<std::mutex> guard(lock);
      ++done;
      if (options.progress)
        options.progress({Progress::Stage::Fits, done, static_cast<Index>(tasks)});
    });
    if (hc_task) graph.depends(finish, *hc_task);
    if (!attempted(t) || groups[g] == 1) continue;
    if (other_starts == 0) continue;
    const detail::TaskGraph::Id ahead = graph.add(fit_rank(t, 1), [&, t] { speculate(t); });
    for (std::size_t s = 0; s < other_starts; ++s) {
      const detail::TaskGraph::Id trial = graph.add(fit_rank(t, 1), [&, t, s] { run_trial(t, s); });
      graph.depends(trial, s == 0 && ward_start ? *ward_task : *kmeans_tasks[g]);
      graph.depends(finish, trial);
      graph.depends(ahead, trial);
    }
  }
  const Index threads = options.threads > 0
                            ? options.threads
                            : std::max<Index>(1, std::thread::hardware_concurrency());
  speculation_limit = threads;
  graph.run(threads);

  result.best = best;
  if (!best) return result;
  const Fit& chosen = result.fits[*best];
  if (chosen.status == FitStatus::IterationLimit)
    result.warnings.push_back("the chosen fit, " + fit_label(chosen.model, chosen.groups) +
                              ", has not converged: " + chosen.reason);
  const Index G = chosen.groups, K = G + (noise ? 1 : 0);
  result.memberships = std::move(best_z);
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
  return result;
}

}  // namespace zelvar::run
