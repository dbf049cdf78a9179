# The clustering run: models and numbers of components compared by BIC, through the run layer
# that the program zelvar02-cluster uses too.

check_count <- function(value, name, minimum = 0) {
  if (!is.numeric(value) || length(value) != 1L || is.na(value) || value < minimum ||
      value != round(value) || value > .Machine$integer.max) {
    stop(sprintf("'%s' must be a whole number >= %d", name, minimum), call. = FALSE)
  }
  value
}

check_flag <- function(value, name) {
  if (!is.logical(value) || length(value) != 1L || is.na(value)) {
    stop(sprintf("'%s' must be TRUE or FALSE", name), call. = FALSE)
  }
  value
}

# The run layer's fit table (models in rows of its order, G fastest) as R matrices G by model.
fit_tables <- function(out) {
  shape <- function(values) {
    matrix(values, length(out$groups), length(out$models),
           dimnames = list(G = out$groups, model = out$models))
  }
  list(bic = shape(out$bic), loglik = shape(out$loglik), npar = shape(out$npar),
       iterations = shape(out$iterations), change = shape(out$change),
       status = shape(out$status), reason = shape(out$reason), icl = shape(out$icl),
       degenerate = shape(out$degenerate), start = shape(out$start))
}

# The run on a thread of its own while this one, R's, looks for Ctrl-C every 50 ms and moves a
# progress bar (once the run has taken a second, when `progress`). However this function is left
# (a result, an error, an interrupt), the exit handler stops the run: its workers end between two
# iterations, within a fraction of a second, and all its memory is freed; an interrupt then goes
# on as R's own interrupt condition. With a cluster, this thread also serves the requests of
# the run's fits for the workers as they come (sockets.R), and the workers forget the run at
# the end.
run_watched <- function(data, names, options, progress, cluster = NULL) {
  if (!is.null(cluster)) on.exit(release_cluster(cluster), add = TRUE)
  job <- .Call(native("zelvar_cluster_start"), data, names, options)
  on.exit(.Call(native("zelvar_cluster_stop"), job), add = TRUE, after = FALSE)
  bar <- NULL
  on.exit(if (!is.null(bar)) close(bar), add = TRUE)
  started <- proc.time()[["elapsed"]]
  repeat {
    state <- .Call(native("zelvar_cluster_wait"), job, 0.05)
    if (state[4L] > 0) serve_requests(job, cluster)
    .Call(native("zelvar_check_interrupt"))
    if (state[1L] != 0) break
    if (progress && state[3L] > 0 && is.null(bar) &&
        proc.time()[["elapsed"]] - started > 1) {
      bar <- utils::txtProgressBar(min = 0, max = state[3L], style = 3)
    }
    if (!is.null(bar)) utils::setTxtProgressBar(bar, state[2L])
  }
  if (!is.null(bar)) utils::setTxtProgressBar(bar, state[3L])
  .Call(native("zelvar_cluster_result"), job)
}

# An estimate of the run layer as a parameter list of this package.
estimate_parameters <- function(e) {
  if (is.null(e)) return(NULL)
  parameters <- make_parameters(e$model, e$p, e$G, e, e$noise_density)
  parameters$sigma <- array(e$covariances, c(e$p, e$p, e$G))
  parameters
}

