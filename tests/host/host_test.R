# The real host: R loads zelvar02.so with dyn.load and calls its entry points through .Fortran,
# R's own calling convention (every argument by address). Results are checked against values
# computed here in R.
#
# Usage: Rscript --vanilla host_test.R path/to/zelvar02.so path/to/zelvar_host_probe.so
args <- commandArgs(trailingOnly = TRUE)
library_path <- args[1]
probe_path <- args[2]
dyn.load(library_path)

passed <- 0L
failed <- 0L
check <- function(name, ok) {
  if (isTRUE(ok)) {
    passed <<- passed + 1L
  } else {
    failed <<- failed + 1L
    cat("FAILED:", name, "\n")
  }
}
near <- function(a, b, tolerance) isTRUE(all(abs(a - b) <= tolerance))
set.seed(20261220)

## Kernels -------------------------------------------------------------------------------------
r <- .Fortran("drnge", n = 3L, x = c(3, -5, 0.5), s = 1L, smin = 0, smax = 0)
check("drnge plain", r$smin == 0.5 && r$smax == 5)
m <- matrix(c(1, 9, 9, 9, -9, 9, 9, 9, 0.25), 3)
r <- .Fortran("drnge", n = 3L, x = as.double(m), s = 4L, smin = 0, smax = 0)
check("drnge diagonal", r$smin == min(abs(diag(m))) && r$smax == max(abs(diag(m))))

for (v in list(c(3, 4), c(1e300, 2e300, -3e300), rnorm(25), c(3e-300, 4e-300))) {
  r <- .Fortran("d2norm", n = length(v), x = as.double(v), s = 1L, result = 0)
  scale <- max(abs(v))
  check("d2norm", near(r$result, scale * sqrt(sum((v / scale)^2)), 1e-14 * r$result))
}

# zelrup: fold the rows of a random matrix one by one; R'R reproduces crossprod, and |diag|
# matches base R's chol of the same cross product.
p <- 4L
rows <- matrix(rnorm(10 * p), 10)
factor <- matrix(0, p, p)
for (i in seq_len(nrow(rows))) {
  out <- .Fortran("zelrup", l = as.integer(i + 1L), p = p, v = rows[i, ], r = factor, ldr = p)
  factor <- out$r
}
upper <- factor
upper[lower.tri(upper)] <- 0
check("zelrup cross product", near(crossprod(upper), crossprod(rows), 1e-12 * max(crossprod(rows))))
check("zelrup diagonal", near(abs(diag(upper)), diag(chol(crossprod(rows))), 1e-12 * max(abs(diag(upper)))))

## Posterior normalization ---------------------------------------------------------------------
n <- 40L
K <- 3L
pro <- c(0.2, 0.3, 0.5)
log_densities <- matrix(runif(n * K, -30, 0), n, K)
r <- .Fortran("estep2", n = n, G = K, pro = pro, z = log_densities, loglik = 0)
terms <- sweep(log_densities, 2, log(pro), "+")
row_max <- apply(terms, 1, max)
expected_z <- exp(terms - row_max) / rowSums(exp(terms - row_max))
expected_loglik <- sum(row_max + log(rowSums(exp(terms - row_max))))
check("estep2 memberships", near(r$z, expected_z, 1e-14))
check("estep2 loglik", near(r$loglik, expected_loglik, 1e-12 * abs(expected_loglik)))
check("estep2 rows sum to one", near(rowSums(r$z), 1, 1e-14))
r <- .Fortran("estep2", n = 0L, G = K, pro = pro, z = c(7, 8), loglik = 5)
check("estep2 n = 0", r$loglik == 0 && identical(r$z, c(7, 8)))

## Host print ----------------------------------------------------------------------------------
# Inside R the library's host print must be R's own intpr_, whose output goes to R's console
# (captured here), not the standard-error fallback used without R.
dyn.load(probe_path)
check("host intpr_ is resolved", .C("zelvar_probe_host_available_", flag = 0L)$flag == 1L)
printed <- capture.output(invisible(.C("zelvar_probe_report_", value = 17L)))
check("host print through R", any(grepl("l .lt. n", printed, fixed = TRUE)) &&
                              any(grepl("17", printed, fixed = TRUE)))

## Later entry points append their checks below, in their own sections. ------------------------
for (extra in list.files(file.path(dirname(sub("--file=", "", grep("--file=", commandArgs(), value = TRUE)))),
                         pattern = "^host_.*_test\\.R$", full.names = TRUE)) {
  source(extra, local = TRUE)
}

cat(sprintf("R host: %d passed, %d failed\n", passed, failed))
if (failed > 0L) quit(status = 1L)
