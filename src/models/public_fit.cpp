// The fits of frame/fit.h: one model code, one parameter block, an optional conjugate prior and
// a progress hook, over the same model policies and EM/ME control as the em and me entry points.
//
// Without a prior a fit builds exactly the model, FitData and choices that the model's em or me
// entry point builds (the very choices: models/choices.h; a test compares the two bit for bit),
// with the progress hook added to FitData. With a prior the model's em policy supplies the log
// densities, singularity test and parameter check, and a MAP step of
// models/conjugate_prior.h the M-step and the log prior, in both families.
//
// Work layout (zelvar_fit_work_length doubles):
//   [prior diagonal p][sums p G][counts G][scratch p][row p][EEV, VEV: decomposition lwork]
//   [the model's own work]
// the model's own work being what its entry point takes: VEI G + p + p G, EEE and VVV p, EEV
// max(lwork, 2p) + p and VEV max(lwork, 2p, p + G) + p G, with lwork = max(16p, p + G) + 64.
#include <cmath>
#include <optional>

#include "engine/fit_report.h"
#include "engine/iteration.h"
#include "frame/blas.h"
#include "frame/constants.h"
#include "frame/fit.h"
#include "kernels/elementary.h"
#include "kernels/scatter_factor.h"
#include "models/choices.h"
#include "models/conjugate_prior.h"
#include "models/eee.h"
#include "models/eei_vvi.h"
#include "models/eev.h"
#include "models/ellipsoidal.h"
#include "models/evi.h"
#include "models/spherical.h"
#include "models/univariate.h"
#include "models/vei.h"
#include "models/vev.h"
#include "models/vvv.h"

