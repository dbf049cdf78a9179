// Entry shims of model VEI: scalars read once, views built, one internal call, outputs last.
#include "engine/iteration.h"
#include "frame/entry_points.h"
#include "models/choices.h"
#include "models/vei.h"

using zelvar::Index;
using zelvar::MatrixView;
using zelvar::VectorView;
using zelvar::engine::EmChoices;
using zelvar::engine::EqualProportionSetup;
using zelvar::engine::Family;
using zelvar::engine::FitData;
using zelvar::engine::InnerFailureCount;
using zelvar::engine::MeChoices;
using zelvar::engine::SingularityTest;
namespace vei = zelvar::models::vei;

extern "C" void denvei_(const double* x, const double* mu, const double* scale, double* shape,
                        const int* n, const int* p, const int* G, double* eps, double* z) {
  if (*p < 1 || *G < 1) return;  // sizes outside the limits: a no-op (entry_points.h)
  const Index observations = zelvar::extent(*n), variables = zelvar::extent(*p),
              components = zelvar::extent(*G);
  const double threshold = *eps;
  const bool finite = zelvar::engine::parameters_finite(
      {{mu, variables * components}, {scale, components}, {shape, variables}});
  *eps = zelvar::engine::checked_result(
      finite, vei::log_densities(MatrixView<const double>{x, observations, variables, observations},
                                 MatrixView<const double>{mu, variables, components, variables},
                                 VectorView<const double>{scale, components},
                                 VectorView<double>{shape, variables}, threshold,
                                 MatrixView<double>{z, observations, components, observations}));
}

extern "C" void esvei_(const double* x, const double* mu, const double* scale, double* shape,
                       const double* pro, const int* n, const int* p, const int* G,
                       const double* noise_density, double* eps, double* z) {
  if (*p < 1 || *G < 1) return;  // sizes outside the limits: a no-op (entry_points.h)
  const Index observations = zelvar::extent(*n), variables = zelvar::extent(*p),
              components = zelvar::extent(*G);
  const double noise = *noise_density, threshold = *eps;
  const Index columns = zelvar::engine::membership_columns(components, noise);
  const bool finite = zelvar::engine::parameters_finite(
      {{mu, variables * components}, {scale, components}, {shape, variables}, {pro, columns}});
  *eps = zelvar::engine::checked_result(
      finite,
      vei::e_step(MatrixView<const double>{x, observations, variables, observations},
                  MatrixView<const double>{mu, variables, components, variables},
                  VectorView<const double>{scale, components}, VectorView<double>{shape, variables},
                  VectorView<const double>{pro, columns}, noise, threshold,
                  MatrixView<double>{z, observations, columns, observations}));
}

// The three scalar pointers are limits on entry and results on return, so a caller that repeats
// the call must set them again. Otherwise the passes made last time become the next limit.
extern "C" void msvei_(const double* x, const double* z, const int* n, const int* p, const int* G,
                       int* max_inner, double* tol_inner, double* eps, double* mu, double* scale,
                       double* shape, double* pro, double* scale_prev, double* shape_prev,
                       double* sumsq) {
  // Here n is tested as well, because the M-step divides by it to get the proportions and the
  // starting volumes.
  if (*n < 1 || *p < 1 || *G < 1) return;  // sizes outside the limits: a no-op (entry_points.h)
  const Index observations = zelvar::extent(*n), variables = zelvar::extent(*p),
              components = zelvar::extent(*G);
  // The values fill the fields by position. The tolerance and the threshold are both doubles, so
  // swapping them would still compile.
  vei::MStepSlots slots{*max_inner, *tol_inner, *eps};
  // The brace lists fill Parameters and Workspace in field order. Both previous-value arrays have
  // the same view type, so only their position ties scale_prev to length G and shape_prev to
  // length p.
  vei::m_step(
      MatrixView<const double>{x, observations, variables, observations},
      MatrixView<const double>{z, observations, components, observations}, slots,
      {MatrixView<double>{mu, variables, components, variables},
       VectorView<double>{scale, components}, VectorView<double>{shape, variables}},
      VectorView<double>{pro, components},
      {VectorView<double>{scale_prev, components}, VectorView<double>{shape_prev, variables},
       MatrixView<double>{sumsq, variables, components, variables}});
  *max_inner = slots.inner_limit;
  *tol_inner = slots.inner_tolerance;
  *eps = slots.threshold;
}

