# The covariance models, their parameters and the routines that serve them.

big <- .Machine$double.xmax

# The run layer's model table at p variables and G components, one row per model (E and V,
# then the multivariate models in the order of a run's table): its layout (how its covariance
# is held, which fixes the argument layout of its routines), its entry points, its free
# parameters, the fewest observations it needs and the length of each variance array.
model_table <- function(p = 2L, G = 1L, noise = FALSE) {
  .Call(C_zelvar_model_table, as.integer(p), as.integer(G), isTRUE(noise))
}

model_names <- function(univariate) {
  table <- model_table()
  table$model[table$univariate == univariate]
}

# The table's row of a model at p and G, as a list.
model_row <- function(model, p = 2L, G = 1L, noise = FALSE) {
  table <- model_table(p, G, noise)
  i <- match(model, table$model)
  if (is.na(i)) {
    stop(sprintf("unknown model '%s'; the models are %s", model,
                 paste(table$model, collapse = ", ")), call. = FALSE)
  }
  lapply(table, `[[`, i)
}

model_kind <- function(model) model_row(model)$layout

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
                 paste(model_names(FALSE), collapse = ", ")), call. = FALSE)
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
  native(paste0(family, if (model %in% model_names(TRUE)) paste0("1", tolower(model))
                        else tolower(model)))
}

# Lengths of each variance parameter of a model with G components in p dimensions, for the
# arrays the model uses.
variance_lengths <- function(model, p, G) {
  row <- model_row(model, p, G)
  lengths <- unlist(row[c("sigmasq", "scale", "shape", "orientation", "cholesky")])
  as.list(lengths[lengths > 0])
}

# Number of free parameters: G p means, G - 1 proportions (G with a noise component) and the
# covariance parameters of the model.
zelvar_npar <- function(model, p, G, noise = FALSE) {
  vapply(G, function(g) model_row(model, p, g, noise)$parameters, 0)
}

# A numeric data frame, matrix or vector as a numeric matrix (a vector becomes one column,
# keeping its names as row names); anything else is refused, naming the argument.
numeric_matrix <- function(x, name) {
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
  x
}

# The data as a double matrix without missing or infinite values.
data_matrix <- function(x, name = "x") {
  x <- numeric_matrix(x, name)
  if (!all(is.finite(x))) {
    stop(sprintf("'%s' has missing, NaN or infinite values", name), call. = FALSE)
  }
  if (nrow(x) < 1L || ncol(x) < 1L) stop(sprintf("'%s' is empty", name), call. = FALSE)
  storage.mode(x) <- "double"
  x
}
