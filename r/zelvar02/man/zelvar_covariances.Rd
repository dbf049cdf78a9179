\name{zelvar_covariances}
\alias{zelvar_covariances}
\alias{zelvar_hypervolume}
\alias{zelvar_npar}
\title{Covariance Matrices, Data Hypervolume and Parameter Counts}
\description{
  \code{zelvar_covariances} rebuilds the covariance matrices of a mixture's components from
  their model's parameters. \code{zelvar_hypervolume} returns the volume of the box that the
  centred data span along their principal axes; its reciprocal is the density of a uniform
  noise component. \code{zelvar_npar} counts the free parameters of a model, as BIC needs.
}
\usage{
zelvar_covariances(parameters)
zelvar_hypervolume(x)
zelvar_npar(model, p, G, noise = FALSE)
}
\arguments{
  \item{parameters}{the parameters of a mixture (see \code{\link{zelvar_estep}}).}
  \item{x}{a numeric matrix or data frame, one row per observation.}
  \item{model}{a covariance model name (see \code{\link{zelvar_mstep}}).}
  \item{p}{the number of variables.}
  \item{G}{the number of Gaussian components.}
  \item{noise}{whether there is a noise component (its proportion is one more parameter).}
}
\value{
  \code{zelvar_covariances}: a \eqn{p \times p \times G}{p x p x G} array.
  \code{zelvar_hypervolume}: the volume, with the extents along the axes in the attribute
  \code{"extents"}. \code{zelvar_npar}: a number.
}
\examples{
z <- outer(as.integer(iris$Species), 1:3, "==") * 1
fit <- zelvar_mstep(iris[, 1:4], "VVV", z)
round(zelvar_covariances(fit)[, , 1], 3)
1 / zelvar_hypervolume(faithful)
zelvar_npar("VVV", p = 2, G = 3)
}
