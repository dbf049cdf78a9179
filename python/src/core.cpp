// zelvar02._core: the compiled part of the Python module. It hands NumPy arrays to the run
// layer (the whole clustering run, the agglomerations, E-steps of a fitted estimate) and adds
// what the estimators need beyond the run: each observation's mixture log density from the
// library's log-density entry points. Everything heavy runs with the GIL released.
//
// Data layout: the run reads n by p data through a row and a column stride, so a float64
// array whose buffer is aligned for doubles and whose strides are whole numbers of doubles
// (every C- or Fortran-ordered array, and slices of them) is passed as it is, and the run's
// one copy is its own column-major working copy (scaled on request); only an array with
// unaligned elements is first copied into a column-major buffer. E-steps, log densities and
// agglomerations read column-major data: a Fortran-ordered array directly, any other layout
// gathered once into a column-major buffer.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "frame/elementary.h"
#include "frame/entry_points.h"
#include "run/run.h"

namespace py = pybind11;

namespace {

using zelvar::run::DataView;
using zelvar::run::Error;
using zelvar::run::Estimate;
using zelvar::run::Index;
using zelvar::run::Model;

constexpr double kBig = 1.7976931348623157e308;

std::size_t size(Index count) { return static_cast<std::size_t>(count); }

int to_int(Index value, const char* what) {
  if (value < 0 || value > INT_MAX)
    throw Error(std::string(what) + " (" + std::to_string(value) +
                ") does not fit the library's 32-bit arguments");
  return static_cast<int>(value);
}

Model model_named(const std::string& name) {
  const auto model = zelvar::run::model_from_name(name);
  if (!model)
    throw Error("unknown model '" + name +
                "' (known: E V EII VII EEI VEI EVI VVI EEE EEV VEV VVV)");
  return *model;
}

/// n by p float64 data as the run reads them: the array's own buffer through its strides
/// (in doubles) when the buffer is aligned for doubles and every stride is a whole number of
/// them, which holds for every C- or Fortran-ordered array and every slice of one; otherwise a
/// column-major copy held in storage.
struct Strided {
  DataView view;
  std::vector<double> storage;
};

/// The strided form of x (a 2-D float64 array; the Python layer converts other dtypes).
/// Call with the GIL held; a copy itself needs no Python object.
Strided strided(const py::array& x) {
  if (x.ndim() != 2) throw Error("the data must be a two-dimensional array");
  if (!py::isinstance<py::array_t<double>>(x))
    throw Error("the data must be an array of float64 values");
  const Index n = x.shape(0), p = x.shape(1);
  const auto* base = static_cast<const char*>(x.data());
  constexpr Index kDouble = sizeof(double);
  // The stride of an axis of length 1 is never used to step, so NumPy may give it any value.
  const Index row_stride = n > 1 ? x.strides(0) : 0, column_stride = p > 1 ? x.strides(1) : 0;
  Strided data;
  if (reinterpret_cast<std::uintptr_t>(base) % alignof(double) == 0 && row_stride % kDouble == 0 &&
      column_stride % kDouble == 0) {
    data.view = {reinterpret_cast<const double*>(base), n, p, row_stride / kDouble,
                 column_stride / kDouble};
    return data;
  }
  data.storage.resize(size(n * p));
  {
    py::gil_scoped_release released;
    // Rows outer: the array is read in its own order when it is (nearly) C-ordered. memcpy,
    // as the element is not aligned for a double.
    for (Index i = 0; i < n; ++i) {
      const char* row = base + i * row_stride;
      for (Index j = 0; j < p; ++j)
        std::memcpy(&data.storage[size(i + j * n)], row + j * column_stride, sizeof(double));
    }
  }
  data.view = DataView::column_major(data.storage.data(), n, p);
  return data;
}

/// n by p data in the library's column-major layout, as E-steps and agglomerations read them:
/// the array's own buffer when it is a Fortran-ordered float64 array, otherwise a gathered copy
/// held in storage.
struct ColumnMajor {
  const double* values = nullptr;
  Index n = 0, p = 0;
  std::vector<double> storage;
};

ColumnMajor column_major(const py::array& x) {
  Strided source = strided(x);
  const DataView& v = source.view;
  ColumnMajor data;
  data.n = v.n;
  data.p = v.p;
  if (!source.storage.empty() ||
      ((v.n <= 1 || v.row_stride == 1) && (v.p <= 1 || v.column_stride == v.n))) {
    data.storage = std::move(source.storage);  // a moved vector keeps its buffer
    data.values = data.storage.empty() ? v.x : data.storage.data();
    return data;
  }
  data.storage.resize(size(v.n * v.p));
  {
    py::gil_scoped_release released;
    // Rows outer: a C-ordered array is read in its own order, each row scattered to p columns.
    for (Index i = 0; i < v.n; ++i)
      for (Index j = 0; j < v.p; ++j) data.storage[size(i + j * v.n)] = v(i, j);
  }
  data.values = data.storage.data();
  return data;
}

/// Throws the error the program gives for a value that is not finite, at the first such value
/// in the order the run checks them (column by column), rows and columns counted from 1.
void check_finite(const DataView& data, const std::vector<std::string>& names) {
  Index bad_row = -1, bad_column = -1;
  {
    py::gil_scoped_release released;
    for (Index j = 0; j < data.p && bad_row < 0; ++j)
      for (Index i = 0; i < data.n; ++i)
        if (!std::isfinite(data(i, j))) {
          bad_row = i;
          bad_column = j;
          break;
        }
  }
  if (bad_row < 0) return;
  const double value = data(bad_row, bad_column);
  std::string where =
      "row " + std::to_string(bad_row + 1) + ", column " + std::to_string(bad_column + 1);
  if (size(bad_column) < names.size()) where += " ('" + names[size(bad_column)] + "')";
  throw Error(where + (std::isnan(value) ? ": the value is not a number (NaN)"
                                         : (value > 0 ? ": the value is infinite (inf)"
                                                      : ": the value is infinite (-inf)")));
}

void check_finite(const ColumnMajor& data, const std::vector<std::string>& names) {
  check_finite(DataView::column_major(data.values, data.n, data.p), names);
}

/// A NumPy array that owns the vector's storage (no copy), with the given shape; column-major
/// (Fortran order) when fortran is set, as the library's matrices are.
template <class T>
py::array_t<T> to_numpy(std::vector<T>&& values, std::vector<Index> shape, bool fortran = false) {
  auto* owned = new std::vector<T>(std::move(values));
  py::capsule free_when_done(owned, [](void* p) { delete static_cast<std::vector<T>*>(p); });
  std::vector<Index> strides(shape.size());
  Index stride = sizeof(T);
  if (fortran) {
    for (std::size_t d = 0; d < shape.size(); ++d) strides[d] = stride, stride *= shape[d];
  } else {
    for (std::size_t d = shape.size(); d-- > 0;) strides[d] = stride, stride *= shape[d];
  }
  return py::array_t<T>(shape, strides, owned->data(), free_when_done);
}

template <class T>
py::array_t<T> to_numpy(const std::vector<T>& values) {
  return to_numpy(std::vector<T>(values), {static_cast<Index>(values.size())});
}

std::vector<double> from_numpy(const py::handle& object) {
  const auto array = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(object);
  if (!array) throw Error("an estimate's arrays must hold float64 values");
  return {array.data(), array.data() + array.size()};
}

// An estimate crosses the boundary as a dict of its fields in the library's layouts (flat
// arrays), so that a fitted Python estimator holds only NumPy arrays (and pickles as such).
py::dict estimate_to_dict(const Estimate& e) {
  py::dict d;
  d["model"] = zelvar::run::model_name(e.model);
  d["components"] = e.components;
  d["variables"] = e.variables;
  d["noise_density"] = e.noise_density;
  d["proportions"] = to_numpy(e.proportions);
  d["means"] = to_numpy(e.means);
  d["sigsq"] = to_numpy(e.sigsq);
  d["scale"] = to_numpy(e.scale);
  d["shape"] = to_numpy(e.shape);
  d["orientation"] = to_numpy(e.orientation);
  d["factor"] = to_numpy(e.factor);
  d["covariances"] = to_numpy(e.covariances);
  return d;
}

Estimate estimate_from_dict(const py::dict& d) {
  Estimate e;
  e.model = model_named(d["model"].cast<std::string>());
  e.components = d["components"].cast<Index>();
  e.variables = d["variables"].cast<Index>();
  e.noise_density = d["noise_density"].cast<double>();
  e.proportions = from_numpy(d["proportions"]);
  e.means = from_numpy(d["means"]);
  e.sigsq = from_numpy(d["sigsq"]);
  e.scale = from_numpy(d["scale"]);
  e.shape = from_numpy(d["shape"]);
  e.orientation = from_numpy(d["orientation"]);
  e.factor = from_numpy(d["factor"]);
  e.covariances = from_numpy(d["covariances"]);
  const Index G = e.components, p = e.variables, K = G + (e.noise_density > 0.0 ? 1 : 0);
  if (G < 1 || p < 1 || static_cast<Index>(e.proportions.size()) != K ||
      static_cast<Index>(e.means.size()) != p * G)
    throw Error("the estimate's proportions or means do not match its components and variables");
  return e;
}

void check_variables(const Estimate& e, const ColumnMajor& data) {
  if (data.p != e.variables)
    throw Error("the data have " + std::to_string(data.p) + " variable" + (data.p == 1 ? "" : "s") +
                ", the fit " + std::to_string(e.variables));
}

/// Component log densities log phi(x_i; mu_k, Sigma_k) into z (n by G, column-major) through the
/// model's log-density entry point. Returns false when the parameters fail the entry point's
/// singularity or conditioning test at threshold eps: every entry point then leaves z as it
/// was, so z is filled with NaN first and a NaN left in it marks the failure (with finite data
/// and parameters that pass, every log density is finite).
bool component_log_densities(const Estimate& e, const ColumnMajor& data, double eps,
                             std::vector<double>& z) {
  const int n = to_int(data.n, "the number of observations");
  const int p = to_int(data.p, "the number of variables");
  const int G = to_int(e.components, "the number of components");
  to_int(data.n * e.components, "the size of the log-density matrix");
  z.assign(size(data.n * e.components), std::numeric_limits<double>::quiet_NaN());
  const double* x = data.values;
  const double* mu = e.means.data();
  // Several entry points overwrite their variance parameters (standard deviations, factors).
  std::vector<double> shape = e.shape, factor = e.factor;
  std::vector<double> work(size(std::max<Index>(data.p, 1))),
      projection(size(std::max<Index>(data.p, 1)));
  const int factored = 1;
  double out = eps;
  switch (e.model) {
    case Model::E:
      den1e_(x, mu, e.sigsq.data(), &n, &G, &out, z.data());
      break;
    case Model::V:
      den1v_(x, mu, e.sigsq.data(), &n, &G, &out, z.data());
      break;
    case Model::EII:
      deneii_(x, mu, e.sigsq.data(), &n, &p, &G, &out, z.data());
      break;
    case Model::VII:
      denvii_(x, mu, e.sigsq.data(), &n, &p, &G, &out, z.data());
      break;
    case Model::EEI:
      deneei_(x, mu, e.scale.data(), shape.data(), &n, &p, &G, &out, z.data());
      break;
    case Model::VVI:
      denvvi_(x, mu, e.scale.data(), shape.data(), &n, &p, &G, &out, z.data());
      break;
    case Model::EVI:
      denevi_(x, mu, e.scale.data(), shape.data(), &n, &p, &G, &out, z.data());
      break;
    case Model::VEI:
      denvei_(x, mu, e.scale.data(), shape.data(), &n, &p, &G, &out, z.data());
      break;
    case Model::EEE:
      deneee_(&factored, x, mu, factor.data(), &n, &p, &G, work.data(), &out, z.data());
      break;
    case Model::VVV:
      denvvv_(&factored, x, mu, factor.data(), &n, &p, &G, work.data(), &out, z.data());
      break;
    case Model::EEV:
      deneev_(x, mu, e.scale.data(), shape.data(), e.orientation.data(), &n, &p, &G,
              projection.data(), work.data(), &out, z.data());
      break;
    case Model::VEV:
      denvev_(x, mu, e.scale.data(), shape.data(), e.orientation.data(), &n, &p, &G,
              projection.data(), work.data(), &out, z.data());
      break;
  }
  if (out == kBig) return false;
  return std::none_of(z.begin(), z.end(), [](double v) { return std::isnan(v); });
}

const char* kFailedTest =
    "the fit's parameters fail the singularity test (a variance or conditioning ratio at or "
    "below eps)";

// ----- the functions the module exports -----

/// The run's prior from the Python layer's dict (mean, shrinkage, degrees_of_freedom, scale;
/// a missing entry takes the run's default; scale is p by p in column-major order).
zelvar::run::PriorOptions prior_options(const py::dict& d) {
  zelvar::run::PriorOptions prior;
  if (d.contains("mean")) prior.mean = from_numpy(d["mean"]);
  if (d.contains("shrinkage")) prior.shrinkage = d["shrinkage"].cast<double>();
  if (d.contains("degrees_of_freedom") && !d["degrees_of_freedom"].is_none())
    prior.degrees_of_freedom = d["degrees_of_freedom"].cast<double>();
  if (d.contains("scale")) prior.scale = from_numpy(d["scale"]);
  return prior;
}

py::object prior_used(const std::optional<zelvar::run::PriorUsed>& used) {
  if (!used) return py::none();
  py::dict d;
  d["mean"] = to_numpy(used->mean);
  d["shrinkage"] = used->shrinkage;
  d["degrees_of_freedom"] = used->degrees_of_freedom;
  d["scale"] = to_numpy(used->scale);
  d["scale_from_data"] = used->scale_from_data;
  return std::move(d);
}

py::dict cluster(const py::array& x, const std::vector<std::string>& model_names,
                 const std::vector<int>& groups, const std::string& hierarchy, bool noise,
                 int max_iter, double tol, int threads, std::uint64_t seed, Index hc_sample,
                 const std::string& starts, const std::string& criterion, bool keep_constant,
                 const std::vector<std::string>& names, const py::object& prior) {
  zelvar::run::Options options;
  for (const std::string& name : model_names) options.models.push_back(model_named(name));
  options.groups = groups;
  if (!hierarchy.empty()) {
    options.hierarchy = zelvar::run::hierarchy_from_name(hierarchy);
    if (!options.hierarchy)
      throw Error("unknown agglomeration '" + hierarchy + "' (EII, VII, EEE or VVV)");
  }
  options.noise = noise;
  options.max_iter = max_iter;
  options.tol = tol;
  options.threads = threads;
  options.seed = seed;
  options.hc_sample = hc_sample;
  if (starts == "hierarchy")
    options.starts = zelvar::run::StartSet::Hierarchy;
  else if (starts == "ward")
    options.starts = zelvar::run::StartSet::Ward;
  else if (starts == "kmeans")
    options.starts = zelvar::run::StartSet::KMeans;
  else if (starts == "all")
    options.starts = zelvar::run::StartSet::All;
  else
    throw Error("unknown starts '" + starts + "' (hierarchy, ward, kmeans or all)");
  if (criterion != "bic" && criterion != "icl")
    throw Error("unknown criterion '" + criterion + "' (bic or icl)");
  options.criterion =
      criterion == "icl" ? zelvar::run::Criterion::ICL : zelvar::run::Criterion::BIC;
  options.keep_constant = keep_constant;
  if (!prior.is_none()) options.prior = prior_options(prior.cast<py::dict>());

  const Strided data = strided(x);
  check_finite(data.view, names);
  zelvar::run::Result result;
  {
    py::gil_scoped_release released;
    result = zelvar::run::cluster(data.view, options, names);
  }

  py::list fits;
  for (const zelvar::run::Fit& fit : result.fits) {
    py::dict f;
    f["model"] = zelvar::run::model_name(fit.model);
    f["groups"] = fit.groups;
    f["status"] = zelvar::run::status_name(fit.status);
    f["usable"] = zelvar::run::usable(fit.status);
    f["converged"] = fit.status == zelvar::run::FitStatus::Converged;
    f["reason"] = fit.reason;
    f["log_likelihood"] = fit.log_likelihood;
    f["log_posterior"] = fit.log_posterior;
    f["bic"] = fit.bic;
    f["icl"] = fit.icl;
    f["parameters"] = fit.parameters;
    f["iterations"] = fit.iterations;
    f["sample_iterations"] = fit.sample_iterations;
    f["start"] = fit.start;
    f["degenerate"] = fit.degenerate;
    f["degenerate_reason"] = fit.degenerate_reason;
    f["near_degenerate"] = fit.near_degenerate;
    f["last_change"] = fit.last_change;
    f["seconds"] = fit.seconds;
    f["estimate"] = zelvar::run::usable(fit.status) ? py::object(estimate_to_dict(fit.estimate))
                                                    : py::object(py::none());
    fits.append(f);
  }
  py::dict out;
  out["observations"] = result.observations;
  out["variables"] = result.variables;
  out["columns"] = to_numpy(std::vector<Index>(result.columns));
  out["fits"] = fits;
  out["best"] = result.best ? py::object(py::int_(*result.best)) : py::object(py::none());
  out["hierarchy"] = zelvar::run::hierarchy_name(result.hierarchy);
  out["hierarchy_observations"] = result.hierarchy_observations;
  out["noise_density"] = result.noise_density;
  out["prior"] = prior_used(result.prior);
  out["warnings"] = result.warnings;
  out["mean_uncertainty"] = result.mean_uncertainty;
  if (result.best) {
    const Index K = static_cast<Index>(result.sizes.size());
    out["memberships"] = to_numpy(std::move(result.memberships), {result.observations, K}, true);
    out["classification"] =
        to_numpy(std::move(result.classification), {static_cast<Index>(result.observations)});
    out["uncertainty"] = to_numpy(std::move(result.uncertainty), {result.observations});
  }
  return out;
}

/// Memberships (n by K, Fortran order) and log-likelihood of x under the estimate. The
/// log-likelihood is None when the parameters fail the singularity test at eps.
py::tuple e_step(const py::dict& estimate, const py::array& x, double eps) {
  const Estimate e = estimate_from_dict(estimate);
  const ColumnMajor data = column_major(x);
  check_variables(e, data);
  check_finite(data, {});
  std::vector<double> z;
  double log_likelihood = 0.0;
  {
    py::gil_scoped_release released;
    log_likelihood = zelvar::run::e_step(e, data.values, data.n, data.p, eps, z);
  }
  if (log_likelihood == kBig || !std::isfinite(log_likelihood)) throw Error(kFailedTest);
  const Index K = e.components + (e.noise_density > 0.0 ? 1 : 0);
  return py::make_tuple(log_likelihood, to_numpy(std::move(z), {data.n, K}, true));
}

/// Each observation's mixture log density, log sum_k pro_k phi(x_i; mu_k, Sigma_k) (plus
/// pro_0 times the noise density with a noise component), by log-sum-exp over the components'
/// log densities: the largest term is taken out, so no exponential overflows and at least one
/// is exp(0) = 1.
py::array_t<double> log_density(const py::dict& estimate, const py::array& x, double eps) {
  const Estimate e = estimate_from_dict(estimate);
  const ColumnMajor data = column_major(x);
  check_variables(e, data);
  check_finite(data, {});
  std::vector<double> z, result(size(data.n));
  bool passed = false;
  {
    py::gil_scoped_release released;
    passed = component_log_densities(e, data, eps, z);
    if (passed) {
      const Index n = data.n, G = e.components;
      const bool noise = e.noise_density > 0.0;
      std::vector<double> log_pro(e.proportions.size());
      for (std::size_t k = 0; k < log_pro.size(); ++k) log_pro[k] = zelvar_log(e.proportions[k]);
      const double log_noise = noise ? log_pro[size(G)] + zelvar_log(e.noise_density) : 0.0;
      for (Index i = 0; i < n; ++i) {
        double top = noise ? log_noise : -std::numeric_limits<double>::infinity();
        for (Index k = 0; k < G; ++k) top = std::max(top, log_pro[size(k)] + z[size(i + k * n)]);
        double sum = noise ? zelvar_exp(log_noise - top) : 0.0;
        for (Index k = 0; k < G; ++k)
          sum += zelvar_exp(log_pro[size(k)] + z[size(i + k * n)] - top);
        result[size(i)] = top + zelvar_log(sum);
      }
    }
  }
  if (!passed) throw Error(kFailedTest);
  return to_numpy(std::move(result), {data.n});
}

/// The agglomeration of all rows of x: merge m joins the group labelled larger[m] into the one
/// labelled smaller[m] (1-based observation labels; a union keeps the smaller one) at costs[m].
py::tuple agglomerate(const py::array& x, const std::string& hierarchy, double alpha, double beta) {
  const auto chosen = zelvar::run::hierarchy_from_name(hierarchy);
  if (!chosen) throw Error("unknown agglomeration '" + hierarchy + "' (EII, VII, EEE or VVV)");
  const ColumnMajor data = column_major(x);
  check_finite(data, {});
  zelvar::run::Merges merges;
  {
    py::gil_scoped_release released;
    merges = zelvar::run::agglomerate(data.values, data.n, data.p, *chosen, alpha, beta);
  }
  const Index m = static_cast<Index>(merges.costs.size());
  return py::make_tuple(to_numpy(std::move(merges.smaller), {m}),
                        to_numpy(std::move(merges.larger), {m}),
                        to_numpy(std::move(merges.costs), {m}));
}

/// The run's starting partition at G from a merge sequence: labels 1..G by first appearance.
py::array_t<int> cut(const std::vector<int>& smaller, const std::vector<int>& larger, int groups) {
  if (smaller.size() != larger.size())
    throw Error("the merge sequence's two label arrays differ in length");
  zelvar::run::Merges merges;
  merges.observations = static_cast<Index>(smaller.size()) + 1;
  merges.smaller = smaller;
  merges.larger = larger;
  merges.costs.assign(smaller.size(), 0.0);
  return to_numpy(zelvar::run::cut(merges, groups), {merges.observations});
}

}  // namespace

