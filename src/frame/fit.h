// zelvar02: EM and ME fits of every covariance model, with an optional conjugate prior and a
// progress hook that can stop a fit between iterations.
//
// The entry points of entry_points.h fit by maximum likelihood, one function per model, with
// their own argument conventions. The functions here take one model code, one parameter block
// and one control block for all twelve models, and add:
//   - a conjugate prior (zelvar_prior): the fits then maximize the log-likelihood plus the log
//     prior density of the parameters (the maximum a posteriori estimate); the E-step is
//     unchanged and the proportions get no prior;
//   - a progress hook, a plain function pointer with a context pointer, called after every
//     iteration that neither converged nor failed; a nonzero return stops the fit with status
//     ZELVAR_FIT_CANCELLED.
// Without a prior these fits give exactly the results, bit for bit, of the model's em or me
// entry point called with the same data, control and starting values (em: EEE and VVV with
// factored = 1, EEV and VEV with input_form = 0; EEV and VEV with the work length
// zelvar_fit_work_length implies).
//
// Like the entry points, nothing here allocates, starts a thread, prints or keeps state: the
// caller passes the work space, whose length zelvar_fit_work_length gives. The header is C and
// C++ alike.
//
// The prior. For each mean, mu_k | Sigma_k ~ N(mu_P, Sigma_k / kappa); for each covariance
// factor, a density proportional to |Sigma|^(-(nu + p + 1)/2) exp(-tr(Sigma^-1 Lambda) / 2),
// restricted to the model's family of matrices. There is one covariance factor per component
// when the model lets covariances differ between components (V, VII, VVI, EVI, VEI, VVV, EEV,
// VEV), and one for the common matrix when all components share it (E, EII, EEI, EEE). With
// n_k the total membership of component k, xbar_k its weighted mean and W_k its weighted
// scatter, the MAP M-step is the model's own M-step on augmented quantities:
//   mean_k   (n_k xbar_k + kappa mu_P) / (n_k + kappa)
//   scatter  W_k + Lambda + (kappa n_k / (n_k + kappa)) (xbar_k - mu_P)(xbar_k - mu_P)'
//   count    n_k + nu + p + 2 per component factor; N + G + nu + p + 1 for a common one, N the
//            Gaussian components' total membership
// (Lambda entering once in the common scatter). The reported objective is the log-likelihood
// plus sum over the factors of -(nu + p + 1)/2 log|Sigma| - tr(Sigma^-1 Lambda)/2 plus sum over
// the components of -1/2 log|Sigma_k| - (kappa/2) (mu_k - mu_P)' Sigma_k^-1 (mu_k - mu_P): the
// log prior up to a constant that depends only on the prior, p and G.
#ifndef ZELVAR_FRAME_FIT_H
#define ZELVAR_FRAME_FIT_H

#if defined(__GNUC__)
#define ZELVAR_FIT_API __attribute__((visibility("default")))
#else
#define ZELVAR_FIT_API
#endif

