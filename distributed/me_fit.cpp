// The ME fit over a communicator (me_fit.h).
#include "distributed/me_fit.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <stdexcept>

#include "frame/block_fit.h"
#include "frame/entry_points.h"
#include "frame/statistics.h"

namespace zelvar::distributed {

namespace {

// A range test: it relies on the model constants running from ZELVAR_E to ZELVAR_VVV. A value
// within the range but without a case in block_e_step is still caught there, by the default
// branch.
bool supported(int model) { return model >= ZELVAR_E && model <= ZELVAR_VVV; }

/// Copies of the parameter arrays an E-step may overwrite (the diagonal E-steps turn shapes
/// into standard deviations), sized for the model.
struct EStepScratch {
  // Kept across blocks so that assign and resize reuse the memory of the block before instead of
  // allocating again.
  std::vector<double> sigsq, scale, shape, factor, work, projection;
};

/// The E-step of one block: memberships into z (rows by K), the block's log-likelihood out.
double block_e_step(int model, const double* x, int rows, int p, int G, double noise_density,
                    const zelvar_parameters& parameters, EStepScratch& s, double* z) {
  // The entry points take their scalars by address and add the log-likelihood through loglik.
  // Which parameter arrays are passed, and which are copied first, depends on the model family.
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
    case ZELVAR_EVI:
    case ZELVAR_VEI: {
      // One shape of p values serves all components for EEI and VEI; VVI and EVI have one per
      // component. With p = 3 and G = 4 that is 3 values against 12.
      const bool one_shape = model == ZELVAR_EEI || model == ZELVAR_VEI;
      const std::size_t shapes = one_shape ? p : std::size_t(p) * G;
      // Copied anew for every block: the call for the block before has overwritten the scratch,
      // and the caller's own array must stay as it was.
      s.shape.assign(parameters.shape, parameters.shape + shapes);
      auto es = model == ZELVAR_EEI   ? eseei_
                : model == ZELVAR_VVI ? esvvi_
                : model == ZELVAR_EVI ? esevi_
                                      : esvei_;
      es(x, mu, parameters.scale, s.shape.data(), pro, &rows, &p, &G, &noise_density, &loglik, z);
      break;
    }
    case ZELVAR_EEE:
    case ZELVAR_VVV: {
      // EEE shares one p by p factor and VVV has G of them: with p = 3 and G = 4, 9 values against
      // 36.
      const std::size_t count = std::size_t(p) * p * (model == ZELVAR_EEE ? 1 : G);
      s.factor.assign(parameters.factor, parameters.factor + count);
      s.work.resize(p);
      // Tells the routine that the matrices it is given are already factors.
      const int factored = 1;
      (model == ZELVAR_EEE ? eseee_ : esvvv_)(&factored, x, mu, s.factor.data(), pro, &rows, &p, &G,
                                              &noise_density, s.work.data(), &loglik, z);
      break;
    }
    case ZELVAR_EEV:
    case ZELVAR_VEV: {
      // Both models share one shape across the components, so p values are enough. The
      // orientations are passed without a copy.
      s.shape.assign(parameters.shape, parameters.shape + p);
      s.work.resize(p);
      s.projection.resize(p);
      (model == ZELVAR_EEV ? eseev_ : esvev_)(
          x, mu, parameters.scale, s.shape.data(), parameters.orientation, pro, &rows, &p, &G,
          &noise_density, s.projection.data(), s.work.data(), &loglik, z);
      break;
    }
    default:
      throw std::invalid_argument("model not supported by the distributed fit");
  }
  return loglik;
}

}  // namespace

// Division rounded up, for block_rows of 1 or more: 200,000 rows in blocks of 65,536 make 4
// blocks, and 0 rows make none.
std::int64_t block_count(std::int64_t total_rows, std::int64_t block_rows) {
  return (total_rows + block_rows - 1) / block_rows;
}

