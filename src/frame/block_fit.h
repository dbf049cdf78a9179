// zelvar02: the ME fit of a mixture whose rows the caller holds in blocks, wherever they live
// (in this process, in other processes, on other machines), run by the library's own ME control.
//
// zelvar_fit_me needs all rows in one array. This fit needs none: per iteration it asks the
// caller for one pass over all blocks, and keeps everything else, so that the exit rules, the
// sentinels and the result fields are those of zelvar_fit_me:
//
//   1. the M-step from the combined statistics of all rows (frame/statistics.h:
//      zelvar_fit_m_step_from_statistics, or zelvar_map_step_from_statistics under a prior),
//      the proportions as the model's ME fit sets them;
//   2. the singularity and degeneracy tests of that M-step, and the test that every parameter
//      and proportion is finite (a failure exits with log_likelihood = BIG, or -BIG for a
//      degenerate M-step, and the change of the previous iteration, BIG in the first);
//   3. the caller's pass with the new parameters: the E-step of every block, each block's
//      statistics of its new memberships, and their fold; it returns the log-likelihood and the
//      combined statistics for the next M-step;
//   4. the relative change |prev - obj| / (1 + |obj|) of the objective obj, the log-likelihood
//      (plus zelvar_log_prior of the M-step's parameters under a prior): a non-finite one exits
//      as singular parameters, a change at most tol or the iteration limit ends the fit, and
//      otherwise the progress hook may stop it (ZELVAR_FIT_CANCELLED), as in zelvar_fit_me.
//
// Before the loop the caller's pass is called once with null parameters: the statistics of the
// starting memberships (no E-step). When the caller holds all rows in one array and its pass
// does over one block what zelvar_fit_me does, the two fits follow the same steps; their
// results differ by rounding only, because the M-steps of zelvar_fit_me work on the rows
// directly while this one works on their statistics. The memberships stay the caller's: after a
// normal exit they are those of the last pass and belong to the returned parameters; after a
// failed M-step they are those of the pass before it (zelvar_fit_me leaves work values in z).
//
// The pass. To get the same bits for any placement of the blocks (any number of processes),
// a pass must depend only on the blocks in their global order:
//   - the E-step of each block with the given parameters (the model's es entry point, or the
//     E-step of zelvar_fit_me, with control->noise_density), which replaces the block's
//     memberships and gives the block's log-likelihood;
//   - zelvar_block_statistics of each block's new memberships;
//   - the log-likelihood as the sum of the blocks' log-likelihoods from the left, in block
//     order, starting from 0: ((0 + l_0) + l_1) + ...;
//   - the statistics as the fold from the left, in block order: block 0's record, then
//     zelvar_combine_statistics with block 1's, 2's, ...
// The parameters it is given are those of zelvar_parameters (proportions of K = G + 1 entries
// with a noise component); a pass reads them and must not write them (copy the arrays an
// E-step overwrites, such as the diagonal models' shapes). It returns 0, or nonzero to stop
// the fit at once: the fit then returns ZELVAR_FIT_CANCELLED with log_likelihood = BIG (the
// memberships and parameters are then no result). A pass must not throw or jump out of the fit.
//
// Like the entry points, nothing here allocates, starts a thread, prints or keeps state; the
// caller passes the work space, whose length zelvar_fit_me_blocks_work_length gives. The header
// is C and C++ alike.
#ifndef ZELVAR_FRAME_BLOCK_FIT_H
#define ZELVAR_FRAME_BLOCK_FIT_H

#include "fit.h"

#ifdef __cplusplus
#include <cstdint>
extern "C" {
#else
#include <stdint.h>
#endif

/// One pass over all blocks (see the header comment). parameters: null for the statistics of
/// the starting memberships, else the M-step's parameters for the E-step. Writes the summed
/// log-likelihood into *log_likelihood (not read when parameters is null) and the folded
/// statistics, zelvar_statistics_length(model, p, G) doubles, into combined_statistics.
/// Returns 0, or nonzero to stop the fit.
typedef int (*zelvar_block_pass_function)(void* context, const zelvar_parameters* parameters,
                                          double* log_likelihood, double* combined_statistics);

/// Doubles of work space zelvar_fit_me_blocks needs for this model and size, with or without
/// a prior: the combined statistics, the M-step's work, the proportions of an M-step and the
/// log prior's work. 0 for an unknown model or sizes below 1.
ZELVAR_FIT_API size_t zelvar_fit_me_blocks_work_length(int model, int p, int G);

/// The ME fit of `model` over `rows` rows of p variables held by the caller, G Gaussian
/// components, and a noise component when control->noise_density > 0 (the memberships' column
/// G, the proportions' entry G). control as for zelvar_fit_me (VEI, VEV: inner_max_iter and
/// inner_tol limit the inner iteration of each M-step). prior: null for maximum likelihood, or
/// the conjugate prior of zelvar_fit_me (a MAP fit; the objective adds the log prior). `pass`
/// with `pass_context` performs the E-steps over the blocks; `progress` (may be null) with
/// `progress_context` is zelvar_fit_me's hook. The parameter arrays the model uses
/// (zelvar_parameters) receive the fit's parameters; their incoming values are read where
/// zelvar_fit_me reads them (the MAP step of VEI starts from the incoming shape); result receives
/// zelvar_fit_me's fields (the inner report of VEI and VEV, and the LAPACK info of a failed
/// decomposition, included). work: work_length doubles, at least
/// zelvar_fit_me_blocks_work_length(model, p, G).
/// Returns the status, also written to result->status: the statuses of zelvar_fit_me, and
/// ZELVAR_FIT_CANCELLED when the hook or the pass stopped the fit. A prior that zelvar_fit_me
/// rejects is ZELVAR_FIT_INVALID_ARGUMENT too, found by the first M-step (after the first pass).
/// Cost per iteration: one pass plus the M-step from statistics, O(G p^3) or less.
ZELVAR_FIT_API int zelvar_fit_me_blocks(int model, int p, int G, int64_t rows,
                                        const zelvar_fit_control* control,
                                        const zelvar_prior* prior, zelvar_block_pass_function pass,
                                        void* pass_context, zelvar_parameters* parameters,
                                        double* work, size_t work_length,
                                        zelvar_progress_function progress, void* progress_context,
                                        zelvar_fit_result* result);

#ifdef __cplusplus
}
#endif

#endif  // ZELVAR_FRAME_BLOCK_FIT_H