#ifdef __cplusplus
#include <cstddef>
extern "C" {
#else
#include <stddef.h>
#endif

/// The twelve covariance models.
typedef enum zelvar_model {
  ZELVAR_E = 0,  // univariate, common variance
  ZELVAR_V,      // univariate, variance per component
  ZELVAR_EII,
  ZELVAR_VII,
  ZELVAR_EEI,
  ZELVAR_VVI,
  ZELVAR_EVI,
  ZELVAR_VEI,
  ZELVAR_EEE,
  ZELVAR_EEV,
  ZELVAR_VEV,
  ZELVAR_VVV
} zelvar_model;

/// How a fit ended.
typedef enum zelvar_fit_status {
  ZELVAR_FIT_CONVERGED = 0,         // the relative change of the objective fell to tol
  ZELVAR_FIT_ITERATION_LIMIT,       // max_iter iterations without converging (results valid)
  ZELVAR_FIT_SINGULAR,              // singular parameters (log_likelihood = BIG)
  ZELVAR_FIT_DEGENERATE,            // degenerate M-step (log_likelihood = -BIG)
  ZELVAR_FIT_DECOMPOSITION_FAILED,  // a factorization or decomposition failed (info holds it)
  ZELVAR_FIT_CANCELLED,             // the progress hook returned nonzero
  ZELVAR_FIT_NOT_RUN,               // max_iter <= 0, or n, p or G below 1: nothing written
  ZELVAR_FIT_INVALID_ARGUMENT,      // an unknown model, a null array, or an invalid prior
  ZELVAR_FIT_WORK_TOO_SMALL         // work_length below zelvar_fit_work_length
} zelvar_fit_status;

/// Limits and tolerances, as the em and me entry points take them.
typedef struct zelvar_fit_control {
  int max_iter;           // iteration limit
  double tol;             // relative change of the objective that counts as converged
  double eps;             // singularity threshold
  int inner_max_iter;     // VEI, VEV: limit of the inner iteration of an M-step
  double inner_tol;       // VEI, VEV: its tolerance
  int equal_proportions;  // nonzero: proportions held equal
  double noise_density;   // > 0: a noise component (column G of z, entry G of proportions)
} zelvar_fit_control;

/// The conjugate prior. Arrays are the caller's and are read only.
typedef struct zelvar_prior {
  const double* mean;          // p entries: mu_P
  double shrinkage;            // kappa > 0
  double degrees_of_freedom;   // nu > -1 (the defaults use p + 2)
  const double* scale_factor;  // p by p, leading dimension p: an upper-triangular L with
                               // L'L = Lambda (only the upper triangle is read)
} zelvar_prior;

/// The parameter arrays of a fit, the model's own parameterization (as the entry points take
/// it); the arrays a model does not use may be null. K = G, or G + 1 with a noise component.
typedef struct zelvar_parameters {
  double* proportions;  // K
  double* means;        // p by G (univariate: G)
  double* sigsq;        // E, EII: 1; V, VII: G
  double* scale;        // EEI, EVI, EEV: 1; VVI, VEI, VEV: G
  double* shape;        // EEI, VEI, EEV, VEV: p; VVI, EVI: p by G
  double* orientation;  // EEV, VEV: p by p by G, slice k = D_k' (rows: principal axes)
  double* factor;       // EEE: p by p; VVV: p by p by G; upper-triangular U with U'U = Sigma
} zelvar_parameters;

/// What a fit returns besides its arrays.
typedef struct zelvar_fit_result {
  int status;             // zelvar_fit_status
  int iterations;         // iterations, counted as the entry points' max_iter on exit
  double last_change;     // the last relative change (the entry points' tol on exit)
  double log_likelihood;  // the last E-step's log-likelihood, or the sentinel +BIG / -BIG
  double objective;       // log_likelihood + log prior (log_likelihood without a prior)
  int inner_iterations;   // VEI, VEV: the most inner passes of one M-step
  double inner_change;    // VEI, VEV: the last relative change of an inner pass
  int info;               // LAPACK status of a failed factorization or decomposition, else 0
} zelvar_fit_result;

/// The progress hook: called after iteration `iteration` (1-based) with that iteration's
/// objective. Returning nonzero stops the fit (ZELVAR_FIT_CANCELLED); the arrays then hold that
/// iteration's values, which are not a result.
typedef int (*zelvar_progress_function)(void* context, int iteration, double objective);

/// Doubles of work space that zelvar_fit_em and zelvar_fit_me need for this model and size,
/// with or without a prior. 0 for an unknown model or sizes below 1.
ZELVAR_FIT_API size_t zelvar_fit_work_length(int model, int n, int p, int G);

/// EM fit (E-step first) from the starting parameters in `parameters`, updated in place; z
/// (n by K, leading dimension n) receives the memberships. prior may be null (maximum
/// likelihood), and so may progress. Returns the status, also written to result->status.
ZELVAR_FIT_API int zelvar_fit_em(int model, const double* x, int n, int p, int G,
                                 const zelvar_fit_control* control, const zelvar_prior* prior,
                                 zelvar_parameters* parameters, double* z, double* work,
                                 size_t work_length, zelvar_progress_function progress,
                                 void* context, zelvar_fit_result* result);

/// ME fit (M-step first) from the memberships in z (n by K), which receive the final
/// memberships; the parameters are written. Otherwise as zelvar_fit_em.
ZELVAR_FIT_API int zelvar_fit_me(int model, const double* x, int n, int p, int G,
                                 const zelvar_fit_control* control, const zelvar_prior* prior,
                                 zelvar_parameters* parameters, double* z, double* work,
                                 size_t work_length, zelvar_progress_function progress,
                                 void* context, zelvar_fit_result* result);

/// The default prior for n by p data x (leading dimension n) and G components: mu_P the column
/// means, kappa = 0.01, nu = p + 2, Lambda = S / G^(2/p) with S the sample covariance (divisor
/// n - 1). Writes mu_P into `mean` (p) and Lambda's upper-triangular factor into `scale_factor`
/// (p by p; the strictly lower triangle is set to 0), found from the centred rows by orthogonal
/// transformations (S is never formed), and points `prior` at them. work: p doubles.
/// Returns 0, or ZELVAR_FIT_INVALID_ARGUMENT for n < 2, p < 1, G < 1 or a null pointer.
ZELVAR_FIT_API int zelvar_prior_defaults(const double* x, int n, int p, int G, double* mean,
                                         double* scale_factor, double* work, zelvar_prior* prior);

/// Lambda (p by p, upper triangle read) into its upper-triangular factor L, L'L = Lambda, in
/// place, the strictly lower triangle set to 0: for a scale matrix given as a matrix. Returns 0,
/// or the LAPACK info of the failed Cholesky factorization (Lambda not positive definite).
ZELVAR_FIT_API int zelvar_prior_scale_factor(int p, double* scale);

/// A one-line description of a status, for messages.
ZELVAR_FIT_API const char* zelvar_fit_status_text(int status);

#ifdef __cplusplus
}
#endif

#endif  // ZELVAR_FRAME_FIT_H
