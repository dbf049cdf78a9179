// The run's input: the data and options checked, the table's models and G, the data copied
// and scaled.
#include "run/input.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>

#include "run/degeneracy.h"
#include "run/fits.h"
#include "run/models.h"

namespace zelvar::run::detail {

namespace {

// Turns a caller's table and options into the Input that the fits work from. read_input drives the
// rest: it checks the data, picks the columns, then settles the models, groups and options, and
// only after that copies and scales. The order matters, since the models allowed and the
// observations needed both depend on the number of columns kept. Requests that cannot be met throw
// Error, while conditions a run can live with are added to the warnings.
std::size_t size(Index count) { return static_cast<std::size_t>(count); }

// The counts are tested first, so later code can rely on a row 0 and a column 0. Empty names mean
// unnamed columns. The scan goes column by column, and the cell reported is the first bad one in
// that order.
void check_data(const DataView& x, const std::vector<std::string>& names) {
  const Index n = x.n, p = x.p;
  if (n < 1) throw Error("no observations");
  if (p < 1) throw Error("no variables");
  if (!names.empty() && static_cast<Index>(names.size()) != p)
    throw Error("the number of column names differs from the number of variables");
  to_int(n, "the number of observations");
  for (Index j = 0; j < p; ++j)
    for (Index i = 0; i < n; ++i)
      if (!std::isfinite(x(i, j)))
        throw Error("row " + std::to_string(i + 1) + ", column " + std::to_string(j + 1) +
                    ": the value is not finite");
}

}  // namespace

std::vector<Model> table_models(const Options& options, Index p) {
  std::vector<Model> models;
  // read_input passes the dimension left after constant columns are dropped: three columns, two of
  // them constant, give p = 1, so the defaults are E and V and a named EII is refused.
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
    // Given 3, 1, 3, 2 the list becomes 3, 1, 2: the first occurrence fixes the place.
    if (std::find(groups.begin(), groups.end(), G) == groups.end()) groups.push_back(G);
  }
  return groups;
}

void check_options(const Options& options) {
  if (options.max_iter < 1) throw Error("the iteration limit must be at least 1");
  if (options.threads < 0) throw Error("the number of threads must be 0 (all cores) or more");
  // Written as a negated conjunction so that a NaN, for which both comparisons are false, is
  // refused too.
  if (options.noise && !(options.noise_start > 0.0 && options.noise_start < 1.0))
    throw Error("the initial noise membership must lie strictly between 0 and 1");
}

