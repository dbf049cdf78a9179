// The clustering run over the ranks of a communicator: see distributed_run.h.
#include "cluster_mpi/distributed_run.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "frame/elementary.h"
#include "frame/statistics.h"
#include "run/choice.h"
#include "run/degeneracy.h"
#include "run/fits.h"
#include "run/input.h"
#include "run/models.h"
#include "run/starts.h"

namespace zelvar::cluster_mpi {

namespace {

using distributed::Communicator;
using distributed::Shard;
using run::Error;
using run::Estimate;
using run::Fit;
using run::FitStatus;
using run::Index;
using run::detail::Start;
namespace detail = run::detail;

std::size_t size(Index count) { return static_cast<std::size_t>(count); }

double seconds_since(std::chrono::steady_clock::time_point begin) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
}

/// One of this rank's blocks: its global number, its first row among this rank's rows, its rows.
struct Block {
  Index global, first, rows;
};

std::vector<Block> local_blocks(const Shard& shard) {
  std::vector<Block> blocks;
  Index first = 0;
  for (Index b = shard.blocks.first; b < shard.blocks.first + shard.blocks.count; ++b) {
    blocks.push_back({b, first, shard.rows_of(b)});
    first += shard.rows_of(b);
  }
  return blocks;
}

/// Every block's record of `width` doubles, in block order, on every rank, from this rank's
/// blocks' records (`mine`, local blocks by width).
std::vector<double> gather_blocks(Communicator& communicator, const Shard& shard,
                                  const std::vector<double>& mine, Index width) {
  const int ranks = communicator.size();
  std::vector<std::int64_t> counts(size(ranks));
  for (int r = 0; r < ranks; ++r)
    counts[size(r)] =
        distributed::blocks_of_rank(shard.total_rows, shard.block_rows, r, ranks).count * width;
  std::vector<double> all(
      size(distributed::block_count(shard.total_rows, shard.block_rows) * width));
  communicator.all_gather(mine.data(), counts.data(), all.data());
  return all;
}

/// What the run needs of each column of all rows: its mean (sum / n), its sum of squares about
/// that mean, whether it is constant, and its rounding resolution (degeneracy.h).
struct Columns {
  std::vector<double> mean, squares, resolution;
  std::vector<bool> constant;
};

// Two passes, as the one-process run computes them: the sums first, then the squares about
// the mean (never E[x^2] - mean^2). Each block's sums run over its rows in order and the
// blocks' sums are added in block order, so with one block these are the run's own sums. A
// block's resolution is the largest power of ten all its values are multiples of; a multiple of
// 10^e is one of every smaller power too, so all rows' resolution is the smallest of the blocks'.
Columns summarize_columns(Communicator& communicator, const Shard& shard) {
  const Index n = shard.total_rows, p = shard.p;
  const std::vector<Block> blocks = local_blocks(shard);
  std::vector<double> local(blocks.size() * size(4 * p));
  for (std::size_t l = 0; l < blocks.size(); ++l) {
    const Block& b = blocks[l];
    for (Index j = 0; j < p; ++j) {
      const double* column = shard.x.data() + b.first * p + j * b.rows;
      double sum = 0.0, lo = column[0], hi = column[0];
      for (Index i = 0; i < b.rows; ++i) {
        sum += column[i];
        lo = std::min(lo, column[i]);
        hi = std::max(hi, column[i]);
      }
      double* out = local.data() + l * size(4 * p) + size(4 * j);
      out[0] = sum, out[1] = lo, out[2] = hi, out[3] = detail::column_resolution(column, b.rows);
    }
  }
  const std::vector<double> all = gather_blocks(communicator, shard, local, 4 * p);
  const Index block_total = Index(all.size()) / (4 * p);
  Columns columns;
  for (Index j = 0; j < p; ++j) {
    double sum = all[size(4 * j)], lo = all[size(4 * j + 1)], hi = all[size(4 * j + 2)],
           resolution = all[size(4 * j + 3)];
    for (Index b = 1; b < block_total; ++b) {
      const double* record = all.data() + b * 4 * p + 4 * j;
      sum += record[0];
      lo = std::min(lo, record[1]);
      hi = std::max(hi, record[2]);
      resolution = std::min(resolution, record[3]);
    }
    columns.mean.push_back(sum / static_cast<double>(n));
    columns.constant.push_back(n > 1 && lo == hi);
    columns.resolution.push_back(resolution);
  }
  std::vector<double> squares(blocks.size() * size(p));
  for (std::size_t l = 0; l < blocks.size(); ++l) {
    const Block& b = blocks[l];
    for (Index j = 0; j < p; ++j) {
      const double* column = shard.x.data() + b.first * p + j * b.rows;
      const double mean = columns.mean[size(j)];
      double sum = 0.0;
      for (Index i = 0; i < b.rows; ++i) sum += (column[i] - mean) * (column[i] - mean);
      squares[l * size(p) + size(j)] = sum;
    }
  }
  const std::vector<double> every = gather_blocks(communicator, shard, squares, p);
  for (Index j = 0; j < p; ++j) {
    double sum = every[size(j)];
    for (Index b = 1; b < block_total; ++b) sum += every[size(b * p + j)];
    columns.squares.push_back(sum);
  }
  return columns;
}

/// The shard of the fitted columns, scaled as the run scales them (centred, divided by the
/// standard deviation with divisor n - 1; a constant column only centred), and the run's
/// rounding scales of the degeneracy rules for them (degeneracy.h, rounding_scales).
Shard fitted_shard(const Shard& shard, const Columns& summary, const run::Options& options,
                   run::Result& result, std::vector<double>& rounding) {
  const Index n = shard.total_rows, p = shard.p;
  const Index q = Index(result.columns.size());
  std::vector<double> spread(size(q), 1.0);
  rounding.assign(size(q), 0.0);
  for (Index c = 0; c < q; ++c) {
    const std::size_t j = size(result.columns[size(c)]);
    const double r = summary.resolution[j];
    if (r != 0.0 && n >= 2 &&
        !(summary.squares[j] / static_cast<double>(n - 1) < 100.0 * r * r / 12.0))
      rounding[size(c)] = r / std::sqrt(12.0) / 1.0;
    if (!options.scale) continue;
    spread[size(c)] = (summary.constant[j] || n < 2)
                          ? 1.0
                          : std::sqrt(summary.squares[j] / static_cast<double>(n - 1));
    result.centre.push_back(summary.mean[j]);
    result.spread.push_back(spread[size(c)]);
    rounding[size(c)] /= spread[size(c)];
  }
  Shard out;
  out.total_rows = n;
  out.p = int(q);
  out.block_rows = shard.block_rows;
  out.blocks = shard.blocks;
  out.x.resize(size(shard.local_rows() * q));
  for (const Block& b : local_blocks(shard))
    for (Index c = 0; c < q; ++c) {
      const Index j = result.columns[size(c)];
      const double* from = shard.x.data() + b.first * p + j * b.rows;
      double* to = out.x.data() + b.first * q + c * b.rows;
      for (Index i = 0; i < b.rows; ++i)
        to[i] = options.scale ? (from[i] - summary.mean[size(j)]) / spread[size(c)] : from[i];
    }
  return out;
}

/// All rows' scatter as the statistics of one component with every membership 1 (the total,
/// the p column means, then the unscaled upper-triangular factor R of the centred rows, R'R the
/// scatter about the means): the blocks' statistics folded in block order.
std::vector<double> all_rows_scatter(Communicator& communicator, const Shard& shard) {
  const int p = shard.p;
  const std::size_t length = zelvar_statistics_length(ZELVAR_EEE, p, 1);
  const std::vector<Block> blocks = local_blocks(shard);
  std::vector<double> local(blocks.size() * length), work(size(p)), ones;
  for (std::size_t l = 0; l < blocks.size(); ++l) {
    const Block& b = blocks[l];
    ones.assign(size(b.rows), 1.0);
    zelvar_block_statistics(ZELVAR_EEE, shard.x.data() + b.first * p, b.rows, b.rows, p,
                            ones.data(), b.rows, 1, 0, local.data() + l * length, work.data());
  }
  const std::vector<double> all = gather_blocks(communicator, shard, local, Index(length));
  std::vector<double> combined(all.begin(), all.begin() + Index(length));
  for (std::size_t b = 1; b * length < all.size(); ++b)
    zelvar_combine_statistics(ZELVAR_EEE, p, 1, combined.data(), all.data() + b * length,
                              work.data());
  return combined;
}

/// The data's part of the default prior (run/fits.h, PriorDefaults) from all rows' scatter:
/// the means, and L = R / (sqrt(n - 1) G^(1/p)), so that L'L = S / G^(2/p).
detail::PriorDefaults prior_defaults(const std::vector<double>& scatter, Index n, Index p) {
  return [&scatter, n, p](int G, std::vector<double>& mean, std::vector<double>& factor) {
    const double* r = scatter.data() + 1 + p;
    std::copy(scatter.begin() + 1, scatter.begin() + 1 + p, mean.begin());
    const double divisor = std::sqrt(static_cast<double>(n - 1)) *
                           zelvar_exp(zelvar_log(static_cast<double>(G)) / static_cast<double>(p));
    for (Index j = 0; j < p; ++j)
      for (Index i = 0; i < p; ++i)
        factor[size(i + j * p)] = i <= j ? r[i + j * p] * (1.0 / divisor) : 0.0;
  };
}

/// The noise density, 1 / the volume of the box of the data along their principal axes. The
/// axes come from the factor of all rows' scatter, the extents from a min/max reduction.
/// Throws Error as the run does.
double noise_density(Communicator& communicator, const Shard& shard, std::vector<double> combined) {
  const int p = shard.p;
  const std::vector<Block> blocks = local_blocks(shard);
  std::vector<double> axes(size(p) * size(p)), axes_work(zelvar_m_step_work_length(ZELVAR_EEV, p));
  if (const int info =
          zelvar_principal_axes(p, combined.data() + 1 + p, axes.data(), axes_work.data());
      info != 0)
    throw Error("noise: the eigen-decomposition of the data's scatter failed (LAPACK info " +
                std::to_string(info) + ")");
  // Per rank the smallest and largest coordinate along each axis; an all-gather of the ranks'
  // pairs, since min and max are exact in any order.
  std::vector<double> extents(2 * size(p));
  for (int j = 0; j < p; ++j) {
    extents[2 * size(j)] = std::numeric_limits<double>::infinity();
    extents[2 * size(j) + 1] = -std::numeric_limits<double>::infinity();
  }
  for (const Block& b : blocks)
    zelvar_block_axis_extents(shard.x.data() + b.first * p, b.rows, b.rows, p, combined.data() + 1,
                              axes.data(), extents.data());
  const int ranks = communicator.size();
  std::vector<double> every(2 * size(p) * size(ranks));
  std::vector<std::int64_t> pairs(size(ranks), 2 * std::int64_t(p));
  communicator.all_gather(extents.data(), pairs.data(), every.data());
  double volume = 1.0;
  for (int j = 0; j < p; ++j) {
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    for (int r = 0; r < ranks; ++r) {
      lo = std::min(lo, every[size(r) * 2 * size(p) + 2 * size(j)]);
      hi = std::max(hi, every[size(r) * 2 * size(p) + 2 * size(j) + 1]);
    }
    volume *= hi - lo;
  }
  if (!(volume > 0.0) || !std::isfinite(volume))
    throw Error("noise: the data span no volume (zero extent along a principal axis)");
  return 1.0 / volume;
}

/// The agglomeration sample on every rank, m by p column-major: the rows of `rows` (increasing
/// row numbers), each sent by the rank that holds it; the ranks' rows come in rank order, which
/// is row order.
std::vector<double> gather_rows(Communicator& communicator, const Shard& shard,
                                const std::vector<Index>& rows) {
  const Index p = shard.p, m = Index(rows.size());
  const int ranks = communicator.size();
  auto row_range = [&](int rank) {
    const auto range = distributed::blocks_of_rank(shard.total_rows, shard.block_rows, rank, ranks);
    return std::pair<Index, Index>{
        range.first * shard.block_rows,
        std::min(shard.total_rows, (range.first + range.count) * shard.block_rows)};
  };
  std::vector<std::int64_t> counts(size(ranks), 0);
  for (int r = 0; r < ranks; ++r) {
    const auto [lo, hi] = row_range(r);
    for (Index row : rows) counts[size(r)] += (row >= lo && row < hi) ? p : 0;
  }
  const std::vector<Block> blocks = local_blocks(shard);
  const auto [lo, hi] = row_range(communicator.rank());
  std::vector<double> mine;
  for (Index row : rows) {
    if (row < lo || row >= hi) continue;
    const Block& b = blocks[size(row / shard.block_rows - shard.blocks.first)];
    const Index i = row - b.global * shard.block_rows;
    for (Index j = 0; j < p; ++j) mine.push_back(shard.x[size(b.first * p + i + j * b.rows)]);
  }
  std::vector<double> gathered(size(m * p)), sample(size(m * p));
  communicator.all_gather(mine.data(), counts.data(), gathered.data());
  for (Index i = 0; i < m; ++i)
    for (Index j = 0; j < p; ++j) sample[size(i + j * m)] = gathered[size(i * p + j)];
  return sample;
}

bool fails(double log_likelihood) {
  return log_likelihood == detail::kBig || !std::isfinite(log_likelihood);
}

void mark(Fit& fit, const detail::Assessment& assessment) {
  fit.degenerate = assessment.degenerate;
  fit.near_degenerate = assessment.near;
  fit.degenerate_reason = assessment.reason;
}

/// A fit from one start other than the primary one (as run/fit_graph.h's trials).
struct Trial {
  bool usable = false;
  Estimate estimate;
  int iterations = 0;           // of the fit on the sample
  double log_likelihood = 0.0;  // on all rows
  detail::MeOutcome outcome;    // on all rows (without a sample)
  FitStatus status{};
  std::string reason;
  std::vector<double> z;  // this rank's rows, kept until compared (without a sample)
};

/// A fit on the agglomeration sample: its estimate and what the fit returned.
struct SampleFit {
  bool ran = false;  // false: the start's partition repeats an earlier one's (not fitted)
  Estimate estimate;
  detail::MeOutcome outcome;
};

/// The fits of the table, one (model, G) after the other, on every rank alike; their fits on
/// the agglomeration sample, when there is one, are shared out among the ranks beforehand.
class Fits {
 public:
  Fits(Communicator& communicator, const Shard& shard, const detail::Input& input,
       detail::Starts& starts, bool subsampled, const run::Options& options,
       const detail::PriorTable* prior, run::Result& result)
      : communicator_(communicator),
        shard_(shard),
        input_(input),
        starts_(starts),
        subsampled_(subsampled),
        result_(result),
        control_{options.max_iter,       options.tol,       options.eps,
                 options.inner_max_iter, options.inner_tol, options.equal_proportions},
        fit_control_{options.max_iter,       options.tol,       options.eps,
                     options.inner_max_iter, options.inner_tol, options.equal_proportions ? 1 : 0,
                     result.noise_density},
        noise_(result.noise_density > 0.0),
        blocks_(local_blocks(shard)) {
    control_.prior = prior;
  }

