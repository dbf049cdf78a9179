# zelvar_hc: hclust trees that cutree, plot and as.dendrogram accept, with the merges of the
# library's agglomerations.
library(zelvar02)

same_partition <- function(a, b) {
  length(unique(a)) == length(unique(b)) &&
    length(unique(paste(a, b))) == length(unique(a))
}

# Ward on untied data: the same tree as base R's hclust with Ward's method on squared
# distances, whose heights are twice the increase of the within-group sum of squares.
set.seed(19)
x <- matrix(rnorm(150), 50)
tree <- zelvar_hc(x, "EII")
peer <- hclust(dist(x)^2, method = "ward.D")
stopifnot(inherits(tree, "hclust"), identical(tree$merge, peer$merge),
          isTRUE(all.equal(2 * tree$cost, peer$height, tolerance = 1e-12)),
          identical(tree$order, peer$order),
          identical(unname(cutree(tree, 2:10)), unname(cutree(peer, 2:10))))
one <- rnorm(40)
stopifnot(identical(zelvar_hc(one, "E")$merge, hclust(dist(one)^2, method = "ward.D")$merge))

# The smallest hierarchy worked by hand: 0, 1, 2 under E. The pairs (1, 2) and (2, 3) tie at
# 0.5; the later one in storage order, (2, 3), is merged first; joining {0} and {1, 2} then
# costs 1 * 2 / 3 * 1.5^2 = 1.5. In R's convention: -2 with -3, then -1 with step 1.
tree <- zelvar_hc(c(0, 1, 2), "E")
stopifnot(identical(tree$pairs, matrix(c(2L, 1L, 3L, 2L), 2)),
          isTRUE(all.equal(tree$cost, c(0.5, 1.5))),
          identical(tree$merge, matrix(c(-2L, -1L, -3L, 1L), 2)),
          identical(tree$order, c(1L, 2L, 3L)))

# faithful: heights non-decreasing, labels kept, drawing and dendrogram work, every cut has
# the requested number of groups.
for (model in c("EII", "VII", "EEE", "VVV")) {
  tree <- zelvar_hc(faithful, model)
  parts <- cutree(tree, 1:9)
  stopifnot(!is.unsorted(tree$height), length(tree$height) == nrow(faithful) - 1L,
            identical(sort(tree$order), seq_len(nrow(faithful))),
            all(apply(parts, 2, function(g) length(unique(g))) == 1:9),
            nobs(as.dendrogram(tree)) == nrow(faithful))
  # Ward's costs add up to the total sum of squares about the mean; the EEE heights end at the
  # trace of the total scatter divided by n.
  total <- sum(scale(faithful, scale = FALSE)^2)
  if (model == "EII") stopifnot(abs(sum(tree$cost) - total) < 1e-9 * total)
  if (model == "EEE") stopifnot(abs(tree$cost[nrow(faithful) - 1L] - total / nrow(faithful)) <
                                  1e-9 * total)
  grDevices::pdf(NULL)
  plot(tree, labels = FALSE)
  grDevices::dev.off()
}
for (model in c("E", "V")) {
  tree <- zelvar_hc(faithful$eruptions, model)
  stopifnot(!is.unsorted(tree$height), all(table(cutree(tree, 3)) > 0))
}

# Bad input is an R error.
tools::assertError(zelvar_hc(faithful, "E"))
tools::assertError(zelvar_hc(faithful$waiting, "EII"))
tools::assertError(zelvar_hc(c(1, NA, 3), "E", na.action = na.fail))
tools::assertError(zelvar_hc(c(1, Inf, 3), "E"))
tools::assertError(zelvar_hc(1, "E"))
tools::assertError(zelvar_hc(faithful, "XYZ"))
tools::assertError(.Call(zelvar02:::C_zelvar_hc_call, 1:10, "E", 1, 1))
# A merge sequence that merges a label twice is refused, not turned into a broken tree.
tools::assertError(zelvar02:::hc_merge(matrix(c(1L, 1L, 2L, 2L), 2), 3L))

# Data far beyond the range where sums of squares can be formed (faithful times 2^600 overflowed
# every EII, VII and VVV height into NaN). Times a power of two the data agglomerate exactly as
# faithful times 2^-7, the magnitude they are brought to, with the constants alpha = beta = 1
# carried to that scale (below the doubles there: alpha to its floor 2^-52, beta to 2^-500).
heights_beyond <- function(expr) {
  warned <- character()
  value <- withCallingHandlers(expr, warning = function(w) {
    warned <<- c(warned, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  list(value = value, warned = warned)
}
unit <- as.matrix(faithful) * 2^-7
for (model in c("EII", "VII", "VVV", "EEE")) {
  huge <- heights_beyond(zelvar_hc(as.matrix(faithful) * 2^600, model))
  reference <- zelvar_hc(unit, model, alpha = 2^-52, beta = 2^-500)
  stopifnot(identical(huge$value$merge, reference$merge), !anyNA(huge$value$height))
  if (model %in% c("VII", "VVV")) {
    # The likelihood criteria's costs do not change with the scale.
    stopifnot(identical(huge$value$cost, reference$cost), length(huge$warned) == 0L)
  } else {
    # Sums of squares times 2^1214: beyond the doubles, so Inf (zero costs stay 0), and said.
    stopifnot(identical(huge$value$cost, ifelse(reference$cost == 0, 0, Inf)),
              length(huge$warned) == 1L, grepl("exceed the range of doubles", huge$warned))
  }
}
# Times 2^450 Ward's costs and EEE's traces are still doubles: exactly 2^914 times those at
# unit scale; EEE's log determinants shift by 2 p 457 log 2.
for (model in c("EII", "EEE")) {
  tree <- zelvar_hc(as.matrix(faithful) * 2^450, model)
  reference <- zelvar_hc(unit, model)
  stopifnot(identical(tree$merge, reference$merge),
            identical(tree$cost, reference$cost * 2^457 * 2^457))
  if (model == "EEE") {
    stopifnot(isTRUE(all.equal(tree$logdet, reference$logdet + 2 * 2 * 457 * log(2),
                               tolerance = 1e-13)))
  }
}
# Tiny data: the same merges as at unit scale under Ward.
stopifnot(identical(zelvar_hc(as.matrix(faithful) * 2^-600, "EII")$merge,
                    zelvar_hc(unit, "EII")$merge),
          identical(zelvar_hc(faithful$waiting * 2^-600, "E")$merge,
                    zelvar_hc(faithful$waiting, "E")$merge))
