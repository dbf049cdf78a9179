/* The .Call routines of the R interface. */
#ifndef ZELVAR_R_GLUE_H
#define ZELVAR_R_GLUE_H

#include <Rinternals.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The clustering run over models and numbers of components (the run layer), on a thread of its
 * own: started, waited for, its result taken, or stopped. */
SEXP zelvar_cluster_start(SEXP data, SEXP names, SEXP options);
SEXP zelvar_cluster_wait(SEXP job, SEXP seconds);
SEXP zelvar_cluster_result(SEXP job);
SEXP zelvar_cluster_stop(SEXP job);
/* The ME fits on all rows of a run given a socket cluster: the requests of its fits, their
 * answers, and what the workers run on their blocks of rows. */
SEXP zelvar_cluster_requests(SEXP job);
SEXP zelvar_cluster_answer(SEXP job, SEXP id, SEXP replies);
SEXP zelvar_blocks_statistics(SEXP model, SEXP blocks, SEXP z, SEXP G, SEXP noise, SEXP threads);
SEXP zelvar_blocks_pass(SEXP model, SEXP blocks, SEXP G, SEXP noise_density, SEXP parameters,
                        SEXP threads);
SEXP zelvar_worker_cpus(void);
SEXP zelvar_hold_interrupts(SEXP hold);
SEXP zelvar_worker_interrupts(SEXP hold);
/* Runs work(data, hook, context) on a thread of its own while the calling thread looks for
 * Ctrl-C every 50 ms; on one, the hook (a frame/agglomerate.h or frame/fit.h progress hook)
 * starts returning nonzero, and once work has returned this returns 1 (else 0). Work must not
 * touch R. */
int zelvar_watched(void (*work)(void* data, int (*hook)(void*, int, double), void* context),
                   void* data);
/* An EM or ME fit of frame/fit.h that Ctrl-C stops (zelvar_watched). */
SEXP zelvar_fit_call(SEXP family, SEXP model, SEXP data, SEXP z, SEXP arrays, SEXP control,
                     SEXP groups);
/* R_CheckUserInterrupt in a frame of its own. */
SEXP zelvar_check_interrupt(void);
/* The run layer's starting partitions of the data at each number of groups. */
SEXP zelvar_run_partitions(SEXP data, SEXP hc, SEXP groups, SEXP constants);
/* The run layer's model table at p variables and G components. */
SEXP zelvar_model_table(SEXP p, SEXP G, SEXP noise);
/* Agglomeration of the rows of a double matrix under one model: merge pairs and costs. */
SEXP zelvar_hc_call(SEXP data, SEXP model, SEXP alpha, SEXP beta);
/* Workspace lengths that LAPACK reports for the decompositions the library runs on p by p. */
SEXP zelvar_lapack_work(SEXP p);
/* Registered and declared subroutine entry points of this build. */
SEXP zelvar_routine_counts(void);
/* Prints a label and integers through the host print routine the library calls. */
SEXP zelvar_host_print(SEXP label, SEXP values);

#ifdef __cplusplus
}
#endif

#endif