  void run(detail::BestFit& best);

 private:
  Estimate fresh_estimate(const Fit& fit) const;
  void size_arrays(Estimate& estimate) const;
  void fit_samples();
  bool attempted(const Fit& fit) const;
  std::vector<double> start_memberships(Start start, std::size_t g) const;
  detail::MeOutcome fit_all_rows(Estimate& estimate, std::vector<double>& z);
  double e_step_all_rows(const Estimate& estimate, std::vector<double>& z);
  bool repeats_earlier(std::size_t s, std::size_t g) const;
  std::optional<std::size_t> best_other(const std::vector<Trial>& trials) const;
  void fit_on_sample(std::size_t t, Fit& fit, std::vector<double>& z, detail::MeOutcome& outcome);
  void fit_on_all_rows(Fit& fit, std::size_t g, std::vector<double>& z, detail::MeOutcome& outcome);
  void score(Fit& fit, const std::vector<double>& z);
  double objective(const detail::MeOutcome& outcome) const {
    return control_.prior != nullptr ? outcome.log_posterior : outcome.log_likelihood;
  }

  Communicator& communicator_;
  const Shard& shard_;
  const detail::Input& input_;
  detail::Starts& starts_;  // of the sample's rows, or of all rows
  bool subsampled_;         // whether they are a sample
  run::Result& result_;
  detail::Control control_;
  zelvar_fit_control fit_control_;
  bool noise_;
  std::vector<Block> blocks_;
  std::vector<std::vector<SampleFit>> sample_fits_;  // [fit][0: primary start, 1 + s: other s]
};

Estimate Fits::fresh_estimate(const Fit& fit) const {
  Estimate estimate;
  estimate.model = fit.model;
  estimate.components = fit.groups;
  estimate.variables = input_.p;
  estimate.noise_density = result_.noise_density;
  return estimate;
}

// The estimate's parameter arrays sized for its model, as the entry points take them.
void Fits::size_arrays(Estimate& e) const {
  const run::ModelInfo& info = run::model_info(e.model);
  const Index G = e.components, p = e.variables, K = G + (noise_ ? 1 : 0);
  e.proportions.assign(size(K), 0.0);
  e.means.assign(size(p * G), 0.0);
  e.sigsq.assign(size(info.arrays.sigsq.of(G, p)), 0.0);
  e.scale.assign(size(info.arrays.scale.of(G, p)), 0.0);
  e.shape.assign(size(info.arrays.shape.of(G, p)), 0.0);
  e.orientation.assign(size(info.arrays.orientation.of(G, p)), 0.0);
  e.factor.assign(size(info.arrays.factor.of(G, p)), 0.0);
}

// Every fit on the sample that the table needs (each fit's primary start, and its other starts
// whose partitions repeat no earlier one's), shared out among the ranks in turn; each fit's
// owner broadcasts its estimate and outcome. Each is a deterministic function of the sample,
// which every rank holds, so where it ran changes no bit.
void Fits::fit_samples() {
  const std::size_t columns = input_.groups.size();
  sample_fits_.assign(input_.models.size() * columns, {});
  std::vector<std::pair<std::size_t, std::size_t>> jobs;  // (fit, start slot)
  for (std::size_t t = 0; t < sample_fits_.size(); ++t) {
    Fit probe;
    probe.model = input_.models[t / columns];
    probe.groups = input_.groups[t % columns];
    if (!attempted(probe)) continue;
    sample_fits_[t].resize(1 + (probe.groups > 1 ? starts_.others().size() : 0));
    for (std::size_t slot = 0; slot < sample_fits_[t].size(); ++slot)
      if (slot == 0 || !repeats_earlier(slot - 1, t % columns)) jobs.emplace_back(t, slot);
  }
  const std::size_t ranks = std::size_t(communicator_.size()),
                    rank = std::size_t(communicator_.rank());
  for (std::size_t j = 0; j < jobs.size(); ++j) {
    const auto [t, slot] = jobs[j];
    SampleFit& sample = sample_fits_[t][slot];
    Fit probe;
    probe.model = input_.models[t / columns];
    probe.groups = input_.groups[t % columns];
    sample.ran = true;
    sample.estimate = fresh_estimate(probe);
    size_arrays(sample.estimate);
    if (j % ranks != rank) continue;
    const Start start = slot == 0 ? starts_.primary() : starts_.others()[slot - 1];
    std::vector<double> z = starts_.memberships(start, t % columns);
    sample.outcome =
        detail::me(starts_.data(), starts_.rows(), input_.p, z, control_, sample.estimate);
  }
  for (std::size_t j = 0; j < jobs.size(); ++j) {
    SampleFit& sample = sample_fits_[jobs[j].first][jobs[j].second];
    Estimate& e = sample.estimate;
    std::vector<std::vector<double>*> arrays{&e.proportions, &e.means,       &e.sigsq, &e.scale,
                                             &e.shape,       &e.orientation, &e.factor};
    // The outcome's counts are small integers, exact as doubles.
    std::vector<double> record{double(sample.outcome.iterations), sample.outcome.last_change,
                               sample.outcome.log_likelihood,
                               double(sample.outcome.decomposition_status),
                               sample.outcome.log_posterior};
    for (const std::vector<double>* a : arrays) record.insert(record.end(), a->begin(), a->end());
    communicator_.broadcast(record.data(), Index(record.size()), int(j % ranks));
    sample.outcome.iterations = int(record[0]);
    sample.outcome.last_change = record[1];
    sample.outcome.log_likelihood = record[2];
    sample.outcome.decomposition_status = int(record[3]);
    sample.outcome.log_posterior = record[4];
    std::size_t at = 5;
    for (std::vector<double>* a : arrays) {
      std::copy(record.begin() + Index(at), record.begin() + Index(at + a->size()), a->begin());
      at += a->size();
    }
  }
}

bool Fits::attempted(const Fit& fit) const {
  const Index need = run::minimum_observations(fit.model, fit.groups, input_.p);
  return input_.n >= need && starts_.rows() >= need && starts_.has_partition(fit.groups);
}

// This rank's rows of a start's indicator matrix (the partition is of all rows here), in the
// block layout of the distributed fit.
std::vector<double> Fits::start_memberships(Start start, std::size_t g) const {
  const std::vector<double> z = starts_.memberships(start, g);
  const Index K = input_.groups[g] + (noise_ ? 1 : 0);
  return distributed::in_block_layout(shard_, z.data(), input_.n, int(K));
}

// The distributed ME fit into the estimate's arrays (sized as for the entry points), with what
// it returned as run/fits.h's MeOutcome.
detail::MeOutcome Fits::fit_all_rows(Estimate& e, std::vector<double>& z) {
  const Index G = e.components;
  size_arrays(e);
  auto data_of = [](std::vector<double>& v) { return v.empty() ? nullptr : v.data(); };
  const zelvar_parameters parameters{
      data_of(e.proportions), data_of(e.means),       data_of(e.sigsq), data_of(e.scale),
      data_of(e.shape),       data_of(e.orientation), data_of(e.factor)};
  zelvar_prior prior{};
  if (control_.prior != nullptr) {
    const detail::PriorTable& table = *control_.prior;
    prior = zelvar_prior{table.mean.data(), table.shrinkage, table.degrees_of_freedom,
                         table.factor_for(int(G))};
  }
  const zelvar_fit_result fitted =
      distributed::fit_me(communicator_, int(e.model), shard_, int(G), fit_control_, parameters, z,
                          control_.prior != nullptr ? &prior : nullptr);
  if (fitted.status == ZELVAR_FIT_INVALID_ARGUMENT || fitted.status == ZELVAR_FIT_NOT_RUN)
    throw Error(std::string("model ") + run::model_name(e.model) + " is not fitted over processes");
  detail::MeOutcome outcome;
  outcome.iterations = fitted.iterations;
  outcome.last_change = fitted.last_change;
  outcome.log_likelihood = fitted.log_likelihood;
  outcome.log_posterior = fitted.objective;
  // As the one-process fits read it (run/fits.cpp): under maximum likelihood only the
  // decompositions of EEV and VEV report a LAPACK status; a factorization that fails before
  // the first iteration is told by the iteration count alone.
  if (control_.prior != nullptr || e.model == run::Model::EEV || e.model == run::Model::VEV)
    outcome.decomposition_status = fitted.info;
  return outcome;
}

// One E-step of the estimate over this rank's blocks, memberships into z (block layout); the
// log-likelihood of all rows, the blocks' added in block order, or kBig when the parameters fail
// the singularity test (every block's E-step then says so).
double Fits::e_step_all_rows(const Estimate& estimate, std::vector<double>& z) {
  Estimate e = estimate;  // the view's pointers are not const; the E-step only reads them
  auto data_of = [](std::vector<double>& v) { return v.empty() ? nullptr : v.data(); };
  const zelvar_parameters parameters{
      data_of(e.proportions), data_of(e.means),       data_of(e.sigsq), data_of(e.scale),
      data_of(e.shape),       data_of(e.orientation), data_of(e.factor)};
  const std::vector<double> mine =
      distributed::e_step(int(e.model), shard_, int(e.components), e.noise_density, parameters, z);
  const std::vector<double> all = gather_blocks(communicator_, shard_, mine, 1);
  double total = all[0];
  for (std::size_t b = 1; b < all.size(); ++b) total += all[b];
  for (double block : all)
    if (block == detail::kBig) return detail::kBig;
  return total;
}

// Whether other start s's partition at table column g repeats the primary start's or an
// earlier other start's: its fit would repeat that one bit for bit and could only tie.
bool Fits::repeats_earlier(std::size_t s, std::size_t g) const {
  const Start start = starts_.others()[s];
  if (starts_.same_partition(start, starts_.primary(), g)) return true;
  for (std::size_t r = 0; r < s; ++r)
    if (starts_.same_partition(start, starts_.others()[r], g)) return true;
  return false;
}

// The first of the trials with the largest log-likelihood on all rows, among those that did
// not fail.
std::optional<std::size_t> Fits::best_other(const std::vector<Trial>& trials) const {
  std::optional<std::size_t> chosen;
  for (std::size_t s = 0; s < trials.size(); ++s)
    if (trials[s].usable && !fails(trials[s].log_likelihood) &&
        (!chosen || trials[s].log_likelihood > trials[*chosen].log_likelihood))
      chosen = s;
  return chosen;
}

// On a sample: every start's fit on the sample (fit_samples), scored on all rows by one
// E-step; the primary start is finished on all rows unless another scored strictly higher or
// it failed there.
void Fits::fit_on_sample(std::size_t t, Fit& fit, std::vector<double>& z,
                         detail::MeOutcome& outcome) {
  std::vector<SampleFit>& samples = sample_fits_[t];
  outcome = samples[0].outcome;
  fit.estimate = std::move(samples[0].estimate);
  fit.status = detail::classify(outcome, control_, fit.reason);
  fit.sample_iterations = outcome.iterations;
  std::vector<Trial> trials(samples.size() - 1);
  for (std::size_t s = 0; s < trials.size(); ++s) {
    SampleFit& sample = samples[1 + s];
    std::string reason;
    if (!sample.ran || !run::usable(detail::classify(sample.outcome, control_, reason))) continue;
    Trial& trial = trials[s];
    trial.estimate = std::move(sample.estimate);
    trial.usable = true;
    trial.iterations = sample.outcome.iterations;
    std::vector<double> zt;
    trial.log_likelihood = e_step_all_rows(trial.estimate, zt);
  }
  if (!run::usable(fit.status)) return;
  const double log_likelihood = e_step_all_rows(fit.estimate, z);
  const std::optional<std::size_t> other = best_other(trials);
  if (other && (fails(log_likelihood) || trials[*other].log_likelihood > log_likelihood)) {
    Trial& trial = trials[*other];
    fit.sample_iterations = trial.iterations;
    fit.start = static_cast<int>(starts_.others()[*other]);
    fit.estimate = std::move(trial.estimate);
    e_step_all_rows(fit.estimate, z);  // the memberships of its scoring E-step, formed again
    outcome = fit_all_rows(fit.estimate, z);
    fit.status = detail::classify(outcome, control_, fit.reason);
  } else if (fails(log_likelihood)) {
    fit.status = FitStatus::Singular;
    fit.reason = "the sample's fit fails the singularity test on all data";
  } else {
    outcome = fit_all_rows(fit.estimate, z);
    fit.status = detail::classify(outcome, control_, fit.reason);
  }
}

// On all rows: every start fitted by the distributed fit; the primary one is kept unless
// another ended with a strictly larger objective (the log-likelihood, or under a prior the log
// posterior; the earlier start on ties), or it failed and another did not.
void Fits::fit_on_all_rows(Fit& fit, std::size_t g, std::vector<double>& z,
                           detail::MeOutcome& outcome) {
  z = start_memberships(starts_.primary(), g);
  outcome = fit_all_rows(fit.estimate, z);
  fit.status = detail::classify(outcome, control_, fit.reason);
  std::vector<Trial> trials(fit.groups > 1 ? starts_.others().size() : 0);
  for (std::size_t s = 0; s < trials.size(); ++s) {
    if (repeats_earlier(s, g)) continue;
    Trial& trial = trials[s];
    trial.estimate = fresh_estimate(fit);
    trial.z = start_memberships(starts_.others()[s], g);
    trial.outcome = fit_all_rows(trial.estimate, trial.z);
    trial.status = detail::classify(trial.outcome, control_, trial.reason);
    trial.usable = run::usable(trial.status);
    trial.log_likelihood = objective(trial.outcome);
    if (!trial.usable) trial.z = {};
  }
  std::optional<std::size_t> chosen;
  double best = run::usable(fit.status) ? objective(outcome) : 0.0;
  for (std::size_t s = 0; s < trials.size(); ++s) {
    const Trial& trial = trials[s];
    if (trial.usable && ((!chosen && !run::usable(fit.status)) || trial.log_likelihood > best)) {
      chosen = s;
      best = trial.log_likelihood;
    }
  }
  if (!chosen) return;
  Trial& trial = trials[*chosen];
  fit.estimate = std::move(trial.estimate);
  z = std::move(trial.z);
  outcome = trial.outcome;
  fit.status = trial.status;
  fit.reason = std::move(trial.reason);
  fit.start = static_cast<int>(starts_.others()[*chosen]);
}

// ICL and the degeneracy rules from the final memberships (this rank's rows, block layout):
// per block 2 sum_i log max_k z_ik and each component's total membership, folded in block
// order (with one block, the sums of the one-process run).
void Fits::score(Fit& fit, const std::vector<double>& z) {
  const Index G = fit.groups, K = G + (noise_ ? 1 : 0), width = 1 + G;
  std::vector<double> local(blocks_.size() * size(width));
  for (std::size_t l = 0; l < blocks_.size(); ++l) {
    const Block& b = blocks_[l];
    const double* zb = z.data() + b.first * K;
    double* out = local.data() + l * size(width);
    double sum = 0.0;
    for (Index i = 0; i < b.rows; ++i) {
      double largest = zb[i];
      for (Index k = 1; k < K; ++k) largest = std::max(largest, zb[i + k * b.rows]);
      sum += zelvar_log(largest);
    }
    out[0] = sum;
    for (Index k = 0; k < G; ++k) {
      double total = 0.0;
      for (Index i = 0; i < b.rows; ++i) total += zb[i + k * b.rows];
      out[1 + k] = total;
    }
  }
  const std::vector<double> all = gather_blocks(communicator_, shard_, local, width);
  std::vector<double> folded(all.begin(), all.begin() + width);
  for (std::size_t b = 1; b * size(width) < all.size(); ++b)
    for (Index c = 0; c < width; ++c) folded[size(c)] += all[b * size(width) + size(c)];
  fit.icl = fit.bic + 2.0 * folded[0];
  const std::vector<double> totals(folded.begin() + 1, folded.end());
  // A fit under the prior is bounded by it: the rounding rule does not apply.
  static const std::vector<double> none;
  mark(fit, detail::assess_totals(fit, totals, input_.n,
                                  control_.prior != nullptr ? none : input_.rounding));
}

void Fits::run(detail::BestFit& best) {
  if (subsampled_) fit_samples();
  const std::size_t columns = input_.groups.size();
  result_.fits.resize(input_.models.size() * columns);
  for (std::size_t t = 0; t < result_.fits.size(); ++t) {
    const auto begin = std::chrono::steady_clock::now();
    const std::size_t g = t % columns;
    Fit& fit = result_.fits[t];
    fit.model = input_.models[t / columns];
    fit.groups = input_.groups[g];
    fit.parameters = run::parameter_count(fit.model, fit.groups, input_.p, noise_);
    if (!attempted(fit)) {
      const Index need = run::minimum_observations(fit.model, fit.groups, input_.p);
      fit.status = FitStatus::TooFewObservations;
      fit.reason = "needs " + std::to_string(need) + " observations" +
                   (subsampled_ && starts_.rows() < need ? " in the agglomeration sample" : "");
      mark(fit, detail::assess_count(fit, input_.n));
      continue;
    }
    fit.estimate = fresh_estimate(fit);
    fit.start = static_cast<int>(starts_.primary());
    std::vector<double> z;
    detail::MeOutcome outcome;
    if (subsampled_)
      fit_on_sample(t, fit, z, outcome);
    else
      fit_on_all_rows(fit, g, z, outcome);
    fit.iterations = outcome.iterations;
    fit.last_change = outcome.last_change;
    if (!run::usable(fit.status)) {
      fit.estimate = Estimate{};
      mark(fit, detail::assess_count(fit, input_.n));
      fit.seconds = seconds_since(begin);
      continue;
    }
    fit.log_likelihood = outcome.log_likelihood;
    fit.log_posterior = outcome.log_posterior;
    fit.bic = 2.0 * fit.log_likelihood -
              static_cast<double>(fit.parameters) * zelvar_log(static_cast<double>(input_.n));
    detail::rebuild_covariances(fit.estimate);
    score(fit, z);
    best.offer(t, result_.fits, z);
    fit.seconds = seconds_since(begin);
  }
}

/// The best fit's memberships (this rank's rows, block layout) on rank 0 as all n rows by K,
/// column-major, block by block: a block's owner sends it, so no rank holds more than one
/// block of another's. Empty on the other ranks.
std::vector<double> gather_memberships(Communicator& communicator, const Shard& shard,
                                       const std::vector<double>& z, Index K) {
  const Index n = shard.total_rows;
  const int ranks = communicator.size();
  const Index blocks = distributed::block_count(n, shard.block_rows);
  std::vector<int> owner(size(blocks));
  for (int r = 0; r < ranks; ++r) {
    const auto range = distributed::blocks_of_rank(n, shard.block_rows, r, ranks);
    for (Index b = range.first; b < range.first + range.count; ++b) owner[size(b)] = r;
  }
  const bool root = communicator.rank() == 0;
  std::vector<double> full(root ? size(n * K) : 0), piece;
  std::vector<std::int64_t> counts(size(ranks));
  Index local_first = 0;
  for (Index b = 0; b < blocks; ++b) {
    const Index rows = shard.rows_of(b);
    std::fill(counts.begin(), counts.end(), 0);
    counts[size(owner[size(b)])] = rows * K;
    piece.resize(size(rows * K));
    const bool mine = owner[size(b)] == communicator.rank();
    communicator.all_gather(mine ? z.data() + local_first * K : piece.data(), counts.data(),
                            piece.data());
    if (mine) local_first += rows;
    if (!root) continue;
    for (Index k = 0; k < K; ++k)
      for (Index i = 0; i < rows; ++i)
        full[size(b * shard.block_rows + i + k * n)] = piece[size(i + k * rows)];
  }
  return full;
}

}  // namespace

