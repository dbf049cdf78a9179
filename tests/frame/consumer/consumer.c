/* A plain C program that uses the installed library: one normalization through the entry
   points' header, one fit through zelvar02/fit.h, stopped by its progress hook after its first
   iteration (the second would converge), and the same data fitted through zelvar02/block_fit.h
   by a pass over two blocks of two rows. */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <zelvar02/block_fit.h>
#include <zelvar02/entry_points.h>
#include <zelvar02/fit.h>
#include <zelvar02/statistics.h>

static int stop_after_one(void* context, int iteration, double objective) {
  (void)objective;
  *(int*)context = iteration;
  return iteration >= 1;
}

/* The pass over the square's corners in two blocks of two rows (x and z with leading
   dimension 4): one component, so the E-step leaves every membership at 1 and its
   log-likelihood is that of the spherical density. */
struct corners {
  const double* x;
  double* z;
};

static int corners_pass(void* context, const zelvar_parameters* parameters, double* loglik,
                        double* combined) {
  const struct corners* c = context;
  const int n = 4, p = 2, G = 1;
  const double no_noise = 0.0;
  double next[4], work[2];
  if (parameters != NULL) {
    eseii_(c->x, parameters->means, parameters->sigsq, parameters->proportions, &n, &p, &G,
           &no_noise, loglik, c->z);
  }
  zelvar_block_statistics(ZELVAR_EII, c->x, 4, 2, 2, c->z, 4, 1, 0, combined, work);
  zelvar_block_statistics(ZELVAR_EII, c->x + 2, 4, 2, 2, c->z + 2, 4, 1, 0, next, work);
  return zelvar_combine_statistics(ZELVAR_EII, 2, 1, combined, next, work);
}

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

  /* The corners of a square of side 2: one spherical component has mean (1, 1) and variance
     (sum of squared distances 8) / (p n = 8) = 1. */
  const double x[8] = {0, 2, 0, 2, 0, 0, 2, 2};
  double memberships[4] = {1, 1, 1, 1}, proportion = 0, means[2] = {0, 0}, variance = 0;
  zelvar_parameters parameters = {&proportion, means, &variance, NULL, NULL, NULL, NULL};
  const zelvar_fit_control control = {10, 0.0, 1e-12, 1, 0.0, 0, 0.0};
  double* work = malloc(sizeof(double) * (zelvar_fit_work_length(ZELVAR_EII, 4, 2, 1) + 1));
  int last = 0;
  zelvar_fit_result result;
  const int status =
      zelvar_fit_me(ZELVAR_EII, x, 4, 2, 1, &control, NULL, &parameters, memberships, work,
                    zelvar_fit_work_length(ZELVAR_EII, 4, 2, 1), stop_after_one, &last, &result);
  free(work);
  if (status != ZELVAR_FIT_CANCELLED || last != 1 || result.iterations != 1 || means[0] != 1.0 ||
      means[1] != 1.0 || variance != 1.0) {
    fprintf(stderr, "unexpected fit: %s, %d iterations, mean (%g, %g), variance %g\n",
            zelvar_fit_status_text(status), result.iterations, means[0], means[1], variance);
    return 1;
  }
  double block_memberships[4] = {1, 1, 1, 1};
  struct corners square = {x, block_memberships};
  const size_t length = zelvar_fit_me_blocks_work_length(ZELVAR_EII, 2, 1);
  double* block_work = malloc(sizeof(double) * length);
  means[0] = means[1] = variance = proportion = 0.0;
  const int block_status =
      zelvar_fit_me_blocks(ZELVAR_EII, 2, 1, 4, &control, NULL, corners_pass, &square, &parameters,
                           block_work, length, NULL, NULL, &result);
  free(block_work);
  /* The same mean and variance; the second iteration repeats the first log-likelihood. */
  if (block_status != ZELVAR_FIT_CONVERGED || result.iterations != 2 || means[0] != 1.0 ||
      means[1] != 1.0 || variance != 1.0 || proportion != 1.0) {
    fprintf(stderr, "unexpected block fit: %s, %d iterations, mean (%g, %g), variance %g\n",
            zelvar_fit_status_text(block_status), result.iterations, means[0], means[1], variance);
    return 1;
  }
  printf("installed library works\n");
  return 0;
}
