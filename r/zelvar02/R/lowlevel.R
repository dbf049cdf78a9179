# Single steps of the mixture fits: log densities, E-step, M-step, EM and ME fits and
# single-Gaussian fits, each one call of the model's entry point with every array sized here
# and every type and dimension checked before the call.

# Iteration limits, tolerances and the singularity threshold of the fits.
zelvar_control <- function(max_iter = 1000L, tol = 1e-5, eps = .Machine$double.eps,
                           inner_max_iter = 100L, inner_tol = 1e-8) {
  count <- function(value, name) {
    if (!is.numeric(value) || length(value) != 1L || is.na(value) || value < 1 ||
        value > .Machine$integer.max || value != round(value)) {
      stop(sprintf("'%s' must be a positive whole number", name), call. = FALSE)
    }
    as.integer(value)
  }
  real <- function(value, name) {
    if (!is.numeric(value) || length(value) != 1L || !is.finite(value)) {
      stop(sprintf("'%s' must be one finite number", name), call. = FALSE)
    }
    as.double(value)
  }
  structure(list(max_iter = count(max_iter, "max_iter"), tol = real(tol, "tol"),
                 eps = real(eps, "eps"), inner_max_iter = count(inner_max_iter, "inner_max_iter"),
                 inner_tol = real(inner_tol, "inner_tol")),
            class = "zelvar_control")
}

check_control <- function(control) {
  if (!inherits(control, "zelvar_control")) {
    stop("'control' must come from zelvar_control()", call. = FALSE)
  }
  control
}

# The parameters of a mixture, checked against the data's dimension p: the model, the p by G
# means, the proportions (G + 1 with a noise component, last), the noise density (0 for none)
# and the model's variance parameters (see variance_lengths).
check_parameters <- function(parameters, p) {
  if (!is.list(parameters)) stop("'parameters' must be a list", call. = FALSE)
  model <- parameters$model
  kind <- check_model(model, p)
  mean <- parameters$mean
  if (!is.numeric(mean) || !all(is.finite(mean))) {
    stop("'parameters$mean' must be finite numbers", call. = FALSE)
  }
  if (is.null(dim(mean))) mean <- matrix(mean, nrow = p)
  if (length(dim(mean)) != 2L || nrow(mean) != p || ncol(mean) < 1L) {
    stop(sprintf("'parameters$mean' must be a matrix of %d rows, one column per component", p),
         call. = FALSE)
  }
  G <- ncol(mean)
  noise <- if (is.null(parameters$noise_density)) 0 else parameters$noise_density
  if (!is.numeric(noise) || length(noise) != 1L || !is.finite(noise) || noise < 0) {
    stop("'parameters$noise_density' must be one number >= 0", call. = FALSE)
  }
  K <- G + (noise > 0)
  pro <- parameters$pro
  if (!is.numeric(pro) || length(pro) != K || !all(is.finite(pro)) || any(pro < 0)) {
    stop(sprintf("'parameters$pro' must be %d non-negative proportions%s", K,
                 if (noise > 0) " (the noise component last)" else ""), call. = FALSE)
  }
  out <- list(model = model, kind = kind, G = G, K = K, pro = as.double(pro),
              mean = matrix(as.double(mean), p, G), noise_density = as.double(noise))
  for (name in names(variance_lengths(model, p, G))) {
    value <- parameters[[name]]
    need <- variance_lengths(model, p, G)[[name]]
    if (!is.numeric(value) || length(value) != need || !all(is.finite(value))) {
      stop(sprintf("model %s with %d components in %d dimensions needs 'parameters$%s' of %d "
                   , model, G, p, name, need), "finite numbers", call. = FALSE)
    }
    out[[name]] <- as.double(value)
  }
  out
}