// Blocks are dealt out in contiguous runs, the first ranks taking one more when the division
// leaves a remainder. 10 blocks on 4 ranks give counts 3, 3, 2, 2 starting at 0, 3, 6, 8. With
// more ranks than blocks the last ranks get a count of 0.
BlockRange blocks_of_rank(std::int64_t total_rows, std::int64_t block_rows, int rank, int ranks) {
  const std::int64_t blocks = block_count(total_rows, block_rows);
  const std::int64_t base = blocks / ranks, extra = blocks % ranks;
  const std::int64_t first = rank * base + std::min<std::int64_t>(rank, extra);
  return {first, base + (rank < extra ? 1 : 0)};
}

// b is the block's number in the whole data, not on this rank. Only the last block can be short:
// of 200,000 rows in blocks of 65,536, block 3 has 3,392.
std::int64_t Shard::rows_of(std::int64_t b) const {
  return std::min(block_rows, total_rows - b * block_rows);
}

std::int64_t Shard::local_rows() const {
  std::int64_t rows = 0;
  for (std::int64_t b = blocks.first; b < blocks.first + blocks.count; ++b) rows += rows_of(b);
  return rows;
}

// m holds all rows, column by column with leading dimension ld; the result holds this rank's
// blocks one after another, each column by column. Three rows of columns a and b in blocks of 2
// become a1 a2 b1 b2 a3 b3, so each block is a matrix of its own whose leading dimension is its
// row count.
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
  // Must come last: in_block_layout reads the block range and the row counts set above.
  shard.x = in_block_layout(shard, x, ldx, p);
  return shard;
}

// Involves no communication. The log-likelihoods are returned per block, not summed, so that the
// caller can fold them in block order across ranks. z is resized here and comes back in block
// layout, with one more column when the noise density is positive.
std::vector<double> e_step(int model, const Shard& shard, int G, double noise_density,
                           const zelvar_parameters& parameters, std::vector<double>& z) {
  if (!supported(model)) throw std::invalid_argument("model not supported by the distributed fit");
  const int K = G + (noise_density > 0.0 ? 1 : 0);
  z.assign(std::size_t(shard.local_rows()) * K, 0.0);
  std::vector<double> logliks(shard.blocks.count);
  EStepScratch scratch;
  // Counts rows, so the block's data start at at * p and its memberships at at * K.
  std::size_t at = 0;
  for (std::int64_t l = 0; l < shard.blocks.count; ++l) {
    const std::int64_t rows = shard.rows_of(shard.blocks.first + l);
    logliks[l] = block_e_step(model, shard.x.data() + at * shard.p, int(rows), shard.p, G,
                              noise_density, parameters, scratch, z.data() + at * K);
    at += std::size_t(rows);
  }
  return logliks;
}

namespace {

/// The pass of zelvar_fit_me_blocks over this rank's blocks: per local block the E-step (none
/// for the starting statistics) and the statistics of its memberships, then the one all-gather
/// of every block's (log-likelihood, statistics) in block order, and on every rank the sum of
/// the log-likelihoods and the fold of the statistics in block order.
struct Pass {
  Communicator& communicator;
  int model;
  const Shard& shard;
  int G;
  double noise_density;
  std::vector<double>& z;
  std::size_t length;  // one block's statistics
  std::size_t record;  // the block's log-likelihood, then its statistics
  std::int64_t blocks;
  std::vector<std::int64_t> counts;
  std::vector<double> local, all, work;
  EStepScratch scratch;
  std::exception_ptr failure;

  // Null parameters ask for the starting statistics: z is then used as it stands and the
  // log-likelihood is 0. Otherwise the E-step first overwrites z block by block.
  int run(const zelvar_parameters* parameters, double* log_likelihood, double* combined) {
    const int p = shard.p;
    const int K = G + (noise_density > 0.0 ? 1 : 0);
    std::size_t at = 0;
    for (std::int64_t l = 0; l < shard.blocks.count; ++l) {
      const std::int64_t rows = shard.rows_of(shard.blocks.first + l);
      const double* x = shard.x.data() + at * p;
      double* zb = z.data() + at * K;
      double* out = local.data() + l * record;
      out[0] = parameters != nullptr ? block_e_step(model, x, int(rows), p, G, noise_density,
                                                    *parameters, scratch, zb)
                                     : 0.0;
      zelvar_block_statistics(model, x, rows, rows, p, zb, rows, G, noise_density > 0.0, out + 1,
                              work.data());
      at += std::size_t(rows);
    }
    // One call per pass on every rank, including a rank without blocks, which contributes a count
    // of 0. Ranks own contiguous runs of blocks, so rank order in the result is also block order.
    communicator.all_gather(local.data(), counts.data(), all.data());
    double sum = 0.0;
    // Block 0 seeds the fold, so there must be at least one block.
    std::copy(all.begin() + 1, all.begin() + record, combined);
    sum += all[0];
    // Floating-point addition depends on its order. Folding whole blocks in one fixed order gives
    // the same bits for any number of ranks, and gives every rank the same values, so all take the
    // same next step and stop together.
    for (std::int64_t b = 1; b < blocks; ++b) {
      sum += all[b * record];
      zelvar_combine_statistics(model, p, G, combined, all.data() + b * record + 1, work.data());
    }
    *log_likelihood = sum;
    return 0;
  }

