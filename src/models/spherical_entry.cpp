// Entry shims of the spherical models EII and VII. x is n by p, mu p by G; K = G + 1 columns of
// z and entries of pro when noise_density > 0.
#include "engine/iteration.h"
#include "frame/entry_points.h"
#include "models/choices.h"
#include "models/spherical.h"

using zelvar::Index;
using zelvar::MatrixView;
using zelvar::VectorView;
using zelvar::engine::EmChoices;
using zelvar::engine::EqualProportionSetup;
using zelvar::engine::Family;
using zelvar::engine::FitData;
using zelvar::engine::MeChoices;
using zelvar::engine::SingularityTest;
namespace spherical = zelvar::models::spherical;

// Turns flat caller arrays and pointer scalars into sized views and passes them to the spherical
// model code. The density and E-step shims check the parameters, run one routine and send its
// outcome back through eps, the argument that brought the threshold in. The M-step shims read
// memberships from z, fill mu, sigsq and pro, and report no status. The fit shims gather the
// settings in a FitData, wrap mu and sigsq in a Model, let fit_em or fit_me iterate and pass the
// outcome to write_result. Equal-volume shims use one variance in sigsq, varying-volume shims G of
// them.
extern "C" void deneii_(const double* x, const double* mu, const double* sigsq, const int* n,
                        const int* p, const int* G, double* eps, double* z) {
  if (*p < 1 || *G < 1) return;  // sizes outside the limits: a no-op (entry_points.h)
  const Index observations = zelvar::extent(*n), variables = zelvar::extent(*p),
              components = zelvar::extent(*G);
  const double variance = *sigsq;
  // eps is an in-out argument: the threshold is read here and the result replaces it below, so a
  // caller that repeats the call has to load the threshold again.
  const double threshold = *eps;
  // The means are checked as one flat run of p * G values, six for p = 2 and G = 3, and sigsq as a
  // single value because model EII has just one. A false flag does not skip the work: both
  // arguments of checked_result are evaluated before it is entered, so the density routine runs
  // either way and the flag matters only to what is stored in eps.
  const bool finite = zelvar::engine::parameters_finite({{mu, variables * components}, {sigsq, 1}});
  *eps = zelvar::engine::checked_result(
      finite, spherical::log_densities_equal_volume(
                  MatrixView<const double>{x, observations, variables, observations},
                  MatrixView<const double>{mu, variables, components, variables}, variance,
                  threshold, MatrixView<double>{z, observations, components, observations}));
}

// Follows the path of deneii_, but sigsq is an array of G variances and stays a view instead of
// being copied to a scalar. A caller that supplies one variance, as for deneii_, would have the
// check and the routine read beyond it when G > 1.
extern "C" void denvii_(const double* x, const double* mu, const double* sigsq, const int* n,
                        const int* p, const int* G, double* eps, double* z) {
  if (*p < 1 || *G < 1) return;  // sizes outside the limits: a no-op (entry_points.h)
  // These extents give the views below both their shape and their column stride, the last number
  // in each: n for x and z, p for mu. With p = 2, the mean of the component at index 1 therefore
  // starts at mu[2].
  const Index observations = zelvar::extent(*n), variables = zelvar::extent(*p),
              components = zelvar::extent(*G);
  const double threshold = *eps;
  const bool finite =
      zelvar::engine::parameters_finite({{mu, variables * components}, {sigsq, components}});
  *eps = zelvar::engine::checked_result(
      finite, spherical::log_densities_varying_volume(
                  MatrixView<const double>{x, observations, variables, observations},
                  MatrixView<const double>{mu, variables, components, variables},
                  VectorView<const double>{sigsq, components}, threshold,
                  MatrixView<double>{z, observations, components, observations}));
}

