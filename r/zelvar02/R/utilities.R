# Single-Gaussian fits and the covariance and data utilities.

# One Gaussian fitted by maximum likelihood: X (univariate), XII (spherical), XXI (diagonal)
# or XXX (unconstrained). The parameters come back in the form of the matching one-component
# mixture model (E, EII, EEI, EEE), so the other wrappers take them as they are.
zelvar_mvn <- function(x, model = if (NCOL(x) == 1L) "X" else "XXX") {
  x <- data_matrix(x)
  n <- nrow(x)
  p <- ncol(x)
  model <- match.arg(model, c("X", "XII", "XXI", "XXX"))
  if ((model == "X") != (p == 1L)) {
    stop(if (p == 1L) "one-variable data take model X"
         else "model X is univariate; use XII, XXI or XXX", call. = FALSE)
  }
  r <- switch(model,
    X = .Fortran(native("mvn1d"), x = x, n = n, mu = 0, sigsq = 0, loglik = 0),
    XII = .Fortran(native("mvnxii"), x = x, n = n, p = p, mu = double(p), sigsq = 0,
                   loglik = 0),
    XXI = .Fortran(native("mvnxxi"), x = x, n = n, p = p, mu = double(p), scale = 0,
                   shape = double(p), loglik = 0),
    XXX = .Fortran(native("mvnxxx"), x = x, n = n, p = p, mu = double(p),
                   chol = double(p * p), loglik = 0))
  as_model <- c(X = "E", XII = "EII", XXI = "EEI", XXX = "EEE")[[model]]
  r$pro <- 1
  parameters <- make_parameters(as_model, p, 1L, r)
  list(model = model, parameters = parameters,
       loglik = if (r$loglik == big) NA_real_ else r$loglik)
}

# The covariance matrices of a mixture's components, p by p by G, rebuilt from the model's
# parameterization (orientation models through shapeo_, Cholesky factors through unchol_).
zelvar_covariances <- function(parameters) {
  if (!is.list(parameters) || is.null(parameters$mean)) {
    stop("'parameters' must be the parameters of a mixture", call. = FALSE)
  }
  p <- NROW(parameters$mean)
  par <- check_parameters(parameters, p)
  G <- par$G
  sigma <- array(0, c(p, p, G))
  for (k in seq_len(if (par$kind == "orientation") 0L else G)) {
    sigma[, , k] <- switch(par$kind,
      univariate = , spherical = diag(rep(par$sigmasq, length.out = G)[k], p),
      diagonal = {
        scale <- rep(par$scale, length.out = G)[k]
        shape <- matrix(par$shape, p, length(par$shape) / p)
        diag(scale * shape[, min(k, ncol(shape))], p)
      },
      cholesky = {
        slice <- if (par$model == "EEE") 1L else k
        factor <- matrix(par$cholesky[(slice - 1L) * p * p + seq_len(p * p)], p)
        r <- .Fortran(native("unchol"), upper = 1L, chol = factor, ldchol = p, p = p,
                      info = 0L)
        if (r$info != 0L) stop("unchol_ reported status ", r$info, call. = FALSE)
        matrix(r$chol, p)
      })
  }
  if (par$kind == "orientation") {
    r <- .Fortran(native("shapeo"), transpose = 1L, shape = par$shape, orient = par$orientation,
                  p = p, G = G, work = double(p * p), info = 0L)
    if (r$info != 0L) stop("shapeo_ reported status ", r$info, call. = FALSE)
    sigma[] <- r$orient
    scale <- rep(par$scale, length.out = G)
    for (k in seq_len(G)) sigma[, , k] <- scale[k] * sigma[, , k]
  }
  sigma
}

# The volume of the box spanned by the centred data along their principal axes (zelvol_): its
# reciprocal is the density of a uniform noise component over the data.
zelvar_hypervolume <- function(x) {
  x <- data_matrix(x)
  n <- nrow(x)
  p <- ncol(x)
  # The routine's own workspace query reports what its LAPACK eigensolvers need.
  fn <- native("zelvol")
  q <- .Fortran(fn, x = x, n = n, p = p, extent = double(p), evec = double(p * p),
                scatter = double(p * p), work = double(1L), lwork = -1L, iwork = integer(1L),
                liwork = -1L, info = 0L)
  lwork <- max(q$lwork, n)
  liwork <- max(q$liwork, 6L * p)
  r <- .Fortran(fn, x = x, n = n, p = p, extent = double(p), evec = double(p * p),
                scatter = double(p * p), work = double(lwork), lwork = lwork,
                iwork = integer(liwork), liwork = liwork, info = 0L)
  if (r$info != 0L) stop("the eigen-decomposition in zelvol_ failed (info ", r$info, ")",
                         call. = FALSE)
  structure(prod(r$extent), extents = r$extent)
}

# Data as users pass them to a run: a numeric data frame, matrix or vector, not empty, with
# missing values (NA, NaN) handled by na.action as R's modelling functions handle them, and
# infinite values refused. The rows dropped are in the attribute "na.action".
run_data <- function(x, name = "x", na.action = getOption("na.action")) {
  rows <- if (is.data.frame(x) || !is.null(dim(x))) NROW(x) else length(x)
  columns <- if (is.data.frame(x) || !is.null(dim(x))) NCOL(x) else 1L
  if (rows == 0L || columns == 0L) {
    stop(sprintf("'%s' is empty: %d row%s and %d column%s", name, rows,
                 if (rows == 1L) "" else "s", columns, if (columns == 1L) "" else "s"),
         call. = FALSE)
  }
  x <- numeric_matrix(x, name)
  where <- function(bad) {
    labels <- if (is.null(rownames(x))) as.character(bad) else rownames(x)[bad]
    paste0(if (length(bad) == 1L) "row " else "rows ",
           paste(labels[seq_len(min(6L, length(labels)))], collapse = ", "),
           if (length(bad) > 6L) ", ..." else "")
  }
  infinite <- which(rowSums(is.infinite(x)) > 0)
  if (length(infinite)) {
    stop(sprintf("'%s' has infinite values in %d of its %d rows (%s)", name, length(infinite),
                 nrow(x), where(infinite)), call. = FALSE)
  }
  omitted <- NULL
  missing <- which(rowSums(is.na(x)) > 0)
  if (length(missing)) {
    action <- if (is.null(na.action)) stats::na.fail else match.fun(na.action)
    kept <- tryCatch(action(x), error = function(e) NULL)
    if (is.null(kept) || anyNA(kept) || NROW(kept) == 0L) {
      stop(sprintf("'%s' has missing values in %d of its %d rows (%s)%s", name, length(missing),
                   nrow(x), where(missing),
                   if (is.null(kept)) "; na.action = na.omit drops them"
                   else if (NROW(kept) == 0L) "; no complete row is left"
                   else "; na.action keeps them, and a fit cannot take them"), call. = FALSE)
    }
    omitted <- attr(kept, "na.action")
    x <- kept
    attr(x, "na.action") <- NULL
  }
  storage.mode(x) <- "double"
  attr(x, "na.action") <- omitted
  x
}

# R's own interrupt condition, for a call that stopped on Ctrl-C after freeing what it held: the
# handlers of tryCatch(interrupt = ) and withCallingHandlers see it, and without one evaluation
# returns to the top level, as after any Ctrl-C.
signal_interrupt <- function() {
  signalCondition(structure(list(), class = c("interrupt", "condition")))
  invokeRestart("abort")
}
