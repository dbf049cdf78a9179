// Entry shims of the univariate models E and V. x is the n by 1 data matrix, mu and sigsq
// vectors; K = G + 1 columns of z and entries of pro when noise_density > 0.
#include "engine/iteration.h"
#include "frame/entry_points.h"
#include "models/univariate.h"

using zelvar::Index;
using zelvar::MatrixView;
using zelvar::VectorView;
using zelvar::engine::EmChoices;
using zelvar::engine::EqualProportionSetup;
using zelvar::engine::MeChoices;
using zelvar::engine::SingularityTest;
using zelvar::models::spherical::VarianceSharing;
namespace univariate = zelvar::models::univariate;

extern "C" void den1e_(const double* x, const double* mu, const double* sigsq, const int* n,
                       const int* G, double* eps, double* z) {
  const Index observations = zelvar::extent(*n), components = zelvar::extent(*G);
  const double variance = *sigsq;
  const double threshold = *eps;
  *eps = univariate::log_densities_equal_variance(
      MatrixView<const double>{x, observations, 1, observations},
      VectorView<const double>{mu, components}, variance, threshold,
      MatrixView<double>{z, observations, components, observations});
}

extern "C" void den1v_(const double* x, const double* mu, const double* sigsq, const int* n,
                       const int* G, double* eps, double* z) {
  const Index observations = zelvar::extent(*n), components = zelvar::extent(*G);
  const double threshold = *eps;
  *eps = univariate::log_densities_varying_variance(
      MatrixView<const double>{x, observations, 1, observations},
      VectorView<const double>{mu, components}, VectorView<const double>{sigsq, components},
      threshold, MatrixView<double>{z, observations, components, observations});
}

extern "C" void es1e_(const double* x, const double* mu, const double* sigsq, const double* pro,
                      const int* n, const int* G, const double* noise_density, double* eps,
                      double* z) {
  const Index observations = zelvar::extent(*n), components = zelvar::extent(*G);
  const double variance = *sigsq, noise = *noise_density;
  const double threshold = *eps;
  const Index columns = zelvar::engine::membership_columns(components, noise);
  *eps = univariate::e_step_equal_variance(
      MatrixView<const double>{x, observations, 1, observations},
      VectorView<const double>{mu, components}, variance, VectorView<const double>{pro, columns},
      noise, threshold, MatrixView<double>{z, observations, columns, observations});
}

extern "C" void es1v_(const double* x, const double* mu, const double* sigsq, const double* pro,
                      const int* n, const int* G, const double* noise_density, double* eps,
                      double* z) {
  const Index observations = zelvar::extent(*n), components = zelvar::extent(*G);
  const double noise = *noise_density;
  const double threshold = *eps;
  const Index columns = zelvar::engine::membership_columns(components, noise);
  *eps = univariate::e_step_varying_variance(
      MatrixView<const double>{x, observations, 1, observations},
      VectorView<const double>{mu, components}, VectorView<const double>{sigsq, components},
      VectorView<const double>{pro, columns}, noise, threshold,
      MatrixView<double>{z, observations, columns, observations});
}

extern "C" void ms1e_(const double* x, const double* z, const int* n, const int* G, double* mu,
                      double* sigsq, double* pro) {
  const Index observations = zelvar::extent(*n), components = zelvar::extent(*G);
  double variance = 0.0;
  univariate::m_step_equal_variance(
      MatrixView<const double>{x, observations, 1, observations},
      MatrixView<const double>{z, observations, components, observations},
      VectorView<double>{mu, components}, variance, VectorView<double>{pro, components});
  *sigsq = variance;
}

extern "C" void ms1v_(const double* x, const double* z, const int* n, const int* G, double* mu,
                      double* sigsq, double* pro) {
  const Index observations = zelvar::extent(*n), components = zelvar::extent(*G);
  univariate::m_step_varying_variance(
      MatrixView<const double>{x, observations, 1, observations},
      MatrixView<const double>{z, observations, components, observations},
      VectorView<double>{mu, components}, VectorView<double>{sigsq, components},
      VectorView<double>{pro, components});
}

