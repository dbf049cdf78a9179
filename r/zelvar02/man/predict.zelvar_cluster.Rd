\name{predict.zelvar_cluster}
\alias{predict.zelvar_cluster}
\title{Memberships of New Data under a Clustering Run's Chosen Fit}
\description{
  The E-step of the chosen fit of a \code{\link{zelvar_cluster}} run on new data (by default
  the data of the run): memberships, classification and uncertainty.
}
\usage{
\method{predict}{zelvar_cluster}(object, newdata, ...)
}
\arguments{
  \item{object}{a result of \code{\link{zelvar_cluster}}.}
  \item{newdata}{a numeric matrix or data frame with the variables of the run; if it is
    missing, the run's own data. With \code{scale = TRUE} in the run, it is scaled as the
    run's data were.}
  \item{...}{unused.}
}
\value{
  A list with \code{z}, the memberships (a column per component, and \code{"noise"} last
  when the fit has a noise component), \code{classification} (the component of largest
  membership, 0 for noise), \code{uncertainty} (\eqn{1 - \max z}{1 - max z}) and
  \code{loglik}, the mixture log-likelihood of the data.
}
\examples{
fit <- zelvar_cluster(faithful, threads = 2L)
new <- data.frame(eruptions = c(2, 4.5), waiting = c(55, 80))
predict(fit, new)$classification
table(predict(fit)$classification, fit$classification)
}
