## Ellipsoidal models EEV and VEV ---------------------------------------------------------------
# Sourced by host_test.R (check, near and the seed come from there). Every entry point of EEV
# and VEV is called through .Fortran and compared with base R: eigen for orientations and the
# eigenvalues of weighted scatters, svd for the singular values of their factors, mahalanobis and
# determinant for log densities, cov.wt for weighted means and scatters.
local({
  n <- 80L
  p <- 3L
  G <- 2L
  x <- matrix(rnorm(n * p), n, p)
  group <- rep(1:2, each = n / 2)
  x[group == 2, ] <- x[group == 2, ] %*% diag(c(2, 0.5, 1)) + 8
  mu <- rbind(c(0.2, 8.1), c(-0.1, 7.9), c(0.1, 8.2))
  big <- .Machine$double.xmax

  # The decomposition's workspace by LAPACK's own query (lwork = -1) on R's LAPACK. The job
  # arguments are single characters, which .Fortran passes as C strings (R warns that this is
  # not portable; LAPACK reads only their first character).
  dyn.load(La_library())
  query <- suppressWarnings(.Fortran("dgesvd", jobu = "N", jobvt = "O", m = p, n = p,
                                     a = double(p * p), lda = p, s = double(p), u = double(1),
                                     ldu = 1L, vt = double(1), ldvt = 1L, work = double(1),
                                     lwork = -1L, info = 0L))
  lwork <- max(as.integer(query$work[1]), 5L * p)
  check("dgesvd workspace query", query$info == 0L && lwork >= 5L * p)

  # Orientation slices D_k' from base R's eigen of two random covariances; shape of product 1.
  axes <- lapply(1:G, function(k) t(eigen(crossprod(matrix(rnorm(p * p), p)))$vectors))
  orient <- unlist(lapply(axes, as.double))
  shape <- c(2, 1, 0.5)
  covariance <- function(volume, k) volume * t(axes[[k]]) %*% diag(shape) %*% axes[[k]]
  log_density <- function(mean, sigma) {
    -0.5 * (p * log(2 * pi) + as.numeric(determinant(sigma)$modulus) + mahalanobis(x, mean, sigma))
  }
  posterior <- function(log_densities, pro) {
    terms <- sweep(log_densities, 2, log(pro), "+")
    row_max <- apply(terms, 1, max)
    list(z = exp(terms - row_max) / rowSums(exp(terms - row_max)),
         loglik = sum(row_max + log(rowSums(exp(terms - row_max)))))
  }
  # The weighted scatter W_k (about the weighted mean) and its eigen-decomposition.
  scatter <- function(weights) {
    fit <- cov.wt(x, wt = weights / sum(weights), method = "ML")
    list(center = fit$center, w = fit$cov * sum(weights), total = sum(weights))
  }
  # Rows of a slice are W's eigenvectors up to sign: |slice %*% vectors| is the identity.
  same_axes <- function(slice, w) near(abs(slice %*% eigen(w, symmetric = TRUE)$vectors), diag(p), 1e-8)
  tolerance <- 1e-10
  pro <- c(0.3, 0.6, 0.1)
  noise <- 1e-3

  ## EEV ----------------------------------------------------------------------------------------
  volume <- 1.3
  expected <- cbind(log_density(mu[, 1], covariance(volume, 1)),
                    log_density(mu[, 2], covariance(volume, 2)))
  r <- .Fortran("deneev", x = as.double(x), mu = as.double(mu), scale = volume, shape = shape,
                orient = orient, n = n, p = p, G = G, proj = double(p), work = double(p), eps = 0,
                z = double(n * G))
  check("deneev densities", near(r$z, expected, tolerance))
  check("deneev smallest variance", near(r$eps, volume * min(shape), 1e-15))
  check("deneev standard deviations", near(r$shape, sqrt(shape) * sqrt(volume), 0))
  expected_post <- posterior(cbind(expected, log(noise)), pro)
  r <- .Fortran("eseev", x = as.double(x), mu = as.double(mu), scale = volume, shape = shape,
                orient = orient, pro = pro, n = n, p = p, G = G, noise_density = noise,
                proj = double(p), work = double(p), eps = 0, z = double(n * (G + 1)))
  check("eseev memberships", near(r$z, expected_post$z, tolerance))
  check("eseev loglik", near(r$eps, expected_post$loglik, 1e-10 * abs(expected_post$loglik)))
  r <- .Fortran("eseev", x = as.double(x), mu = as.double(mu), scale = 0.5, shape = shape,
                orient = orient, pro = pro, n = n, p = p, G = G, noise_density = noise,
                proj = double(p), work = double(p), eps = 0.5, z = double(n * (G + 1)))
  check("eseev volume test", r$eps == big && all(r$z == 0) && identical(r$shape, shape))

  z <- matrix(runif(n * G), n, G)
  r <- .Fortran("mseev", x = as.double(x), z = as.double(z), n = n, p = p, G = G,
                work = double(lwork), lwork = lwork, eps = 0, mu = double(p * G), scale = 0,
                shape = double(p), orient = double(p * p * G), pro = double(G))
  fits <- lapply(1:G, function(k) scatter(z[, k]))
  values <- sapply(fits, function(f) eigen(f$w, symmetric = TRUE)$values)
  pooled <- rowSums(values)
  d <- exp(mean(log(pooled)))
  totals <- sapply(fits, `[[`, "total")
  check("mseev status", r$lwork == 0L)
  check("mseev volume", near(r$scale, d / sum(totals), 1e-12 * d / sum(totals)))
  check("mseev shape", near(r$shape, pooled / d, 1e-11))
  check("mseev size", near(r$eps, d, 1e-12 * d))
  check("mseev proportions", near(r$pro, totals / n, 1e-15))
  z_out <- matrix(r$z, n)
  for (k in 1:G) {
    slice <- matrix(r$orient[(k - 1) * p * p + 1:(p * p)], p)
    # Rows 1..p of column k: the singular values of the factor of W_k (svd of chol(W_k)).
    check(paste("mseev singular values", k),
          near(z_out[1:p, k], svd(chol(fits[[k]]$w))$d, 1e-10 * max(z_out[1:p, k])))
    check(paste("mseev orientation", k), same_axes(slice, fits[[k]]$w))
    check(paste("mseev mean", k), near(r$mu[(k - 1) * p + 1:p], fits[[k]]$center, 1e-12))
  }
  r <- .Fortran("mseev", x = as.double(x), z = as.double(z), n = n, p = p, G = G,
                work = double(lwork), lwork = 5L * p - 1L, eps = 0, mu = double(p * G),
                scale = 7, shape = double(p), orient = double(p * p * G), pro = double(G))
  check("mseev lwork below minimum", r$lwork == -13L && r$scale == 7 && r$eps == 0)

  # One EM iteration from the parameters above: the memberships of its E-step.
  start_pro <- c(0.5, 0.5)
  first <- posterior(expected, start_pro)
  r <- .Fortran("emeev", input_form = 0L, equal_pro = 0L, x = as.double(x), n = n, p = p, G = G,
                noise_density = 0, mu = as.double(mu), scale = volume, shape = shape,
                orient = orient, pro = start_pro, max_iter = 1L, tol = 0, eps = 0,
                lwork = lwork, work = double(lwork), z = double(n * G), sv = double(p))
  check("emeev memberships", near(r$z, first$z, tolerance))
  check("emeev loglik", near(r$eps, first$loglik, 1e-10 * abs(first$loglik)) && r$max_iter == 1L)
  w_all <- lapply(1:G, function(k) scatter(first$z[, k])$w)
  pooled <- rowSums(sapply(w_all, function(w) eigen(w, symmetric = TRUE)$values))
  check("emeev volume", near(r$scale, exp(mean(log(pooled))) / n, 1e-10))
  # A covariance start (input_form 2) in both triangles: the lower triangle must not matter.
  r2 <- .Fortran("emeev", input_form = 2L, equal_pro = 0L, x = as.double(x), n = n, p = p,
                 G = G, noise_density = 0, mu = as.double(mu), scale = 0, shape = double(p),
                 orient = c(as.double(n / 2 * covariance(volume, 1)),
                            as.double(n / 2 * covariance(volume, 2))),
                 pro = start_pro, max_iter = 1L, tol = 0, eps = 0, lwork = lwork,
                 work = double(lwork), z = double(n * G), sv = double(p))
  check("emeev from covariances", near(r2$z, first$z, 1e-8) && r2$lwork == 0L)

  indicator <- cbind(as.double(group == 1), as.double(group == 2))
  r <- .Fortran("meeev", equal_pro = 0L, x = as.double(x), n = n, p = p, G = G,
                noise_density = 0, z = as.double(indicator), max_iter = 100L, tol = 1e-10,
                eps = 0, lwork = lwork, mu = double(p * G), scale = 0, shape = double(p),
                orient = double(p * p * G), pro = double(G), work = double(lwork), sv = double(p))
  check("meeev converges", r$max_iter < 100L && r$tol <= 1e-10 && r$lwork == 0L)
  own <- posterior(sapply(1:G, function(k) {
    slice <- matrix(r$orient[(k - 1) * p * p + 1:(p * p)], p)
    log_density(r$mu[(k - 1) * p + 1:p], r$scale * t(slice) %*% diag(r$shape) %*% slice)
  }), r$pro)
  check("meeev loglik of its own parameters", near(r$eps, own$loglik, 1e-9 * abs(own$loglik)))

  ## VEV ----------------------------------------------------------------------------------------
  volumes <- c(0.8, 2.1)
  expected <- cbind(log_density(mu[, 1], covariance(volumes[1], 1)),
                    log_density(mu[, 2], covariance(volumes[2], 2)))
  r <- .Fortran("denvev", x = as.double(x), mu = as.double(mu), scale = volumes, shape = shape,
                orient = orient, n = n, p = p, G = G, proj = double(p), work = double(p), eps = 0,
                z = double(n * G))
  check("denvev densities", near(r$z, expected, tolerance))
  check("denvev smallest shape entry", r$eps == min(shape) && near(r$shape, sqrt(shape), 0))
  expected_post <- posterior(cbind(expected, log(noise)), pro)
  r <- .Fortran("esvev", x = as.double(x), mu = as.double(mu), scale = volumes, shape = shape,
                orient = orient, pro = pro, n = n, p = p, G = G, noise_density = noise,
                proj = double(p), work = double(p), eps = 0, z = double(n * (G + 1)))
  check("esvev memberships", near(r$z, expected_post$z, tolerance))
  check("esvev loglik", near(r$eps, expected_post$loglik, 1e-10 * abs(expected_post$loglik)))

  work_length <- max(lwork, p + G)
  r <- .Fortran("msvev", x = as.double(x), z = as.double(z), n = n, p = p, G = G,
                work = double(work_length), lwork = lwork, max_iter = 200L, tol = 1e-14, eps = 0,
                mu = double(p * G), scale = double(G), shape = double(p),
                orient = double(p * p * G), pro = double(G))
  fits <- lapply(1:G, function(k) scatter(z[, k]))
  values <- sapply(fits, function(f) eigen(f$w, symmetric = TRUE)$values)
  totals <- sapply(fits, `[[`, "total")
  # The fixed point of the inner iteration: lambda_k = sum_j E(j,k) / a_j / (n_k p) and a
  # proportional to sum_k E(., k) / lambda_k with product 1.
  lambda <- colSums(values / r$shape) / (totals * p)
  a <- rowSums(sweep(values, 2, r$scale, "/"))
  check("msvev converges", r$lwork == 0L && r$max_iter < 200L && r$tol < 1e-14)
  check("msvev volumes", near(r$scale, lambda, 1e-10 * max(lambda)))
  check("msvev shape", near(r$shape, a / exp(mean(log(a))), 1e-10) &&
                       near(prod(r$shape), 1, 1e-13))
  check("msvev proportions", near(r$pro, totals / n, 1e-15))
  z_out <- matrix(r$z, n)
  for (k in 1:G) {
    slice <- matrix(r$orient[(k - 1) * p * p + 1:(p * p)], p)
    check(paste("msvev eigenvalues", k), near(z_out[1:p, k], values[, k], 1e-10 * values[1, k]))
    check(paste("msvev orientation", k), same_axes(slice, fits[[k]]$w))
  }

  first <- posterior(expected, start_pro)
  r <- .Fortran("emvev", input_form = 0L, equal_pro = 0L, x = as.double(x), n = n, p = p, G = G,
                noise_density = 0, mu = as.double(mu), scale = volumes, shape = shape,
                orient = orient, pro = start_pro, max_iter = c(1L, 100L), tol = c(0, 1e-12),
                eps = 0, lwork = lwork, work = double(max(lwork, 2 * p, p + G)),
                z = double(n * G), sv = double(p * G))
  check("emvev memberships", near(r$z, first$z, tolerance))
  check("emvev loglik", near(r$eps, first$loglik, 1e-10 * abs(first$loglik)) &&
                        r$max_iter[1] == 1L && r$max_iter[2] >= 1L)
  # The volume test before the first E-step reports minus the smallest volume in work(1).
  r <- .Fortran("emvev", input_form = 0L, equal_pro = 0L, x = as.double(x), n = n, p = p, G = G,
                noise_density = 0, mu = as.double(mu), scale = c(0.3, 2), shape = shape,
                orient = orient, pro = start_pro, max_iter = c(5L, 10L), tol = c(0, 0),
                eps = 0.4, lwork = lwork, work = double(max(lwork, 2 * p, p + G)),
                z = double(n * G), sv = double(p * G))
  check("emvev volume test", r$eps == big && all(r$max_iter == 0L) && r$work[1] == -0.3)

  r <- .Fortran("mevev", equal_pro = 0L, x = as.double(x), n = n, p = p, G = G,
                noise_density = 0, z = as.double(indicator), max_iter = c(100L, 100L),
                tol = c(1e-10, 1e-12), eps = 0, lwork = lwork, mu = double(p * G),
                scale = double(G), shape = double(p), orient = double(p * p * G),
                pro = double(G), work = double(max(lwork, 2 * p, p + G)), sv = double(p))
  check("mevev converges", r$max_iter[1] < 100L && r$tol[1] <= 1e-10 && r$lwork == 0L)
  own <- posterior(sapply(1:G, function(k) {
    slice <- matrix(r$orient[(k - 1) * p * p + 1:(p * p)], p)
    log_density(r$mu[(k - 1) * p + 1:p], r$scale[k] * t(slice) %*% diag(r$shape) %*% slice)
  }), r$pro)
  check("mevev loglik of its own parameters", near(r$eps, own$loglik, 1e-9 * abs(own$loglik)))
})
