# The covariance models, their parameters and the routines that serve them.

big <- .Machine$double.xmax

univariate_models <- c("E", "V")
multivariate_models <- c("EII", "VII", "EEI", "VEI", "EVI", "VVI", "EEE", "EEV", "VEV", "VVV")

# How a model's covariance is held, which fixes the argument layout of its routines.
model_kind <- function(model) {
  switch(model,
         E = , V = "univariate",
         EII = , VII = "spherical",
         EEI = , VVI = , EVI = , VEI = "diagonal",
         EEE = , VVV = "cholesky",
         EEV = , VEV = "orientation",
         stop(sprintf("unknown model '%s'; the models are %s", model,
                      paste(c(univariate_models, multivariate_models), collapse = ", ")),
              call. = FALSE))
}

check_model <- function(model, p) {
  if (!is.character(model) || length(model) != 1L || is.na(model)) {
    stop("'model' must be one model name", call. = FALSE)
  }
  kind <- model_kind(model)
  if (p == 1L && kind != "univariate") {
    stop(sprintf("model %s is multivariate; one-variable data take E or V", model),
         call. = FALSE)
  }
  if (p > 1L && kind == "univariate") {
    stop(sprintf("model %s is univariate; %d-variable data take %s", model, p,
                 paste(multivariate_models, collapse = ", ")), call. = FALSE)
  }
  kind
}

# The registered routine of that name (without the trailing underscore), e.g. C_esvvv.
native <- function(name) {
  symbol <- get0(paste0("C_", name), envir = topenv(), inherits = FALSE)
  if (is.null(symbol)) {
    stop(sprintf("this build of zelvar02 has no entry point %s_", name), call. = FALSE)
  }
  symbol
}

has_routine <- function(name) {
  !is.null(get0(paste0("C_", name), envir = topenv(), inherits = FALSE))
}

# The routine of a family for a model, e.g. routine("es", "VVV") is C_esvvv, routine("me", "E")
# is C_me1e.
routine <- function(family, model) {
  native(paste0(family, if (model %in% univariate_models) paste0("1", tolower(model))
                        else tolower(model)))
}

# Lengths of each variance parameter of a model with G components in p dimensions.
variance_lengths <- function(model, p, G) {
  pp <- p * p
  switch(model,
         E = , EII = list(sigmasq = 1L),
         V = , VII = list(sigmasq = G),
         EEI = list(scale = 1L, shape = p),
         VVI = list(scale = G, shape = p * G),
         EVI = list(scale = 1L, shape = p * G),
         VEI = list(scale = G, shape = p),
         EEE = list(cholesky = pp),
         VVV = list(cholesky = pp * G),
         EEV = list(scale = 1L, shape = p, orientation = pp * G),
         VEV = list(scale = G, shape = p, orientation = pp * G))
}

# Number of free parameters: G p means, G - 1 proportions (G with a noise component) and the
# covariance parameters of the model.
zelvar_npar <- function(model, p, G, noise = FALSE) {
  model_kind(model)
  covariance <- switch(model,
                       E = 1, V = G, EII = 1, VII = G, EEI = p, VEI = G + p - 1,
                       EVI = 1 + G * (p - 1), VVI = G * p, EEE = p * (p + 1) / 2,
                       EEV = 1 + (p - 1) + G * p * (p - 1) / 2,
                       VEV = G + (p - 1) + G * p * (p - 1) / 2,
                       VVV = G * p * (p + 1) / 2)
  G * p + (if (noise) G else G - 1) + covariance
}

# The data as a double matrix without missing or infinite values.
data_matrix <- function(x, name = "x") {
  if (is.data.frame(x)) {
    numeric <- vapply(x, is.numeric, TRUE)
    if (!all(numeric)) {
      stop(sprintf("'%s' has non-numeric columns: %s", name,
                   paste(names(x)[!numeric], collapse = ", ")), call. = FALSE)
    }
    x <- as.matrix(x)
  }
  if (is.null(dim(x))) x <- matrix(x, ncol = 1L, dimnames = list(names(x), NULL))
  if (!is.numeric(x) || length(dim(x)) != 2L) {
    stop(sprintf("'%s' must be a numeric matrix, data frame or vector", name), call. = FALSE)
  }
  if (!all(is.finite(x))) {
    stop(sprintf("'%s' has missing, NaN or infinite values", name), call. = FALSE)
  }
  if (nrow(x) < 1L || ncol(x) < 1L) stop(sprintf("'%s' is empty", name), call. = FALSE)
  storage.mode(x) <- "double"
  x
}
