// zelvar02: the hierarchical agglomerations with a progress hook that can stop them between
// merges.
//
// Each function runs the agglomeration of the entry point it is named after (hceii_, hc1e_,
// hcvii_, hc1v_, hcvvv_, hceee_) with the same arrays, the same limits and the same results,
// bit for bit, and adds a hook: a plain function pointer with a context pointer, called after
// the dissimilarity triangle is filled (merge 0; hceee_ has none) and then between merges,
// once the merges since
// the last call have rewritten about a million pair costs, so that the calls cost nothing next
// to the merges (every few thousand merges at a few hundred groups, every merge or so at tens
// of thousands). A nonzero return stops the agglomeration: the function returns
// ZELVAR_HC_CANCELLED and the arrays hold no result. A null hook gives the entry point's run.
//
// Unlike hcvvv_, zelvar_hc_vvv writes no shared block: its constants come back in *alpha (the
// floored regularizer), as hcvii_ returns its own, so calls on disjoint arrays never touch
// common memory and may run concurrently.
//
// Like the entry points, nothing here allocates, starts a thread, prints or keeps state. The
// header is C and C++ alike; it shares the hook's type with frame/fit.h.
#ifndef ZELVAR_FRAME_AGGLOMERATE_H
#define ZELVAR_FRAME_AGGLOMERATE_H

#include "frame/fit.h"

#if defined(__GNUC__)
#define ZELVAR_HC_API __attribute__((visibility("default")))
#else
#define ZELVAR_HC_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/// How an agglomeration ended.
typedef enum zelvar_hc_status {
  ZELVAR_HC_DONE = 0,       // the merges are written, as the entry point writes them
  ZELVAR_HC_CANCELLED = 1,  // the hook returned nonzero; the arrays hold no result
  ZELVAR_HC_NOT_RUN = 2     // a limit failed (sizes, nd, labels): nothing was written
} zelvar_hc_status;

/// The hook: `iteration` is the number of merges done (0 after the fill), `objective` the cost
/// of the next merge. Nonzero stops the agglomeration.
typedef zelvar_progress_function zelvar_hc_progress_function;

/// hceii_: Ward's criterion (sum of squares), x n by p, p >= 2; pairs into x's first two
/// columns, costs into d. v (p doubles) is not used.
ZELVAR_HC_API int zelvar_hc_eii(double* x, int n, int p, int* ic, int ng, int ns, double* v, int nd,
                                double* d, zelvar_hc_progress_function progress, void* context);

/// hc1e_: Ward's criterion on one variable; the smaller labels into x, the larger into ic.
ZELVAR_HC_API int zelvar_hc_e(double* x, int n, int* ic, int ng, int ns, int nd, double* d,
                              zelvar_hc_progress_function progress, void* context);

/// hcvii_: spherical components of their own volume; *alpha in: the regularizer, out (when
/// run): floored at 2^-52.
ZELVAR_HC_API int zelvar_hc_vii(double* x, int n, int p, int* ic, int ng, int ns, double* alpha,
                                double* v, int nd, double* d, zelvar_hc_progress_function progress,
                                void* context);

/// hc1v_: the same on one variable, with hc1v_'s five-number records in d.
ZELVAR_HC_API int zelvar_hc_v(double* x, int n, int* ic, int ng, int ns, double* alpha, int nd,
                              double* d, zelvar_hc_progress_function progress, void* context);

/// hcvvv_: unconstrained covariances; x n by (p + 1) (one column of work beyond the data),
/// *alpha as for zelvar_hc_vii, beta the trace term's weight; v p, u w r p by p.
ZELVAR_HC_API int zelvar_hc_vvv(double* x, int n, int p, int* ic, int ng, int ns, double* alpha,
                                double beta, double* v, double* u, double* w, double* r, int nd,
                                double* d, zelvar_hc_progress_function progress, void* context);

/// hceee_: a common covariance; the merge table into x's first columns and ia, ib (ns each) as
/// hceee_ writes it; v p, u w r p by p.
ZELVAR_HC_API int zelvar_hc_eee(double* x, int n, int p, int* ic, int ng, int ns, int* ia, int* ib,
                                double* v, double* u, double* w, double* r,
                                zelvar_hc_progress_function progress, void* context);

#ifdef __cplusplus
}
#endif

#endif  // ZELVAR_FRAME_AGGLOMERATE_H
