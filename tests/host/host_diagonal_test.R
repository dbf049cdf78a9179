## Diagonal models EEI, VVI and EVI ------------------------------------------------------------
# Sourced by host_test.R (check, near and the seed come from there). Each of the fifteen entry
# points is called through .Fortran and compared with base R: dnorm for the diagonal Gaussian
# log densities, log-sum-exp for memberships, weighted means and sums of squares for M-steps,
# one EM or ME iteration against an E-step and an M-step computed here.
local({
  n <- 60L
  p <- 3L
  G <- 2L
  group <- rep(1:2, each = n / 2)
  x <- matrix(rnorm(n * p), n, p)
  x[group == 2, ] <- x[group == 2, ] %*% diag(c(2, 0.5, 1.5)) + 5
  mu <- cbind(c(0.1, -0.1, 0.2), c(5.2, 4.9, 5.1))
  big <- .Machine$double.xmax

  unit_product <- function(v) v / exp(mean(log(v)))
  # Log density of every row of x under N(mean, diag(variances)), from dnorm.
  log_density <- function(mean, variances) {
    colSums(dnorm(t(x), mean, sqrt(variances), log = TRUE))
  }
  posterior <- function(log_densities, pro) {
    terms <- sweep(log_densities, 2, log(pro), "+")
    row_max <- apply(terms, 1, max)
    list(z = exp(terms - row_max) / rowSums(exp(terms - row_max)),
         loglik = sum(row_max + log(rowSums(exp(terms - row_max)))))
  }
  # Weighted totals, means (p by G) and sums of squares W (p by G) of memberships z (n by G).
  weighted <- function(z) {
    totals <- colSums(z)
    means <- sweep(crossprod(x, z), 2, totals, "/")
    sums <- sapply(seq_len(ncol(z)), function(k) colSums(z[, k] * sweep(x, 2, means[, k])^2))
    list(totals = totals, means = means, sums = matrix(sums, p))
  }
  geometric <- function(w) exp(mean(log(w)))

  # The covariance diagonals (p by G) of each model's parameters, and its M-step in base R.
  variances <- list(
    eei = function(scale, shape) matrix(scale * shape, p, G),
    vvi = function(scale, shape) sweep(matrix(shape, p), 2, scale, "*"),
    evi = function(scale, shape) scale * matrix(shape, p))
  m_step <- list(
    eei = function(s, divisor) {
      w <- rowSums(s$sums)
      list(scale = geometric(w) / divisor, shape = w / geometric(w), eps = geometric(w))
    },
    vvi = function(s, divisor) {
      g <- apply(s$sums, 2, geometric)
      list(scale = g / s$totals, shape = sweep(s$sums, 2, g, "/"), eps = min(s$sums, g))
    },
    evi = function(s, divisor) {
      g <- apply(s$sums, 2, geometric)
      list(scale = sum(g) / divisor, shape = sweep(s$sums, 2, g, "/"), eps = min(s$sums, g))
    })
  scales <- list(eei = 1.3, vvi = c(0.8, 1.9), evi = 1.4)
  shapes <- list(eei = unit_product(c(0.5, 2, 1.2)),
                 vvi = cbind(unit_product(c(0.5, 2, 1.2)), unit_product(c(3, 0.4, 1))),
                 evi = cbind(unit_product(c(1.5, 0.7, 1)), unit_product(c(0.6, 1, 2.2))))
  # Densities of order 10: 1e-10 absolute is ample for their rounding and for dnorm's
  # log(2 pi), two ulps from the library's literal.
  tolerance <- 1e-10

  for (model in c("eei", "vvi", "evi")) {
    scale <- scales[[model]]
    shape <- shapes[[model]]
    v <- variances[[model]](scale, shape)
    expected <- sapply(1:G, function(k) log_density(mu[, k], v[, k]))

    r <- .Fortran(paste0("den", model), x = as.double(x), mu = as.double(mu),
                  scale = as.double(scale), shape = as.double(shape), n = n, p = p, G = G,
                  eps = -1, z = double(n * G))
    check(paste("den", model, "densities"), near(r$z, expected, tolerance))
    check(paste("den", model, "standard deviations"),
          near(r$shape, sqrt(as.double(if (model == "eei") v[, 1] else v)), 1e-15))
    expected_eps <- switch(model, eei = min(v), vvi = min(scale), evi = 0)
    check(paste("den", model, "eps"), near(r$eps, expected_eps, 1e-15))
    r <- .Fortran(paste0("den", model), x = as.double(x), mu = as.double(mu),
                  scale = as.double(scale), shape = as.double(shape), n = n, p = p, G = G,
                  eps = max(scale), z = rep(7, n * G))
    check(paste("den", model, "threshold failure"), r$eps == big && all(r$z == 7))

    pro <- c(0.35, 0.55, 0.1)
    noise <- 2e-3
    expected_post <- posterior(cbind(expected, log(noise)), pro)
    r <- .Fortran(paste0("es", model), x = as.double(x), mu = as.double(mu),
                  scale = as.double(scale), shape = as.double(shape), pro = as.double(pro),
                  n = n, p = p, G = G, noise_density = noise, eps = 0, z = double(n * (G + 1)))
    check(paste("es", model, "memberships"), near(r$z, expected_post$z, 1e-10))
    check(paste("es", model, "loglik"),
          near(r$eps, expected_post$loglik, 1e-10 * abs(expected_post$loglik)))

    # M-step on soft memberships whose rows sum to 0.9: the common volumes divide by the
    # Gaussian total, the proportions by n.
    z <- matrix(runif(n * G, 0.05, 1), n, G)
    z <- 0.9 * z / rowSums(z)
    s <- weighted(z)
    e <- m_step[[model]](s, sum(s$totals))
    r <- .Fortran(paste0("ms", model), x = as.double(x), z = as.double(z), n = n, p = p, G = G,
                  eps = 0, mu = double(p * G), scale = double(length(scale)),
                  shape = double(length(shape)), pro = double(G))
    check(paste("ms", model, "means"), near(r$mu, s$means, 1e-12))
    check(paste("ms", model, "volume"), near(r$scale, e$scale, 1e-12 * max(e$scale)))
    check(paste("ms", model, "shape"), near(r$shape, as.double(e$shape), 1e-12))
    check(paste("ms", model, "eps"), near(r$eps, e$eps, 1e-12 * e$eps))
    check(paste("ms", model, "proportions"), near(r$pro, s$totals / n, 1e-15))
    check(paste("ms", model, "square roots"), identical(r$z, sqrt(as.double(z))))

    # One EM iteration: the E-step of the starting values, then the M-step of its memberships
    # (divisor n without noise).
    start_pro <- c(0.4, 0.6)
    first <- posterior(expected, start_pro)
    r <- .Fortran(paste0("em", model), equal_pro = 0L, x = as.double(x), n = n, p = p, G = G,
                  noise_density = 0, mu = as.double(mu), scale = as.double(scale),
                  shape = as.double(shape), pro = as.double(start_pro), max_iter = 1L, tol = 0,
                  eps = 0, z = double(n * G))
    s <- weighted(first$z)
    e <- m_step[[model]](s, n)
    check(paste("em", model, "one iteration"),
          r$max_iter == 1L && near(r$eps, first$loglik, 1e-10 * abs(first$loglik)) &&
            near(r$z, first$z, 1e-10))
    check(paste("em", model, "estimates"),
          near(r$mu, s$means, 1e-10) && near(r$scale, e$scale, 1e-10) &&
            near(r$shape, as.double(e$shape), 1e-10) && near(r$pro, s$totals / n, 1e-12))
    # Converged fit: rows of the memberships sum to 1 and the log-likelihood rose.
    r2 <- .Fortran(paste0("em", model), equal_pro = 0L, x = as.double(x), n = n, p = p, G = G,
                   noise_density = 0, mu = as.double(mu), scale = as.double(scale),
                   shape = as.double(shape), pro = as.double(start_pro), max_iter = 500L,
                   tol = 1e-10, eps = 0, z = double(n * G))
    check(paste("em", model, "converges"),
          r2$max_iter < 500L && r2$tol <= 1e-10 && r2$eps >= r$eps &&
            near(rowSums(matrix(r2$z, n)), 1, 1e-14))

    # One ME iteration from the cluster indicators: the M-step, then the E-step of its estimates.
    indicators <- outer(group, 1:G, "==") * 1
    s <- weighted(indicators)
    e <- m_step[[model]](s, n)
    after <- posterior(sapply(1:G, function(k) {
      log_density(s$means[, k], variances[[model]](e$scale, e$shape)[, k])
    }), s$totals / n)
    r <- .Fortran(paste0("me", model), equal_pro = 0L, x = as.double(x), n = n, p = p, G = G,
                  noise_density = 0, z = as.double(indicators), max_iter = 1L, tol = 0, eps = 0,
                  mu = double(p * G), scale = double(length(scale)),
                  shape = double(length(shape)), pro = double(G))
    check(paste("me", model, "estimates"),
          near(r$mu, s$means, 1e-12) && near(r$scale, e$scale, 1e-12) &&
            near(r$shape, as.double(e$shape), 1e-12) && near(r$pro, s$totals / n, 1e-15))
    check(paste("me", model, "memberships and loglik"),
          r$max_iter == 1L && near(r$z, after$z, 1e-10) &&
            near(r$eps, after$loglik, 1e-10 * abs(after$loglik)))

    # A variable constant within both clusters: the ME M-step is degenerate (-BIG).
    flat <- x
    flat[, 2] <- rep(c(1, 3), each = n / 2)
    r <- .Fortran(paste0("me", model), equal_pro = 0L, x = as.double(flat), n = n, p = p, G = G,
                  noise_density = 0, z = as.double(indicators), max_iter = 5L, tol = 0, eps = 0,
                  mu = double(p * G), scale = double(length(scale)),
                  shape = double(length(shape)), pro = double(G))
    check(paste("me", model, "degenerate"), r$eps == -big && r$max_iter == 1L && r$tol == big)
  }
})
