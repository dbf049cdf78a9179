// Entry shims of the diagonal model EVI.
#include "engine/iteration.h"
#include "frame/entry_points.h"
#include "models/choices.h"
#include "models/evi.h"

using zelvar::Index;
using zelvar::MatrixView;
using zelvar::VectorView;
using zelvar::engine::EmChoices;
using zelvar::engine::EqualProportionSetup;
using zelvar::engine::Family;
using zelvar::engine::FitData;
using zelvar::engine::MeChoices;
using zelvar::engine::SingularityTest;
namespace evi = zelvar::models::evi;

// Evaluates the log densities of each observation under each component into z, an n by G
// column-major array. eps carries the singularity threshold in and the checked result out. shape
// is not const because evi::log_densities takes it as a mutable view, so a caller should not count
// on its values afterwards.
extern "C" void denevi_(const double* x, const double* mu, const double* scale, double* shape,
                        const int* n, const int* p, const int* G, double* eps, double* z) {
  // Returning here leaves eps and z exactly as the caller passed them. n is not tested, so a call
  // with no observations still goes on to write eps.
  if (*p < 1 || *G < 1) return;  // sizes outside the limits: a no-op (entry_points.h)
  // These sizes fix the array layouts: with p = 2 and G = 3, mu and shape hold 6 entries each, and
  // entry (j, k) sits at j + 2k.
  const Index observations = zelvar::extent(*n), variables = zelvar::extent(*p),
              components = zelvar::extent(*G);
  const double volume = *scale;
  const double threshold = *eps;  // in/out: read before it is overwritten
  // The flag is computed in its own statement, before log_densities gets its mutable view of
  // shape. Nested in the call below, it could be evaluated after that view was used, since C++
  // leaves the order of arguments open. The densities are computed even when the flag is false.
  const bool finite = zelvar::engine::parameters_finite(
      {{mu, variables * components}, {scale, 1}, {shape, variables * components}});
  *eps = zelvar::engine::checked_result(
      finite,
      evi::log_densities(MatrixView<const double>{x, observations, variables, observations},
                         MatrixView<const double>{mu, variables, components, variables}, volume,
                         MatrixView<double>{shape, variables, components, variables}, threshold,
                         MatrixView<double>{z, observations, components, observations}));
}

// The E-step for given parameters. It differs from denevi_ in also reading the proportions and the
// noise density, which can change the number of columns in z.
extern "C" void esevi_(const double* x, const double* mu, const double* scale, double* shape,
                       const double* pro, const int* n, const int* p, const int* G,
                       const double* noise_density, double* eps, double* z) {
  if (*p < 1 || *G < 1) return;  // sizes outside the limits: a no-op (entry_points.h)
  const Index observations = zelvar::extent(*n), variables = zelvar::extent(*p),
              components = zelvar::extent(*G);
  const double volume = *scale, noise = *noise_density;
  // The one count sizes both pro and z, so the two agree on whether there is a noise column. mu
  // and shape keep G columns, because noise has no mean or shape.
  const Index columns = zelvar::engine::membership_columns(components, noise);
  const double threshold = *eps;
  // pro is checked over the membership columns, not over G, so a noise proportion is covered too.
  // As in denevi_, the check precedes the call that may write to shape.
  const bool finite = zelvar::engine::parameters_finite(
      {{mu, variables * components}, {scale, 1}, {shape, variables * components}, {pro, columns}});
  *eps = zelvar::engine::checked_result(
      finite, evi::e_step(MatrixView<const double>{x, observations, variables, observations},
                          MatrixView<const double>{mu, variables, components, variables}, volume,
                          MatrixView<double>{shape, variables, components, variables},
                          VectorView<const double>{pro, columns}, noise, threshold,
                          MatrixView<double>{z, observations, columns, observations}));
}

// The M-step from given memberships: the parameters are outputs, so no finiteness check is made on
// them. It takes no noise density, so z and pro have exactly G columns and entries.
extern "C" void msevi_(const double* x, double* z, const int* n, const int* p, const int* G,
                       double* eps, double* mu, double* scale, double* shape, double* pro) {
  // Unlike the two shims above, this one tests n as well, and a no-op leaves every output
  // untouched.
  if (*n < 1 || *p < 1 || *G < 1) return;  // sizes outside the limits: a no-op (entry_points.h)
  const Index observations = zelvar::extent(*n), variables = zelvar::extent(*p),
              components = zelvar::extent(*G);
  const double threshold = *eps;
  // Means, shapes and proportions go straight into the caller's arrays through the views. The
  // volume and the size measure come back by value and are stored last, eps thereby changing from
  // threshold to result.
  const zelvar::models::diagonal::CommonVolumeStep step =
      evi::m_step(MatrixView<const double>{x, observations, variables, observations},
                  MatrixView<double>{z, observations, components, observations}, threshold,
                  MatrixView<double>{mu, variables, components, variables},
                  MatrixView<double>{shape, variables, components, variables},
                  VectorView<double>{pro, components});
  *scale = step.volume;
  *eps = step.size_measure;
}

