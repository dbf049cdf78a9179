// The two figures of zelvar02-cluster, drawn with cairo: SVG or PNG by the file's extension.
#ifndef ZELVAR_CLUSTER_PLOT_H
#define ZELVAR_CLUSTER_PLOT_H

#include <cairo.h>

#include <optional>
#include <string>
#include <utility>

#include "run/run.h"

namespace zelvar::cluster {

/// True for a path ending in .svg or .png (any letter case).
bool plot_extension_known(const std::string& path);

/// The BIC plot's vertical range (of ICL instead when the run chose by ICL, and so in the
/// rest of this comment and of plot_bic's): from the largest BIC down to the lowest BIC of the
/// leading half of the models (rounded up), ranked by their best BIC. The leaders' whole curves
/// show, and the curves of models far below them do not squeeze the leaders into one line. NaN low
/// end when no fit is usable.
std::pair<double, double> bic_range(const run::Result& result);

/// Twelve marker shapes, one per model of the BIC plot (kind 0 to 11), drawn at (x, y) with
/// radius r in the current colour.
void marker(cairo_t* cr, int kind, double x, double y, double r);

/// BIC against G, one line and marker per model (failed fits leave a gap), every G labelled,
/// the best fit circled; fits below bic_range run off the bottom and are counted beside it.
/// Returns an empty string, or what went wrong.
std::string plot_bic(const std::string& path, const run::Result& result);

/// The data coloured by the best fit's classification, each component's 95% ellipse, points
/// drawn larger and fainter the more uncertain their classification. x is n by p column-major in
/// the units given to the run (the plot applies the run's scaling itself). Axes: the two
/// variables for p = 2, the given 0-based columns, or else the first two principal axes of the
/// data (p > 2); for p = 1 the values against the component, with mean +- 2 sd per component.
std::string plot_classification(const std::string& path, const run::Result& result, const double* x,
                                std::optional<std::pair<run::Index, run::Index>> columns);

/// The classification as a matrix of every pair of variables (p > 2; otherwise as
/// plot_classification): row r, column c shows variable c across and r up, with each
/// component's 95% ellipse of that pair; the diagonal names the variables.
std::string plot_pairs(const std::string& path, const run::Result& result, const double* x);

}  // namespace zelvar::cluster

#endif  // ZELVAR_CLUSTER_PLOT_H