# Shapes the variance parameters returned by a routine into the parameter list of R.
make_parameters <- function(model, p, G, r, noise_density = 0) {
  parameters <- list(model = model, pro = r$pro, mean = matrix(r$mu, p, G,
                     dimnames = list(NULL, NULL)), noise_density = noise_density)
  lengths <- variance_lengths(model, p, G)
  from <- c(sigmasq = "sigsq", scale = "scale", shape = "shape", cholesky = "chol",
            orientation = "orient")
  for (name in names(lengths)) {
    value <- r[[from[[name]]]]
    if (name == "cholesky" || name == "orientation") {
      value <- array(value, c(p, p, G))
      if (model == "EEE") value <- value[, , 1L]
    } else if (name == "shape" && lengths[[name]] == p * G && G > 1L) {
      value <- matrix(value, p, G)
    }
    if (name == "cholesky") {
      # The routines leave the strict lower triangle as they found it; the factor is upper.
      if (length(dim(value)) == 2L) value[lower.tri(value)] <- 0
      else for (k in seq_len(G)) value[, , k][lower.tri(value[, , k])] <- 0
    }
    parameters[[name]] <- value
  }
  structure(parameters, class = "zelvar_parameters")
}

# Work array lengths of the orientation models: what LAPACK reports for dgesvd on p by p,
# and room for the centred and rotated observations (2 p) and the inner iteration (p + G).
orientation_work <- function(p, G) {
  max(.Call(C_zelvar_lapack_work, as.integer(p))[["dgesvd"]], 2L * p, p + G)
}

dims <- function(x) list(n = nrow(x), p = ncol(x))

# Log densities of every observation under every component.
zelvar_density <- function(x, parameters, eps = 0) {
  x <- data_matrix(x)
  n <- nrow(x)
  p <- ncol(x)
  par <- check_parameters(parameters, p)
  G <- par$G
  threshold <- as.double(eps)
  fn <- routine("den", par$model)
  z <- double(n * G)
  r <- switch(par$kind,
    univariate = .Fortran(fn, x = x, mu = par$mean, sigsq = par$sigmasq, n = n, G = G,
                          eps = threshold, z = z),
    spherical = .Fortran(fn, x = x, mu = par$mean, sigsq = par$sigmasq, n = n, p = p, G = G,
                         eps = threshold, z = z),
    diagonal = .Fortran(fn, x = x, mu = par$mean, scale = par$scale, shape = par$shape, n = n,
                        p = p, G = G, eps = threshold, z = z),
    cholesky = .Fortran(fn, factored = 1L, x = x, mu = par$mean, chol = par$cholesky, n = n,
                        p = p, G = G, work = double(p), eps = threshold, z = z),
    orientation = .Fortran(fn, x = x, mu = par$mean, scale = par$scale, shape = par$shape,
                           orient = par$orientation, n = n, p = p, G = G, proj = double(p),
                           work = double(p), eps = threshold, z = z))
  # The EEE and VVV densities return their conditioning ratio, which is compared here with the
  # threshold; the other models signal a failed test with BIG.
  failed <- if (par$kind == "cholesky") {
    r$work[1L] != 0 || !(r$eps > max(threshold, 0))
  } else {
    r$eps == big
  }
  list(z = if (failed) NULL else matrix(r$z, n, G, dimnames = list(rownames(x), NULL)),
       measure = r$eps, failed = failed)
}

# Memberships and log-likelihood of the data under given parameters.
zelvar_estep <- function(x, parameters, eps = 0) {
  x <- data_matrix(x)
  n <- nrow(x)
  p <- ncol(x)
  par <- check_parameters(parameters, p)
  G <- par$G
  threshold <- as.double(eps)
  noise <- par$noise_density
  fn <- routine("es", par$model)
  z <- double(n * par$K)
  r <- switch(par$kind,
    univariate = .Fortran(fn, x = x, mu = par$mean, sigsq = par$sigmasq, pro = par$pro, n = n,
                          G = G, noise_density = noise, eps = threshold, z = z),
    spherical = .Fortran(fn, x = x, mu = par$mean, sigsq = par$sigmasq, pro = par$pro, n = n,
                         p = p, G = G, noise_density = noise, eps = threshold, z = z),
    diagonal = .Fortran(fn, x = x, mu = par$mean, scale = par$scale, shape = par$shape,
                        pro = par$pro, n = n, p = p, G = G, noise_density = noise,
                        eps = threshold, z = z),
    cholesky = .Fortran(fn, factored = 1L, x = x, mu = par$mean, chol = par$cholesky,
                        pro = par$pro, n = n, p = p, G = G, noise_density = noise,
                        work = double(p), eps = threshold, z = z),
    orientation = .Fortran(fn, x = x, mu = par$mean, scale = par$scale, shape = par$shape,
                           orient = par$orientation, pro = par$pro, n = n, p = p, G = G,
                           noise_density = noise, proj = double(p), work = double(p),
                           eps = threshold, z = z))
  failed <- r$eps == big
  list(z = if (failed) NULL else matrix(r$z, n, par$K, dimnames = list(rownames(x), NULL)),
       loglik = if (failed) NA_real_ else r$eps, failed = failed)
}

