// The ME fit over a communicator (me_fit.h).
#include "distributed/me_fit.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "frame/entry_points.h"
#include "frame/statistics.h"

namespace zelvar::distributed {

namespace {

constexpr double kBig = std::numeric_limits<double>::max();
constexpr double kHalfBig = kBig / 2;

bool supported(int model) { return model >= ZELVAR_E && model <= ZELVAR_VVV; }

/// Copies of the parameter arrays an E-step may overwrite (the diagonal E-steps turn shapes
/// into standard deviations), sized for the model.
struct EStepScratch {
  std::vector<double> sigsq, scale, shape, factor, work, projection;
};

/// The E-step of one block: memberships into z (rows by K), the block's log-likelihood out.
double block_e_step(int model, const double* x, int rows, int p, int G, double noise_density,
                    const zelvar_parameters& parameters, EStepScratch& s, double* z) {
  double loglik = 0.0;
  const double* mu = parameters.means;
  const double* pro = parameters.proportions;
  switch (model) {
    case ZELVAR_E:
    case ZELVAR_V:
      (model == ZELVAR_E ? es1e_ : es1v_)(x, mu, parameters.sigsq, pro, &rows, &G, &noise_density,
                                          &loglik, z);
      break;
    case ZELVAR_EII:
    case ZELVAR_VII:
      (model == ZELVAR_EII ? eseii_ : esvii_)(x, mu, parameters.sigsq, pro, &rows, &p, &G,
                                              &noise_density, &loglik, z);
      break;
    case ZELVAR_EEI:
    case ZELVAR_VVI:
    case ZELVAR_EVI: {
      const std::size_t shapes = model == ZELVAR_EEI ? p : std::size_t(p) * G;
      s.shape.assign(parameters.shape, parameters.shape + shapes);
      auto es = model == ZELVAR_EEI ? eseei_ : model == ZELVAR_VVI ? esvvi_ : esevi_;
      es(x, mu, parameters.scale, s.shape.data(), pro, &rows, &p, &G, &noise_density, &loglik, z);
      break;
    }
    case ZELVAR_EEE:
    case ZELVAR_VVV: {
      const std::size_t count = std::size_t(p) * p * (model == ZELVAR_EEE ? 1 : G);
      s.factor.assign(parameters.factor, parameters.factor + count);
      s.work.resize(p);
      const int factored = 1;
      (model == ZELVAR_EEE ? eseee_ : esvvv_)(&factored, x, mu, s.factor.data(), pro, &rows, &p, &G,
                                              &noise_density, s.work.data(), &loglik, z);
      break;
    }
    case ZELVAR_VEI: {
      s.shape.assign(parameters.shape, parameters.shape + p);
      esvei_(x, mu, parameters.scale, s.shape.data(), pro, &rows, &p, &G, &noise_density, &loglik,
             z);
      break;
    }
    case ZELVAR_VEV: {
      s.shape.assign(parameters.shape, parameters.shape + p);
      s.work.resize(p);
      s.projection.resize(p);
      esvev_(x, mu, parameters.scale, s.shape.data(), parameters.orientation, pro, &rows, &p, &G,
             &noise_density, s.projection.data(), s.work.data(), &loglik, z);
      break;
    }
    case ZELVAR_EEV: {
      s.shape.assign(parameters.shape, parameters.shape + p);
      s.work.resize(p);
      s.projection.resize(p);
      eseev_(x, mu, parameters.scale, s.shape.data(), parameters.orientation, pro, &rows, &p, &G,
             &noise_density, s.projection.data(), s.work.data(), &loglik, z);
      break;
    }
    default:
      throw std::invalid_argument("model not supported by the distributed fit");
  }
  return loglik;
}

}  // namespace

std::int64_t block_count(std::int64_t total_rows, std::int64_t block_rows) {
  return (total_rows + block_rows - 1) / block_rows;
}

BlockRange blocks_of_rank(std::int64_t total_rows, std::int64_t block_rows, int rank, int ranks) {
  const std::int64_t blocks = block_count(total_rows, block_rows);
  const std::int64_t base = blocks / ranks, extra = blocks % ranks;
  const std::int64_t first = rank * base + std::min<std::int64_t>(rank, extra);
  return {first, base + (rank < extra ? 1 : 0)};
}

std::int64_t Shard::rows_of(std::int64_t b) const {
  return std::min(block_rows, total_rows - b * block_rows);
}

std::int64_t Shard::local_rows() const {
  std::int64_t rows = 0;
  for (std::int64_t b = blocks.first; b < blocks.first + blocks.count; ++b) rows += rows_of(b);
  return rows;
}

std::vector<double> in_block_layout(const Shard& shard, const double* m, std::int64_t ld,
                                    int columns) {
  std::vector<double> out(std::size_t(shard.local_rows()) * columns);
  std::size_t at = 0;
  for (std::int64_t b = shard.blocks.first; b < shard.blocks.first + shard.blocks.count; ++b) {
    const std::int64_t rows = shard.rows_of(b), first = b * shard.block_rows;
    for (int j = 0; j < columns; ++j) {
      for (std::int64_t i = 0; i < rows; ++i) out[at + i + j * rows] = m[first + i + j * ld];
    }
    at += std::size_t(rows) * columns;
  }
  return out;
}

Shard shard_of(const double* x, std::int64_t ldx, std::int64_t n, int p, std::int64_t block_rows,
               int rank, int ranks) {
  Shard shard;
  shard.total_rows = n;
  shard.p = p;
  shard.block_rows = block_rows;
  shard.blocks = blocks_of_rank(n, block_rows, rank, ranks);
  shard.x = in_block_layout(shard, x, ldx, p);
  return shard;
}

std::vector<double> e_step(int model, const Shard& shard, int G, double noise_density,
                           const zelvar_parameters& parameters, std::vector<double>& z) {
  if (!supported(model)) throw std::invalid_argument("model not supported by the distributed fit");
  const int K = G + (noise_density > 0.0 ? 1 : 0);
  z.assign(std::size_t(shard.local_rows()) * K, 0.0);
  std::vector<double> logliks(shard.blocks.count);
  EStepScratch scratch;
  std::size_t at = 0;
  for (std::int64_t l = 0; l < shard.blocks.count; ++l) {
    const std::int64_t rows = shard.rows_of(shard.blocks.first + l);
    logliks[l] = block_e_step(model, shard.x.data() + at * shard.p, int(rows), shard.p, G,
                              noise_density, parameters, scratch, z.data() + at * K);
    at += std::size_t(rows);
  }
  return logliks;
}

zelvar_fit_result fit_me(Communicator& communicator, int model, const Shard& shard, int G,
                         const zelvar_fit_control& control, const zelvar_parameters& parameters,
                         std::vector<double>& z) {
  zelvar_fit_result result{};
  if (control.max_iter <= 0 || shard.total_rows < 1 || shard.p < 1 || G < 1) {
    result.status = ZELVAR_FIT_NOT_RUN;
    return result;
  }
  if (!supported(model) || shard.total_rows > std::int64_t(INT32_MAX) * 1024) {
    result.status = ZELVAR_FIT_INVALID_ARGUMENT;
    return result;
  }
  const int p = shard.p;
  const bool noise = control.noise_density > 0.0;
  const int K = G + (noise ? 1 : 0);
  const double tol = control.tol > 0.0 ? control.tol : 0.0;
  const std::size_t length = zelvar_statistics_length(model, p, G);
  const std::size_t record = length + 1;  // the block's log-likelihood, then its statistics
  const std::int64_t blocks = block_count(shard.total_rows, shard.block_rows);
  const int ranks = communicator.size();
  std::vector<std::int64_t> counts(ranks);
  for (int r = 0; r < ranks; ++r) {
    counts[r] =
        blocks_of_rank(shard.total_rows, shard.block_rows, r, ranks).count * std::int64_t(record);
  }
  std::vector<double> local(std::size_t(shard.blocks.count) * record), all(blocks * record);
  std::vector<double> combined(length), work(p), m_work(zelvar_step_work_length(model, p, G));
  EStepScratch scratch;

  // Per local block: the E-step when `with_e_step` (else the incoming memberships), then the
  // statistics of the memberships; then the gather and the folds in block order.
  auto pass = [&](bool with_e_step) {
    std::size_t at = 0;
    for (std::int64_t l = 0; l < shard.blocks.count; ++l) {
      const std::int64_t rows = shard.rows_of(shard.blocks.first + l);
      const double* x = shard.x.data() + at * p;
      double* zb = z.data() + at * K;
      double* out = local.data() + l * record;
      out[0] = with_e_step ? block_e_step(model, x, int(rows), p, G, control.noise_density,
                                          parameters, scratch, zb)
                           : 0.0;
      zelvar_block_statistics(model, x, rows, rows, p, zb, rows, G, noise, out + 1, work.data());
      at += std::size_t(rows);
    }
    communicator.all_gather(local.data(), counts.data(), all.data());
    double loglik = 0.0;
    std::copy(all.begin() + 1, all.begin() + record, combined.begin());
    loglik += all[0];
    for (std::int64_t b = 1; b < blocks; ++b) {
      loglik += all[b * record];
      zelvar_combine_statistics(model, p, G, combined.data(), all.data() + b * record + 1,
                                work.data());
    }
    return loglik;
  };

  pass(false);
  double prev = kHalfBig, err = kBig;
  // The state the M-steps carry (VEI's and VEV's inner alternation), and its report.
  zelvar_step_state state{};
  for (int iter = 1;; ++iter) {
    zelvar_parameters view = parameters;
    const int step =
        zelvar_fit_m_step_from_statistics(model, p, G, noise, combined.data(), shard.total_rows,
                                          &control, &view, &state, m_work.data());
    result.inner_iterations = state.inner_iterations;
    result.inner_change = state.inner_change;
    if (step != ZELVAR_FIT_CONVERGED) {
      result.status = step;
      result.iterations = state.failure_count < 0 ? -1 : iter - 1 + state.failure_count;
      result.info = state.info;
      result.last_change = err;
      result.log_likelihood = step == ZELVAR_FIT_DEGENERATE ? -kBig : kBig;
      if (step == ZELVAR_FIT_INVALID_ARGUMENT) result.log_likelihood = 0.0;
      result.objective = result.log_likelihood;
      return result;
    }
    const double loglik = pass(true);
    err = std::abs(prev - loglik) / (1.0 + std::abs(loglik));
    if (err <= tol || iter >= control.max_iter) {
      result.status = err <= tol ? ZELVAR_FIT_CONVERGED : ZELVAR_FIT_ITERATION_LIMIT;
      result.iterations = iter;
      result.last_change = err;
      result.log_likelihood = loglik;
      result.objective = loglik;
      return result;
    }
    prev = loglik;
  }
}

}  // namespace zelvar::distributed
