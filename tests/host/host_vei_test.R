## Diagonal model VEI: scale(k) * diag(shape), one shape of product 1 for all components -------
# Sourced by host_test.R, which defines check() and near(). Everything stays inside local() so
# that no name leaks into the other sections.
local({
  set.seed(4242)
  n <- 90L
  p <- 3L
  G <- 3L
  cluster <- rep(seq_len(G), length.out = n)
  spread <- c(0.5, 1, 3)
  x <- sapply(seq_len(p), function(j) 4 * (cluster - 1) + spread[j] * (1 + 0.5 * (cluster - 1)) * rnorm(n))
  mu <- matrix(rep(4 * (0:(G - 1)), each = p), p, G)
  scale <- c(1, 2.25, 4)
  shape <- spread^2 / exp(mean(log(spread^2)))
  pro <- c(0.2, 0.3, 0.5)

  # Textbook log density of every observation under every component: sums of dnorm logs.
  log_density <- function(mu, scale, shape) {
    sapply(seq_len(G), function(k) {
      rowSums(sapply(seq_len(p), function(j) dnorm(x[, j], mu[j, k], sqrt(scale[k] * shape[j]), log = TRUE)))
    })
  }
  posterior <- function(mu, scale, shape, pro, noise = 0) {
    terms <- log_density(mu, scale, shape)
    if (noise > 0) terms <- cbind(terms, log(noise))
    terms <- sweep(terms, 2, log(pro), "+")
    top <- apply(terms, 1, max)
    list(z = exp(terms - top) / rowSums(exp(terms - top)),
         loglik = sum(top + log(rowSums(exp(terms - top)))))
  }

  r <- .Fortran("denvei", x = x, mu = mu, scale = scale, shape = shape, n = n, p = p, G = G,
                eps = 0, z = matrix(0, n, G))
  # 1e-12 relative: p terms of order |log density| and the LOG_2PI literal 4.4e-16 off log(2 pi).
  expected <- log_density(mu, scale, shape)
  check("denvei log densities", near(r$z, expected, 1e-12 * max(abs(expected))))
  check("denvei shape to square roots", identical(r$shape, sqrt(shape)))
  check("denvei eps is the smallest volume", r$eps == min(scale))
  r <- .Fortran("denvei", x = x, mu = mu, scale = scale, shape = c(shape[1:2], 0.5), n = n, p = p,
                G = G, eps = 0.5, z = matrix(-1, n, G))
  check("denvei shape entry at eps fails", r$eps == .Machine$double.xmax &&
        identical(r$shape, c(shape[1:2], 0.5)) && all(r$z == -1))

  noise <- 1e-3
  pro_noise <- c(0.2, 0.3, 0.4, 0.1)
  r <- .Fortran("esvei", x = x, mu = mu, scale = scale, shape = shape, pro = pro_noise, n = n,
                p = p, G = G, noise = noise, eps = 0, z = matrix(0, n, G + 1L))
  expected <- posterior(mu, scale, shape, pro_noise, noise)
  check("esvei memberships", near(r$z, expected$z, 1e-12))
  check("esvei log-likelihood", near(r$eps, expected$loglik, 1e-12 * abs(expected$loglik)))
  check("esvei shape to square roots", identical(r$shape, sqrt(shape)))
  r <- .Fortran("esvei", x = x, mu = mu, scale = c(1, 0, 2), shape = shape, pro = pro, n = n,
                p = p, G = G, noise = 0, eps = -1, z = matrix(-1, n, G))
  check("esvei zero volume fails", r$eps == .Machine$double.xmax && all(r$z == -1) &&
        identical(r$shape, shape))

  # M-step: means and proportions are weighted averages; the volumes and shape maximize the
  # expected complete-data log-likelihood, found here independently by optim over
  # (log scale, log shape with the last entry fixed by the product).
  z <- expected$z[, 1:G]
  r <- .Fortran("msvei", x = x, z = z, n = n, p = p, G = G, max_inner = 1000L, tol_inner = 1e-15,
                eps = 0, mu = matrix(0, p, G), scale = double(G), shape = double(p),
                pro = double(G), scale_prev = double(G), shape_prev = double(p),
                sumsq = matrix(0, p, G))
  totals <- colSums(z)
  means <- sweep(crossprod(x, z), 2, totals, "/")
  W <- sapply(seq_len(G), function(k) colSums(z[, k] * sweep(x, 2, means[, k])^2))
  check("msvei means", near(r$mu, means, 1e-12))
  check("msvei proportions", near(r$pro, totals / n, 1e-15))
  check("msvei z unchanged", identical(r$z, z))
  check("msvei shape product 1", near(sum(log(r$shape)), 0, 1e-14))
  check("msvei eps", r$eps == min(r$scale, r$shape))
  objective <- function(theta) {
    s <- exp(theta[1:G])
    a <- exp(c(theta[G + seq_len(p - 1L)], -sum(theta[G + seq_len(p - 1L)])))
    variance <- outer(a, s)
    -sum(-0.5 * (sweep(log(variance), 2, totals, "*") + W / variance))
  }
  start <- c(rep(log(mean(W) / mean(totals)), G), rep(0, p - 1L))
  best <- optim(start, objective, method = "BFGS", control = list(reltol = 1e-15, maxit = 10000))
  optimum_scale <- exp(best$par[1:G])
  optimum_shape <- exp(c(best$par[G + 1:(p - 1L)], -sum(best$par[G + 1:(p - 1L)])))
  # 1e-5: optim's quasi-Newton stops on the objective, so its arguments are known to about the
  # square root of its relative tolerance times the conditioning.
  check("msvei volumes maximize", near(r$scale / optimum_scale, 1, 1e-5))
  check("msvei shape maximizes", near(r$shape / optimum_shape, 1, 1e-5))
  check("msvei objective not below optim", objective(log(c(r$scale, r$shape[1:(p - 1L)]))) <=
        best$value + 1e-12 * abs(best$value))
  r <- .Fortran("msvei", x = x, z = z, n = n, p = p, G = G, max_inner = 4L, tol_inner = 0,
                eps = 0, mu = matrix(0, p, G), scale = double(G), shape = double(p),
                pro = double(G), scale_prev = double(G), shape_prev = double(p),
                sumsq = matrix(0, p, G))
  check("msvei limit 4 with unmet tolerance makes 5 passes", r$max_inner == 5L)

  # EM: one iteration per call never lowers the log-likelihood; at convergence the returned
  # log-likelihood is that of the returned parameters to within the tolerance (1e-13 relative
  # on the log-likelihood; 1e-9 leaves room for the one M-step between them).
  fit <- list(mu = mu + 0.5, scale = rep(2, G), shape = rep(1, p), pro = rep(1 / G, G))
  previous <- -Inf
  ascending <- TRUE
  for (step in 1:20) {
    r <- .Fortran("emvei", equal_pro = 0L, x = x, n = n, p = p, G = G, noise = 0, mu = fit$mu,
                  scale = fit$scale, shape = fit$shape, pro = fit$pro, max_iter = c(1L, 5L),
                  tol = c(0, 1e-12), eps = 0, z = matrix(0, n, G), scale_prev = double(G),
                  shape_prev = double(p), sumsq = matrix(0, p, G))
    ascending <- ascending && r$eps >= previous - 1e-12 * abs(r$eps)
    previous <- r$eps
    fit <- r[c("mu", "scale", "shape", "pro")]
  }
  check("emvei ascent", ascending)
  r <- .Fortran("emvei", equal_pro = 0L, x = x, n = n, p = p, G = G, noise = 0, mu = mu,
                scale = scale, shape = shape, pro = pro, max_iter = c(500L, 100L),
                tol = c(1e-13, 1e-12), eps = 0, z = matrix(0, n, G), scale_prev = double(G),
                shape_prev = double(p), sumsq = matrix(0, p, G))
  expected <- posterior(r$mu, r$scale, r$shape, r$pro)
  check("emvei converged", r$max_iter[1] < 500L && r$tol[1] <= 1e-13 && r$max_iter[2] >= 1L)
  check("emvei log-likelihood", near(r$eps, expected$loglik, 1e-9 * abs(expected$loglik)))
  # z belongs to the parameters before the last M-step, and that M-step read it.
  check("emvei memberships rows", near(rowSums(r$z), 1, 1e-14))
  check("emvei means from the returned memberships",
        near(r$mu, sweep(crossprod(x, r$z), 2, colSums(r$z), "/"), 1e-12))
  check("emvei proportions from the returned memberships", near(r$pro, colSums(r$z) / n, 1e-15))

  # ME from the partition: the returned log-likelihood and memberships belong to the returned
  # parameters.
  indicator <- outer(cluster, seq_len(G), "==") * 1
  r <- .Fortran("mevei", equal_pro = 0L, x = x, n = n, p = p, G = G, noise = 0, z = indicator,
                max_iter = c(500L, 100L), tol = c(1e-12, 1e-12), eps = 0, mu = matrix(0, p, G),
                scale = double(G), shape = double(p), pro = double(G), scale_prev = double(G),
                shape_prev = double(p), sumsq = matrix(0, p, G))
  expected <- posterior(r$mu, r$scale, r$shape, r$pro)
  check("mevei converged", r$max_iter[1] < 500L && r$eps < .Machine$double.xmax)
  check("mevei log-likelihood", near(r$eps, expected$loglik, 1e-11 * abs(expected$loglik)))
  check("mevei memberships", near(r$z, expected$z, 1e-11))
  r <- .Fortran("mevei", equal_pro = 0L, x = x, n = n, p = p, G = G, noise = 0, z = indicator,
                max_iter = c(5L, 0L), tol = c(0, 0), eps = 0, mu = matrix(0, p, G),
                scale = double(G), shape = double(p), pro = double(G), scale_prev = double(G),
                shape_prev = double(p), sumsq = matrix(0, p, G))
  check("mevei no inner pass keeps identity", all(r$scale == 1) && all(r$shape == 1) &&
        r$max_iter[2] == 0L && r$tol[2] == .Machine$double.xmax)
})
