# The single steps and fits of every covariance model through the wrappers, against base R:
# M-step estimates from weighted means and scatter, log densities of the rebuilt covariances
# from mahalanobis and determinant, memberships as the softmax of the log terms.
library(zelvar02)

near <- function(a, b, tolerance) isTRUE(all(abs(a - b) <= tolerance))
log_density <- function(x, mean, sigma) {
  -0.5 * (ncol(x) * log(2 * pi) + as.numeric(determinant(sigma)$modulus) +
            mahalanobis(x, mean, sigma))
}
softmax <- function(terms) {
  top <- apply(terms, 1, max)
  list(z = exp(terms - top) / rowSums(exp(terms - top)),
       loglik = sum(top + log(rowSums(exp(terms - top)))))
}

# Within-group scatter matrices (p by p by G) of indicator memberships.
scatter <- function(x, groups) {
  sapply(sort(unique(groups)), function(g) {
    centred <- sweep(x[groups == g, , drop = FALSE], 2, colMeans(x[groups == g, , drop = FALSE]))
    crossprod(centred)
  }, simplify = "array")
}

x4 <- as.matrix(iris[, 1:4])
x1 <- iris$Sepal.Length
groups <- as.integer(iris$Species)
z <- outer(groups, 1:3, "==") * 1
n <- 150
sizes <- as.numeric(table(groups))
W4 <- scatter(x4, groups)
W1 <- array(tapply(x1, groups, function(v) sum((v - mean(v))^2)), c(1, 1, 3))
pooled <- apply(W4, 1:2, sum)
unit <- function(v) v / exp(mean(log(v)))

# The covariances each model's M-step must give for the species partition, where base R gives
# them in closed form; for the other models, the property that defines the model.
closed_form <- list(
  E = function() array(sum(W1) / n, c(1, 1, 3)),
  V = function() array(W1[1, 1, ] / sizes, c(1, 1, 3)),
  EII = function() array(diag(sum(diag(pooled)) / (n * 4), 4), c(4, 4, 3)),
  VII = function() sapply(1:3, function(k) diag(sum(diag(W4[, , k])) / (sizes[k] * 4), 4),
                          simplify = "array"),
  EEI = function() array(diag(diag(pooled) / n), c(4, 4, 3)),
  VVI = function() sapply(1:3, function(k) diag(diag(W4[, , k]) / sizes[k]),
                          simplify = "array"),
  EEE = function() array(pooled / n, c(4, 4, 3)),
  VVV = function() sweep(W4, 3, sizes, "/"))
eigenvalues <- function(sigma) sapply(1:3, function(k) eigen(sigma[, , k])$values)
property <- list(
  # common volume (determinant), shapes per component, axes along the coordinates
  EVI = function(s) near(apply(s, 3, det), det(s[, , 1]), 1e-10 * det(s[, , 1])) &&
    all(abs(s[, , 1][row(s[, , 1]) != col(s[, , 1])]) == 0),
  # one diagonal shape, volumes per component
  VEI = function(s) {
    d <- sapply(1:3, function(k) diag(s[, , k]))
    near(sweep(d, 2, d[1, ], "/"), d[, 1] / d[1, 1], 1e-10)
  },
  # the same eigenvalues for every component, different axes
  EEV = function(s) {
    e <- eigenvalues(s)
    near(e, e[, 1], 1e-9 * max(e))
  },
  # eigenvalues proportional across components
  VEV = function(s) {
    e <- eigenvalues(s)
    near(sweep(e, 2, e[1, ], "/"), e[, 1] / e[1, 1], 1e-8)
  })