zelvar_cluster <- function(x, G = 1:9, models = NULL, hc = NULL, noise = FALSE, scale = FALSE,
                           control = zelvar_control(), hc_sample = 2000, seed = 1,
                           threads = 0L, equal_pro = FALSE, alpha = 1, beta = 1,
                           noise_start = 0.1, prior = NULL,
                           na.action = getOption("na.action"), criterion = c("BIC", "ICL"),
                           keep_constant = FALSE, progress = interactive(), cluster = NULL) {
  call <- match.call()
  label <- if (is.null(dim(x))) deparse1(substitute(x)) else NULL
  if (!has_routine("zelvar_cluster_start")) {
    stop("this build of zelvar02 has no clustering run layer", call. = FALSE)
  }
  data <- run_data(x, "x", na.action)
  omitted <- attr(data, "na.action")
  attr(data, "na.action") <- NULL
  p <- ncol(data)
  names <- colnames(data)
  named <- !is.null(names)
  if (is.null(names)) names <- if (p == 1L && !is.null(label)) label else paste0("x", seq_len(p))
  colnames(data) <- names
  if (!is.numeric(G) || length(G) < 1L || anyNA(G) || any(G < 1) || any(G != round(G)) ||
      any(G > .Machine$integer.max)) {
    stop("'G' must be whole numbers from 1 to 2^31 - 1", call. = FALSE)
  }
  if (is.null(models)) models <- character()
  if (!is.character(models) || anyNA(models)) {
    stop("'models' must be model names", call. = FALSE)
  }
  for (model in models) check_model(toupper(model), p)
  if (is.null(hc)) hc <- character()
  if (!is.character(hc) || length(hc) > 1L ||
      (length(hc) == 1L && !toupper(hc) %in% c("EII", "VII", "EEE", "VVV"))) {
    stop("'hc' must be one of EII, VII, EEE, VVV", call. = FALSE)
  }
  control <- check_control(control)
  for (value in list(alpha, beta)) {
    if (!is.numeric(value) || length(value) != 1L || !is.finite(value) || value <= 0) {
      stop("'alpha' and 'beta' must be single positive numbers", call. = FALSE)
    }
  }
  if (!is.numeric(noise_start) || length(noise_start) != 1L || !(noise_start > 0) ||
      !(noise_start < 1)) {
    stop("'noise_start' must lie strictly between 0 and 1", call. = FALSE)
  }
  options <- list(
    models = toupper(models), groups = as.integer(G), hc = toupper(hc),
    alpha = as.double(alpha), beta = as.double(beta),
    noise_start = as.double(noise_start),
    hc_sample = as.double(check_count(hc_sample, "hc_sample", 2)),
    seed = as.double(check_count(seed, "seed", 0)),
    threads = as.integer(check_count(threads, "threads", 0)),
    max_iter = control$max_iter, tol = control$tol, eps = control$eps,
    inner_max_iter = control$inner_max_iter, inner_tol = control$inner_tol,
    scale = check_flag(scale, "scale"), noise = check_flag(noise, "noise"),
    equal_pro = check_flag(equal_pro, "equal_pro"),
    prior = prior_option(prior, p), criterion = match.arg(criterion),
    keep_constant = check_flag(keep_constant, "keep_constant"))
  progress <- check_flag(progress, "progress")
  options$workers <- 0L
  if (!is.null(cluster)) {
    attach_cluster(cluster)
    options$workers <- length(cluster)
  }
  out <- run_watched(data, as.character(names), options, progress, cluster)
  # The run's warnings name the program's option; here the same advice is an argument.
  out$warnings <- sub("(--prior)", "(prior = zelvar_prior())", out$warnings, fixed = TRUE)
  for (w in out$warnings) warning(w, call. = FALSE)
  if (length(out$columns) < p) {  # constant columns left out of every fit
    data <- data[, out$columns, drop = FALSE]
    names <- names[out$columns]
    p <- ncol(data)
  }

  tables <- fit_tables(out)
  estimates <- lapply(out$estimates, estimate_parameters)
  n <- nrow(data)
  best <- NULL
  if (!is.na(out$best)) {
    fit <- out$best - 1L
    best <- list(model = out$models[fit %/% length(out$groups) + 1L],
                 G = out$groups[fit %% length(out$groups) + 1L])
    best$bic <- tables$bic[as.character(best$G), best$model]
    best$icl <- tables$icl[as.character(best$G), best$model]
    best$loglik <- tables$loglik[as.character(best$G), best$model]
    best$status <- tables$status[as.character(best$G), best$model]
    K <- length(out$z) / n
    z <- matrix(out$z, n, K, dimnames = list(rownames(data),
                c(seq_len(best$G), if (K > best$G) "noise")))
  } else {
    z <- NULL
  }
  structure(list(
    call = call, data = data, n = n, p = p, models = out$models, G = out$groups,
    bic = tables$bic, icl = tables$icl, degenerate = tables$degenerate, start = tables$start,
    criterion = match.arg(criterion), loglik = tables$loglik, npar = tables$npar,
    iterations = tables$iterations, status = tables$status, reason = tables$reason,
    estimates = matrix(estimates, length(out$groups), length(out$models),
                       dimnames = dimnames(tables$bic)),
    best = best, parameters = if (is.null(best)) NULL else estimates[[out$best]],
    z = z, classification = out$classification, uncertainty = out$uncertainty,
    hc = out$hierarchy, hc_subset = out$subset, noise_density = out$noise_density,
    centre = if (length(out$centre)) stats::setNames(out$centre, names) else NULL,
    spread = if (length(out$spread)) stats::setNames(out$spread, names) else NULL,
    control = control, prior = used_prior(out$prior, names), warnings = out$warnings,
    named = named, na.action = omitted), class = "zelvar_cluster")
}