check_memberships <- function(z, n, name = "z") {
  if (is.null(dim(z))) z <- matrix(z, ncol = 1L)
  if (!is.numeric(z) || length(dim(z)) != 2L || nrow(z) != n || ncol(z) < 1L ||
      !all(is.finite(z)) || any(z < 0)) {
    stop(sprintf("'%s' must be a matrix of non-negative memberships with %d rows", name, n),
         call. = FALSE)
  }
  storage.mode(z) <- "double"
  z
}

# Parameters from memberships: one M-step.
zelvar_mstep <- function(x, model, z, control = zelvar_control()) {
  x <- data_matrix(x)
  n <- nrow(x)
  p <- ncol(x)
  kind <- check_model(model, p)
  control <- check_control(control)
  z <- check_memberships(z, n)
  G <- ncol(z)
  fn <- routine("ms", model)
  len <- variance_lengths(model, p, G)
  mu <- double(p * G)
  pro <- double(G)
  eps <- control$eps
  r <- switch(kind,
    univariate = .Fortran(fn, x = x, z = z, n = n, G = G, mu = mu, sigsq = double(len$sigmasq),
                          pro = pro),
    spherical = .Fortran(fn, x = x, z = z, n = n, p = p, G = G, mu = mu,
                         sigsq = double(len$sigmasq), pro = pro),
    diagonal = if (model == "VEI") {
      .Fortran(fn, x = x, z = z, n = n, p = p, G = G, max_inner = control$inner_max_iter,
               tol_inner = control$inner_tol, eps = eps, mu = mu, scale = double(G),
               shape = double(p), pro = pro, scale_prev = double(G), shape_prev = double(p),
               sumsq = double(p * G))
    } else {
      .Fortran(fn, x = x, z = z, n = n, p = p, G = G, eps = eps, mu = mu,
               scale = double(len$scale), shape = double(len$shape), pro = pro)
    },
    cholesky = .Fortran(fn, x = x, z = z, n = n, p = p, G = G, work = double(p), mu = mu,
                        chol = double(len$cholesky), pro = pro),
    orientation = {
      work <- double(orientation_work(p, G))
      if (model == "EEV") {
        .Fortran(fn, x = x, z = z, n = n, p = p, G = G, work = work, lwork = length(work),
                 eps = eps, mu = mu, scale = double(1L), shape = double(p),
                 orient = double(p * p * G), pro = pro)
      } else {
        .Fortran(fn, x = x, z = z, n = n, p = p, G = G, work = work, lwork = length(work),
                 max_iter = control$inner_max_iter, tol = control$inner_tol, eps = eps, mu = mu,
                 scale = double(G), shape = double(p), orient = double(p * p * G), pro = pro)
      }
    })
  parameters <- make_parameters(model, p, G, r)
  attr(parameters, "status") <- r[intersect(c("eps", "lwork", "max_inner", "tol_inner",
                                              "max_iter", "tol"), names(r))]
  # A component without membership has no mean or variance: the routine divides by its zero
  # total. Say which, rather than return its NaN parameters silently.
  empty <- which(colSums(z) == 0)
  if (length(empty)) {
    attr(parameters, "empty") <- empty
    warning(sprintf("component%s %s %s no membership (%s of 'z' sum%s to 0): %s parameters are NaN",
                    if (length(empty) > 1L) "s" else "", paste(empty, collapse = ", "),
                    if (length(empty) > 1L) "have" else "has",
                    if (length(empty) > 1L) "columns" else "the column",
                    if (length(empty) > 1L) "" else "s",
                    if (length(empty) > 1L) "their" else "its"), call. = FALSE)
  }
  parameters
}