extern "C" void eseii_(const double* x, const double* mu, const double* sigsq, const double* pro,
                       const int* n, const int* p, const int* G, const double* noise_density,
                       double* eps, double* z) {
  // An n below 1 is not caught here and goes on to the E-step. When p or G is below 1, eps still
  // holds the caller's threshold on return, not a result.
  if (*p < 1 || *G < 1) return;  // sizes outside the limits: a no-op (entry_points.h)
  const Index observations = zelvar::extent(*n), variables = zelvar::extent(*p),
              components = zelvar::extent(*G);
  const double variance = *sigsq, noise = *noise_density;
  const double threshold = *eps;
  // One count sizes both pro and z, so the caller must allocate them to fit the noise density it
  // passes: with G = 3, a density of 0.1 gives 4 columns and a density of 0 gives 3. The arrays mu
  // and sigsq describe the Gaussian components alone and do not grow.
  const Index columns = zelvar::engine::membership_columns(components, noise);
  const bool finite =
      zelvar::engine::parameters_finite({{mu, variables * components}, {sigsq, 1}, {pro, columns}});
  *eps = zelvar::engine::checked_result(
      finite, spherical::e_step_equal_volume(
                  MatrixView<const double>{x, observations, variables, observations},
                  MatrixView<const double>{mu, variables, components, variables}, variance,
                  VectorView<const double>{pro, columns}, noise, threshold,
                  MatrixView<double>{z, observations, columns, observations}));
}

extern "C" void esvii_(const double* x, const double* mu, const double* sigsq, const double* pro,
                       const int* n, const int* p, const int* G, const double* noise_density,
                       double* eps, double* z) {
  if (*p < 1 || *G < 1) return;  // sizes outside the limits: a no-op (entry_points.h)
  const Index observations = zelvar::extent(*n), variables = zelvar::extent(*p),
              components = zelvar::extent(*G);
  const double noise = *noise_density;
  const double threshold = *eps;
  const Index columns = zelvar::engine::membership_columns(components, noise);
  // Three different lengths meet in this check: p * G means, G variances and K proportions. For p
  // = 2, G = 3 and a positive noise density they are 6, 3 and 4 values; using K for sigsq would
  // read past its end.
  const bool finite = zelvar::engine::parameters_finite(
      {{mu, variables * components}, {sigsq, components}, {pro, columns}});
  *eps = zelvar::engine::checked_result(
      finite,
      spherical::e_step_varying_volume(
          MatrixView<const double>{x, observations, variables, observations},
          MatrixView<const double>{mu, variables, components, variables},
          VectorView<const double>{sigsq, components}, VectorView<const double>{pro, columns},
          noise, threshold, MatrixView<double>{z, observations, columns, observations}));
}

// Reverses the roles of eseii_: z is the input, and mu, sigsq and pro are the outputs. With no
// noise density among the arguments, z is viewed as n by G and pro as G entries, so a noise column
// that follows in the caller's z is not seen.
extern "C" void mseii_(const double* x, const double* z, const int* n, const int* p, const int* G,
                       double* mu, double* sigsq, double* pro) {
  // Here n is tested as well, unlike in the density and E-step shims: without a row of x there is
  // nothing to average.
  if (*n < 1 || *p < 1 || *G < 1) return;  // sizes outside the limits: a no-op (entry_points.h)
  const Index observations = zelvar::extent(*n), variables = zelvar::extent(*p),
              components = zelvar::extent(*G);
  // The M-step returns the common variance by reference into this local, and sigsq is written only
  // after it has finished.
  double variance = 0.0;
  spherical::m_step_equal_volume(
      MatrixView<const double>{x, observations, variables, observations},
      MatrixView<const double>{z, observations, components, observations},
      MatrixView<double>{mu, variables, components, variables}, variance,
      VectorView<double>{pro, components});
  *sigsq = variance;
}

