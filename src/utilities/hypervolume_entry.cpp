// Entry shims of the data utilities zelvol_ and zeltrw_.
#include "frame/entry_points.h"
#include "utilities/hypervolume.h"

using zelvar::Index;
using zelvar::MatrixView;
using zelvar::VectorView;
namespace utilities = zelvar::utilities;

// lwork and liwork are in/out: read before the status is written back with info.
extern "C" void zelvol_(double* x, const int* n, const int* p, double* extent, double* evec,
                        double* scatter, double* work, int* lwork, int* iwork, int* liwork,
                        int* info) {
  // n doubles as the leading dimension of x, so its columns must follow one another without
  // padding.
  const Index observations = zelvar::extent(*n), variables = zelvar::extent(*p);
  const int work_length = *lwork, integer_work_length = *liwork;
  // A size query returns through the same pointers, replacing the -1 that asked for it. After the
  // fallback solver liwork comes back as -1, so a caller must reset that variable before reusing
  // it, or the next call becomes a query.
  const utilities::ExtentStatus status = utilities::principal_extents(
      MatrixView<double>{x, observations, variables, observations},
      VectorView<double>{extent, variables},
      MatrixView<double>{evec, variables, variables, variables},
      MatrixView<double>{scatter, variables, variables, variables},
      utilities::EigenWork{work, work_length, iwork, integer_work_length});
  *lwork = status.lwork;
  *liwork = status.liwork;
  *info = status.info;
}

// v receives column sums over sqrt(n), not means: a column {1, 3} gives v = 4/sqrt(2) and adds 2
// to ss.
extern "C" void zeltrw_(double* x, const int* n, const int* p, double* v, double* ss) {
  const Index observations = zelvar::extent(*n), variables = zelvar::extent(*p);
  *ss = utilities::centre_and_total_sum_of_squares(
      MatrixView<double>{x, observations, variables, observations},
      VectorView<double>{v, variables});
}
