/*
 * Computes MAP estimates of Gaussian mixture parameters under a conjugate prior on the means and
 * covariances, with the matching log prior up to terms free of the parameters. An M-step gathers
 * weighted scatter about the sample means, adds the c_k mean-difference term and the prior scale
 * Lambda, and shrinks a mean only after its difference term has used the unshrunk value. The
 * isotropic and diagonal families work on tables of sums of squares and read the diagonal and
 * trace of Lambda that complete derives. The triangular and principal-axes families fold rows into
 * triangular factors instead, so no cross-product matrix is formed. Each log_prior evaluates the
 * parameters the M-step leaves in its object's arrays.
 */
#include "models/conjugate_prior.h"

#include <cmath>

#include "frame/blas.h"
#include "kernels/elementary.h"
#include "kernels/factor.h"
#include "kernels/observation_sums.h"
#include "kernels/scatter_factor.h"
#include "kernels/volume_shape.h"
#include "models/diagonal.h"
#include "models/ellipsoidal.h"
#include "models/principal_axes.h"

namespace zelvar::models::prior {

namespace {

/// The weighted scatter factor of a component folded into `factor` and its mean, as
/// kernels::weighted_scatter_factor, except that a component with no membership leaves the
/// factor as it is and gets the mean mu_P.
double scatter_factor(const ConjugatePrior& prior, MatrixView<const double> x,
                      VectorView<const double> weights, VectorView<double> mean,
                      MatrixView<double> factor, VectorView<double> row) noexcept {
  double total = 0.0;
  for (Index i = 0; i < x.rows(); ++i) total += weights[i];
  // The test is for an exact zero, so a tiny positive total still takes the ordinary path. With
  // mean equal to mu_P, the difference row the callers fold next is zero and shrinking leaves mu_P
  // in place.
  if (total == 0.0) {
    blas::copy(prior.mean, mean);
    return 0.0;
  }
  return kernels::weighted_scatter_factor(x, weights, mean, factor, row);
}

/// The moments of all G components at once, x read once for the sums and once for the squares
/// (kernels/observation_sums.h, each sum over i in order): totals(k) = n_k, means(.,k) = xbar_k,
/// and squares(j,k) = sum_i (sqrt(z_ik) (x_ij - xbar_jk))^2, from the centred values. A
/// component with no membership has no xbar; its MAP mean is mu_P, the value set for it (with
/// n_k = 0 every term that multiplies xbar vanishes, and c_k = 0).
void component_moments(const ConjugatePrior& prior, MatrixView<const double> x,
                       MatrixView<const double> z, MatrixView<double> means,
                       VectorView<double> totals, MatrixView<double> squares) noexcept {
  const Index p = x.cols(), G = means.cols();
  kernels::weighted_sums(x, z, means, totals);
  for (Index k = 0; k < G; ++k) {
    // The first pass leaves raw weighted sums in means, which become xbar only here. The division
    // has to come before the second pass, because the squares are centred on these values.
    for (Index j = 0; j < p; ++j)
      means(j, k) = totals[k] == 0.0 ? prior.mean[j] : means(j, k) / totals[k];
    blas::fill(0.0, squares.column(k));
  }
  kernels::weighted_squares(x, means, z, false, squares);
}

/// mean := (n xbar + kappa mu_P) / (n + kappa), in place.
void shrink_mean(const ConjugatePrior& prior, double total, VectorView<double> mean) noexcept {
  // For n = 8, kappa = 2, xbar = 5 and mu_P = 0 this gives (40 + 0) / 10 = 4. With kappa = 0 and a
  // positive n the mean stays xbar.
  const double kappa = prior.shrinkage, divisor = total + kappa;
  for (Index j = 0; j < mean.size(); ++j)
    mean[j] = (total * mean[j] + kappa * prior.mean[j]) / divisor;
}

/// |m - mu_P|^2.
double squared_difference(const ConjugatePrior& prior, VectorView<const double> mean) noexcept {
  // The isotropic M-step passes xbar here, before shrinking; its log prior passes the finished MAP
  // mean.
  double sum = 0.0;
  for (Index j = 0; j < mean.size(); ++j) {
    const double d = mean[j] - prior.mean[j];
    sum += d * d;
  }
  return sum;
}

/// The rows of L folded into the factor: R'R := R'R + Lambda.
void fold_scale_rows(const ConjugatePrior& prior, MatrixView<double> factor,
                     VectorView<double> row) noexcept {
  // Lambda = L'L is the sum of the outer products of L's rows, so p folds add it in full. Entries
  // of scale_factor below the diagonal are not read and count as zero.
  const Index p = factor.rows();
  for (Index i = 0; i < p; ++i) {
    for (Index j = 0; j < p; ++j) row[j] = j < i ? 0.0 : prior.scale_factor(i, j);
    kernels::fold_row(factor, row);
  }
}

/// The mean-difference row sqrt(c) (xbar - mu_P)' folded into the factor.
void fold_difference_row(const ConjugatePrior& prior, double total, VectorView<const double> mean,
                         MatrixView<double> factor, VectorView<double> row) noexcept {
  // Adds c (xbar - mu_P)(xbar - mu_P)' to R'R, so mean must still hold xbar when this runs. An
  // empty component has c = 0, and its zero row leaves R'R unchanged.
  const double root = std::sqrt(prior.difference_weight(total));
  for (Index j = 0; j < mean.size(); ++j) row[j] = root * (mean[j] - prior.mean[j]);
  kernels::fold_row(factor, row);
}

/// y := solution of U'y = v (forward substitution; U upper triangular), returns |y|^2.
double solved_square_norm(MatrixView<const double> factor, VectorView<double> y) noexcept {
  // With Sigma = U'U the result is v' Sigma^-1 v, found without an inverse. On entry y holds v,
  // which is overwritten. For U with rows (2, 1) and (0, 3) and v = (2, 7), y becomes (1, (7 - 1)
  // / 3) = (1, 2) and the result is 5. Only the upper triangle and diagonal of U are read.
  const Index p = factor.rows();
  double sum = 0.0;
  for (Index j = 0; j < p; ++j) {
    double value = y[j];
    for (Index m = 0; m < j; ++m) value -= factor(m, j) * y[m];
    value /= factor(j, j);
    y[j] = value;
    sum += value * value;
  }
  return sum;
}

}  // namespace

// Takes the diagonal of Lambda = L'L as the column sums of squares of the upper triangular L,
// without forming Lambda. Rows (1, 2) and (0, 3) give the diagonal (1, 4 + 9) = (1, 13) and the
// trace 14.
void complete(ConjugatePrior& prior, VectorView<double> diagonal) noexcept {
  const MatrixView<const double> L = prior.scale_factor;
  double trace = 0.0;
  for (Index j = 0; j < L.cols(); ++j) {
    double sum = 0.0;
    for (Index i = 0; i <= j; ++i) sum += L(i, j) * L(i, j);
    diagonal[j] = sum;
    trace += sum;
  }
  prior.scale_diagonal = diagonal;
  prior.scale_trace = trace;
}

// The first two terms are the normal log density of the mean with covariance Sigma_k / kappa, less
// its constants; `quadratic` is (m - mu_P)' Sigma_k^-1 (m - mu_P). Pass own_factor as false when
// components share one covariance, since its prior must then be added once by the caller and not G
// times. With 5 degrees of freedom and p = 2, an own factor brings the log-determinant's
// coefficient to -0.5 - 4 = -4.5.
double component_log_prior(const ConjugatePrior& prior, Index p, double log_determinant,
                           double trace, double quadratic, bool own_factor) noexcept {
  double value = -0.5 * log_determinant - 0.5 * prior.shrinkage * quadratic;
  if (own_factor) value += factor_log_prior(prior, p, log_determinant, trace);
  return value;
}

// The inverse Wishart log density of one covariance without its constants; `trace` is tr(Sigma^-1
// Lambda).
double factor_log_prior(const ConjugatePrior& prior, Index p, double log_determinant,
                        double trace) noexcept {
  return -0.5 * (prior.degrees_of_freedom + double(p) + 1.0) * log_determinant - 0.5 * trace;
}

// ---------------------------------------------------------------------------------------------
// Isotropic models
// ---------------------------------------------------------------------------------------------

engine::StepStatus IsotropicMap::m_step(const engine::FitData& data, MatrixView<const double> z,
                                        const engine::ProportionUpdate& update) noexcept {
  const MatrixView<const double> x = data.x;
  const Index n = x.rows(), p = x.cols(), G = data.components;
  // Only the first G columns of z are used, so a noise column after them does not enter the
  // component moments.
  component_moments(prior_, x, z.block(0, 0, n, G), means_, totals_, squares_);
  double total_membership = 0.0, pooled = 0.0;
  for (Index k = 0; k < G; ++k) {
    const VectorView<double> mean = means_.column(k);
    const double total = totals_[k];
    update.component_total(k, total);
    total_membership += total;
    double scatter_trace = 0.0;
    for (Index j = 0; j < p; ++j) scatter_trace += squares_(j, k);
    // The column still holds xbar at this point. Shrinking it first would measure the difference
    // from mu_P too small.
    const double augmented =
        scatter_trace + prior_.difference_weight(total) * squared_difference(prior_, mean);
    shrink_mean(prior_, total, mean);
    if (common_) {
      pooled += augmented;
    } else {
      // The p in the divisor spreads the trace over p equal variances. For p = 2, augmented = 30,
      // tr Lambda = 8, n_k = 12 and an added count of 7, the variance is 38 / (2 * 19) = 1.
      variances_[k] =
          (augmented + prior_.scale_trace) / (double(p) * (total + prior_.component_count(p)));
    }
  }
  if (common_) {
    // One covariance has one prior, so tr Lambda enters the pooled sum once, whatever G is.
    variances_[0] = (pooled + prior_.scale_trace) /
                    (double(p) * (total_membership + prior_.common_count(p, G)));
  }
  // No singularity test is made here; as with the models' own M-steps, that is left to the
  // control's is_singular.
  return engine::StepStatus::Ok;
}

double IsotropicMap::log_prior(const engine::FitData& data) const noexcept {
  const Index p = data.variables(), G = data.components;
  double value = 0.0;
  for (Index k = 0; k < G; ++k) {
    const double variance = variances_[common_ ? 0 : k];
    const double log_determinant = double(p) * kernels::log(variance);
    value += component_log_prior(prior_, p, log_determinant, prior_.scale_trace / variance,
                                 squared_difference(prior_, means_.column(k)) / variance, !common_);
  }
  if (common_) {
    const double variance = variances_[0];
    value += factor_log_prior(prior_, p, double(p) * kernels::log(variance),
                              prior_.scale_trace / variance);
  }
  return value;
}

// ---------------------------------------------------------------------------------------------
// Diagonal models
// ---------------------------------------------------------------------------------------------

engine::StepStatus DiagonalMap::m_step(const engine::FitData& data, MatrixView<const double> z,
                                       const engine::ProportionUpdate& update) noexcept {
  const MatrixView<const double> x = data.x;
  const Index p = x.cols(), G = data.components;
  // EEI alone has a single covariance, so it takes Lambda once in its pooled sum below. The other
  // kinds take it in every component's column of sums_.
  const bool common_scatter = kind_ == DiagonalKind::EEI;
  double total_membership = 0.0, total_count = 0.0;
  // sums(j,k) := w_jk + c_k d_jk^2, plus Lambda(j,j) for a component's own factor; counts(k)
  // := n_k, then a_k.
  const Index n = x.rows();
  component_moments(prior_, x, z.block(0, 0, n, G), means_, counts_, sums_);
  for (Index k = 0; k < G; ++k) {
    const VectorView<double> mean = means_.column(k);
    const double total = counts_[k];
    update.component_total(k, total);
    total_membership += total;
    const double c = prior_.difference_weight(total);
    for (Index j = 0; j < p; ++j) {
      const double d = mean[j] - prior_.mean[j];
      sums_(j, k) += c * (d * d) + (common_scatter ? 0.0 : prior_.scale_diagonal[j]);
    }
    shrink_mean(prior_, total, mean);
    // From here on counts_ holds the posterior count a_k, not n_k; the n_k needed later survive
    // only in total_membership.
    counts_[k] = total + prior_.component_count(p);
    total_count += counts_[k];
  }
  switch (kind_) {
    case DiagonalKind::EEI: {
      const VectorView<double> shape = shapes_.column(0);
      for (Index j = 0; j < p; ++j) {
        double sum = prior_.scale_diagonal[j];
        for (Index k = 0; k < G; ++k) sum += sums_(j, k);
        shape[j] = sum;
      }
      // Splits the pooled sums into a volume and a shape of geometric mean 1. Sums (2, 8) over a
      // total count of 8 give g = 4, volume 0.5 and shape (0.5, 2), whose products 0.25 and 1 are
      // the sums divided by 8.
      const double g = diagonal::geometric_mean(shape);
      // Written as a negation so that a NaN fails as well as a zero. The volume is not yet updated
      // on this exit.
      if (!(g > 0.0)) return engine::StepStatus::Degenerate;
      // Uses the common count and not the sum of the a_k, which would add the covariance prior's
      // count once per component.
      volumes_[0] = g / (total_membership + prior_.common_count(p, G));
      blas::scal(1.0 / g, shape);
      return engine::StepStatus::Ok;
    }
    case DiagonalKind::VVI:
    case DiagonalKind::EVI: {
      // Each component's shape has a closed form, and the two kinds differ only in the volume.
      // With g_k of 3 and 5 and a_k of 4 and 12, VVI sets 0.75 and about 0.417, while EVI sets the
      // one value 8 / 16 = 0.5. On a degenerate component the earlier ones have already been
      // overwritten.
      double pooled = 0.0;
      for (Index k = 0; k < G; ++k) {
        const VectorView<double> shape = shapes_.column(k);
        blas::copy(sums_.column(k), shape);
        const double g = diagonal::geometric_mean(shape);
        if (!(g > 0.0)) return engine::StepStatus::Degenerate;
        blas::scal(1.0 / g, shape);
        if (kind_ == DiagonalKind::VVI) volumes_[k] = g / counts_[k];
        pooled += g;
      }
      if (kind_ == DiagonalKind::EVI) volumes_[0] = pooled / total_count;
      return engine::StepStatus::Ok;
    }
    case DiagonalKind::VEI:
      // Volumes and shared shape depend on each other here, so they are found by alternation.
      // Checking that each entry is positive first keeps the volumes and shape sums that the
      // passes divide by from being zero.
      for (Index j = 0; j < p; ++j) {
        for (Index k = 0; k < G; ++k)
          if (!(sums_(j, k) > 0.0)) return engine::StepStatus::Degenerate;
      }
      alternate(data);
      return engine::StepStatus::Ok;
  }
  return engine::StepStatus::Ok;
}

void DiagonalMap::alternate(const engine::FitData& data) noexcept {
  const Index p = data.variables();
  const VectorView<double> shape = shapes_.column(0);
  // The shape from the previous M-step serves as the starting point. If any entry is not finite
  // and positive, the whole shape restarts at 1, since a pass divides by it. The volumes need no
  // such check, because a pass computes them from the shape before using them.
  bool positive = true;
  for (Index j = 0; j < p; ++j) positive = positive && std::isfinite(shape[j]) && shape[j] > 0.0;
  if (!positive) blas::fill(1.0, shape);
  // counts(k) holds a_k.
  const Index limit = inner_limit_ > 0 ? inner_limit_ : 1;
  // At least one pass runs even for a limit of zero or less, so the volumes always match the
  // current sums. Reaching the limit is not a failure: the last iterate stands and its change is
  // recorded.
  Index pass = 0;
  double change = kBig;
  while (pass < limit) {
    ++pass;
    change = kernels::volume_shape_pass(sums_, counts_, volumes_, shape, scratch_, false);
    if (change <= inner_tolerance_) break;
  }
  // most_passes_ keeps the largest count over successive calls, while last_change_ describes the
  // latest call only.
  if (pass > most_passes_) most_passes_ = pass;
  last_change_ = change;
}

double DiagonalMap::log_prior(const engine::FitData& data) const noexcept {
  const Index p = data.variables(), G = data.components;
  const bool shared_volume = kind_ == DiagonalKind::EEI || kind_ == DiagonalKind::EVI;
  const bool shared_shape = kind_ == DiagonalKind::EEI || kind_ == DiagonalKind::VEI;
  const bool common = kind_ == DiagonalKind::EEI;
  double value = 0.0;
  for (Index k = 0; k < G; ++k) {
    // A quantity shared by all components is stored at index 0, so EEI and EVI read one volume,
    // and EEI and VEI one shape.
    const double volume = volumes_[shared_volume ? 0 : k];
    const VectorView<const double> shape = shapes_.column(shared_shape ? 0 : k);
    double log_determinant = 0.0, trace = 0.0, quadratic = 0.0;
    // For a diagonal Sigma, tr(Sigma^-1 Lambda) needs only the diagonal of Lambda, and each term
    // is a division by that variable's variance.
    for (Index j = 0; j < p; ++j) {
      const double variance = volume * shape[j], d = means_(j, k) - prior_.mean[j];
      log_determinant += kernels::log(variance);
      trace += prior_.scale_diagonal[j] / variance;
      quadratic += d * d / variance;
    }
    value += component_log_prior(prior_, p, log_determinant, trace, quadratic, !common);
    // Under EEI the log-determinant and trace are the same for each k, so those of the first
    // component supply the single covariance term.
    if (common && k == 0) value += factor_log_prior(prior_, p, log_determinant, trace);
  }
  return value;
}

// ---------------------------------------------------------------------------------------------
// Triangular factors: EEE, VVV
// ---------------------------------------------------------------------------------------------

engine::StepStatus TriangularMap::m_step(const engine::FitData& data, MatrixView<const double> z,
                                         const engine::ProportionUpdate& update) noexcept {
  const MatrixView<const double> x = data.x;
  const Index p = x.cols(), G = data.components;
  double total_membership = 0.0;
  // A common factor is cleared once, before the loop, so that the rows of all components
  // accumulate in it. A component's own factor is cleared on its own turn.
  if (common_) ellipsoidal::clear_upper_triangle(factors_.component(0));
  for (Index k = 0; k < G; ++k) {
    const MatrixView<double> factor = factors_.component(common_ ? 0 : k);
    if (!common_) ellipsoidal::clear_upper_triangle(factor);
    const VectorView<double> mean = means_.column(k);
    // The centred weighted rows of component k, then its mean-difference row; a component's
    // own factor also takes the rows of L.
    const double total = scatter_factor(prior_, x, z.column(k), mean, factor, row_);
    update.component_total(k, total);
    total_membership += total;
    // This must stand between scatter_factor, which leaves xbar in mean, and shrink_mean, which
    // replaces it.
    fold_difference_row(prior_, total, mean, factor, row_);
    shrink_mean(prior_, total, mean);
    if (!common_) {
      fold_scale_rows(prior_, factor, row_);
      // Scaling R by 1 / sqrt(a) divides R'R by a. A posterior count of 16 multiplies the entries
      // by 0.25, and R'R then is the covariance itself.
      ellipsoidal::scale_upper_triangle(factor, 1.0 / std::sqrt(total + prior_.component_count(p)));
    }
  }
  if (common_) {
    const MatrixView<double> factor = factors_.component(0);
    // Lambda's rows go in after every component's, once for the shared covariance, and before the
    // scaling so that they are divided by the count too.
    fold_scale_rows(prior_, factor, row_);
    ellipsoidal::scale_upper_triangle(
        factor, 1.0 / std::sqrt(total_membership + prior_.common_count(p, G)));
  }
  return engine::StepStatus::Ok;
}

double triangular_component_log_prior(const ConjugatePrior& prior, MatrixView<const double> factor,
                                      VectorView<const double> mean, VectorView<double> row,
                                      bool own_factor) noexcept {
  const Index p = factor.rows();
  double log_determinant = 0.0;
  // det Sigma is the square of the product of R's diagonal, hence the doubling below. The absolute
  // value is needed because a triangular factor may have negative diagonal entries with the same
  // R'R.
  for (Index j = 0; j < p; ++j) log_determinant += kernels::log(std::abs(factor(j, j)));
  log_determinant *= 2.0;
  double trace = 0.0;
  // tr(Sigma^-1 L'L) is the sum of l' Sigma^-1 l over the rows l of L, one triangular solve each.
  // The solve overwrites `row`, so it is refilled every time. For a shared factor the trace stays
  // 0 and is not used.
  if (own_factor) {
    for (Index i = 0; i < p; ++i) {
      for (Index j = 0; j < p; ++j) row[j] = j < i ? 0.0 : prior.scale_factor(i, j);
      trace += solved_square_norm(factor, row);
    }
  }
  for (Index j = 0; j < p; ++j) row[j] = mean[j] - prior.mean[j];
  const double quadratic = solved_square_norm(factor, row);
  return component_log_prior(prior, p, log_determinant, trace, quadratic, own_factor);
}

// Although const, this writes to row_ as scratch, so calls on one object must not run at the same
// time.
double TriangularMap::log_prior(const engine::FitData& data) const noexcept {
  const Index p = data.variables(), G = data.components;
  double value = 0.0;
  for (Index k = 0; k < G; ++k) {
    value += triangular_component_log_prior(prior_, factors_.component(common_ ? 0 : k),
                                            means_.column(k), row_, !common_);
  }
  if (common_) {
    // The common factor's own part: its log-determinant and tr(Sigma^-1 Lambda).
    const MatrixView<const double> factor = factors_.component(0);
    double log_determinant = 0.0;
    for (Index j = 0; j < p; ++j) log_determinant += kernels::log(std::abs(factor(j, j)));
    double trace = 0.0;
    for (Index i = 0; i < p; ++i) {
      for (Index j = 0; j < p; ++j) row_[j] = j < i ? 0.0 : prior_.scale_factor(i, j);
      trace += solved_square_norm(factor, row_);
    }
    value += factor_log_prior(prior_, p, 2.0 * log_determinant, trace);
  }
  return value;
}

// ---------------------------------------------------------------------------------------------
// Principal axes: EEV, VEV
// ---------------------------------------------------------------------------------------------

engine::StepStatus PrincipalAxesMap::m_step(const engine::FitData& data, MatrixView<const double> z,
                                            const engine::ProportionUpdate& update) noexcept {
  const MatrixView<const double> x = data.x;
  const Index p = x.cols(), G = data.components;
  // Cleared at the start so that a status left by an earlier failed step is not reported for this
  // one.
  decomposition_status_ = 0;
  double total_count = 0.0;
  for (Index k = 0; k < G; ++k) {
    const MatrixView<double> slice = orientations_.component(k);
    // The whole slice is decomposed: its strictly lower triangle must be 0.
    ellipsoidal::clear_upper_triangle(slice);
    ellipsoidal::clear_strictly_lower_triangle(slice);
    const VectorView<double> mean = means_.column(k);
    const double total = scatter_factor(prior_, x, z.column(k), mean, slice, row_);
    update.component_total(k, total);
    fold_difference_row(prior_, total, mean, slice, row_);
    // Lambda enters every component, for EEV as well, because each has its own orientation and so
    // its own covariance prior.
    fold_scale_rows(prior_, slice, row_);
    shrink_mean(prior_, total, mean);
    const VectorView<double> omega = eigenvalues_.column(k);
    // Replaces the triangular factor in the slice by the axes, stored as rows, and fills omega. A
    // nonzero status ends the step at once, with the components before this one already updated.
    const int info = principal_axes::decompose(slice, omega, decomposition_);
    if (info != 0) {
      decomposition_status_ = info;
      return engine::StepStatus::Failed;
    }
    // The decomposition is of R, while the updates need the eigenvalues of R'R, which are the
    // squares: 3 becomes 9.
    for (Index j = 0; j < p; ++j) omega[j] = omega[j] * omega[j];
    counts_[k] = total + prior_.component_count(p);
    total_count += counts_[k];
  }
  // The pooled eigenvalues, scaled to geometric mean 1, are the final shape for EEV and the
  // starting shape for VEV. They are formed anew in each M-step, so the alternation does not start
  // from the previous shape.
  for (Index j = 0; j < p; ++j) {
    double sum = 0.0;
    for (Index k = 0; k < G; ++k) sum += eigenvalues_(j, k);
    shape_[j] = sum;
  }
  const double g = diagonal::geometric_mean(shape_);
  if (!(g > 0.0)) return engine::StepStatus::Degenerate;
  blas::scal(1.0 / g, shape_);
  if (!varying_volume_) {
    // The divisor is the sum of the a_k, since each component brings its own prior count even
    // though the volume is shared.
    volumes_[0] = g / total_count;
    return engine::StepStatus::Ok;
  }
  alternate(data);
  return engine::StepStatus::Ok;
}

void PrincipalAxesMap::alternate(const engine::FitData&) noexcept {
  const Index limit = inner_limit_ > 0 ? inner_limit_ : 1;
  Index pass = 0;
  double change = kBig;
  // The first pass compares with volumes that are not set yet: it never ends the loop.
  bool first = true;
  // Because the first pass reports its change as BIG, a limit of 1 leaves that value in
  // last_change_ and not a measured change.
  while (pass < limit) {
    ++pass;
    change = kernels::volume_shape_pass(eigenvalues_, counts_, volumes_, shape_, scratch_, first);
    first = false;
    if (change <= inner_tolerance_) break;
  }
  if (pass > most_passes_) most_passes_ = pass;
  last_change_ = change;
}

double PrincipalAxesMap::log_prior(const engine::FitData& data) const noexcept {
  const Index p = data.variables(), G = data.components;
  double log_shape = 0.0;
  // The shape is scaled to product 1, so this sum is near 0; it is kept so that the
  // log-determinant follows the stored values.
  for (Index j = 0; j < p; ++j) log_shape += kernels::log(shape_[j]);
  double value = 0.0;
  for (Index k = 0; k < G; ++k) {
    const double volume = volumes_[varying_volume_ ? k : 0];
    const MatrixView<const double> axes = orientations_.component(k);
    // (axes v)_j^2 / (lambda_k A_j) summed over j: v' Sigma_k^-1 v.
    auto inverse_quadratic = [&](auto entry) {
      double sum = 0.0;
      for (Index j = 0; j < p; ++j) {
        double y = 0.0;
        for (Index m = 0; m < p; ++m) y += axes(j, m) * entry(m);
        sum += y * y / (volume * shape_[j]);
      }
      return sum;
    };
    // Sums the quadratic form over the rows of L, which gives tr(Sigma_k^-1 Lambda).
    double trace = 0.0;
    for (Index i = 0; i < p; ++i)
      trace += inverse_quadratic([&](Index m) { return m < i ? 0.0 : prior_.scale_factor(i, m); });
    const double quadratic =
        inverse_quadratic([&](Index m) { return means_(m, k) - prior_.mean[m]; });
    // The last argument is true for both models: even where the volume and shape are shared, the
    // covariances differ in orientation.
    value += component_log_prior(prior_, p, double(p) * kernels::log(volume) + log_shape, trace,
                                 quadratic, true);
  }
  return value;
}

}  // namespace zelvar::models::prior