// Lets the M-step write straight into the caller's sigsq through a view, so the local of mseii_ is
// not needed. The caller must provide room for G variances, not one.
extern "C" void msvii_(const double* x, const double* z, const int* n, const int* p, const int* G,
                       double* mu, double* sigsq, double* pro) {
  if (*n < 1 || *p < 1 || *G < 1) return;  // sizes outside the limits: a no-op (entry_points.h)
  const Index observations = zelvar::extent(*n), variables = zelvar::extent(*p),
              components = zelvar::extent(*G);
  spherical::m_step_varying_volume(
      MatrixView<const double>{x, observations, variables, observations},
      MatrixView<const double>{z, observations, components, observations},
      MatrixView<double>{mu, variables, components, variables},
      VectorView<double>{sigsq, components}, VectorView<double>{pro, components});
}

/// emeii_: Gaussian proportions 1/G at setup only without a noise component (with one, the
/// caller's proportions enter the first E-step), initial test of the variance, exit tests
/// before the singularity test.
constexpr EmChoices zelvar::models::kEmEii{
    .equal_proportion_setup = EqualProportionSetup::GaussianColumnsWithoutNoise,
    .test_starting_parameters = true,
    .singularity_test = SingularityTest::AfterExitTests};

// Starts from parameters: mu, sigsq and pro carry the starting values in, and the fit works on
// them through views of the caller's arrays. There is no early return, so control runs from
// make_fit_data through fit_em to write_result on each call that completes.
extern "C" void emeii_(const int* equal_pro, const double* x, const int* n, const int* p,
                       const int* G, const double* noise_density, double* mu, double* sigsq,
                       double* pro, int* max_iter, double* tol, double* eps, double* z) {
  const Index observations = zelvar::extent(*n), variables = zelvar::extent(*p),
              components = zelvar::extent(*G);
  const double noise = *noise_density;
  const Index columns = zelvar::engine::membership_columns(components, noise);
  // The settings max_iter, tol and eps are read by value here, while write_result later gets
  // pointers to the same three arguments; this order keeps the caller's settings from being
  // replaced before they are used. A nonzero equal_pro of either sign counts as true.
  const FitData data = zelvar::engine::make_fit_data(
      MatrixView<const double>{x, observations, variables, observations}, components,
      *equal_pro != 0, noise, *max_iter, *tol, *eps);
  // The model refers to the caller's mu and sigsq, and the same object must go to both fit_em and
  // write_result. The sigsq view has length 1 to match kEqualVolume.
  spherical::Model<Family::Em> model{spherical::kEqualVolume,
                                     MatrixView<double>{mu, variables, components, variables},
                                     VectorView<double>{sigsq, 1}};
  const auto result = zelvar::engine::fit_em(
      model, data, VectorView<double>{pro, columns},
      MatrixView<double>{z, observations, columns, observations}, zelvar::models::kEmEii);
  zelvar::engine::write_result(model, result, max_iter, tol, eps);
}

/// emvii_: all K proportions equal at setup, no test of the starting variances, exit tests
/// before the singularity test.
constexpr EmChoices zelvar::models::kEmVii{
    .equal_proportion_setup = EqualProportionSetup::AllColumns,
    .test_starting_parameters = false,
    .singularity_test = SingularityTest::AfterExitTests};

// Its setup choice differs from that of emeii_ only with noise. For G = 3 and a positive noise
// density, equal proportions here cover 4 columns, 1/4 each, where emeii_ takes the caller's pro
// into its first E-step; without noise both cover the same 3 columns with 1/3 each.
extern "C" void emvii_(const int* equal_pro, const double* x, const int* n, const int* p,
                       const int* G, const double* noise_density, double* mu, double* sigsq,
                       double* pro, int* max_iter, double* tol, double* eps, double* z) {
  const Index observations = zelvar::extent(*n), variables = zelvar::extent(*p),
              components = zelvar::extent(*G);
  const double noise = *noise_density;
  const Index columns = zelvar::engine::membership_columns(components, noise);
  const FitData data = zelvar::engine::make_fit_data(
      MatrixView<const double>{x, observations, variables, observations}, components,
      *equal_pro != 0, noise, *max_iter, *tol, *eps);
  // The descriptor and the length of the sigsq view must change together: kVaryingVolume asks for
  // one variance per component, so a view of length 1 would be too short when G > 1.
  spherical::Model<Family::Em> model{spherical::kVaryingVolume,
                                     MatrixView<double>{mu, variables, components, variables},
                                     VectorView<double>{sigsq, components}};
  const auto result = zelvar::engine::fit_em(
      model, data, VectorView<double>{pro, columns},
      MatrixView<double>{z, observations, columns, observations}, zelvar::models::kEmVii);
  zelvar::engine::write_result(model, result, max_iter, tol, eps);
}