void check_enough_observations(const Input& input) {
  // A minimum over the table, so passing does not make each fit possible. With n = 5 and p = 2,
  // VVV needs 3 observations for G = 1 and 6 for G = 2, and the check passes on the 3.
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

namespace {

bool constant(const double* column, Index n) {
  for (Index i = 1; i < n; ++i)
    if (column[i] != column[0]) return false;
  return true;
}

// Exact comparison with the first row, made through the view because nothing is copied yet. A
// single row would count as constant, hence the x.n > 1 guard in columns_to_fit.
bool constant(const DataView& x, Index j) {
  for (Index i = 1; i < x.n; ++i)
    if (x(i, j) != x(0, j)) return false;
  return true;
}

}  // namespace

std::vector<Index> fitted_columns(const std::vector<bool>& constant_columns,
                                  const std::vector<std::string>& names, bool keep_constant,
                                  std::vector<std::string>& warnings) {
  const Index p = static_cast<Index>(constant_columns.size());
  std::vector<Index> columns;
  std::string left_out;
  for (Index j = 0; j < p; ++j) {
    const bool is_constant = constant_columns[size(j)];
    if (is_constant && keep_constant)
      warnings.push_back("column '" + names[size(j)] +
                         "' is constant: models that need its variance cannot fit");
    if (is_constant && !keep_constant)
      left_out += (left_out.empty() ? "'" : ", '") + names[size(j)] + "'";
    else
      columns.push_back(j);
  }
  if (columns.empty()) throw Error("every column is constant: nothing to cluster");
  // The plural test counts what was kept: of 5 columns, 4 kept gives 5 < 5, so one was left out; 3
  // kept gives 4 < 5, so two were.
  if (!left_out.empty())
    warnings.push_back("constant column" + std::string(columns.size() + 1 < size(p) ? "s " : " ") +
                       left_out + " left out of every fit");
  return columns;
}

namespace {

// The columns the fits see: all, or all but the constant ones, which carry no information
// about clusters and make every covariance singular. Either way they are reported.
std::vector<Index> columns_to_fit(const DataView& x, const std::vector<std::string>& names,
                                  bool keep_constant, std::vector<std::string>& warnings) {
  std::vector<bool> constant_columns(size(x.p));
  // One row has no spread in anything, and too few rows is the error to report then.
  for (Index j = 0; j < x.p; ++j) constant_columns[size(j)] = x.n > 1 && constant(x, j);
  return fitted_columns(constant_columns, names, keep_constant, warnings);
}

// The one copy of the caller's data: the fitted columns, column-major, as given.
void copy_columns(const DataView& x, const std::vector<Index>& columns, Input& input) {
  // input.p must already equal the number of columns, as it sizes the buffer.
  const Index n = input.n;
  input.data.resize(size(n * input.p));
  for (std::size_t c = 0; c < columns.size(); ++c) {
    double* column = input.data.data() + static_cast<Index>(c) * n;
    for (Index i = 0; i < n; ++i) column[i] = x(i, columns[c]);
  }
}

// In place, each column centred and divided by its standard deviation (divisor n - 1), a
// constant column only centred.
void scale_columns(Input& input, Result& result) {
  const Index n = input.n;
  for (Index c = 0; c < input.p; ++c) {
    double* column = input.data.data() + c * n;
    double mean = 0.0;
    for (Index i = 0; i < n; ++i) mean += column[i];
    mean /= static_cast<double>(n);
    double sum_squares = 0.0;
    for (Index i = 0; i < n; ++i) sum_squares += (column[i] - mean) * (column[i] - mean);
    // Values are compared rather than trusting a zero sum of squares: a rounded mean can leave
    // tiny residues in a constant column, and dividing by their root would blow them up to unit
    // size. For 2, 4, 6 the mean is 4, the sum of squares 8 and the spread sqrt(8 / 2) = 2, giving
    // -1, 0, 1.
    const double spread =
        (constant(column, n) || n < 2) ? 1.0 : std::sqrt(sum_squares / static_cast<double>(n - 1));
    for (Index i = 0; i < n; ++i) column[i] = (column[i] - mean) / spread;
    result.centre.push_back(mean);
    result.spread.push_back(spread);
  }
}

}  // namespace

void warn_overparameterized(const Input& input, bool noise, Result& result) {
  for (Model model : input.models)
    for (int G : input.groups) {
      // VVV with G = 3, p = 2 and no noise counts 6 means + 2 proportions + 9 covariance
      // parameters = 17, so 16 observations draw the warning and 17 do not.
      const Index count = parameter_count(model, G, input.p, noise);
      if (count > input.n) {
        result.warnings.push_back(std::string(model_name(model)) +
                                  " with G = " + std::to_string(G) + " has " +
                                  std::to_string(count) + " parameters, more than the " +
                                  std::to_string(input.n) + " observations");
        // One warning per model, for the first G in the order requested that exceeds the
        // observations.
        break;
      }
    }
}

// Needs a non-empty groups, which table_groups guarantees.
int Input::max_groups() const { return *std::max_element(groups.begin(), groups.end()); }

Input read_input(const DataView& x, const Options& options, const std::vector<std::string>& names,
                 Result& result) {
  const Index n = x.n, p = x.p;
  check_data(x, names);
  std::vector<std::string> all_names;
  // Default names use the position in the caller's table, so dropping column 2 of three leaves x1
  // and x3.
  for (Index j = 0; j < p; ++j)
    all_names.push_back(names.empty() ? "x" + std::to_string(j + 1) : names[size(j)]);
  result.observations = n;
  result.columns = columns_to_fit(x, all_names, options.keep_constant, result.warnings);
  for (Index j : result.columns) result.names.push_back(all_names[size(j)]);

  Input input;
  input.n = n;
  input.p = result.variables = static_cast<Index>(result.columns.size());
  input.models = table_models(options, input.p);
  input.groups = table_groups(options);
  result.models = input.models;
  result.groups = input.groups;
  check_options(options);
  check_enough_observations(input);
  if (options.hc_sample < 2) throw Error("the agglomeration sample must hold at least 2 rows");
  copy_columns(x, result.columns, input);
  // The rounding test needs the data as given, so it reads the copy before scaling; in the
  // units of the fits its scale is then divided by the column's spread, which is what
  // rounding_scales does with the spreads given (r / sqrt(12) / 1 is r / sqrt(12) exactly).
  input.rounding = rounding_scales(input.data.data(), n, input.p, {});
  if (options.scale) {
    scale_columns(input, result);
    // A constant column has spread 1, so there is no division by zero here.
    for (Index c = 0; c < input.p; ++c) input.rounding[size(c)] /= result.spread[size(c)];
  }
  warn_overparameterized(input, options.noise, result);
  return input;
}

}  // namespace zelvar::run::detail
