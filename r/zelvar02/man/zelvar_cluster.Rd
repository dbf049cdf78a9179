\name{zelvar_cluster}
\alias{zelvar_cluster}
\alias{print.zelvar_cluster}
\alias{summary.zelvar_cluster}
\alias{print.summary.zelvar_cluster}
\alias{logLik.zelvar_cluster}
\alias{nobs.zelvar_cluster}
\title{Model-Based Clustering: Gaussian Mixtures Chosen by BIC}
\description{
  Fits Gaussian mixtures of several covariance models and numbers of components to the data
  and chooses the one with the largest BIC. Each fit starts from a partition of a
  model-based hierarchical agglomeration (\code{\link{zelvar_hc}}) and is run by ME
  iterations; the fits run concurrently on several threads. This is the same run, in the same
  compiled code, as the command-line program \code{zelvar02-cluster}.
}
\usage{
zelvar_cluster(x, G = 1:9, models = NULL, hc = NULL, noise = FALSE, scale = FALSE,
               control = zelvar_control(), hc_sample = 2000, seed = 1, threads = 0L,
               equal_pro = FALSE, alpha = 1, beta = 1, noise_start = 0.1, prior = NULL,
               na.action = getOption("na.action"), criterion = c("BIC", "ICL"),
               keep_constant = FALSE, progress = interactive(), cluster = NULL)

\method{print}{zelvar_cluster}(x, ...)
\method{summary}{zelvar_cluster}(object, ...)
\method{logLik}{zelvar_cluster}(object, ...)
}
\arguments{
  \item{x}{a numeric matrix or data frame, one row per observation (a vector for one
    variable); for the methods, a result of \code{zelvar_cluster}.}
  \item{G}{the numbers of components to try.}
  \item{models}{the covariance models to try (see \code{\link{zelvar_mstep}}); \code{NULL}:
    E and V for one variable, otherwise the ten multivariate models.}
  \item{hc}{the agglomeration that gives the starting partitions: \code{"EII"},
    \code{"VII"}, \code{"EEE"} or \code{"VVV"}; \code{NULL}: VVV (V for one variable).}
  \item{noise}{if \code{TRUE}, every mixture has one more component, a uniform density over
    the box that the data span along their principal axes (\code{\link{zelvar_hypervolume}}).
    Every observation starts with membership \code{noise_start} in it and the rest in its
    group of the cut.}
  \item{scale}{if \code{TRUE}, every column is centred and divided by its standard deviation
    first; parameters are then those of the scaled data.}
  \item{control}{iteration limits, tolerances and singularity threshold of the fits
    (\code{\link{zelvar_control}}).}
  \item{hc_sample}{above this many observations the agglomeration runs on a random subset of
    this size; each fit then starts from the subset's fit, extended to all observations by
    an E-step, and is finished on all the data.}
  \item{seed}{the seed of that subset.}
  \item{threads}{threads for the fits; 0: every CPU this process may run on (its affinity mask). The result does not depend on it.}
  \item{equal_pro}{if \code{TRUE}, the proportions of the Gaussian components are kept
    equal.}
  \item{alpha, beta}{constants of the VII and VVV agglomerations (see
    \code{\link{zelvar_hc}}).}
  \item{noise_start}{the initial noise membership, strictly between 0 and 1.}
  \item{prior}{\code{NULL} (maximum likelihood), or a conjugate prior from
    \code{\link{zelvar_prior}}: every fit then maximizes its log-likelihood plus the log
    prior (the maximum a posteriori estimate). BIC keeps the log-likelihood at that estimate
    and the same parameter count; the prior used is returned in \code{prior}.}
  \item{na.action}{what to do with rows that hold missing values (\code{NA}, \code{NaN}), as in
    R's modelling functions: \code{na.omit} (the default of \code{getOption("na.action")} in
    a standard session) and \code{na.exclude} drop them, and the result keeps their numbers in
    \code{na.action} (with \code{na.exclude}, \code{fitted} gives them \code{NA} rows);
    \code{na.fail} makes them an error that says how many rows hold them and which. Infinite
    values are always an error, and so are empty data.}
  \item{criterion}{what chooses the best fit: \code{"BIC"}, or \code{"ICL"}, BIC plus twice
    the sum over the observations of the log of their largest membership.}
  \item{keep_constant}{if \code{FALSE}, constant columns are left out of every fit, with a
    warning naming them.}
  \item{progress}{if \code{TRUE}, a run that takes more than a second shows a text progress
    bar of the fits done. The run can be interrupted (Ctrl-C) at any time: it stops within a
    fraction of a second, frees what it held, and R signals its usual interrupt condition.}
  \item{cluster}{\code{NULL}, or a socket cluster from \code{\link[parallel]{makePSOCKcluster}}
    (one machine or several) whose workers run the ME fits on all rows; see \sQuote{On a
    socket cluster}.}
  \item{object}{a result of \code{zelvar_cluster}.}
  \item{...}{unused.}
}
\details{
  BIC is \eqn{2 \log L - k \log n}{2 log L - k log n} (\eqn{k} free parameters), so that
  higher is better: the convention of the printed table and of \code{bic}. R's generic
  \code{\link[stats]{BIC}}, which works through \code{logLik}, keeps R's sign: it gives
  \eqn{-2 \log L + k \log n}{-2 log L + k log n} of the chosen fit, lower is better.

  BIC is \eqn{2 \log L - k \log n}{2 log L - k log n}, with \eqn{k} free parameters: \eqn{G p}
  means, \eqn{G - 1} proportions (\eqn{G} with the noise component) and the covariance
  parameters of the model (\code{\link{zelvar_npar}}). A fit that fails (a singular
  covariance, a degenerate M-step, fewer observations than the model needs) has no BIC and
  its reason is kept; the chosen fit is the one with the largest criterion among the others
  that are not degenerate (more parameters than observations, a component with its own
  covariance and a total membership below \eqn{p + 1}, or a component narrower than the
  rounding of the data), and a fit that stopped at its iteration limit is marked as such.
  Every fit with \eqn{G > 1} starts from the agglomeration's cut, Ward's cut and a seeded
  k-means partition, and keeps the one with the largest log-likelihood.
}
\section{On a socket cluster}{
  With \code{cluster}, the run itself stays in this session (the agglomeration and the fits
  on its sample, the E-steps, the choice and the result), and every ME fit on all rows runs
  on the workers. The rows (after scaling, and without the constant columns left out) are cut
  into blocks of 65,536 rows by row number, and each worker keeps a contiguous range of whole
  blocks for the whole run (with more workers than blocks, some keep none). Per fit a worker
  receives its rows of the starting memberships once, per iteration the parameters, and it
  returns for each of its blocks the log-likelihood and the sufficient statistics of the
  components (totals, means, and triangular factors of the weighted centred rows or sums of
  squares about the block's own mean); this session folds them in block order and runs the
  M-step and the exit rules of the one-process fit. At the end the worker returns its rows of
  the final memberships and forgets the run. A worker runs its blocks on threads: the CPUs it
  may use, shared among the workers on its machine (one worker per machine is the natural
  layout). The memberships travel twice per fit (\eqn{n K}{n K} doubles each way), so on one
  machine the run's own \code{threads} are faster; the cluster pays where there are more
  cores than one machine has, or fits of many iterations.

  The result is the same object as without \code{cluster}, the same bits for any number of
  workers. Against the run in this session its log-likelihoods agree to rounding (about
  \eqn{10^{-14}}{1e-14} relative: the statistics add the rows in another order), and so
  normally do its choices and iteration counts (a fit whose last change sits at the tolerance
  may stop one iteration apart). A triangular factor (\code{cholesky}) may differ in the signs of
  its rows; the covariance it gives is the same.

  Each worker loads zelvar02 from the library this session loaded it from, or else from this
  session's \code{.libPaths()}, and must have the same version. A round with the workers is
  not interrupted halfway: Ctrl-C stops the run once the round in flight is over, and the
  cluster stays usable (workers on this machine, which a Ctrl-C at the terminal reaches too,
  hold it for the run and discard it). A worker that never replies holds its round, Ctrl-C
  included; killing that worker's process ends the round, and the run, with an error. A worker that dies or cannot load the package ends the run with an
  error of one line; a cluster that lost a worker must be made again.
}
\value{
  An object of class \code{"zelvar_cluster"}, a list with, among others,
  \item{bic, icl, loglik, npar, iterations, degenerate}{matrices with a row per G and a column
    per model.}
  \item{status, reason}{how each fit ended, in words.}
  \item{start}{the start each fit kept: \code{"hierarchy"}, \code{"ward"} or
    \code{"kmeans"}.}
  \item{best}{the chosen \code{model} and \code{G}, with their \code{bic} and
    \code{loglik}; \code{NULL} if every fit failed.}
  \item{parameters}{the chosen fit's parameters (see \code{\link{zelvar_estep}}), with its
    covariance matrices in \code{sigma}.}
  \item{z, classification, uncertainty}{the chosen fit's memberships, the component of
    largest membership (0: noise) and \eqn{1 - \max z}{1 - max z}, per observation.}
  \item{hc}{the agglomeration used; \code{hc_subset} the rows it ran on, when subsampled.}
  Use \code{\link{zelvar_bic}}, \code{\link{zelvar_parameters}} and
  \code{\link{zelvar_memberships}} to reach them, \code{\link{plot.zelvar_cluster}} for
  figures and \code{\link{predict.zelvar_cluster}} for new data.
}
\examples{
fit <- zelvar_cluster(faithful, threads = 2L)
fit
summary(fit)
logLik(fit)
\donttest{
# Two worker processes on this machine: the same result.
cl <- parallel::makePSOCKcluster(2)
on_workers <- zelvar_cluster(faithful, cluster = cl)
parallel::stopCluster(cl)
all.equal(on_workers$loglik, fit$loglik, tolerance = 1e-10)
}
}
