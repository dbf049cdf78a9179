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

/// The noise component's density: 1 / the volume of the smallest box along the principal axes
/// of the data that holds every point. Throws Error when the data span no volume.
double noise_density(const std::vector<double>& data, Index n, Index p);

}  // namespace zelvar::run::detail

#endif  // ZELVAR_RUN_INPUT_H
