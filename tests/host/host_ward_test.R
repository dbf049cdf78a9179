## Ward agglomeration and slot exchange -------------------------------------------------------
# hceii_ and hc1e_ against base R's hclust(dist(x), "ward.D2"), whose height h of a merge and
# our cost c satisfy h^2 / 2 = c. The two number their merges differently, so each merge is
# compared as the set of observations it creates, and merges are matched in height order. The
# data are continuous, so no two merges tie.

# The sets of observations formed by merges given as label pairs (a < b: b joins a), every
# observation starting alone under its own label.
ward_merge_sets <- function(smaller, larger, n) {
  members <- as.list(seq_len(n))
  sets <- character(length(smaller))
  for (m in seq_along(smaller)) {
    members[[smaller[m]]] <- sort(c(members[[smaller[m]]], members[[larger[m]]]))
    sets[m] <- paste(members[[smaller[m]]], collapse = " ")
  }
  sets
}
hclust_merge_sets <- function(tree) {
  formed <- vector("list", nrow(tree$merge))
  side <- function(k) if (k < 0) -k else formed[[k]]
  for (s in seq_len(nrow(tree$merge)))
    formed[[s]] <- sort(c(side(tree$merge[s, 1]), side(tree$merge[s, 2])))
  vapply(formed, paste, character(1), collapse = " ")
}
# Heights: both sides apply about n Lance-Williams updates of a few roundings each to numbers
# of the size of the total sum of squares, so agreement to 1e-9 relative is ample.
compare_with_hclust <- function(name, x, smaller, larger, costs) {
  tree <- hclust(dist(x), method = "ward.D2")
  ours <- ward_merge_sets(smaller, larger, NROW(x))
  theirs <- hclust_merge_sets(tree)
  our_heights <- sqrt(2 * costs)
  check(paste(name, "merge sets"), identical(ours[order(our_heights)], theirs[order(tree$height)]))
  check(paste(name, "heights"),
        near(sort(our_heights), sort(tree$height), 1e-9 * max(tree$height)))
}

for (shape in list(c(60, 2), c(300, 3), c(250, 5))) {
  n <- shape[1]
  p <- shape[2]
  centres <- matrix(rnorm(4 * p, sd = 4), 4, p)
  x <- centres[rep(1:4, length.out = n), ] + matrix(rnorm(n * p), n, p)
  ns <- n - 1L
  nd <- max(n * (n - 1) / 2, 3 * ns)
  r <- .Fortran("hceii", x = as.double(x), n = as.integer(n), p = as.integer(p),
                ic = seq_len(n), ng = as.integer(n), ns = as.integer(ns), v = double(p),
                nd = as.integer(nd), d = double(nd))
  pairs <- matrix(r$x, n, p)[seq_len(ns), 1:2]
  compare_with_hclust(sprintf("hceii n=%d p=%d", n, p), x, pairs[, 1], pairs[, 2], r$d[seq_len(ns)])
  check(sprintf("hceii n=%d pairs ordered", n), all(pairs[, 1] < pairs[, 2]))
}

for (n in c(40L, 200L)) {
  x <- c(rnorm(n %/% 2), rnorm(n - n %/% 2, mean = 6, sd = 2))
  ns <- n - 1L
  nd <- max(n * (n - 1) / 2, 3 * ns)
  r <- .Fortran("hc1e", x = as.double(x), n = n, ic = seq_len(n), ng = n, ns = ns,
                nd = as.integer(nd), d = double(nd))
  compare_with_hclust(sprintf("hc1e n=%d", n), x, r$x[seq_len(ns)], r$ic[seq_len(ns)],
                      r$d[seq_len(ns)])
}

# A partial hierarchy stops after ns merges: the first ns merges of the full one.
x <- matrix(rnorm(80), 40, 2)
full <- .Fortran("hceii", x = as.double(x), n = 40L, p = 2L, ic = 1:40, ng = 40L, ns = 39L,
                 v = double(2), nd = 780L, d = double(780))
part <- .Fortran("hceii", x = as.double(x), n = 40L, p = 2L, ic = 1:40, ng = 40L, ns = 10L,
                 v = double(2), nd = 780L, d = double(780))
check("hceii partial pairs", identical(matrix(part$x, 40)[1:10, 1:2], matrix(full$x, 40)[1:10, 1:2]))
check("hceii partial costs", identical(part$d[1:10], full$d[1:10]))

# wardsw: exchanging slots i < j of a packed triangle is the transposition of i and j within
# the leading j by j block; the pair (i, j) and the slots above j keep their entries.
slots <- 7L
code <- function(a, b) 100 * max(a, b) + min(a, b)
triangle <- unlist(lapply(2:slots, function(a) vapply(seq_len(a - 1), function(b) code(a, b), 0)))
for (ij in list(c(1L, 2L), c(2L, 5L), c(3L, 7L), c(1L, 6L))) {
  i <- ij[1]
  j <- ij[2]
  r <- .Fortran("wardsw", i = i, j = j, d = as.double(triangle))
  s <- function(a) if (a == i) j else if (a == j) i else a
  expected <- unlist(lapply(2:slots, function(a) vapply(seq_len(a - 1), function(b)
    if (a <= j) code(s(a), s(b)) else code(a, b), 0)))
  check(sprintf("wardsw %d %d", i, j), identical(r$d, expected))
}