  /// The C callback: no exception may cross the library; it is kept and rethrown after the fit.
  static int call(void* context, const zelvar_parameters* parameters, double* log_likelihood,
                  double* combined) {
    Pass& pass = *static_cast<Pass*>(context);
    try {
      return pass.run(parameters, log_likelihood, combined);
    } catch (...) {
      pass.failure = std::current_exception();
      return 1;
    }
  }
};

}  // namespace

// Collective. On entry z must hold the starting memberships of this rank's rows in block layout,
// with the noise column if there is one, since nothing here resizes it; the E-steps replace them.
zelvar_fit_result fit_me(Communicator& communicator, int model, const Shard& shard, int G,
                         const zelvar_fit_control& control, const zelvar_parameters& parameters,
                         std::vector<double>& z, const zelvar_prior* prior) {
  zelvar_fit_result result{};
  // n is 64-bit throughout; a block's rows go to the E-step entry points, whose n is 32-bit.
  if (shard.block_rows < 1 ||
      std::min(shard.block_rows, shard.total_rows) > std::numeric_limits<int>::max()) {
    // A block is never longer than the data, hence the smaller of the two sizes: a huge block_rows
    // over 1,000 rows is accepted. The test uses only sizes common to all ranks, so all return
    // here together, before any collective.
    result.status = ZELVAR_FIT_INVALID_ARGUMENT;
    return result;
  }
  const int p = shard.p;
  const std::size_t length = zelvar_statistics_length(model, p, G);
  const std::int64_t blocks = block_count(shard.total_rows, shard.block_rows);
  const int ranks = communicator.size();
  // Filled by position, so this list must follow the order of the fields in Pass. The record is
  // one longer than the statistics, for the log-likelihood in front.
  Pass pass{communicator,
            model,
            shard,
            G,
            control.noise_density,
            z,
            length,
            length + 1,
            blocks,
            {},
            {},
            {},
            {},
            {},
            nullptr};
  pass.counts.resize(ranks);
  for (int r = 0; r < ranks; ++r) {
    // Each rank works out every rank's count, in doubles, by the same rule, so no sizes are
    // exchanged. The shard's own block range must therefore come from blocks_of_rank too.
    pass.counts[r] = blocks_of_rank(shard.total_rows, shard.block_rows, r, ranks).count *
                     std::int64_t(pass.record);
  }
  pass.local.resize(std::size_t(shard.blocks.count) * pass.record);
  pass.all.resize(std::size_t(blocks) * pass.record);
  // At least one element, so that the pointer handed over is valid even for p = 0.
  pass.work.resize(std::size_t(p > 0 ? p : 1));
  std::vector<double> work(zelvar_fit_me_blocks_work_length(model, p, G));
  // Copies the struct only; its pointers still lead to the caller's arrays.
  zelvar_parameters view = parameters;
  zelvar_fit_me_blocks(model, p, G, shard.total_rows, &control, prior, &Pass::call, &pass, &view,
                       work.data(), work.size(), nullptr, nullptr, &result);
  // Pass::call could only report a failure code through the library; the kept exception is raised
  // here so that the caller gets the original error instead of a status.
  if (pass.failure) std::rethrow_exception(pass.failure);
  return result;
}

}  // namespace zelvar::distributed