namespace zelvar::models {
namespace {

using engine::EmChoices;
using engine::Family;
using engine::FitData;
using engine::FitResult;
using engine::MeChoices;

/// The lwork that the EEV and VEV fits hand to the decompositions: dgesvd's minimum is 5p; a
/// generous multiple of p leaves LAPACK room for its blocked path, and one length for every
/// call keeps results reproducible.
Index decomposition_length(Index p, Index G) { return (16 * p > p + G ? 16 * p : p + G) + 64; }

/// The model's own work, as its entry point takes it.
Index model_work_length(int model, Index p, Index G) {
  const Index lwork = decomposition_length(p, G);
  switch (model) {
    case ZELVAR_VEI:
      return G + p + p * G;
    case ZELVAR_EEE:
    case ZELVAR_VVV:
      return p;
    case ZELVAR_EEV:
      return (lwork > 2 * p ? lwork : 2 * p) + p;
    case ZELVAR_VEV: {
      Index length = lwork > 2 * p ? lwork : 2 * p;
      if (length < p + G) length = p + G;
      return length + p * G;
    }
    default:
      return 0;
  }
}

/// The prior's part: Lambda's diagonal, sums (or the eigenvalue table), counts, scratch and a
/// row, and for EEV and VEV a decomposition work space of its own.
Index prior_work_length(int model, Index p, Index G) {
  const bool axes = model == ZELVAR_EEV || model == ZELVAR_VEV;
  return 3 * p + p * G + G + (axes ? decomposition_length(p, G) : 0);
}

/// Everything one call brings, read once.
struct Call {
  int model;
  FitData data;
  VectorView<double> proportions;
  MatrixView<double> z;
  zelvar_parameters parameters;
  int inner_limit;
  double inner_tolerance;
  double* work;                        // the model's own work
  double* prior_work;                  // the prior's part
  const prior::ConjugatePrior* prior;  // null: maximum likelihood
};

/// What the call's result needs from the model besides the FitResult.
struct Outcome {
  std::optional<FitResult> result;
  int info = 0;
};

template <class Model, class Choices>
std::optional<FitResult> run(Model& model, const Call& call, const Choices& choices) {
  if constexpr (Model::kFamily == Family::Em) {
    return engine::fit_em(model, call.data, call.proportions, call.z, choices);
  } else {
    return engine::fit_me(model, call.data, call.proportions, call.z, choices);
  }
}

/// With a prior: the model's em policy and a MAP step, fitted in family kFit.
template <Family kFit, class Base, class Map, class Choices>
std::optional<FitResult> run_penalized(Base& base, Map& map, const Call& call,
                                       const Choices& choices) {
  prior::Penalized<kFit, Base, Map> model{base, map};
  return run(model, call, choices);
}

template <Family kFit>
constexpr auto choose(const EmChoices& em, const MeChoices& me) {
  if constexpr (kFit == Family::Em) {
    return em;
  } else {
    return me;
  }
}

/// Model M fitted in family kFit: alone without a prior; with one, its em policy under the MAP
/// step that `make_map` builds. `args` construct either form of the model.
template <Family kFit, template <Family> class M, class MakeMap, class Choices, class... Args>
std::optional<FitResult> fit_model(const Call& call, const Choices& choices, MakeMap make_map,
                                   Args&... args) {
  if (call.prior == nullptr) {
    M<kFit> model{args...};
    return run(model, call, choices);
  }
  M<Family::Em> base{args...};
  auto map = make_map();
  return run_penalized<kFit>(base, map, call, choices);
}

template <Family kFit>
Outcome fit(const Call& call) {
  const Index n = call.data.observations(), p = call.data.variables(), G = call.data.components;
  const zelvar_parameters& a = call.parameters;
  const MatrixView<double> means{a.means, p, G, p};
  double* pw = call.prior_work;
  const MatrixView<double> sums{pw + p, p, G, p};
  const VectorView<double> counts{pw + p + p * G, G};
  const VectorView<double> scratch{pw + p + p * G + G, p};
  const VectorView<double> row{pw + 2 * p + p * G + G, p};
  const VectorView<double> decomposition{pw + 3 * p + p * G + G, decomposition_length(p, G)};
  // The diagonal families' MAP step, built only when there is a prior.
  auto diagonal = [&](prior::DiagonalKind kind, VectorView<double> volumes,
                      MatrixView<double> shapes) {
    return [&, kind, volumes, shapes] {
      return prior::DiagonalMap{
          *call.prior, kind,   means,   volumes,          shapes,
          sums,        counts, scratch, call.inner_limit, call.inner_tolerance};
    };
  };
  // The principal-axes families' MAP step; `varying` is true for varying volumes.
  auto axes = [&](bool varying, VectorView<double> volumes, const auto& parameters) {
    return prior::PrincipalAxesMap{
        *call.prior, varying, means, volumes,       parameters.shape, parameters.orientations, sums,
        counts,      scratch, row,   decomposition, call.inner_limit, call.inner_tolerance};
  };
  Outcome out;
  switch (call.model) {
    case ZELVAR_E:
    case ZELVAR_V:
    case ZELVAR_EII:
    case ZELVAR_VII: {
      const bool common = call.model == ZELVAR_E || call.model == ZELVAR_EII;
      const bool univariate = call.model == ZELVAR_E || call.model == ZELVAR_V;
      const spherical::IsotropicModel kind =
          univariate ? (common ? univariate::kEqualVariance : univariate::kVaryingVariance)
                     : (common ? spherical::kEqualVolume : spherical::kVaryingVolume);
      const VectorView<double> variances{a.sigsq, common ? 1 : G};
      const EmChoices& em = call.model == ZELVAR_E     ? kEm1e
                            : call.model == ZELVAR_V   ? kEm1v
                            : call.model == ZELVAR_EII ? kEmEii
                                                       : kEmVii;
      const MeChoices& me = call.model == ZELVAR_E     ? kMe1e
                            : call.model == ZELVAR_V   ? kMe1v
                            : call.model == ZELVAR_EII ? kMeEii
                                                       : kMeVii;
      out.result = fit_model<kFit, spherical::Model>(
          call, choose<kFit>(em, me),
          [&] { return prior::IsotropicMap{*call.prior, means, variances, common, sums, counts}; },
          kind, means, variances);
      return out;
    }
    case ZELVAR_EEI: {
      double volume = *a.scale;
      const VectorView<double> shape{a.shape, p};
      out.result = fit_model<kFit, eei::Model>(
          call, choose<kFit>(kEmEei, kMeEei),
          diagonal(prior::DiagonalKind::EEI, VectorView<double>{&volume, 1},
                   MatrixView<double>{a.shape, p, 1, p}),
          means, volume, shape);
      *a.scale = volume;
      return out;
    }
    case ZELVAR_VVI: {
      const VectorView<double> volumes{a.scale, G};
      const MatrixView<double> shapes{a.shape, p, G, p};
      out.result = fit_model<kFit, vvi::Model>(call, choose<kFit>(kEmVvi, kMeVvi),
                                               diagonal(prior::DiagonalKind::VVI, volumes, shapes),
                                               means, volumes, shapes);
      return out;
    }
    case ZELVAR_EVI: {
      double volume = *a.scale;
      const MatrixView<double> shapes{a.shape, p, G, p};
      out.result = fit_model<kFit, evi::Model>(
          call, choose<kFit>(kEmEvi, kMeEvi),
          diagonal(prior::DiagonalKind::EVI, VectorView<double>{&volume, 1}, shapes), means, volume,
          shapes);
      *a.scale = volume;
      return out;
    }
    case ZELVAR_VEI: {
      const vei::Parameters parameters{means, VectorView<double>{a.scale, G},
                                       VectorView<double>{a.shape, p}};
      const vei::Workspace workspace{VectorView<double>{call.work, G},
                                     VectorView<double>{call.work + G, p},
                                     MatrixView<double>{call.work + G + p, p, G, p}};
      out.result = fit_model<kFit, vei::Model>(
          call, choose<kFit>(kEmVei, kMeVei),
          diagonal(prior::DiagonalKind::VEI, parameters.volumes,
                   MatrixView<double>{a.shape, p, 1, p}),
          parameters, call.proportions, workspace, call.inner_limit, call.inner_tolerance);
      return out;
    }
    case ZELVAR_EEE:
    case ZELVAR_VVV: {
      const bool common = call.model == ZELVAR_EEE;
      const VectorView<double> model_row{call.work, p};
      const MatrixStack<double> factors{a.factor, p, common ? 1 : G};
      const prior::ConjugatePrior* conjugate = call.prior;
      auto finish = [&](const std::optional<FitResult>& result) {
        out.result = result;
        // The start-up factorization's status (em of a covariance given as a matrix; never
        // here, where the factors are given) is kept for a failed start-up.
        if (result && result->iterations < 0) out.info = result->status;
      };
      if (common) {
        const MatrixView<double> factor = factors.component(0);
        finish(fit_model<kFit, eee::Model>(
            call, choose<kFit>(kEmEee, kMeEee),
            [&] {
              return prior::TriangularMap{*conjugate, means, factors, row, true};
            },
            means, factor, model_row));
      } else {
        finish(fit_model<kFit, vvv::Model>(
            call, choose<kFit>(kEmVvv, kMeVvv),
            [&] {
              return prior::TriangularMap{*conjugate, means, factors, row, false};
            },
            means, factors, model_row));
      }
      return out;
    }
    case ZELVAR_EEV: {
      const Index lwork = decomposition_length(p, G);
      const Index length = lwork > 2 * p ? lwork : 2 * p;
      double volume = *a.scale;
      const eev::Parameters parameters{means, volume, VectorView<double>{a.shape, p},
                                       MatrixStack<double>{a.orientation, p, G}};
      const eev::FitWork fit_work{VectorView<double>{call.work, length}, lwork,
                                  VectorView<double>{call.work + length, p}};
      const auto choices = choose<kFit>(kEmEev, kMeEev);
      if (call.prior == nullptr) {
        eev::Model<kFit> model{parameters, fit_work, 0, call.data.singularity_threshold};
        out.result = run(model, call, choices);
        if (out.result) out.info = model.status(*out.result);
      } else {
        eev::Model<Family::Em> base{parameters, fit_work, 0, call.data.singularity_threshold};
        auto map = axes(false, VectorView<double>{&volume, 1}, parameters);
        out.result = run_penalized<kFit>(base, map, call, choices);
        out.info = map.decomposition_status();
      }
      if (out.result) *a.scale = volume;
      return out;
    }
    case ZELVAR_VEV: {
      const Index lwork = decomposition_length(p, G);
      Index length = lwork > 2 * p ? lwork : 2 * p;
      if (length < p + G) length = p + G;
      const vev::Parameters parameters{means, VectorView<double>{a.scale, G},
                                       VectorView<double>{a.shape, p},
                                       MatrixStack<double>{a.orientation, p, G}};
      const auto choices = choose<kFit>(kEmVev, kMeVev);
      if (call.prior == nullptr) {
        // The eigenvalue table: p by G for em, p by 1 for me (as the entry points take sv).
        const Index table_columns = kFit == Family::Em ? G : 1;
        vev::Model<kFit> model{parameters,
                               call.proportions,
                               {VectorView<double>{call.work, length}, lwork,
                                MatrixView<double>{call.work + length, p, table_columns, p}},
                               call.inner_limit,
                               call.inner_tolerance,
                               0,
                               call.data.singularity_threshold};
        out.result = run(model, call, choices);
        if (out.result) out.info = model.status(*out.result);
      } else {
        // The em policy's E-steps keep sqrt(a_j) in column 0 of its table.
        vev::Model<Family::Em> base{parameters,
                                    call.proportions,
                                    {VectorView<double>{call.work, length}, lwork,
                                     MatrixView<double>{call.work + length, p, G, p}},
                                    call.inner_limit,
                                    call.inner_tolerance,
                                    0,
                                    call.data.singularity_threshold};
        auto map = axes(true, parameters.volumes, parameters);
        out.result = run_penalized<kFit>(base, map, call, choices);
        out.info = map.decomposition_status();
      }
      return out;
    }
    default:
      (void)n;
      return out;
  }
}

bool finite(double value) { return std::isfinite(value); }

/// The caller's prior checked and completed into `conjugate`; false when it is invalid.
bool read_prior(const zelvar_prior& given, Index p, double* diagonal,
                prior::ConjugatePrior& conjugate) {
  if (given.mean == nullptr || given.scale_factor == nullptr) return false;
  if (!(finite(given.shrinkage) && given.shrinkage > 0.0)) return false;
  if (!(finite(given.degrees_of_freedom) && given.degrees_of_freedom > -1.0)) return false;
  const MatrixView<const double> L{given.scale_factor, p, p, p};
  for (Index j = 0; j < p; ++j) {
    if (!finite(given.mean[j])) return false;
    for (Index i = 0; i <= j; ++i)
      if (!finite(L(i, j))) return false;
  }
  conjugate.mean = VectorView<const double>{given.mean, p};
  conjugate.shrinkage = given.shrinkage;
  conjugate.degrees_of_freedom = given.degrees_of_freedom;
  conjugate.scale_factor = L;
  prior::complete(conjugate, VectorView<double>{diagonal, p});
  return true;
}

/// Which parameter arrays a model writes.
bool has_arrays(int model, const zelvar_parameters& a) {
  if (a.proportions == nullptr || a.means == nullptr) return false;
  switch (model) {
    case ZELVAR_E:
    case ZELVAR_V:
    case ZELVAR_EII:
    case ZELVAR_VII:
      return a.sigsq != nullptr;
    case ZELVAR_EEI:
    case ZELVAR_VVI:
    case ZELVAR_EVI:
    case ZELVAR_VEI:
      return a.scale != nullptr && a.shape != nullptr;
    case ZELVAR_EEE:
    case ZELVAR_VVV:
      return a.factor != nullptr;
    case ZELVAR_EEV:
    case ZELVAR_VEV:
      return a.scale != nullptr && a.shape != nullptr && a.orientation != nullptr;
    default:
      return false;
  }
}

int finish(zelvar_fit_result* result, int status) {
  if (result != nullptr) result->status = status;
  return status;
}

int fit_call(Family family, int model, const double* x, int n, int p, int G,
             const zelvar_fit_control* control, const zelvar_prior* given,
             zelvar_parameters* parameters, double* z, double* work, size_t work_length,
             zelvar_progress_function progress, void* context, zelvar_fit_result* result) {
  if (result != nullptr) *result = zelvar_fit_result{};
  if (model < ZELVAR_E || model > ZELVAR_VVV || control == nullptr || parameters == nullptr)
    return finish(result, ZELVAR_FIT_INVALID_ARGUMENT);
  const bool univariate = model == ZELVAR_E || model == ZELVAR_V;
  const Index observations = extent(n), variables = univariate ? 1 : extent(p),
              components = extent(G);
  if (control->max_iter <= 0 || observations < 1 || variables < 1 || components < 1 ||
      (univariate && p != 1 && p != 0))
    return finish(result, univariate && p > 1 ? ZELVAR_FIT_INVALID_ARGUMENT : ZELVAR_FIT_NOT_RUN);
  if (x == nullptr || z == nullptr || !has_arrays(model, *parameters))
    return finish(result, ZELVAR_FIT_INVALID_ARGUMENT);
  const size_t needed = zelvar_fit_work_length(model, n, int(variables), G);
  if (work_length < needed || (needed > 0 && work == nullptr))
    return finish(result, ZELVAR_FIT_WORK_TOO_SMALL);

  Call call{};
  call.model = model;
  const double noise = control->noise_density;
  const Index columns = engine::membership_columns(components, noise);
  call.data = engine::make_fit_data(
      MatrixView<const double>{x, observations, variables, observations}, components,
      control->equal_proportions != 0, noise, control->max_iter, control->tol, control->eps);
  call.data.progress = progress;
  call.data.progress_context = context;
  call.proportions = VectorView<double>{parameters->proportions, columns};
  call.z = MatrixView<double>{z, observations, columns, observations};
  call.parameters = *parameters;
  call.inner_limit = control->inner_max_iter;
  call.inner_tolerance = control->inner_tol;
  call.prior_work = work;
  call.work = work + prior_work_length(model, variables, components);
  prior::ConjugatePrior conjugate;
  if (given != nullptr) {
    if (!read_prior(*given, variables, work, conjugate))
      return finish(result, ZELVAR_FIT_INVALID_ARGUMENT);
    call.prior = &conjugate;
  }

  const Outcome outcome = family == Family::Em ? fit<Family::Em>(call) : fit<Family::Me>(call);
  return engine::write_public_result(outcome.result, false, outcome.info, control->max_iter,
                                     control->tol, result);
}

}  // namespace
}  // namespace zelvar::models