# The result of an EM or ME call.
fit_result <- function(model, p, G, r, noise_density, pairs, n, control, rownames) {
  iterations <- r$max_iter[1L]
  failed <- r$eps == big || r$eps == -big || iterations < 0L
  K <- G + (noise_density > 0)
  structure(list(
    model = model,
    parameters = make_parameters(model, p, G, r, noise_density),
    z = matrix(r$z, n, K, dimnames = list(rownames, NULL)),
    loglik = if (failed) NA_real_ else r$eps,
    iterations = iterations, change = r$tol[1L], failed = failed,
    converged = !failed && r$tol[1L] <= control$tol,
    status = r[intersect(c("lwork", "work"), names(r))]), class = "zelvar_fit")
}

pair_if <- function(model, models, first, second) {
  if (model %in% models) c(first, second) else first
}

# EM iterations from given parameters (E-step first).
zelvar_em <- function(x, parameters, control = zelvar_control(), equal_pro = FALSE) {
  x <- data_matrix(x)
  n <- nrow(x)
  p <- ncol(x)
  par <- check_parameters(parameters, p)
  control <- check_control(control)
  model <- par$model
  G <- par$G
  fn <- routine("em", model)
  equal <- as.integer(isTRUE(equal_pro))
  noise <- par$noise_density
  max_iter <- pair_if(model, c("VEI", "VEV"), control$max_iter, control$inner_max_iter)
  tol <- pair_if(model, c("VEI", "VEV"), control$tol, control$inner_tol)
  z <- double(n * par$K)
  if (stoppable(par$kind, control)) {
    r <- stoppable_fit(0L, model, x, z, list(par$pro, par$mean, par$sigmasq, par$scale,
                                             par$shape, NULL, par$cholesky),
                       control, equal, noise, G)
    return(fit_result(model, p, G, r, noise, NULL, n, control, rownames(x)))
  }
  r <- switch(par$kind,
    univariate = .Fortran(fn, equal_pro = equal, x = x, n = n, G = G, noise_density = noise,
                          mu = par$mean, sigsq = par$sigmasq, pro = par$pro,
                          max_iter = max_iter, tol = tol, eps = control$eps, z = z),
    spherical = .Fortran(fn, equal_pro = equal, x = x, n = n, p = p, G = G,
                         noise_density = noise, mu = par$mean, sigsq = par$sigmasq,
                         pro = par$pro, max_iter = max_iter, tol = tol, eps = control$eps,
                         z = z),
    diagonal = if (model == "VEI") {
      .Fortran(fn, equal_pro = equal, x = x, n = n, p = p, G = G, noise_density = noise,
               mu = par$mean, scale = par$scale, shape = par$shape, pro = par$pro,
               max_iter = max_iter, tol = tol, eps = control$eps, z = z,
               scale_prev = double(G), shape_prev = double(p), sumsq = double(p * G))
    } else {
      .Fortran(fn, equal_pro = equal, x = x, n = n, p = p, G = G, noise_density = noise,
               mu = par$mean, scale = par$scale, shape = par$shape, pro = par$pro,
               max_iter = max_iter, tol = tol, eps = control$eps, z = z)
    },
    cholesky = .Fortran(fn, factored = 1L, equal_pro = equal, x = x, n = n, p = p, G = G,
                        noise_density = noise, mu = par$mean, chol = par$cholesky,
                        pro = par$pro, max_iter = max_iter, tol = tol, eps = control$eps,
                        work = double(p), z = z),
    orientation = {
      work <- double(orientation_work(p, G))
      .Fortran(fn, input_form = 0L, equal_pro = equal, x = x, n = n, p = p, G = G,
               noise_density = noise, mu = par$mean, scale = par$scale, shape = par$shape,
               orient = par$orientation, pro = par$pro, max_iter = max_iter, tol = tol,
               eps = control$eps, lwork = length(work), work = work, z = z,
               sv = double(p * G))
    })
  fit_result(model, p, G, r, noise, NULL, n, control, rownames(x))
}

# The fits that Ctrl-C can stop: those of frame/fit.h, which give the entry points' results bit
# for bit; EEV and VEV stay with their entry points, whose decomposition work length is LAPACK's
# own query (the public fits use one of their own).
stoppable <- function(kind, control) {
  kind != "orientation" && control$max_iter >= 1L && has_routine("zelvar_fit_call")
}

