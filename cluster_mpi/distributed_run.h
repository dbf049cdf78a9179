// The clustering run of run/run.h over rows spread across the ranks of a communicator, with a
// result that does not depend on the number of ranks.
//
// The stages are the run layer's own, each fed by reductions over the blocks of rows (every
// reduction is an all-gather of one record per block, folded in block order on every rank):
//   1. per column: the sum, the smallest and largest value and the rounding resolution of each
//      block, then the sum of squares about the mean; so the constant columns are found and
//      left out (run::detail::fitted_columns), the columns scaled, and the rounding scales of
//      the degeneracy rules set as the run sets them;
//   2. all rows' scatter (the blocks' statistics of one component): from it the noise density
//      (with the extents along its axes) and the prior's defaults (the means and S / G^(2/p));
//   3. the starting partitions (run::detail::Starts) of the agglomeration sample, which is all
//      rows up to Options::hc_sample rows, else a sample drawn by row number: the sample is
//      gathered on every rank, and every rank computes the same partitions;
//   4. per (model, G) the fits of run/fit_graph.h in the same order of decisions: on all rows,
//      every start fitted by the distributed ME fit and the one with the largest log-likelihood
//      kept (the earlier on ties); on a sample, every start fitted on the sample (these fits
//      shared out among the ranks, each broadcast by the rank that ran it), one E-step over the
//      blocks scores it on all rows, and the best is finished by the distributed ME fit;
//   5. BIC, ICL (its sum of log max z folded over blocks), the degeneracy rules (from each
//      component's total membership, folded over blocks) and the choice (run/choice.h);
//   6. the best fit's memberships gathered on rank 0 in row order, and from them its
//      classification, uncertainty and sizes (run::detail::describe_best).
// Where the fold of a sum over blocks differs from one sum over all rows, results differ from
// the one-process run by rounding; with one block they are the same sums.
#ifndef ZELVAR_CLUSTER_MPI_DISTRIBUTED_RUN_H
#define ZELVAR_CLUSTER_MPI_DISTRIBUTED_RUN_H

#include <string>
#include <vector>

#include "distributed/communicator.h"
#include "distributed/me_fit.h"
#include "run/run.h"

namespace zelvar::cluster_mpi {

/// The run on the rows of the shards (shard: this rank's blocks of all columns; names: every
/// column's name). Collective. Every rank returns the same table of fits and the same choice;
/// rank 0's result alone holds the best fit's per-observation fields (memberships,
/// classification, uncertainty, sizes, mean uncertainty) and the warnings about it.
/// Throws run::Error with the same one-line message on every rank for input the run refuses.
run::Result cluster(distributed::Communicator& communicator, distributed::Shard shard,
                    const std::vector<std::string>& names, const run::Options& options);

}  // namespace zelvar::cluster_mpi

#endif  // ZELVAR_CLUSTER_MPI_DISTRIBUTED_RUN_H
