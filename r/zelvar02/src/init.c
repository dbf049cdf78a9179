/* Registration of the package's native routines.
 *
 * Every subroutine entry point of the library is registered for .Fortran with its argument
 * count and the type of each argument (32-bit integer or double, all by address), so that R
 * refuses a call with a missing argument or an argument of the wrong type before any native
 * code runs. Dynamic lookup is switched off: only these routines and the .Call routines of
 * the R interface can be reached. */
#include <R.h>
#include <R_ext/Rdynload.h>
#include <R_ext/Visibility.h>
#include <Rinternals.h>
#include <string.h>

#include "frame/entry_points.h"
#define ZELVAR_ROUTINE_TABLE
#include "glue.h"
#include "routines.h"

static const R_CallMethodDef call_routines[] = {
    {"zelvar_hc_call", (DL_FUNC)&zelvar_hc_call, 4},
    {"zelvar_lapack_work", (DL_FUNC)&zelvar_lapack_work, 1},
    {"zelvar_routine_counts", (DL_FUNC)&zelvar_routine_counts, 0},
    {"zelvar_host_print", (DL_FUNC)&zelvar_host_print, 2},
#ifdef ZELVAR_HAS_RUN_LAYER
    {"zelvar_cluster_start", (DL_FUNC)&zelvar_cluster_start, 3},
    {"zelvar_cluster_wait", (DL_FUNC)&zelvar_cluster_wait, 2},
    {"zelvar_cluster_result", (DL_FUNC)&zelvar_cluster_result, 1},
    {"zelvar_cluster_stop", (DL_FUNC)&zelvar_cluster_stop, 1},
    {"zelvar_cluster_requests", (DL_FUNC)&zelvar_cluster_requests, 1},
    {"zelvar_cluster_answer", (DL_FUNC)&zelvar_cluster_answer, 3},
    {"zelvar_blocks_statistics", (DL_FUNC)&zelvar_blocks_statistics, 6},
    {"zelvar_blocks_pass", (DL_FUNC)&zelvar_blocks_pass, 6},
    {"zelvar_worker_cpus", (DL_FUNC)&zelvar_worker_cpus, 0},
    {"zelvar_hold_interrupts", (DL_FUNC)&zelvar_hold_interrupts, 1},
    {"zelvar_worker_interrupts", (DL_FUNC)&zelvar_worker_interrupts, 1},
    {"zelvar_check_interrupt", (DL_FUNC)&zelvar_check_interrupt, 0},
    {"zelvar_fit_call", (DL_FUNC)&zelvar_fit_call, 7},
    {"zelvar_run_partitions", (DL_FUNC)&zelvar_run_partitions, 4},
    {"zelvar_model_table", (DL_FUNC)&zelvar_model_table, 3},
#endif
    {NULL, NULL, 0}};

SEXP zelvar_routine_counts(void) {
  SEXP counts = PROTECT(allocVector(INTSXP, 2));
  INTEGER(counts)[0] = ZELVAR_REGISTERED_SUBROUTINES;
  INTEGER(counts)[1] = ZELVAR_DECLARED_SUBROUTINES;
  UNPROTECT(1);
  return counts;
}

/* The library's one call into its host goes to intpr_, which it references weakly (it defines
 * none). Inside R the reference binds to R's own intpr_; this routine makes the same call
 * through the same binding, so that R can see where the line goes. It returns FALSE, printing
 * nothing, if the reference were unbound. */
#pragma weak intpr_
SEXP zelvar_host_print(SEXP label, SEXP values) {
  if (!isString(label) || LENGTH(label) != 1 || !isInteger(values)) {
    error("'label' must be one string and 'values' integers");
  }
  if (&intpr_ == NULL) return ScalarLogical(FALSE);
  const char* text = CHAR(STRING_ELT(label, 0));
  const int length = (int)strlen(text), count = LENGTH(values);
  intpr_(text, &length, INTEGER(values), &count, strlen(text));
  return ScalarLogical(TRUE);
}

void attribute_visible R_init_zelvar02(DllInfo* dll) {
  R_registerRoutines(dll, NULL, call_routines, fortran_routines, NULL);
  R_useDynamicSymbols(dll, FALSE);
}