# An EM (family 0) or ME (family 1) fit on a thread of its own while R looks for Ctrl-C; on one,
# the fit stops between two iterations and R's interrupt condition follows. The list has the
# names of the .Fortran call's results that fit_result and make_parameters read.
stoppable_fit <- function(family, model, x, z, arrays, control, equal, noise, G) {
  code <- match(model, c("E", "V", "EII", "VII", "EEI", "VVI", "EVI", "VEI", "EEE", "EEV",
                         "VEV", "VVV")) - 1L
  settings <- c(control$max_iter, control$tol, control$eps, control$inner_max_iter,
                control$inner_tol, equal, noise)
  r <- .Call(native("zelvar_fit_call"), as.integer(family), code, x, as.double(z), arrays,
             as.double(settings), as.integer(G))
  if (is.null(r)) signal_interrupt()
  r
}

# ME iterations from given memberships (M-step first).
zelvar_me <- function(x, model, z, noise_density = 0, control = zelvar_control(),
                      equal_pro = FALSE) {
  x <- data_matrix(x)
  n <- nrow(x)
  p <- ncol(x)
  kind <- check_model(model, p)
  control <- check_control(control)
  z <- check_memberships(z, n)
  if (!is.numeric(noise_density) || length(noise_density) != 1L || !is.finite(noise_density) ||
      noise_density < 0) {
    stop("'noise_density' must be one number >= 0", call. = FALSE)
  }
  noise <- as.double(noise_density)
  G <- ncol(z) - (noise > 0)
  if (G < 1L) stop("'z' needs a column per component and one for the noise", call. = FALSE)
  fn <- routine("me", model)
  len <- variance_lengths(model, p, G)
  equal <- as.integer(isTRUE(equal_pro))
  max_iter <- pair_if(model, c("VEI", "VEV"), control$max_iter, control$inner_max_iter)
  tol <- pair_if(model, c("VEI", "VEV"), control$tol, control$inner_tol)
  mu <- double(p * G)
  pro <- double(ncol(z))
  if (stoppable(kind, control)) {
    zeros <- function(length) if (is.null(length)) NULL else double(length)
    r <- stoppable_fit(1L, model, x, z, list(pro, mu, zeros(len$sigmasq), zeros(len$scale),
                                             zeros(len$shape), NULL, zeros(len$cholesky)),
                       control, equal, noise, G)
    return(fit_result(model, p, G, r, noise, NULL, n, control, rownames(x)))
  }
  r <- switch(kind,
    univariate = .Fortran(fn, equal_pro = equal, x = x, n = n, G = G, noise_density = noise,
                          z = z, max_iter = max_iter, tol = tol, eps = control$eps, mu = mu,
                          sigsq = double(len$sigmasq), pro = pro),
    spherical = .Fortran(fn, equal_pro = equal, x = x, n = n, p = p, G = G,
                         noise_density = noise, z = z, max_iter = max_iter, tol = tol,
                         eps = control$eps, mu = mu, sigsq = double(len$sigmasq), pro = pro),
    diagonal = if (model == "VEI") {
      .Fortran(fn, equal_pro = equal, x = x, n = n, p = p, G = G, noise_density = noise,
               z = z, max_iter = max_iter, tol = tol, eps = control$eps, mu = mu,
               scale = double(G), shape = double(p), pro = pro, scale_prev = double(G),
               shape_prev = double(p), sumsq = double(p * G))
    } else {
      .Fortran(fn, equal_pro = equal, x = x, n = n, p = p, G = G, noise_density = noise,
               z = z, max_iter = max_iter, tol = tol, eps = control$eps, mu = mu,
               scale = double(len$scale), shape = double(len$shape), pro = pro)
    },
    cholesky = .Fortran(fn, equal_pro = equal, x = x, n = n, p = p, G = G,
                        noise_density = noise, z = z, max_iter = max_iter, tol = tol,
                        eps = control$eps, mu = mu, chol = double(len$cholesky), pro = pro,
                        work = double(p)),
    orientation = {
      work <- double(orientation_work(p, G))
      .Fortran(fn, equal_pro = equal, x = x, n = n, p = p, G = G, noise_density = noise,
               z = z, max_iter = max_iter, tol = tol, eps = control$eps,
               lwork = length(work), mu = mu, scale = double(len$scale), shape = double(p),
               orient = double(p * p * G), pro = pro, work = work, sv = double(p * G))
    })
  fit_result(model, p, G, r, noise, NULL, n, control, rownames(x))
}
