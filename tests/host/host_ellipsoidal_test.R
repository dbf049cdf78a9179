## Ellipsoidal models EEE and VVV ---------------------------------------------------------------
# Sourced by host_test.R (check, near and the seed come from there). Every entry point of EEE
# and VVV is called through .Fortran and compared with base R: chol for factors, mahalanobis and
# determinant for log densities, cov.wt for the M-step, and log-sum-exp for memberships.
local({
  n <- 80L
  p <- 3L
  G <- 2L
  x <- matrix(rnorm(n * p), n, p)
  group <- rep(1:2, each = n / 2)
  x[group == 2, ] <- x[group == 2, ] %*% diag(c(2, 0.5, 1)) + 8
  mu <- rbind(c(0.2, 8.1), c(-0.1, 7.9), c(0.1, 8.2))
  sigma1 <- crossprod(matrix(rnorm(p * p), p)) + diag(p)
  sigma2 <- crossprod(matrix(rnorm(p * p), p)) + diag(p)
  upper1 <- chol(sigma1)
  upper2 <- chol(sigma2)

  log_density <- function(mean, sigma) {
    -0.5 * (p * log(2 * pi) + as.numeric(determinant(sigma)$modulus) + mahalanobis(x, mean, sigma))
  }
  posterior <- function(log_densities, pro) {
    terms <- sweep(log_densities, 2, log(pro), "+")
    row_max <- apply(terms, 1, max)
    list(z = exp(terms - row_max) / rowSums(exp(terms - row_max)),
         loglik = sum(row_max + log(rowSums(exp(terms - row_max)))))
  }
  ratio <- function(u) min(abs(diag(u))) / (1 + max(abs(diag(u))))
  upper <- function(m) { m[lower.tri(m)] <- 0; m }
  # M-step estimates from memberships: weighted means and ML covariances from cov.wt.
  weighted <- function(weights) cov.wt(x, wt = weights / sum(weights), method = "ML")
  # Densities of order 10 with well-conditioned covariances: 1e-10 absolute is ample.
  tolerance <- 1e-10

  ## EEE ----------------------------------------------------------------------------------------
  # A factor with a negated row: the same covariance, so the same densities.
  signed <- upper1
  signed[2, ] <- -signed[2, ]
  expected <- cbind(log_density(mu[, 1], sigma1), log_density(mu[, 2], sigma1))
  r <- .Fortran("deneee", factored = 1L, x = as.double(x), mu = as.double(mu),
                chol = as.double(signed), n = n, p = p, G = G, work = double(p), eps = 0,
                z = double(n * G))
  check("deneee densities", near(r$z, expected, tolerance))
  check("deneee ratio", near(r$eps, ratio(upper1), 1e-15))
  r <- .Fortran("deneee", factored = 0L, x = as.double(x), mu = as.double(mu),
                chol = as.double(sigma1), n = n, p = p, G = G, work = double(p), eps = 0,
                z = double(n * G))
  factor <- matrix(r$chol, p)
  check("deneee factors in place", near(upper(factor), upper1, 1e-12) &&
                                    near(factor[lower.tri(factor)], sigma1[lower.tri(sigma1)], 0))
  check("deneee from covariance", near(r$z, expected, tolerance) && r$work[1] == 0)

  pro <- c(0.3, 0.6, 0.1)
  noise <- 1e-3
  expected_post <- posterior(cbind(expected, log(noise)), pro)
  r <- .Fortran("eseee", factored = 1L, x = as.double(x), mu = as.double(mu),
                chol = as.double(upper1), pro = as.double(pro), n = n, p = p, G = G,
                noise_density = noise, work = double(p), eps = 0, z = double(n * (G + 1)))
  check("eseee memberships", near(r$z, expected_post$z, 1e-10))
  check("eseee loglik", near(r$eps, expected_post$loglik, 1e-10 * abs(expected_post$loglik)))
  r <- .Fortran("eseee", factored = 0L, x = as.double(x), mu = as.double(mu),
                chol = as.double(diag(c(1, -1, 1))), pro = as.double(pro), n = n, p = p, G = G,
                noise_density = noise, work = double(p), eps = 0, z = double(n * (G + 1)))
  check("eseee not positive definite", r$work[1] == 2 && r$eps == .Machine$double.xmax)

  z <- matrix(runif(n * G), n, G)
  r <- .Fortran("mseee", x = as.double(x), z = as.double(z), n = n, p = p, G = G,
                work = double(p), mu = double(p * G), chol = double(p * p), pro = double(G))
  fits <- lapply(1:G, function(k) weighted(z[, k]))
  totals <- colSums(z)
  pooled <- Reduce(`+`, lapply(1:G, function(k) totals[k] * fits[[k]]$cov)) / sum(totals)
  check("mseee factor", near(crossprod(matrix(r$chol, p)), pooled, 1e-12))
  check("mseee means", near(matrix(r$mu, p), sapply(fits, `[[`, "center"), 1e-12))
  check("mseee proportions", near(r$pro, totals / n, 1e-15))

  # One EM iteration: the memberships of the starting parameters, then the M-step from them.
  start_pro <- c(0.5, 0.5)
  first <- posterior(expected, start_pro)
  r <- .Fortran("emeee", factored = 1L, equal_pro = 0L, x = as.double(x), n = n, p = p, G = G,
                noise_density = 0, mu = as.double(mu), chol = as.double(upper1),
                pro = as.double(start_pro), max_iter = 1L, tol = 0, eps = 0, work = double(p),
                z = double(n * G))
  fits <- lapply(1:G, function(k) weighted(first$z[, k]))
  totals <- colSums(first$z)
  pooled <- Reduce(`+`, lapply(1:G, function(k) totals[k] * fits[[k]]$cov)) / n
  check("emeee memberships", near(r$z, first$z, 1e-10))
  check("emeee loglik", near(r$eps, first$loglik, 1e-10 * abs(first$loglik)) && r$max_iter == 1)
  check("emeee factor", near(crossprod(upper(matrix(r$chol, p))), pooled, 1e-10))

  # ME from the true partition: per-group means and the pooled within-group covariance.
  indicator <- cbind(as.double(group == 1), as.double(group == 2))
  r <- .Fortran("meeee", equal_pro = 0L, x = as.double(x), n = n, p = p, G = G,
                noise_density = 0, z = as.double(indicator), max_iter = 100L, tol = 1e-10,
                eps = 0, mu = double(p * G), chol = double(p * p), pro = double(G),
                work = double(p))
  fits <- lapply(1:G, function(k) weighted(r$z[(k - 1) * n + 1:n]))
  z_fit <- matrix(r$z, n)
  pooled <- Reduce(`+`, lapply(1:G, function(k) sum(z_fit[, k]) * fits[[k]]$cov)) / n
  sigma_fit <- crossprod(matrix(r$chol, p))
  own <- posterior(cbind(log_density(r$mu[1:p], sigma_fit), log_density(r$mu[p + 1:p], sigma_fit)),
                   r$pro)
  check("meeee converges", r$max_iter < 100L && r$tol <= 1e-10)
  check("meeee factor", near(sigma_fit, pooled, 1e-8))
  check("meeee loglik of its own parameters", near(r$eps, own$loglik, 1e-9 * abs(own$loglik)))

  ## VVV ----------------------------------------------------------------------------------------
  expected <- cbind(log_density(mu[, 1], sigma1), log_density(mu[, 2], sigma2))
  r <- .Fortran("denvvv", factored = 0L, x = as.double(x), mu = as.double(mu),
                chol = c(as.double(sigma1), as.double(sigma2)), n = n, p = p, G = G,
                work = double(p), eps = 0, z = double(n * G))
  check("denvvv densities", near(r$z, expected, tolerance) && r$work[1] == 0)
  check("denvvv smallest ratio", near(r$eps, min(ratio(upper1), ratio(upper2)), 1e-14))
  check("denvvv factors in place", near(upper(matrix(r$chol[1:(p * p)], p)), upper1, 1e-12) &&
                                    near(upper(matrix(r$chol[p * p + 1:(p * p)], p)), upper2, 1e-12))

  expected_post <- posterior(cbind(expected, log(noise)), pro)
  r <- .Fortran("esvvv", factored = 1L, x = as.double(x), mu = as.double(mu),
                chol = c(as.double(upper1), as.double(upper2)), pro = as.double(pro), n = n,
                p = p, G = G, noise_density = noise, work = double(p), eps = 0,
                z = double(n * (G + 1)))
  check("esvvv memberships", near(r$z, expected_post$z, 1e-10))
  check("esvvv loglik", near(r$eps, expected_post$loglik, 1e-10 * abs(expected_post$loglik)))

  r <- .Fortran("msvvv", x = as.double(x), z = as.double(z), n = n, p = p, G = G,
                work = double(p), mu = double(p * G), chol = double(p * p * G), pro = double(G))
  for (k in 1:G) {
    fit <- weighted(z[, k])
    slice <- upper(matrix(r$chol[(k - 1) * p * p + 1:(p * p)], p))
    check(paste("msvvv factor", k), near(crossprod(slice), fit$cov, 1e-12))
    check(paste("msvvv mean", k), near(r$mu[(k - 1) * p + 1:p], fit$center, 1e-12))
  }

  first <- posterior(expected, start_pro)
  r <- .Fortran("emvvv", factored = 1L, equal_pro = 0L, x = as.double(x), n = n, p = p, G = G,
                noise_density = 0, mu = as.double(mu),
                chol = c(as.double(upper1), as.double(upper2)), pro = as.double(start_pro),
                max_iter = 1L, tol = 0, eps = 0, work = double(p), z = double(n * G))
  check("emvvv memberships", near(r$z, first$z, 1e-10))
  check("emvvv loglik", near(r$eps, first$loglik, 1e-10 * abs(first$loglik)))
  for (k in 1:G) {
    slice <- upper(matrix(r$chol[(k - 1) * p * p + 1:(p * p)], p))
    check(paste("emvvv factor", k), near(crossprod(slice), weighted(first$z[, k])$cov, 1e-10))
  }
  r <- .Fortran("emvvv", factored = 0L, equal_pro = 0L, x = as.double(x), n = n, p = p, G = G,
                noise_density = 0, mu = as.double(mu),
                chol = c(as.double(sigma1), as.double(diag(c(1, 1, -1)))),
                pro = as.double(start_pro), max_iter = 10L, tol = 0, eps = 0, work = double(p),
                z = double(n * G))
  check("emvvv factorization failure", r$max_iter == -1L && r$work[1] == 3 &&
                                         r$eps == .Machine$double.xmax)

  r <- .Fortran("mevvv", equal_pro = 0L, x = as.double(x), n = n, p = p, G = G,
                noise_density = 0, z = as.double(indicator), max_iter = 100L, tol = 1e-10,
                eps = 0, mu = double(p * G), chol = double(p * p * G), pro = double(G),
                work = double(p))
  check("mevvv converges", r$max_iter < 100L && r$tol <= 1e-10)
  z_fit <- matrix(r$z, n)
  for (k in 1:G) {
    slice <- matrix(r$chol[(k - 1) * p * p + 1:(p * p)], p)
    check(paste("mevvv factor", k), near(crossprod(slice), weighted(z_fit[, k])$cov, 1e-8))
    check(paste("mevvv mean", k), near(r$mu[(k - 1) * p + 1:p], colMeans(x[group == k, ]), 1e-6))
  }
})
