\name{zelvar_bic}
\alias{zelvar_bic}
\alias{zelvar_parameters}
\alias{zelvar_memberships}
\title{Parts of a Clustering Run}
\description{
  The BIC table, the parameters of a fit and the memberships of the chosen fit of a
  \code{\link{zelvar_cluster}} run.
}
\usage{
zelvar_bic(object)
zelvar_parameters(object, model = NULL, G = NULL)
zelvar_memberships(object)
}
\arguments{
  \item{object}{a result of \code{\link{zelvar_cluster}}.}
  \item{model, G}{the fit whose parameters are wanted; by default the chosen one.}
}
\value{
  \code{zelvar_bic}: the matrix of BIC values, a row per G and a column per model (\code{NA}
  for a failed fit). \code{zelvar_parameters}: a parameter list (see
  \code{\link{zelvar_estep}}), with the covariance matrices in \code{sigma}; \code{NULL} for
  a failed fit. \code{zelvar_memberships}: the \eqn{n \times G}{n x G} matrix of memberships
  (one more column, last, for the noise component).
}
\examples{
fit <- zelvar_cluster(faithful, G = 1:4, models = c("EII", "VVV"), threads = 2L)
zelvar_bic(fit)
zelvar_parameters(fit, model = "VVV", G = 2)$pro
head(zelvar_memberships(fit))
}
