# The R conventions of a clustering run: predict by variable name and with the mixture density,
# coef, fitted, simulate, plot by any letter case, missing values by na.action, BIC's sign, the
# package's help page and citation.
library(zelvar02)

near <- function(a, b, tol) isTRUE(all(abs(a - b) <= tol))
message_of <- function(expr) tryCatch({ expr; "" }, error = conditionMessage)
quietly <- function(expr) withCallingHandlers(expr, warning = function(w)
  stop("unexpected warning: ", conditionMessage(w)))

fit <- zelvar_cluster(faithful, G = 1:3, threads = 2L)
own <- predict(fit)

# predict matches variables by name: swapped columns, an extra column, a matrix with names.
swapped <- faithful[, c("waiting", "eruptions")]
stopifnot(identical(predict(fit, swapped)$classification, own$classification),
          identical(predict(fit, cbind(extra = 1, swapped))$classification,
                    own$classification),
          identical(predict(fit, as.matrix(swapped))$classification, own$classification))
# Names missing from the new data are an error that says which; an unnamed matrix of the
# fit's width goes by position, of another width is an error.
stopifnot(grepl("lacks the variable 'waiting'", message_of(predict(fit, faithful["eruptions"]))),
          identical(predict(fit, unname(as.matrix(faithful)))$classification,
                    own$classification),
          grepl("must have the fit's 2 columns", message_of(predict(fit, matrix(1, 3, 3)))))

# The mixture's log density, against sum_k pro_k N(x; mu_k, Sigma_k) written out in base R,
# in the data's units also when the run scaled the data.
log_density <- function(x, coefficients) {
  x <- as.matrix(x)
  total <- 0
  for (k in seq_along(coefficients$pro)) {
    sigma <- coefficients$sigma[, , k]
    centred <- sweep(x, 2, coefficients$mean[, k])
    quadratic <- rowSums((centred %*% solve(sigma)) * centred)
    total <- total + coefficients$pro[k] *
      exp(-0.5 * quadratic) / sqrt(det(2 * pi * sigma))
  }
  log(total)
}
scaled <- zelvar_cluster(faithful, G = 2:3, models = "VVV", scale = TRUE, threads = 2L)
for (run in list(fit, scaled)) {
  d <- predict(run, faithful, density = TRUE)$density
  stopifnot(length(d) == nrow(faithful),
            near(d, log_density(faithful, coef(run)), 1e-9))
}
stopifnot(is.null(predict(fit)$density))

# coef in the data's units: at convergence each mean is the membership-weighted mean of the
# data (checked loosely: the run stops at a relative change of 1e-5).
for (run in list(fit, scaled)) {
  co <- coef(run)
  weighted <- t(as.matrix(faithful)) %*% run$z %*% diag(1 / colSums(run$z))
  stopifnot(near(sum(co$pro), 1, 1e-12), identical(dimnames(co$mean)[[1]], names(faithful)),
            near(co$mean, weighted, 1e-3 * max(abs(weighted))),
            identical(dim(co$sigma), c(2L, 2L, run$best$G)))
}

# fitted: the memberships; with na.exclude the rows set aside come back as NA rows.
stopifnot(identical(fitted(fit), fit$z))
holes <- faithful
holes[c(3, 10), "eruptions"] <- NA
excluded <- zelvar_cluster(holes, G = 2, models = "VVV", threads = 2L, na.action = na.exclude)
memberships <- fitted(excluded)
stopifnot(excluded$n == 270L, nrow(memberships) == 272L,
          all(is.na(memberships[c(3, 10), ])), !anyNA(memberships[-c(3, 10), ]))

# Missing values follow na.action, by default getOption("na.action"); the error names how
# many rows and which.
old <- options(na.action = "na.fail")
stopifnot(identical(message_of(zelvar_cluster(holes, G = 2)),
                    paste("'x' has missing values in 2 of its 272 rows (rows 3, 10);",
                          "na.action = na.omit drops them")))
options(na.action = "na.omit")
omitted <- zelvar_cluster(holes, G = 2, models = "VVV", threads = 2L)
stopifnot(omitted$n == 270L, identical(as.integer(omitted$na.action), c(3L, 10L)),
          identical(zelvar_hc(holes, "EII")$labels, rownames(faithful)[-c(3, 10)]))
options(old)
# Empty data are reported as empty.
stopifnot(identical(message_of(zelvar_cluster(faithful[0, ])),
                    "'x' is empty: 0 rows and 2 columns"),
          identical(message_of(zelvar_cluster(data.frame())),
                    "'x' is empty: 0 rows and 0 columns"),
          identical(message_of(zelvar_hc(numeric())), "'x' is empty: 0 rows and 1 column"))

# simulate: reproducible by seed without touching the session's stream; the draws follow the
# mixture (component shares within 4 standard errors of the proportions, component means
# within 4 standard errors of the fitted means).
set.seed(3)
before <- .Random.seed
draws <- simulate(fit, nsim = 20000, seed = 11)
stopifnot(identical(.Random.seed, before), identical(draws, simulate(fit, 20000, seed = 11)),
          identical(dim(draws), c(20000L, 2L)), identical(colnames(draws), names(faithful)))
component <- attr(draws, "component")
co <- coef(fit)
for (k in seq_along(co$pro)) {
  share <- mean(component == k)
  rows <- draws[component == k, , drop = FALSE]
  se <- sqrt(diag(co$sigma[, , k]) / nrow(rows))
  stopifnot(abs(share - co$pro[k]) < 4 * sqrt(co$pro[k] * (1 - co$pro[k]) / 20000),
            all(abs(colMeans(rows) - co$mean[, k]) < 4 * se))
}
noisy <- zelvar_cluster(faithful, G = 2, models = "VVV", noise = TRUE, threads = 2L)
noise_draws <- simulate(noisy, 5000, seed = 2)
inside <- noise_draws[attr(noise_draws, "component") == 0L, , drop = FALSE]
stopifnot(nrow(inside) > 0L, all(inside[, 1] > 0 & inside[, 1] < 7),
          all(inside[, 2] > 20 & inside[, 2] < 120))

