/* Workspace queries: the lengths LAPACK itself reports (lwork = -1) for the decompositions the
 * library runs, so the R wrappers never guess them.
 *   dgesvd: jobu "N", jobvt "O" on a p by p matrix (the EEV and VEV M-steps);
 *   dsyevd: jobz "V", uplo "U" on p by p, and dsyevx: jobz "V", range "A", uplo "U" (the data
 *   hypervolume), with their integer workspace. */
#define USE_FC_LEN_T
#include <R.h>
#include <R_ext/Lapack.h>
#include <Rconfig.h>
#include <Rinternals.h>
#ifndef FCONE
#define FCONE
#endif

#include "glue.h"

static int reported(double value) {
  if (!(value >= 1.0) || value > 2147483647.0) error("LAPACK reported a workspace of %g", value);
  return (int)value;
}

SEXP zelvar_lapack_work(SEXP variables) {
  const int p = asInteger(variables);
  if (p == NA_INTEGER || p < 1) error("'p' must be a positive integer");
  const int lda = p, one = 1, query = -1;
  double a = 0.0, s = 0.0, u = 0.0, vt = 0.0, size = 0.0;
  int info = 0;

  F77_CALL(dgesvd)
  ("N", "O", &p, &p, &a, &lda, &s, &u, &one, &vt, &one, &size, &query, &info FCONE FCONE);
  if (info != 0) error("the dgesvd workspace query failed (info %d)", info);
  const int gesvd = reported(size);

  int isize = 0;
  F77_CALL(dsyevd)("V", "U", &p, &a, &lda, &s, &size, &query, &isize, &query, &info FCONE FCONE);
  if (info != 0) error("the dsyevd workspace query failed (info %d)", info);
  const int syevd = reported(size), syevd_integers = isize;

  const double bound = 0.0, tolerance = 0.0;
  int found = 0, ifail = 0;
  F77_CALL(dsyevx)
  ("V", "A", "U", &p, &a, &lda, &bound, &bound, &one, &one, &tolerance, &found, &s, &u, &lda, &size,
   &query, &isize, &ifail, &info FCONE FCONE FCONE);
  if (info != 0) error("the dsyevx workspace query failed (info %d)", info);
  const int syevx = reported(size);

  SEXP result = PROTECT(allocVector(INTSXP, 4));
  SEXP names = PROTECT(allocVector(STRSXP, 4));
  INTEGER(result)[0] = gesvd;
  INTEGER(result)[1] = syevd;
  INTEGER(result)[2] = syevd_integers;
  INTEGER(result)[3] = syevx;
  SET_STRING_ELT(names, 0, mkChar("dgesvd"));
  SET_STRING_ELT(names, 1, mkChar("dsyevd"));
  SET_STRING_ELT(names, 2, mkChar("dsyevd_integers"));
  SET_STRING_ELT(names, 3, mkChar("dsyevx"));
  setAttrib(result, R_NamesSymbol, names);
  UNPROTECT(2);
  return result;
}
