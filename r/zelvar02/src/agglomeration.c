/* The agglomeration of the R interface.
 *
 * The hierarchy of n observations needs a dissimilarity triangle of n (n - 1) / 2 doubles (the
 * univariate variable-variance routine a little more). Through .Fortran that array would exist
 * three times: R's vector, the copy .Fortran hands to the routine and the copy it hands back.
 * Here it is allocated once, with R_alloc (released when the call returns, or when R unwinds
 * on an interrupt), together with a copy of the data that the routine may overwrite and the
 * initial partition; only the merge pairs and costs are returned to R. */
#include <R.h>
#include <Rinternals.h>
#include <limits.h>
#include <string.h>

#include "frame/agglomerate.h"
#include "glue.h"
#include "routines.h"

/* Length of d: the triangle of ng slots, and room for the merge records behind it (three
 * numbers per merge; five for the univariate variable-variance routine, whose shrinking
 * triangle must also clear the records at every stage). */
static double triangle_length(int model_v1, int ng) {
  const double g = ng, ns = ng - 1.0;
  double length = g * (g - 1.0) / 2.0;
  if (!model_v1) return length > 3.0 * ns ? length : 3.0 * ns;
  if (length < 5.0 * ns) length = 5.0 * ns;
  for (int m = 1; m < ng - 1; ++m) {
    const double rest = g - m;
    const double need = rest * (rest - 1.0) / 2.0 + 5.0 * m;
    if (need > length) length = need;
  }
  return length;
}

static int whole_label(double value, int ng, const char* model) {
  if (!(value >= 1.0 && value <= (double)ng) || value != (double)(int)value) {
    error("the %s agglomeration returned an invalid label (%g)", model, value);
  }
  return (int)value;
}

/* One agglomeration's arrays and constants, for a call through frame/agglomerate.h. */
struct hc_work {
  double* x;
  int n, p;
  int* ic;
  int ng, ns;
  double alpha, beta;
  double *v, *u, *w, *r;
  int nd;
  double* d;
  int *ia, *ib;
  int status;
  int (*run)(struct hc_work*, zelvar_hc_progress_function, void*);
};

static int run_eii(struct hc_work* a, zelvar_hc_progress_function hook, void* context) {
  return zelvar_hc_eii(a->x, a->n, a->p, a->ic, a->ng, a->ns, a->v, a->nd, a->d, hook, context);
}
static int run_e(struct hc_work* a, zelvar_hc_progress_function hook, void* context) {
  return zelvar_hc_e(a->x, a->n, a->ic, a->ng, a->ns, a->nd, a->d, hook, context);
}
static int run_vii(struct hc_work* a, zelvar_hc_progress_function hook, void* context) {
  return zelvar_hc_vii(a->x, a->n, a->p, a->ic, a->ng, a->ns, &a->alpha, a->v, a->nd, a->d, hook,
                       context);
}
static int run_v(struct hc_work* a, zelvar_hc_progress_function hook, void* context) {
  return zelvar_hc_v(a->x, a->n, a->ic, a->ng, a->ns, &a->alpha, a->nd, a->d, hook, context);
}
static int run_vvv(struct hc_work* a, zelvar_hc_progress_function hook, void* context) {
  return zelvar_hc_vvv(a->x, a->n, a->p, a->ic, a->ng, a->ns, &a->alpha, a->beta, a->v, a->u, a->w,
                       a->r, a->nd, a->d, hook, context);
}
static int run_eee(struct hc_work* a, zelvar_hc_progress_function hook, void* context) {
  return zelvar_hc_eee(a->x, a->n, a->p, a->ic, a->ng, a->ns, a->ia, a->ib, a->v, a->u, a->w, a->r,
                       hook, context);
}
static void hc_work_run(void* data, zelvar_hc_progress_function hook, void* context) {
  struct hc_work* work = (struct hc_work*)data;
  work->status = work->run(work, hook, context);
}