using zelvar::Index;

extern "C" size_t zelvar_fit_work_length(int model, int n, int p, int G) {
  if (model < ZELVAR_E || model > ZELVAR_VVV || n < 1 || G < 1) return 0;
  const Index variables = (model == ZELVAR_E || model == ZELVAR_V) ? 1 : zelvar::extent(p);
  if (variables < 1) return 0;
  const Index components = G;
  return static_cast<size_t>(zelvar::models::prior_work_length(model, variables, components) +
                             zelvar::models::model_work_length(model, variables, components));
}

extern "C" int zelvar_fit_em(int model, const double* x, int n, int p, int G,
                             const zelvar_fit_control* control, const zelvar_prior* prior,
                             zelvar_parameters* parameters, double* z, double* work,
                             size_t work_length, zelvar_progress_function progress, void* context,
                             zelvar_fit_result* result) {
  return zelvar::models::fit_call(zelvar::engine::Family::Em, model, x, n, p, G, control, prior,
                                  parameters, z, work, work_length, progress, context, result);
}

extern "C" int zelvar_fit_me(int model, const double* x, int n, int p, int G,
                             const zelvar_fit_control* control, const zelvar_prior* prior,
                             zelvar_parameters* parameters, double* z, double* work,
                             size_t work_length, zelvar_progress_function progress, void* context,
                             zelvar_fit_result* result) {
  return zelvar::models::fit_call(zelvar::engine::Family::Me, model, x, n, p, G, control, prior,
                                  parameters, z, work, work_length, progress, context, result);
}