# The conjugate prior ----------------------------------------------------------------------------

zelvar_prior <- function(shrinkage = 0.01, dof = NULL, scale = NULL, mean = NULL) {
  if (!is.numeric(shrinkage) || length(shrinkage) != 1L || !is.finite(shrinkage) ||
      shrinkage <= 0) {
    stop("'shrinkage' must be one positive number", call. = FALSE)
  }
  if (!is.null(dof) && (!is.numeric(dof) || length(dof) != 1L || !is.finite(dof) || dof <= -1)) {
    stop("'dof' must be one number above -1", call. = FALSE)
  }
  if (!is.null(scale)) {
    if (!is.numeric(scale) || !is.matrix(scale) || nrow(scale) != ncol(scale) ||
        any(!is.finite(scale)) || !isSymmetric(unname(scale))) {
      stop("'scale' must be a symmetric square numeric matrix", call. = FALSE)
    }
  }
  if (!is.null(mean) && (!is.numeric(mean) || any(!is.finite(mean)))) {
    stop("'mean' must be finite numbers", call. = FALSE)
  }
  structure(list(shrinkage = as.double(shrinkage), dof = dof, scale = scale, mean = mean),
            class = "zelvar_prior")
}

# The prior as the run takes it: empty mean and scale for the data's own, NA dof for p + 2.
prior_option <- function(prior, p) {
  if (is.null(prior)) return(NULL)
  if (!inherits(prior, "zelvar_prior")) {
    stop("'prior' must come from zelvar_prior()", call. = FALSE)
  }
  if (!is.null(prior$mean) && length(prior$mean) != p) {
    stop(sprintf("the prior's mean has %d values for %d variables", length(prior$mean), p),
         call. = FALSE)
  }
  if (!is.null(prior$scale) && nrow(prior$scale) != p) {
    stop(sprintf("the prior's scale is %d by %d for %d variables", nrow(prior$scale),
                 nrow(prior$scale), p), call. = FALSE)
  }
  list(mean = as.double(if (is.null(prior$mean)) numeric() else prior$mean),
       shrinkage = prior$shrinkage,
       dof = if (is.null(prior$dof)) NA_real_ else as.double(prior$dof),
       scale = as.double(if (is.null(prior$scale)) numeric() else prior$scale))
}

# The prior a run used, with its scale as a matrix; NULL without one.
used_prior <- function(prior, names) {
  if (is.null(prior)) return(NULL)
  p <- length(names)
  list(mean = stats::setNames(prior$mean, names), shrinkage = prior$shrinkage, dof = prior$dof,
       scale = matrix(prior$scale, p, p, dimnames = list(names, names)),
       scale_divided_by_G = prior$scale_divided_by_G)
}

# Accessors ------------------------------------------------------------------------------------

zelvar_bic <- function(object) {
  stopifnot(inherits(object, "zelvar_cluster"))
  object$bic
}

zelvar_icl <- function(object) {
  stopifnot(inherits(object, "zelvar_cluster"))
  object$icl
}

zelvar_parameters <- function(object, model = NULL, G = NULL) {
  stopifnot(inherits(object, "zelvar_cluster"))
  if (is.null(model) && is.null(G)) return(object$parameters)
  if (is.null(model)) model <- object$best$model
  if (is.null(G)) G <- object$best$G
  if (!model %in% object$models || !G %in% object$G) {
    stop("no fit of that model and G in this run", call. = FALSE)
  }
  object$estimates[[as.character(G), model]]
}

zelvar_memberships <- function(object) {
  stopifnot(inherits(object, "zelvar_cluster"))
  object$z
}

