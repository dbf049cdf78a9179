\name{zelvar_mvn}
\alias{zelvar_mvn}
\title{Maximum-Likelihood Fit of One Gaussian}
\description{
  Fits a single Gaussian distribution with a univariate (\code{"X"}), spherical
  (\code{"XII"}), diagonal (\code{"XXI"}) or unconstrained (\code{"XXX"}) covariance.
}
\usage{
zelvar_mvn(x, model = if (NCOL(x) == 1L) "X" else "XXX")
}
\arguments{
  \item{x}{a numeric matrix or data frame, one row per observation (a vector for one
    variable).}
  \item{model}{the covariance structure.}
}
\value{
  A list with \code{model}, \code{parameters} (the parameters of the matching one-component
  mixture model E, EII, EEI or EEE, see \code{\link{zelvar_estep}}) and \code{loglik}
  (\code{NA} if the fit failed).
}
\examples{
fit <- zelvar_mvn(faithful)
fit$loglik
zelvar_covariances(fit$parameters)[, , 1]
}
