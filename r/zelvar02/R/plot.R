# Figures of a clustering run, in base graphics: BIC curves, the classification with each
# component's ellipse, and the uncertainty of every observation.

class_colours <- function(G) {
  colours <- grDevices::palette.colors(max(G, 1L) + 1L, "Okabe-Ito")[-1L]
  if (length(colours) < G) colours <- grDevices::hcl.colors(G, "Dark 3")
  unname(colours[seq_len(G)])
}

# The best fit's means and covariances in the units of the data (undoing the run's scaling).
fit_in_data_units <- function(x) {
  mean <- x$parameters$mean
  sigma <- x$parameters$sigma
  if (!is.null(x$centre)) {
    mean <- mean * x$spread + x$centre
    for (k in seq_len(dim(sigma)[3L])) sigma[, , k] <- sigma[, , k] * outer(x$spread, x$spread)
  }
  list(mean = mean, sigma = sigma)
}

# The contour holding `level` of a bivariate Gaussian's mass: the image of a circle of radius
# sqrt(qchisq(level, 2)) under a square root of the covariance.
ellipse_points <- function(centre, sigma, level = 0.95, points = 100L) {
  angle <- seq(0, 2 * pi, length.out = points)
  root <- t(chol(sigma + diag(1e-300, 2L)))
  radius <- sqrt(stats::qchisq(level, 2))
  t(centre + radius * root %*% rbind(cos(angle), sin(angle)))
}

plot_bic <- function(x, ...) {
  bic <- x$bic
  models <- colnames(bic)
  colours <- grDevices::hcl.colors(length(models), "Dark 3")
  finite <- bic[is.finite(bic)]
  graphics::matplot(x$G, bic, type = "b", lty = 1, pch = seq_along(models), col = colours,
                    xlab = "number of components G", ylab = "BIC",
                    ylim = if (length(finite)) range(finite) else c(0, 1),
                    main = "BIC by model and number of components", xaxt = "n", ...)
  graphics::axis(1, at = x$G)
  if (!is.null(x$best)) {
    graphics::points(x$best$G, x$best$bic, cex = 2.5, lwd = 1.5)
  }
  graphics::legend("bottomright", legend = models, col = colours, pch = seq_along(models),
                   lty = 1, ncol = 2, bty = "n", cex = 0.8)
}

plot_classes <- function(x, dimens, uncertainty, ...) {
  G <- x$best$G
  colours <- c(class_colours(G), "grey60")
  cls <- x$classification
  colour <- colours[ifelse(cls == 0L, G + 1L, cls)]
  size <- if (uncertainty) 0.3 + 2.7 * x$uncertainty / max(x$uncertainty, 1e-12) else 0.8
  main <- if (uncertainty) {
    sprintf("Uncertainty, %s with G = %d", x$best$model, G)
  } else {
    sprintf("Classification by %s with G = %d", x$best$model, G)
  }
  fit <- fit_in_data_units(x)
  if (x$p == 1L) {
    v <- x$data[, 1L]
    if (uncertainty) {
      graphics::plot(v, x$uncertainty, col = colour, pch = 16, xlab = colnames(x$data)[1L],
                     ylab = "uncertainty", main = main, ...)
    } else {
      graphics::plot(v, ifelse(cls == 0L, 0, cls), col = colour, pch = 16,
                     xlab = colnames(x$data)[1L], ylab = "component", yaxt = "n",
                     main = main, ...)
      graphics::axis(2, at = seq_len(G))
      # Each component's mean and the band of two standard deviations around it.
      for (k in seq_len(G)) {
        s <- sqrt(fit$sigma[1L, 1L, k])
        graphics::segments(fit$mean[1L, k] - 2 * s, k, fit$mean[1L, k] + 2 * s, k,
                           col = colours[k], lwd = 2)
        graphics::points(fit$mean[1L, k], k, pch = 3, cex = 2)
      }
    }
    return(invisible())
  }
  names <- colnames(x$data)
  graphics::plot(x$data[, dimens], col = colour, pch = 16, cex = size,
                 xlab = names[dimens[1L]], ylab = names[dimens[2L]], main = main, ...)
  if (!uncertainty) {
    for (k in seq_len(G)) {
      graphics::lines(ellipse_points(fit$mean[dimens, k], fit$sigma[dimens, dimens, k]),
                      col = colours[k], lwd = 2)
      graphics::points(fit$mean[dimens[1L], k], fit$mean[dimens[2L], k], pch = 3, cex = 2)
    }
  }
}

plot.zelvar_cluster <- function(x, what = c("BIC", "classification", "uncertainty"),
                                dimens = c(1L, 2L), ...) {
  what <- match.arg(what, several.ok = TRUE)
  if (x$p >= 2L && (length(dimens) != 2L || !all(dimens %in% seq_len(x$p)) ||
                    dimens[1L] == dimens[2L])) {
    stop(sprintf("'dimens' must name two different variables out of %d", x$p), call. = FALSE)
  }
  if (is.null(x$best) && any(what != "BIC")) {
    stop("no fit succeeded: only the BIC plot can be drawn", call. = FALSE)
  }
  if (length(what) > 1L && grDevices::dev.interactive()) {
    old <- grDevices::devAskNewPage(TRUE)
    on.exit(grDevices::devAskNewPage(old))
  }
  for (figure in what) {
    switch(figure,
           BIC = plot_bic(x, ...),
           classification = plot_classes(x, dimens, FALSE, ...),
           uncertainty = plot_classes(x, dimens, TRUE, ...))
  }
  invisible(x)
}