PYBIND11_MODULE(_core, module) {
  module.doc() = "The compiled core of zelvar02: the clustering run, E-steps and log densities.";
  static py::exception<Error> input_error(module, "InputError", PyExc_ValueError);
  py::register_exception_translator([](std::exception_ptr thrown) {
    try {
      if (thrown) std::rethrow_exception(thrown);
    } catch (const Error& error) {
      PyErr_SetString(input_error.ptr(), error.what());
    }
  });
  module.def("cluster", &cluster, py::arg("x"), py::arg("models"), py::arg("groups"),
             py::arg("hierarchy"), py::arg("noise"), py::arg("max_iter"), py::arg("tol"),
             py::arg("threads"), py::arg("seed"), py::arg("hc_sample"), py::arg("starts"),
             py::arg("criterion"), py::arg("keep_constant"), py::arg("names"), py::arg("prior"));
  module.def("e_step", &e_step, py::arg("estimate"), py::arg("x"), py::arg("eps"));
  module.def("log_density", &log_density, py::arg("estimate"), py::arg("x"), py::arg("eps"));
  module.def("agglomerate", &agglomerate, py::arg("x"), py::arg("hierarchy"), py::arg("alpha"),
             py::arg("beta"));
  module.def("cut", &cut, py::arg("smaller"), py::arg("larger"), py::arg("groups"));
  module.def(
      "parameter_count",
      [](const std::string& model, Index groups, Index variables, bool noise) {
        return zelvar::run::parameter_count(model_named(model), groups, variables, noise);
      },
      py::arg("model"), py::arg("groups"), py::arg("variables"), py::arg("noise"));
  module.def(
      "minimum_observations",
      [](const std::string& model, Index groups, Index variables) {
        return zelvar::run::minimum_observations(model_named(model), groups, variables);
      },
      py::arg("model"), py::arg("groups"), py::arg("variables"));
  module.attr("default_eps") = zelvar::run::Options{}.eps;
}
