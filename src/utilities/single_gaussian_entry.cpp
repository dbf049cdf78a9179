// Entry shims of the single-Gaussian fits mvn1d_, mvnxii_, mvnxxi_ and mvnxxx_.
#include "frame/entry_points.h"
#include "utilities/single_gaussian.h"

using zelvar::Index;
using zelvar::MatrixView;
using zelvar::VectorView;
namespace utilities = zelvar::utilities;

// The data vector is overwritten with its centred values, so a caller that still needs the
// original must pass a copy. Failure shows only as loglik equal to BIG; there is no status
// argument.
extern "C" void mvn1d_(double* x, const int* n, double* mu, double* sigsq, double* loglik) {
  const Index observations = zelvar::extent(*n);
  const utilities::UnivariateFit fit =
      utilities::fit_univariate(VectorView<double>{x, observations});
  *mu = fit.mean;
  *sigsq = fit.variance;
  *loglik = fit.loglik;
}

extern "C" void mvnxii_(double* x, const int* n, const int* p, double* mu, double* sigsq,
                        double* loglik) {
  const Index observations = zelvar::extent(*n), variables = zelvar::extent(*p);
  // The last view argument is the column stride n: columns are packed, so with n = 5 the second
  // starts at x[5]. The fit fills mu through its view, leaving two scalars to copy.
  const utilities::SphericalFit fit =
      utilities::fit_spherical(MatrixView<double>{x, observations, variables, observations},
                               VectorView<double>{mu, variables});
  *sigsq = fit.variance;
  *loglik = fit.loglik;
}

extern "C" void mvnxxi_(const double* x, const int* n, const int* p, double* mu, double* scale,
                        double* shape, double* loglik) {
  const Index observations = zelvar::extent(*n), variables = zelvar::extent(*p);
  // On failure shape holds raw sums of squares, so loglik must be tested before scale * shape(j)
  // is read as a variance.
  const utilities::DiagonalFit fit = utilities::fit_diagonal(
      MatrixView<const double>{x, observations, variables, observations},
      VectorView<double>{mu, variables}, VectorView<double>{shape, variables});
  *scale = fit.scale;
  *loglik = fit.loglik;
}

extern "C" void mvnxxx_(double* x, const int* n, const int* p, double* mu, double* chol,
                        double* loglik) {
  // chol is packed with stride p, which puts R's diagonal p + 1 apart: elements 0, 4 and 8 for p =
  // 3.
  const Index observations = zelvar::extent(*n), variables = zelvar::extent(*p);
  *loglik = utilities::fit_unconstrained(
      MatrixView<double>{x, observations, variables, observations},
      VectorView<double>{mu, variables}, MatrixView<double>{chol, variables, variables, variables});
}