extern "C" int zelvar_prior_defaults(const double* x, int n, int p, int G, double* mean,
                                     double* scale_factor, double* work, zelvar_prior* prior) {
  using zelvar::MatrixView;
  using zelvar::VectorView;
  if (x == nullptr || mean == nullptr || scale_factor == nullptr || work == nullptr ||
      prior == nullptr || n < 2 || p < 1 || G < 1)
    return ZELVAR_FIT_INVALID_ARGUMENT;
  const Index observations = n, variables = p;
  const MatrixView<double> factor{scale_factor, variables, variables, variables};
  for (Index j = 0; j < variables; ++j)
    for (Index i = 0; i < variables; ++i) factor(i, j) = 0.0;
  // Unit weights (a stride-0 view): the column means and the factor R of the centred rows,
  // R'R = (n - 1) S; then Lambda = S / G^(2/p) = R'R / ((n - 1) G^(2/p)).
  const double one = 1.0;
  zelvar::kernels::weighted_scatter_factor(
      MatrixView<const double>{x, observations, variables, observations},
      VectorView<const double>{&one, observations, 0}, VectorView<double>{mean, variables}, factor,
      VectorView<double>{work, variables});
  const double divisor = std::sqrt(double(observations - 1)) *
                         zelvar::kernels::exp(zelvar::kernels::log(double(G)) / double(variables));
  zelvar::models::ellipsoidal::scale_upper_triangle(factor, 1.0 / divisor);
  prior->mean = mean;
  prior->shrinkage = 0.01;
  prior->degrees_of_freedom = double(variables) + 2.0;
  prior->scale_factor = scale_factor;
  return 0;
}

