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
  // The MAP step's: Lambda's diagonal, the table, counts, scratch, a row, and for EEV and VEV
  // the decompositions' work space.
  const bool axes = model == ZELVAR_EEV || model == ZELVAR_VEV;
  const size_t map = 3 * size_t(p) + size_t(p) * size_t(G) + size_t(G) +
                     (axes ? size_t(decomposition_length(p, G)) : 0);
  if (map > own) own = map;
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

/// A component with no membership in any row has no mean: the fit's is 0/0, and the NaN it
/// spreads fails the fit's M-step in a way that depends on the model. The records flag such a
/// component instead (total 0, mean and scatter 0), so the step ends as the fit's does:
///   E, V, EII, VII, VVI, EVI, EEE, VVV   singular
///   EEI                                  degenerate (its pooled sums are not positive)
///   EEV                                  a failed decomposition of that component (info p)
///   VEI                                  singular; inside the inner iteration (the volume test
///                                        of its first pass, which the step has run) when there
///                                        is one, after it otherwise
///   VEV                                  its failed decomposition, which the step has reported
/// Returns ZELVAR_FIT_CONVERGED when every component has membership, else the status, with
/// state's count and info set.
int absent_component_status(int model, Index p, Index G, const double* statistics,
                            const zelvar_fit_control& control, zelvar_step_state& state) {
  bool absent = false;
  for (Index k = 0; k < G; ++k) {
    if (!(*record(model, p, const_cast<double*>(statistics), k).total > 0.0)) absent = true;
  }
  if (!absent) return ZELVAR_FIT_CONVERGED;
  switch (model) {
    case ZELVAR_EEI:
      state.failure_count = 1;
      return ZELVAR_FIT_DEGENERATE;
    case ZELVAR_EEV:
      state.failure_count = 1;
      state.info = int(p);
      return ZELVAR_FIT_DECOMPOSITION_FAILED;
    case ZELVAR_VEV:
      return ZELVAR_FIT_DECOMPOSITION_FAILED;  // reported by the step (count -1, info p)
    case ZELVAR_VEI:
      state.failure_count = control.inner_max_iter > 0 ? 0 : 1;
      return ZELVAR_FIT_SINGULAR;
    default:
      state.failure_count = 1;
      return ZELVAR_FIT_SINGULAR;
  }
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
        // A slice that is not finite (data with an infinite value) is never handed to LAPACK:
        // it reads as a failed decomposition with info p, as in the fit.
        const MatrixView<double> matrix(slice, p, p, p);
        const int info = !all_finite(matrix)
                             ? int(p)
                             : blas::gesvd('N', 'O', matrix, VectorView<double>(singular, p),
                                           unused, unused, VectorView<double>(work + p, lwork));
        if (info != 0) {
          status = info;
          continue;
        }
        for (Index j = 0; j < p; ++j) shape[j] += singular[j] * singular[j];
      }
      if (status != 0) {
        if (state != nullptr) state->info = status;  // the last failing decomposition's
        return ZELVAR_FIT_DECOMPOSITION_FAILED;
      }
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
  const int without_mean = absent_component_status(model, p, G, statistics, *control, *state);
  if (without_mean != ZELVAR_FIT_CONVERGED) return without_mean;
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

// ---------------------------------------------------------------------------------------------
// The MAP M-step under the conjugate prior, and the log prior of parameters
// ---------------------------------------------------------------------------------------------
//
// Completing the square in the mean turns component k's expected complete-data log posterior
// into the maximum-likelihood objective of a component with the augmented scatter
//   B_k = W_k + Lambda + c_k (xbar_k - mu_P)(xbar_k - mu_P)',  c_k = kappa n_k / (n_k + kappa),
// and count a_k = n_k + nu + p + 2, at the mean (n_k xbar_k + kappa mu_P) / (n_k + kappa); a
// covariance common to all components takes sum_k (W_k + c_k d_k d_k') + Lambda and the count
// N + G + nu + p + 1. Every quantity here comes from a component's record (n_k, xbar_k, and
// W_k as its sums of squares or its factor), so the step is the fit's MAP step with the
// statistics in place of the pass over the rows; the singularity tests are those the fit
// applies to a MAP estimate (the em forms of the models' tests).

