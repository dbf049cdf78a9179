/* A plain C program that uses the installed library: one normalization through the header. */
#include <math.h>
#include <stdio.h>
#include <zelvar02/entry_points.h>

int main(void) {
  const int n = 1, K = 2;
  const double pro[2] = {0.5, 0.5};
  double z[2] = {log(1.0), log(3.0)};
  double loglik = 0.0;
  estep2_(&n, &K, pro, z, &loglik);
  /* Memberships 1/4 and 3/4; log-likelihood log(0.5 * 1 + 0.5 * 3) = log 2. */
  if (fabs(z[0] - 0.25) > 1e-15 || fabs(z[1] - 0.75) > 1e-15 || fabs(loglik - log(2.0)) > 1e-15) {
    fprintf(stderr, "unexpected result %g %g %g\n", z[0], z[1], loglik);
    return 1;
  }
  printf("installed library works\n");
  return 0;
}