models <- c("E", "V", "EII", "VII", "EEI", "VVI", "EVI", "VEI", "EEE", "VVV", "EEV", "VEV")
for (model in models) {
  x <- if (model %in% c("E", "V")) matrix(x1) else x4
  p <- ncol(x)

  # M-step from the species partition.
  fit <- zelvar_mstep(x, model, z)
  stopifnot(near(fit$mean, t(rowsum(x, groups)) / rep(sizes, each = p), 1e-12),
            near(fit$pro, sizes / n, 1e-15))
  sigma <- zelvar_covariances(fit)
  stopifnot(identical(dim(sigma), c(p, p, 3L)))
  if (!is.null(closed_form[[model]])) {
    stopifnot(near(sigma, closed_form[[model]](), 1e-10))
  } else {
    stopifnot(property[[model]](sigma))
  }

  # Log densities and E-step from these parameters.
  expected <- sapply(1:3, function(k) log_density(x, fit$mean[, k], matrix(sigma[, , k], p)))
  d <- zelvar_density(x, fit)
  stopifnot(!d$failed, near(d$z, expected, 1e-9))
  e <- zelvar_estep(x, fit)
  post <- softmax(sweep(expected, 2, log(fit$pro), "+"))
  stopifnot(!e$failed, near(e$z, post$z, 1e-9), near(e$loglik, post$loglik, 1e-9 * n))
  # A threshold above every variance makes the step fail, which shows in the result.
  stopifnot(zelvar_estep(x, fit, eps = 1e6)$failed)

  # ME from the partition: converges, and its log-likelihood is that of its own parameters.
  me <- zelvar_me(x, model, z)
  stopifnot(!me$failed, me$converged, me$iterations < 1000L,
            near(me$loglik, zelvar_estep(x, me$parameters)$loglik, 1e-7 * n),
            near(rowSums(me$z), 1, 1e-12))
  # EM from the ME parameters: one more ascent step never lowers the log-likelihood.
  em <- zelvar_em(x, me$parameters, control = zelvar_control(max_iter = 2L))
  stopifnot(!em$failed, em$iterations <= 2L, em$loglik >= me$loglik - 1e-8 * n)

  # With a noise component: one column more, and the E-step of the fit reproduces it.
  noise <- 1 / prod(apply(x, 2, function(v) diff(range(v))))
  zn <- cbind(z * 0.9, 0.1)
  men <- zelvar_me(x, model, zn, noise_density = noise)
  stopifnot(!men$failed, ncol(men$z) == 4L, length(men$parameters$pro) == 4L,
            near(sum(men$parameters$pro), 1, 1e-12),
            near(zelvar_estep(x, men$parameters)$z, men$z, 1e-6))
}

# Dimensions and types are checked before any call.
fit <- zelvar_mstep(x4, "EEE", z)
bad <- fit
bad$mean <- fit$mean[1:3, ]
tools::assertError(zelvar_estep(x4, bad))
bad <- fit
bad$pro <- c(0.5, 0.5)
tools::assertError(zelvar_estep(x4, bad))
bad <- fit
bad$cholesky <- fit$cholesky[1:3, 1:3]
tools::assertError(zelvar_density(x4, bad))
tools::assertError(zelvar_mstep(x4, "EEE", z[-1, ]))
tools::assertError(zelvar_mstep(x4, "E", z))
tools::assertError(zelvar_me(x4, "VVV", z, noise_density = -1))
tools::assertError(zelvar_me(iris, "VVV", z))
tools::assertError(zelvar_control(max_iter = 0))

# Single Gaussians: maximum-likelihood estimates and log-likelihoods from base R.
S <- cov.wt(x4, method = "ML")$cov
centre <- colMeans(x4)
expected <- list(XXX = S, XXI = diag(diag(S)), XII = diag(sum(diag(S)) / 4, 4))
for (model in names(expected)) {
  single <- zelvar_mvn(x4, model)
  sigma <- zelvar_covariances(single$parameters)[, , 1]
  stopifnot(near(single$parameters$mean, centre, 1e-12), near(sigma, expected[[model]], 1e-12),
            near(single$loglik, sum(log_density(x4, centre, expected[[model]])), 1e-9 * n))
}
single <- zelvar_mvn(x1)
stopifnot(near(single$parameters$sigmasq, mean((x1 - mean(x1))^2), 1e-12),
          near(single$loglik, sum(dnorm(x1, mean(x1), sqrt(mean((x1 - mean(x1))^2)), log = TRUE)),
               1e-9 * n))
stopifnot(is.na(zelvar_mvn(rep(1, 5))$loglik))

# The hypervolume: the box of the centred data along their principal axes (prcomp's scores).
scores <- prcomp(x4)$x
volume <- zelvar_hypervolume(x4)
stopifnot(near(sort(attr(volume, "extents")), sort(apply(scores, 2, function(s) diff(range(s)))),
               1e-10),
          near(as.numeric(volume), prod(apply(scores, 2, function(s) diff(range(s)))),
               1e-10 * volume))

