// The ME fit over rows spread across the ranks of a communicator, with results that do not
// depend on the number of ranks.
//
// The rows are cut into blocks of block_rows rows by global row number (the last block may be
// shorter); each rank holds a contiguous range of whole blocks, possibly none.
//
// Every rank runs the library's own ME control, zelvar_fit_me_blocks (frame/block_fit.h): the
// M-step from the combined statistics of all blocks (all ranks hold the same combined
// statistics, so they compute the same parameters), its tests, the relative change and the
// exits, the same as zelvar_fit_me's. What this layer adds is the pass the control calls once
// per iteration:
//   1. the E-step on the rank's own blocks, each block's log-likelihood, and each block's
//      statistics from the new memberships;
//   2. one collective: the all-gather of every block's (log-likelihood, statistics), in block
//      order;
//   3. every rank sums the log-likelihoods and folds the statistics in block order.
// Since a block's contribution depends only on its rows, and the folds run in block order on
// every rank, the bits are the same for any number of ranks and any assignment of blocks.
#ifndef ZELVAR_DISTRIBUTED_ME_FIT_H
#define ZELVAR_DISTRIBUTED_ME_FIT_H

#include <cstdint>
#include <vector>

#include "distributed/communicator.h"
#include "frame/fit.h"

namespace zelvar::distributed {

inline constexpr std::int64_t kBlockRows = 65536;

struct BlockRange {
  std::int64_t first = 0;  // global number of the first block
  std::int64_t count = 0;
};

/// Blocks of `total_rows` rows in blocks of `block_rows`.
std::int64_t block_count(std::int64_t total_rows, std::int64_t block_rows);

/// The blocks of rank `rank` out of `ranks`: the blocks split into contiguous ranges whose
/// sizes differ by at most one, lower ranks taking the larger ones.
BlockRange blocks_of_rank(std::int64_t total_rows, std::int64_t block_rows, int rank, int ranks);

/// The rows one rank holds, block after block, each block a column-major array of its rows.
struct Shard {
  std::int64_t total_rows = 0;
  int p = 0;
  std::int64_t block_rows = kBlockRows;
  BlockRange blocks;
  std::vector<double> x;

  /// Rows of global block b.
  std::int64_t rows_of(std::int64_t b) const;
  /// Rows held by this rank.
  std::int64_t local_rows() const;
};

/// Rank `rank`'s shard of the n by p matrix x (leading dimension ldx), for tests and for a
/// caller that holds all rows.
Shard shard_of(const double* x, std::int64_t ldx, std::int64_t n, int p, std::int64_t block_rows,
               int rank, int ranks);

/// Copies the rows of an n by columns matrix (leading dimension ld) that belong to `shard`
/// into its block layout (block after block, each rows_of(b) by columns): for memberships.
std::vector<double> in_block_layout(const Shard& shard, const double* m, std::int64_t ld,
                                    int columns);

/// The E-step of `model` on this rank's blocks from the parameters (as zelvar_parameters holds
/// them; proportions of K = G + 1 entries with a noise density above 0): the memberships into z
/// (block layout, resized) and this rank's blocks' log-likelihoods, in block order. No
/// collective.
std::vector<double> e_step(int model, const Shard& shard, int G, double noise_density,
                           const zelvar_parameters& parameters, std::vector<double>& z);

/// The ME fit of `model` from the memberships z (this rank's rows in block layout, G + 1
/// columns with a noise component), which receive the final memberships. `parameters` receives
/// the fit's parameters on every rank. The result's fields and statuses are those of
/// zelvar_fit_me_blocks. n is shard.total_rows, 64-bit throughout; a block holds at most 2^31 - 1
/// rows (more, or block_rows below 1, is ZELVAR_FIT_INVALID_ARGUMENT). Collective: every
/// rank calls it with the same model, G, control and prior. prior: null for maximum
/// likelihood, or the conjugate prior of zelvar_fit_me (the same on every rank). An exception
/// of the communicator ends the fit and is rethrown here.
zelvar_fit_result fit_me(Communicator& communicator, int model, const Shard& shard, int G,
                         const zelvar_fit_control& control, const zelvar_parameters& parameters,
                         std::vector<double>& z, const zelvar_prior* prior = nullptr);

}  // namespace zelvar::distributed

#endif  // ZELVAR_DISTRIBUTED_ME_FIT_H
