// zelvar02: the whole C boundary of the library.
//
// Every entry point the host may call, with its exact name and argument list, and the one shared
// block. All arguments are passed by address: 32-bit signed integers, 64-bit IEEE doubles, flags
// as integers (0 false, anything else true). Matrices are column-major with the leading dimension
// stated; a p by p by G array is G consecutive p by p slices. Index formulas in these comments are
// 1-based, as the host sees them.
//
// Shared argument roles:
//   x      n by p data (univariate: n values), leading dimension n
//   z      n by K memberships or log densities; K = G, or G + 1 when noise_density > 0, the noise
//          column last
//   mu     p by G means;  pro  K mixing proportions
//   eps    in: singularity threshold (negative counts as 0); out: log-likelihood, a conditioning
//          measure, or the failure sentinel BIG (-BIG for a degenerate diagonal M-step)
//   max_iter, tol   em/me: in, limit and tolerance; out, iterations performed and last relative
//          change
//
// No entry point allocates, throws, prints (one diagnostic of the VVV agglomeration aside) or keeps
// state between calls, the shared block vvvzel_ aside.
//
// Guard chosen where the posterior normalization leaves it open: a row in which no component
// contributes (every proportion exactly 0, every log term -inf or NaN, or an infinite maximum)
// has a row sum of 0. Its memberships are set to 0 rather than to the NaN of 0 * (1/0), and its
// log-likelihood term log(0) + m is kept, so the mixture log-likelihood returned is -inf (or NaN
// for an infinite maximum): the failure shows in the log-likelihood, while the other rows and
// every valid call are unaffected.
//
// What a caller can rely on, whatever the input: no call writes outside the arrays its sizes
// describe, and a den, es, em or me call whose eps does not hold its failure value returns
// finite results. Where the procedure would produce a non-finite value, the call reports the
// failure of its kind instead:
//   em, me   a non-finite log-likelihood, or an M-step whose estimate (means, variance
//            parameters, orientations) or proportions are not all finite, exits as singular
//            parameters: eps = BIG, max_iter the iteration of the M-step that made them, tol
//            its relative change (for em, a bad log-likelihood condemns the parameters that
//            entered the E-step: at iteration 1 the exit of the initial test, 0, BIG, BIG; for
//            me the change of the previous iteration, BIG in the first). z then holds the
//            values of the step that failed.
//   es       a non-finite parameter (a mean, variance parameter, orientation entry, entry of
//            the factor's upper triangle, or proportion) or log-likelihood returns eps = BIG (z
//            holds what the call computed: a NaN proportion or log density would otherwise just
//            drop its component from the normalization).
//   den      a non-finite parameter (as for es, proportions aside), measure or log density
//            returns eps = BIG; deneee_ and denvvv_, whose eps is the conditioning ratio, return
//            the ratio 0 instead, which no threshold passes (a NaN in the factor's diagonal
//            gives 0 without writing z).
//   EEV, VEV a factor with a NaN or infinite entry is not handed to dgesvd (whose iteration need
//            not end on it): it counts as a failed decomposition with status p, reported where
//            a decomposition's status goes (lwork, or work(1) where a Part says so).
// Valid fits are unchanged bit for bit.
//
// Sizes outside the limits are no-ops that read no array and write nothing: the em and me
// entry points with n, p or G below 1 (as with max_iter <= 0); den and es with p or G below 1
// (n < 1 is within their limits: den writes nothing into z, es returns eps = 0); ms with n, p or
// G below 1. The univariate entry points have no p.
//
// The ms entry points have no failure channel. A component with no membership (a column of z
// summing to 0) gets proportion 0 and a NaN mean (0/0); every variance parameter that involves
// it is NaN too, the pooled ones of the common-variance models included (0 times its NaN mean
// enters their sums), and so are its EEV/VEV orientation entries. A caller that may pass such
// memberships tests the column sums first.
#ifndef ZELVAR_FRAME_ENTRY_POINTS_H
#define ZELVAR_FRAME_ENTRY_POINTS_H

