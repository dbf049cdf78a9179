\name{zelvar_covariances}
\alias{zelvar_covariances}
\alias{zelvar_npar}
\title{Covariance Matrices and Parameter Counts}
\description{
  \code{zelvar_covariances} rebuilds the covariance matrices of a mixture's components from
  their model's parameters. \code{zelvar_npar} counts the free parameters of a model, as BIC needs.
}
\usage{
zelvar_covariances(parameters)
zelvar_npar(model, p, G, noise = FALSE)
}
\arguments{
  \item{parameters}{the parameters of a mixture (see \code{\link{zelvar_estep}}).}
  \item{model}{a covariance model name (see \code{\link{zelvar_mstep}}).}
  \item{p}{the number of variables.}
  \item{G}{the number of Gaussian components.}
  \item{noise}{whether there is a noise component (its proportion is one more parameter).}
}
\value{
  \code{zelvar_covariances}: a \eqn{p \times p \times G}{p x p x G} array.
\code{zelvar_npar}: a number.
}
\examples{
z <- outer(as.integer(iris$Species), 1:3, "==") * 1
fit <- zelvar_mstep(iris[, 1:4], "VVI", z)
round(zelvar_covariances(fit)[, , 1], 3)
zelvar_npar("VVV", p = 2, G = 3)
}
