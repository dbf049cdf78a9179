// zelvar02: sufficient statistics of a mixture's components over blocks of rows, their exact
// combination, and the M-step of a fit from the combined statistics: for all twelve models
// through zelvar_fit_m_step_from_statistics, which carries the fit's state from one M-step to
// the next (VEI's and VEV's inner alternation starts from the previous M-step's volumes and
// shape), and statelessly for the ten others through zelvar_m_step_from_statistics; under the
// conjugate prior of frame/fit.h through zelvar_map_step_from_statistics, with zelvar_log_prior
// for the prior's term of the objective.
//
// A fit whose rows live in several places (processes, machines) needs, per iteration, only
// each component's total membership, weighted mean and weighted scatter. The scatter is never
// carried as a sum of squares about zero, which loses the digits of the mean and squares the
// condition number; it travels as:
//   factor models (EEE, EEV, VEV, VVV): the unscaled upper-triangular factor R_k of the
//     weighted centred rows, R_k'R_k = sum_i z_ik (x_i - xbar_k)(x_i - xbar_k)', built from
//     the rows sqrt(z_ik)(x_i - xbar_k) by orthogonal transformations (the fits' own blocked
//     reflections and rotations);
//   diagonal models (E, V, EII, VII, EEI, VVI, EVI, VEI): the per-variable weighted sums of
//     squares about the block's own mean, s_kj = sum_i z_ik (x_ij - xbar_kj)^2.
// Two blocks a and b combine exactly (in exact arithmetic) by
//   n = na + nb,   xbar = (na xbar_a + nb xbar_b) / n,
//   R = the triangular factor of [Ra; Rb; sqrt(na nb / n) (xbar_a - xbar_b)'] (rotations),
//   s = sa + sb + (na nb / n) (xbar_a - xbar_b)^2.
// A component with no membership in a block has n_k = 0 exactly and a zero mean and scatter:
// that is its flag; the combine passes the other side through unchanged, so no NaN ever arises
// from an absent component.
//
// Combining is associative only up to rounding. For results that do not depend on how blocks
// were distributed, fold the blocks' statistics in block order from the left:
// ((b0 + b1) + b2) + ... The statistics of one block depend only on that block's rows.
//
// The record of one block, `zelvar_statistics_length(model, p, G)` doubles:
//   G component records of 1 + p + q doubles each, q = p p (factor, column-major, upper
//   triangle meaningful, lower triangle zero) or q = p (sums of squares):
//     [0]          n_k, the total membership
//     [1 .. p]     the weighted mean
//     [p + 1 ..]   R_k or s_k
//   then one double: the noise column's total membership (0 without a noise column).
//
// Nothing here allocates, starts a thread, prints or keeps state; the header is C and C++.
#ifndef ZELVAR_FRAME_STATISTICS_H
#define ZELVAR_FRAME_STATISTICS_H

#include "fit.h"

