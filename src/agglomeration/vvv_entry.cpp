// Entry shims of the unconstrained-covariance agglomeration and its group term.
#include "agglomeration/vvv.h"
#include "frame/entry_points.h"

using zelvar::extent;
using zelvar::Index;
using zelvar::MatrixView;
using zelvar::VectorView;
namespace vvv = zelvar::agglomeration::vvv;

// alpha and the shared block are written last, and only when the agglomeration ran.
extern "C" void hcvvv_(double* x, const int* n, const int* p, int* ic, const int* ng, const int* ns,
                       double* alpha, const double* beta, double* v, double* u, double* w,
                       double* r, const int* nd, double* d) {
  const Index observations = extent(*n), variables = extent(*p);
  const Index groups = *ng, merges = *ns, length = extent(*nd);
  const double regularizer = *alpha, trace_weight = *beta;
  // The view of x is one column wider than p because column p receives the group traces and terms,
  // so the caller must supply n * (p + 1) doubles.
  const auto ran =
      vvv::agglomerate(MatrixView<double>{x, observations, variables + 1, observations},
                       VectorView<int>{ic, observations}, groups, merges, regularizer, trace_weight,
                       vvv::Criterion::Work{VectorView<double>{v, variables},
                                            MatrixView<double>{u, variables, variables, variables},
                                            MatrixView<double>{w, variables, variables, variables},
                                            MatrixView<double>{r, variables, variables, variables}},
                       VectorView<double>{d, length}, zelvar::agglomeration::Selection::RowMinima);
  // An empty result means the limits or labels were rejected, and alpha and the block then keep
  // their earlier values. Otherwise an alpha of 0 comes back as 2^-52.
  if (ran) {
    *alpha = ran->alpha;
    // The initializers are positional, beta before alpha; vvvtij_ later reads both from this
    // block.
    vvvzel_ = VvvBlock{ran->beta, ran->alpha, ran->single_term};
  }
}

// Takes alpha and beta from the shared block, so the block must be filled before the call. The
// caller passes s = sqrt(1 / l), for example 0.5 for l = 4.
extern "C" double vvvtij_(const int* l, const int* p, const double* r, const double* s,
                          const double* t) {
  const Index size = *l, variables = extent(*p);
  return vvv::group_term(size, MatrixView<const double>{r, variables, variables, variables}, *s, *t,
                         vvvzel_.alpha, vvvzel_.beta);
}

// Needs no shared state and reads only the diagonal: entries 2 and 3 with s = 0.5 give 2 (log 1 +
// log 1.5) = log 2.25.
extern "C" double det2mc_(const int* p, const double* r, const double* s) {
  const Index variables = extent(*p);
  return vvv::log_det_scaled(MatrixView<const double>{r, variables, variables, variables}, *s);
}