# A component without membership is named in a warning (its parameters are NaN), for every
# model; a full membership matrix warns about nothing.
ze <- cbind(z[, 1] + z[, 2], 0, z[, 3])
for (model in c("EII", "VII", "EEI", "VVI", "EEE", "VVV", "EEV", "VEV")) {
  warned <- character()
  fit <- withCallingHandlers(zelvar_mstep(x4, model, ze), warning = function(w) {
    warned <<- c(warned, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  stopifnot(length(warned) == 1L, grepl("^component 2 has no membership", warned),
            identical(attr(fit, "empty"), 2L), all(is.finite(fit$mean[, c(1, 3)])))
}
stopifnot(is.null(attr(withCallingHandlers(zelvar_mstep(x4, "VVV", z), warning = function(w)
  stop("unexpected warning: ", conditionMessage(w))), "empty")))

# zelvar_me and zelvar_em run the stoppable fits (frame/fit.h) for every model but EEV and VEV:
# the results are the entry points', bit for bit, called here through .Fortran as the package
# did (EM from the ME fit's parameters).
local({
  x <- as.matrix(faithful)
  n <- nrow(x)
  p <- 2L
  G <- 3L
  set.seed(3)
  z <- matrix(runif(n * G), n, G)
  z <- z / rowSums(z)
  eps <- .Machine$double.eps
  for (model in c("EII", "VII", "EEI", "VVI", "EVI", "VEI", "EEE", "VVV")) {
    fit <- zelvar_me(x, model, z)
    fn <- zelvar02:::routine("me", model)
    len <- zelvar02:::variance_lengths(model, p, G)
    inner <- model == "VEI"
    common <- list(fn, equal_pro = 0L, x = x, n = n, p = p, G = G, noise_density = 0, z = z,
                   max_iter = if (inner) c(1000L, 100L) else 1000L,
                   tol = if (inner) c(1e-5, 1e-8) else 1e-5, eps = eps, mu = double(p * G))
    variance <- switch(zelvar02:::check_model(model, p),
      spherical = list(sigsq = double(len$sigmasq), pro = double(G)),
      diagonal = if (inner) {
        list(scale = double(G), shape = double(p), pro = double(G), scale_prev = double(G),
             shape_prev = double(p), sumsq = double(p * G))
      } else {
        list(scale = double(len$scale), shape = double(len$shape), pro = double(G))
      },
      cholesky = list(chol = double(len$cholesky), pro = double(G), work = double(p)))
    r <- do.call(.Fortran, c(common, variance))
    stopifnot(identical(fit$loglik, r$eps), identical(as.vector(fit$z), as.vector(r$z)),
              identical(fit$iterations, r$max_iter[1L]), identical(fit$change, r$tol[1L]),
              identical(as.vector(fit$parameters$mean), r$mu),
              identical(as.vector(fit$parameters$pro), r$pro))
    par <- fit$parameters
    em <- zelvar_em(x, par)
    first <- list(zelvar02:::routine("em", model), equal_pro = 0L, x = x, n = n, p = p, G = G,
                  noise_density = 0, mu = par$mean)
    variance <- switch(zelvar02:::check_model(model, p),
      spherical = list(sigsq = par$sigmasq),
      diagonal = list(scale = par$scale, shape = par$shape),
      cholesky = list(chol = par$cholesky))
    if (model == "EEE" || model == "VVV") first <- c(first[1], factored = 1L, first[-1])
    last <- list(pro = par$pro, max_iter = common$max_iter, tol = common$tol, eps = eps,
                 z = double(n * G))
    extra <- if (inner) {
      list(scale_prev = double(G), shape_prev = double(p), sumsq = double(p * G))
    } else if (model == "EEE" || model == "VVV") list(work = double(p)) else list()
    if (model == "EEE" || model == "VVV") last <- c(last[1:4], work = list(double(p)), last[5])
    else last <- c(last, extra)
    r <- do.call(.Fortran, c(first, variance, last))
    stopifnot(identical(em$loglik, r$eps), identical(as.vector(em$z), as.vector(r$z)),
              identical(em$iterations, r$max_iter[1L]),
              identical(as.vector(em$parameters$mean), as.vector(r$mu)))
  }
})