#ifdef __cplusplus
#include <cstdint>
extern "C" {
#else
#include <stdint.h>
#endif

/// Doubles in one block's record for this model, p variables and G Gaussian components; 0 for
/// an unknown model or sizes below 1.
ZELVAR_FIT_API size_t zelvar_statistics_length(int model, int p, int G);

/// Nonzero when the model's statistics carry triangular factors (EEE, EEV, VEV, VVV).
ZELVAR_FIT_API int zelvar_statistics_uses_factor(int model);

/// The statistics of one block of `rows` rows: x (rows by p, leading dimension ldx) and the
/// memberships z (rows by K, leading dimension ldz, K = G + has_noise; column G the noise
/// column when has_noise is nonzero). Writes the whole record into `statistics`.
/// work: p doubles. Returns 0, or ZELVAR_FIT_INVALID_ARGUMENT (unknown model, p or G below 1,
/// rows below 0, a leading dimension below rows, a null array).
/// Cost O(rows p^2 G) for the factor models, O(rows p G) for the others.
ZELVAR_FIT_API int zelvar_block_statistics(int model, const double* x, int64_t ldx, int64_t rows,
                                           int p, const double* z, int64_t ldz, int G,
                                           int has_noise, double* statistics, double* work);

/// accumulated := accumulated (+) next, both records of this model and size (see the header
/// comment). work: p doubles. Returns 0 or ZELVAR_FIT_INVALID_ARGUMENT.
ZELVAR_FIT_API int zelvar_combine_statistics(int model, int p, int G, double* accumulated,
                                             const double* next, double* work);

/// Doubles of work space zelvar_m_step_from_statistics needs: p, and for EEV p plus LAPACK's
/// work space of a p by p singular value decomposition. 0 for an unknown model or p < 1.
ZELVAR_FIT_API size_t zelvar_m_step_work_length(int model, int p);

/// The M-step of `model` from the combined statistics of all `rows` rows, as the model's ME fit
/// does it (zelvar_fit_me without a prior): proportions n_k / rows (under
/// control->equal_proportions: 1/G without a noise column, (1 - pro(G)) / G with one; the noise
/// proportion its total / rows), the means, and the covariance parameters with the fit's
/// divisors (a common covariance divided by rows without a noise column and by the Gaussian
/// components' total membership with one; a component's own covariance by n_k).
/// has_noise says whether the noise total and proportion entry G are used.
/// Writes the parameter arrays the model uses (zelvar_parameters); EEV's orientation slices are
/// the rows of V_k' from each component's factor R_k = U S V_k'. work:
/// zelvar_m_step_work_length(model, p) doubles.
/// Returns ZELVAR_FIT_CONVERGED (0) when the parameters pass the model's singularity and
/// degeneracy tests against control->eps, ZELVAR_FIT_SINGULAR or ZELVAR_FIT_DEGENERATE when
/// not (the arrays then hold the failing step's values, as in the fit), or
/// ZELVAR_FIT_DECOMPOSITION_FAILED (EEV: a singular value decomposition failed), or
/// ZELVAR_FIT_INVALID_ARGUMENT for an unknown model, bad sizes or a null array. VEI and VEV
/// need the fit's state across M-steps: they are ZELVAR_FIT_INVALID_ARGUMENT here and served by
/// zelvar_fit_m_step_from_statistics.
ZELVAR_FIT_API int zelvar_m_step_from_statistics(int model, int p, int G, int has_noise,
                                                 const double* statistics, int64_t rows,
                                                 const zelvar_fit_control* control,
                                                 zelvar_parameters* parameters, double* work);

/// What an ME fit over statistics carries from one M-step to the next, for
/// zelvar_fit_m_step_from_statistics. Zero it before the fit's first M-step; each call reads
/// and updates it.
typedef struct zelvar_step_state {
  int m_steps;           // M-steps taken so far in this fit (0: the next is the first)
  int inner_iterations;  // VEI, VEV: the most inner passes of one M-step so far, -1 after a
                         // failed start of VEV (what zelvar_fit_result.inner_iterations says)
  double inner_change;   // the last relative change of an inner pass, BIG if none (as
                         // zelvar_fit_result.inner_change)
  int failure_count;     // after a failed step, how the fit counts its iterations: 1 with the
                         // failing one, 0 without it (a test of VEI's inner iteration), -1 as
                         // the count itself (VEV's start, or a decomposition, failed)
  int info;              // LAPACK status of a failed decomposition, else 0
} zelvar_step_state;

/// Doubles of work space zelvar_fit_m_step_from_statistics and zelvar_map_step_from_statistics
/// need for this model, p and G (at least zelvar_m_step_work_length(model, p)). 0 for an
/// unknown model or sizes below 1.
ZELVAR_FIT_API size_t zelvar_step_work_length(int model, int p, int G);

/// One M-step of an ME fit (zelvar_fit_me without a prior) from the combined statistics of all
/// `rows` rows, for all twelve models, with the fit's state across M-steps. Everything
/// zelvar_m_step_from_statistics says holds, and besides:
///   - an estimate or proportion that is not finite fails as singular, as in the fit;
///   - a component with no membership in any row (total 0) fails the step as the fit's mean
///     0/0 fails it: ZELVAR_FIT_DEGENERATE for EEI, ZELVAR_FIT_DECOMPOSITION_FAILED (info p)
///     for EEV and VEV, ZELVAR_FIT_SINGULAR for the others;
///   - VEI and VEV alternate volumes and shape (at most control->inner_max_iter passes,
///     tolerance control->inner_tol) from the current parameters->scale and ->shape, which
///     carry over from the previous call. The first M-step starts VEI from unit volumes and
///     shape and VEV from the pooled eigenvalues (volumes d / N, shape pooled / d, d their
///     geometric mean, N = rows, or the Gaussian total with a noise column); VEI carries the
///     inner change over from M-step to M-step, VEV starts each M-step's at 0. VEV's
///     orientation slices are the rows of V_k' from R_k = U S V_k', its eigenvalue table the
///     squared singular values. A failed inner test is ZELVAR_FIT_SINGULAR; VEV's failed
///     start (a zero pooled eigenvalue, d <= eps, or rows < p) and a failed decomposition are
///     ZELVAR_FIT_DECOMPOSITION_FAILED, with state->inner_iterations = -1;
///   - state: m_steps raised by one; the inner report updated; failure_count and info set.
/// work: zelvar_step_work_length(model, p, G) doubles. Returns a status as
/// zelvar_m_step_from_statistics does, ZELVAR_FIT_INVALID_ARGUMENT also for a null state.
ZELVAR_FIT_API int zelvar_fit_m_step_from_statistics(int model, int p, int G, int has_noise,
                                                     const double* statistics, int64_t rows,
                                                     const zelvar_fit_control* control,
                                                     zelvar_parameters* parameters,
                                                     zelvar_step_state* state, double* work);

/// One M-step of an ME fit under the conjugate prior (zelvar_fit_me with `prior`) from the
/// combined statistics of all `rows` rows: the maximum a posteriori estimate, every model. The
/// proportions follow the rules of zelvar_m_step_from_statistics (they get no prior); the
/// means are (n_k xbar_k + kappa mu_P) / (n_k + kappa), with mu_P for a component with no
/// membership; the covariance parameters are the model's maximum-likelihood update with the
/// augmented scatter W_k + Lambda + kappa n_k / (n_k + kappa) (xbar_k - mu_P)(xbar_k - mu_P)'
/// and the count n_k + nu + p + 2 per component's covariance, or sum_k (W_k + mean term_k) +
/// Lambda and N + G + nu + p + 1 for a common one (N the Gaussian total), as frame/fit.h states.
/// VEI alternates from the incoming parameters->shape (unit shape when it is not all positive
/// and finite) and VEV from the pooled eigenvalues of the augmented scatters, each for at most
/// control->inner_max_iter passes (at least one) until the change is at most control->inner_tol;
/// state carries the fit's inner report as in zelvar_fit_m_step_from_statistics.
/// Statuses: ZELVAR_FIT_CONVERGED when the estimate passes the singularity test the fit applies
/// to it, ZELVAR_FIT_SINGULAR when not (or when it is not finite), ZELVAR_FIT_DEGENERATE for a
/// zero geometric mean of an augmented scatter, ZELVAR_FIT_DECOMPOSITION_FAILED (EEV, VEV; its
/// info in state->info), ZELVAR_FIT_INVALID_ARGUMENT for bad sizes, a null array or an invalid
/// prior (as zelvar_fit_me rejects it). On a failure the fit counts the failing iteration
/// (state->failure_count = 1). work: zelvar_step_work_length(model, p, G) doubles.
ZELVAR_FIT_API int zelvar_map_step_from_statistics(int model, int p, int G, int has_noise,
                                                   const double* statistics, int64_t rows,
                                                   const zelvar_fit_control* control,
                                                   const zelvar_prior* prior,
                                                   zelvar_parameters* parameters,
                                                   zelvar_step_state* state, double* work);

/// The log prior density of the parameters (up to the constant frame/fit.h names), the term a
/// fit under `prior` adds to each E-step's log-likelihood in its objective: after an M-step
/// from statistics and the E-step that follows it, objective = log-likelihood + this value of
/// that M-step's parameters. Writes it into *log_prior. work: 2p doubles. Returns 0, or
/// ZELVAR_FIT_INVALID_ARGUMENT for an unknown model, bad sizes, a null array or an invalid
/// prior.
ZELVAR_FIT_API int zelvar_log_prior(int model, int p, int G, const zelvar_prior* prior,
                                    const zelvar_parameters* parameters, double* work,
                                    double* log_prior);

/// The principal axes of a scatter from its triangular factor R (p by p, upper triangle read,
/// R'R the scatter): R = U S V', and `axes` (p by p) receives V' (row j the j-th axis, the
/// largest variance first). work: zelvar_m_step_work_length(ZELVAR_EEV, p) doubles.
/// Returns 0, LAPACK's info of a failed decomposition, or ZELVAR_FIT_INVALID_ARGUMENT.
ZELVAR_FIT_API int zelvar_principal_axes(int p, const double* factor, double* axes, double* work);

/// Extents of a block along the axes, for the noise volume of data spread over blocks: with
/// y_ij = (x_i - centre)' a_j (a_j row j of axes, p by p), extents[2j] := min(extents[2j], y_ij)
/// and extents[2j + 1] := max(extents[2j + 1], y_ij). Start from (+inf, -inf); min and max are
/// exact, so blocks reduce in any order. Returns 0 or ZELVAR_FIT_INVALID_ARGUMENT.
ZELVAR_FIT_API int zelvar_block_axis_extents(const double* x, int64_t ldx, int64_t rows, int p,
                                             const double* centre, const double* axes,
                                             double* extents);

/// Per-variable extents of a block, for the noise volume: extents[2j] := min(extents[2j],
/// x_ij) and extents[2j + 1] := max(extents[2j + 1], x_ij) over the block's rows, so a caller
/// starts from (+inf, -inf) and reduces blocks in any order (min and max are exact).
/// Returns 0 or ZELVAR_FIT_INVALID_ARGUMENT.
ZELVAR_FIT_API int zelvar_block_extents(const double* x, int64_t ldx, int64_t rows, int p,
                                        double* extents);

#ifdef __cplusplus
}
#endif

#endif  // ZELVAR_FRAME_STATISTICS_H
