\name{predict.zelvar_cluster}
\alias{predict.zelvar_cluster}
\title{Memberships of New Data under a Clustering Run's Chosen Fit}
\description{
  The E-step of the chosen fit of a \code{\link{zelvar_cluster}} run on new data (by default
  the data of the run): memberships, classification and uncertainty.
}
\usage{
\method{predict}{zelvar_cluster}(object, newdata, density = FALSE, ...)
}
\arguments{
  \item{object}{a result of \code{\link{zelvar_cluster}}.}
  \item{newdata}{a numeric matrix or data frame with the variables of the run; if it is
    missing, the run's own data. Its columns are taken by name when it has names (and the
    run's data had them): in any order, further columns ignored, and a variable of the run
    that it lacks is an error. Only a matrix without column names is taken by position, and
    then it must have the run's number of columns. With \code{scale = TRUE} in the run, it is
    scaled as the run's data were.}
  \item{density}{also give the log density of the fitted mixture at every row, in the
    data's units.}
  \item{...}{unused.}
}
\value{
  A list with \code{z}, the memberships (a column per component, and \code{"noise"} last
  when the fit has a noise component), \code{classification} (the component of largest
  membership, 0 for noise), \code{uncertainty} (\eqn{1 - \max z}{1 - max z}) and
  \code{loglik}, the mixture log-likelihood of the data; with \code{density = TRUE} also
  \code{density}, \eqn{\log \sum_k \pi_k \phi(x; \mu_k, \Sigma_k)}{log sum_k pro_k
  phi(x; mu_k, Sigma_k)} (plus the noise term) at each row.
}
\examples{
fit <- zelvar_cluster(faithful, threads = 2L)
new <- data.frame(eruptions = c(2, 4.5), waiting = c(55, 80))
predict(fit, new)$classification
predict(fit, new[, c("waiting", "eruptions")], density = TRUE)$density
table(predict(fit)$classification, fit$classification)
}
