# zelvar_cluster: the run layer's clustering run from R, against the library's own steps called
# here: the starting partitions are the cuts of zelvar_hc's tree, every fit is the ME fit from
# that cut, BIC is 2 loglik - npar log n with the parameter counts of the models, and predict
# reproduces the chosen fit's memberships.
library(zelvar02)

near <- function(a, b, tolerance) isTRUE(all(abs(a - b) <= tolerance))
indicators <- function(labels) outer(labels, sort(unique(labels)), "==") * 1

x <- as.matrix(faithful)
n <- nrow(x)
fit <- zelvar_cluster(faithful, threads = 2L)
stopifnot(inherits(fit, "zelvar_cluster"), identical(fit$G, 1:9),
          identical(dim(zelvar_bic(fit)), c(9L, length(fit$models))))

# The starting partitions: cutree of the same agglomeration, and the run layer's own cuts.
tree <- zelvar_hc(x, fit$hc)
cuts <- .Call(zelvar02:::C_zelvar_run_partitions, x, fit$hc, 1:9, c(1, 1))
stopifnot(identical(unname(cutree(tree, 1:9)), cuts))

# Every agglomeration, for one and for two variables: the run layer's cuts are cutree's (for one
# variable EII and EEE run hc1e_, VII and VVV hc1v_).
univariate_model <- c(EII = "E", VII = "V", EEE = "E", VVV = "V")
for (hc in names(univariate_model)) {
  for (data in list(x, x[, 1, drop = FALSE])) {
    model <- if (ncol(data) == 1L) univariate_model[[hc]] else hc
    run_cuts <- .Call(zelvar02:::C_zelvar_run_partitions, data, hc, 1:12, c(1, 1))
    stopifnot(identical(unname(cutree(zelvar_hc(data, model), 1:12)), run_cuts))
  }
}

# Every fit: BIC from its log-likelihood and the model's parameter count; the log-likelihood is
# that of the ME fit from the cut of the start it kept (the hierarchy's or Ward's), run here
# step by step, and never below that of the ME fit from the hierarchy's cut.
ward_cuts <- unname(cutree(zelvar_hc(x, "EII"), 1:9))
usable <- !is.na(fit$bic)
stopifnot(sum(usable) > 0)
for (model in fit$models) {
  for (G in fit$G) {
    g <- as.character(G)
    npar <- zelvar_npar(model, 2, G)
    stopifnot(fit$npar[g, model] == npar)
    if (!usable[g, model]) {
      stopifnot(nzchar(fit$reason[g, model]))
      next
    }
    stopifnot(near(fit$bic[g, model], 2 * fit$loglik[g, model] - npar * log(n),
                   1e-9 * abs(fit$bic[g, model])))
    me <- zelvar_me(x, model, indicators(cuts[, G]), control = fit$control)
    start <- fit$start[g, model]
    if (start != "kmeans") {
      own <- if (start == "ward") zelvar_me(x, model, indicators(ward_cuts[, G]),
                                            control = fit$control) else me
      stopifnot(near(own$loglik, fit$loglik[g, model], 1e-10 * abs(own$loglik)),
                near(own$parameters$mean, zelvar_parameters(fit, model, G)$mean, 1e-10))
    }
    if (!me$failed) stopifnot(fit$loglik[g, model] >= me$loglik - 1e-10 * abs(me$loglik))
  }
}
# The chosen fit: the largest BIC among the fits that are not degenerate; its ICL from its
# memberships.
eligible <- fit$bic
eligible[fit$degenerate] <- NA
best <- which(eligible == max(eligible, na.rm = TRUE), arr.ind = TRUE)
stopifnot(identical(fit$best$model, fit$models[best[1, 2]]), fit$best$G == fit$G[best[1, 1]])

# The chosen fit on its own data: predict's E-step gives back its memberships, classification
# and uncertainty; its covariances are those of its parameters.
parameters <- zelvar_parameters(fit)
prediction <- predict(fit)
stopifnot(near(prediction$z, zelvar_memberships(fit), 1e-12),
          identical(prediction$classification, fit$classification),
          near(prediction$uncertainty, fit$uncertainty, 1e-12),
          near(prediction$loglik, fit$best$loglik, 1e-9 * abs(fit$best$loglik)),
          near(parameters$sigma, zelvar_covariances(parameters), 1e-12),
          near(rowSums(fit$z), 1, 1e-12),
          as.numeric(logLik(fit)) == fit$best$loglik, nobs(fit) == n,
          near(zelvar_icl(fit)[as.character(fit$best$G), fit$best$model],
               fit$best$bic + 2 * sum(log(apply(fit$z, 1, max))), 1e-9 * abs(fit$best$bic)))
new <- data.frame(eruptions = c(2, 4.5), waiting = c(55, 80))
stopifnot(identical(predict(fit, new)$classification,
                    fit$classification[c(which.min(abs(x[, 1] - 2) + abs(x[, 2] - 55)),
                                         which.min(abs(x[, 1] - 4.5) + abs(x[, 2] - 80)))]))

# The result does not depend on the number of threads.
serial <- zelvar_cluster(faithful, threads = 1L)
stopifnot(identical(serial$bic, fit$bic), identical(serial$z, fit$z))

# Printing and drawing.
printed <- capture.output(print(fit))
stopifnot(any(grepl(sprintf("Best: %s with G = %d", fit$best$model, fit$best$G), printed)))
printed <- capture.output(print(summary(fit)))
stopifnot(any(grepl("Mixing proportions", printed)))
grDevices::pdf(NULL)
plot(fit)
plot(fit, what = "classification", dimens = c(2, 1))
invisible(grDevices::dev.off())

