\name{zelvar_estep}
\alias{zelvar_estep}
\alias{zelvar_density}
\alias{zelvar_mstep}
\title{Single Steps of a Gaussian Mixture Fit}
\description{
  The log densities of the data under every component (\code{zelvar_density}), the
  memberships and log-likelihood from given parameters (\code{zelvar_estep}, the E-step) and
  the parameters from given memberships (\code{zelvar_mstep}, the M-step), for each of the
  twelve covariance models.
}
\usage{
zelvar_density(x, parameters, eps = 0)
zelvar_estep(x, parameters, eps = 0)
zelvar_mstep(x, model, z, control = zelvar_control())
}
\arguments{
  \item{x}{a numeric matrix or data frame, one row per observation (a vector for one
    variable).}
  \item{parameters}{the parameters of a mixture: a list as returned by \code{zelvar_mstep}
    or \code{\link{zelvar_me}} (see Details).}
  \item{eps}{the singularity threshold: the step fails, instead of returning values, when the
    model's variance or conditioning measure does not exceed it.}
  \item{model}{the covariance model: \code{"E"}, \code{"V"} for one variable;
    \code{"EII"}, \code{"VII"}, \code{"EEI"}, \code{"VEI"}, \code{"EVI"}, \code{"VVI"},
    \code{"EEE"}, \code{"EEV"}, \code{"VEV"}, \code{"VVV"} otherwise (volume, shape and
    orientation: Equal, Variable or Identity).}
  \item{z}{an \eqn{n \times G}{n x G} matrix of memberships (weights), one column per
    component.}
  \item{control}{settings from \code{\link{zelvar_control}}; \code{eps} and the inner limits
    of the VEI and VEV M-steps are used.}
}
\details{
  A parameter list holds \code{model}; \code{mean}, the \eqn{p \times G}{p x G} means;
  \code{pro}, the proportions (\eqn{G + 1} with a noise component, last);
  \code{noise_density}, the constant density of the noise component (0: none); and the
  covariance parameters of the model: \code{sigmasq} (E, V, EII, VII: one variance, or one per
  component), \code{scale} and \code{shape} (diagonal models: the volume, one or per
  component, and the shape with product 1, common or per component), \code{cholesky} (EEE,
  VVV: the upper-triangular factor \eqn{U} with \eqn{U'U = \Sigma}, one or per component),
  \code{scale}, \code{shape} and \code{orientation} (EEV, VEV: the slice \eqn{k} of
  \code{orientation} holds \eqn{D_k'}, whose rows are the principal axes, so that
  \eqn{\Sigma_k = \lambda_k D_k \mathrm{diag}(a) D_k'}{Sigma_k = scale_k D_k diag(shape) D_k'}).
  \code{\link{zelvar_covariances}} turns them into covariance matrices.

  Every array the routine needs is sized here (the EEV and VEV work space from LAPACK's own
  workspace query), and the dimensions of the data, the parameters and the memberships are
  checked against each other before the call.
}
\value{
  \code{zelvar_density}: a list with \code{z}, the \eqn{n \times G}{n x G} log densities
  (\code{NULL} if the singularity test failed), \code{measure}, the model's variance or
  conditioning measure, and \code{failed}.

  \code{zelvar_estep}: a list with \code{z}, the memberships (\code{NULL} on failure),
  \code{loglik}, the mixture log-likelihood (\code{NA} on failure), and \code{failed}.

  \code{zelvar_mstep}: a parameter list, with the routine's status values in the attribute
  \code{"status"}. A component whose column of \code{z} sums to 0 has no mean or variance:
  its parameters are \code{NaN}, its index is in the attribute \code{"empty"}, and a warning
  names it.
}
\examples{
x <- as.matrix(iris[, 1:4])
z <- outer(as.integer(iris$Species), 1:3, "==") * 1
fit <- zelvar_mstep(x, "VVV", z)
round(fit$mean, 2)
e <- zelvar_estep(x, fit)
e$loglik
table(iris$Species, max.col(e$z))
range(zelvar_density(x, fit)$z)
}
