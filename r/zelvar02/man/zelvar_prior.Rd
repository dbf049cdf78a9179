\name{zelvar_prior}
\alias{zelvar_prior}
\title{A Conjugate Prior for the Fits of a Clustering Run}
\description{
  Describes a conjugate prior for \code{\link{zelvar_cluster}}: each component mean is normal
  about \code{mean} with covariance \eqn{\Sigma_k / \kappa}{Sigma_k / kappa}, and each
  covariance factor has a density proportional to
  \eqn{|\Sigma|^{-(\nu + p + 1)/2} \exp(-\mathrm{tr}(\Sigma^{-1} \Lambda)/2)}{|Sigma|^(-(nu + p + 1)/2) exp(-tr(Sigma^-1 Lambda)/2)},
  restricted to the covariance model's family. There is one such factor per component when
  the model lets covariances differ between components, and one for the common matrix of E,
  EII, EEI and EEE. Proportions get no prior.
}
\usage{
zelvar_prior(shrinkage = 0.01, dof = NULL, scale = NULL, mean = NULL)
}
\arguments{
  \item{shrinkage}{\eqn{\kappa > 0}{kappa > 0}, how strongly the means are drawn towards
    \code{mean}.}
  \item{dof}{the degrees of freedom \eqn{\nu > -1}{nu > -1}; \code{NULL}: \eqn{p + 2}.}
  \item{scale}{\eqn{\Lambda}{Lambda}, a symmetric positive definite \eqn{p \times p}{p x p}
    matrix used for every number of components; \code{NULL}: \eqn{S / G^{2/p}}{S / G^(2/p)}
    for a mixture of \eqn{G} components, \eqn{S} the sample covariance of the data (divisor
    \eqn{n - 1}).}
  \item{mean}{\eqn{\mu_P}{mu_P}, \eqn{p} values; \code{NULL}: the column means of the data.}
}
\details{
  The defaults are taken from the data the fits see (after \code{scale = TRUE} in
  \code{zelvar_cluster}, the scaled data). Under the prior an M-step is the model's own
  M-step on augmented quantities: means \eqn{(n_k \bar x_k + \kappa \mu_P)/(n_k + \kappa)}{(n_k xbar_k + kappa mu_P) / (n_k + kappa)},
  scatter \eqn{W_k + \Lambda + \kappa n_k/(n_k + \kappa) (\bar x_k - \mu_P)(\bar x_k - \mu_P)'}{W_k + Lambda + kappa n_k / (n_k + kappa) (xbar_k - mu_P)(xbar_k - mu_P)'},
  counts \eqn{n_k + \nu + p + 2}{n_k + nu + p + 2} per component factor. Components can no
  longer shrink onto a few tied values, and a component without members gets the prior's
  mode instead of failing.
}
\value{An object of class \code{"zelvar_prior"}, for the \code{prior} argument of
  \code{\link{zelvar_cluster}}.}
\examples{
fit <- zelvar_cluster(faithful, G = 1:5, prior = zelvar_prior(), threads = 2L)
fit$prior$scale
}
