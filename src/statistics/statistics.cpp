// Block statistics, their combination and the M-step from them (frame/statistics.h).
#include "frame/statistics.h"

#include <cmath>

#include "frame/blas.h"
#include "frame/constants.h"
#include "frame/view.h"
#include "kernels/elementary.h"
#include "kernels/factor.h"
#include "kernels/scatter_factor.h"
#include "kernels/volume_shape.h"

namespace zelvar::statistics {
namespace {

bool is_known(int model) { return model >= ZELVAR_E && model <= ZELVAR_VVV; }

bool uses_factor(int model) {
  return model == ZELVAR_EEE || model == ZELVAR_EEV || model == ZELVAR_VEV || model == ZELVAR_VVV;
}

/// Doubles of one component's record.
Index record_length(int model, Index p) { return 1 + p + (uses_factor(model) ? p * p : p); }

/// One component's record: total, mean, and the factor or the sums of squares.
struct Record {
  double* total;
  double* mean;
  double* scatter;
};

Record record(int model, Index p, double* statistics, Index k) {
  double* first = statistics + k * record_length(model, p);
  return {first, first + 1, first + 1 + p};
}

/// Folds row w (p entries, destroyed) into the p by p factor r.
void fold(double* r, Index p, double* w) {
  kernels::fold_row(MatrixView<double>(r, p, p, p), VectorView<double>(w, p));
}

/// The geometric mean of p positive sums, exp of the mean of their logarithms (no product is
/// formed, so neither overflows nor flushes for any p).
double geometric_mean(const double* s, Index p) {
  double sum = 0.0;
  for (Index j = 0; j < p; ++j) sum += kernels::log(s[j]);
  return kernels::exp(sum / double(p));
}

double smallest_magnitude(const double* s, Index p) {
  double smallest = kBig;
  for (Index j = 0; j < p; ++j) {
    if (std::abs(s[j]) < smallest) smallest = std::abs(s[j]);
  }
  return smallest;
}

/// The triangular factor's conditioning ratio min |R_jj| / (1 + max |R_jj|).
double conditioning_ratio(const double* r, Index p) {
  const kernels::AbsoluteRange range =
      kernels::absolute_range(VectorView<const double>(r, p, p + 1));
  return range.smallest / (1.0 + range.largest);
}

/// The lwork the VEV fit hands to its decompositions, max(16p, p + G) + 64 (LAPACK's minimum is
/// 5p): the same work space gives the same path through LAPACK, hence the fit's rounding.
Index decomposition_length(Index p, Index G) { return (16 * p > p + G ? 16 * p : p + G) + 64; }

}  // namespace
}  // namespace zelvar::statistics

using namespace zelvar;
using namespace zelvar::statistics;