namespace zelvar::statistics {
namespace {

/// The prior as the step reads it, with Lambda's diagonal and trace.
struct Prior {
  Index p = 0;
  const double* mean = nullptr;  // mu_P
  double kappa = 0.0, nu = 0.0;
  const double* scale_factor = nullptr;  // L, p by p upper triangle, L'L = Lambda
  const double* diagonal = nullptr;      // Lambda(j,j)
  double trace = 0.0;

  double factor(Index i, Index j) const { return scale_factor[i + j * p]; }
  double component_count() const { return nu + double(p) + 2.0; }
  double common_count(Index G) const { return double(G) + nu + double(p) + 1.0; }
  double difference_weight(double total) const { return kappa * total / (total + kappa); }
};

/// The caller's prior checked (finite, kappa > 0, nu > -1, both arrays given) and completed,
/// Lambda's diagonal into `diagonal` (p). False when it is invalid.
bool read_prior(const zelvar_prior& given, Index p, double* diagonal, Prior& prior) {
  if (given.mean == nullptr || given.scale_factor == nullptr) return false;
  if (!(std::isfinite(given.shrinkage) && given.shrinkage > 0.0)) return false;
  if (!(std::isfinite(given.degrees_of_freedom) && given.degrees_of_freedom > -1.0)) return false;
  for (Index j = 0; j < p; ++j) {
    if (!std::isfinite(given.mean[j])) return false;
    for (Index i = 0; i <= j; ++i) {
      if (!std::isfinite(given.scale_factor[i + j * p])) return false;
    }
  }
  prior.p = p;
  prior.mean = given.mean;
  prior.kappa = given.shrinkage;
  prior.nu = given.degrees_of_freedom;
  prior.scale_factor = given.scale_factor;
  double trace = 0.0;
  for (Index j = 0; j < p; ++j) {
    double sum = 0.0;
    for (Index i = 0; i <= j; ++i) sum += prior.factor(i, j) * prior.factor(i, j);
    diagonal[j] = sum;
    trace += sum;
  }
  prior.diagonal = diagonal;
  prior.trace = trace;
  return true;
}

/// Component k's mean before shrinking: xbar_k, or mu_P for a component with no membership
/// (every term that multiplies xbar then vanishes, c_k being 0).
const double* component_mean(const Prior& prior, const Record& rec) {
  return *rec.total == 0.0 ? prior.mean : rec.mean;
}

/// |m - mu_P|^2.
double squared_difference(const Prior& prior, const double* mean) {
  double sum = 0.0;
  for (Index j = 0; j < prior.p; ++j) {
    const double d = mean[j] - prior.mean[j];
    sum += d * d;
  }
  return sum;
}

/// out := (n xbar + kappa mu_P) / (n + kappa).
void shrink_mean(const Prior& prior, double total, const double* mean, double* out) {
  const double divisor = total + prior.kappa;
  for (Index j = 0; j < prior.p; ++j) {
    out[j] = (total * mean[j] + prior.kappa * prior.mean[j]) / divisor;
  }
}

/// R'R := R'R + Lambda, the rows of L folded in. [work] row p.
void fold_scale_rows(const Prior& prior, double* r, double* row) {
  const Index p = prior.p;
  for (Index i = 0; i < p; ++i) {
    for (Index j = 0; j < p; ++j) row[j] = j < i ? 0.0 : prior.factor(i, j);
    fold(r, p, row);
  }
}

/// R'R := R'R + c (xbar - mu_P)(xbar - mu_P)'. [work] row p.
void fold_difference_row(const Prior& prior, double total, const double* mean, double* r,
                         double* row) {
  const double root = std::sqrt(prior.difference_weight(total));
  for (Index j = 0; j < prior.p; ++j) row[j] = root * (mean[j] - prior.mean[j]);
  fold(r, prior.p, row);
}

/// R'R := R'R + S'S for the upper triangle S of a record's factor. [work] row p.
void fold_factor(const double* s, Index p, double* r, double* row) {
  for (Index i = 0; i < p; ++i) {
    for (Index j = 0; j < p; ++j) row[j] = j < i ? 0.0 : s[i + j * p];
    fold(r, p, row);
  }
}

/// Scales the upper triangle of the p by p factor r, the lower one set to 0.
void scale_factor(double* r, Index p, double scale) {
  for (Index j = 0; j < p; ++j) {
    for (Index i = 0; i < p; ++i) r[i + j * p] = i <= j ? r[i + j * p] * scale : 0.0;
  }
}

/// The work of the MAP step: [Lambda's diagonal p][table p G][counts G][scratch p][row p]
/// [decompositions: decomposition_length(p, G)].
struct MapWork {
  double* diagonal;
  double* table;
  double* counts;
  double* scratch;
  double* row;
  double* decomposition;
};
MapWork map_work(double* work, Index p, Index G) {
  return {work,
          work + p,
          work + p + p * G,
          work + p + p * G + G,
          work + 2 * p + p * G + G,
          work + 3 * p + p * G + G};
}
/// An inner report of the penalized alternation: the most passes of one M-step, the last change.
void report_passes(zelvar_step_state& state, Index passes, double change) {
  if (passes > state.inner_iterations) state.inner_iterations = int(passes);
  state.inner_change = change;
}

int map_step(int model, Index p, Index G, const double* s, int64_t rows,
             const zelvar_fit_control& control, const Prior& prior, zelvar_parameters& a,
             zelvar_step_state& state, const MapWork& w) {
  const double eps = control.eps > 0.0 ? control.eps : 0.0;
  double* statistics = const_cast<double*>(s);
  (void)rows;
  double total_membership = 0.0;
  for (Index k = 0; k < G; ++k) total_membership += *record(model, p, statistics, k).total;
  const Index limit = control.inner_max_iter > 0 ? control.inner_max_iter : 1;
  const double tolerance = control.inner_tol > 0.0 ? control.inner_tol : 0.0;

  switch (model) {
    case ZELVAR_E:
    case ZELVAR_V:
    case ZELVAR_EII:
    case ZELVAR_VII: {
      if (a.sigsq == nullptr) return ZELVAR_FIT_INVALID_ARGUMENT;
      const bool common = model == ZELVAR_E || model == ZELVAR_EII;
      double pooled = 0.0;
      for (Index k = 0; k < G; ++k) {
        const Record rec = record(model, p, statistics, k);
        const double total = *rec.total;
        const double* mean = component_mean(prior, rec);
        double scatter_trace = 0.0;
        for (Index j = 0; j < p; ++j) scatter_trace += rec.scatter[j];
        const double augmented =
            scatter_trace + prior.difference_weight(total) * squared_difference(prior, mean);
        shrink_mean(prior, total, mean, a.means + k * p);
        if (common) {
          pooled += augmented;
        } else {
          a.sigsq[k] = (augmented + prior.trace) / (double(p) * (total + prior.component_count()));
        }
      }
      if (common) {
        a.sigsq[0] =
            (pooled + prior.trace) / (double(p) * (total_membership + prior.common_count(G)));
        return a.sigsq[0] > eps ? ZELVAR_FIT_CONVERGED : ZELVAR_FIT_SINGULAR;
      }
      double smallest = kBig;
      for (Index k = 0; k < G; ++k) {
        if (a.sigsq[k] < smallest) smallest = a.sigsq[k];
      }
      return smallest > eps ? ZELVAR_FIT_CONVERGED : ZELVAR_FIT_SINGULAR;
    }
    case ZELVAR_EEI:
    case ZELVAR_VVI:
    case ZELVAR_EVI:
    case ZELVAR_VEI: {
      if (a.scale == nullptr || a.shape == nullptr) return ZELVAR_FIT_INVALID_ARGUMENT;
      const MatrixView<double> sums{w.table, p, G, p};
      const bool common_scatter = model == ZELVAR_EEI;
      double total_count = 0.0;
      for (Index k = 0; k < G; ++k) {
        const Record rec = record(model, p, statistics, k);
        const double total = *rec.total;
        const double* mean = component_mean(prior, rec);
        const double c = prior.difference_weight(total);
        for (Index j = 0; j < p; ++j) {
          const double d = mean[j] - prior.mean[j];
          sums(j, k) = rec.scatter[j] + (c * (d * d) + (common_scatter ? 0.0 : prior.diagonal[j]));
        }
        shrink_mean(prior, total, mean, a.means + k * p);
        w.counts[k] = total + prior.component_count();
        total_count += w.counts[k];
      }
      if (model == ZELVAR_EEI) {
        const VectorView<double> shape{a.shape, p};
        for (Index j = 0; j < p; ++j) {
          double sum = prior.diagonal[j];
          for (Index k = 0; k < G; ++k) sum += sums(j, k);
          shape[j] = sum;
        }
        const double g = kernels::geometric_mean(shape);
        if (!(g > 0.0)) return ZELVAR_FIT_DEGENERATE;
        a.scale[0] = g / (total_membership + prior.common_count(G));
        blas::scal(1.0 / g, shape);
        const bool passes = eps < a.scale[0] && eps < smallest_magnitude(a.shape, p);
        return passes ? ZELVAR_FIT_CONVERGED : ZELVAR_FIT_SINGULAR;
      }
      if (model == ZELVAR_VVI || model == ZELVAR_EVI) {
        double pooled = 0.0;
        for (Index k = 0; k < G; ++k) {
          const VectorView<double> shape{a.shape + k * p, p};
          blas::copy(sums.column(k), shape);
          const double g = kernels::geometric_mean(shape);
          if (!(g > 0.0)) return ZELVAR_FIT_DEGENERATE;
          blas::scal(1.0 / g, shape);
          if (model == ZELVAR_VVI) a.scale[k] = g / w.counts[k];
          pooled += g;
        }
        if (model == ZELVAR_EVI) a.scale[0] = pooled / total_count;
        const Index volumes = model == ZELVAR_VVI ? G : 1;
        if (!(eps < smallest_magnitude(a.scale, volumes))) return ZELVAR_FIT_SINGULAR;
        for (Index k = 0; k < G; ++k) {
          if (!(eps < smallest_magnitude(a.shape + k * p, p))) return ZELVAR_FIT_SINGULAR;
        }
        return ZELVAR_FIT_CONVERGED;
      }
      // VEI: the alternation from the current shape (ones when it is not all positive).
      for (Index j = 0; j < p; ++j) {
        for (Index k = 0; k < G; ++k) {
          if (!(sums(j, k) > 0.0)) return ZELVAR_FIT_DEGENERATE;
        }
      }
      const VectorView<double> shape{a.shape, p};
      bool positive = true;
      for (Index j = 0; j < p; ++j)
        positive = positive && std::isfinite(shape[j]) && shape[j] > 0.0;
      if (!positive) blas::fill(1.0, shape);
      Index pass = 0;
      double change = kBig;
      while (pass < limit) {
        ++pass;
        change = kernels::volume_shape_pass(sums, VectorView<const double>{w.counts, G},
                                            VectorView<double>{a.scale, G}, shape,
                                            VectorView<double>{w.scratch, p}, false);
        if (change <= tolerance) break;
      }
      report_passes(state, pass, change);
      const bool passes =
          eps < smallest_magnitude(a.scale, G) && eps < smallest_magnitude(a.shape, p);
      return passes ? ZELVAR_FIT_CONVERGED : ZELVAR_FIT_SINGULAR;
    }
    case ZELVAR_EEE:
    case ZELVAR_VVV: {
      if (a.factor == nullptr) return ZELVAR_FIT_INVALID_ARGUMENT;
      const bool common = model == ZELVAR_EEE;
      const Index pp = p * p;
      if (common) {
        for (Index e = 0; e < pp; ++e) a.factor[e] = 0.0;
      }
      double smallest = kBig;
      for (Index k = 0; k < G; ++k) {
        const Record rec = record(model, p, statistics, k);
        const double total = *rec.total;
        const double* mean = component_mean(prior, rec);
        double* r = a.factor + (common ? 0 : k * pp);
        if (!common) {
          for (Index e = 0; e < pp; ++e) r[e] = 0.0;
        }
        // The component's centred rows (its factor), then its mean-difference row; its own
        // factor also takes the rows of L.
        if (total != 0.0) fold_factor(rec.scatter, p, r, w.row);
        fold_difference_row(prior, total, mean, r, w.row);
        shrink_mean(prior, total, mean, a.means + k * p);
        if (!common) {
          fold_scale_rows(prior, r, w.row);
          scale_factor(r, p, 1.0 / std::sqrt(total + prior.component_count()));
          const double ratio = conditioning_ratio(r, p);
          if (ratio < smallest) smallest = ratio;
        }
      }
      if (common) {
        fold_scale_rows(prior, a.factor, w.row);
        scale_factor(a.factor, p, 1.0 / std::sqrt(total_membership + prior.common_count(G)));
        smallest = conditioning_ratio(a.factor, p);
      }
      return std::sqrt(eps) < smallest ? ZELVAR_FIT_CONVERGED : ZELVAR_FIT_SINGULAR;
    }
    case ZELVAR_EEV:
    case ZELVAR_VEV: {
      if (a.scale == nullptr || a.shape == nullptr || a.orientation == nullptr) {
        return ZELVAR_FIT_INVALID_ARGUMENT;
      }
      const Index pp = p * p;
      const MatrixView<double> table{w.table, p, G, p};
      const VectorView<double> workspace{w.decomposition, decomposition_length(p, G)};
      double total_count = 0.0;
      for (Index k = 0; k < G; ++k) {
        const Record rec = record(model, p, statistics, k);
        const double total = *rec.total;
        const double* mean = component_mean(prior, rec);
        double* r = a.orientation + k * pp;
        for (Index e = 0; e < pp; ++e) r[e] = 0.0;
        if (total != 0.0) fold_factor(rec.scatter, p, r, w.row);
        fold_difference_row(prior, total, mean, r, w.row);
        fold_scale_rows(prior, r, w.row);
        shrink_mean(prior, total, mean, a.means + k * p);
        const MatrixView<double> slice{r, p, p, p};
        const VectorView<double> omega = table.column(k);
        int info = int(p);  // a slice that is not finite reads as a failed decomposition
        if (all_finite(slice)) {
          double dummy = 0.0;
          const MatrixView<double> unused{&dummy, 1, 1, 1};
          info = blas::gesvd('N', 'O', slice, omega, unused, unused, workspace);
        }
        if (info != 0) {
          state.info = info;
          return ZELVAR_FIT_DECOMPOSITION_FAILED;
        }
        for (Index j = 0; j < p; ++j) omega[j] = omega[j] * omega[j];
        w.counts[k] = total + prior.component_count();
        total_count += w.counts[k];
      }
      const VectorView<double> shape{a.shape, p};
      for (Index j = 0; j < p; ++j) {
        double sum = 0.0;
        for (Index k = 0; k < G; ++k) sum += table(j, k);
        shape[j] = sum;
      }
      const double g = kernels::geometric_mean(shape);
      if (!(g > 0.0)) return ZELVAR_FIT_DEGENERATE;
      blas::scal(1.0 / g, shape);
      const double root_eps = std::sqrt(eps);
      if (model == ZELVAR_EEV) {
        a.scale[0] = g / total_count;
        // The em test of EEV: the standard deviations' conditioning ratio against sqrt(eps).
        const double root_volume = std::sqrt(a.scale[0]);
        double smallest = kBig, largest = 0.0;
        for (Index j = 0; j < p; ++j) {
          const double deviation = std::sqrt(a.shape[j]) * root_volume;
          w.scratch[j] = deviation;
          if (std::abs(deviation) > largest) largest = std::abs(deviation);
        }
        smallest = smallest_value(w.scratch, p);
        return root_eps < smallest / (1.0 + largest) ? ZELVAR_FIT_CONVERGED : ZELVAR_FIT_SINGULAR;
      }
      Index pass = 0;
      double change = kBig;
      bool first = true;  // the first pass compares with volumes not set yet: it never stops
      while (pass < limit) {
        ++pass;
        change = kernels::volume_shape_pass(table, VectorView<const double>{w.counts, G},
                                            VectorView<double>{a.scale, G}, shape,
                                            VectorView<double>{w.scratch, p}, first);
        first = false;
        if (change <= tolerance) break;
      }
      report_passes(state, pass, change);
      if (!(eps < smallest_value(a.shape, p)) || !(eps < smallest_value(a.scale, G))) {
        return ZELVAR_FIT_SINGULAR;
      }
      for (Index j = 0; j < p; ++j) w.scratch[j] = std::sqrt(a.shape[j]);
      return root_eps < smallest_value(w.scratch, p) ? ZELVAR_FIT_CONVERGED : ZELVAR_FIT_SINGULAR;
    }
    default:
      return ZELVAR_FIT_INVALID_ARGUMENT;
  }
}

/// y := the solution of U'y = y (forward substitution, U upper triangular); returns |y|^2.
double solved_square_norm(const double* u, Index p, double* y) {
  double sum = 0.0;
  for (Index j = 0; j < p; ++j) {
    double value = y[j];
    for (Index m = 0; m < j; ++m) value -= u[m + j * p] * y[m];
    value /= u[j + j * p];
    y[j] = value;
    sum += value * value;
  }
  return sum;
}

/// -(nu + p + 1)/2 log|Sigma| - tr(Sigma^-1 Lambda)/2: a covariance factor's part.
double factor_log_prior(const Prior& prior, double log_determinant, double trace) {
  return -0.5 * (prior.nu + double(prior.p) + 1.0) * log_determinant - 0.5 * trace;
}

/// A component's part: -1/2 log|Sigma_k| - kappa/2 (mu_k - mu_P)' Sigma_k^-1 (mu_k - mu_P),
/// plus its covariance factor's part when it has its own.
double component_log_prior(const Prior& prior, double log_determinant, double trace,
                           double quadratic, bool own_factor) {
  double value = -0.5 * log_determinant - 0.5 * prior.kappa * quadratic;
  if (own_factor) value += factor_log_prior(prior, log_determinant, trace);
  return value;
}

/// tr(Sigma^-1 Lambda) = sum_i |y_i|^2 with U'y_i = (row i of L)', for Sigma = U'U.
double triangular_trace(const Prior& prior, const double* u, double* row) {
  const Index p = prior.p;
  double trace = 0.0;
  for (Index i = 0; i < p; ++i) {
    for (Index j = 0; j < p; ++j) row[j] = j < i ? 0.0 : prior.factor(i, j);
    trace += solved_square_norm(u, p, row);
  }
  return trace;
}

double log_prior_of(int model, Index p, Index G, const Prior& prior, const zelvar_parameters& a,
                    double* row) {
  double value = 0.0;
  switch (model) {
    case ZELVAR_E:
    case ZELVAR_V:
    case ZELVAR_EII:
    case ZELVAR_VII: {
      const bool common = model == ZELVAR_E || model == ZELVAR_EII;
      for (Index k = 0; k < G; ++k) {
        const double variance = a.sigsq[common ? 0 : k];
        const double log_determinant = double(p) * kernels::log(variance);
        value +=
            component_log_prior(prior, log_determinant, prior.trace / variance,
                                squared_difference(prior, a.means + k * p) / variance, !common);
      }
      if (common) {
        const double variance = a.sigsq[0];
        value +=
            factor_log_prior(prior, double(p) * kernels::log(variance), prior.trace / variance);
      }
      return value;
    }
    case ZELVAR_EEI:
    case ZELVAR_VVI:
    case ZELVAR_EVI:
    case ZELVAR_VEI: {
      const bool shared_volume = model == ZELVAR_EEI || model == ZELVAR_EVI;
      const bool shared_shape = model == ZELVAR_EEI || model == ZELVAR_VEI;
      const bool common = model == ZELVAR_EEI;
      for (Index k = 0; k < G; ++k) {
        const double volume = a.scale[shared_volume ? 0 : k];
        const double* shape = a.shape + (shared_shape ? 0 : k * p);
        double log_determinant = 0.0, trace = 0.0, quadratic = 0.0;
        for (Index j = 0; j < p; ++j) {
          const double variance = volume * shape[j], d = a.means[j + k * p] - prior.mean[j];
          log_determinant += kernels::log(variance);
          trace += prior.diagonal[j] / variance;
          quadratic += d * d / variance;
        }
        value += component_log_prior(prior, log_determinant, trace, quadratic, !common);
        if (common && k == 0) value += factor_log_prior(prior, log_determinant, trace);
      }
      return value;
    }
    case ZELVAR_EEE:
    case ZELVAR_VVV: {
      const bool common = model == ZELVAR_EEE;
      for (Index k = 0; k < G; ++k) {
        const double* u = a.factor + (common ? 0 : k * p * p);
        double log_determinant = 0.0;
        for (Index j = 0; j < p; ++j) log_determinant += kernels::log(std::abs(u[j + j * p]));
        log_determinant *= 2.0;
        const double trace = common ? 0.0 : triangular_trace(prior, u, row);
        for (Index j = 0; j < p; ++j) row[j] = a.means[j + k * p] - prior.mean[j];
        const double quadratic = solved_square_norm(u, p, row);
        value += component_log_prior(prior, log_determinant, trace, quadratic, !common);
      }
      if (common) {
        double log_determinant = 0.0;
        for (Index j = 0; j < p; ++j)
          log_determinant += kernels::log(std::abs(a.factor[j + j * p]));
        value +=
            factor_log_prior(prior, 2.0 * log_determinant, triangular_trace(prior, a.factor, row));
      }
      return value;
    }
    case ZELVAR_EEV:
    case ZELVAR_VEV: {
      double log_shape = 0.0;
      for (Index j = 0; j < p; ++j) log_shape += kernels::log(a.shape[j]);
      for (Index k = 0; k < G; ++k) {
        const double volume = a.scale[model == ZELVAR_VEV ? k : 0];
        const double* axes = a.orientation + k * p * p;
        // (axes v)_j^2 / (lambda_k A_j) summed over j: v' Sigma_k^-1 v.
        auto inverse_quadratic = [&](auto entry) {
          double sum = 0.0;
          for (Index j = 0; j < p; ++j) {
            double y = 0.0;
            for (Index m = 0; m < p; ++m) y += axes[j + m * p] * entry(m);
            sum += y * y / (volume * a.shape[j]);
          }
          return sum;
        };
        double trace = 0.0;
        for (Index i = 0; i < p; ++i) {
          trace += inverse_quadratic([&](Index m) { return m < i ? 0.0 : prior.factor(i, m); });
        }
        const double quadratic =
            inverse_quadratic([&](Index m) { return a.means[m + k * p] - prior.mean[m]; });
        value += component_log_prior(prior, double(p) * kernels::log(volume) + log_shape, trace,
                                     quadratic, true);
      }
      return value;
    }
    default:
      return 0.0;
  }
}

/// Whether the parameter arrays the model reads are all given.
bool has_arrays(int model, const zelvar_parameters& a) {
  if (a.proportions == nullptr || a.means == nullptr) return false;
  switch (model) {
    case ZELVAR_E:
    case ZELVAR_V:
    case ZELVAR_EII:
    case ZELVAR_VII:
      return a.sigsq != nullptr;
    case ZELVAR_EEE:
    case ZELVAR_VVV:
      return a.factor != nullptr;
    case ZELVAR_EEV:
    case ZELVAR_VEV:
      return a.scale != nullptr && a.shape != nullptr && a.orientation != nullptr;
    default:
      return a.scale != nullptr && a.shape != nullptr;
  }
}

}  // namespace
}  // namespace zelvar::statistics

