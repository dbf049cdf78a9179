\name{zelvar_me}
\alias{zelvar_me}
\alias{zelvar_em}
\alias{zelvar_control}
\title{EM and ME Fits of a Gaussian Mixture}
\description{
  Fits a Gaussian mixture of one covariance model by ME iterations from starting memberships
  (\code{zelvar_me}: an M-step first) or by EM iterations from starting parameters
  (\code{zelvar_em}: an E-step first), optionally with a uniform noise component.
  \code{zelvar_control} gathers the limits and tolerances.
}
\usage{
zelvar_me(x, model, z, noise_density = 0, control = zelvar_control(),
          equal_pro = FALSE)
zelvar_em(x, parameters, control = zelvar_control(), equal_pro = FALSE)
zelvar_control(max_iter = 1000L, tol = 1e-5, eps = .Machine$double.eps,
               inner_max_iter = 100L, inner_tol = 1e-8)
}
\arguments{
  \item{x}{a numeric matrix or data frame, one row per observation (a vector for one
    variable).}
  \item{model}{the covariance model (see \code{\link{zelvar_mstep}}).}
  \item{z}{the starting memberships, \eqn{n \times G}{n x G}, with one more column (last) for
    the noise component when \code{noise_density > 0}.}
  \item{noise_density}{the constant density of the noise component, for instance
    \code{1 / zelvar_hypervolume(x)}; 0 for no noise component.}
  \item{parameters}{the starting parameters (see \code{\link{zelvar_estep}}); their
    \code{noise_density} decides whether there is a noise component.}
  \item{control}{settings from \code{zelvar_control}.}
  \item{equal_pro}{if \code{TRUE}, the proportions of the Gaussian components stay equal.}
  \item{max_iter, tol}{the iteration limit and the tolerance on the relative change of the
    log-likelihood.}
  \item{eps}{the singularity threshold of the covariance tests.}
  \item{inner_max_iter, inner_tol}{limit and tolerance of the inner iteration of the VEI and
    VEV M-steps.}
}
\value{
  \code{zelvar_me} and \code{zelvar_em} return an object of class \code{"zelvar_fit"}: a list
  with \code{model}, \code{parameters}, \code{z} (the memberships of the last E-step),
  \code{loglik} (\code{NA} when the fit failed), \code{iterations}, \code{change} (the last
  relative change), \code{failed} and \code{converged} (\code{FALSE} when the fit stopped at
  its iteration limit). \code{zelvar_control} returns a list of class
  \code{"zelvar_control"}. Its defaults are those of \code{\link{zelvar_cluster}} and of the
  program zelvar02-cluster.
}
\examples{
x <- faithful
start <- outer(cutree(zelvar_hc(x, "EII"), k = 2), 1:2, "==") * 1
fit <- zelvar_me(x, "EEE", start)
fit$loglik
fit$parameters$pro
again <- zelvar_em(x, fit$parameters, control = zelvar_control(max_iter = 5L))
again$iterations
}