// Entry points keep default visibility; everything else in the library is hidden.
#if defined(__GNUC__)
#define ZELVAR_API __attribute__((visibility("default")))
#else
#define ZELVAR_API
#endif

#ifdef __cplusplus
#include <cstddef>
extern "C" {
#else
#include <stddef.h>
#endif

// ---------------------------------------------------------------------------------------------
// Kernels
// ---------------------------------------------------------------------------------------------

/// Smallest and largest |x(1 + t s)|, t = 0 .. n - 1; reads x(1) even when n < 1.
ZELVAR_API void drnge_(const int* n, const double* x, const int* s, double* smin, double* smax);
/// Euclidean norm of a strided vector, scaled so that it neither overflows nor underflows.
ZELVAR_API void d2norm_(const int* n, const double* x, const int* s, double* result);
/// Folds row v into the upper-triangular factor r as row l - 1 of the accumulation (Givens).
ZELVAR_API void zelrup_(const int* l, const int* p, double* v, double* r, const int* ldr);

// ---------------------------------------------------------------------------------------------
// Posterior normalization
// ---------------------------------------------------------------------------------------------

/// Memberships and mixture log-likelihood from log densities z and proportions pro (K = *G).
ZELVAR_API void estep2_(const int* n, const int* G, const double* pro, double* z, double* loglik);

// ---------------------------------------------------------------------------------------------
// Univariate models E (common variance) and V (variance per component)
// ---------------------------------------------------------------------------------------------

/// Log densities of model E.
ZELVAR_API void den1e_(const double* x, const double* mu, const double* sigsq, const int* n,
                       const int* G, double* eps, double* z);
/// Log densities of model V.
ZELVAR_API void den1v_(const double* x, const double* mu, const double* sigsq, const int* n,
                       const int* G, double* eps, double* z);
/// E-step of model E.
ZELVAR_API void es1e_(const double* x, const double* mu, const double* sigsq, const double* pro,
                      const int* n, const int* G, const double* noise_density, double* eps,
                      double* z);
/// E-step of model V.
ZELVAR_API void es1v_(const double* x, const double* mu, const double* sigsq, const double* pro,
                      const int* n, const int* G, const double* noise_density, double* eps,
                      double* z);
/// M-step of model E.
ZELVAR_API void ms1e_(const double* x, const double* z, const int* n, const int* G, double* mu,
                      double* sigsq, double* pro);
/// M-step of model V.
ZELVAR_API void ms1v_(const double* x, const double* z, const int* n, const int* G, double* mu,
                      double* sigsq, double* pro);
/// EM fit of model E.
ZELVAR_API void em1e_(const int* equal_pro, const double* x, const int* n, const int* G,
                      const double* noise_density, double* mu, double* sigsq, double* pro,
                      int* max_iter, double* tol, double* eps, double* z);
/// EM fit of model V.
ZELVAR_API void em1v_(const int* equal_pro, const double* x, const int* n, const int* G,
                      const double* noise_density, double* mu, double* sigsq, double* pro,
                      int* max_iter, double* tol, double* eps, double* z);
/// ME fit of model E.
ZELVAR_API void me1e_(const int* equal_pro, const double* x, const int* n, const int* G,
                      const double* noise_density, double* z, int* max_iter, double* tol,
                      double* eps, double* mu, double* sigsq, double* pro);
/// ME fit of model V.
ZELVAR_API void me1v_(const int* equal_pro, const double* x, const int* n, const int* G,
                      const double* noise_density, double* z, int* max_iter, double* tol,
                      double* eps, double* mu, double* sigsq, double* pro);

// ---------------------------------------------------------------------------------------------
// Spherical models EII (common variance) and VII (variance per component)
// ---------------------------------------------------------------------------------------------

/// Log densities of model EII.
ZELVAR_API void deneii_(const double* x, const double* mu, const double* sigsq, const int* n,
                        const int* p, const int* G, double* eps, double* z);
/// Log densities of model VII.
ZELVAR_API void denvii_(const double* x, const double* mu, const double* sigsq, const int* n,
                        const int* p, const int* G, double* eps, double* z);
/// E-step of model EII.
ZELVAR_API void eseii_(const double* x, const double* mu, const double* sigsq, const double* pro,
                       const int* n, const int* p, const int* G, const double* noise_density,
                       double* eps, double* z);
/// E-step of model VII.
ZELVAR_API void esvii_(const double* x, const double* mu, const double* sigsq, const double* pro,
                       const int* n, const int* p, const int* G, const double* noise_density,
                       double* eps, double* z);
/// M-step of model EII.
ZELVAR_API void mseii_(const double* x, const double* z, const int* n, const int* p, const int* G,
                       double* mu, double* sigsq, double* pro);
/// M-step of model VII.
ZELVAR_API void msvii_(const double* x, const double* z, const int* n, const int* p, const int* G,
                       double* mu, double* sigsq, double* pro);
/// EM fit of model EII.
ZELVAR_API void emeii_(const int* equal_pro, const double* x, const int* n, const int* p,
                       const int* G, const double* noise_density, double* mu, double* sigsq,
                       double* pro, int* max_iter, double* tol, double* eps, double* z);
/// EM fit of model VII.
ZELVAR_API void emvii_(const int* equal_pro, const double* x, const int* n, const int* p,
                       const int* G, const double* noise_density, double* mu, double* sigsq,
                       double* pro, int* max_iter, double* tol, double* eps, double* z);
/// ME fit of model EII.
ZELVAR_API void meeii_(const int* equal_pro, const double* x, const int* n, const int* p,
                       const int* G, const double* noise_density, double* z, int* max_iter,
                       double* tol, double* eps, double* mu, double* sigsq, double* pro);
/// ME fit of model VII.
ZELVAR_API void mevii_(const int* equal_pro, const double* x, const int* n, const int* p,
                       const int* G, const double* noise_density, double* z, int* max_iter,
                       double* tol, double* eps, double* mu, double* sigsq, double* pro);

// ---------------------------------------------------------------------------------------------
// Diagonal models EEI, VVI, EVI, VEI: covariance scale * diag(shape), shape of product 1
// ---------------------------------------------------------------------------------------------

/// Log densities of model EEI; shape is overwritten with standard deviations.
ZELVAR_API void deneei_(const double* x, const double* mu, const double* scale, double* shape,
                        const int* n, const int* p, const int* G, double* eps, double* z);
/// E-step of model EEI; shape is overwritten with standard deviations.
ZELVAR_API void eseei_(const double* x, const double* mu, const double* scale, double* shape,
                       const double* pro, const int* n, const int* p, const int* G,
                       const double* noise_density, double* eps, double* z);
/// M-step of model EEI; z is replaced by its square roots.
ZELVAR_API void mseei_(const double* x, double* z, const int* n, const int* p, const int* G,
                       double* eps, double* mu, double* scale, double* shape, double* pro);
/// EM fit of model EEI.
ZELVAR_API void emeei_(const int* equal_pro, const double* x, const int* n, const int* p,
                       const int* G, const double* noise_density, double* mu, double* scale,
                       double* shape, double* pro, int* max_iter, double* tol, double* eps,
                       double* z);
/// ME fit of model EEI.
ZELVAR_API void meeei_(const int* equal_pro, const double* x, const int* n, const int* p,
                       const int* G, const double* noise_density, double* z, int* max_iter,
                       double* tol, double* eps, double* mu, double* scale, double* shape,
                       double* pro);

/// Log densities of model VVI; shape is overwritten with standard deviations.
ZELVAR_API void denvvi_(const double* x, const double* mu, const double* scale, double* shape,
                        const int* n, const int* p, const int* G, double* eps, double* z);
/// E-step of model VVI; shape is overwritten with standard deviations.
ZELVAR_API void esvvi_(const double* x, const double* mu, const double* scale, double* shape,
                       const double* pro, const int* n, const int* p, const int* G,
                       const double* noise_density, double* eps, double* z);
/// M-step of model VVI; z is replaced by its square roots.
ZELVAR_API void msvvi_(const double* x, double* z, const int* n, const int* p, const int* G,
                       double* eps, double* mu, double* scale, double* shape, double* pro);
/// EM fit of model VVI.
ZELVAR_API void emvvi_(const int* equal_pro, const double* x, const int* n, const int* p,
                       const int* G, const double* noise_density, double* mu, double* scale,
                       double* shape, double* pro, int* max_iter, double* tol, double* eps,
                       double* z);
/// ME fit of model VVI.
ZELVAR_API void mevvi_(const int* equal_pro, const double* x, const int* n, const int* p,
                       const int* G, const double* noise_density, double* z, int* max_iter,
                       double* tol, double* eps, double* mu, double* scale, double* shape,
                       double* pro);

/// Log densities of model EVI (common volume, shape per component).
ZELVAR_API void denevi_(const double* x, const double* mu, const double* scale, double* shape,
                        const int* n, const int* p, const int* G, double* eps, double* z);
/// E-step of model EVI.
ZELVAR_API void esevi_(const double* x, const double* mu, const double* scale, double* shape,
                       const double* pro, const int* n, const int* p, const int* G,
                       const double* noise_density, double* eps, double* z);
/// M-step of model EVI; z is replaced by its square roots.
ZELVAR_API void msevi_(const double* x, double* z, const int* n, const int* p, const int* G,
                       double* eps, double* mu, double* scale, double* shape, double* pro);
/// EM fit of model EVI.
ZELVAR_API void emevi_(const int* equal_pro, const double* x, const int* n, const int* p,
                       const int* G, const double* noise_density, double* mu, double* scale,
                       double* shape, double* pro, int* max_iter, double* tol, double* eps,
                       double* z);
/// ME fit of model EVI.
ZELVAR_API void meevi_(const int* equal_pro, const double* x, const int* n, const int* p,
                       const int* G, const double* noise_density, double* z, int* max_iter,
                       double* tol, double* eps, double* mu, double* scale, double* shape,
                       double* pro);

/// Log densities of model VEI (volume per component, common shape).
ZELVAR_API void denvei_(const double* x, const double* mu, const double* scale, double* shape,
                        const int* n, const int* p, const int* G, double* eps, double* z);
/// E-step of model VEI.
ZELVAR_API void esvei_(const double* x, const double* mu, const double* scale, double* shape,
                       const double* pro, const int* n, const int* p, const int* G,
                       const double* noise_density, double* eps, double* z);
/// M-step of model VEI by an inner fixed-point iteration (limit and tolerance in/out).
ZELVAR_API void msvei_(const double* x, const double* z, const int* n, const int* p, const int* G,
                       int* max_inner, double* tol_inner, double* eps, double* mu, double* scale,
                       double* shape, double* pro, double* scale_prev, double* shape_prev,
                       double* sumsq);
/// EM fit of model VEI; max_iter and tol hold (outer, inner) pairs.
ZELVAR_API void emvei_(const int* equal_pro, const double* x, const int* n, const int* p,
                       const int* G, const double* noise_density, double* mu, double* scale,
                       double* shape, double* pro, int* max_iter, double* tol, double* eps,
                       double* z, double* scale_prev, double* shape_prev, double* sumsq);
/// ME fit of model VEI; max_iter and tol hold (outer, inner) pairs.
ZELVAR_API void mevei_(const int* equal_pro, const double* x, const int* n, const int* p,
                       const int* G, const double* noise_density, double* z, int* max_iter,
                       double* tol, double* eps, double* mu, double* scale, double* shape,
                       double* pro, double* scale_prev, double* shape_prev, double* sumsq);

// ---------------------------------------------------------------------------------------------
// Ellipsoidal models EEE and VVV: covariances held as upper-triangular factors U, U'U = Sigma
// ---------------------------------------------------------------------------------------------

/// Log densities of model EEE; eps returns the conditioning ratio of the factor.
ZELVAR_API void deneee_(const int* factored, const double* x, const double* mu, double* chol,
                        const int* n, const int* p, const int* G, double* work, double* eps,
                        double* z);
/// E-step of model EEE.
ZELVAR_API void eseee_(const int* factored, const double* x, const double* mu, double* chol,
                       const double* pro, const int* n, const int* p, const int* G,
                       const double* noise_density, double* work, double* eps, double* z);
/// M-step of model EEE.
ZELVAR_API void mseee_(const double* x, const double* z, const int* n, const int* p, const int* G,
                       double* work, double* mu, double* chol, double* pro);
/// EM fit of model EEE.
ZELVAR_API void emeee_(const int* factored, const int* equal_pro, const double* x, const int* n,
                       const int* p, const int* G, const double* noise_density, double* mu,
                       double* chol, double* pro, int* max_iter, double* tol, double* eps,
                       double* work, double* z);
/// ME fit of model EEE.
ZELVAR_API void meeee_(const int* equal_pro, const double* x, const int* n, const int* p,
                       const int* G, const double* noise_density, double* z, int* max_iter,
                       double* tol, double* eps, double* mu, double* chol, double* pro,
                       double* work);

/// Log densities of model VVV; eps returns the smallest conditioning ratio.
ZELVAR_API void denvvv_(const int* factored, const double* x, const double* mu, double* chol,
                        const int* n, const int* p, const int* G, double* work, double* eps,
                        double* z);
/// E-step of model VVV.
ZELVAR_API void esvvv_(const int* factored, const double* x, const double* mu, double* chol,
                       const double* pro, const int* n, const int* p, const int* G,
                       const double* noise_density, double* work, double* eps, double* z);
/// M-step of model VVV.
ZELVAR_API void msvvv_(const double* x, const double* z, const int* n, const int* p, const int* G,
                       double* work, double* mu, double* chol, double* pro);
/// EM fit of model VVV.
ZELVAR_API void emvvv_(const int* factored, const int* equal_pro, const double* x, const int* n,
                       const int* p, const int* G, const double* noise_density, double* mu,
                       double* chol, double* pro, int* max_iter, double* tol, double* eps,
                       double* work, double* z);
/// ME fit of model VVV.
ZELVAR_API void mevvv_(const int* equal_pro, const double* x, const int* n, const int* p,
                       const int* G, const double* noise_density, double* z, int* max_iter,
                       double* tol, double* eps, double* mu, double* chol, double* pro,
                       double* work);

// ---------------------------------------------------------------------------------------------
// Ellipsoidal models EEV and VEV: covariance scale * D' diag(shape) D, orientation per component
// ---------------------------------------------------------------------------------------------

/// Log densities of model EEV; shape is overwritten with standard deviations.
ZELVAR_API void deneev_(const double* x, const double* mu, const double* scale, double* shape,
                        const double* orient, const int* n, const int* p, const int* G,
                        double* proj, double* work, double* eps, double* z);
/// E-step of model EEV.
ZELVAR_API void eseev_(const double* x, const double* mu, const double* scale, double* shape,
                       const double* orient, const double* pro, const int* n, const int* p,
                       const int* G, const double* noise_density, double* proj, double* work,
                       double* eps, double* z);
/// M-step of model EEV by singular value decompositions of the weighted factors.
ZELVAR_API void mseev_(const double* x, double* z, const int* n, const int* p, const int* G,
                       double* work, int* lwork, double* eps, double* mu, double* scale,
                       double* shape, double* orient, double* pro);
/// EM fit of model EEV.
ZELVAR_API void emeev_(const int* input_form, const int* equal_pro, const double* x, const int* n,
                       const int* p, const int* G, const double* noise_density, double* mu,
                       double* scale, double* shape, double* orient, double* pro, int* max_iter,
                       double* tol, double* eps, int* lwork, double* work, double* z, double* sv);
/// ME fit of model EEV.
ZELVAR_API void meeev_(const int* equal_pro, const double* x, const int* n, const int* p,
                       const int* G, const double* noise_density, double* z, int* max_iter,
                       double* tol, double* eps, int* lwork, double* mu, double* scale,
                       double* shape, double* orient, double* pro, double* work, double* sv);

/// Log densities of model VEV; shape is overwritten with its square roots.
ZELVAR_API void denvev_(const double* x, const double* mu, const double* scale, double* shape,
                        const double* orient, const int* n, const int* p, const int* G,
                        double* proj, double* work, double* eps, double* z);
/// E-step of model VEV.
ZELVAR_API void esvev_(const double* x, const double* mu, const double* scale, double* shape,
                       const double* orient, const double* pro, const int* n, const int* p,
                       const int* G, const double* noise_density, double* proj, double* work,
                       double* eps, double* z);
/// M-step of model VEV by an inner iteration over volumes, shape and orientations.
ZELVAR_API void msvev_(const double* x, double* z, const int* n, const int* p, const int* G,
                       double* work, int* lwork, int* max_iter, double* tol, double* eps,
                       double* mu, double* scale, double* shape, double* orient, double* pro);
/// EM fit of model VEV; max_iter and tol hold (outer, inner) pairs.
ZELVAR_API void emvev_(const int* input_form, const int* equal_pro, const double* x, const int* n,
                       const int* p, const int* G, const double* noise_density, double* mu,
                       double* scale, double* shape, double* orient, double* pro, int* max_iter,
                       double* tol, double* eps, int* lwork, double* work, double* z, double* sv);
/// ME fit of model VEV; max_iter and tol hold (outer, inner) pairs.
ZELVAR_API void mevev_(const int* equal_pro, const double* x, const int* n, const int* p,
                       const int* G, const double* noise_density, double* z, int* max_iter,
                       double* tol, double* eps, int* lwork, double* mu, double* scale,
                       double* shape, double* orient, double* pro, double* work, double* sv);

// ---------------------------------------------------------------------------------------------
// Hierarchical agglomeration
// ---------------------------------------------------------------------------------------------

// Every hc routine starts from a partition in ic: ic(k) is the label (1 .. ng) of observation
// k, labels numbered by first appearance (ic(1) = 1, each new label the next unused number,
// every label 1 .. ng occurring). The routines check this in O(n) before anything else, with
// the size limits stated for each; when a check fails the call returns at once, having read
// nothing but the labels and the scalars and written nothing (alpha and vvvzel_ included).
// ns > ng - 1 builds the whole hierarchy (ng - 1 merges). Ties go to the last equal cost in the
// packed triangle's storage order; NaN costs are never merged.

/// Exchanges slots i < j of the packed dissimilarity triangle d within its leading j by j block.
/// No length argument, so nothing is checked: the caller guarantees 1 <= i < j and that d holds
/// the triangle of j slots, j (j - 1) / 2 doubles; any other call is undefined.
ZELVAR_API void wardsw_(const int* i, const int* j, double* d);
/// Ward (EII) agglomeration: merge pairs into x(., 1:2), costs into d(1..ns).
/// Limits: 2 <= ng <= n, ns >= 1, p >= 2, nd >= max(ng (ng - 1) / 2, 3 ns); otherwise a no-op.
ZELVAR_API void hceii_(double* x, const int* n, const int* p, int* ic, const int* ng, const int* ns,
                       double* v, const int* nd, double* d);
/// Univariate Ward (E) agglomeration: pairs in (x(m), ic(m)), costs into d(1..ns).
/// Limits: 2 <= ng <= n, ns >= 1, nd >= max(ng (ng - 1) / 2, 3 ns); otherwise a no-op.
ZELVAR_API void hc1e_(double* x, const int* n, int* ic, const int* ng, const int* ns, const int* nd,
                      double* d);
/// Variable-volume spherical (VII) agglomeration: merge pairs into x(., 1:2), costs into d(1..ns);
/// alpha is floored at 2^-52 and written back.
/// Limits: 2 <= ng <= n, ns >= 1, p >= 2, nd >= max(ng (ng - 1) / 2, 3 ns); otherwise a no-op
/// (alpha untouched).
ZELVAR_API void hcvii_(double* x, const int* n, const int* p, int* ic, const int* ng, const int* ns,
                       double* alpha, double* v, const int* nd, double* d);
/// Univariate variable-variance (V) agglomeration: pairs in (x(m), ic(m)), costs into d(1..ns);
/// alpha is floored at 2^-52 and written back. Merge records have five numbers, so
/// Limits: 2 <= ng <= n, ns >= 1, nd >= max(ng (ng - 1) / 2, 5 ns, (ng - m)(ng - m - 1) / 2 + 5 m
/// for m = 1 .. ns - 1); otherwise a no-op (alpha untouched).
ZELVAR_API void hc1v_(double* x, const int* n, int* ic, const int* ng, const int* ns, double* alpha,
                      const int* nd, double* d);
/// Common-covariance (EEE) agglomeration, by the trace, then log(trace + det), then log det of
/// the pooled scatter. Out: x(1, 1:2) log det and trace of the initial W/n, x(m + 1, 1:2) those
/// after merge m; its labels in x(m + 1, 3:4) (p >= 4), x(m + 1, 3) and ib(m) (p = 3), or ia(m)
/// and ib(m) (p = 2); v(1:2) the stages of the first combined and of the determinant choice;
/// u(1:2) log det and trace of T/(n p). ia and ib have ns entries, v p, u, w, r p by p.
/// Limits: 2 <= ng <= n, ns >= 1, p >= 2; otherwise a no-op.
ZELVAR_API void hceee_(double* x, const int* n, const int* p, int* ic, const int* ng, const int* ns,
                       int* ia, int* ib, double* v, double* u, double* w, double* r);
/// 2 sum log |r(i,i)| for an upper-triangular p by p factor; -BIG at an exact zero diagonal, 0
/// for p < 1; a NaN entry propagates into the result.
ZELVAR_API double detmc2_(const int* p, const double* r);
/// Unconstrained-covariance (VVV) agglomeration: x is n by p + 1 (column p + 1 work space), merge
/// pairs into x(., 1:2), costs into d(1..ns); alpha is floored at 2^-52 and written back, and the
/// shared block vvvzel_ is filled with (beta, alpha, log(alpha beta)). v is p, u, w, r p by p.
/// Limits: 2 <= ng <= n, n <= 2^30 - 1 (the chain terminators n + n_k stay 32-bit), ns >= 1,
/// p >= 2, nd >= max(ng (ng - 1) / 2, 3 ns); otherwise a no-op (alpha and vvvzel_ untouched).
/// The only call into the host: "l .lt. n" through intpr_ if a group's member chain is found
/// broken (never on valid input). Not reentrant with itself or vvvtij_: both use vvvzel_, so two
/// hcvvv_ calls with different alpha or beta, or an hcvvv_ and a vvvtij_, must not overlap.
ZELVAR_API void hcvvv_(double* x, const int* n, const int* p, int* ic, const int* ng, const int* ns,
                       double* alpha, const double* beta, double* v, double* u, double* w,
                       double* r, const int* nd, double* d);
/// Group term of the VVV agglomeration for a group of l observations with scatter factor r (p by
/// p), scale s = sqrt(1/l) and trace t, reading beta and alpha from vvvzel_ (fill it first).
ZELVAR_API double vvvtij_(const int* l, const int* p, const double* r, const double* s,
                          const double* t);
/// 2 sum log |s r(i,i)| = log det(s^2 r'r); -NEAR_BIG when |s r(i,i)| <= 0 (an exact zero or
/// s = 0), 0 for p < 1; a NaN entry propagates into the result.
ZELVAR_API double det2mc_(const int* p, const double* r, const double* s);

// ---------------------------------------------------------------------------------------------
// Single-Gaussian fits
// ---------------------------------------------------------------------------------------------

/// One univariate Gaussian (ML, divisor n); x is returned centred. loglik = BIG when the variance
/// is exactly 0, when mu, sigsq or the log-likelihood would not be finite (NaN or infinite data,
/// squares beyond the double range; mu and sigsq then as computed), or when n < 1 (mu = sigsq
/// = 0, x untouched). A loglik other than BIG comes with finite mu and sigsq.
ZELVAR_API void mvn1d_(double* x, const int* n, double* mu, double* sigsq, double* loglik);
/// One spherical Gaussian; x is returned centred. loglik = BIG as for mvn1d_: sigsq exactly 0, a
/// non-finite mean, sigsq or log-likelihood (estimates as computed), or n < 1 or p < 1 (mu and
/// sigsq 0, x untouched).
ZELVAR_API void mvnxii_(double* x, const int* n, const int* p, double* mu, double* sigsq,
                        double* loglik);
/// One diagonal Gaussian. loglik = BIG with scale = 0 and shape holding the column sums of
/// squares when one of them is exactly 0 or when a mean, scale, a shape entry or the
/// log-likelihood would not be finite; n < 1 fails the same way with zero means; p < 1: BIG
/// and scale 0, no array written.
ZELVAR_API void mvnxxi_(const double* x, const int* n, const int* p, double* mu, double* scale,
                        double* shape, double* loglik);
/// One unconstrained Gaussian; chol = R with R'R the ML covariance; x is used as work space.
/// loglik = BIG when a diagonal entry of R is exactly 0 or when a mean, an entry of R's upper
/// triangle or the log-likelihood would not be finite (mu and R as computed); n < 1: mu and
/// chol 0, x untouched; p < 1: BIG, no array written.
ZELVAR_API void mvnxxx_(double* x, const int* n, const int* p, double* mu, double* chol,
                        double* loglik);

// ---------------------------------------------------------------------------------------------
// Covariance construction and data utilities
// ---------------------------------------------------------------------------------------------

/// Covariances O' diag(shape) O (transpose = 1) or O diag(shape) O' (transpose = 0) in place.
/// info = -1 for any other transpose, nothing else changed. p < 1 or G < 1 (with a valid flag):
/// nothing to build, a no-op that reads and writes no array and sets info = 0.
ZELVAR_API void shapeo_(const int* transpose, const double* shape, double* orient, const int* p,
                        const int* G, double* work, int* info);
/// R'R (upper = 1) or L L' (upper = 0) in place from a triangular factor.
ZELVAR_API void unchol_(const int* upper, double* chol, const int* ldchol, const int* p, int* info);
/// Extents of the centred data along the principal axes of its scatter. lwork = -1 or liwork = -1
/// is a workspace query: only lwork, liwork and info (0) are written. liwork = -1 on return: the
/// fallback eigensolver produced the result.
ZELVAR_API void zelvol_(double* x, const int* n, const int* p, double* extent, double* evec,
                        double* scatter, double* work, int* lwork, int* iwork, int* liwork,
                        int* info);
/// Centres x; v := column sums / sqrt(n), ss := total sum of squares about the means.
ZELVAR_API void zeltrw_(double* x, const int* n, const int* p, double* v, double* ss);

// ---------------------------------------------------------------------------------------------
// Shared block of the VVV agglomeration: zero at load, written by hcvvv_, read by vvvtij_.
// ---------------------------------------------------------------------------------------------

struct VvvBlock {
  double beta;         // weight of the trace term
  double alpha;        // regularizing constant after its floor of 2^-52
  double single_term;  // log(alpha beta), the term of a single observation
};
ZELVAR_API extern struct VvvBlock vvvzel_;

// ---------------------------------------------------------------------------------------------
// Host interface. The host (R) supplies intpr_, a Fortran routine that prints a label of nchar
// characters and ndata integers; label_length is the hidden Fortran length of the label. Outside
// R the library falls back to printing on standard error (frame/host.h).
// ---------------------------------------------------------------------------------------------

void intpr_(const char* label, const int* nchar, const int* data, const int* ndata,
            size_t label_length);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // ZELVAR_FRAME_ENTRY_POINTS_H
