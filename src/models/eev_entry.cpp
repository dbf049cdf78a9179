// Entry shims of model EEV: scalars read once, views built, one internal call, outputs last.
#include "engine/iteration.h"
#include "frame/entry_points.h"
#include "models/choices.h"
#include "models/eev.h"

using zelvar::Index;
using zelvar::MatrixStack;
using zelvar::MatrixView;
using zelvar::VectorView;
using zelvar::engine::EmChoices;
using zelvar::engine::EqualProportionSetup;
using zelvar::engine::Family;
using zelvar::engine::FitData;
using zelvar::engine::MeChoices;
using zelvar::engine::SingularityTest;
using zelvar::engine::StartUpFailureCount;
namespace eev = zelvar::models::eev;

namespace {
/// Length of the em/me work array: lwork for dgesvd, and at least 2p for the E-step's standard
/// deviations and centred observation.
Index fit_work_length(int lwork, Index variables) {
  // For p = 4, an lwork of 3 gives 8 and an lwork of 20 gives 20. The caller's work array must
  // hold this many entries even when lwork itself is smaller, because the E-step uses entries
  // 0..2p-1.
  const Index given = zelvar::extent(lwork);
  return given > 2 * variables ? given : 2 * variables;
}
}  // namespace

// `eps` carries the threshold in and the result out, and `shape` comes back as standard
// deviations, so both must be set again before another call. With shape {4, 0.25} and scale 9 the
// deviations are {6, 1.5}, and the smallest variance along an axis is 1.5^2 = 2.25.
extern "C" void deneev_(const double* x, const double* mu, const double* scale, double* shape,
                        const double* orient, const int* n, const int* p, const int* G,
                        double* proj, double* work, double* eps, double* z) {
  if (*p < 1 || *G < 1) return;  // sizes outside the limits: a no-op (entry_points.h)
  const Index observations = zelvar::extent(*n), variables = zelvar::extent(*p),
              components = zelvar::extent(*G);
  const double volume = *scale, threshold = *eps;
  // Scanned before the densities because log_densities overwrites `shape`; a later scan would
  // judge the deviations instead of the caller's parameters. A non-finite parameter does not stop
  // the computation: the flag only enters through checked_result at the end.
  const bool finite =
      zelvar::engine::parameters_finite({{mu, variables * components},
                                         {scale, 1},
                                         {shape, variables},
                                         {orient, variables * variables * components}});
  // The last entry of each matrix view is the distance between columns: n for x and z, p for mu.
  // The orientation slices follow one another as p by p blocks.
  const double result =
      eev::log_densities(MatrixView<const double>{x, observations, variables, observations},
                         MatrixView<const double>{mu, variables, components, variables}, volume,
                         VectorView<double>{shape, variables},
                         MatrixStack<const double>{orient, variables, components},
                         VectorView<double>{proj, variables}, VectorView<double>{work, variables},
                         threshold, MatrixView<double>{z, observations, components, observations});
  *eps = zelvar::engine::checked_result(finite, result);
}

// Same tests and same in-place change of `shape` as deneev_, but `eps` returns the log-likelihood
// and z holds normalized memberships instead of log densities.
extern "C" void eseev_(const double* x, const double* mu, const double* scale, double* shape,
                       const double* orient, const double* pro, const int* n, const int* p,
                       const int* G, const double* noise_density, double* proj, double* work,
                       double* eps, double* z) {
  if (*p < 1 || *G < 1) return;  // sizes outside the limits: a no-op (entry_points.h)
  const Index observations = zelvar::extent(*n), variables = zelvar::extent(*p),
              components = zelvar::extent(*G);
  const double volume = *scale, density_of_noise = *noise_density, threshold = *eps;
  // K, the column count shared by `pro` and `z`: with G = 3 it is 4 for a positive noise density
  // and 3 otherwise. Both arrays must be sized for K, since the finiteness scan and the
  // normalization run over all of it.
  const Index columns = zelvar::engine::membership_columns(components, density_of_noise);
  const bool finite =
      zelvar::engine::parameters_finite({{mu, variables * components},
                                         {scale, 1},
                                         {shape, variables},
                                         {orient, variables * variables * components},
                                         {pro, columns}});
  const double log_likelihood =
      eev::e_step(MatrixView<const double>{x, observations, variables, observations},
                  MatrixView<const double>{mu, variables, components, variables}, volume,
                  VectorView<double>{shape, variables},
                  MatrixStack<const double>{orient, variables, components},
                  VectorView<const double>{pro, columns}, density_of_noise,
                  VectorView<double>{proj, variables}, VectorView<double>{work, variables},
                  threshold, MatrixView<double>{z, observations, columns, observations});
  *eps = zelvar::engine::checked_result(finite, log_likelihood);
}

// `lwork` is the workspace length on entry and the status on return. A successful call leaves 0
// there, and passing that 0 back in would skip every decomposition, so it must be reset before
// each call. The memberships in rows 0..p-1 of z are replaced by singular values and must be
// recomputed too.
extern "C" void mseev_(const double* x, double* z, const int* n, const int* p, const int* G,
                       double* work, int* lwork, double* eps, double* mu, double* scale,
                       double* shape, double* orient, double* pro) {
  // Here n is tested as well, since the proportions n_k / n divide by it. On this return `lwork`
  // still holds the caller's length and must not be read as a status.
  if (*n < 1 || *p < 1 || *G < 1) return;  // sizes outside the limits: a no-op (entry_points.h)
  const Index observations = zelvar::extent(*n), variables = zelvar::extent(*p),
              components = zelvar::extent(*G);
  // For p = 3 the minimum is max(1, 15) = 15: a length of 14 makes every component report
  // kWorkspaceTooSmall, while an empty workspace is no error and yields zero volume and size with
  // status 0.
  const Index workspace_length = zelvar::extent(*lwork);
  const double threshold = *eps;
  const eev::MStepResult result = eev::m_step(
      MatrixView<const double>{x, observations, variables, observations},
      MatrixView<double>{z, observations, components, observations},
      VectorView<double>{work, workspace_length}, threshold,
      MatrixView<double>{mu, variables, components, variables},
      VectorView<double>{shape, variables}, MatrixStack<double>{orient, variables, components},
      VectorView<double>{pro, components});
  *lwork = result.status;
  // After a failed decomposition there is no pooled estimate, so eps and scale keep their input
  // values and only `lwork` tells of the failure. A zero pooled eigenvalue is different: it counts
  // as written and stores 0 in both.
  if (result.written) {
    *eps = result.size;
    *scale = result.volume;
  }
}

