\name{plot.zelvar_cluster}
\alias{plot.zelvar_cluster}
\title{Figures of a Clustering Run}
\description{
  Draws, in base graphics, the BIC of every fit against the number of components, one line per
  model (\code{"BIC"}); the data coloured by the chosen fit's classification, with each
  component's mean and ellipse (\code{"classification"}); and the data with point sizes
  growing with each observation's uncertainty (\code{"uncertainty"}); and contours of the
  fitted mixture's density of two variables, or its curve for one (\code{"density"}).
}
\usage{
\method{plot}{zelvar_cluster}(x, what = c("BIC", "classification", "uncertainty"),
     dimens = c(1L, 2L), ...)
}
\arguments{
  \item{x}{a result of \code{\link{zelvar_cluster}}.}
  \item{what}{which figures to draw, in this order, by name in any letter case and
    abbreviated as far as they stay distinct (\code{"bic"}, \code{"class"}); on an interactive
    device R asks before each new page.}
  \item{dimens}{the two variables to plot. For data of more than two variables, when it is
    not given, the classification and uncertainty figures show every pair of variables in a
    matrix of panels, as \code{\link[graphics]{pairs}} does.}
  \item{...}{further graphical arguments for the plotting calls.}
}
\details{
  The \code{"BIC"} figure draws each model's criterion against G and circles the chosen fit:
  BIC, or ICL for a run with \code{criterion = "ICL"}.
  The ellipse of a component is the contour of its Gaussian density, restricted to the two
  plotted variables, that holds 95\% of its mass. For one variable the classification plot
  shows each observation at the height of its component, with the component's mean and the
  band of two standard deviations around it, and the uncertainty plot the uncertainty
  against the value. Observations of the noise component are grey. The density contours are
  those of the mixture of the Gaussian components' two-variable marginals (the noise
  component, uniform over the data's box, is left out).
}
\value{\code{x}, invisibly.}
\examples{
fit <- zelvar_cluster(faithful, threads = 2L)
plot(fit, what = "BIC")
plot(fit, what = "classification")
plot(fit, what = "uncertainty")
plot(fit, what = "density")
plot(zelvar_cluster(iris[, 1:4], G = 2:3, threads = 2L), what = "class")
}
