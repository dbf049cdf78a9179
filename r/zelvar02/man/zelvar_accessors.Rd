\name{zelvar_bic}
\alias{zelvar_bic}
\alias{zelvar_icl}
\alias{zelvar_parameters}
\alias{zelvar_memberships}
\alias{coef.zelvar_cluster}
\alias{fitted.zelvar_cluster}
\alias{simulate.zelvar_cluster}
\title{Parts of a Clustering Run}
\description{
  The BIC and ICL tables, the parameters of a fit and the memberships of the chosen fit of a
  \code{\link{zelvar_cluster}} run.
}
\usage{
zelvar_bic(object)
zelvar_icl(object)
zelvar_parameters(object, model = NULL, G = NULL)
zelvar_memberships(object)
\method{coef}{zelvar_cluster}(object, ...)
\method{fitted}{zelvar_cluster}(object, ...)
\method{simulate}{zelvar_cluster}(object, nsim = 1, seed = NULL, ...)
}
\arguments{
  \item{object}{a result of \code{\link{zelvar_cluster}}.}
  \item{model, G}{the fit whose parameters are wanted; by default the chosen one.}
  \item{nsim}{the number of observations to draw.}
  \item{seed}{\code{NULL}, or a seed for \code{set.seed}; the session's random stream is then
    left as it was (as \code{\link[stats]{simulate}} does).}
  \item{...}{unused.}
}
\value{
  \code{zelvar_bic}: the matrix of BIC values, a row per G and a column per model (\code{NA}
  for a failed fit); \code{zelvar_icl} likewise of ICL. \code{zelvar_parameters}: a parameter list (see
  \code{\link{zelvar_estep}}), with the covariance matrices in \code{sigma}; \code{NULL} for
  a failed fit. \code{zelvar_memberships}: the \eqn{n \times G}{n x G} matrix of memberships
  (one more column, last, for the noise component).

  \code{coef}: the chosen fit's parameters in the data's units: \code{pro} (noise last),
  \code{mean} (a column per component) and \code{sigma} (\eqn{p \times p \times G}{p x p x G}).
  \code{fitted}: the memberships, with \code{NA} rows for the rows that \code{na.exclude}
  set aside. \code{simulate}: an \code{nsim} by \eqn{p} matrix of draws from the chosen
  mixture, with each draw's component in the attribute \code{"component"} (0 for the noise
  component, drawn uniformly over the box that the data span along their principal axes) and
  the seed in \code{"seed"}.
}
\examples{
fit <- zelvar_cluster(faithful, G = 1:4, models = c("EII", "VVV"), threads = 2L)
zelvar_bic(fit)
zelvar_icl(fit)
zelvar_parameters(fit, model = "VVV", G = 2)$pro
head(zelvar_memberships(fit))
coef(fit)$mean
draws <- simulate(fit, nsim = 500, seed = 1)
table(attr(draws, "component"))
}
