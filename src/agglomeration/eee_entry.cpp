// Entry shims of the common-covariance agglomeration and its log determinant.
#include "agglomeration/eee.h"
#include "frame/entry_points.h"

using zelvar::extent;
using zelvar::Index;
using zelvar::MatrixView;
using zelvar::VectorView;
namespace eee = zelvar::agglomeration::eee;

// Agglomerate checks its input before it writes, so refused input leaves every array as it was;
// its false return is not passed on.
extern "C" void hceee_(double* x, const int* n, const int* p, int* ic, const int* ng, const int* ns,
                       int* ia, int* ib, double* v, double* u, double* w, double* r) {
  const Index observations = extent(*n), variables = extent(*p);
  // Both counts go in unconverted because agglomerate range-checks them itself and cuts merges to
  // groups - 1: ng = 5 with ns = 9 makes 4 merges.
  const Index groups = *ng, merges = *ns, records = extent(*ns);
  eee::agglomerate(MatrixView<double>{x, observations, variables, observations},
                   VectorView<int>{ic, observations}, groups, merges,
                   eee::Labels{VectorView<int>{ia, records}, VectorView<int>{ib, records}},
                   eee::Work{VectorView<double>{v, variables},
                             MatrixView<double>{u, variables, variables, variables},
                             MatrixView<double>{w, variables, variables, variables},
                             MatrixView<double>{r, variables, variables, variables}});
}

// Takes the triangular factor, not the scatter matrix, and reads only its diagonal: entries 2 and
// -3 give 2 log 6, about 3.58.
extern "C" double detmc2_(const int* p, const double* r) {
  const Index variables = extent(*p);
  return eee::log_det(MatrixView<const double>{r, variables, variables, variables});
}
