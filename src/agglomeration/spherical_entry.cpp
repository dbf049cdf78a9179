// Entry shims of the variable-volume spherical agglomerations.
#include "agglomeration/spherical.h"
#include "frame/entry_points.h"

using zelvar::extent;
using zelvar::Index;
using zelvar::MatrixView;
using zelvar::VectorView;
namespace spherical = zelvar::agglomeration::spherical;
using zelvar::agglomeration::Selection;

// alpha is written back last, and only when the agglomeration ran.
extern "C" void hcvii_(double* x, const int* n, const int* p, int* ic, const int* ng, const int* ns,
                       double* alpha, double* v, const int* nd, double* d) {
  const Index observations = extent(*n), variables = extent(*p);
  // nd becomes the length of the view over d, so it must not exceed what the caller allocated; the
  // triangle and the three-number merge records share that array.
  const Index groups = *ng, merges = *ns, length = extent(*nd);
  const double floor_input = *alpha;
  const auto floored = spherical::agglomerate<false>(
      MatrixView<double>{x, observations, variables, observations},
      VectorView<int>{ic, observations}, groups, merges, floor_input,
      VectorView<double>{v, variables}, VectorView<double>{d, length}, Selection::RowMinima);
  // An empty result leaves the caller's alpha as it was; after a run, an input of 0 or NaN comes
  // back as 2^-52, while 0.5 comes back unchanged.
  if (floored) *alpha = *floored;
}

// The univariate form has no v argument, and its records take five numbers in d: with 10 groups,
// the state after the first merge needs 9 * 8 / 2 + 5 = 41 entries.
extern "C" void hc1v_(double* x, const int* n, int* ic, const int* ng, const int* ns, double* alpha,
                      const int* nd, double* d) {
  const Index observations = extent(*n);
  const Index groups = *ng, merges = *ns, length = extent(*nd);
  const double floor_input = *alpha;
  // The view passed for v is empty, so the univariate instantiation must not index it.
  const auto floored = spherical::agglomerate<true>(
      MatrixView<double>{x, observations, 1, observations}, VectorView<int>{ic, observations},
      groups, merges, floor_input, VectorView<double>{}, VectorView<double>{d, length},
      Selection::RowMinima);
  if (floored) *alpha = *floored;
}