/// em1e_: all K proportions equal at setup, initial test of the variance, exit tests before the
/// singularity test.
constexpr EmChoices kEm1eChoices{.equal_proportion_setup = EqualProportionSetup::AllColumns,
                                 .test_starting_parameters = true,
                                 .singularity_test = SingularityTest::AfterExitTests};

extern "C" void em1e_(const int* equal_pro, const double* x, const int* n, const int* G,
                      const double* noise_density, double* mu, double* sigsq, double* pro,
                      int* max_iter, double* tol, double* eps, double* z) {
  const Index observations = zelvar::extent(*n), components = zelvar::extent(*G);
  const bool equal_proportions = *equal_pro != 0;
  const double noise = *noise_density;
  const Index columns = zelvar::engine::membership_columns(components, noise);
  univariate::em_fit(
      VarianceSharing::Common, MatrixView<const double>{x, observations, 1, observations},
      equal_proportions, noise, VectorView<double>{mu, components}, VectorView<double>{sigsq, 1},
      VectorView<double>{pro, columns}, MatrixView<double>{z, observations, columns, observations},
      {max_iter, tol, eps}, kEm1eChoices);
}

/// em1v_: all K proportions equal at setup, initial test of every variance, the singularity
/// test before the exit tests.
constexpr EmChoices kEm1vChoices{.equal_proportion_setup = EqualProportionSetup::AllColumns,
                                 .test_starting_parameters = true,
                                 .singularity_test = SingularityTest::BeforeExitTests};

extern "C" void em1v_(const int* equal_pro, const double* x, const int* n, const int* G,
                      const double* noise_density, double* mu, double* sigsq, double* pro,
                      int* max_iter, double* tol, double* eps, double* z) {
  const Index observations = zelvar::extent(*n), components = zelvar::extent(*G);
  const bool equal_proportions = *equal_pro != 0;
  const double noise = *noise_density;
  const Index columns = zelvar::engine::membership_columns(components, noise);
  univariate::em_fit(VarianceSharing::PerComponent,
                     MatrixView<const double>{x, observations, 1, observations}, equal_proportions,
                     noise, VectorView<double>{mu, components},
                     VectorView<double>{sigsq, components}, VectorView<double>{pro, columns},
                     MatrixView<double>{z, observations, columns, observations},
                     {max_iter, tol, eps}, kEm1vChoices);
}

/// me1e_, me1v_: Gaussian proportions 1/G at setup only without a noise component.
constexpr MeChoices kMe1Choices{.equal_proportion_setup =
                                    EqualProportionSetup::GaussianColumnsWithoutNoise};

extern "C" void me1e_(const int* equal_pro, const double* x, const int* n, const int* G,
                      const double* noise_density, double* z, int* max_iter, double* tol,
                      double* eps, double* mu, double* sigsq, double* pro) {
  const Index observations = zelvar::extent(*n), components = zelvar::extent(*G);
  const bool equal_proportions = *equal_pro != 0;
  const double noise = *noise_density;
  const Index columns = zelvar::engine::membership_columns(components, noise);
  univariate::me_fit(
      VarianceSharing::Common, MatrixView<const double>{x, observations, 1, observations},
      equal_proportions, noise, VectorView<double>{mu, components}, VectorView<double>{sigsq, 1},
      VectorView<double>{pro, columns}, MatrixView<double>{z, observations, columns, observations},
      {max_iter, tol, eps}, kMe1Choices);
}

extern "C" void me1v_(const int* equal_pro, const double* x, const int* n, const int* G,
                      const double* noise_density, double* z, int* max_iter, double* tol,
                      double* eps, double* mu, double* sigsq, double* pro) {
  const Index observations = zelvar::extent(*n), components = zelvar::extent(*G);
  const bool equal_proportions = *equal_pro != 0;
  const double noise = *noise_density;
  const Index columns = zelvar::engine::membership_columns(components, noise);
  univariate::me_fit(VarianceSharing::PerComponent,
                     MatrixView<const double>{x, observations, 1, observations}, equal_proportions,
                     noise, VectorView<double>{mu, components},
                     VectorView<double>{sigsq, components}, VectorView<double>{pro, columns},
                     MatrixView<double>{z, observations, columns, observations},
                     {max_iter, tol, eps}, kMe1Choices);
}
