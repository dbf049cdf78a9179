// Entry shims of model VVV: scalars read once, views built, one internal call, outputs last.
#include "engine/iteration.h"
#include "frame/entry_points.h"
#include "models/choices.h"
#include "models/vvv.h"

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
namespace vvv = zelvar::models::vvv;

// Log densities without normalization. eps carries the threshold in and the smallest conditioning
// ratio out; a caller detects unusable parameters by comparing the two, since z is then left
// unwritten. After a failed factorization log_densities returns nothing, eps keeps the caller's
// value and work[0] = kBig is the only signal.
extern "C" void denvvv_(const int* factored, const double* x, const double* mu, double* chol,
                        const int* n, const int* p, const int* G, double* work, double* eps,
                        double* z) {
  if (*p < 1 || *G < 1) return;  // sizes outside the limits: a no-op (entry_points.h)
  // Zero means the slices of chol hold covariances, which are factored in place. A later call on
  // the same chol must pass nonzero, or the factors would be factored again as if they were
  // covariances.
  const bool is_factor = *factored != 0;
  const Index observations = zelvar::extent(*n), variables = zelvar::extent(*p),
              components = zelvar::extent(*G);
  // The test compares the ratio with the square root: a threshold of 1e-10 asks for a ratio above
  // 1e-5.
  const double threshold = *eps;
  // This has to run before the call below, which overwrites the upper triangles when they hold
  // covariances; the answer is about what the caller passed in.
  const bool finite =
      zelvar::engine::parameters_finite({{mu, variables * components}}) &&
      zelvar::upper_triangle_finite(MatrixStack<const double>{chol, variables, components});
  // The last extent of each matrix view is the distance between columns: with n = 5, x(3, 1) is
  // x[8]. Slice k of chol starts at chol + k * p * p.
  const auto ratio = vvv::log_densities(
      is_factor, MatrixView<const double>{x, observations, variables, observations},
      MatrixView<const double>{mu, variables, components, variables},
      MatrixStack<double>{chol, variables, components}, VectorView<double>{work, variables},
      threshold, MatrixView<double>{z, observations, components, observations});
  // A ratio of 0 fails every threshold: the failure of this eps.
  if (ratio) *eps = zelvar::engine::checked_result(finite, *ratio, 0.0);
}

// E-step on the caller's parameters. Unlike in denvvv_, eps is overwritten on every path past the
// size check. Both failures make e_step return kBig, and work[0] tells them apart: the nonzero
// dpotrf info for a failed factorization, 0 for factors that are too ill-conditioned.
extern "C" void esvvv_(const int* factored, const double* x, const double* mu, double* chol,
                       const double* pro, const int* n, const int* p, const int* G,
                       const double* noise_density, double* work, double* eps, double* z) {
  if (*p < 1 || *G < 1) return;  // sizes outside the limits: a no-op (entry_points.h)
  const bool is_factor = *factored != 0;
  const Index observations = zelvar::extent(*n), variables = zelvar::extent(*p),
              components = zelvar::extent(*G);
  const double density_of_noise = *noise_density, threshold = *eps;
  // One count sizes both pro and z, because e_step writes the noise log density to column G: with
  // G = 3 and a positive noise density that is column 3, the fourth.
  const Index columns = zelvar::engine::membership_columns(components, density_of_noise);
  const bool finite =
      zelvar::engine::parameters_finite({{mu, variables * components}, {pro, columns}}) &&
      zelvar::upper_triangle_finite(MatrixStack<const double>{chol, variables, components});
  const double log_likelihood = vvv::e_step(
      is_factor, MatrixView<const double>{x, observations, variables, observations},
      MatrixView<const double>{mu, variables, components, variables},
      MatrixStack<double>{chol, variables, components}, VectorView<const double>{pro, columns},
      density_of_noise, VectorView<double>{work, variables}, threshold,
      MatrixView<double>{z, observations, columns, observations});
  *eps = zelvar::engine::checked_result(finite, log_likelihood);
}

extern "C" void msvvv_(const double* x, const double* z, const int* n, const int* p, const int* G,
                       double* work, double* mu, double* chol, double* pro) {
  // Here n is tested as well: without rows every n_k would be 0, and the factors are scaled by
  // 1/sqrt(n_k).
  if (*n < 1 || *p < 1 || *G < 1) return;  // sizes outside the limits: a no-op (entry_points.h)
  const Index observations = zelvar::extent(*n), variables = zelvar::extent(*p),
              components = zelvar::extent(*G);
  // Only G columns of z are viewed, so a noise column behind them is not read and gets no
  // proportion. With n = 10 and n_k = 4, pro[k] is 0.4 and the scatter factor is scaled by 0.5.
  vvv::m_step(
      MatrixView<const double>{x, observations, variables, observations},
      MatrixView<const double>{z, observations, components, observations},
      VectorView<double>{work, variables}, MatrixView<double>{mu, variables, components, variables},
      MatrixStack<double>{chol, variables, components}, VectorView<double>{pro, components});
}