extern "C" {

size_t zelvar_statistics_length(int model, int p, int G) {
  if (!is_known(model) || p < 1 || G < 1) return 0;
  return size_t(G) * size_t(record_length(model, p)) + 1;
}

int zelvar_statistics_uses_factor(int model) { return is_known(model) && uses_factor(model); }

size_t zelvar_m_step_work_length(int model, int p) {
  if (!is_known(model) || p < 1) return 0;
  if (model != ZELVAR_EEV) return size_t(p);
  // The singular values, then dgesvd's work space (at least 5p, LAPACK's minimum).
  const Index queried = blas::gesvd_workspace('N', 'O', p, p);
  return size_t(p) + size_t(queried > 5 * Index(p) ? queried : 5 * Index(p));
}

size_t zelvar_step_work_length(int model, int p, int G) {
  if (!is_known(model) || p < 1 || G < 1) return 0;
  const size_t base = zelvar_m_step_work_length(model, p);
  size_t own = 0;
  if (model == ZELVAR_VEI) own = size_t(G) + size_t(p);
  if (model == ZELVAR_VEV) {
    own = size_t(p) * size_t(G) + size_t(p) + size_t(G) + size_t(decomposition_length(p, G));
  }
  return own > base ? own : base;
}

int zelvar_block_statistics(int model, const double* x, int64_t ldx, int64_t rows, int p,
                            const double* z, int64_t ldz, int G, int has_noise, double* statistics,
                            double* work) {
  if (!is_known(model) || p < 1 || G < 1 || rows < 0 || ldx < rows || ldz < rows ||
      statistics == nullptr || work == nullptr || (rows > 0 && (x == nullptr || z == nullptr))) {
    return ZELVAR_FIT_INVALID_ARGUMENT;
  }
  const Index length = Index(zelvar_statistics_length(model, p, G));
  for (Index e = 0; e < length; ++e) statistics[e] = 0.0;
  const bool factor = uses_factor(model);
  for (Index k = 0; k < G; ++k) {
    const double* zk = z + k * ldz;
    const Record rec = record(model, p, statistics, k);
    double total = 0.0;
    for (Index i = 0; i < rows; ++i) {
      const double w = zk[i];
      total += w;
      if (w != 0.0 && !factor) {
        for (Index j = 0; j < p; ++j) rec.mean[j] += w * x[i + j * ldx];
      }
    }
    // An absent component keeps its zero record: the flag n_k = 0, never 0 / 0.
    if (!(total > 0.0)) {
      for (Index j = 0; j < p; ++j) rec.mean[j] = 0.0;
      *rec.total = 0.0;
      continue;
    }
    if (factor) {
      // The library's blocked orthogonal fold (reflections of 32 rows at a time, rotations
      // where those could change signs): the mean, then the factor of the centred rows.
      const MatrixView<const double> rows_x(x, rows, p, ldx);
      *rec.total = kernels::weighted_scatter_factor(
          rows_x, VectorView<const double>(zk, rows), VectorView<double>(rec.mean, p),
          MatrixView<double>(rec.scatter, p, p, p), VectorView<double>(work, p));
      continue;
    }
    *rec.total = total;
    for (Index j = 0; j < p; ++j) rec.mean[j] /= total;
    // The second pass centres on the block's own mean, so the scatter never comes from a
    // difference of large sums.
    for (Index i = 0; i < rows; ++i) {
      const double w = zk[i];
      if (w == 0.0) continue;
      for (Index j = 0; j < p; ++j) {
        const double d = x[i + j * ldx] - rec.mean[j];
        rec.scatter[j] += w * d * d;
      }
    }
  }
  if (has_noise) {
    const double* noise = z + Index(G) * ldz;
    double total = 0.0;
    for (Index i = 0; i < rows; ++i) total += noise[i];
    statistics[length - 1] = total;
  }
  return 0;
}

int zelvar_combine_statistics(int model, int p, int G, double* accumulated, const double* next,
                              double* work) {
  if (!is_known(model) || p < 1 || G < 1 || accumulated == nullptr || next == nullptr ||
      work == nullptr) {
    return ZELVAR_FIT_INVALID_ARGUMENT;
  }
  const Index length = Index(zelvar_statistics_length(model, p, G));
  const Index q = uses_factor(model) ? Index(p) * p : p;
  for (Index k = 0; k < G; ++k) {
    const Record a = record(model, p, accumulated, k);
    const Record b = record(model, p, const_cast<double*>(next), k);
    const double na = *a.total;
    const double nb = *b.total;
    if (nb == 0.0) continue;  // b absent: a unchanged
    if (na == 0.0) {          // a absent: b's record as it is
      *a.total = nb;
      for (Index j = 0; j < p; ++j) a.mean[j] = b.mean[j];
      for (Index e = 0; e < q; ++e) a.scatter[e] = b.scatter[e];
      continue;
    }
    const double n = na + nb;
    // Weight of the between-blocks term: na nb / n, the exact scatter of two point masses.
    const double between = na * nb / n;
    if (uses_factor(model)) {
      for (Index r = 0; r < p; ++r) {
        for (Index j = 0; j < p; ++j) work[j] = j < r ? 0.0 : b.scatter[r + j * p];
        fold(a.scatter, p, work);
      }
      const double root = std::sqrt(between);
      for (Index j = 0; j < p; ++j) work[j] = root * (a.mean[j] - b.mean[j]);
      fold(a.scatter, p, work);
    } else {
      for (Index j = 0; j < p; ++j) {
        const double d = a.mean[j] - b.mean[j];
        a.scatter[j] = a.scatter[j] + b.scatter[j] + between * d * d;
      }
    }
    for (Index j = 0; j < p; ++j) a.mean[j] = (na * a.mean[j] + nb * b.mean[j]) / n;
    *a.total = n;
  }
  accumulated[length - 1] += next[length - 1];
  return 0;
}

namespace {

/// The proportions of the ME fit's M-step from the component totals.
void write_proportions(const double* statistics, int model, Index p, Index G, bool has_noise,
                       double rows, bool equal, double* proportions) {
  const Index length = Index(zelvar_statistics_length(model, int(p), int(G)));
  double noise = 0.0;
  if (has_noise) {
    noise = statistics[length - 1] / rows;
    proportions[G] = noise;
  }
  for (Index k = 0; k < G; ++k) {
    const double nk = *record(model, p, const_cast<double*>(statistics), k).total;
    proportions[k] = equal ? (has_noise ? (1.0 - noise) / double(G) : 1.0 / double(G)) : nk / rows;
  }
}

}  // namespace

namespace {

/// The signed minimum, NaN-propagating: a negative volume or shape entry fails the tests of
/// the principal-axes models instead of passing by its magnitude.
double smallest_value(const double* v, Index size) {
  double smallest = kBig;
  for (Index j = 0; j < size; ++j) {
    const double value = v[j];
    if (value != value) return value;
    if (value < smallest) smallest = value;
  }
  return smallest;
}

bool finite_values(const double* v, Index size) {
  for (Index j = 0; j < size; ++j) {
    if (!std::isfinite(v[j])) return false;
  }
  return true;
}

/// Whether the estimate the model writes and the K proportions are all finite: the fits leave
/// a non-finite estimate (a total of 0 divided by, an overflow) by their singular exit.
bool finite_estimate(int model, Index p, Index G, Index K, const zelvar_parameters& a) {
  if (!finite_values(a.proportions, K) || !finite_values(a.means, p * G)) return false;
  switch (model) {
    case ZELVAR_E:
    case ZELVAR_EII:
      return finite_values(a.sigsq, 1);
    case ZELVAR_V:
    case ZELVAR_VII:
      return finite_values(a.sigsq, G);
    case ZELVAR_EEI:
      return finite_values(a.scale, 1) && finite_values(a.shape, p);
    case ZELVAR_VVI:
      return finite_values(a.scale, G) && finite_values(a.shape, p * G);
    case ZELVAR_EVI:
      return finite_values(a.scale, 1) && finite_values(a.shape, p * G);
    case ZELVAR_VEI:
      return finite_values(a.scale, G) && finite_values(a.shape, p);
    case ZELVAR_EEE:
      return finite_values(a.factor, p * p);
    case ZELVAR_VVV:
      return finite_values(a.factor, p * p * G);
    case ZELVAR_EEV:
      return finite_values(a.scale, 1) && finite_values(a.shape, p) &&
             finite_values(a.orientation, p * p * G);
    case ZELVAR_VEV:
      return finite_values(a.scale, G) && finite_values(a.shape, p) &&
             finite_values(a.orientation, p * p * G);
    default:
      return false;
  }
}

/// VEI's ME M-step from the records: the per-variable sums of squares W_jk are read in place
/// (column k of the table is component k's record), and the inner alternation is the fit's own,
/// warm-started from the current volumes and shape (unit ones before the first M-step).
int vei_step(Index p, Index G, const double* statistics, const zelvar_fit_control& control,
             double eps, zelvar_parameters& a, zelvar_step_state& state, double* work) {
  const Index length = record_length(ZELVAR_VEI, p);
  const MatrixView<const double> table{statistics + 1 + p, p, G, length};
  const VectorView<const double> totals{statistics, G, length};
  const VectorView<double> volumes{a.scale, G};
  const VectorView<double> shape{a.shape, p};
  if (state.m_steps == 0) {
    blas::fill(1.0, volumes);
    blas::fill(1.0, shape);
  }
  const Index limit = control.inner_max_iter > 0 ? control.inner_max_iter : 0;
  const double tolerance = control.inner_tol > 0.0 ? control.inner_tol : 0.0;
  Index passes = 0;
  kernels::AlternationOutcome outcome;
  if (limit > 0) {
    outcome = kernels::alternate_diagonal(
        table, totals, limit, tolerance, eps, kernels::ShapeSumTest::Threshold, volumes, shape,
        VectorView<double>{work, G}, VectorView<double>{work + G, p}, passes, state.inner_change);
  }
  if (passes > state.inner_iterations) state.inner_iterations = int(passes);
  if (outcome.failed) {
    // The fit raises its count after the inner iteration: the failing one is not counted.
    state.failure_count = 0;
    return ZELVAR_FIT_SINGULAR;
  }
  const bool passes_tests =
      eps < smallest_magnitude(a.scale, G) && eps < smallest_magnitude(a.shape, p);
  return passes_tests ? ZELVAR_FIT_CONVERGED : ZELVAR_FIT_SINGULAR;
}

/// VEV's ME M-step from the records: each component's factor R_k = U S V_k' gives the slice
/// V_k' and the eigenvalues S^2 of its scatter (the table, p by G in work); the first M-step
/// starts from the pooled eigenvalues, every M-step then alternates from the current volumes
/// and shape with the change reset to 0.
int vev_step(Index p, Index G, Index rows, double divisor, const double* statistics,
             const zelvar_fit_control& control, double eps, zelvar_parameters& a,
             zelvar_step_state& state, double* work) {
  const Index length = record_length(ZELVAR_VEV, p);
  const VectorView<const double> totals{statistics, G, length};
  const MatrixView<double> table{work, p, G, p};
  const VectorView<double> previous{work + p * G, p + G};
  const VectorView<double> workspace{work + p * G + p + G, decomposition_length(p, G)};
  const VectorView<double> volumes{a.scale, G};
  const VectorView<double> shape{a.shape, p};
  const bool first = state.m_steps == 0;
  const auto failed_start = [&](int info) {
    state.inner_iterations = -1;
    state.failure_count = -1;
    state.info = info;
    return ZELVAR_FIT_DECOMPOSITION_FAILED;
  };
  // The fit keeps its table in z, which holds one only with at least p rows: with fewer its
  // first M-step fails to start.
  if (rows < p) return failed_start(0);
  int status = 0;
  for (Index k = 0; k < G; ++k) {
    const double* factor = statistics + k * length + 1 + p;
    const MatrixView<double> slice{a.orientation + k * p * p, p, p, p};
    for (Index j = 0; j < p; ++j) {
      for (Index i = 0; i < p; ++i) slice(i, j) = i <= j ? factor[i + j * p] : 0.0;
    }
    const VectorView<double> sigma = table.column(k);
    int info = 0;
    // A component with no membership in any row has no mean: the fit's factor of it is not
    // finite, and neither is one here that overflowed. Either is read as a failed
    // decomposition (info p, more than LAPACK's count of unconverged superdiagonals), as the
    // fit never hands such a slice to LAPACK.
    if (!(totals[k] > 0.0) || !all_finite(slice)) {
      info = int(p);
    } else {
      double dummy = 0.0;
      const MatrixView<double> unused{&dummy, 1, 1, 1};
      info = blas::gesvd('N', 'O', slice, sigma, unused, unused, workspace);
    }
    if (info != 0) {
      status = info;
      continue;
    }
    for (Index j = 0; j < p; ++j) sigma[j] = sigma[j] * sigma[j];
  }
  if (status != 0) return failed_start(status);
  if (first) {
    double d = 0.0;
    if (!kernels::pool_table(table, shape, d) || !(eps < d)) return failed_start(0);
    blas::fill(d / divisor, volumes);
    blas::scal(1.0 / d, shape);
  }
  kernels::AxesState inner{0, 0.0, kBig};
  const double tolerance = control.inner_tol > 0.0 ? control.inner_tol : 0.0;
  const kernels::AxesOutcome outcome = kernels::alternate_principal_axes(
      table, totals, control.inner_max_iter, tolerance, eps, volumes, shape, previous, inner);
  state.inner_change = inner.change;
  if (inner.count > state.inner_iterations) state.inner_iterations = int(inner.count);
  if (outcome.failure != kernels::AxesFailure::None) return ZELVAR_FIT_SINGULAR;
  if (!(eps < smallest_value(a.scale, G)) || !(eps < smallest_value(a.shape, p))) {
    return ZELVAR_FIT_SINGULAR;
  }
  double smallest_root = kBig;
  for (Index j = 0; j < p; ++j) {
    const double root = std::sqrt(a.shape[j]);
    if (root != root) {
      smallest_root = root;
      break;
    }
    if (root < smallest_root) smallest_root = root;
  }
  return std::sqrt(eps) < smallest_root ? ZELVAR_FIT_CONVERGED : ZELVAR_FIT_SINGULAR;
}

/// The M-step of every model; `state` is null for the stateless entry, which serves neither
/// VEI nor VEV.
int maximum_likelihood_step(int model, int p, int G, int has_noise, const double* statistics,
                            int64_t rows, const zelvar_fit_control* control,
                            zelvar_parameters* parameters, zelvar_step_state* state, double* work) {
  if (!is_known(model) || p < 1 || G < 1 || rows < 1 || statistics == nullptr ||
      control == nullptr || parameters == nullptr || parameters->proportions == nullptr ||
      parameters->means == nullptr) {
    return ZELVAR_FIT_INVALID_ARGUMENT;
  }
  if ((model == ZELVAR_E || model == ZELVAR_V) && p != 1) return ZELVAR_FIT_INVALID_ARGUMENT;
  const bool noise = has_noise != 0;
  const double eps = control->eps > 0.0 ? control->eps : 0.0;
  double* s = const_cast<double*>(statistics);
  double gaussian_total = 0.0;
  for (Index k = 0; k < G; ++k) {
    const Record rec = record(model, p, s, k);
    gaussian_total += *rec.total;
    for (Index j = 0; j < p; ++j) parameters->means[j + k * p] = rec.mean[j];
  }
  // A covariance common to all components is divided by the rows without a noise column and by
  // the Gaussian membership with one.
  const double common = noise ? gaussian_total : double(rows);
  write_proportions(statistics, model, p, G, noise, double(rows), control->equal_proportions,
                    parameters->proportions);

  switch (model) {
    case ZELVAR_E:
    case ZELVAR_EII: {
      if (parameters->sigsq == nullptr) return ZELVAR_FIT_INVALID_ARGUMENT;
      double sum = 0.0;
      for (Index k = 0; k < G; ++k) {
        const Record rec = record(model, p, s, k);
        for (Index j = 0; j < p; ++j) sum += rec.scatter[j];
      }
      parameters->sigsq[0] = sum / (common * double(p));
      return parameters->sigsq[0] > eps ? ZELVAR_FIT_CONVERGED : ZELVAR_FIT_SINGULAR;
    }
    case ZELVAR_V:
    case ZELVAR_VII: {
      if (parameters->sigsq == nullptr) return ZELVAR_FIT_INVALID_ARGUMENT;
      double smallest = kBig;
      for (Index k = 0; k < G; ++k) {
        const Record rec = record(model, p, s, k);
        double sum = 0.0;
        for (Index j = 0; j < p; ++j) sum += rec.scatter[j];
        const double v = sum / (*rec.total * double(p));
        parameters->sigsq[k] = v;
        if (!(v >= smallest)) smallest = v;  // a NaN is kept as the smallest
      }
      return smallest > eps ? ZELVAR_FIT_CONVERGED : ZELVAR_FIT_SINGULAR;
    }
    case ZELVAR_EEI: {
      if (parameters->scale == nullptr || parameters->shape == nullptr) {
        return ZELVAR_FIT_INVALID_ARGUMENT;
      }
      double* shape = parameters->shape;
      for (Index j = 0; j < p; ++j) shape[j] = 0.0;
      for (Index k = 0; k < G; ++k) {
        const Record rec = record(model, p, s, k);
        for (Index j = 0; j < p; ++j) shape[j] += rec.scatter[j];
      }
      if (smallest_magnitude(shape, p) == 0.0) {
        parameters->scale[0] = 0.0;
        return ZELVAR_FIT_DEGENERATE;
      }
      const double g = geometric_mean(shape, p);
      parameters->scale[0] = g / common;
      if (!(g > eps)) return ZELVAR_FIT_DEGENERATE;
      for (Index j = 0; j < p; ++j) shape[j] /= g;
      const bool passes = eps < parameters->scale[0] && eps < smallest_magnitude(shape, p);
      return passes ? ZELVAR_FIT_CONVERGED : ZELVAR_FIT_SINGULAR;
    }
    case ZELVAR_VVI:
    case ZELVAR_EVI: {
      if (parameters->scale == nullptr || parameters->shape == nullptr) {
        return ZELVAR_FIT_INVALID_ARGUMENT;
      }
      // m: the smallest of every component's smallest sum and geometric mean (the degeneracy
      // measure of these fits).
      double m = kBig;
      double volume_sum = 0.0;
      for (Index k = 0; k < G; ++k) {
        const Record rec = record(model, p, s, k);
        double* shape = parameters->shape + k * p;
        for (Index j = 0; j < p; ++j) shape[j] = rec.scatter[j];
        const double smallest = smallest_magnitude(shape, p);
        if (smallest < m) m = smallest;
        if (smallest == 0.0) {
          if (model == ZELVAR_VVI) parameters->scale[k] = 0.0;
          continue;
        }
        const double g = geometric_mean(shape, p);
        if (model == ZELVAR_VVI) {
          parameters->scale[k] = g / *rec.total;
        } else {
          volume_sum += g;
        }
        if (g < m) m = g;
        if (eps < g) {
          for (Index j = 0; j < p; ++j) shape[j] /= g;
        }
      }
      if (model == ZELVAR_EVI) parameters->scale[0] = m == 0.0 ? 0.0 : volume_sum / common;
      if (!(eps < m)) return ZELVAR_FIT_DEGENERATE;
      const Index volumes = model == ZELVAR_VVI ? G : 1;
      if (!(eps < smallest_magnitude(parameters->scale, volumes))) return ZELVAR_FIT_SINGULAR;
      for (Index k = 0; k < G; ++k) {
        if (!(eps < smallest_magnitude(parameters->shape + k * p, p))) return ZELVAR_FIT_SINGULAR;
      }
      return ZELVAR_FIT_CONVERGED;
    }
    case ZELVAR_EEE: {
      if (parameters->factor == nullptr || work == nullptr) return ZELVAR_FIT_INVALID_ARGUMENT;
      double* r = parameters->factor;
      for (Index e = 0; e < Index(p) * p; ++e) r[e] = 0.0;
      // The pooled scatter's factor: every component's factor folded in, row by row, in
      // component order.
      for (Index k = 0; k < G; ++k) {
        const Record rec = record(model, p, s, k);
        for (Index row = 0; row < p; ++row) {
          for (Index j = 0; j < p; ++j) work[j] = j < row ? 0.0 : rec.scatter[row + j * p];
          fold(r, p, work);
        }
      }
      const double scale = 1.0 / std::sqrt(common);
      for (Index j = 0; j < p; ++j) {
        for (Index i = 0; i <= j; ++i) r[i + j * p] *= scale;
      }
      const double root = std::sqrt(eps);
      return root < conditioning_ratio(r, p) ? ZELVAR_FIT_CONVERGED : ZELVAR_FIT_SINGULAR;
    }
    case ZELVAR_VVV: {
      if (parameters->factor == nullptr) return ZELVAR_FIT_INVALID_ARGUMENT;
      double smallest = kBig;
      for (Index k = 0; k < G; ++k) {
        const Record rec = record(model, p, s, k);
        double* r = parameters->factor + k * Index(p) * p;
        const double scale = 1.0 / std::sqrt(*rec.total);
        for (Index j = 0; j < p; ++j) {
          for (Index i = 0; i < p; ++i)
            r[i + j * p] = i <= j ? rec.scatter[i + j * p] * scale : 0.0;
        }
        const double ratio = conditioning_ratio(r, p);
        if (!(ratio >= smallest)) smallest = ratio;
      }
      return std::sqrt(eps) < smallest ? ZELVAR_FIT_CONVERGED : ZELVAR_FIT_SINGULAR;
    }
    case ZELVAR_EEV: {
      if (parameters->scale == nullptr || parameters->shape == nullptr ||
          parameters->orientation == nullptr || work == nullptr) {
        return ZELVAR_FIT_INVALID_ARGUMENT;
      }
      // Each component's factor R_k = U S V' gives its scatter's eigenvalues S^2 and axes V
      // (the rows of V', stored as the orientation slice). The eigenvalues are pooled by rank
      // over the components: lambda a_j = (sum_k s_kj^2) / N.
      const Index pp = Index(p) * p;
      double* shape = parameters->shape;
      double* singular = work;
      const Index lwork = Index(zelvar_m_step_work_length(model, p)) - p;
      for (Index j = 0; j < p; ++j) shape[j] = 0.0;
      int status = 0;
      for (Index k = 0; k < G; ++k) {
        const Record rec = record(model, p, s, k);
        double* slice = parameters->orientation + k * pp;
        for (Index e = 0; e < pp; ++e) slice[e] = rec.scatter[e];
        double dummy = 0.0;
        const MatrixView<double> unused{&dummy, 1, 1, 1};
        const int info = blas::gesvd('N', 'O', MatrixView<double>(slice, p, p, p),
                                     VectorView<double>(singular, p), unused, unused,
                                     VectorView<double>(work + p, lwork));
        if (info != 0) {
          status = info;
          continue;
        }
        for (Index j = 0; j < p; ++j) shape[j] += singular[j] * singular[j];
      }
      if (status != 0) return ZELVAR_FIT_DECOMPOSITION_FAILED;
      if (smallest_magnitude(shape, p) == 0.0) return ZELVAR_FIT_SINGULAR;
      const double d = geometric_mean(shape, p);
      parameters->scale[0] = d / common;
      if (!(d > eps)) return ZELVAR_FIT_SINGULAR;
      for (Index j = 0; j < p; ++j) shape[j] /= d;
      if (!(smallest_magnitude(shape, p) > eps) || !(parameters->scale[0] > eps)) {
        return ZELVAR_FIT_SINGULAR;
      }
      const double root_scale = std::sqrt(parameters->scale[0]);
      for (Index j = 0; j < p; ++j) {
        if (!(std::sqrt(shape[j]) * root_scale > std::sqrt(eps))) return ZELVAR_FIT_SINGULAR;
      }
      return ZELVAR_FIT_CONVERGED;
    }
    case ZELVAR_VEI:
      if (state == nullptr || parameters->scale == nullptr || parameters->shape == nullptr ||
          work == nullptr) {
        return ZELVAR_FIT_INVALID_ARGUMENT;
      }
      return vei_step(p, G, statistics, *control, eps, *parameters, *state, work);
    case ZELVAR_VEV:
      if (state == nullptr || parameters->scale == nullptr || parameters->shape == nullptr ||
          parameters->orientation == nullptr || work == nullptr) {
        return ZELVAR_FIT_INVALID_ARGUMENT;
      }
      return vev_step(p, G, rows, common, statistics, *control, eps, *parameters, *state, work);
    default:
      return ZELVAR_FIT_INVALID_ARGUMENT;
  }
}

}  // namespace

int zelvar_m_step_from_statistics(int model, int p, int G, int has_noise, const double* statistics,
                                  int64_t rows, const zelvar_fit_control* control,
                                  zelvar_parameters* parameters, double* work) {
  if (model == ZELVAR_VEI || model == ZELVAR_VEV) return ZELVAR_FIT_INVALID_ARGUMENT;
  return maximum_likelihood_step(model, p, G, has_noise, statistics, rows, control, parameters,
                                 nullptr, work);
}

int zelvar_fit_m_step_from_statistics(int model, int p, int G, int has_noise,
                                      const double* statistics, int64_t rows,
                                      const zelvar_fit_control* control,
                                      zelvar_parameters* parameters, zelvar_step_state* state,
                                      double* work) {
  if (state == nullptr) return ZELVAR_FIT_INVALID_ARGUMENT;
  if (state->m_steps == 0) {
    state->inner_iterations = 0;
    state->inner_change = kBig;
  }
  state->failure_count = 1;
  state->info = 0;
  const int status = maximum_likelihood_step(model, p, G, has_noise, statistics, rows, control,
                                             parameters, state, work);
  if (status == ZELVAR_FIT_INVALID_ARGUMENT) return status;
  ++state->m_steps;
  if (status == ZELVAR_FIT_CONVERGED &&
      !finite_estimate(model, p, G, G + (has_noise ? 1 : 0), *parameters)) {
    return ZELVAR_FIT_SINGULAR;
  }
  return status;
}

int zelvar_principal_axes(int p, const double* factor, double* axes, double* work) {
  if (p < 1 || factor == nullptr || axes == nullptr || work == nullptr) {
    return ZELVAR_FIT_INVALID_ARGUMENT;
  }
  for (Index j = 0; j < p; ++j) {
    for (Index i = 0; i < p; ++i) axes[i + j * p] = i <= j ? factor[i + j * p] : 0.0;
  }
  const Index lwork = Index(zelvar_m_step_work_length(ZELVAR_EEV, p)) - p;
  double dummy = 0.0;
  const MatrixView<double> unused{&dummy, 1, 1, 1};
  return blas::gesvd('N', 'O', MatrixView<double>(axes, p, p, p), VectorView<double>(work, p),
                     unused, unused, VectorView<double>(work + p, lwork));
}

int zelvar_block_axis_extents(const double* x, int64_t ldx, int64_t rows, int p,
                              const double* centre, const double* axes, double* extents) {
  if (p < 1 || rows < 0 || ldx < rows || centre == nullptr || axes == nullptr ||
      extents == nullptr || (rows > 0 && x == nullptr)) {
    return ZELVAR_FIT_INVALID_ARGUMENT;
  }
  for (Index i = 0; i < rows; ++i) {
    for (Index a = 0; a < p; ++a) {
      double y = 0.0;
      for (Index j = 0; j < p; ++j) y += (x[i + j * ldx] - centre[j]) * axes[a + j * p];
      if (y < extents[2 * a]) extents[2 * a] = y;
      if (y > extents[2 * a + 1]) extents[2 * a + 1] = y;
    }
  }
  return 0;
}

int zelvar_block_extents(const double* x, int64_t ldx, int64_t rows, int p, double* extents) {
  if (p < 1 || rows < 0 || ldx < rows || extents == nullptr || (rows > 0 && x == nullptr)) {
    return ZELVAR_FIT_INVALID_ARGUMENT;
  }
  for (Index j = 0; j < p; ++j) {
    for (Index i = 0; i < rows; ++i) {
      const double v = x[i + j * ldx];
      if (v < extents[2 * j]) extents[2 * j] = v;
      if (v > extents[2 * j + 1]) extents[2 * j + 1] = v;
    }
  }
  return 0;
}

}  // extern "C"