/// meeii_: Gaussian proportions 1/G at setup only without a noise component.
constexpr MeChoices zelvar::models::kMeEii{.equal_proportion_setup =
                                               EqualProportionSetup::GaussianColumnsWithoutNoise};

// Starts from memberships instead of parameters, so the caller must fill z over its K columns, the
// noise column included when there is one. This is why z comes before max_iter in the argument
// list, while mu, sigsq and pro stand last as results.
extern "C" void meeii_(const int* equal_pro, const double* x, const int* n, const int* p,
                       const int* G, const double* noise_density, double* z, int* max_iter,
                       double* tol, double* eps, double* mu, double* sigsq, double* pro) {
  const Index observations = zelvar::extent(*n), variables = zelvar::extent(*p),
              components = zelvar::extent(*G);
  const double noise = *noise_density;
  const Index columns = zelvar::engine::membership_columns(components, noise);
  const FitData data = zelvar::engine::make_fit_data(
      MatrixView<const double>{x, observations, variables, observations}, components,
      *equal_pro != 0, noise, *max_iter, *tol, *eps);
  spherical::Model<Family::Me> model{spherical::kEqualVolume,
                                     MatrixView<double>{mu, variables, components, variables},
                                     VectorView<double>{sigsq, 1}};
  // The family of the model, the driver and the choices form a set: Family::Me goes with fit_me
  // and an MeChoices constant, Family::Em with fit_em and an EmChoices constant.
  const auto result = zelvar::engine::fit_me(
      model, data, VectorView<double>{pro, columns},
      MatrixView<double>{z, observations, columns, observations}, zelvar::models::kMeEii);
  zelvar::engine::write_result(model, result, max_iter, tol, eps);
}

/// mevii_: the choices of meeii_.
constexpr MeChoices zelvar::models::kMeVii = zelvar::models::kMeEii;

// Differs from meeii_ in the model descriptor and in sigsq, which needs room for G variances.
// Since kMeVii is initialized from kMeEii, a change to the choices of meeii_ carries over to this
// fit.
extern "C" void mevii_(const int* equal_pro, const double* x, const int* n, const int* p,
                       const int* G, const double* noise_density, double* z, int* max_iter,
                       double* tol, double* eps, double* mu, double* sigsq, double* pro) {
  const Index observations = zelvar::extent(*n), variables = zelvar::extent(*p),
              components = zelvar::extent(*G);
  const double noise = *noise_density;
  const Index columns = zelvar::engine::membership_columns(components, noise);
  const FitData data = zelvar::engine::make_fit_data(
      MatrixView<const double>{x, observations, variables, observations}, components,
      *equal_pro != 0, noise, *max_iter, *tol, *eps);
  spherical::Model<Family::Me> model{spherical::kVaryingVolume,
                                     MatrixView<double>{mu, variables, components, variables},
                                     VectorView<double>{sigsq, components}};
  const auto result = zelvar::engine::fit_me(
      model, data, VectorView<double>{pro, columns},
      MatrixView<double>{z, observations, columns, observations}, zelvar::models::kMeVii);
  zelvar::engine::write_result(model, result, max_iter, tol, eps);
}
