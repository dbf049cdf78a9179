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

# The curves of the criterion that chose the best fit (BIC, or ICL for criterion = "ICL"), so
# that the circled fit is the one the curves rank.
plot_bic <- function(x, ...) {
  icl <- identical(x$criterion, "ICL")
  label <- if (icl) "ICL" else "BIC"
  bic <- if (icl) x$icl else x$bic
  models <- colnames(bic)
  colours <- grDevices::hcl.colors(length(models), "Dark 3")
  finite <- bic[is.finite(bic)]
  graphics::matplot(x$G, bic, type = "b", lty = 1, pch = seq_along(models), col = colours,
                    xlab = "number of components G", ylab = label,
                    ylim = if (length(finite)) range(finite) else c(0, 1),
                    main = paste(label, "by model and number of components"), xaxt = "n", ...)
  graphics::axis(1, at = x$G)
  if (!is.null(x$best)) {
    graphics::points(x$best$G, if (icl) x$best$icl else x$best$bic, cex = 2.5, lwd = 1.5)
  }
  graphics::legend("bottomright", legend = models, col = colours, pch = seq_along(models),
                   lty = 1, ncol = 2, bty = "n", cex = 0.8)
}

plot_classes <- function(x, dimens, uncertainty, ..., panel = FALSE) {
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
  if (panel) {
    # One panel of the matrix of pairs: no title, labels or axes of its own.
    graphics::plot(x$data[, dimens], col = colour, pch = 16, cex = size, xlab = "", ylab = "",
                   main = "", xaxt = "n", yaxt = "n", ...)
  } else {
    graphics::plot(x$data[, dimens], col = colour, pch = 16, cex = size,
                   xlab = names[dimens[1L]], ylab = names[dimens[2L]], main = main, ...)
  }
  if (!uncertainty) {
    for (k in seq_len(G)) {
      graphics::lines(ellipse_points(fit$mean[dimens, k], fit$sigma[dimens, dimens, k]),
                      col = colours[k], lwd = 2)
      graphics::points(fit$mean[dimens[1L], k], fit$mean[dimens[2L], k], pch = 3, cex = 2)
    }
  }
}

# The classification (or uncertainty) of every pair of variables in a matrix of panels, as
# pairs() lays them out: names on the diagonal, column i against row j elsewhere.
plot_pairs <- function(x, uncertainty, ...) {
  p <- x$p
  old <- graphics::par(mfrow = c(p, p), mar = rep(0.4, 4L), oma = c(3, 3, 3, 3))
  on.exit(graphics::par(old))
  names <- colnames(x$data)
  for (row in seq_len(p)) {
    for (column in seq_len(p)) {
      if (row == column) {
        graphics::plot.new()
        graphics::box()
        graphics::text(0.5, 0.5, names[row], cex = 1.2)
      } else {
        plot_classes(x, c(column, row), uncertainty, ..., panel = TRUE)
        if (row == p) graphics::axis(1)
        if (column == 1L) graphics::axis(2)
      }
    }
  }
  graphics::mtext(sprintf("%s by %s with G = %d", if (uncertainty) "Uncertainty" else
                          "Classification", x$best$model, x$best$G), outer = TRUE, line = 1)
}

# Contours of the fitted mixture's density of two variables (its Gaussian components'
# marginals, in the data's units) over the data; for one variable the density curve.
plot_density <- function(x, dimens, ...) {
  fit <- fit_in_data_units(x)
  pro <- x$parameters$pro[seq_len(x$best$G)]
  main <- sprintf("Density of %s with G = %d", x$best$model, x$best$G)
  normal <- function(points, k, dims) {
    sigma <- fit$sigma[dims, dims, k, drop = FALSE][, , 1L]
    sigma <- matrix(sigma, length(dims))
    root <- chol(sigma)
    centred <- sweep(points, 2, fit$mean[dims, k])
    w <- backsolve(root, t(centred), transpose = TRUE)
    exp(-0.5 * colSums(w^2) - sum(log(diag(root))) - length(dims) / 2 * log(2 * pi))
  }
  mixture <- function(points, dims) {
    total <- 0
    for (k in seq_along(pro)) total <- total + pro[k] * normal(points, k, dims)
    total
  }
  if (x$p == 1L) {
    grid <- seq(min(x$data), max(x$data), length.out = 400L)
    graphics::plot(grid, mixture(matrix(grid), 1L), type = "l", lwd = 2,
                   xlab = colnames(x$data)[1L], ylab = "density", main = main, ...)
    graphics::rug(x$data[, 1L])
    return(invisible())
  }
  data <- x$data[, dimens]
  widened <- function(v) range(v) + c(-0.1, 0.1) * diff(range(v))
  gx <- seq(widened(data[, 1L])[1L], widened(data[, 1L])[2L], length.out = 100L)
  gy <- seq(widened(data[, 2L])[1L], widened(data[, 2L])[2L], length.out = 100L)
  values <- matrix(mixture(as.matrix(expand.grid(gx, gy)), dimens), length(gx))
  names <- colnames(x$data)
  graphics::plot(data, pch = 16, cex = 0.6, col = "grey60", xlab = names[dimens[1L]],
                 ylab = names[dimens[2L]], main = main, xlim = range(gx), ylim = range(gy), ...)
  graphics::contour(gx, gy, values, nlevels = 12L, add = TRUE, drawlabels = FALSE, lwd = 1.2)
}

plot.zelvar_cluster <- function(x, what = c("BIC", "classification", "uncertainty"),
                                dimens = c(1L, 2L), ...) {
  # The figures by name in any letter case ("bic", "Classification"), abbreviated or not.
  choices <- c("BIC", "classification", "uncertainty", "density")
  if (!is.character(what) || !length(what) || anyNA(what)) {
    stop(sprintf("'what' must name figures out of %s", paste(choices, collapse = ", ")),
         call. = FALSE)
  }
  chosen <- pmatch(tolower(what), tolower(choices), duplicates.ok = TRUE)
  if (anyNA(chosen)) {
    stop(sprintf("'what': no figure %s (choose from %s)", paste(sQuote(what[is.na(chosen)],
         FALSE), collapse = ", "), paste(choices, collapse = ", ")), call. = FALSE)
  }
  what <- unique(choices[chosen])
  # Every pair of variables when there are more than two and none were chosen.
  pairs <- x$p > 2L && missing(dimens)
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
           classification = if (pairs) plot_pairs(x, FALSE, ...)
                            else plot_classes(x, dimens, FALSE, ...),
           uncertainty = if (pairs) plot_pairs(x, TRUE, ...)
                         else plot_classes(x, dimens, TRUE, ...),
           density = plot_density(x, dimens, ...))
  }
  invisible(x)
}
