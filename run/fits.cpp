// One ME fit (frame/fit.h) or E-step (the entry points) of any of the twelve models, and the
// covariance matrices rebuilt from each model's parameterization.
#include "run/fits.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdio>
#include <string>
#include <variant>

#include "frame/entry_points.h"
#include "frame/fit.h"
#include "run/models.h"

namespace zelvar::run::detail {

int poll_cancel(void* context, int, double) {
  return static_cast<const std::atomic<bool>*>(context)->load(std::memory_order_relaxed) ? 1 : 0;
}

// Wraps the library's fitting routines, which take all arguments by address and return results
// through some of their inputs, as functions on an Estimate. me() sizes the parameter arrays for
// the model and fits it, classify() turns the raw outcome into a status and reason, e_step()
// applies stored parameters to data, and rebuild_covariances() expands them into full matrices.
// The array sizes set by me() are a shared contract: later code tells a common parameter from a
// per-component one by them. Dimensions pass through to_int first, which throws instead of
// truncating.
int to_int(Index value, const char* what) {
  if (value < 0 || value > INT_MAX)
    throw Error(std::string(what) + " (" + std::to_string(value) +
                ") does not fit the library's 32-bit arguments");
  return static_cast<int>(value);
}

namespace {

// Index is signed and container sizes are not; the cast keeps the conversions explicit and expects
// a count that is not negative.
std::size_t size(Index count) { return static_cast<std::size_t>(count); }

// The run's model codes are the library's.
static_assert(int(Model::E) == ZELVAR_E && int(Model::V) == ZELVAR_V &&
              int(Model::EII) == ZELVAR_EII && int(Model::VII) == ZELVAR_VII &&
              int(Model::EEI) == ZELVAR_EEI && int(Model::VVI) == ZELVAR_VVI &&
              int(Model::EVI) == ZELVAR_EVI && int(Model::VEI) == ZELVAR_VEI &&
              int(Model::EEE) == ZELVAR_EEE && int(Model::EEV) == ZELVAR_EEV &&
              int(Model::VEV) == ZELVAR_VEV && int(Model::VVV) == ZELVAR_VVV);

/// The run's outcome of an ME fit from what the fit returned (as zelvar_fit_result).
MeOutcome outcome_of(const AllRowsOutcome& result, const Control& control, Model model) {
  MeOutcome outcome;
  outcome.iterations = result.iterations;
  outcome.last_change = result.last_change;
  outcome.log_likelihood = result.log_likelihood;
  // Under maximum likelihood only the decompositions of EEV and VEV report a LAPACK status, as
  // their me entry points do; a factorization that fails before the first iteration is told by
  // the iteration count alone.
  const bool orientation = model == Model::EEV || model == Model::VEV;
  outcome.decomposition_status = control.prior != nullptr || orientation ? result.info : 0;
  outcome.log_posterior = result.objective;
  return outcome;
}

/// The ME fit through frame/fit.h, under the run's prior when there is one, into the estimate's
/// arrays (sized as for the entry points). Without a prior its results are those of the model's
/// me entry point, bit for bit; the hook lets the run's token stop it between iterations.
MeOutcome fit_me(const double* x, int n, int p, int G, std::vector<double>& z,
                 const Control& control, Estimate& e) {
  auto data_of = [](std::vector<double>& v) { return v.empty() ? nullptr : v.data(); };
  zelvar_parameters parameters{data_of(e.proportions), data_of(e.means), data_of(e.sigsq),
                               data_of(e.scale),       data_of(e.shape), data_of(e.orientation),
                               data_of(e.factor)};
  zelvar_prior prior{};
  if (control.prior != nullptr) {
    const PriorTable& table = *control.prior;
    prior = zelvar_prior{table.mean.data(), table.shrinkage, table.degrees_of_freedom,
                         table.factor_for(G)};
  }
  const zelvar_fit_control fit_control{control.max_iter,  control.tol,
                                       control.eps,       control.inner_max_iter,
                                       control.inner_tol, control.equal_proportions ? 1 : 0,
                                       e.noise_density};
  const int model = static_cast<int>(e.model);
  std::vector<double> work(zelvar_fit_work_length(model, n, p, G));
  zelvar_fit_result result;
  const int status =
      zelvar_fit_me(model, x, n, p, G, &fit_control, control.prior ? &prior : nullptr, &parameters,
                    z.data(), work.data(), work.size(), control.cancel ? poll_cancel : nullptr,
                    const_cast<std::atomic<bool>*>(control.cancel), &result);
  if (status == ZELVAR_FIT_CANCELLED) throw Cancelled();
  return outcome_of(
      {result.iterations, result.last_change, result.log_likelihood, result.info, result.objective},
      control, e.model);
}

}  // namespace

// Visitor over the variant of entry points: each lambda is one argument layout.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

MeOutcome me(const double* x, Index n, Index p, std::vector<double>& z, const Control& control,
             Estimate& e) {
  const int n32 = to_int(n, "the number of observations");
  const int p32 = to_int(p, "the number of variables");
  const int G = to_int(e.components, "the number of components");
  const Index K = e.components + (e.noise_density > 0.0 ? 1 : 0);
  to_int(n * K, "the size of the membership matrix");

  const ModelInfo& info = model_info(e.model);
  const Index Gx = e.components;
  e.proportions.assign(size(K), 0.0);
  e.means.assign(size(p * Gx), 0.0);
  e.sigsq.assign(size(info.arrays.sigsq.of(Gx, p)), 0.0);
  e.scale.assign(size(info.arrays.scale.of(Gx, p)), 0.0);
  e.shape.assign(size(info.arrays.shape.of(Gx, p)), 0.0);
  e.orientation.assign(size(info.arrays.orientation.of(Gx, p)), 0.0);
  e.factor.assign(size(info.arrays.factor.of(Gx, p)), 0.0);
  if (control.cancel != nullptr && control.cancel->load(std::memory_order_relaxed))
    throw Cancelled();
  if (control.all_rows != nullptr && x == control.all_rows_x) {
    AllRowsData data;
    data.x = x;
    data.n = n;
    data.p = p;
    data.max_iter = control.max_iter;
    data.tol = control.tol;
    data.eps = control.eps;
    data.inner_max_iter = control.inner_max_iter;
    data.inner_tol = control.inner_tol;
    data.equal_proportions = control.equal_proportions;
    if (control.prior != nullptr) {
      data.prior_mean = control.prior->mean.data();
      data.prior_shrinkage = control.prior->shrinkage;
      data.prior_degrees_of_freedom = control.prior->degrees_of_freedom;
      data.prior_factor = control.prior->factor_for(G);
    }
    return outcome_of(control.all_rows->fit(data, e, z), control, e.model);
  }
  return fit_me(x, n32, p32, G, z, control, e);
}

// The order of the tests matters, since the first match decides. Decomposition failures come
// first, so they are reported as such whatever the log-likelihood slot holds.
FitStatus classify(const MeOutcome& outcome, const Control& control, std::string& reason) {
  char text[160];
  if (outcome.decomposition_status != 0) {
    std::snprintf(text, sizeof text, "decomposition failed (LAPACK info %d)",
                  outcome.decomposition_status);
    reason = text;
    return FitStatus::DecompositionFailed;
  }
  if (outcome.iterations < 0) {
    reason = "decomposition failed before the first iteration";
    return FitStatus::DecompositionFailed;
  }
  // Both sentinels must be tested before isfinite: kBig is the largest finite double, so isfinite
  // would accept it and the fit could pass as converged.
  if (outcome.log_likelihood == kBig) {
    reason = "singular covariance (a variance or conditioning test failed)";
    return FitStatus::Singular;
  }
  if (outcome.log_likelihood == -kBig) {
    reason = "degenerate M-step (a variable with zero weighted spread in a component)";
    return FitStatus::Degenerate;
  }
  if (!std::isfinite(outcome.log_likelihood)) {
    reason = "log-likelihood not finite (an empty component?)";
    return FitStatus::NotFinite;
  }
  // Reaching the limit is no failure if the last change met the tolerance in that same iteration:
  // with limit 100 and tol 1e-5, a change of 1e-6 at iteration 100 counts as converged. The
  // negated comparison also sends a NaN change to this branch.
  if (outcome.iterations >= control.max_iter && !(outcome.last_change <= control.tol)) {
    std::snprintf(text, sizeof text, "iteration limit %d reached (last relative change %.3g)",
                  control.max_iter, outcome.last_change);
    reason = text;
    return FitStatus::IterationLimit;
  }
  // The caller may reuse the string, so text from an earlier fit is removed.
  reason.clear();
  return FitStatus::Converged;
}

double e_step(const Estimate& e, const double* x, Index n, Index p, double eps,
              std::vector<double>& z) {
  const int n32 = to_int(n, "the number of observations");
  const int p32 = to_int(p, "the number of variables");
  const int G = to_int(e.components, "the number of components");
  const Index K = e.components + (e.noise_density > 0.0 ? 1 : 0);
  to_int(n * K, "the size of the membership matrix");
  if (p != e.variables) throw Error("the data have a different number of variables than the fit");
  z.assign(size(n * K), 0.0);
  const double noise = e.noise_density;
  const double* mu = e.means.data();
  const double* pro = e.proportions.data();
  // Some E-steps overwrite their variance parameters (standard deviations, factors): copies.
  std::vector<double> shape = e.shape, factor = e.factor;
  std::vector<double> work(size(std::max<Index>(p, 1))), proj(size(std::max<Index>(p, 1)));
  const int factored = 1;
  std::visit(Overloaded{
                 [&](EsVariance f) {
                   f.call(x, mu, e.sigsq.data(), pro, &n32, &G, &noise, &eps, z.data());
                 },
                 [&](EsSpherical f) {
                   f.call(x, mu, e.sigsq.data(), pro, &n32, &p32, &G, &noise, &eps, z.data());
                 },
                 [&](EsDiagonal f) {
                   f.call(x, mu, e.scale.data(), shape.data(), pro, &n32, &p32, &G, &noise, &eps,
                          z.data());
                 },
                 [&](EsFactor f) {
                   f.call(&factored, x, mu, factor.data(), pro, &n32, &p32, &G, &noise, work.data(),
                          &eps, z.data());
                 },
                 [&](EsOrientation f) {
                   f.call(x, mu, e.scale.data(), shape.data(), e.orientation.data(), pro, &n32,
                          &p32, &G, &noise, proj.data(), work.data(), &eps, z.data());
                 },
             },
             model_info(e.model).es);
  return eps;
}

void rebuild_covariances(Estimate& e) {
  const Index p = e.variables, G = e.components;
  const ModelInfo& info = model_info(e.model);
  // Parameter k of an array that is either shared (one) or per component.
  auto of = [](const std::vector<double>& values, const Length& length, Index k, Index each) {
    return values.data() + (length.per_component ? k * each : 0);
  };
  e.covariances.assign(size(p * p * G), 0.0);
  for (Index k = 0; k < G; ++k) {
    double* s = e.covariances.data() + k * p * p;
    auto at = [&](Index i, Index j) -> double& { return s[i + j * p]; };
    switch (info.layout) {
      case Layout::Univariate:
      case Layout::Spherical: {
        const double v = *of(e.sigsq, info.arrays.sigsq, k, 1);
        for (Index j = 0; j < p; ++j) at(j, j) = v;
        break;
      }
      case Layout::Diagonal: {
        // Diagonal entry j is volume times shape entry j.
        const double volume = *of(e.scale, info.arrays.scale, k, 1);
        const double* shape = of(e.shape, info.arrays.shape, k, p);
        for (Index j = 0; j < p; ++j) at(j, j) = volume * shape[j];
        break;
      }
      case Layout::Cholesky: {
        // S = U'U from the upper triangle only: the strictly lower part of a factor is not
        // part of it.
        const double* u = of(e.factor, info.arrays.factor, k, p * p);
        for (Index i = 0; i < p; ++i)
          for (Index j = 0; j < p; ++j) {
            double sum = 0.0;
            for (Index l = 0; l <= std::min(i, j); ++l) sum += u[l + i * p] * u[l + j * p];
            at(i, j) = sum;
          }
        break;
      }
      case Layout::Orientation: {
        // S = D diag(volume * shape) D', with row l of the slice the l-th axis (a column of D).
        const double volume = *of(e.scale, info.arrays.scale, k, 1);
        const double* o = e.orientation.data() + k * p * p;
        for (Index i = 0; i < p; ++i)
          for (Index j = 0; j < p; ++j) {
            double sum = 0.0;
            for (Index l = 0; l < p; ++l)
              sum += volume * e.shape[size(l)] * o[l + i * p] * o[l + j * p];
            at(i, j) = sum;
          }
        break;
      }
    }
  }
}

}  // namespace zelvar::run::detail
