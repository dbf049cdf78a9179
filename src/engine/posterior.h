// Posterior normalization: log densities to memberships and the mixture log-likelihood.
//
// Every E-step of the library ends here: estep2_ calls it directly, and each es, em and me entry
// point calls it on its own z after writing log densities (and the noise column) into it. It
// works in place in z and needs no work space.
#ifndef ZELVAR_ENGINE_POSTERIOR_H
#define ZELVAR_ENGINE_POSTERIOR_H

#include <cmath>
#include <initializer_list>

#include "frame/constants.h"
#include "frame/view.h"
#include "kernels/path.h"

namespace zelvar::engine {

/// Turns log densities into memberships, row by row, by the log-sum-exp identity
///   log sum_k pro_k f_ik = m + log sum_k exp(t_ik - m),   t_ik = log pro_k + log f_ik,
/// with m the row maximum of the t_ik. Terms with t_ik - m < -708 are set to exactly 0; a
/// proportion exactly 0 switches its column off (membership 0, no part in the sum).
/// [in]     proportions  K values, not required to sum to 1
/// [in,out] z  n by K; in: log densities; out: memberships (each row sums to 1)
/// Returns the mixture log-likelihood, accumulated over rows in order from 0 (0 when n < 1).
/// A row with a zero row sum (no active column, or no finite maximum) gets memberships 0 and
/// contributes log(0) + m, so the result is -inf or NaN.
/// Every row goes through the same arithmetic wherever it sits in z (blocks of whole groups of
/// eight rows, the last n mod 8 one by one), so a row's memberships and term depend on its
/// entries only.
/// The exp is kernels::exp_nonpositive (within 0.501 ulp), the log kernels::log_any.
/// [in] path  Fast (blocks of up to kPosteriorBlock rows, a step at a time over the block), or
///            Plain: one row at a time with the scalar exp_nonpositive, the reference; the two
///            give the same bits
/// Cost: one log per active entry and per row, one exp per entry above the cut-off, one
/// division per row; no allocation.
double normalize_posteriors(VectorView<const double> proportions, MatrixView<double> z,
                            kernels::Path path = kernels::Path::Fast) noexcept;

/// The log-likelihood an es entry point returns in eps: that of its normalization when it is
/// finite, else BIG, the family's failure value (z then holds the normalization's values). A
/// NaN or infinite log-likelihood comes only from non-finite or vanishing parameters,
/// proportions or data, so it is reported as the failure it is, never as a result.
inline double e_step_result(double log_likelihood) noexcept {
  return std::isfinite(log_likelihood) ? log_likelihood : kBig;
}

/// The eps a den entry point returns after writing its log densities: its measure when the
/// measure and every log density are finite, else BIG (the family's failure value).
inline double log_density_result(double measure, MatrixView<const double> z) noexcept {
  return std::isfinite(measure) && all_finite(z) ? measure : kBig;
}

/// Whether every value of the parameter arrays a den or es call was given (means, variance
/// parameters, orientations, proportions) is finite. Read before the call, as some calls
/// transform a parameter array in place.
inline bool parameters_finite(std::initializer_list<VectorView<const double>> parameters) noexcept {
  for (const VectorView<const double>& values : parameters)
    if (!all_finite(values)) return false;
  return true;
}

/// The eps of a den or es call: its result when its parameters were all finite, else `failure`
/// (BIG; for the den calls whose eps is a conditioning ratio, the ratio 0 that no threshold
/// passes). The check is needed whatever the formulas make of a bad value: the normalization
/// counts a NaN term as no contribution, so a NaN mean or proportion would drop its component
/// and leave a finite log-likelihood, and an infinite variance can give finite densities. z
/// keeps what the call computed.
inline double checked_result(bool parameters_finite, double result,
                             double failure = kBig) noexcept {
  return parameters_finite ? result : failure;
}

}  // namespace zelvar::engine

#endif  // ZELVAR_ENGINE_POSTERIOR_H