logLik.zelvar_cluster <- function(object, ...) {
  if (is.null(object$best)) return(structure(NA_real_, df = NA_real_, nobs = object$n,
                                             class = "logLik"))
  structure(object$best$loglik,
            df = object$npar[as.character(object$best$G), object$best$model],
            nobs = object$n, class = "logLik")
}

# Printing -------------------------------------------------------------------------------------

# The table of the criterion that chose the best fit (BIC or ICL), as the program prints it:
# "*" on the chosen fit, which is the largest only among the fits that are not degenerate,
# "~" on every degenerate one, "--" for a fit that failed.
format_bic <- function(object) {
  values <- if (identical(object$criterion, "ICL")) object$icl else object$bic
  table <- formatC(values, format = "f", digits = 2)
  marks <- ifelse(!is.na(object$degenerate) & object$degenerate, "~", "")
  if (!is.null(object$best)) {
    g <- as.character(object$best$G)
    marks[g, object$best$model] <- paste0("*", marks[g, object$best$model])
  }
  table[] <- paste0(table, marks)
  table[is.na(values)] <- "--"
  noquote(table)
}

print.zelvar_cluster <- function(x, ...) {
  cat(sprintf("zelvar02 clustering run: %d observations, %d variable%s; start from the %s ",
              x$n, x$p, if (x$p == 1L) "" else "s", x$hc),
      if (length(x$hc_subset)) sprintf("agglomeration of %d sampled rows", length(x$hc_subset))
      else "agglomeration", if (x$noise_density > 0) "; with a noise component",
      if (!is.null(x$prior)) sprintf("; under a conjugate prior (shrinkage %g, dof %g)",
                                     x$prior$shrinkage, x$prior$dof), "\n", sep = "")
  cat(if (identical(x$criterion, "ICL")) "\nICL = BIC + 2 sum_i log max_k z_ik, BIC" else "\nBIC",
      "= 2 loglik - npar log n, higher is better (* the chosen fit, ~ degenerate, -- a failed",
      "fit);\nR's BIC() gives -2 loglik + npar log n of the chosen fit, lower is better:\n")
  print(format_bic(x), right = TRUE)
  failed <- !is.na(x$reason) & is.na(x$bic)
  if (any(failed)) {
    cat("\nFailed fits:\n")
    idx <- which(failed, arr.ind = TRUE)
    for (r in seq_len(nrow(idx))) {
      cat(sprintf("  %s, G = %s: %s\n", colnames(x$bic)[idx[r, 2]], rownames(x$bic)[idx[r, 1]],
                  x$reason[idx[r, 1], idx[r, 2]]))
    }
  }
  if (is.null(x$best)) {
    cat("\nNo fit succeeded.\n")
  } else {
    cat(sprintf("\nBest: %s with G = %d by %s (BIC %.4f, ICL %.4f, log-likelihood %.4f)%s\n",
                x$best$model, x$best$G, x$criterion, x$best$bic, x$best$icl, x$best$loglik,
                if (x$best$status == "iteration limit") "; it stopped at its iteration limit"
                else ""))
  }
  invisible(x)
}

summary.zelvar_cluster <- function(object, ...) {
  if (is.null(object$best)) stop("no fit succeeded in this run", call. = FALSE)
  parameters <- object$parameters
  G <- object$best$G
  labels <- c(seq_len(G), if (object$noise_density > 0) 0L)
  sizes <- vapply(labels, function(k) sum(object$classification == k), 1)
  names(sizes) <- c(seq_len(G), if (object$noise_density > 0) "noise")
  mean <- parameters$mean
  dimnames(mean) <- list(colnames(object$data), seq_len(G))
  sigma <- parameters$sigma
  dimnames(sigma) <- list(colnames(object$data), colnames(object$data), seq_len(G))
  structure(list(model = object$best$model, G = G, n = object$n, bic = object$best$bic,
                 icl = object$best$icl, criterion = object$criterion,
                 loglik = object$best$loglik,
                 npar = object$npar[as.character(G), object$best$model],
                 status = object$best$status,
                 pro = stats::setNames(parameters$pro, names(sizes)), mean = mean,
                 sigma = sigma, sizes = sizes,
                 mean_uncertainty = mean(object$uncertainty),
                 noise_density = object$noise_density, table = format_bic(object)),
            class = "summary.zelvar_cluster")
}

