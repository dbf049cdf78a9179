// Entry shims of model VEV: scalars read once, views built, one internal call, outputs last.
#include "engine/iteration.h"
#include "frame/entry_points.h"
#include "models/choices.h"
#include "models/vev.h"

using zelvar::Index;
using zelvar::MatrixStack;
using zelvar::MatrixView;
using zelvar::VectorView;
using zelvar::engine::EmChoices;
using zelvar::engine::EqualProportionSetup;
using zelvar::engine::Family;
using zelvar::engine::FitData;
using zelvar::engine::InnerFailureCount;
using zelvar::engine::MeChoices;
using zelvar::engine::SingularityTest;
using zelvar::engine::StartUpFailureCount;
namespace vev = zelvar::models::vev;

namespace {
/// Length of the em/me work array: max(lwork, 2p, p + G).
Index fit_work_length(int lwork, Index variables, Index components) {
  // Only the length of the view is worked out here: nothing is allocated, so the caller's array
  // must already hold this many doubles. With lwork = 5, p = 4 and G = 6 the length goes from 5 to
  // 8 (2p) and then to 10 (p + G).
  Index length = zelvar::extent(lwork);
  // The E-step keeps the rotated observation in the first p entries and the centred one in the
  // next p, whatever the decomposition asks for.
  if (length < 2 * variables) length = 2 * variables;
  // The inner iteration saves the previous shape and the previous volumes side by side. As length
  // is at least 2p by now, this raises it only when G > p.
  if (length < variables + components) length = variables + components;
  return length;
}
}  // namespace

// On success `shape` comes back as square roots, so a caller that evaluates again with the same
// array must first restore the shape entries; otherwise roots of roots would be used. `eps` is the
// threshold on entry and the result on exit.
extern "C" void denvev_(const double* x, const double* mu, const double* scale, double* shape,
                        const double* orient, const int* n, const int* p, const int* G,
                        double* proj, double* work, double* eps, double* z) {
  // This return leaves `eps`, `shape` and `z` as the caller set them. *n is not tested, so a call
  // without observations still runs the parameter tests and writes `eps`.
  if (*p < 1 || *G < 1) return;  // sizes outside the limits: a no-op (entry_points.h)
  const Index observations = zelvar::extent(*n), variables = zelvar::extent(*p),
              components = zelvar::extent(*G);
  const double threshold = *eps;
  // The scan has to come before the densities, which overwrite `shape` with its roots: the flag
  // must describe the values passed in. For p = 3 and G = 2 it covers 6 means, 2 volumes, 3 shape
  // entries and 18 orientation entries. A false flag does not stop the computation; it only enters
  // the value stored in `eps`.
  const bool finite =
      zelvar::engine::parameters_finite({{mu, variables * components},
                                         {scale, components},
                                         {shape, variables},
                                         {orient, variables * variables * components}});
  const double result = vev::log_densities(
      MatrixView<const double>{x, observations, variables, observations},
      MatrixView<const double>{mu, variables, components, variables},
      VectorView<const double>{scale, components}, VectorView<double>{shape, variables},
      MatrixStack<const double>{orient, variables, components}, VectorView<double>{proj, variables},
      VectorView<double>{work, variables}, threshold,
      MatrixView<double>{z, observations, components, observations});
  *eps = zelvar::engine::checked_result(finite, result);
}