extern "C" int zelvar_prior_scale_factor(int p, double* scale) {
  if (p < 1 || scale == nullptr) return ZELVAR_FIT_INVALID_ARGUMENT;
  const zelvar::MatrixView<double> matrix{scale, p, p, p};
  const int info = zelvar::blas::potrf(zelvar::blas::Triangle::Upper, matrix);
  zelvar::models::ellipsoidal::clear_strictly_lower_triangle(matrix);
  return info;
}

extern "C" const char* zelvar_fit_status_text(int status) {
  switch (status) {
    case ZELVAR_FIT_CONVERGED:
      return "converged";
    case ZELVAR_FIT_ITERATION_LIMIT:
      return "iteration limit reached";
    case ZELVAR_FIT_SINGULAR:
      return "singular covariance (a variance or conditioning test failed)";
    case ZELVAR_FIT_DEGENERATE:
      return "degenerate M-step (a variable with zero weighted spread in a component)";
    case ZELVAR_FIT_DECOMPOSITION_FAILED:
      return "a factorization or decomposition failed";
    case ZELVAR_FIT_CANCELLED:
      return "cancelled";
    case ZELVAR_FIT_NOT_RUN:
      return "not run (no iterations allowed, or an empty size)";
    case ZELVAR_FIT_INVALID_ARGUMENT:
      return "invalid argument";
    case ZELVAR_FIT_WORK_TOO_SMALL:
      return "work space too small";
    default:
      return "unknown status";
  }
}
