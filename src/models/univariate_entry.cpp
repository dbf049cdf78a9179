// Entry shims of the univariate models E and V. x is the n by 1 data matrix, mu and sigsq
// vectors; K = G + 1 columns of z and entries of pro when noise_density > 0.
#include "engine/iteration.h"
#include "frame/entry_points.h"
#include "models/choices.h"
#include "models/spherical.h"
#include "models/univariate.h"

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
namespace univariate = zelvar::models::univariate;

// Serves the one-variable models along two routes. Single steps, that is densities, E-steps and
// M-steps, go to the univariate functions, which take the means as a vector. Fits go to the shared
// spherical model instead, with the same means viewed as a matrix of one row and a univariate
// descriptor that selects variance sharing and the mean rule. In the density and E-step shims eps
// brings the threshold in and takes the checked result out, whereas the M-step shims have no such
// argument. The data matrix has one column by construction, so no variable count is passed.
extern "C" void den1e_(const double* x, const double* mu, const double* sigsq, const int* n,
                       const int* G, double* eps, double* z) {
  if (*G < 1) return;  // sizes outside the limits: a no-op (entry_points.h)
  const Index observations = zelvar::extent(*n), components = zelvar::extent(*G);
  const double variance = *sigsq;
  // The variance must be strictly above this threshold, and a negative threshold counts as 0. With
  // a variance of 0.5, an eps of -1 lets z be written and the routine returns 0.5; an eps of 0.5
  // fails, so it returns BIG and z keeps its old contents.
  const double threshold = *eps;
  const bool finite = zelvar::engine::parameters_finite({{mu, components}, {sigsq, 1}});
  *eps = zelvar::engine::checked_result(
      finite, univariate::log_densities_equal_variance(
                  MatrixView<const double>{x, observations, 1, observations},
                  VectorView<const double>{mu, components}, variance, threshold,
                  MatrixView<double>{z, observations, components, observations}));
}

// On success the routine returns the smallest of the G variances, which tells the caller how close
// the tightest component is to the threshold.
extern "C" void den1v_(const double* x, const double* mu, const double* sigsq, const int* n,
                       const int* G, double* eps, double* z) {
  if (*G < 1) return;  // sizes outside the limits: a no-op (entry_points.h)
  const Index observations = zelvar::extent(*n), components = zelvar::extent(*G);
  const double threshold = *eps;
  // This check covers the variances that the routine's own scan can pass over. With variances 1
  // and NaN and a threshold of 0, the scan starts at 1, skips the NaN and passes, so z is written;
  // the flag is what carries the NaN to checked_result.
  const bool finite = zelvar::engine::parameters_finite({{mu, components}, {sigsq, components}});
  *eps = zelvar::engine::checked_result(
      finite,
      univariate::log_densities_varying_variance(
          MatrixView<const double>{x, observations, 1, observations},
          VectorView<const double>{mu, components}, VectorView<const double>{sigsq, components},
          threshold, MatrixView<double>{z, observations, components, observations}));
}

// On success eps comes back as the log-likelihood, so it must be reset before the next call. A
// leftover value of -120 would act as a threshold of 0, while a leftover 35 would make variances
// up to 35 fail.
extern "C" void es1e_(const double* x, const double* mu, const double* sigsq, const double* pro,
                      const int* n, const int* G, const double* noise_density, double* eps,
                      double* z) {
  // The number of observations is left out of this test because the E-step covers that case: with
  // n < 1 and a variance that passes, it returns 0, the log-likelihood of no data.
  if (*G < 1) return;  // sizes outside the limits: a no-op (entry_points.h)
  const Index observations = zelvar::extent(*n), components = zelvar::extent(*G);
  const double variance = *sigsq, noise = *noise_density;
  const double threshold = *eps;
  // With noise, pro needs an entry for the noise column too, since that column is normalized
  // together with the Gaussian ones. For G = 2 and a density of 0.05 there are 3 columns, and the
  // one at index 2 starts at log 0.05, about -3.0, in each row.
  const Index columns = zelvar::engine::membership_columns(components, noise);
  const bool finite =
      zelvar::engine::parameters_finite({{mu, components}, {sigsq, 1}, {pro, columns}});
  *eps = zelvar::engine::checked_result(
      finite, univariate::e_step_equal_variance(
                  MatrixView<const double>{x, observations, 1, observations},
                  VectorView<const double>{mu, components}, variance,
                  VectorView<const double>{pro, columns}, noise, threshold,
                  MatrixView<double>{z, observations, columns, observations}));
}

