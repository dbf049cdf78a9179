## Likelihood agglomerations ------------------------------------------------------------------
# hcvvv_, hcvii_, hc1v_ and hceee_ through .Fortran, against a brute force written here: at
# every merge the criterion term of every candidate union is recomputed from the raw data of its
# members, and the merged pair must be of least cost (up to rounding), with its cost. The
# function values of vvvtij_, det2mc_ and detmc2_ are dropped by .Fortran; they are checked from
# C (tests/agglomeration).

# Follows a reported merge sequence with the library's slot rules (the union in the lower slot,
# the last slot moved into the higher one, a union labelled by the smaller label) and checks
# each merge; term(rows) is a group's term from its rows of x.
check_hc_brute_force <- function(name, x, ic, smaller, larger, costs, term, tolerance) {
  x <- as.matrix(x)
  members <- split(seq_len(nrow(x)), ic)
  labels <- seq_along(members)
  terms <- vapply(members, function(m) term(x[m, , drop = FALSE]), 0)
  ok <- TRUE
  for (m in seq_along(costs)) {
    g <- length(members)
    best <- Inf
    chosen <- NA
    for (j in 2:g) for (i in 1:(j - 1)) {
      union_term <- term(x[c(members[[i]], members[[j]]), , drop = FALSE])
      cost <- union_term - terms[i] - terms[j]
      best <- min(best, cost)
      if (min(labels[i], labels[j]) == smaller[m] && max(labels[i], labels[j]) == larger[m])
        chosen <- c(i, j, cost, union_term)
    }
    if (anyNA(chosen)) { ok <- FALSE; break }
    scale <- 1 + abs(chosen[4]) + abs(terms[chosen[1]]) + abs(terms[chosen[2]])
    if (chosen[3] > best + 2 * tolerance * scale || abs(costs[m] - chosen[3]) > tolerance * scale) {
      ok <- FALSE
      break
    }
    i <- chosen[1]; j <- chosen[2]
    members[[i]] <- c(members[[i]], members[[j]])
    terms[i] <- chosen[4]
    labels[i] <- min(labels[i], labels[j])
    if (j != g) {
      members[[j]] <- members[[g]]; terms[j] <- terms[g]; labels[j] <- labels[g]
    }
    members[[g]] <- NULL; terms <- terms[-g]; labels <- labels[-g]
  }
  check(name, ok)
}

# A partition numbered by first appearance into about n / 3 groups.
first_appearance <- function(n) {
  raw <- sample(seq_len(max(2, n %/% 3)), n, replace = TRUE)
  match(raw, unique(raw))
}

vvv_term <- function(rows, alpha, beta) {
  l <- nrow(rows)
  if (l == 1) return(log(alpha * beta))
  centred <- sweep(rows, 2, colMeans(rows))
  W <- crossprod(centred)
  tr <- sum(diag(W))
  if (l <= ncol(rows)) return(l * log(beta * (alpha + tr) / l))
  if (tr == 0) return(l * log(beta * alpha / l))
  l * log(max(det(W / l), 0) + beta * (alpha + tr) / l)
}
for (case in list(list(n = 14L, p = 2L, partition = FALSE), list(n = 18L, p = 3L, partition = TRUE),
                  list(n = 25L, p = 4L, partition = TRUE))) {
  n <- case$n
  p <- case$p
  x <- matrix(round(rnorm(n * p, sd = 3), 1), n, p)
  ic <- if (case$partition) first_appearance(n) else seq_len(n)
  ng <- max(ic)
  ns <- ng - 1L
  nd <- max(ng * (ng - 1) / 2, 3 * ns)
  alpha <- 0.2
  beta <- 1.5
  r <- .Fortran("hcvvv", x = as.double(cbind(x, 0)), n = n, p = p, ic = as.integer(ic),
                ng = as.integer(ng), ns = as.integer(ns), alpha = alpha, beta = beta,
                v = double(p), u = double(p * p), w = double(p * p), r = double(p * p),
                nd = as.integer(nd), d = double(nd))
  out <- matrix(r$x, n)
  check_hc_brute_force(sprintf("hcvvv n=%d p=%d", n, p), x, ic, out[seq_len(ns), 1],
                       out[seq_len(ns), 2], r$d[seq_len(ns)],
                       function(rows) vvv_term(rows, alpha, beta), 1e-9)
}
r <- .Fortran("hcvvv", x = as.double(cbind(matrix(1:8, 4), 0)), n = 4L, p = 2L, ic = 1:4,
              ng = 4L, ns = 3L, alpha = 0, beta = 1, v = double(2), u = double(4), w = double(4),
              r = double(4), nd = 9L, d = double(9))
check("hcvvv floors alpha", r$alpha == 2^-52)
r <- .Fortran("hcvvv", x = as.double(1:12), n = 4L, p = 2L, ic = rep(1L, 4), ng = 1L, ns = 1L,
              alpha = 0, beta = 1, v = double(2), u = double(4), w = double(4), r = double(4),
              nd = 6L, d = rep(5, 6))
check("hcvvv one group writes nothing", r$alpha == 0 && identical(r$x, as.double(1:12)) &&
                                        identical(r$d, rep(5, 6)))