# A noise component: its density is the reciprocal of the data's hypervolume, its memberships
# the last column.
noisy <- zelvar_cluster(faithful, G = 1:3, models = c("EII", "VVV"), noise = TRUE,
                        threads = 2L)
stopifnot(near(noisy$noise_density, 1 / zelvar_hypervolume(faithful),
               1e-12 * noisy$noise_density),
          ncol(noisy$z) == noisy$best$G + 1L, colnames(noisy$z)[ncol(noisy$z)] == "noise",
          near(predict(noisy)$z, noisy$z, 1e-12))

# One variable, scaled data, and a subsampled agglomeration.
univariate <- zelvar_cluster(faithful$eruptions, G = 1:4, threads = 2L)
stopifnot(identical(univariate$models, c("E", "V")),
          near(predict(univariate)$z, univariate$z, 1e-12))
scaled <- zelvar_cluster(faithful, G = 2:3, models = "VVV", scale = TRUE, threads = 2L)
stopifnot(near(scaled$centre, colMeans(x), 1e-12), near(scaled$spread, apply(x, 2, sd), 1e-12),
          near(predict(scaled)$z, scaled$z, 1e-12))
set.seed(7)
large <- rbind(matrix(rnorm(3000, 0, 1), ncol = 2), matrix(rnorm(3000, 6, 1), ncol = 2))
sampled <- zelvar_cluster(large, G = 1:3, models = c("EII", "VVV"), hc_sample = 400,
                          threads = 2L)
stopifnot(length(sampled$hc_subset) == 400L, sampled$best$G == 2L,
          !is.unsorted(sampled$hc_subset))

# Bad arguments are R errors.
tools::assertError(zelvar_cluster(faithful, G = 0))
tools::assertError(zelvar_cluster(faithful, models = "E"))
tools::assertError(zelvar_cluster(faithful, models = "XYZ"))
tools::assertError(zelvar_cluster(faithful, hc = "VEV"))
tools::assertError(zelvar_cluster(c(1, NA, 3), na.action = na.fail))
tools::assertError(zelvar_cluster(c(1, Inf, 3)))
tools::assertError(zelvar_cluster(faithful, noise_start = 1))
tools::assertError(predict(fit, faithful[, 1, drop = FALSE]))

# G beyond R's integers is refused in words, not as a coerced NA.
for (G in list(2^31, -2^31, c(1, 2^40))) {
  message <- tryCatch(zelvar_cluster(faithful, G = G), error = conditionMessage,
                      warning = function(w) paste("warning:", conditionMessage(w)))
  stopifnot(identical(message, "'G' must be whole numbers from 1 to 2^31 - 1"))
}

# Under the conjugate prior: the defaults from the data (column means, nu = p + 2, the sample
# covariance for G = 1), every fit on faithful usable, the same table as the program's, and
# the prior's errors.
posterior <- zelvar_cluster(faithful, G = 1:12, prior = zelvar_prior(), threads = 2L)
stopifnot(!is.null(posterior$prior), posterior$prior$dof == 4, posterior$prior$shrinkage == 0.01,
          near(posterior$prior$mean, colMeans(x), 1e-12 * max(abs(colMeans(x)))),
          near(posterior$prior$scale, cov(x), 1e-10 * max(abs(cov(x)))),
          isTRUE(posterior$prior$scale_divided_by_G), all(!is.na(posterior$bic)))
stopifnot(is.null(fit$prior))
given <- zelvar_cluster(faithful, G = 1:3, models = c("VVV", "EII"), threads = 2L,
                        prior = zelvar_prior(0.5, dof = 6, scale = diag(c(0.2, 30)),
                                             mean = c(3, 70)))
stopifnot(near(given$prior$scale, diag(c(0.2, 30)), 0), !isTRUE(given$prior$scale_divided_by_G),
          given$prior$dof == 6, all(!is.na(given$bic)))
prior_error <- function(expr) tryCatch({ expr; "" }, error = conditionMessage)
stopifnot(grepl("'shrinkage' must be one positive number", prior_error(zelvar_prior(0))),
          grepl("'prior' must come from zelvar_prior", prior_error(
            zelvar_cluster(faithful, G = 1, prior = list(shrinkage = 1)))),
          grepl("the prior's mean has 3 values for 2 variables", prior_error(
            zelvar_cluster(faithful, G = 1, prior = zelvar_prior(mean = c(1, 2, 3))))),
          grepl("not positive definite", prior_error(
            zelvar_cluster(faithful, G = 1, prior = zelvar_prior(scale = matrix(c(1, 2, 2, 1), 2))))))

# The progress bar: a run of more than a second draws it, to 100% of the fits, and the result
# is the run's without it, bit for bit.
set.seed(7)
long <- matrix(rnorm(2e5, mean = rep(1:5, each = 4e4) %% 3), ncol = 5)
shown <- capture.output(with_bar <- zelvar_cluster(long, G = 1:6, threads = 1L, progress = TRUE))
stopifnot(length(shown) > 0L, grepl("100%", shown[length(shown)], fixed = TRUE))
quiet <- capture.output(without <- zelvar_cluster(long, G = 1:6, threads = 1L, progress = FALSE))
stopifnot(length(quiet) == 0L, identical(with_bar$loglik, without$loglik),
          identical(with_bar$z, without$z))
