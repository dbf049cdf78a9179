// Entry shims of the Ward agglomeration and of the triangle's slot exchange.
#include "agglomeration/merge_triangle.h"
#include "agglomeration/ward.h"
#include "frame/entry_points.h"

using zelvar::extent;
using zelvar::Index;
using zelvar::MatrixView;
using zelvar::to_slot;
using zelvar::VectorView;
namespace agglomeration = zelvar::agglomeration;

extern "C" void wardsw_(const int* i, const int* j, double* d) {
  const Index lower = to_slot(*i), higher = to_slot(*j);
  // The leading j by j block of the triangle: slots 0 .. higher.
  agglomeration::exchange_slots(agglomeration::PackedTriangle{d, higher + 1}, lower, higher);
}

// The work vector v is not used: the Ward vector of a pair is formed entry by entry in
// registers (ward::cost), with the same arithmetic as the BLAS sequence through v.
extern "C" void hceii_(double* x, const int* n, const int* p, int* ic, const int* ng, const int* ns,
                       double* v, const int* nd, double* d) {
  const Index observations = extent(*n), variables = extent(*p);
  const Index groups = *ng, merges = *ns, length = extent(*nd);
  static_cast<void>(v);
  agglomeration::ward::agglomerate(
      MatrixView<double>{x, observations, variables, observations},
      VectorView<int>{ic, observations}, groups, merges, VectorView<double>{d, length},
      agglomeration::PairLayout::TwoColumns, agglomeration::Selection::RowMinima);
}

extern "C" void hc1e_(double* x, const int* n, int* ic, const int* ng, const int* ns, const int* nd,
                      double* d) {
  const Index observations = extent(*n);
  const Index groups = *ng, merges = *ns, length = extent(*nd);
  agglomeration::ward::agglomerate(
      MatrixView<double>{x, observations, 1, observations}, VectorView<int>{ic, observations},
      groups, merges, VectorView<double>{d, length}, agglomeration::PairLayout::ValuesAndLabels,
      agglomeration::Selection::RowMinima);
}
