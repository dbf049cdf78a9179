// The two figures of zelvar02-cluster, drawn with cairo: SVG or PNG by the file's extension.
#ifndef ZELVAR_CLUSTER_PLOT_H
#define ZELVAR_CLUSTER_PLOT_H

#include <optional>
#include <string>
#include <utility>

#include "run/run.h"

namespace zelvar::cluster {

/// True for a path ending in .svg or .png (any letter case).
bool plot_extension_known(const std::string& path);

/// BIC against G, one line per model (failed fits leave a gap), the best fit circled.
/// Returns an empty string, or what went wrong.
std::string plot_bic(const std::string& path, const run::Result& result);

/// The data coloured by the best fit's classification, each component's 95% ellipse, points
/// drawn larger and fainter the more uncertain their classification. x is n by p column-major in
/// the units given to the run (the plot applies the run's scaling itself). Axes: the two
/// variables for p = 2, the given 0-based columns, or else the first two principal axes of the
/// data (p > 2); for p = 1 the values against the component, with mean +- 2 sd per component.
std::string plot_classification(const std::string& path, const run::Result& result, const double* x,
                                std::optional<std::pair<run::Index, run::Index>> columns);

}  // namespace zelvar::cluster

#endif  // ZELVAR_CLUSTER_PLOT_H
