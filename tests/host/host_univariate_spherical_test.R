## Univariate models E, V and spherical models EII, VII -------------------------------------------
# Every entry point through .Fortran, checked against base R: dnorm(log = TRUE) for the log
# densities, a log-sum-exp of those for memberships and log-likelihoods, weighted means and
# sums of squares for the M-steps, and the fixed-point relations of the fits (em: parameters
# are the M-step of the returned memberships; me: memberships and log-likelihood belong to the
# returned parameters).
local({
  set.seed(3101)
  big <- .Machine$double.xmax
  relative <- function(a, b, tolerance) near(a, b, tolerance * (1 + abs(b)))

  # Log-sum-exp over the columns of a matrix of log densities, with proportions.
  mixture <- function(log_densities, pro) {
    terms <- sweep(log_densities, 2, log(pro), "+")
    top <- apply(terms, 1, max)
    scaled <- exp(terms - top)
    list(z = scaled / rowSums(scaled), loglik = sum(top + log(rowSums(scaled))))
  }
  # Weighted M-step of the isotropic models over the first G columns of z.
  weighted <- function(x, z, G) {
    x <- as.matrix(x)
    w <- colSums(z[, 1:G, drop = FALSE])
    mu <- sapply(1:G, function(k) colSums(z[, k] * x) / w[k])
    mu <- matrix(mu, ncol(x), G)
    ss <- sapply(1:G, function(k) sum(z[, k] * rowSums((x - matrix(mu[, k], nrow(x), ncol(x), byrow = TRUE))^2)))
    list(mu = mu, w = w, ss = ss)
  }

  ## Univariate data: three groups.
  n <- 90L
  G <- 3L
  labels <- rep(1:3, length.out = n)
  x1 <- c(-6, 0, 7)[labels] + rnorm(n, sd = c(0.8, 1, 1.3)[labels])
  mu <- c(-5.5, 0.3, 6.5)
  v <- c(0.7, 1.2, 1.9)
  dens_v <- sapply(1:G, function(k) dnorm(x1, mu[k], sqrt(v[k]), log = TRUE))
  dens_e <- sapply(1:G, function(k) dnorm(x1, mu[k], sqrt(1.4), log = TRUE))

  r <- .Fortran("den1e", x = as.double(x1), mu = as.double(mu), sigsq = 1.4, n = n, G = G,
                eps = 0, z = double(n * G))
  check("den1e log densities", relative(r$z, as.double(dens_e), 1e-13))
  check("den1e returns the variance", r$eps == 1.4)
  r <- .Fortran("den1e", x = as.double(x1), mu = as.double(mu), sigsq = 0, n = n, G = G,
                eps = -1, z = rep(7, n * G))
  check("den1e zero variance fails", r$eps == big && all(r$z == 7))
  r <- .Fortran("den1v", x = as.double(x1), mu = as.double(mu), sigsq = as.double(v), n = n,
                G = G, eps = 0, z = double(n * G))
  check("den1v log densities", relative(r$z, as.double(dens_v), 1e-13))
  check("den1v returns the smallest variance", r$eps == min(v))

  pro <- c(0.3, 0.3, 0.4)
  r <- .Fortran("es1e", x = as.double(x1), mu = as.double(mu), sigsq = 1.4, pro = pro, n = n,
                G = G, noise = 0, eps = 0, z = double(n * G))
  expected <- mixture(dens_e, pro)
  check("es1e memberships", near(r$z, as.double(expected$z), 1e-12))
  check("es1e log-likelihood", relative(r$eps, expected$loglik, 1e-13))
  noise <- 0.02
  pro_noise <- c(0.3, 0.3, 0.3, 0.1)
  r <- .Fortran("es1v", x = as.double(x1), mu = as.double(mu), sigsq = as.double(v),
                pro = pro_noise, n = n, G = G, noise = noise, eps = 0, z = double(n * (G + 1)))
  expected <- mixture(cbind(dens_v, log(noise)), pro_noise)
  check("es1v memberships with noise", near(r$z, as.double(expected$z), 1e-12))
  check("es1v log-likelihood with noise", relative(r$eps, expected$loglik, 1e-13))

  indicator <- outer(labels, 1:G, "==") * 1
  r <- .Fortran("ms1e", x = as.double(x1), z = as.double(indicator), n = n, G = G,
                mu = double(G), sigsq = 0, pro = double(G))
  group_mean <- as.double(tapply(x1, labels, mean))
  check("ms1e group means", relative(r$mu, group_mean, 1e-13))
  check("ms1e pooled variance", relative(r$sigsq, sum((x1 - group_mean[labels])^2) / n, 1e-12))
  check("ms1e group fractions", near(r$pro, as.double(table(labels)) / n, 1e-15))
  r <- .Fortran("ms1v", x = as.double(x1), z = as.double(indicator), n = n, G = G,
                mu = double(G), sigsq = double(G), pro = double(G))
  check("ms1v group variances", relative(r$sigsq, as.double(tapply(x1, labels, function(t) mean((t - mean(t))^2))), 1e-12))

  # em: the returned parameters are the M-step of the returned memberships.
  r <- .Fortran("em1e", equal = 0L, x = as.double(x1), n = n, G = G, noise = 0,
                mu = as.double(mu), sigsq = 1, pro = rep(1 / 3, 3), max_iter = 200L,
                tol = 1e-10, eps = 0, z = double(n * G))
  m <- weighted(x1, matrix(r$z, n), G)
  check("em1e converges", r$max_iter < 200L && r$eps != big && r$tol <= 1e-10)
  check("em1e means", relative(r$mu, as.double(m$mu), 1e-12))
  check("em1e variance over n", relative(r$sigsq, sum(m$ss) / n, 1e-12))
  check("em1e proportions", near(r$pro, m$w / n, 1e-14))
  r <- .Fortran("em1v", equal = 0L, x = as.double(x1), n = n, G = G, noise = noise,
                mu = as.double(mu), sigsq = as.double(v), pro = pro_noise, max_iter = 200L,
                tol = 1e-10, eps = 0, z = double(n * (G + 1)))
  zz <- matrix(r$z, n)
  m <- weighted(x1, zz, G)
  check("em1v converges with noise", r$max_iter < 200L && r$eps != big)
  check("em1v variances", relative(r$sigsq, m$ss / m$w, 1e-12))
  check("em1v noise proportion", near(r$pro[G + 1], sum(zz[, G + 1]) / n, 1e-14))

  # me: memberships and log-likelihood belong to the returned parameters.
  r <- .Fortran("me1e", equal = 0L, x = as.double(x1), n = n, G = G, noise = 0,
                z = as.double(indicator), max_iter = 200L, tol = 1e-10, eps = 0,
                mu = double(G), sigsq = 0, pro = double(G))
  expected <- mixture(sapply(1:G, function(k) dnorm(x1, r$mu[k], sqrt(r$sigsq), log = TRUE)), r$pro)
  check("me1e memberships of the returned parameters", near(r$z, as.double(expected$z), 1e-12))
  check("me1e log-likelihood of the returned parameters", relative(r$eps, expected$loglik, 1e-13))
  r <- .Fortran("me1v", equal = 1L, x = as.double(x1), n = n, G = G, noise = 0,
                z = as.double(indicator), max_iter = 200L, tol = 1e-10, eps = 0,
                mu = double(G), sigsq = double(G), pro = double(G))
  expected <- mixture(sapply(1:G, function(k) dnorm(x1, r$mu[k], sqrt(r$sigsq[k]), log = TRUE)), r$pro)
  check("me1v equal proportions", all(r$pro == 1 / 3))
  check("me1v memberships of the returned parameters", near(r$z, as.double(expected$z), 1e-12))
  check("me1v log-likelihood of the returned parameters", relative(r$eps, expected$loglik, 1e-13))

  ## Spherical data: three groups in two dimensions.
  p <- 2L
  centres <- matrix(c(-5, -5, 0, 4, 6, -1), p)
  X <- t(centres[, labels]) + matrix(rnorm(n * p), n) * c(0.8, 1, 1.3)[labels]
  mu2 <- centres + 0.4
  sph <- function(X, mu, v) {
    sapply(seq_len(ncol(mu)), function(k)
      rowSums(dnorm(X, matrix(mu[, k], nrow(X), ncol(X), byrow = TRUE), sqrt(v[k]), log = TRUE)))
  }

  r <- .Fortran("deneii", x = as.double(X), mu = as.double(mu2), sigsq = 1.1, n = n, p = p,
                G = G, eps = 0, z = double(n * G))
  check("deneii log densities", relative(r$z, as.double(sph(X, mu2, rep(1.1, G))), 1e-13))
  check("deneii returns the variance", r$eps == 1.1)
  r <- .Fortran("denvii", x = as.double(X), mu = as.double(mu2), sigsq = as.double(v), n = n,
                p = p, G = G, eps = 0.5, z = double(n * G))
  check("denvii log densities", relative(r$z, as.double(sph(X, mu2, v)), 1e-13))
  check("denvii returns the smallest variance", r$eps == min(v))
  r <- .Fortran("denvii", x = as.double(X), mu = as.double(mu2), sigsq = as.double(v), n = n,
                p = p, G = G, eps = 0.7, z = rep(3, n * G))
  check("denvii variance at the threshold fails", r$eps == big && all(r$z == 3))

  r <- .Fortran("eseii", x = as.double(X), mu = as.double(mu2), sigsq = 1.1, pro = pro, n = n,
                p = p, G = G, noise = 0, eps = 0, z = double(n * G))
  expected <- mixture(sph(X, mu2, rep(1.1, G)), pro)
  check("eseii memberships", near(r$z, as.double(expected$z), 1e-12))
  check("eseii log-likelihood", relative(r$eps, expected$loglik, 1e-13))
  r <- .Fortran("esvii", x = as.double(X), mu = as.double(mu2), sigsq = as.double(v),
                pro = pro_noise, n = n, p = p, G = G, noise = 0.004, eps = 0,
                z = double(n * (G + 1)))
  expected <- mixture(cbind(sph(X, mu2, v), log(0.004)), pro_noise)
  check("esvii memberships with noise", near(r$z, as.double(expected$z), 1e-12))
  check("esvii log-likelihood with noise", relative(r$eps, expected$loglik, 1e-13))

  soft <- matrix(runif(n * G, 0.1, 0.5), n)
  m <- weighted(X, soft, G)
  r <- .Fortran("mseii", x = as.double(X), z = as.double(soft), n = n, p = p, G = G,
                mu = double(p * G), sigsq = 0, pro = double(G))
  check("mseii weighted means", relative(r$mu, as.double(m$mu), 1e-13))
  check("mseii variance over p times the total weight", relative(r$sigsq, sum(m$ss) / (p * sum(m$w)), 1e-12))
  check("mseii proportions", near(r$pro, m$w / n, 1e-15))
  r <- .Fortran("msvii", x = as.double(X), z = as.double(soft), n = n, p = p, G = G,
                mu = double(p * G), sigsq = double(G), pro = double(G))
  check("msvii variances", relative(r$sigsq, m$ss / (p * m$w), 1e-12))

  r <- .Fortran("emeii", equal = 0L, x = as.double(X), n = n, p = p, G = G, noise = 0,
                mu = as.double(mu2), sigsq = 1, pro = rep(1 / 3, 3), max_iter = 200L,
                tol = 1e-10, eps = 0, z = double(n * G))
  m <- weighted(X, matrix(r$z, n), G)
  check("emeii converges", r$max_iter < 200L && r$eps != big)
  check("emeii means", relative(r$mu, as.double(m$mu), 1e-12))
  check("emeii variance over n p", relative(r$sigsq, sum(m$ss) / (n * p), 1e-12))
  r <- .Fortran("emvii", equal = 1L, x = as.double(X), n = n, p = p, G = G, noise = 0.004,
                mu = as.double(mu2), sigsq = as.double(v), pro = double(G + 1),
                max_iter = 200L, tol = 1e-10, eps = 0, z = double(n * (G + 1)))
  zz <- matrix(r$z, n)
  m <- weighted(X, zz, G)
  check("emvii converges with noise", r$max_iter < 200L && r$eps != big)
  check("emvii variances", relative(r$sigsq, m$ss / (p * m$w), 1e-12))
  check("emvii equal proportions with noise",
        near(r$pro[1:G], rep((1 - sum(zz[, G + 1]) / n) / G, G), 1e-14))

  r <- .Fortran("meeii", equal = 0L, x = as.double(X), n = n, p = p, G = G, noise = 0.004,
                z = as.double(cbind(indicator * 0.9, 0.1)), max_iter = 200L, tol = 1e-10,
                eps = 0, mu = double(p * G), sigsq = 0, pro = double(G + 1))
  expected <- mixture(cbind(sph(X, matrix(r$mu, p), rep(r$sigsq, G)), log(0.004)), r$pro)
  check("meeii memberships of the returned parameters", near(r$z, as.double(expected$z), 1e-12))
  check("meeii log-likelihood of the returned parameters", relative(r$eps, expected$loglik, 1e-13))
  r <- .Fortran("mevii", equal = 0L, x = as.double(X), n = n, p = p, G = G, noise = 0,
                z = as.double(indicator), max_iter = 200L, tol = 1e-10, eps = 0,
                mu = double(p * G), sigsq = double(G), pro = double(G))
  expected <- mixture(sph(X, matrix(r$mu, p), r$sigsq), r$pro)
  check("mevii converges", r$max_iter < 200L && r$eps != big)
  check("mevii memberships of the returned parameters", near(r$z, as.double(expected$z), 1e-12))
  check("mevii log-likelihood of the returned parameters", relative(r$eps, expected$loglik, 1e-13))
  r0 <- .Fortran("mevii", equal = 0L, x = as.double(X), n = n, p = p, G = G, noise = 0,
                 z = as.double(indicator), max_iter = 0L, tol = 1e-10, eps = 0,
                 mu = double(p * G), sigsq = double(G), pro = double(G))
  check("mevii max_iter 0 writes nothing", r0$max_iter == 0L && r0$eps == 0 &&
                                           identical(r0$z, as.double(indicator)))
})
