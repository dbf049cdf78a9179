// The agglomerations of frame/agglomerate.h: the entry points' runs with a checkpoint.
#include "agglomeration/eee.h"
#include "agglomeration/spherical.h"
#include "agglomeration/vvv.h"
#include "agglomeration/ward.h"
#include "frame/agglomerate.h"

using zelvar::extent;
using zelvar::Index;
using zelvar::MatrixView;
using zelvar::VectorView;
namespace agglomeration = zelvar::agglomeration;
using agglomeration::Checkpoint;
using agglomeration::PairLayout;
using agglomeration::Selection;

namespace {

// A stop outranks the engine's own result: a run that returns true after the checkpoint was
// stopped still reports ZELVAR_HC_CANCELLED. ZELVAR_HC_NOT_RUN therefore means the engine gave no
// result and nobody stopped it.
int status(bool ran, const Checkpoint& checkpoint) {
  if (checkpoint.stopped) return ZELVAR_HC_CANCELLED;
  return ran ? ZELVAR_HC_DONE : ZELVAR_HC_NOT_RUN;
}

}  // namespace

// x is viewed as n rows by p columns with leading dimension n, so the caller's array holds the
// columns one after another, n doubles each. Merges are recorded in d in the two-column layout.
extern "C" int zelvar_hc_eii(double* x, int n, int p, int* ic, int ng, int ns, double* v, int nd,
                             double* d, zelvar_hc_progress_function progress, void* context) {
  // The Ward run takes no scratch vector; the cast only keeps the unused parameter from raising a
  // warning.
  static_cast<void>(v);
  const Index observations = extent(n);
  // The checkpoint lives in this frame and goes to the engine by pointer, so that `stopped` can
  // still be read by `status` once the run has returned.
  Checkpoint checkpoint{progress, context};
  const bool ran = agglomeration::ward::agglomerate(
      MatrixView<double>{x, observations, extent(p), observations},
      VectorView<int>{ic, observations}, ng, ns, VectorView<double>{d, extent(nd)},
      PairLayout::TwoColumns, Selection::RowMinima, &checkpoint);
  return status(ran, checkpoint);
}

// The one-variable counterpart of zelvar_hc_eii: x is a single column of n values. Its records in
// d use the ValuesAndLabels layout, so a reader of d must not treat them like the two-column
// records of zelvar_hc_eii.
extern "C" int zelvar_hc_e(double* x, int n, int* ic, int ng, int ns, int nd, double* d,
                           zelvar_hc_progress_function progress, void* context) {
  const Index observations = extent(n);
  Checkpoint checkpoint{progress, context};
  const bool ran = agglomeration::ward::agglomerate(
      MatrixView<double>{x, observations, 1, observations}, VectorView<int>{ic, observations}, ng,
      ns, VectorView<double>{d, extent(nd)}, PairLayout::ValuesAndLabels, Selection::RowMinima,
      &checkpoint);
  return status(ran, checkpoint);
}

// The run works in the caller's arrays: x and ic are overwritten, and v is scratch for p doubles
// that each cost evaluation reuses. A caller that needs the data or the initial labels afterwards
// has to keep a copy.
extern "C" int zelvar_hc_vii(double* x, int n, int p, int* ic, int ng, int ns, double* alpha,
                             double* v, int nd, double* d, zelvar_hc_progress_function progress,
                             void* context) {
  const Index observations = extent(n), variables = extent(p);
  Checkpoint checkpoint{progress, context};
  const auto floored = agglomeration::spherical::agglomerate<false>(
      MatrixView<double>{x, observations, variables, observations},
      VectorView<int>{ic, observations}, ng, ns, *alpha, VectorView<double>{v, variables},
      VectorView<double>{d, extent(nd)}, Selection::RowMinima, &checkpoint);
  // The engine received alpha by value, so a cancelled run or one that did not start leaves the
  // caller's alpha as it was; otherwise the floored value actually used goes back.
  if (floored && !checkpoint.stopped) *alpha = *floored;
  return status(floored.has_value(), checkpoint);
}

extern "C" int zelvar_hc_v(double* x, int n, int* ic, int ng, int ns, double* alpha, int nd,
                           double* d, zelvar_hc_progress_function progress, void* context) {
  const Index observations = extent(n);
  Checkpoint checkpoint{progress, context};
  // The one-variable instantiation never touches its scratch vector, hence the empty view. It does
  // read d back during the run, because a one-column x has no room for the size and term of a
  // merged group.
  const auto floored = agglomeration::spherical::agglomerate<true>(
      MatrixView<double>{x, observations, 1, observations}, VectorView<int>{ic, observations}, ng,
      ns, *alpha, VectorView<double>{}, VectorView<double>{d, extent(nd)}, Selection::RowMinima,
      &checkpoint);
  if (floored && !checkpoint.stopped) *alpha = *floored;
  return status(floored.has_value(), checkpoint);
}

// x needs one column more than there are variables: with n = 10 and p = 3 the view spans 4
// columns, or 40 doubles. u, w and r are p by p work matrices, and v holds p doubles.
extern "C" int zelvar_hc_vvv(double* x, int n, int p, int* ic, int ng, int ns, double* alpha,
                             double beta, double* v, double* u, double* w, double* r, int nd,
                             double* d, zelvar_hc_progress_function progress, void* context) {
  const Index observations = extent(n), variables = extent(p);
  Checkpoint checkpoint{progress, context};
  namespace vvv = agglomeration::vvv;
  const auto ran =
      vvv::agglomerate(MatrixView<double>{x, observations, variables + 1, observations},
                       VectorView<int>{ic, observations}, ng, ns, *alpha, beta,
                       vvv::Criterion::Work{VectorView<double>{v, variables},
                                            MatrixView<double>{u, variables, variables, variables},
                                            MatrixView<double>{w, variables, variables, variables},
                                            MatrixView<double>{r, variables, variables, variables}},
                       VectorView<double>{d, extent(nd)}, Selection::RowMinima,
                       zelvar::kernels::Path::Fast, &checkpoint);
  // Only alpha is handed back, under the same condition as in zelvar_hc_vii; beta is passed by
  // value and stays the caller's.
  if (ran && !checkpoint.stopped) *alpha = ran->alpha;
  return status(ran.has_value(), checkpoint);
}

// There is no d here: the merge labels go to ia and ib, which must each hold ns entries, one per
// requested merge.
extern "C" int zelvar_hc_eee(double* x, int n, int p, int* ic, int ng, int ns, int* ia, int* ib,
                             double* v, double* u, double* w, double* r,
                             zelvar_hc_progress_function progress, void* context) {
  const Index observations = extent(n), variables = extent(p), records = extent(ns);
  Checkpoint checkpoint{progress, context};
  namespace eee = agglomeration::eee;
  const bool ran =
      eee::agglomerate(MatrixView<double>{x, observations, variables, observations},
                       VectorView<int>{ic, observations}, ng, ns,
                       eee::Labels{VectorView<int>{ia, records}, VectorView<int>{ib, records}},
                       eee::Work{VectorView<double>{v, variables},
                                 MatrixView<double>{u, variables, variables, variables},
                                 MatrixView<double>{w, variables, variables, variables},
                                 MatrixView<double>{r, variables, variables, variables}},
                       {}, &checkpoint);
  return status(ran, checkpoint);
}