// Equal proportions 1/K on all K entries, the noise entry included; a failed conversion of the
// starting covariance leaves max_iter as given; the starting parameters are tested before the
// first E-step; after each M-step its own failures (decomposition, zero pooled eigenvalue,
// d <= eps) come first, then the exit tests, and the new parameters are tested at the start of
// the next iteration.
constexpr EmChoices zelvar::models::kEmEev{
    .equal_proportion_setup = EqualProportionSetup::AllColumns,
    .test_starting_parameters = true,
    .singularity_test = SingularityTest::AfterExitTests,
    .start_up_failure_count = StartUpFailureCount::LimitAsGiven};

extern "C" void emeev_(const int* input_form, const int* equal_pro, const double* x, const int* n,
                       const int* p, const int* G, const double* noise_density, double* mu,
                       double* scale, double* shape, double* orient, double* pro, int* max_iter,
                       double* tol, double* eps, int* lwork, double* work, double* z, double* sv) {
  const Index observations = zelvar::extent(*n), variables = zelvar::extent(*p),
              components = zelvar::extent(*G);
  const double density_of_noise = *noise_density, threshold = *eps;
  // Kept as the caller's raw value and read now, because `*lwork` is overwritten with the status
  // after the fit.
  const int workspace_length = *lwork;
  const Index columns = zelvar::engine::membership_columns(components, density_of_noise);
  const FitData data = zelvar::engine::make_fit_data(
      MatrixView<const double>{x, observations, variables, observations}, components,
      *equal_pro != 0, density_of_noise, *max_iter, *tol, threshold);
  // The model holds a reference to this local, so it must outlive the model. Updates of the volume
  // during the fit stay here and reach `*scale` once, after the fit.
  double volume = *scale;
  // The work view and the length given to dgesvd differ on purpose: with p = 3 and lwork = 4 the
  // view has 6 entries, but the decomposition is told 4 and can report it as too small. The raw
  // eps is passed separately because the start-up conversion compares with it unclamped.
  eev::Model<Family::Em> model{
      {MatrixView<double>{mu, variables, components, variables}, volume,
       VectorView<double>{shape, variables}, MatrixStack<double>{orient, variables, components}},
      {VectorView<double>{work, fit_work_length(workspace_length, variables)}, workspace_length,
       VectorView<double>{sv, variables}},
      *input_form,
      threshold};
  const auto result = zelvar::engine::fit_em(
      model, data, VectorView<double>{pro, columns},
      MatrixView<double>{z, observations, columns, observations}, zelvar::models::kEmEev);
  // An empty result returns before any scalar output, so scale, lwork, max_iter, tol and eps keep
  // their input values.
  if (!result) return;
  *scale = volume;
  *lwork = model.status(*result);
  zelvar::engine::write_result(model, result, max_iter, tol, eps);
}

// Equal proportions 1/G only without noise; the noise proportion is taken after the
// decompositions; all tests follow the M-step.
constexpr MeChoices zelvar::models::kMeEev{
    .equal_proportion_setup = EqualProportionSetup::GaussianColumnsWithoutNoise,
    .model_takes_noise_proportion = true};

// The fit starts from the memberships in z with an M-step, so no starting covariance is converted
// and there is no `input_form`.
extern "C" void meeev_(const int* equal_pro, const double* x, const int* n, const int* p,
                       const int* G, const double* noise_density, double* z, int* max_iter,
                       double* tol, double* eps, int* lwork, double* mu, double* scale,
                       double* shape, double* orient, double* pro, double* work, double* sv) {
  const Index observations = zelvar::extent(*n), variables = zelvar::extent(*p),
              components = zelvar::extent(*G);
  const double density_of_noise = *noise_density;
  const int workspace_length = *lwork;
  const Index columns = zelvar::engine::membership_columns(components, density_of_noise);
  const FitData data = zelvar::engine::make_fit_data(
      MatrixView<const double>{x, observations, variables, observations}, components,
      *equal_pro != 0, density_of_noise, *max_iter, *tol, *eps);
  // Seeded from `*scale` so that an exit which never assigns the volume writes the caller's own
  // value back.
  double volume = *scale;
  eev::Model<Family::Me> model{
      {MatrixView<double>{mu, variables, components, variables}, volume,
       VectorView<double>{shape, variables}, MatrixStack<double>{orient, variables, components}},
      {VectorView<double>{work, fit_work_length(workspace_length, variables)}, workspace_length,
       VectorView<double>{sv, variables}}};
  const auto result = zelvar::engine::fit_me(
      model, data, VectorView<double>{pro, columns},
      MatrixView<double>{z, observations, columns, observations}, zelvar::models::kMeEev);
  if (!result) return;
  *scale = volume;
  *lwork = model.status(*result);
  // max_iter, tol and eps were copied into `data` before the fit, so overwriting them here is
  // harmless to it; a caller that fits again must set them, and lwork, anew.
  zelvar::engine::write_result(model, result, max_iter, tol, eps);
}
