// The run's input: the data and options checked, the table's models and G, the data copied
// and scaled.
#include "run/input.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>

#include "run/fits.h"
#include "run/models.h"

namespace zelvar::run::detail {

namespace {

std::size_t size(Index count) { return static_cast<std::size_t>(count); }

void check_data(const double* x, Index n, Index p, const std::vector<std::string>& names) {
  if (n < 1) throw Error("no observations");
  if (p < 1) throw Error("no variables");
  if (!names.empty() && static_cast<Index>(names.size()) != p)
    throw Error("the number of column names differs from the number of variables");
  to_int(n, "the number of observations");
  for (Index j = 0; j < p; ++j)
    for (Index i = 0; i < n; ++i)
      if (!std::isfinite(x[i + j * n]))
        throw Error("row " + std::to_string(i + 1) + ", column " + std::to_string(j + 1) +
                    ": the value is not finite");
}

// The models of the table: the defaults for the data's dimension, or the ones named, each of
// which must take data of that dimension.
std::vector<Model> table_models(const Options& options, Index p) {
  std::vector<Model> models;
  if (options.models.empty()) {
    if (p == 1) return {kUnivariateModels.begin(), kUnivariateModels.end()};
    return {kMultivariateModels.begin(), kMultivariateModels.end()};
  }
  for (Model model : options.models) {
    if (is_univariate(model) != (p == 1))
      throw Error(std::string("model ") + model_name(model) +
                  (p == 1 ? " needs two or more variables; univariate data take E and V"
                          : " is univariate; data with several variables take the "
                            "multivariate models"));
    if (std::find(models.begin(), models.end(), model) == models.end()) models.push_back(model);
  }
  return models;
}

std::vector<int> table_groups(const Options& options) {
  std::vector<int> groups;
  if (options.groups.empty()) throw Error("no numbers of components given");
  for (int G : options.groups) {
    if (G < 1)
      throw Error("the number of components must be at least 1 (got " + std::to_string(G) + ")");
    if (std::find(groups.begin(), groups.end(), G) == groups.end()) groups.push_back(G);
  }
  return groups;
}

void check_options(const Options& options) {
  if (options.max_iter < 1) throw Error("the iteration limit must be at least 1");
  if (options.threads < 0) throw Error("the number of threads must be 0 (all cores) or more");
  if (options.noise && !(options.noise_start > 0.0 && options.noise_start < 1.0))
    throw Error("the initial noise membership must lie strictly between 0 and 1");
}

// Enough observations for at least one requested fit.
void check_enough_observations(const Input& input) {
  Index smallest_need = std::numeric_limits<Index>::max();
  for (Model model : input.models)
    for (int G : input.groups)
      smallest_need = std::min(smallest_need, minimum_observations(model, G, input.p));
  const Index n = input.n;
  if (n < smallest_need)
    throw Error(std::to_string(n) + " observation" + (n == 1 ? "" : "s") +
                ": fewer than the smallest requested fit needs (" + std::to_string(smallest_need) +
                ")");
}

// Copies the data; with scaling, each column centred and divided by its standard deviation
// (divisor n - 1), a constant column only centred. Constant columns are reported.
void copy_and_scale(const double* x, Input& input, bool scale, Result& result) {
  const Index n = input.n, p = input.p;
  input.data.assign(x, x + n * p);
  for (Index j = 0; j < p; ++j) {
    double* column = input.data.data() + j * n;
    double mean = 0.0;
    for (Index i = 0; i < n; ++i) mean += column[i];
    mean /= static_cast<double>(n);
    double sum_squares = 0.0;
    for (Index i = 0; i < n; ++i) sum_squares += (column[i] - mean) * (column[i] - mean);
    bool constant = true;
    for (Index i = 1; i < n && constant; ++i) constant = column[i] == column[0];
    if (constant)
      result.warnings.push_back("column '" + result.names[size(j)] +
                                "' is constant: models that need its variance cannot fit");
    if (scale) {
      const double spread =
          (constant || n < 2) ? 1.0 : std::sqrt(sum_squares / static_cast<double>(n - 1));
      for (Index i = 0; i < n; ++i) column[i] = (column[i] - mean) / spread;
      result.centre.push_back(mean);
      result.spread.push_back(spread);
    }
  }
}

// More parameters than observations: one warning per model, from its smallest such G.
void warn_overparameterized(const Input& input, bool noise, Result& result) {
  for (Model model : input.models)
    for (int G : input.groups) {
      const Index count = parameter_count(model, G, input.p, noise);
      if (count > input.n) {
        result.warnings.push_back(std::string(model_name(model)) +
                                  " with G = " + std::to_string(G) + " has " +
                                  std::to_string(count) + " parameters, more than the " +
                                  std::to_string(input.n) + " observations");
        break;
      }
    }
}

}  // namespace

int Input::max_groups() const { return *std::max_element(groups.begin(), groups.end()); }

Input read_input(const double* x, Index n, Index p, const Options& options,
                 const std::vector<std::string>& names, Result& result) {
  check_data(x, n, p, names);
  result.observations = n;
  result.variables = p;
  for (Index j = 0; j < p; ++j)
    result.names.push_back(names.empty() ? "x" + std::to_string(j + 1) : names[size(j)]);

  Input input;
  input.n = n;
  input.p = p;
  input.models = table_models(options, p);
  input.groups = table_groups(options);
  result.models = input.models;
  result.groups = input.groups;
  check_options(options);
  check_enough_observations(input);
  if (options.hc_sample < 2) throw Error("the agglomeration sample must hold at least 2 rows");
  copy_and_scale(x, input, options.scale, result);
  warn_overparameterized(input, options.noise, result);
  return input;
}

}  // namespace zelvar::run::detail