SEXP zelvar_hc_call(SEXP data, SEXP model_name, SEXP alpha_value, SEXP beta_value) {
  if (!isReal(data) || !isMatrix(data)) error("'data' must be a double matrix");
  if (!isString(model_name) || LENGTH(model_name) != 1) error("'model' must be one string");
  if (!isReal(alpha_value) || LENGTH(alpha_value) != 1 || !isReal(beta_value) ||
      LENGTH(beta_value) != 1) {
    error("'alpha' and 'beta' must be single doubles");
  }
  const char* model = CHAR(STRING_ELT(model_name, 0));
  const int n = nrows(data), p = ncols(data);
  const int univariate = strcmp(model, "E") == 0 || strcmp(model, "V") == 0;
  if (n < 2) error("the agglomeration needs at least two observations");
  if (univariate ? p != 1 : p < 2) {
    error("model %s needs %s", model, univariate ? "one variable" : "at least two variables");
  }
  const int ng = n, ns = n - 1;
  double alpha = REAL(alpha_value)[0];
  const double beta = REAL(beta_value)[0];

  const int vvv = strcmp(model, "VVV") == 0;
  const size_t columns = (size_t)p + (vvv ? 1 : 0);
  double* x = (double*)R_alloc((size_t)n * columns, sizeof(double));
  memcpy(x, REAL(data), (size_t)n * (size_t)p * sizeof(double));
  int* ic = (int*)R_alloc((size_t)n, sizeof(int));
  for (int k = 0; k < n; ++k) ic[k] = k + 1;

  const int eee = strcmp(model, "EEE") == 0;
  double* d = NULL;
  int nd = 0;
  if (!eee) {
    const double length = triangle_length(strcmp(model, "V") == 0, ng);
    if (length > (double)INT_MAX) {
      error(
          "%d observations need a dissimilarity triangle of %.0f entries, more than a 32-bit "
          "length can address; agglomerate a subset",
          n, length);
    }
    nd = (int)length;
    d = (double*)R_alloc((size_t)nd, sizeof(double));
  }
  double* v = (double*)R_alloc((size_t)p, sizeof(double));

  SEXP pairs = PROTECT(allocMatrix(INTSXP, ns, 2));
  SEXP cost = PROTECT(allocVector(REALSXP, ns));
  SEXP logdet = R_NilValue;
  int* pair = INTEGER(pairs);
  double* costs = REAL(cost);

  struct hc_work work = {
      x, n, p, ic, ng, ns, alpha, beta, v, NULL, NULL, NULL, nd, d, NULL, NULL, ZELVAR_HC_NOT_RUN};
  if (vvv || eee) {
    const size_t square = (size_t)p * (size_t)p;
    work.u = (double*)R_alloc(square, sizeof(double));
    work.w = (double*)R_alloc(square, sizeof(double));
    work.r = (double*)R_alloc(square, sizeof(double));
  }
  if (eee) {
    work.ia = (int*)R_alloc((size_t)ns, sizeof(int));
    work.ib = (int*)R_alloc((size_t)ns, sizeof(int));
  }
  if (strcmp(model, "EII") == 0) {
    work.run = run_eii;
  } else if (strcmp(model, "E") == 0) {
    work.run = run_e;
  } else if (strcmp(model, "VII") == 0) {
    work.run = run_vii;
  } else if (strcmp(model, "V") == 0) {
    work.run = run_v;
  } else if (vvv) {
    work.run = run_vvv;
  } else if (eee) {
    work.run = run_eee;
  } else {
    error("unknown agglomeration model '%s'", model);
  }
  /* On a thread of its own while this one looks for Ctrl-C (every array above is R's and lives
   * until the call returns; the thread is joined before). An interrupt stops the agglomeration
   * at its next check: the call returns NULL, and R signals the interrupt. */
#ifdef ZELVAR_HAS_RUN_LAYER
  if (zelvar_watched(hc_work_run, &work)) {
    UNPROTECT(2);
    return R_NilValue;
  }
#else
  hc_work_run(&work, NULL, NULL);
#endif
  if (work.status != ZELVAR_HC_DONE) error("the %s agglomeration did not run", model);
  alpha = work.alpha;
  if (eee) {
    int* ia = work.ia;
    int* ib = work.ib;
    /* Row m + 1 of x: log det and trace of the pooled scatter after merge m, then the labels
     * in columns 3 and 4, or in x(., 3) and ib (p = 3), or in ia and ib (p = 2). */
    logdet = PROTECT(allocVector(REALSXP, ns));
    for (int m = 0; m < ns; ++m) {
      REAL(logdet)[m] = x[m + 1];
      costs[m] = x[(size_t)n + m + 1];
      const double first = p >= 3 ? x[2 * (size_t)n + m + 1] : (double)ia[m];
      const double second = p >= 4 ? x[3 * (size_t)n + m + 1] : (double)ib[m];
      pair[m] = whole_label(first, ng, model);
      pair[ns + m] = whole_label(second, ng, model);
    }
  }

  if (!eee) {
    for (int m = 0; m < ns; ++m) {
      pair[m] = whole_label(x[m], ng, model);
      pair[ns + m] = univariate ? ic[m] : whole_label(x[(size_t)n + m], ng, model);
      costs[m] = d[m];
    }
  }

  const int with_logdet = logdet != R_NilValue;
  SEXP result = PROTECT(allocVector(VECSXP, with_logdet ? 4 : 3));
  SEXP names = PROTECT(allocVector(STRSXP, with_logdet ? 4 : 3));
  SET_VECTOR_ELT(result, 0, pairs);
  SET_STRING_ELT(names, 0, mkChar("pairs"));
  SET_VECTOR_ELT(result, 1, cost);
  SET_STRING_ELT(names, 1, mkChar(eee ? "trace" : "cost"));
  SET_VECTOR_ELT(result, 2, ScalarReal(alpha));
  SET_STRING_ELT(names, 2, mkChar("alpha"));
  if (with_logdet) {
    SET_VECTOR_ELT(result, 3, logdet);
    SET_STRING_ELT(names, 3, mkChar("logdet"));
  }
  setAttrib(result, R_NamesSymbol, names);
  UNPROTECT(with_logdet ? 5 : 4);
  return result;
}
