## Single-Gaussian fits and matrix utilities ----------------------------------------------------
# Sourced by host_test.R (check, near and the seed come from there). Each entry point is called
# through .Fortran and compared with base R: colMeans, crossprod, eigen and chol, and the
# textbook maximum-likelihood log-likelihoods written out here.
local({
  ## zelvol: extents along the principal axes ----------------------------------------------------
  n <- 50L
  p <- 3L
  x <- matrix(rnorm(n * p), n, p) %*% matrix(c(2, 0.5, 0, 0, 1, 0.3, 0, 0, 0.4), p)
  volume <- function(x, lwork, liwork) {
    .Fortran("zelvol", x = x, n = nrow(x), p = ncol(x), extent = double(ncol(x)),
             evec = matrix(0, ncol(x), ncol(x)), scatter = matrix(0, ncol(x), ncol(x)),
             work = double(max(lwork, nrow(x))), lwork = as.integer(lwork),
             iwork = integer(max(liwork, 1L)), liwork = as.integer(liwork), info = 0L)
  }
  # LAPACK's own workspace query, through zelvol: only the sizes come back.
  sizes <- volume(x, -1L, -1L)
  check("zelvol query", sizes$info == 0L && identical(sizes$x, x) &&
                        sizes$lwork >= max(n, 1 + 6 * p + 2 * p^2) && sizes$liwork >= 6 * p)
  r <- volume(x, sizes$lwork, sizes$liwork)
  centred <- sweep(x, 2, colMeans(x))
  s <- crossprod(centred)
  e <- eigen(s, symmetric = TRUE)  # descending; the library's order is ascending
  check("zelvol info", r$info == 0L && r$liwork == 3L + 5L * p)
  check("zelvol centres x", near(r$x, centred, 1e-13))
  check("zelvol scatter", near(r$scatter[upper.tri(s, diag = TRUE)], s[upper.tri(s, diag = TRUE)],
                               1e-12 * max(s)))
  check("zelvol eigenvectors", near(abs(crossprod(r$evec, e$vectors[, p:1])), diag(p), 1e-10))
  projections <- centred %*% r$evec
  check("zelvol extents", near(r$extent, apply(projections, 2, function(v) max(v) - min(v)),
                               1e-12))
  line <- volume(cbind(c(0, 1, 2), c(0, 1, 2)), 21L, 13L)  # dsyevd's minima for p = 2
  check("zelvol points on a line", line$info == 0L &&
                                   near(line$extent, c(0, 2 * sqrt(2)), 1e-14) &&
                                   near(line$x, cbind(c(-1, 0, 1), c(-1, 0, 1)), 1e-15))
  constant <- volume(cbind(c(-3, 3, -3, 3), 5, c(-1, -1, 1, 1)), sizes$lwork, sizes$liwork)
  check("zelvol constant column", constant$info == 0L && near(constant$extent, c(0, 2, 6), 1e-14))
  small <- volume(x, 10L, sizes$liwork)
  check("zelvol undersized work", small$info == -8L && identical(small$x, x))

  ## zeltrw: centring and total sum of squares ---------------------------------------------------
  r <- .Fortran("zeltrw", x = x, n = n, p = p, v = double(p), ss = 0)
  check("zeltrw", near(r$x, centred, 1e-13) && near(r$v, colSums(x) / sqrt(n), 1e-13) &&
                  near(r$ss, sum(diag(s)), 1e-12 * sum(diag(s))))
  r <- .Fortran("zeltrw", x = c(1, 2, 3), n = 3L, p = 1L, v = 0, ss = 0)
  # The column mean is (1/sqrt(3)) times the scaled sum as rounded, a double just above 2.
  check("zeltrw on 1, 2, 3", r$x[2] != 0 && abs(r$x[2]) < 1e-15 && near(r$ss, 2, 1e-15) &&
                             near(r$v, 6 / sqrt(3), 1e-15))

  ## Single-Gaussian fits: textbook maximum-likelihood estimates (divisor n) -------------------
  ml_loglik <- function(n, log_det, p) -0.5 * n * (log_det + p * (1 + log(2 * pi)))
  # The library's log 2 pi literal is 2 ulps below R's log(2 * pi), n p 2.2e-16 in all, well
  # inside 1e-12 relative, which covers the rounding of the sums too.
  ll_tol <- function(value) 1e-12 * max(1, abs(value))
  sigma <- crossprod(centred) / n
  v <- x[, 1]
  r <- .Fortran("mvn1d", x = v, n = n, mu = 0, sigsq = 0, loglik = 0)
  check("mvn1d", near(r$mu, mean(v), 1e-14) && near(r$x, v - mean(v), 1e-14) &&
                 near(r$sigsq, mean((v - mean(v))^2), 1e-13) &&
                 near(r$loglik, ml_loglik(n, log(mean((v - mean(v))^2)), 1), ll_tol(r$loglik)))
  r <- .Fortran("mvn1d", x = c(1, 3), n = 2L, mu = 0, sigsq = 0, loglik = 0)
  check("mvn1d on 1, 3", r$mu == 2 && r$sigsq == 1 && identical(r$x, c(-1, 1)) &&
                         near(r$loglik, -2.837877066409345, 1e-15))
  big <- .Machine$double.xmax
  r <- .Fortran("mvn1d", x = c(3, 3, 3, 3), n = 4L, mu = 0, sigsq = -1, loglik = 0)
  check("mvn1d constant", r$sigsq == 0 && r$loglik == big)
  r <- .Fortran("mvn1d", x = 1, n = 0L, mu = 0, sigsq = -1, loglik = 0)
  check("mvn1d no observations", r$loglik == big)

  r <- .Fortran("mvnxii", x = x, n = n, p = p, mu = double(p), sigsq = 0, loglik = 0)
  pooled <- sum(centred^2) / (n * p)
  check("mvnxii", near(r$mu, colMeans(x), 1e-14) && near(r$x, centred, 1e-13) &&
                  near(r$sigsq, pooled, 1e-13 * pooled) &&
                  near(r$loglik, ml_loglik(n, p * log(pooled), p), ll_tol(r$loglik)))

  r <- .Fortran("mvnxxi", x = x, n = n, p = p, mu = double(p), scale = 0, shape = double(p),
                loglik = 0)
  check("mvnxxi", identical(r$x, x) && near(r$mu, colMeans(x), 1e-14) &&
                  near(r$scale * r$shape, diag(sigma), 1e-13) && near(prod(r$shape), 1, 1e-14) &&
                  near(r$loglik, ml_loglik(n, sum(log(diag(sigma))), p), ll_tol(r$loglik)))
  r <- .Fortran("mvnxxi", x = cbind(x[1:4, 1], 3, x[1:4, 2]), n = 4L, p = 3L, mu = double(3),
                scale = -1, shape = double(3), loglik = 0)
  check("mvnxxi constant column", r$loglik == big && r$scale == 0 && r$shape[2] == 0)

  r <- .Fortran("mvnxxx", x = x, n = n, p = p, mu = double(p), chol = matrix(-7, p, p),
                loglik = 0)
  check("mvnxxx", near(r$mu, colMeans(x), 1e-14) && all(r$chol[lower.tri(r$chol)] == 0) &&
                  near(crossprod(r$chol), sigma, 1e-13) &&
                  near(abs(diag(r$chol)), diag(chol(sigma)), 1e-13) &&
                  near(r$loglik, ml_loglik(n, determinant(sigma)$modulus, p),
                       ll_tol(r$loglik)))
  r <- .Fortran("mvnxxx", x = cbind(x[1:4, 1], 3, x[1:4, 2]), n = 4L, p = 3L, mu = double(3),
                chol = matrix(0, 3, 3), loglik = 0)
  check("mvnxxx constant column", r$loglik == big && r$chol[2, 2] == 0)

  ## shapeo and unchol: covariance matrices from shape and orientation, and from a factor ---------
  shape <- c(0.5, 2, 1.25)
  orient <- array(rnorm(p * p * 2), c(p, p, 2))
  for (transpose in 0:1) {
    r <- .Fortran("shapeo", transpose = transpose, shape = shape, orient = orient, p = p, G = 2L,
                  work = double(p * p), info = -7L)
    expected <- lapply(1:2, function(t) {
      o <- orient[, , t]
      if (transpose == 1L) t(o) %*% diag(shape) %*% o else o %*% diag(shape) %*% t(o)
    })
    check(sprintf("shapeo transpose %d", transpose),
          r$info == 0L && near(r$orient, array(unlist(expected), c(p, p, 2)), 1e-13))
  }
  h <- sqrt(0.5)
  r <- .Fortran("shapeo", transpose = 1L, shape = c(1, 4), orient = matrix(c(h, h, -h, h), 2),
                p = 2L, G = 1L, work = double(4), info = -7L)
  check("shapeo 45 degrees", near(r$orient, matrix(c(2.5, 1.5, 1.5, 2.5), 2), 1e-15))
  r <- .Fortran("shapeo", transpose = 2L, shape = shape, orient = orient, p = p, G = 2L,
                work = double(p * p), info = 0L)
  check("shapeo invalid flag", r$info == -1L && identical(r$orient, orient))

  a <- crossprod(matrix(rnorm(16), 4)) + diag(4)
  u <- chol(a)  # upper triangular, base R
  garbage <- u
  garbage[lower.tri(garbage)] <- 99
  r <- .Fortran("unchol", upper = 1L, chol = garbage, ldchol = 4L, p = 4L, info = -7L)
  check("unchol upper", r$info == 0L && near(r$chol, a, 1e-12 * max(a)))
  l <- t(u)
  l[upper.tri(l)] <- 99
  r <- .Fortran("unchol", upper = 0L, chol = l, ldchol = 4L, p = 4L, info = -7L)
  check("unchol lower", r$info == 0L && near(r$chol, a, 1e-12 * max(a)))
  padded <- rbind(garbage, -5)  # leading dimension 5 for p = 4
  r <- .Fortran("unchol", upper = 1L, chol = padded, ldchol = 5L, p = 4L, info = -7L)
  check("unchol leading dimension", near(r$chol[1:4, ], a, 1e-12 * max(a)) && all(r$chol[5, ] == -5))
  r <- .Fortran("unchol", upper = 5L, chol = garbage, ldchol = 4L, p = 4L, info = 0L)
  check("unchol invalid flag", r$info == -1L && identical(r$chol, garbage))
})