/// emevi_: equal proportions 1/G only without noise; the singularity test opens every
/// iteration (the initial test, then after the exit tests); degeneracy inside the M-step.
constexpr EmChoices zelvar::models::kEmEvi{
    .equal_proportion_setup = EqualProportionSetup::GaussianColumnsWithoutNoise,
    .test_starting_parameters = true,
    .singularity_test = SingularityTest::AfterExitTests,
    .equal_proportions_after_each_m_step = false};

// The full fit that starts from parameters: mu, scale, shape and pro are read as starting values
// and updated in place.
extern "C" void emevi_(const int* equal_pro, const double* x, const int* n, const int* p,
                       const int* G, const double* noise_density, double* mu, double* scale,
                       double* shape, double* pro, int* max_iter, double* tol, double* eps,
                       double* z) {
  const Index observations = zelvar::extent(*n), variables = zelvar::extent(*p),
              components = zelvar::extent(*G);
  const double noise = *noise_density;
  const Index columns = zelvar::engine::membership_columns(components, noise);
  // Any nonzero equal_pro counts as true. The limits are read from max_iter, tol and eps here,
  // before write_result reuses the same three pointers for its output.
  const FitData data = zelvar::engine::make_fit_data(
      MatrixView<const double>{x, observations, variables, observations}, components,
      *equal_pro != 0, noise, *max_iter, *tol, *eps);
  double volume = *scale;  // in/out; carried through so that an early return leaves it
  // The model works on the local volume, not on scale, so that variable must outlive the model and
  // be copied back after the fit.
  evi::Model<Family::Em> model{MatrixView<double>{mu, variables, components, variables}, volume,
                               MatrixView<double>{shape, variables, components, variables}};
  // kEmEvi is also what the public fit of this model passes, so changing one of its fields changes
  // both routes.
  const auto result = zelvar::engine::fit_em(
      model, data, VectorView<double>{pro, columns},
      MatrixView<double>{z, observations, columns, observations}, zelvar::models::kEmEvi);
  zelvar::engine::write_result(model, result, max_iter, tol, eps);
  *scale = volume;
}

/// meevi_: equal proportions 1/G only without noise; noise refill, degeneracy test,
/// singularity test, then the E-step.
constexpr MeChoices zelvar::models::kMeEvi{
    .equal_proportion_setup = EqualProportionSetup::GaussianColumnsWithoutNoise,
    .equal_proportions_after_each_m_step = false};

// The full fit that starts from memberships: z is an input as well as an output. The argument
// order differs from emevi_, with z before the limits and the parameters at the end.
extern "C" void meevi_(const int* equal_pro, const double* x, const int* n, const int* p,
                       const int* G, const double* noise_density, double* z, int* max_iter,
                       double* tol, double* eps, double* mu, double* scale, double* shape,
                       double* pro) {
  const Index observations = zelvar::extent(*n), variables = zelvar::extent(*p),
              components = zelvar::extent(*G);
  const double noise = *noise_density;
  const Index columns = zelvar::engine::membership_columns(components, noise);
  const FitData data = zelvar::engine::make_fit_data(
      MatrixView<const double>{x, observations, variables, observations}, components,
      *equal_pro != 0, noise, *max_iter, *tol, *eps);
  double volume = *scale;  // in/out; carried through so that an early return leaves it
  // The family is a template argument and has to match the driver: Family::Me goes with fit_me and
  // kMeEvi, Family::Em with fit_em and kEmEvi.
  evi::Model<Family::Me> model{MatrixView<double>{mu, variables, components, variables}, volume,
                               MatrixView<double>{shape, variables, components, variables}};
  const auto result = zelvar::engine::fit_me(
      model, data, VectorView<double>{pro, columns},
      MatrixView<double>{z, observations, columns, observations}, zelvar::models::kMeEvi);
  // The result is reported only once the fit has ended, since these pointers supplied its limits.
  zelvar::engine::write_result(model, result, max_iter, tol, eps);
  *scale = volume;
}