extern "C" void esvev_(const double* x, const double* mu, const double* scale, double* shape,
                       const double* orient, const double* pro, const int* n, const int* p,
                       const int* G, const double* noise_density, double* proj, double* work,
                       double* eps, double* z) {
  if (*p < 1 || *G < 1) return;  // sizes outside the limits: a no-op (entry_points.h)
  const Index observations = zelvar::extent(*n), variables = zelvar::extent(*p),
              components = zelvar::extent(*G);
  const double density_of_noise = *noise_density, threshold = *eps;
  // `pro` and `z` are sized by this count, which depends on the noise density, while means,
  // volumes and orientations stay at G. Mixing the two counts would misplace the noise column.
  const Index columns = zelvar::engine::membership_columns(components, density_of_noise);
  const bool finite =
      zelvar::engine::parameters_finite({{mu, variables * components},
                                         {scale, components},
                                         {shape, variables},
                                         {orient, variables * variables * components},
                                         {pro, columns}});
  // `eps` receives the log-likelihood here, not a smallest shape entry as in denvev_; BIG marks
  // failed parameter tests, and `shape` is again replaced by its roots on success.
  const double log_likelihood =
      vev::e_step(MatrixView<const double>{x, observations, variables, observations},
                  MatrixView<const double>{mu, variables, components, variables},
                  VectorView<const double>{scale, components}, VectorView<double>{shape, variables},
                  MatrixStack<const double>{orient, variables, components},
                  VectorView<const double>{pro, columns}, density_of_noise,
                  VectorView<double>{proj, variables}, VectorView<double>{work, variables},
                  threshold, MatrixView<double>{z, observations, columns, observations});
  *eps = zelvar::engine::checked_result(finite, log_likelihood);
}

// Four arguments are both input and output (`lwork`, `max_iter`, `tol`, `eps`), and decomposed
// columns of `z` end up holding eigenvalues. A caller repeating the step must set all of these
// again.
extern "C" void msvev_(const double* x, double* z, const int* n, const int* p, const int* G,
                       double* work, int* lwork, int* max_iter, double* tol, double* eps,
                       double* mu, double* scale, double* shape, double* orient, double* pro) {
  // Unlike the density entries, this one also needs an observation, because the proportions are
  // n_k / n. The in/out scalars keep their input values on this return.
  if (*n < 1 || *p < 1 || *G < 1) return;  // sizes outside the limits: a no-op (entry_points.h)
  const Index observations = zelvar::extent(*n), variables = zelvar::extent(*p),
              components = zelvar::extent(*G);
  const Index workspace_length = zelvar::extent(*lwork);
  // Two lengths are kept apart: the view must cover the p + G entries saved by the inner
  // iteration, while the decomposition may use only what the caller declared. With lwork = 4, p =
  // 3 and G = 5 the view has 8 entries and m_step is still told 4.
  const Index work_length =
      workspace_length > variables + components ? workspace_length : variables + components;
  vev::MStepSlots slots{*max_iter, *tol, *eps};
  // A status of 0 does not prove that the inner iteration ran: a zero pooled eigenvalue also gives
  // 0, and shows only as -1 in `max_iter` and `tol` with 0 in `eps`.
  const int status =
      vev::m_step(MatrixView<const double>{x, observations, variables, observations},
                  MatrixView<double>{z, observations, components, observations},
                  VectorView<double>{work, work_length}, workspace_length, slots,
                  {MatrixView<double>{mu, variables, components, variables},
                   VectorView<double>{scale, components}, VectorView<double>{shape, variables},
                   MatrixStack<double>{orient, variables, components}},
                  VectorView<double>{pro, components});
  *lwork = status;
  *max_iter = slots.inner_limit;
  *tol = slots.inner_tolerance;
  *eps = slots.threshold;
}

// No setup of proportions (the caller's enter the first E-step); a failed conversion returns -1
// in both counts; the parameters are tested before every E-step, the starting ones included;
// the inner iteration holds the totals n_k in pro, so equal proportions are rewritten after
// every M-step.
constexpr EmChoices zelvar::models::kEmVev{.equal_proportion_setup = EqualProportionSetup::None,
                                           .test_starting_parameters = true,
                                           .singularity_test = SingularityTest::AfterExitTests,
                                           .equal_proportions_after_each_m_step = true,
                                           .start_up_failure_count = StartUpFailureCount::MinusOne};

