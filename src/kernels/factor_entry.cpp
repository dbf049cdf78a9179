// Entry shims of the kernels: scalars read once, views built, one internal call.
#include "frame/entry_points.h"
#include "kernels/factor.h"

using zelvar::Index;
using zelvar::MatrixView;
using zelvar::VectorView;

extern "C" void drnge_(const int* n, const double* x, const int* s, double* smin, double* smax) {
  const Index count = *n, stride = *s;
  const auto range = zelvar::kernels::absolute_range(VectorView<const double>{x, count, stride});
  *smin = range.smallest;
  *smax = range.largest;
}

extern "C" void d2norm_(const int* n, const double* x, const int* s, double* result) {
  const Index count = *n, stride = *s;
  *result = zelvar::kernels::scaled_norm(VectorView<const double>{x, count, stride});
}

// zelrup_'s count l is one more than the number of rows in the accumulation (the new row
// included), so the accumulation holds l - 1 rows after the call.
extern "C" void zelrup_(const int* l, const int* p, double* v, double* r, const int* ldr) {
  const Index rows_folded = Index{*l} - 1, variables = zelvar::extent(*p);
  const Index leading_dimension = *ldr;
  zelvar::kernels::add_row(rows_folded, VectorView<double>{v, variables},
                           MatrixView<double>{r, variables, variables, leading_dimension});
}