# plot: figures by name in any letter case; all pairs for more than two variables, one panel
# when two are chosen; an unknown figure is an error naming it.
panels <- 0L
setHook("plot.new", function() panels <<- panels + 1L)
grDevices::pdf(NULL)
iris_fit <- zelvar_cluster(iris[, 1:4], G = 2:3, models = c("VVV", "EEE"), threads = 2L)
for (what in list("classification", "Uncertainty")) {
  panels <- 0L
  plot(iris_fit, what = what)
  stopifnot(panels == 16L)
}
panels <- 0L
plot(iris_fit, what = "CLASS", dimens = c(3, 4))
stopifnot(panels == 1L)
panels <- 0L
plot(fit, what = c("bic", "density"))
plot(zelvar_cluster(faithful$waiting, G = 1:2, threads = 2L), what = "Density")
stopifnot(panels == 3L)
grDevices::dev.off()
setHook("plot.new", NULL, "replace")
stopifnot(grepl("no figure 'contours'", message_of(plot(fit, what = "contours"))))

# zelvar_hc takes model names in either case.
stopifnot(identical(zelvar_hc(faithful, "vvv")$merge, zelvar_hc(faithful, "VVV")$merge),
          identical(zelvar_hc(faithful$waiting, "e")$merge,
                    zelvar_hc(faithful$waiting, "E")$merge))

# BIC() keeps R's sign (lower is better) and the printed table says which convention it uses.
stopifnot(near(BIC(fit), -fit$best$bic, 1e-9 * abs(fit$best$bic)),
          near(BIC(fit), -2 * fit$best$loglik + attr(logLik(fit), "df") * log(272), 1e-8))
printed <- capture.output(print(fit))
stopifnot(any(grepl("higher is better", printed)), any(grepl("BIC\\(\\).*lower is better",
                                                             printed)),
          any(grepl(sprintf("BIC %.4f (2 loglik - npar log n", fit$best$bic),
                    capture.output(summary(fit)), fixed = TRUE)))

# The printed table is the criterion that chose: "*" on the chosen fit, "~" on the degenerate
# ones (the default run on Old Faithful has some), each cell the table's own value.
cell <- function(values, g, model) sprintf("%.2f", values[as.character(g), model])
full <- zelvar_cluster(faithful, threads = 2L)
by_icl <- zelvar_cluster(faithful, criterion = "ICL", threads = 2L)
degenerate <- which(full$degenerate & !is.na(full$bic), arr.ind = TRUE)
stopifnot(nrow(degenerate) > 0L, by_icl$best$model != full$best$model ||
          by_icl$best$G != full$best$G)
for (run in list(full, by_icl)) {
  values <- if (run$criterion == "ICL") run$icl else run$bic
  printed <- paste(capture.output(print(run)), collapse = "\n")
  stopifnot(grepl(paste0(cell(values, run$best$G, run$best$model), "*"), printed, fixed = TRUE),
            grepl(paste0(run$criterion, " = "), printed, fixed = TRUE))
  for (r in seq_len(nrow(degenerate))) {
    g <- rownames(values)[degenerate[r, 1]]
    stopifnot(grepl(paste0(cell(values, g, colnames(values)[degenerate[r, 2]]), "~"), printed,
                    fixed = TRUE))
  }
}
# The BIC figure of an ICL run draws the ICL curves (its y range is theirs, which on Old
# Faithful ends below the largest BIC).
grDevices::pdf(NULL)
for (run in list(full, by_icl)) {
  values <- if (run$criterion == "ICL") run$icl else run$bic
  plot(run, what = "BIC")
  drawn <- range(values[is.finite(values)])
  stopifnot(near(graphics::par("usr")[3:4], drawn + c(-0.04, 0.04) * diff(drawn), 1e-9))
}
invisible(grDevices::dev.off())

# The summary prints no digit it does not have: each number of the means and covariances agrees
# with the estimate to half a unit in its last printed place.
printed <- capture.output(summary(full))
block <- printed[seq(which(printed == "Means:") + 2L, which(printed == "Covariances:") - 2L)]
shown <- t(sapply(strsplit(trimws(block), " +"), function(f) f[-1]))
true_means <- full$parameters$mean
for (i in seq_len(nrow(shown))) for (k in seq_len(ncol(shown))) {
  places <- nchar(sub("^[^.]*\\.?", "", shown[i, k]))
  stopifnot(abs(as.numeric(shown[i, k]) - true_means[i, k]) <= 0.5 * 10^-places * (1 + 1e-9))
}

# A warning's advice names R's argument, not the program's option, and following it works.
advice <- character()
close <- withCallingHandlers(zelvar_cluster(iris[, 1:4], G = 2, models = "VEV"),
                             warning = function(w) {
                               advice <<- c(advice, conditionMessage(w))
                               invokeRestart("muffleWarning")
                             })
stopifnot(any(grepl("close to degenerate", advice)), !any(grepl("--", advice, fixed = TRUE)),
          any(grepl("prior = zelvar_prior()", advice, fixed = TRUE)))
quietly(zelvar_cluster(iris[, 1:4], G = 2, models = "VEV", prior = zelvar_prior()))

# The package's help page and citation.
stopifnot(length(utils::help("zelvar02", package = "zelvar02")) == 1L)
quietly(utils::citation("zelvar02"))
