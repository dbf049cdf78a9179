// Figures with cairo: a small frame (margins, nice ticks, labels) and the two plots.
#include "cluster/plot.h"

#include <cairo-svg.h>
#include <cairo.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <numbers>
#include <vector>

#include "cluster/output_file.h"

namespace zelvar::cluster {

namespace {

using run::Index;

// The plotting area left inside the margins is 510 by 440 units: 720 - 80 - 130 across and 540 -
// 40 - 60 down. The right margin is the wide one because the legend is written there.
constexpr double kWidth = 720, kHeight = 540;
constexpr double kLeft = 80, kRight = 130, kTop = 40, kBottom = 60;

struct Colour {
  double r, g, b;
};
// Twelve distinguishable colours (one per model or component), then repeated.
constexpr Colour kPalette[] = {{0.12, 0.47, 0.71}, {0.89, 0.10, 0.11}, {0.20, 0.63, 0.17},
                               {1.00, 0.50, 0.00}, {0.42, 0.24, 0.60}, {0.65, 0.34, 0.16},
                               {0.97, 0.51, 0.75}, {0.40, 0.40, 0.40}, {0.74, 0.74, 0.13},
                               {0.09, 0.75, 0.81}, {0.55, 0.00, 0.00}, {0.00, 0.30, 0.30}};
// The index wraps round the table, so index 12 gets the colour of index 0 again and no caller has
// to limit its number of models or components.
Colour colour(std::size_t i) { return kPalette[i % std::size(kPalette)]; }

// Only the last dot counts: "out/Plot.SVG" gives "svg", and a path without a dot gives an empty
// string. If the last dot is in a directory name, as in "a.b/c", the result is "b/c", which
// matches no known extension.
std::string lower_extension(const std::string& path) {
  const auto dot = path.find_last_of('.');
  if (dot == std::string::npos) return "";
  std::string ext = path.substr(dot + 1);
  // The cast to unsigned char is required, since std::tolower is undefined for negative values and
  // a plain char may be negative for non-ASCII bytes.
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

// One figure: its surface (SVG streamed to the file, PNG through an image surface) and context.
// Both formats go through an OutputFile, so a failed plot leaves any earlier file as it was.
class Figure {
 public:
  explicit Figure(const std::string& path, double width = kWidth, double height = kHeight)
      : path_(path), png_(lower_extension(path) == "png"), out_(path) {
    if (!out_) write_error_ = errno;
    surface_ = png_ ? cairo_image_surface_create(CAIRO_FORMAT_ARGB32, int(width), int(height))
                    : cairo_svg_surface_create_for_stream(write, this, width, height);
    cr_ = cairo_create(surface_);
    cairo_set_source_rgb(cr_, 1, 1, 1);
    cairo_paint(cr_);
    cairo_select_font_face(cr_, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr_, 13);
  }
  ~Figure() {
    if (cr_) cairo_destroy(cr_);
    if (surface_) cairo_surface_destroy(surface_);
  }
  Figure(const Figure&) = delete;
  Figure& operator=(const Figure&) = delete;
  cairo_t* cr() const { return cr_; }

  /// Writes the file; returns an empty string or the reason it failed.
  std::string finish() {
    cairo_destroy(cr_);
    cr_ = nullptr;
    cairo_status_t status = CAIRO_STATUS_SUCCESS;
    if (png_) {
      status = cairo_surface_write_to_png_stream(surface_, write, this);
    } else {
      cairo_surface_finish(surface_);
      status = cairo_surface_status(surface_);
    }
    if (write_error_ == 0 && status == CAIRO_STATUS_SUCCESS && !out_.commit()) write_error_ = errno;
    if (write_error_ != 0) return path_ + ": cannot write the plot: " + std::strerror(write_error_);
    if (status != CAIRO_STATUS_SUCCESS)
      return path_ + ": cannot write the plot: " + cairo_status_to_string(status);
    return "";
  }

 private:
  // cairo's output callback: the bytes go to the temporary file; the first failure is kept.
  static cairo_status_t write(void* closure, const unsigned char* data, unsigned int length) {
    auto* figure = static_cast<Figure*>(closure);
    if (figure->write_error_ != 0) return CAIRO_STATUS_WRITE_ERROR;
    if (std::fwrite(data, 1, length, figure->out_.get()) != length) {
      figure->write_error_ = errno != 0 ? errno : EIO;
      return CAIRO_STATUS_WRITE_ERROR;
    }
    return CAIRO_STATUS_SUCCESS;
  }

  std::string path_;
  bool png_;
  OutputFile out_;
  int write_error_ = 0;
  cairo_surface_t* surface_ = nullptr;
  cairo_t* cr_ = nullptr;
};

// A linear axis from data range [lo, hi] onto pixel range [a, b], with nice tick values.
struct Axis {
  double lo, hi, a, b;
  // The formula needs hi > lo, which padded() arranges for finite input. The pixel range may run
  // backwards: with a = 480 and b = 40, lo lands at the bottom of the plot and hi at the top, as
  // cairo's y grows downwards.
  double map(double v) const { return a + (v - lo) / (hi - lo) * (b - a); }
  std::vector<double> ticks() const {
    // The aim is about six intervals, with a step of 1, 2, 2.5 or 5 times a power of ten. For the
    // range 0 to 10, raw is 1.67 and magnitude 1, so the step is 2 and the ticks are 0, 2, 4, 6,
    // 8, 10. The factor 10 ends the search when raw is more than 5 magnitudes.
    const double span = hi - lo, raw = span / 6.0;
    const double magnitude = std::pow(10.0, std::floor(std::log10(raw)));
    double step = magnitude;
    for (double m : {1.0, 2.0, 2.5, 5.0, 10.0})
      if (m * magnitude >= raw) {
        step = m * magnitude;
        break;
      }
    std::vector<double> result;
    // Starting at the first multiple of step not below lo keeps the ticks on round values. The
    // small allowance at hi keeps a last tick that rounding has pushed just past the end, and
    // values that are zero but for rounding become exactly 0.0, so the label is "0" and not
    // something like "1e-17" or "-0".
    for (double t = std::ceil(lo / step) * step; t <= hi + 1e-9 * span; t += step)
      result.push_back(std::abs(t) < 1e-12 * span ? 0.0 : t);
    return result;
  }
};

// Widens a data range by 5% at each end, so that extreme points do not sit on the frame, and pairs
// it with its pixel range.
Axis padded(double lo, double hi, double a, double b) {
  // A range of no width would make Axis::map divide by zero, so it is opened first by 5% of the
  // value or by 0.5, whichever is larger. With lo = hi = 100 it becomes 95 to 105, and after
  // padding 94.5 to 105.5; with lo = hi = 3 it becomes 2.5 to 3.5, then 2.45 to 3.55.
  if (!(hi > lo)) {
    const double half = std::max(std::abs(lo) * 0.05, 0.5);
    lo -= half;
    hi += half;
  }
  const double pad = 0.05 * (hi - lo);
  return {lo - pad, hi + pad, a, b};
}

// Places the inked box of the string relative to (x, y). The alignments are fractions of that box:
// 0 puts its left or top edge at the point, 0.5 its middle, 1 its right or bottom edge. For
// vertical text they apply along the rotated directions, and the text reads upwards.
void text(cairo_t* cr, double x, double y, const std::string& s, double align_x, double align_y,
          bool vertical = false) {
  cairo_text_extents_t e;
  cairo_text_extents(cr, s.c_str(), &e);
  cairo_save(cr);
  cairo_translate(cr, x, y);
  if (vertical) cairo_rotate(cr, -std::numbers::pi / 2);
  // Subtracting the bearings moves the reference from the text origin on the baseline to the
  // corner of the inked box; without that, labels with different letters would be shifted against
  // each other.
  cairo_move_to(cr, -e.x_bearing - align_x * e.width, -e.y_bearing - align_y * e.height);
  cairo_show_text(cr, s.c_str());
  cairo_restore(cr);
  cairo_new_path(cr);  // show_text leaves a current point that a following arc would join
}

std::string tick_label(double v) {
  char s[32];
  std::snprintf(s, sizeof s, "%g", v);
  return s;
}

// The plot's box, ticks and labels; x_ticks, when given, replace the nice ticks of x.
void frame(cairo_t* cr, const Axis& x, const Axis& y, const std::string& title,
           const std::string& x_label, const std::string& y_label,
           const std::vector<double>* x_ticks = nullptr) {
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_set_line_width(cr, 1);
  cairo_rectangle(cr, kLeft, kTop, kWidth - kLeft - kRight, kHeight - kTop - kBottom);
  cairo_stroke(cr);
  cairo_set_font_size(cr, 11);
  for (double t : x_ticks ? *x_ticks : x.ticks()) {
    cairo_move_to(cr, x.map(t), kHeight - kBottom);
    cairo_line_to(cr, x.map(t), kHeight - kBottom + 5);
    cairo_stroke(cr);
    text(cr, x.map(t), kHeight - kBottom + 8, tick_label(t), 0.5, 0);
  }
  for (double t : y.ticks()) {
    cairo_move_to(cr, kLeft - 5, y.map(t));
    cairo_line_to(cr, kLeft, y.map(t));
    cairo_stroke(cr);
    text(cr, kLeft - 8, y.map(t), tick_label(t), 1, 0.5);
  }
  cairo_set_font_size(cr, 13);
  text(cr, (kLeft + kWidth - kRight) / 2, kHeight - 22, x_label, 0.5, 0);
  text(cr, 18, (kTop + kHeight - kBottom) / 2, y_label, 0.5, 0, true);
  cairo_set_font_size(cr, 15);
  text(cr, (kLeft + kWidth - kRight) / 2, 12, title, 0.5, 0);
  cairo_set_font_size(cr, 12);
}

// Twelve markers, one per model: filled circle, square, triangles and diamond, then plus, cross
// and asterisk, then the first four open.
}  // namespace

void marker(cairo_t* cr, int kind, double x, double y, double r) {
  constexpr int kMarkers = 12;
  const double pi = std::numbers::pi;
  const auto polygon = [&](int corners, double turn) {
    for (int k = 0; k < corners; ++k) {
      const double a = turn + 2 * pi * k / corners;
      if (k == 0)
        cairo_move_to(cr, x + r * std::cos(a), y - r * std::sin(a));
      else
        cairo_line_to(cr, x + r * std::cos(a), y - r * std::sin(a));
    }
    cairo_close_path(cr);
  };
  const auto shape = [&](int which) {
    switch (which) {
      case 0:
        cairo_new_sub_path(cr);
        cairo_arc(cr, x, y, r * 0.9, 0, 2 * pi);
        break;
      case 1:
        cairo_rectangle(cr, x - r * 0.8, y - r * 0.8, 1.6 * r, 1.6 * r);
        break;
      case 2:
        polygon(3, pi / 2);
        break;
      case 3:
        polygon(4, pi / 2);
        break;
      default:
        polygon(3, -pi / 2);
        break;
    }
  };
  const auto stroke_lines = [&](bool plus, bool cross) {
    if (plus) {
      cairo_move_to(cr, x - r, y);
      cairo_line_to(cr, x + r, y);
      cairo_move_to(cr, x, y - r);
      cairo_line_to(cr, x, y + r);
    }
    if (cross) {
      const double d = r * 0.75;
      cairo_move_to(cr, x - d, y - d);
      cairo_line_to(cr, x + d, y + d);
      cairo_move_to(cr, x - d, y + d);
      cairo_line_to(cr, x + d, y - d);
    }
  };
  cairo_save(cr);
  cairo_new_path(cr);
  cairo_set_line_width(cr, 1.6);
  kind %= kMarkers;
  if (kind < 5) {
    shape(kind);
    cairo_fill(cr);
  } else if (kind < 8) {
    stroke_lines(kind != 6, kind != 5);
    cairo_stroke(cr);
  } else {
    shape(kind - 8);
    cairo_stroke(cr);
  }
  cairo_restore(cr);
}

namespace {

void legend_entry(cairo_t* cr, std::size_t row, Colour c, const std::string& label,
                  std::optional<int> kind = std::nullopt, double x0 = kWidth - kRight + 14) {
  const double x = x0, y = kTop + 10 + 20 * double(row);
  cairo_set_source_rgb(cr, c.r, c.g, c.b);
  cairo_set_line_width(cr, 2);
  cairo_move_to(cr, x, y);
  cairo_line_to(cr, x + 22, y);
  cairo_stroke(cr);
  if (kind) {
    marker(cr, *kind, x + 11, y, 4.5);
  } else {
    cairo_arc(cr, x + 11, y, 3, 0, 2 * std::numbers::pi);
    cairo_fill(cr);
  }
  cairo_set_source_rgb(cr, 0, 0, 0);
  text(cr, x + 30, y, label, 0, 0.5);
}

// Eigen-decomposition of a symmetric matrix by cyclic Jacobi rotations (small p only):
// eigenvalues into values, eigenvectors into the columns of vectors (p by p, column-major).
void symmetric_eigen(std::vector<double> a, Index p, std::vector<double>& values,
                     std::vector<double>& vectors) {
  // The vectors start as the identity and collect every rotation applied to the matrix, so at the
  // end column i belongs to the i-th diagonal entry. The eigenvalues come out in no particular
  // order. The matrix is taken by value because the rotations overwrite it.
  vectors.assign(std::size_t(p * p), 0.0);
  for (Index i = 0; i < p; ++i) vectors[std::size_t(i + i * p)] = 1.0;
  auto A = [&](Index i, Index j) -> double& { return a[std::size_t(i + j * p)]; };
  auto V = [&](Index i, Index j) -> double& { return vectors[std::size_t(i + j * p)]; };
  for (int sweep = 0; sweep < 60; ++sweep) {
    double off = 0.0;
    for (Index i = 0; i < p; ++i)
      for (Index j = i + 1; j < p; ++j) off += A(i, j) * A(i, j);
    // The sum covers the squares above the diagonal only, as the matrix stays symmetric. The limit
    // is absolute, not relative to the size of the entries; when it is not reached, the loop stops
    // after 60 sweeps and the current diagonal is used.
    if (off < 1e-30) break;
    for (Index i = 0; i < p; ++i)
      for (Index j = i + 1; j < p; ++j) {
        // An entry that is already zero needs no rotation, and skipping it avoids a division by
        // zero in theta.
        if (A(i, j) == 0.0) continue;
        const double theta = (A(j, j) - A(i, i)) / (2 * A(i, j));
        // This is the smaller root of t*t + 2*theta*t - 1 = 0, so the rotation is at most 45
        // degrees. For the matrix (2 1; 1 2), theta is 0, t is 1, c and s are both 0.707, and the
        // diagonal becomes 1 and 3 with zero beside it.
        const double t = (theta >= 0 ? 1 : -1) / (std::abs(theta) + std::sqrt(theta * theta + 1));
        const double c = 1 / std::sqrt(t * t + 1), s = t * c;
        // The columns are rotated first, then the rows of that result, which together give J' A J
        // and clear A(i, j). Both old values are saved in u and w, since each assignment needs the
        // two of them.
        for (Index k = 0; k < p; ++k) {
          const double u = A(k, i), w = A(k, j);
          A(k, i) = c * u - s * w;
          A(k, j) = s * u + c * w;
        }
        for (Index k = 0; k < p; ++k) {
          const double u = A(i, k), w = A(j, k);
          A(i, k) = c * u - s * w;
          A(j, k) = s * u + c * w;
        }
        for (Index k = 0; k < p; ++k) {
          const double u = V(k, i), w = V(k, j);
          V(k, i) = c * u - s * w;
          V(k, j) = s * u + c * w;
        }
      }
  }
  values.resize(std::size_t(p));
  for (Index i = 0; i < p; ++i) values[std::size_t(i)] = A(i, i);
}

}  // namespace

bool plot_extension_known(const std::string& path) {
  const std::string ext = lower_extension(path);
  return ext == "svg" || ext == "png";
}

namespace {
// The criterion the run chose by, which the figure draws: BIC, or ICL under --criterion icl.
double criterion(const run::Result& result, const run::Fit& fit) {
  return result.criterion == run::Criterion::ICL ? fit.icl : fit.bic;
}
}  // namespace

std::pair<double, double> bic_range(const run::Result& result) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const std::size_t columns = result.groups.size();
  // Each model's best and lowest usable BIC.
  std::vector<std::pair<double, double>> models;  // (best, lowest)
  for (std::size_t a = 0; a < result.models.size(); ++a) {
    double best = -kInf, lowest = kInf;
    for (std::size_t g = 0; g < columns; ++g) {
      const run::Fit& fit = result.fits[a * columns + g];
      const double value = criterion(result, fit);
      if (!run::usable(fit.status) || !std::isfinite(value)) continue;
      best = std::max(best, value);
      lowest = std::min(lowest, value);
    }
    if (std::isfinite(best)) models.emplace_back(best, lowest);
  }
  if (models.empty()) return {std::numeric_limits<double>::quiet_NaN(), -kInf};
  // The leading half (rounded up) by their best; stable, so ties keep the table order.
  std::stable_sort(models.begin(), models.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  const std::size_t leading = (models.size() + 1) / 2;
  double lo = kInf;
  for (std::size_t m = 0; m < leading; ++m) lo = std::min(lo, models[m].second);
  return {lo, models.front().first};
}

std::string plot_bic(const std::string& path, const run::Result& result) {
  if (!plot_extension_known(path)) return path + ": a plot file must end in .svg or .png";
  const std::string name = result.criterion == run::Criterion::ICL ? "ICL" : "BIC";
  const auto [lo, hi] = bic_range(result);
  if (!std::isfinite(lo)) return path + ": no fit succeeded, so there is no " + name + " to plot";
  const auto [g_lo, g_hi] = std::minmax_element(result.groups.begin(), result.groups.end());
  const Axis x = padded(*g_lo, *g_hi, kLeft, kWidth - kRight);
  const Axis y = padded(lo, hi, kHeight - kBottom, kTop);
  // Every G is labelled (they are whole numbers, and rarely more than a few dozen).
  const std::vector<double> g_ticks(result.groups.begin(), result.groups.end());
  Figure figure(path);
  cairo_t* cr = figure.cr();
  frame(cr, x, y, name + " by model and number of components", "number of components G", name,
        &g_ticks);
  // Lines and markers inside the box: fits below the range run off its bottom edge.
  cairo_save(cr);
  cairo_rectangle(cr, kLeft, kTop, kWidth - kLeft - kRight, kHeight - kTop - kBottom);
  cairo_clip(cr);
  // Points in increasing G, so that lines run left to right whatever the table order.
  std::vector<std::size_t> by_g(result.groups.size());
  for (std::size_t g = 0; g < by_g.size(); ++g) by_g[g] = g;
  std::sort(by_g.begin(), by_g.end(),
            [&](std::size_t a, std::size_t b) { return result.groups[a] < result.groups[b]; });
  const std::size_t columns = result.groups.size();
  std::size_t below = 0;
  for (std::size_t a = 0; a < result.models.size(); ++a) {
    const Colour c = colour(a);
    cairo_set_source_rgb(cr, c.r, c.g, c.b);
    cairo_set_line_width(cr, 1.8);
    bool drawing = false;
    for (std::size_t g : by_g) {
      const run::Fit& fit = result.fits[a * columns + g];
      if (!run::usable(fit.status)) {
        drawing = false;
        continue;
      }
      const double px = x.map(fit.groups), py = y.map(criterion(result, fit));
      if (drawing)
        cairo_line_to(cr, px, py);
      else
        cairo_move_to(cr, px, py);
      drawing = true;
    }
    cairo_stroke(cr);
    for (std::size_t g : by_g) {
      const run::Fit& fit = result.fits[a * columns + g];
      if (!run::usable(fit.status)) continue;
      if (criterion(result, fit) < y.lo) ++below;
      marker(cr, int(a), x.map(fit.groups), y.map(criterion(result, fit)), 4.5);
    }
  }
  cairo_restore(cr);
  for (std::size_t a = 0; a < result.models.size(); ++a)
    legend_entry(cr, a, colour(a), run::model_name(result.models[a]), int(a));
  double note = kTop + 20 + 20 * double(result.models.size());
  if (const run::Fit* best = result.best_fit()) {
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_set_line_width(cr, 1.5);
    cairo_arc(cr, x.map(best->groups), y.map(criterion(result, *best)), 9, 0, 2 * std::numbers::pi);
    cairo_stroke(cr);
    text(cr, kWidth - kRight + 14, note,
         std::string("best: ") + run::model_name(best->model) +
             ", G=" + std::to_string(best->groups),
         0, 0.5);
    note += 20;
  }
  if (below > 0) {
    text(cr, kWidth - kRight + 14, note,
         std::to_string(below) + " fit" + (below > 1 ? "s" : "") + " below", 0, 0.5);
    text(cr, kWidth - kRight + 14, note + 16, "the range", 0, 0.5);
  }
  return figure.finish();
}

namespace {

// The data in the units of the fit: centred and scaled when the run standardised the columns.
struct FitUnits {
  const run::Result& result;
  const double* x;
  Index n;
  double operator()(Index i, Index j) const {
    const double v = x[i + j * n];
    return result.centre.empty()
               ? v
               : (v - result.centre[std::size_t(j)]) / result.spread[std::size_t(j)];
  }
};

// The radius holding 95% of a two-dimensional Gaussian: sqrt(-2 log 0.05) standard deviations.
double ellipse_radius() { return std::sqrt(-2.0 * std::log(0.05)); }

// Projection onto two axes: rows a0 and a1 (each p long) and an offset.
struct Projection {
  std::vector<double> a0, a1, offset;
  std::string x_label, y_label;
  template <class Coordinate>
  double along(Coordinate coordinate, const std::vector<double>& axis) const {
    double s = 0.0;
    for (std::size_t j = 0; j < axis.size(); ++j) s += axis[j] * (coordinate(Index(j)) - offset[j]);
    return s;
  }
};

// First two principal axes of the data: eigenvectors of the covariance, largest first.
void principal_axes(const FitUnits& value, Index p, Projection& proj) {
  const Index n = value.n;
  std::vector<double> mean(std::size_t(p), 0.0), cov(std::size_t(p * p), 0.0);
  for (Index j = 0; j < p; ++j) {
    for (Index i = 0; i < n; ++i) mean[std::size_t(j)] += value(i, j);
    mean[std::size_t(j)] /= double(n);
  }
  for (Index j = 0; j < p; ++j)
    for (Index k = 0; k <= j; ++k) {
      double s = 0.0;
      for (Index i = 0; i < n; ++i)
        s += (value(i, j) - mean[std::size_t(j)]) * (value(i, k) - mean[std::size_t(k)]);
      cov[std::size_t(j + k * p)] = cov[std::size_t(k + j * p)] = s / double(n);
    }
  std::vector<double> values, vectors;
  symmetric_eigen(cov, p, values, vectors);
  std::vector<Index> order(static_cast<std::size_t>(p));
  for (Index j = 0; j < p; ++j) order[std::size_t(j)] = j;
  std::sort(order.begin(), order.end(),
            [&](Index a, Index b) { return values[std::size_t(a)] > values[std::size_t(b)]; });
  for (Index j = 0; j < p; ++j) {
    proj.a0[std::size_t(j)] = vectors[std::size_t(j + order[0] * p)];
    proj.a1[std::size_t(j)] = vectors[std::size_t(j + order[1] * p)];
  }
  proj.offset = mean;
  proj.x_label = "first principal axis";
  proj.y_label = "second principal axis";
}

Projection choose_projection(const run::Result& result, const FitUnits& value,
                             std::optional<std::pair<Index, Index>> columns) {
  const Index p = result.variables;
  Projection proj;
  proj.a0.assign(static_cast<std::size_t>(p), 0.0);
  proj.a1 = proj.offset = proj.a0;
  if (p == 1) {
    proj.a0[0] = 1.0;
    proj.x_label = result.names[0];
    proj.y_label = "component";
  } else if (columns || p == 2) {
    const auto [c0, c1] = columns.value_or(std::pair<Index, Index>{0, 1});
    proj.a0[std::size_t(c0)] = 1.0;
    proj.a1[std::size_t(c1)] = 1.0;
    proj.x_label = result.names[std::size_t(c0)];
    proj.y_label = result.names[std::size_t(c1)];
  } else {
    principal_axes(value, p, proj);
  }
  return proj;
}

struct Ellipse {
  double cx, cy, a, b, angle;
};

// The 95% ellipse of a 2 by 2 covariance [sxx sxy; sxy syy] centred at (cx, cy): semi-axes from
// its eigenvalues mid +- half, the angle of its leading eigenvector.
Ellipse ellipse_of(double cx, double cy, double sxx, double syy, double sxy) {
  const double radius = ellipse_radius();
  const double mid = 0.5 * (sxx + syy),
               half = std::sqrt(0.25 * (sxx - syy) * (sxx - syy) + sxy * sxy);
  return {cx, cy, radius * std::sqrt(std::max(mid + half, 0.0)),
          radius * std::sqrt(std::max(mid - half, 0.0)), 0.5 * std::atan2(2 * sxy, sxx - syy)};
}

// Each component's projected covariance A S A', as an ellipse (p = 1: a bar of two standard
// deviations either side of the mean, at the component's own height).
std::vector<Ellipse> projected_ellipses(const run::Estimate& e, Index p, Index G,
                                        const Projection& proj) {
  std::vector<Ellipse> ellipses;
  for (Index k = 0; k < G; ++k) {
    auto mean_at = [&](Index j) { return e.means[std::size_t(j + k * p)]; };
    const double* S = e.covariances.data() + k * p * p;
    auto quad = [&](const std::vector<double>& u, const std::vector<double>& v) {
      double s = 0.0;
      for (Index i = 0; i < p; ++i)
        for (Index j = 0; j < p; ++j) s += u[std::size_t(i)] * S[i + j * p] * v[std::size_t(j)];
      return s;
    };
    const double cx = proj.along(mean_at, proj.a0);
    if (p == 1)
      ellipses.push_back({cx, double(k + 1), 2.0 * std::sqrt(quad(proj.a0, proj.a0)), 0.0, 0.0});
    else
      ellipses.push_back(ellipse_of(cx, proj.along(mean_at, proj.a1), quad(proj.a0, proj.a0),
                                    quad(proj.a1, proj.a1), quad(proj.a0, proj.a1)));
  }
  return ellipses;
}

// One row's dot: its class's colour (grey for noise), larger and fainter the more uncertain.
void draw_row(cairo_t* cr, const run::Result& result, Index i, double x, double y, double r0,
              double r1) {
  const int k = result.classification[std::size_t(i)];
  const Colour c = k == 0 ? Colour{0.6, 0.6, 0.6} : colour(std::size_t(k - 1));
  const double u = result.uncertainty[std::size_t(i)];
  cairo_set_source_rgba(cr, c.r, c.g, c.b, 0.9 - 0.6 * std::min(u / 0.5, 1.0));
  cairo_arc(cr, x, y, r0 + r1 * u, 0, 2 * std::numbers::pi);
  cairo_fill(cr);
}

// Trace the ellipse in data coordinates with `steps` segments and map every point (the axes
// scale differently), then stroke it.
void trace_ellipse(cairo_t* cr, const Ellipse& el, const Axis& x, const Axis& y, int steps) {
  for (int t = 0; t <= steps; ++t) {
    const double phi = 2 * std::numbers::pi * t / double(steps);
    const double u = el.a * std::cos(phi), v = el.b * std::sin(phi);
    const double dx = el.cx + u * std::cos(el.angle) - v * std::sin(el.angle);
    const double dy = el.cy + u * std::sin(el.angle) + v * std::cos(el.angle);
    if (t == 0)
      cairo_move_to(cr, x.map(dx), y.map(dy));
    else
      cairo_line_to(cr, x.map(dx), y.map(dy));
  }
  cairo_close_path(cr);
  cairo_stroke(cr);
}

void draw_component_shapes(cairo_t* cr, const std::vector<Ellipse>& ellipses, Index p,
                           const Axis& x, const Axis& y) {
  for (std::size_t k = 0; k < ellipses.size(); ++k) {
    const Ellipse& el = ellipses[k];
    const Colour c = colour(k);
    cairo_set_source_rgb(cr, c.r * 0.7, c.g * 0.7, c.b * 0.7);
    cairo_set_line_width(cr, 2);
    if (p == 1) {
      cairo_move_to(cr, x.map(el.cx - el.a), y.map(el.cy));
      cairo_line_to(cr, x.map(el.cx + el.a), y.map(el.cy));
      cairo_stroke(cr);
    } else {
      trace_ellipse(cr, el, x, y, 96);
    }
    cairo_arc(cr, x.map(el.cx), y.map(el.cy), 3.5, 0, 2 * std::numbers::pi);
    cairo_fill(cr);
  }
}

// The components (with their sizes), the noise, how to read the dots, and the thinning.
void classification_legend(cairo_t* cr, const run::Result& result, Index G, Index stride,
                           double legend_x) {
  for (Index k = 0; k < G; ++k)
    legend_entry(cr, std::size_t(k), colour(std::size_t(k)),
                 "component " + std::to_string(k + 1) + " (" +
                     std::to_string(result.sizes[std::size_t(k)]) + ")",
                 std::nullopt, legend_x);
  if (result.noise_density > 0.0)
    legend_entry(cr, std::size_t(G), Colour{0.6, 0.6, 0.6},
                 "noise (" + std::to_string(result.sizes[std::size_t(G)]) + ")", std::nullopt,
                 legend_x);
  text(cr, legend_x, kTop + 30 + 20 * double(G + 1), "larger, fainter:", 0, 0.5);
  text(cr, legend_x, kTop + 46 + 20 * double(G + 1), "more uncertain", 0, 0.5);
  if (stride > 1)
    text(cr, legend_x, kTop + 70 + 20 * double(G + 1), "every " + std::to_string(stride) + "th row",
         0, 0.5);
}

}  // namespace

std::string plot_classification(const std::string& path, const run::Result& result,
                                const double* x_in,
                                std::optional<std::pair<Index, Index>> columns) {
  if (!plot_extension_known(path)) return path + ": a plot file must end in .svg or .png";
  const run::Fit* best = result.best_fit();
  if (best == nullptr) return path + ": no fit succeeded, so there is no classification to plot";
  const Index n = result.observations, p = result.variables, G = best->groups;
  const FitUnits value{result, x_in, n};
  const Projection proj = choose_projection(result, value, columns);
  // Points: horizontal, vertical (p = 1: the component, jittered by the row number).
  std::vector<double> px(static_cast<std::size_t>(n)), py(static_cast<std::size_t>(n));
  for (Index i = 0; i < n; ++i) {
    auto at = [&](Index j) { return value(i, j); };
    px[std::size_t(i)] = proj.along(at, proj.a0);
    const int k = result.classification[std::size_t(i)];
    py[std::size_t(i)] = p == 1 ? (k == 0 ? double(G + 1) : double(k)) +
                                      0.3 * (double((i * 7919) % 101) / 100.0 - 0.5)
                                : proj.along(at, proj.a1);
  }
  const std::vector<Ellipse> ellipses = projected_ellipses(best->estimate, p, G, proj);
  const Axis x = padded(*std::min_element(px.begin(), px.end()),
                        *std::max_element(px.begin(), px.end()), kLeft, kWidth - kRight);
  const Axis y = padded(*std::min_element(py.begin(), py.end()),
                        *std::max_element(py.begin(), py.end()), kHeight - kBottom, kTop);
  Figure figure(path);
  cairo_t* cr = figure.cr();
  frame(cr, x, y,
        std::string("classification: ") + run::model_name(best->model) + ", G=" + std::to_string(G),
        proj.x_label, proj.y_label);
  cairo_save(cr);
  cairo_rectangle(cr, kLeft, kTop, kWidth - kLeft - kRight, kHeight - kTop - kBottom);
  cairo_clip(cr);
  // At most kMaxPoints points are drawn (every stride-th row), so a plot of a million rows
  // stays a readable picture and a file of reasonable size; the ellipses use all rows' fit.
  constexpr Index kMaxPoints = 20000;
  const Index stride = (n + kMaxPoints - 1) / kMaxPoints;
  for (Index i = 0; i < n; i += stride)
    draw_row(cr, result, i, x.map(px[std::size_t(i)]), y.map(py[std::size_t(i)]), 2.0, 6.0);
  draw_component_shapes(cr, ellipses, p, x, y);
  cairo_restore(cr);
  classification_legend(cr, result, G, stride, kWidth - kRight + 14);
  return figure.finish();
}

namespace {

// One range per variable, shared by its row and its column of the matrix, padded as one axis.
void variable_ranges(const FitUnits& value, Index p, std::vector<double>& lo,
                     std::vector<double>& hi) {
  lo.assign(static_cast<std::size_t>(p), 0.0);
  hi.assign(static_cast<std::size_t>(p), 0.0);
  for (Index j = 0; j < p; ++j) {
    double a = std::numeric_limits<double>::infinity(), b = -a;
    for (Index i = 0; i < value.n; ++i) {
      a = std::min(a, value(i, j));
      b = std::max(b, value(i, j));
    }
    const Axis padded_axis = padded(a, b, 0, 1);
    lo[std::size_t(j)] = padded_axis.lo;
    hi[std::size_t(j)] = padded_axis.hi;
  }
}

// The layout of the pairs matrix: square panels, their tick font, and the thinning of rows.
struct PairsLayout {
  double panel, left, top, grid, font;
  Index stride;
};

// Panel (r, c) off the diagonal: variable c across, variable r up; the rows' dots and each
// component's 95% ellipse of the pair, from the 2 by 2 block of its covariance.
void draw_pair(cairo_t* cr, const run::Result& result, const FitUnits& value,
               const run::Estimate& e, Index G, Index r, Index c, const Axis& xa, const Axis& ya,
               const PairsLayout& layout) {
  const Index p = result.variables;
  const double x0 = layout.left + double(c) * layout.panel,
               y0 = layout.top + double(r) * layout.panel;
  cairo_save(cr);
  cairo_rectangle(cr, x0, y0, layout.panel, layout.panel);
  cairo_clip(cr);
  for (Index i = 0; i < value.n; i += layout.stride)
    draw_row(cr, result, i, xa.map(value(i, c)), ya.map(value(i, r)), 1.2, 3.0);
  for (Index k = 0; k < G; ++k) {
    const double* S = e.covariances.data() + k * p * p;
    const Ellipse el = ellipse_of(e.means[std::size_t(c + k * p)], e.means[std::size_t(r + k * p)],
                                  S[c + c * p], S[r + r * p], S[c + r * p]);
    const Colour col = colour(std::size_t(k));
    cairo_set_source_rgb(cr, col.r * 0.7, col.g * 0.7, col.b * 0.7);
    cairo_set_line_width(cr, 1.4);
    trace_ellipse(cr, el, xa, ya, 64);
  }
  cairo_restore(cr);
}

// Panel (r, c): its frame, tick labels on the outer edges where the panels are wide enough to
// hold them, and the variable's name on the diagonal or the pair's picture elsewhere.
void draw_panel(cairo_t* cr, const run::Result& result, const FitUnits& value,
                const run::Estimate& e, Index G, Index r, Index c, const std::vector<double>& lo,
                const std::vector<double>& hi, const PairsLayout& layout) {
  const Index p = result.variables;
  const double panel = layout.panel;
  const double x0 = layout.left + double(c) * panel, y0 = layout.top + double(r) * panel;
  const Axis xa{lo[std::size_t(c)], hi[std::size_t(c)], x0 + 1, x0 + panel - 1};
  const Axis ya{lo[std::size_t(r)], hi[std::size_t(r)], y0 + panel - 1, y0 + 1};
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_set_line_width(cr, 0.8);
  cairo_rectangle(cr, x0, y0, panel, panel);
  cairo_stroke(cr);
  cairo_set_font_size(cr, layout.font);
  if (panel >= 60 && r == p - 1)
    for (double t : xa.ticks()) text(cr, xa.map(t), y0 + panel + 4, tick_label(t), 0.5, 0);
  if (panel >= 60 && c == 0)
    for (double t : ya.ticks()) text(cr, x0 - 4, ya.map(t), tick_label(t), 1, 0.5);
  if (r == c) {
    cairo_set_font_size(cr, std::clamp(panel / 9.0, 7.0, 14.0));
    text(cr, x0 + panel / 2, y0 + panel / 2, result.names[std::size_t(r)], 0.5, 0.5);
    return;
  }
  draw_pair(cr, result, value, e, G, r, c, xa, ya, layout);
}

}  // namespace

std::string plot_pairs(const std::string& path, const run::Result& result, const double* x_in) {
  if (!plot_extension_known(path)) return path + ": a plot file must end in .svg or .png";
  const run::Fit* best = result.best_fit();
  if (best == nullptr) return path + ": no fit succeeded, so there is no classification to plot";
  const Index n = result.observations, p = result.variables, G = best->groups;
  if (p < 3) return plot_classification(path, result, x_in, std::nullopt);
  const FitUnits value{result, x_in, n};
  // Panels of at most 170 pixels, the whole grid at most 1400 wide (so 8 variables and beyond
  // shrink them); the legend to the right.
  PairsLayout layout{};
  layout.panel = std::clamp(1400.0 / double(p), 24.0, 170.0);
  layout.left = 44;
  layout.top = 40;
  const double bottom = 34, legend = 170;
  layout.grid = layout.panel * double(p);
  const double width = layout.left + layout.grid + legend,
               height = layout.top + layout.grid + bottom;
  std::vector<double> lo, hi;
  variable_ranges(value, p, lo, hi);
  // At most about 200,000 points over all panels.
  const Index per_panel = std::max<Index>(500, 200000 / (p * (p - 1)));
  layout.stride = (n + per_panel - 1) / per_panel;
  layout.font = std::clamp(layout.panel / 12.0, 7.0, 10.0);

  Figure figure(path, std::ceil(width), std::ceil(height));
  cairo_t* cr = figure.cr();
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_set_font_size(cr, 15);
  text(cr, layout.left + layout.grid / 2, 12,
       std::string("classification: ") + run::model_name(best->model) + ", G=" + std::to_string(G) +
           ", every pair of variables",
       0.5, 0);
  for (Index r = 0; r < p; ++r)
    for (Index c = 0; c < p; ++c)
      draw_panel(cr, result, value, best->estimate, G, r, c, lo, hi, layout);
  cairo_set_font_size(cr, 12);
  classification_legend(cr, result, G, layout.stride, layout.left + layout.grid + 14);
  return figure.finish();
}

}  // namespace zelvar::cluster
