\name{zelvar02-package}
\alias{zelvar02-package}
\alias{zelvar02}
\docType{package}
\title{Model-Based Clustering with Finite Gaussian Mixtures}
\description{
  Gaussian mixture models for twelve covariance structures, fitted by EM and ME iterations;
  model-based hierarchical agglomeration; and a clustering run that fits every model and
  number of components from the agglomeration's partitions and chooses among them by BIC.
}
\details{
  The main entry is \code{\link{zelvar_cluster}}: give it a numeric data frame or matrix, one
  row per observation. Its result prints as a table of BIC values (models by number of
  components, \eqn{2 \log L - k \log n}{2 log L - k log n}, higher is better) and has the
  methods \code{summary}, \code{plot} (\code{"BIC"}, \code{"classification"},
  \code{"uncertainty"}, \code{"density"}), \code{predict} (new data by variable name, with the
  mixture's density), \code{coef}, \code{fitted}, \code{simulate}, \code{logLik} and so
  \code{BIC} (R's sign, lower is better) and \code{nobs}.

  Below the run: \code{\link{zelvar_hc}} (agglomerations as \code{hclust} trees),
  \code{\link{zelvar_em}} and \code{\link{zelvar_me}} (the two iterations),
  \code{\link{zelvar_estep}}, \code{\link{zelvar_mstep}} and \code{\link{zelvar_density}}
  (single steps), \code{\link{zelvar_mvn}} (one Gaussian), and
  \code{\link{zelvar_covariances}} and \code{\link{zelvar_hypervolume}}.

  Results do not depend on the number of threads: a run gives the same numbers, bit for bit,
  on one thread or many.
}
\examples{
# From a raw file to a plot: write a CSV as a spreadsheet or another program would, read it
# back, cluster, inspect, plot, and classify new observations by name.
file <- tempfile(fileext = ".csv")
write.csv(faithful, file, row.names = FALSE)
data <- read.csv(file)
fit <- zelvar_cluster(data, G = 1:4, models = c("EII", "VVI", "EEE", "VVV"), threads = 2L)
fit
summary(fit)
plot(fit, what = "BIC")
plot(fit, what = "classification")
plot(fit, what = "density")
new <- data.frame(waiting = c(50, 85), eruptions = c(2, 4.5))
predict(fit, new, density = TRUE)
unlink(file)
}
\keyword{package}
\keyword{cluster}