extern "C" {

int zelvar_map_step_from_statistics(int model, int p, int G, int has_noise,
                                    const double* statistics, int64_t rows,
                                    const zelvar_fit_control* control, const zelvar_prior* prior,
                                    zelvar_parameters* parameters, zelvar_step_state* state,
                                    double* work) {
  if (!is_known(model) || p < 1 || G < 1 || rows < 1 || statistics == nullptr ||
      control == nullptr || prior == nullptr || parameters == nullptr || state == nullptr ||
      work == nullptr || !has_arrays(model, *parameters)) {
    return ZELVAR_FIT_INVALID_ARGUMENT;
  }
  if ((model == ZELVAR_E || model == ZELVAR_V) && p != 1) return ZELVAR_FIT_INVALID_ARGUMENT;
  const MapWork w = map_work(work, p, G);
  Prior conjugate;
  if (!read_prior(*prior, p, w.diagonal, conjugate)) return ZELVAR_FIT_INVALID_ARGUMENT;
  if (state->m_steps == 0) {
    state->inner_iterations = 0;
    state->inner_change = kBig;
  }
  state->failure_count = 1;
  state->info = 0;
  const bool noise = has_noise != 0;
  write_proportions(statistics, model, p, G, noise, double(rows), control->equal_proportions,
                    parameters->proportions);
  const int status =
      map_step(model, p, G, statistics, rows, *control, conjugate, *parameters, *state, w);
  ++state->m_steps;
  if (status == ZELVAR_FIT_CONVERGED &&
      !finite_estimate(model, p, G, G + (noise ? 1 : 0), *parameters)) {
    return ZELVAR_FIT_SINGULAR;
  }
  return status;
}

int zelvar_log_prior(int model, int p, int G, const zelvar_prior* prior,
                     const zelvar_parameters* parameters, double* work, double* log_prior) {
  if (!is_known(model) || p < 1 || G < 1 || prior == nullptr || parameters == nullptr ||
      work == nullptr || log_prior == nullptr || !has_arrays(model, *parameters)) {
    return ZELVAR_FIT_INVALID_ARGUMENT;
  }
  if ((model == ZELVAR_E || model == ZELVAR_V) && p != 1) return ZELVAR_FIT_INVALID_ARGUMENT;
  Prior conjugate;
  if (!read_prior(*prior, p, work, conjugate)) return ZELVAR_FIT_INVALID_ARGUMENT;
  *log_prior = log_prior_of(model, p, G, conjugate, *parameters, work + p);
  return 0;
}

}  // extern "C"