// Element 0 of `max_iter` and `tol` governs the outer iteration and element 1 the inner one. The
// fit works directly in the caller's parameter arrays, so the starting values are overwritten.
extern "C" void emvev_(const int* input_form, const int* equal_pro, const double* x, const int* n,
                       const int* p, const int* G, const double* noise_density, double* mu,
                       double* scale, double* shape, double* orient, double* pro, int* max_iter,
                       double* tol, double* eps, int* lwork, double* work, double* z, double* sv) {
  const Index observations = zelvar::extent(*n), variables = zelvar::extent(*p),
              components = zelvar::extent(*G);
  const double density_of_noise = *noise_density, threshold = *eps;
  const int workspace_length = *lwork;
  const Index columns = zelvar::engine::membership_columns(components, density_of_noise);
  const FitData data = zelvar::engine::make_fit_data(
      MatrixView<const double>{x, observations, variables, observations}, components,
      *equal_pro != 0, density_of_noise, max_iter[0], tol[0], threshold);
  // The threshold goes to the model as well as into `data`, since the conversion of the start-up
  // tests against the caller's own eps. `sv` needs all G columns here because it holds the
  // eigenvalue table.
  vev::Model<Family::Em> model{
      {MatrixView<double>{mu, variables, components, variables},
       VectorView<double>{scale, components}, VectorView<double>{shape, variables},
       MatrixStack<double>{orient, variables, components}},
      VectorView<double>{pro, columns},
      {VectorView<double>{work, fit_work_length(workspace_length, variables, components)},
       workspace_length, MatrixView<double>{sv, variables, components, variables}},
      max_iter[1],
      tol[1],
      *input_form,
      threshold};
  // Model and engine receive views of the same `pro`. During an M-step it holds the totals n_k, so
  // its entries are proportions again only once the step has finished or failed.
  const auto result = zelvar::engine::fit_em(
      model, data, VectorView<double>{pro, columns},
      MatrixView<double>{z, observations, columns, observations}, zelvar::models::kEmVev);
  // Without a result `lwork` keeps its input value. Otherwise the info of a failed M-step
  // decomposition takes precedence over the status of the start-up.
  if (result) *lwork = model.status(*result);
  zelvar::engine::write_result(model, result, max_iter, tol, eps);
}

// No setup of proportions (the first M-step sets them), rewritten after every M-step as in
// emvev_; the tests follow each M-step; an inner failure counts the iteration it happened in. A
// failed decomposition, or a first M-step whose pooled eigenvalues fail, stands for emvev_'s
// failed conversion: -1 in both counts.
constexpr MeChoices zelvar::models::kMeVev{.equal_proportion_setup = EqualProportionSetup::None,
                                           .equal_proportions_after_each_m_step = true,
                                           .inner_failure_count = InnerFailureCount::ThisIteration,
                                           .start_up_failure_count = StartUpFailureCount::MinusOne};

// The fit starts from the memberships in `z`, so the parameter arrays need no starting values: the
// first M-step sets them. For pooled eigenvalues 8 and 2, d = sqrt(16) = 4, the shape starts at
// (2, 0.5), and with N = 10 each volume starts at 0.4.
extern "C" void mevev_(const int* equal_pro, const double* x, const int* n, const int* p,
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
      *equal_pro != 0, density_of_noise, max_iter[0], tol[0], *eps);
  // One column of `sv` is enough, for the roots of the shape, because the eigenvalue table
  // occupies the first p rows of the Gaussian columns of `z`. The conversion arguments keep their
  // defaults, as this family starts with an M-step.
  vev::Model<Family::Me> model{
      {MatrixView<double>{mu, variables, components, variables},
       VectorView<double>{scale, components}, VectorView<double>{shape, variables},
       MatrixStack<double>{orient, variables, components}},
      VectorView<double>{pro, columns},
      {VectorView<double>{work, fit_work_length(workspace_length, variables, components)},
       workspace_length, MatrixView<double>{sv, variables, 1, variables}},
      max_iter[1],
      tol[1]};
  const auto result = zelvar::engine::fit_me(
      model, data, VectorView<double>{pro, columns},
      MatrixView<double>{z, observations, columns, observations}, zelvar::models::kMeVev);
  if (result) *lwork = model.status(*result);
  // The scalars are written last, after the fit has taken its limits and tolerances from the same
  // arrays by value.
  zelvar::engine::write_result(model, result, max_iter, tol, eps);
}