nobs.zelvar_cluster <- function(object, ...) object$n

print.summary.zelvar_cluster <- function(x, digits = 4, ...) {
  cat(sprintf("Gaussian mixture %s with %d component%s, fitted by ME on %d observations\n",
              x$model, x$G, if (x$G == 1L) "" else "s", x$n))
  cat(sprintf(paste("log-likelihood %.4f, %d parameters, BIC %.4f (2 loglik - npar log n),",
                    "ICL %.4f (BIC + 2 sum log max z); %s; chosen by %s
"),
              x$loglik, as.integer(x$npar), x$bic, x$icl, x$status, x$criterion))
  if (x$noise_density > 0) cat(sprintf("noise density %.6g\n", x$noise_density))
  cat("\nClassification sizes:\n")
  print(x$sizes)
  cat("\nMixing proportions:\n")
  print(x$pro, digits = digits)
  cat("\nMeans:\n")
  print(x$mean, digits = digits)
  cat("\nCovariances:\n")
  for (k in seq_len(x$G)) {
    cat(sprintf("[component %d]\n", k))
    print(x$sigma[, , k, drop = TRUE], digits = digits)
  }
  cat(sprintf("\nMean uncertainty (1 - largest membership): %.4f\n", x$mean_uncertainty))
  invisible(x)
}

# Prediction -----------------------------------------------------------------------------------

# New data as the fit's variables: by name when the new data have names and the fit's data had
# them (extra columns are ignored, missing ones an error), by position only for data without
# names of the fit's width.
newdata_matrix <- function(object, newdata) {
  variables <- colnames(object$data)
  given <- if (is.data.frame(newdata)) names(newdata) else colnames(newdata)
  if (is.null(dim(newdata)) && !is.data.frame(newdata)) {
    newdata <- matrix(newdata, ncol = if (object$p == 1L) 1L else length(newdata),
                      dimnames = list(if (object$p == 1L) names(newdata), NULL))
    given <- NULL
  }
  if (!is.null(given) && !isFALSE(object$named)) {
    absent <- setdiff(variables, given)
    if (length(absent)) {
      stop(sprintf("'newdata' lacks the variable%s %s of the fit (it has %s)",
                   if (length(absent) > 1L) "s" else "",
                   paste(sQuote(absent, FALSE), collapse = ", "),
                   paste(sQuote(given, FALSE), collapse = ", ")), call. = FALSE)
    }
    newdata <- newdata[, match(variables, given), drop = FALSE]
  } else if (NCOL(newdata) != object$p) {
    stop(sprintf("'newdata' without variable names must have the fit's %d column%s (it has %d)",
                 object$p, if (object$p == 1L) "" else "s", NCOL(newdata)), call. = FALSE)
  }
  x <- data_matrix(newdata, "newdata")
  colnames(x) <- variables
  x
}

# log of sum_k pro_k phi_k(x) (+ pro_noise times the noise density), by rows, from the
# components' log densities, without overflow: the largest term is factored out.
mixture_log_density <- function(log_densities, pro, noise_density) {
  terms <- sweep(log_densities, 2, log(pro[seq_len(ncol(log_densities))]), "+")
  if (noise_density > 0) terms <- cbind(terms, log(pro[length(pro)]) + log(noise_density))
  top <- apply(terms, 1, max)
  top + log(rowSums(exp(terms - top)))
}

predict.zelvar_cluster <- function(object, newdata, density = FALSE, ...) {
  if (is.null(object$best)) stop("no fit succeeded in this run", call. = FALSE)
  x <- if (missing(newdata)) object$data else newdata_matrix(object, newdata)
  # The fit is on the scaled data when the run scaled them.
  if (!is.null(object$centre)) x <- sweep(sweep(x, 2, object$centre), 2, object$spread, "/")
  e <- zelvar_estep(x, object$parameters, eps = object$control$eps)
  if (e$failed) stop("the fitted parameters fail the singularity test", call. = FALSE)
  z <- e$z
  G <- object$best$G
  colnames(z) <- c(seq_len(G), if (ncol(z) > G) "noise")
  classification <- max.col(z, ties.method = "first")
  classification[classification > G] <- 0L
  out <- list(z = z, classification = classification,
              uncertainty = 1 - as.vector(apply(z, 1, max)), loglik = e$loglik)
  if (isTRUE(density)) {
    # The mixture's log density at each row, in the data's units: on scaled data less the log
    # of the scaling's Jacobian, sum_j log spread_j.
    d <- zelvar_density(x, object$parameters)
    if (d$failed) stop("the fitted parameters fail the singularity test", call. = FALSE)
    log_density <- mixture_log_density(d$z, object$parameters$pro, object$noise_density)
    if (!is.null(object$spread)) log_density <- log_density - sum(log(object$spread))
    out$density <- stats::setNames(log_density, rownames(x))
  }
  out
}

# The chosen fit's parameters in the data's units: proportions (noise last), means (p by G) and
# covariance matrices (p by p by G).
coef.zelvar_cluster <- function(object, ...) {
  if (is.null(object$best)) stop("no fit succeeded in this run", call. = FALSE)
  fit <- fit_in_data_units(object)
  G <- object$best$G
  variables <- colnames(object$data)
  list(pro = stats::setNames(object$parameters$pro,
                             c(seq_len(G), if (object$noise_density > 0) "noise")),
       mean = matrix(fit$mean, object$p, G, dimnames = list(variables, seq_len(G))),
       sigma = array(fit$sigma, c(object$p, object$p, G),
                     dimnames = list(variables, variables, seq_len(G))))
}

# The memberships of the data's rows; rows that na.exclude set aside come back as NA rows.
fitted.zelvar_cluster <- function(object, ...) {
  if (is.null(object$z)) stop("no fit succeeded in this run", call. = FALSE)
  stats::napredict(object$na.action, object$z)
}

# nsim observations drawn from the chosen mixture, in the data's units: a matrix with the
# fit's variables as columns and each draw's component in the attribute "component" (0 for
# the noise component, drawn uniformly over the box spanned by the data along their principal
# axes, the region whose volume fixes the noise density). The seed follows simulate()'s
# convention (attribute "seed").
simulate.zelvar_cluster <- function(object, nsim = 1, seed = NULL, ...) {
  if (is.null(object$best)) stop("no fit succeeded in this run", call. = FALSE)
  if (!is.numeric(nsim) || length(nsim) != 1L || !is.finite(nsim) || nsim < 1 ||
      nsim != round(nsim)) {
    stop("'nsim' must be a positive whole number", call. = FALSE)
  }
  if (!exists(".Random.seed", envir = globalenv(), inherits = FALSE)) stats::runif(1L)
  if (is.null(seed)) {
    state <- get(".Random.seed", envir = globalenv())
  } else {
    saved <- get(".Random.seed", envir = globalenv())
    on.exit(assign(".Random.seed", saved, envir = globalenv()))
    set.seed(seed)
    state <- structure(seed, kind = as.list(RNGkind()))
  }
  parameters <- coef(object)
  G <- object$best$G
  p <- object$p
  K <- length(parameters$pro)
  component <- sample.int(K, nsim, replace = TRUE, prob = parameters$pro)
  draws <- matrix(0, nsim, p, dimnames = list(NULL, colnames(object$data)))
  for (k in seq_len(G)) {
    rows <- which(component == k)
    if (!length(rows)) next
    root <- chol(parameters$sigma[, , k])
    draws[rows, ] <- matrix(stats::rnorm(length(rows) * p), ncol = p) %*% root +
      rep(parameters$mean[, k], each = length(rows))
  }
  noise <- which(component > G)
  if (length(noise)) {
    centred <- sweep(object$data, 2, colMeans(object$data))
    axes <- eigen(crossprod(centred), symmetric = TRUE)$vectors
    scores <- centred %*% axes
    low <- apply(scores, 2, min)
    high <- apply(scores, 2, max)
    box <- matrix(stats::runif(length(noise) * p), ncol = p) %*% diag(high - low, p) +
      rep(low, each = length(noise))
    draws[noise, ] <- box %*% t(axes) + rep(colMeans(object$data), each = length(noise))
    component[noise] <- 0L
  }
  structure(draws, component = as.integer(component), seed = state)
}