run::Result cluster(Communicator& communicator, Shard shard, const std::vector<std::string>& names,
                    const run::Options& options) {
  run::Result result;
  const Index n = shard.total_rows;
  if (n < 1) throw Error("no observations");
  result.observations = n;

  // Stage 1: the columns fitted, scaled, and their rounding.
  const Columns summary = summarize_columns(communicator, shard);
  result.columns =
      detail::fitted_columns(summary.constant, names, options.keep_constant, result.warnings);
  for (Index j : result.columns) result.names.push_back(names[size(j)]);
  detail::Input input;
  input.n = n;
  input.p = result.variables = Index(result.columns.size());
  input.models = detail::table_models(options, input.p);
  input.groups = detail::table_groups(options);
  result.models = input.models;
  result.groups = input.groups;
  detail::check_options(options);
  detail::check_enough_observations(input);
  if (options.hc_sample < 2) throw Error("the agglomeration sample must hold at least 2 rows");
  shard = fitted_shard(shard, summary, options, result, input.rounding);
  detail::warn_overparameterized(input, options.noise, result);

  // Stage 2: the noise density and the prior, from all rows' scatter.
  std::vector<double> scatter;
  if (options.noise || options.prior) scatter = all_rows_scatter(communicator, shard);
  if (options.noise) result.noise_density = noise_density(communicator, shard, scatter);
  std::optional<detail::PriorTable> prior;
  if (options.prior)
    prior = detail::make_prior_table(prior_defaults(scatter, n, input.p), n, input.p, input.groups,
                                     *options.prior, result);

  // Stage 3: the partitions of the sample (all rows when there are few), on every rank: a
  // Starts over the gathered rows alone, for which they are all its rows.
  const bool subsampled = n > options.hc_sample;
  std::vector<Index> rows;
  if (subsampled) {
    rows = detail::sample_rows(n, options.hc_sample, options.seed);
  } else {
    for (Index i = 0; i < n; ++i) rows.push_back(i);
  }
  detail::Input sample;
  sample.n = Index(rows.size());
  sample.p = input.p;
  sample.models = input.models;
  sample.groups = input.groups;
  sample.data = gather_rows(communicator, shard, rows);
  run::Options start_options = options;
  start_options.hc_sample = std::numeric_limits<Index>::max();
  start_options.cancel = nullptr;
  run::Result starts_result;
  detail::Starts starts(sample, start_options, result.noise_density, starts_result);
  result.hierarchy = starts_result.hierarchy;
  result.hierarchy_observations = sample.n;
  if (subsampled) result.subset = rows;
  if (starts.uses(Start::Hierarchy)) starts.agglomerate_hierarchy();
  if (starts.uses(Start::Ward)) starts.agglomerate_ward();
  if (starts.uses(Start::KMeans))
    for (std::size_t g = 0; g < input.groups.size(); ++g)
      if (input.groups[g] > 1 && input.groups[g] <= sample.n) starts.kmeans(g);

  // Stages 4 and 5: the fits and the choice.
  result.criterion = options.criterion;
  detail::BestFit best(options.criterion);
  Fits(communicator, shard, input, starts, subsampled, options, prior ? &*prior : nullptr, result)
      .run(best);

  // Stage 6: the best fit's memberships on rank 0, and from them its per-row fields.
  if (!best.index()) return result;
  const Fit& chosen = result.fits[*best.index()];
  const Index K = chosen.groups + (result.noise_density > 0.0 ? 1 : 0);
  std::vector<double> full = gather_memberships(communicator, shard, best.memberships(), K);
  if (communicator.rank() != 0) {
    result.best = best.index();
    return result;
  }
  best.memberships() = std::move(full);
  detail::describe_best(best, result);
  return result;
}

}  // namespace zelvar::cluster_mpi
