// Entry shim of the posterior normalization.
#include "engine/posterior.h"
#include "frame/entry_points.h"

using zelvar::Index;
using zelvar::MatrixView;
using zelvar::VectorView;

// Normalizes in place: z enters as log densities and leaves as memberships.
extern "C" void estep2_(const int* n, const int* G, const double* pro, double* z, double* loglik) {
  // G must already count any noise column: 3 components plus noise need G = 4.
  const Index observations = zelvar::extent(*n), columns = zelvar::extent(*G);
  *loglik = zelvar::engine::normalize_posteriors(
      VectorView<const double>{pro, columns},
      MatrixView<double>{z, observations, columns, observations});
}
