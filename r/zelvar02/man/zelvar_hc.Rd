\name{zelvar_hc}
\alias{zelvar_hc}
\title{Model-Based Hierarchical Agglomeration}
\description{
  Agglomerates the observations under a Gaussian model, starting with every observation on its
  own and merging, at each step, the two groups whose union changes the model's classification
  criterion least, until one group is left. The result is an \code{\link[stats]{hclust}} tree,
  so \code{\link[stats]{cutree}}, \code{plot} and \code{\link[stats]{as.dendrogram}} work on it.
}
\usage{
zelvar_hc(x, model = if (NCOL(x) == 1L) "V" else "VVV", alpha = 1, beta = 1,
          na.action = getOption("na.action"))
}
\arguments{
  \item{x}{a numeric matrix or data frame, one row per observation (a vector for one
    variable). Infinite values are not allowed; missing values follow \code{na.action}.}
  \item{model}{the criterion: \code{"EII"} (Ward's sum of squares), \code{"VII"}
    (spherical, volume per group), \code{"EEE"} (one common covariance), \code{"VVV"} (a
    covariance per group) for two or more variables; \code{"E"} (Ward) or \code{"V"}
    (variance per group) for one. The names may be given in either case.}
  \item{alpha}{the regularizing constant of the \code{"VII"}, \code{"V"} and \code{"VVV"}
    criteria (raised to \eqn{2^{-52}} if smaller), so that groups with fewer observations than
    variables get a finite value.}
  \item{beta}{the weight of the trace term of the \code{"VVV"} criterion.}
  \item{na.action}{rows with missing values: dropped by \code{na.omit} or \code{na.exclude}
    (their numbers in the result's \code{na.action}), an error by \code{na.fail}; see
    \code{\link{zelvar_cluster}}.}
}
\details{
  The merge at step \eqn{m} joins the groups \code{pairs[m, 1]} and \code{pairs[m, 2]} (named
  by the smallest observation number they contain); \code{merge} restates this in R's
  convention (see \code{\link[stats]{hclust}}).

  Heights: the criterion's change at each merge (\code{cost}) need not grow from one merge to
  the next, and for the variable-volume criteria it can be negative, while \code{cutree} and
  the drawing of the tree need non-decreasing heights. The height of merge \eqn{m} is
  therefore the largest cost among merges \eqn{1, \dots, m} (\code{cummax(cost)}); the order of
  the merges is the agglomeration's own. For \code{"EEE"} the cost is the trace of the pooled
  within-group scatter divided by \eqn{n} after the merge, which never decreases; the log
  determinant that decides the merges once it is finite is in \code{logdet}.

  Data of very large or very small magnitude (beyond \eqn{2^{400}} or below \eqn{2^{-400}},
  where sums of squares leave the range of doubles) are agglomerated multiplied by the power of
  two \eqn{2^{-k}} that brings them near 1, which is exact, and the costs are given back in
  the data's units: Ward's costs and the \code{"EEE"} traces times \eqn{2^{2k}}, the
  \code{"EEE"} log determinants plus \eqn{2pk \log 2}, and the likelihood criteria's costs
  unchanged, since they do not depend on the scale once \code{alpha} follows it by
  \eqn{2^{-2k}} and \code{beta} by \eqn{2^{-(2p-2)k}}. Where a constant cannot follow (it would
  leave \eqn{[2^{-500}, 2^{500}]}), it is held at that bound: at such magnitudes the scatter of
  distinct observations dwarfs it, or it dwarfs every scatter, as at the data's own scale. A
  cost too large for a double is \code{Inf}, with a warning; the merges are exact.

  The work space (a triangle of \eqn{n(n-1)/2} dissimilarities) is allocated once, in native
  code, and released when the call returns; up to about 65\,000 observations can be
  agglomerated in one call.
}
\value{
  An object of class \code{"hclust"} with the components \code{merge}, \code{height},
  \code{order}, \code{labels}, \code{method} (the model), \code{call} and
  \code{dist.method}, and further
  \item{pairs}{the \eqn{(n - 1) \times 2}{(n - 1) x 2} matrix of merged group labels.}
  \item{cost}{the criterion's change at each merge (for \code{"EEE"}, the trace described
    above).}
  \item{logdet}{(\code{"EEE"} only) the log determinant of the pooled within-group scatter
    divided by \eqn{n} after each merge, \code{-.Machine$double.xmax} while it is singular.}
}
\seealso{\code{\link[stats]{hclust}}, \code{\link[stats]{cutree}}.}
\examples{
tree <- zelvar_hc(faithful, model = "EII")
table(cutree(tree, k = 3))
plot(tree, labels = FALSE, main = "Ward agglomeration of faithful")
str(as.dendrogram(tree), max.level = 1)
}