// One small variance stops the E-step for all components, because the test looks at the smallest.
// With variances 4 and 0.001 and an eps of 0.01, the routine returns BIG and z stays untouched,
// including the column of the component with variance 4.
extern "C" void es1v_(const double* x, const double* mu, const double* sigsq, const double* pro,
                      const int* n, const int* G, const double* noise_density, double* eps,
                      double* z) {
  if (*G < 1) return;  // sizes outside the limits: a no-op (entry_points.h)
  const Index observations = zelvar::extent(*n), components = zelvar::extent(*G);
  const double noise = *noise_density;
  const double threshold = *eps;
  const Index columns = zelvar::engine::membership_columns(components, noise);
  const bool finite =
      zelvar::engine::parameters_finite({{mu, components}, {sigsq, components}, {pro, columns}});
  *eps = zelvar::engine::checked_result(
      finite,
      univariate::e_step_varying_variance(
          MatrixView<const double>{x, observations, 1, observations},
          VectorView<const double>{mu, components}, VectorView<const double>{sigsq, components},
          VectorView<const double>{pro, columns}, noise, threshold,
          MatrixView<double>{z, observations, columns, observations}));
}

// The variance pools the squared deviations of the G components. For x = 0, 2, 10 with the first
// two points wholly in one component and the third in another, the weights are 2 and 1, the means
// 1 and 10, the proportions 2/3 and 1/3, and the variance (1 + 1 + 0) / 3 = 2/3.
extern "C" void ms1e_(const double* x, const double* z, const int* n, const int* G, double* mu,
                      double* sigsq, double* pro) {
  // The proportions are W_k / n, so n has to be at least 1 before the M-step runs.
  if (*n < 1 || *G < 1) return;  // sizes outside the limits: a no-op (entry_points.h)
  const Index observations = zelvar::extent(*n), components = zelvar::extent(*G);
  double variance = 0.0;
  univariate::m_step_equal_variance(
      MatrixView<const double>{x, observations, 1, observations},
      MatrixView<const double>{z, observations, components, observations},
      VectorView<double>{mu, components}, variance, VectorView<double>{pro, components});
  *sigsq = variance;
}

// Each component divides by its own weight. The data of the example at ms1e_ give variances 2 / 2
// = 1 and 0 / 1 = 0: a component made of one point gets a zero variance, which is returned without
// a test. Passing these variances on to den1v_ or es1v_ would fail there, since 0 is not above the
// threshold.
extern "C" void ms1v_(const double* x, const double* z, const int* n, const int* G, double* mu,
                      double* sigsq, double* pro) {
  if (*n < 1 || *G < 1) return;  // sizes outside the limits: a no-op (entry_points.h)
  const Index observations = zelvar::extent(*n), components = zelvar::extent(*G);
  univariate::m_step_varying_variance(
      MatrixView<const double>{x, observations, 1, observations},
      MatrixView<const double>{z, observations, components, observations},
      VectorView<double>{mu, components}, VectorView<double>{sigsq, components},
      VectorView<double>{pro, components});
}

/// em1e_: all K proportions equal at setup, initial test of the variance, exit tests before the
/// singularity test.
constexpr EmChoices zelvar::models::kEm1e{
    .equal_proportion_setup = EqualProportionSetup::AllColumns,
    .test_starting_parameters = true,
    .singularity_test = SingularityTest::AfterExitTests};

// Equal proportions at setup include the noise column: for G = 2 with noise, each of the 3 entries
// of pro is 1/3. This differs from me1e_, whose setup choice applies only without noise.
extern "C" void em1e_(const int* equal_pro, const double* x, const int* n, const int* G,
                      const double* noise_density, double* mu, double* sigsq, double* pro,
                      int* max_iter, double* tol, double* eps, double* z) {
  const Index observations = zelvar::extent(*n), components = zelvar::extent(*G);
  const double noise = *noise_density;
  const Index columns = zelvar::engine::membership_columns(components, noise);
  const FitData data =
      zelvar::engine::make_fit_data(MatrixView<const double>{x, observations, 1, observations},
                                    components, *equal_pro != 0, noise, *max_iter, *tol, *eps);
  // The G means as the 1 by G mean matrix of the isotropic model.
  spherical::Model<Family::Em> model{univariate::kEqualVariance,
                                     MatrixView<double>{mu, 1, components, 1},
                                     VectorView<double>{sigsq, 1}};
  // The common variance is divided by n without noise and by the Gaussian weights with it. If 100
  // observations give the noise column a total weight of 10, the divisor is 90, so the noise share
  // does not shrink the variance.
  const auto result = zelvar::engine::fit_em(
      model, data, VectorView<double>{pro, columns},
      MatrixView<double>{z, observations, columns, observations}, zelvar::models::kEm1e);
  zelvar::engine::write_result(model, result, max_iter, tol, eps);
}

/// em1v_: all K proportions equal at setup, initial test of every variance, the singularity
/// test before the exit tests.
constexpr EmChoices zelvar::models::kEm1v{
    .equal_proportion_setup = EqualProportionSetup::AllColumns,
    .test_starting_parameters = true,
    .singularity_test = SingularityTest::BeforeExitTests};