spherical_term <- function(rows, alpha) {
  l <- nrow(rows)
  l * log((alpha + sum(sweep(rows, 2, colMeans(rows))^2)) / l)
}
for (case in list(list(n = 15L, p = 2L, partition = FALSE), list(n = 20L, p = 3L, partition = TRUE))) {
  n <- case$n
  p <- case$p
  x <- matrix(round(rnorm(n * p, sd = 3), 1), n, p)
  ic <- if (case$partition) first_appearance(n) else seq_len(n)
  ng <- max(ic)
  ns <- ng - 1L
  nd <- max(ng * (ng - 1) / 2, 3 * ns)
  r <- .Fortran("hcvii", x = as.double(x), n = n, p = p, ic = as.integer(ic), ng = as.integer(ng),
                ns = as.integer(ns), alpha = 0.5, v = double(p), nd = as.integer(nd), d = double(nd))
  out <- matrix(r$x, n)
  check_hc_brute_force(sprintf("hcvii n=%d p=%d", n, p), x, ic, out[seq_len(ns), 1],
                       out[seq_len(ns), 2], r$d[seq_len(ns)],
                       function(rows) spherical_term(rows, 0.5), 1e-11)
}
for (partition in c(FALSE, TRUE)) {
  n <- 24L
  x <- round(c(rnorm(12), rnorm(12, mean = 5)), 1)
  ic <- if (partition) first_appearance(n) else seq_len(n)
  ng <- max(ic)
  ns <- ng - 1L
  nd <- max(ng * (ng - 1) / 2, 5 * ns, (ng - 1) * (ng - 2) / 2 + 5)
  r <- .Fortran("hc1v", x = x, n = n, ic = as.integer(ic), ng = as.integer(ng), ns = as.integer(ns),
                alpha = 0.5, nd = as.integer(nd), d = double(nd))
  check_hc_brute_force(sprintf("hc1v partition=%s", partition), matrix(x), ic, r$x[seq_len(ns)],
                       r$ic[seq_len(ns)], r$d[seq_len(ns)],
                       function(rows) spherical_term(rows, 0.5), 1e-11)
}
r <- .Fortran("hc1v", x = c(0, 1, 2), n = 3L, ic = 1:3, ng = 3L, ns = 2L, alpha = 0, nd = 10L,
              d = double(10))
check("hc1v 0 1 2", r$x[1:2] == c(2, 1) && r$ic[1:2] == c(3L, 2L) && r$alpha == 2^-52)

# hceee_, every observation alone: the first p - 1 merges are made by the trace of the pooled
# scatter W/n (log det reported as -BIG), the transition merges by log(tr + det) of W/n after
# the merge until the stage v(2) whose merge the determinant decides, and all later ones by log
# det alone. Each merge must be the least under its rule among all candidates, computed here
# from the data with base R's determinant, and the reported trace and log det must be W/n's.
pooled_scatter <- function(x, groups) {
  Reduce(`+`, lapply(groups, function(g) crossprod(sweep(x[g, , drop = FALSE], 2,
                                                        colMeans(x[g, , drop = FALSE]))))) /
    nrow(x)
}
for (p in c(2L, 3L, 4L)) {
  n <- 24L
  x <- matrix(rnorm(n * p, sd = 2), n, p) + 6 * (seq_len(n) %% 3)
  ns <- n - 1L
  r <- .Fortran("hceee", x = as.double(x), n = n, p = p, ic = seq_len(n), ng = n, ns = ns,
                ia = integer(ns), ib = integer(ns), v = double(p), u = double(p * p),
                w = double(p * p), r = double(p * p))
  out <- matrix(r$x, n)
  smaller <- if (p == 2L) r$ia else out[2:(ns + 1), 3]
  larger <- if (p >= 4L) out[2:(ns + 1), 4] else r$ib
  decided <- r$v[2]
  value <- function(W, m) {
    ld <- determinant(W)$modulus
    if (m < p) sum(diag(W)) else if (decided == 0 || m < decided) log(sum(diag(W)) + exp(ld)) else ld
  }
  members <- as.list(seq_len(n))
  labels <- seq_len(n)
  ok <- out[1, 1] == -.Machine$double.xmax && out[1, 2] == 0 && r$v[1] == p
  for (m in seq_len(ns)) {
    best <- Inf
    chosen <- NULL
    for (j in 2:length(members)) for (i in 1:(j - 1)) {
      trial <- members
      trial[[i]] <- c(trial[[i]], trial[[j]])
      trial[[j]] <- NULL
      W <- pooled_scatter(x, trial)
      best <- min(best, value(W, m))
      if (min(labels[i], labels[j]) == smaller[m] && max(labels[i], labels[j]) == larger[m])
        chosen <- list(W = W, groups = trial, i = i, j = j)
    }
    if (is.null(chosen)) { ok <- FALSE; break }
    chosen_value <- value(chosen$W, m)
    ld <- determinant(chosen$W)$modulus
    ok <- ok && chosen_value <= best + 1e-9 * (1 + abs(best)) &&
      abs(out[m + 1, 2] - sum(diag(chosen$W))) <= 1e-10 * (1 + sum(diag(chosen$W))) &&
      (if (m < p) out[m + 1, 1] == -.Machine$double.xmax else abs(out[m + 1, 1] - ld) <= 1e-8 * (1 + abs(ld)))
    members <- chosen$groups
    labels[chosen$i] <- min(labels[chosen$i], labels[chosen$j])
    labels <- labels[-chosen$j]
  }
  check(sprintf("hceee p=%d", p), ok)
}