// Equal proportions 1/G at setup only without noise; the starting parameters are tested (the
// test opens every iteration, so it follows the exit tests of the previous one). The Gaussian
// proportions hold the totals n_k inside the M-step, so equal proportions must be rewritten
// after every M-step.
constexpr EmChoices zelvar::models::kEmVei{
    .equal_proportion_setup = EqualProportionSetup::GaussianColumnsWithoutNoise,
    .test_starting_parameters = true,
    .singularity_test = SingularityTest::AfterExitTests,
    .equal_proportions_after_each_m_step = true};

extern "C" void emvei_(const int* equal_pro, const double* x, const int* n, const int* p,
                       const int* G, const double* noise_density, double* mu, double* scale,
                       double* shape, double* pro, int* max_iter, double* tol, double* eps,
                       double* z, double* scale_prev, double* shape_prev, double* sumsq) {
  const Index observations = zelvar::extent(*n), variables = zelvar::extent(*p),
              components = zelvar::extent(*G);
  const double noise = *noise_density;
  const Index columns = zelvar::engine::membership_columns(components, noise);
  const FitData data = zelvar::engine::make_fit_data(
      MatrixView<const double>{x, observations, variables, observations}, components,
      *equal_pro != 0, noise, max_iter[0], tol[0], *eps);
  vei::Model<Family::Em> model{
      {MatrixView<double>{mu, variables, components, variables},
       VectorView<double>{scale, components}, VectorView<double>{shape, variables}},
      VectorView<double>{pro, columns},
      {VectorView<double>{scale_prev, components}, VectorView<double>{shape_prev, variables},
       MatrixView<double>{sumsq, variables, components, variables}},
      max_iter[1],
      tol[1]};
  const auto result = zelvar::engine::fit_em(
      model, data, VectorView<double>{pro, columns},
      MatrixView<double>{z, observations, columns, observations}, zelvar::models::kEmVei);
  zelvar::engine::write_result(model, result, max_iter, tol, eps);
}

// No setup of proportions: the first M-step sets them. Equal proportions are rewritten after
// every M-step, as in emvei_. The count is raised after the inner iteration, so a failure inside
// it reports the iterations completed before the failing one.
constexpr MeChoices zelvar::models::kMeVei{
    .equal_proportion_setup = EqualProportionSetup::None,
    .equal_proportions_after_each_m_step = true,
    .inner_failure_count = InnerFailureCount::IterationsBefore};

extern "C" void mevei_(const int* equal_pro, const double* x, const int* n, const int* p,
                       const int* G, const double* noise_density, double* z, int* max_iter,
                       double* tol, double* eps, double* mu, double* scale, double* shape,
                       double* pro, double* scale_prev, double* shape_prev, double* sumsq) {
  const Index observations = zelvar::extent(*n), variables = zelvar::extent(*p),
              components = zelvar::extent(*G);
  const double noise = *noise_density;
  const Index columns = zelvar::engine::membership_columns(components, noise);
  const FitData data = zelvar::engine::make_fit_data(
      MatrixView<const double>{x, observations, variables, observations}, components,
      *equal_pro != 0, noise, max_iter[0], tol[0], *eps);
  vei::Model<Family::Me> model{
      {MatrixView<double>{mu, variables, components, variables},
       VectorView<double>{scale, components}, VectorView<double>{shape, variables}},
      VectorView<double>{pro, columns},
      {VectorView<double>{scale_prev, components}, VectorView<double>{shape_prev, variables},
       MatrixView<double>{sumsq, variables, components, variables}},
      max_iter[1],
      tol[1]};
  const auto result = zelvar::engine::fit_me(
      model, data, VectorView<double>{pro, columns},
      MatrixView<double>{z, observations, columns, observations}, zelvar::models::kMeVei);
  zelvar::engine::write_result(model, result, max_iter, tol, eps);
}
