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

#include "frame/entry_points.h"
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
  (void)beta; /* read by the VVV agglomeration only */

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

  if (strcmp(model, "EII") == 0) {
#ifdef ZELVAR_HAS_hceii
    hceii_(x, &n, &p, ic, &ng, &ns, v, &nd, d);
#else
    error("this build of zelvar02 has no EII agglomeration (hceii_)");
#endif
  } else if (strcmp(model, "E") == 0) {
#ifdef ZELVAR_HAS_hc1e
    hc1e_(x, &n, ic, &ng, &ns, &nd, d);
#else
    error("this build of zelvar02 has no E agglomeration (hc1e_)");
#endif
  } else if (strcmp(model, "VII") == 0) {
#ifdef ZELVAR_HAS_hcvii
    hcvii_(x, &n, &p, ic, &ng, &ns, &alpha, v, &nd, d);
#else
    error("this build of zelvar02 has no VII agglomeration (hcvii_)");
#endif
  } else if (strcmp(model, "V") == 0) {
#ifdef ZELVAR_HAS_hc1v
    hc1v_(x, &n, ic, &ng, &ns, &alpha, &nd, d);
#else
    error("this build of zelvar02 has no V agglomeration (hc1v_)");
#endif
  } else if (vvv) {
#ifdef ZELVAR_HAS_hcvvv
    const size_t square = (size_t)p * (size_t)p;
    double* u = (double*)R_alloc(square, sizeof(double));
    double* w = (double*)R_alloc(square, sizeof(double));
    double* r = (double*)R_alloc(square, sizeof(double));
    hcvvv_(x, &n, &p, ic, &ng, &ns, &alpha, &beta, v, u, w, r, &nd, d);
#else
    error("this build of zelvar02 has no VVV agglomeration (hcvvv_)");
#endif
  } else if (eee) {
#ifdef ZELVAR_HAS_hceee
    const size_t square = (size_t)p * (size_t)p;
    int* ia = (int*)R_alloc((size_t)ns, sizeof(int));
    int* ib = (int*)R_alloc((size_t)ns, sizeof(int));
    double* u = (double*)R_alloc(square, sizeof(double));
    double* w = (double*)R_alloc(square, sizeof(double));
    double* r = (double*)R_alloc(square, sizeof(double));
    hceee_(x, &n, &p, ic, &ng, &ns, ia, ib, v, u, w, r);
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
#else
    error("this build of zelvar02 has no EEE agglomeration (hceee_)");
#endif
  } else {
    error("unknown agglomeration model '%s'", model);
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