// The order of the tests matters when one iteration meets both an exit test and the singularity
// test: here the singularity test is reached first, in em1e_ the exit test is.
extern "C" void em1v_(const int* equal_pro, const double* x, const int* n, const int* G,
                      const double* noise_density, double* mu, double* sigsq, double* pro,
                      int* max_iter, double* tol, double* eps, double* z) {
  const Index observations = zelvar::extent(*n), components = zelvar::extent(*G);
  const double noise = *noise_density;
  const Index columns = zelvar::engine::membership_columns(components, noise);
  const FitData data =
      zelvar::engine::make_fit_data(MatrixView<const double>{x, observations, 1, observations},
                                    components, *equal_pro != 0, noise, *max_iter, *tol, *eps);
  // The G means as the 1 by G mean matrix of the isotropic model.
  spherical::Model<Family::Em> model{univariate::kVaryingVariance,
                                     MatrixView<double>{mu, 1, components, 1},
                                     VectorView<double>{sigsq, components}};
  // Here sigsq holds G starting variances on entry, and the choices passed along have each of them
  // tested before iterating.
  const auto result = zelvar::engine::fit_em(
      model, data, VectorView<double>{pro, columns},
      MatrixView<double>{z, observations, columns, observations}, zelvar::models::kEm1v);
  zelvar::engine::write_result(model, result, max_iter, tol, eps);
}

/// me1e_: Gaussian proportions 1/G at setup only without a noise component.
constexpr MeChoices zelvar::models::kMe1e{.equal_proportion_setup =
                                              EqualProportionSetup::GaussianColumnsWithoutNoise};

// The memberships in z are the starting point, but z does not always hold memberships afterwards.
// After a singular exit its first G columns hold the squared deviations (x(i) - mu_k)^2 of the
// failed means, so a caller has to look at the reported outcome before using z.
extern "C" void me1e_(const int* equal_pro, const double* x, const int* n, const int* G,
                      const double* noise_density, double* z, int* max_iter, double* tol,
                      double* eps, double* mu, double* sigsq, double* pro) {
  const Index observations = zelvar::extent(*n), components = zelvar::extent(*G);
  const double noise = *noise_density;
  const Index columns = zelvar::engine::membership_columns(components, noise);
  const FitData data =
      zelvar::engine::make_fit_data(MatrixView<const double>{x, observations, 1, observations},
                                    components, *equal_pro != 0, noise, *max_iter, *tol, *eps);
  // The G means as the 1 by G mean matrix of the isotropic model.
  spherical::Model<Family::Me> model{univariate::kEqualVariance,
                                     MatrixView<double>{mu, 1, components, 1},
                                     VectorView<double>{sigsq, 1}};
  // The descriptor in the model forms each mean as a single quotient. Results can therefore differ
  // in the last bits from meeii_ called with p = 1 if that descriptor scales by 1 / W_k, so the
  // two entries should not be merged on the grounds of equal formulas.
  const auto result = zelvar::engine::fit_me(
      model, data, VectorView<double>{pro, columns},
      MatrixView<double>{z, observations, columns, observations}, zelvar::models::kMe1e);
  zelvar::engine::write_result(model, result, max_iter, tol, eps);
}

/// me1v_: the choices of me1e_.
constexpr MeChoices zelvar::models::kMe1v = zelvar::models::kMe1e;

// Shares its setup choice with me1e_ through kMe1v, so editing kMe1e changes both fits. The
// descriptor and the sigsq view differ: kVaryingVariance needs room for G variances, even though
// the fit starts from z.
extern "C" void me1v_(const int* equal_pro, const double* x, const int* n, const int* G,
                      const double* noise_density, double* z, int* max_iter, double* tol,
                      double* eps, double* mu, double* sigsq, double* pro) {
  const Index observations = zelvar::extent(*n), components = zelvar::extent(*G);
  const double noise = *noise_density;
  const Index columns = zelvar::engine::membership_columns(components, noise);
  const FitData data =
      zelvar::engine::make_fit_data(MatrixView<const double>{x, observations, 1, observations},
                                    components, *equal_pro != 0, noise, *max_iter, *tol, *eps);
  // The G means as the 1 by G mean matrix of the isotropic model.
  spherical::Model<Family::Me> model{univariate::kVaryingVariance,
                                     MatrixView<double>{mu, 1, components, 1},
                                     VectorView<double>{sigsq, components}};
  const auto result = zelvar::engine::fit_me(
      model, data, VectorView<double>{pro, columns},
      MatrixView<double>{z, observations, columns, observations}, zelvar::models::kMe1v);
  // Must come after the fit and after make_fit_data, which took the caller's limits by value from
  // the same max_iter, tol and eps that are handed over here as pointers.
  zelvar::engine::write_result(model, result, max_iter, tol, eps);
}
