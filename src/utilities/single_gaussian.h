// Maximum-likelihood fits of one Gaussian to a data set (the mvn entry points): no mixture,
// no iteration, one or two passes over x.
//
// What lives here, by covariance structure (the parameterizations of the mixture models):
//   fit_univariate     (mvn1d_)  mean and variance of a vector; x returned centred
//   fit_spherical      (mvnxii_) mean vector and one variance sigma^2 I; x returned centred
//   fit_diagonal       (mvnxxi_) mean vector, volume and unit-product shape; x not modified
//   fit_unconstrained  (mvnxxx_) mean vector and an upper-triangular factor R of the
//                                covariance, built by Givens rotations (kernels::fold_row) from
//                                the centred rows of x, which it consumes
//
// Every estimate divides by n (maximum likelihood, not n - 1). Every column mean is the BLAS
// dot product of the column with fl(1/n) repeated by a zero stride, that is sum_i x(i,j) fl(1/n)
// in BLAS's order, not a sum divided by n. The maximized log-likelihood of N(mu, Sigma) at its
// estimates is -n/2 (log det Sigma + p (1 + log 2 pi)), written per structure below with the
// library's literals LOG_2PI and LOG_2PI_PLUS_1.
//
// Failure: an exactly singular estimate (a zero variance, sum of squares or diagonal entry of
// R; there is no threshold) gives loglik = BIG. So does a fit whose log-likelihood or any
// estimate would not be finite (NaN or infinite data, or squares beyond the double range): the
// same exit as the singular case, estimates as computed (mvnxxi_: scale 0 and the sums of
// squares in shape), so that a loglik other than BIG always comes with finite estimates; valid
// fits are unchanged bit for bit. With no observations (n < 1) or no variables (p < 1) there
// is nothing to estimate: the fits return BIG too, with zero estimates, rather than the NaN
// log-likelihood that 0/0 would give and that would read as a success.
#ifndef ZELVAR_UTILITIES_SINGLE_GAUSSIAN_H
#define ZELVAR_UTILITIES_SINGLE_GAUSSIAN_H

#include "frame/view.h"

namespace zelvar::utilities {

struct UnivariateFit {
  double mean;
  double variance;
  double loglik;  // or BIG
};

/// mvn1d_: mu := mean of x; x := x - mu (daxpy); sigma^2 := (x'x) / n;
/// loglik := ((log sigma^2 + 1) + LOG_2PI) n (-1/2), or BIG when sigma^2 = 0 or when mu,
/// sigma^2 or loglik is not finite.
/// [in,out] x  n values; centred on exit (untouched when n < 1, which gives {0, 0, BIG})
UnivariateFit fit_univariate(VectorView<double> x) noexcept;

struct SphericalFit {
  double variance;
  double loglik;  // or BIG
};

/// mvnxii_: mean(j) := mean of column j for all j; then column by column x(., j) -= mean(j)
/// and S += |x(., j)|^2; sigma^2 := S / (n p);
/// loglik := ((log sigma^2 + 1) + LOG_2PI) (n p) (-1/2), or BIG when sigma^2 = 0 or when a
/// mean, sigma^2 or loglik is not finite.
/// [in,out] x     n by p; centred on exit
/// [out]    mean  p
/// n < 1 or p < 1: mean := 0, {0, BIG}, x untouched.
SphericalFit fit_spherical(MatrixView<double> x, VectorView<double> mean) noexcept;

struct DiagonalFit {
  double scale;   // volume: geometric mean of the variances; 0 on failure
  double loglik;  // or BIG
};

/// mvnxxi_: mean(j) := mean of column j, shape(j) := sum_i (x(i,j) - mean(j))^2; when the
/// smallest |shape(j)| (drnge) is 0 the fit fails with scale 0 and shape holding the sums of
/// squares. Otherwise g := exp((sum_j log shape(j)) / p), scale := g / n, shape *= 1/g (dscal)
/// so that prod shape = 1, and loglik := (log scale + LOG_2PI_PLUS_1) (p n) (-1/2).
/// scale * shape(j) is then the ML variance of column j. When a mean, scale, a scaled shape
/// entry or loglik would not be finite the fit fails as in the singular case (checked before
/// the scaling, so shape keeps the sums of squares).
/// [in]  x      n by p (not modified)
/// [out] mean   p
/// [out] shape  p
/// p < 1: {0, BIG}, nothing written; n < 1: means and sums of squares 0, {0, BIG}.
DiagonalFit fit_diagonal(MatrixView<const double> x, VectorView<double> mean,
                         VectorView<double> shape) noexcept;

/// mvnxxx_: mean(j) := mean of column j and column j of R := 0; for i = 1..n in order, row i of
/// x := x(i, .) - mean (daxpy along the row, stride n) and folded into R by Givens rotations;
/// then entries 1..j of column j of R are multiplied by sqrt(1/n), so that R'R is the ML
/// covariance. Fails when the smallest |R(j,j)| (drnge, stride p + 1) is 0; otherwise
/// loglik := -n (p LOG_2PI_PLUS_1 / 2 + sum_j log |R(j,j)|), the sum over j in order.
/// [in,out] x       n by p; destroyed (its rows are the rotation work vectors)
/// [out]    mean    p
/// [out]    factor  p by p; R in the upper triangle, 0 below it; diagonal signs as the
///                  rotations left them (every consumer takes |R(j,j)|)
/// Returns loglik, or BIG also when a mean, an entry of R's upper triangle or loglik is not
/// finite (mean and R as computed). n < 1: mean and R set to 0, BIG, x untouched; p < 1: BIG.
/// Cost O(n p^2).
double fit_unconstrained(MatrixView<double> x, VectorView<double> mean,
                         MatrixView<double> factor) noexcept;

}  // namespace zelvar::utilities

#endif  // ZELVAR_UTILITIES_SINGLE_GAUSSIAN_H