// Equal proportions 1/K on all K entries, the noise entry included; the caller's factors are
// tested before the first E-step; after each M-step the exit tests come first and the new
// factors are tested at the start of the next iteration. A failed start-up factorization
// returns max_iter = -1.
constexpr EmChoices zelvar::models::kEmVvv{
    .equal_proportion_setup = EqualProportionSetup::AllColumns,
    .test_starting_parameters = true,
    .singularity_test = SingularityTest::AfterExitTests,
    .start_up_failure_count = StartUpFailureCount::MinusOne};

// EM starts from parameters, so mu, chol and pro must be set on entry, while z is filled by the
// fit.
extern "C" void emvvv_(const int* factored, const int* equal_pro, const double* x, const int* n,
                       const int* p, const int* G, const double* noise_density, double* mu,
                       double* chol, double* pro, int* max_iter, double* tol, double* eps,
                       double* work, double* z) {
  const Index observations = zelvar::extent(*n), variables = zelvar::extent(*p),
              components = zelvar::extent(*G);
  const double density_of_noise = *noise_density;
  const Index columns = zelvar::engine::membership_columns(components, density_of_noise);
  // max_iter, tol and eps are limits here and destinations in write_result, so they are read
  // before the fit.
  const FitData data = zelvar::engine::make_fit_data(
      MatrixView<const double>{x, observations, variables, observations}, components,
      *equal_pro != 0, density_of_noise, *max_iter, *tol, *eps);
  // The model holds views, so the fit changes mu and chol in the caller's arrays. With factored
  // zero, start-up factors all slices: if two fail with info 1 and then 3, the status is 3.
  vvv::Model<Family::Em> model{MatrixView<double>{mu, variables, components, variables},
                               MatrixStack<double>{chol, variables, components},
                               VectorView<double>{work, variables}, *factored != 0};
  const auto result = zelvar::engine::fit_em(
      model, data, VectorView<double>{pro, columns},
      MatrixView<double>{z, observations, columns, observations}, zelvar::models::kEmVvv);
  // The status is stored in work[0] only after the fit, because the same p doubles are the model's
  // row scratch in its E- and M-steps. An empty result stores no status.
  zelvar::engine::write_result(model, result, max_iter, tol, eps);
  // work(1): the start-up factorization's status (0 after every exit that got past it).
  if (result) work[0] = double(result->status);
}

// Equal proportions 1/G only without noise; the factors are tested right after each M-step.
constexpr MeChoices zelvar::models::kMeVvv{.equal_proportion_setup =
                                               EqualProportionSetup::GaussianColumnsWithoutNoise};

// ME starts from memberships, so z must be set on entry and is overwritten by later E-steps. The
// initial contents of chol do not reach the estimate: start-up clears the strictly lower triangles
// and each M-step clears the upper ones before rebuilding them.
extern "C" void mevvv_(const int* equal_pro, const double* x, const int* n, const int* p,
                       const int* G, const double* noise_density, double* z, int* max_iter,
                       double* tol, double* eps, double* mu, double* chol, double* pro,
                       double* work) {
  const Index observations = zelvar::extent(*n), variables = zelvar::extent(*p),
              components = zelvar::extent(*G);
  const double density_of_noise = *noise_density;
  const Index columns = zelvar::engine::membership_columns(components, density_of_noise);
  const FitData data = zelvar::engine::make_fit_data(
      MatrixView<const double>{x, observations, variables, observations}, components,
      *equal_pro != 0, density_of_noise, *max_iter, *tol, *eps);
  // The factored argument keeps its default, since start-up reads it only for the Em family.
  vvv::Model<Family::Me> model{MatrixView<double>{mu, variables, components, variables},
                               MatrixStack<double>{chol, variables, components},
                               VectorView<double>{work, variables}};
  const auto result = zelvar::engine::fit_me(
      model, data, VectorView<double>{pro, columns},
      MatrixView<double>{z, observations, columns, observations}, zelvar::models::kMeVvv);
  // No status goes to work[0] as in emvvv_: the ME start-up factors nothing and so has no dpotrf
  // info to report.
  zelvar::engine::write_result(model, result, max_iter, tol, eps);
}
