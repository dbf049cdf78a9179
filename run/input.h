// Internal to the run layer, the first steps of a run: the input read and validated, and the
// noise component's density.
#ifndef ZELVAR_RUN_INPUT_H
#define ZELVAR_RUN_INPUT_H

#include <string>
#include <vector>

#include "run/run.h"

namespace zelvar::run::detail {

/// What the fits of a run see: the table's models and numbers of components (in the order
/// given, duplicates dropped) and the data (n by p, column-major), scaled on request.
struct Input {
  Index n = 0, p = 0;
  std::vector<Model> models;
  std::vector<int> groups;
  std::vector<double> data;
  /// Per column, the standard deviation that the data's rounding alone gives, in the units of
  /// the fits, or 0 where the rounding test does not apply (degeneracy.h).
  std::vector<double> rounding;
  int max_groups() const;
};

/// Checks the data and options (throws Error with a one-line message), copies the columns to
/// fit (all but the constant ones, unless Options::keep_constant) and scales them, and fills
/// the result's variables, columns, names, models, groups, centre and spread, and the warnings
/// about the data (constant columns, fits with more parameters than observations).
Input read_input(const DataView& x, const Options& options, const std::vector<std::string>& names,
                 Result& result);

// The pieces of read_input, for a run whose rows are spread over processes and never held in
// one array (zelvar02-cluster-mpi): it finds the constant columns and scales by reductions of
// its own, and checks and reports everything else through these.

/// The models of the table: the defaults for the data's dimension p, or the ones named (in
/// their order, duplicates dropped), each of which must take data of that dimension.
std::vector<Model> table_models(const Options& options, Index p);
/// The numbers of components of the table, in their order, duplicates dropped; each >= 1.
std::vector<int> table_groups(const Options& options);
/// The iteration limit, thread count and initial noise membership in range.
void check_options(const Options& options);
/// Enough observations for at least one fit of the table.
void check_enough_observations(const Input& input);
/// The 0-based columns to fit, given which are constant (a warning naming them either way).
std::vector<Index> fitted_columns(const std::vector<bool>& constant_columns,
                                  const std::vector<std::string>& names, bool keep_constant,
                                  std::vector<std::string>& warnings);
/// One warning per model whose smallest G has more parameters than observations.
void warn_overparameterized(const Input& input, bool noise, Result& result);

/// The noise component's density: 1 / the volume of the smallest box along the principal axes
/// of the data that holds every point. Throws Error when the data span no volume.
double noise_density(const std::vector<double>& data, Index n, Index p);

}  // namespace zelvar::run::detail

#endif  // ZELVAR_RUN_INPUT_H
