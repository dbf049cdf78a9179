# The registered routines: names and argument counts of every subroutine entry point, and R
# errors (never a crash) for a missing argument or an argument of the wrong type.
library(zelvar02)

# Argument counts of the 79 subroutine entry points, as the library's interface states them.
expected <- c(
  drnge = 5, d2norm = 4, zelrup = 5, estep2 = 5, den1e = 7, den1v = 7, es1e = 9, es1v = 9,
  ms1e = 7, ms1v = 7, em1e = 12, em1v = 12, me1e = 12, me1v = 12, deneii = 8, denvii = 8,
  eseii = 10, esvii = 10, mseii = 8, msvii = 8, emeii = 13, emvii = 13, meeii = 13,
  mevii = 13, deneei = 9, eseei = 11, mseei = 10, emeei = 14, meeei = 14, denvvi = 9,
  esvvi = 11, msvvi = 10, emvvi = 14, mevvi = 14, denevi = 9, esevi = 11, msevi = 10,
  emevi = 14, meevi = 14, denvei = 9, esvei = 11, msvei = 15, emvei = 17, mevei = 17,
  deneee = 10, eseee = 12, mseee = 9, emeee = 15, meeee = 14, denvvv = 10, esvvv = 12,
  msvvv = 9, emvvv = 15, mevvv = 14, deneev = 12, eseev = 14, mseev = 13, emeev = 19,
  meeev = 18, denvev = 12, esvev = 14, msvev = 15, emvev = 19, mevev = 18, wardsw = 3,
  hceii = 9, hc1e = 7, hcvii = 10, hc1v = 8, hceee = 12, hcvvv = 14, mvn1d = 5, mvnxii = 6,
  mvnxxi = 7, mvnxxx = 6, shapeo = 7, unchol = 5, zelvol = 11, zeltrw = 5)
stopifnot(length(expected) == 79L)

routines <- getDLLRegisteredRoutines("zelvar02")
fortran <- vapply(routines$.Fortran, function(r) r$numParameters, 1L)
names(fortran) <- vapply(routines$.Fortran, function(r) r$name, "")
counts <- .Call(zelvar02:::C_zelvar_routine_counts)
stopifnot(counts[2L] == 79L, counts[1L] == length(fortran))
stopifnot(all(names(fortran) %in% names(expected)),
          all(fortran == expected[names(fortran)]))
# All 79 are registered, none missing.
stopifnot(setequal(names(fortran), names(expected)))
stopifnot(all(c("zelvar_hc_call", "zelvar_lapack_work") %in%
              vapply(routines$.Call, function(r) r$name, "")))

# Every routine: one argument short, all arguments doubles, all arguments integers. Each call
# has at least one integer and one double argument, so the type check catches both; R refuses
# all three before any native code runs.
refused <- function(call, pattern) {
  message <- tryCatch({
    call
    NA_character_
  }, error = conditionMessage)
  !is.na(message) && grepl(pattern, message)
}
ns <- asNamespace("zelvar02")
for (name in names(fortran)) {
  symbol <- get(paste0("C_", name), envir = ns)
  count <- fortran[[name]]
  stopifnot(
    refused(do.call(.Fortran, c(list(symbol), as.list(double(count - 1L)))),
            "Incorrect number of arguments"),
    refused(do.call(.Fortran, c(list(symbol), as.list(double(count)))), "wrong type"),
    refused(do.call(.Fortran, c(list(symbol), as.list(integer(count)))), "wrong type"))
}
# The everyday mistake: G = 3 instead of 3L.
tools::assertError(.Fortran(zelvar02:::C_estep2, n = 2L, G = 2, pro = c(0.5, 0.5),
                            z = double(4), loglik = 0))
# Names that are not registered cannot be reached (no dynamic lookup).
tools::assertError(.Fortran("drnge_", 1L, 1, 1L, 0, 0, PACKAGE = "zelvar02"))

# The kernels, called directly: a strided range, a scaled norm, and folding rows into a
# triangular factor whose cross product is the rows' cross product.
m <- matrix(c(1, 9, 9, 9, -9, 9, 9, 9, 0.25), 3)
r <- .Fortran(zelvar02:::C_drnge, n = 3L, x = as.double(m), s = 4L, smin = 0, smax = 0)
stopifnot(r$smin == 0.25, r$smax == 9)
v <- c(3e200, -4e200)
r <- .Fortran(zelvar02:::C_d2norm, n = 2L, x = v, s = 1L, result = 0)
stopifnot(abs(r$result - 5e200) <= 1e-15 * 5e200)
set.seed(3)
rows <- matrix(rnorm(24), 6)
factor <- matrix(0, 4, 4)
for (i in 1:6) {
  factor <- .Fortran(zelvar02:::C_zelrup, l = i + 1L, p = 4L, v = rows[i, ], r = factor,
                     ldr = 4L)$r
}
factor[lower.tri(factor)] <- 0
stopifnot(max(abs(crossprod(factor) - crossprod(rows))) < 1e-12 * max(crossprod(rows)))
# The posterior normalization: memberships are the softmax of log density + log proportion.
log_densities <- matrix(c(-1, -2, -3, -3, -2, -1), 3)
r <- .Fortran(zelvar02:::C_estep2, n = 3L, G = 2L, pro = c(0.25, 0.75), z = log_densities,
              loglik = 0)
terms <- exp(sweep(log_densities, 2, log(c(0.25, 0.75)), "+"))
stopifnot(max(abs(r$z - terms / rowSums(terms))) < 1e-15,
          abs(r$loglik - sum(log(rowSums(terms)))) < 1e-13)
# The triangle exchange: slots 1 and 3 of a 3-slot triangle (entries (1,2), (1,3), (2,3))
# trade places, so (1,2) and (2,3) swap and (1,3) stays.
r <- .Fortran(zelvar02:::C_wardsw, i = 1L, j = 3L, d = c(12, 13, 23))
stopifnot(identical(r$d, c(23, 13, 12)))

# Centring: the centred data, sqrt(n) times the column means, the total sum of squares.
y <- as.matrix(faithful)
r <- .Fortran(zelvar02:::C_zeltrw, x = y, n = nrow(y), p = ncol(y), v = double(2), ss = 0)
centred <- sweep(y, 2, colMeans(y))
stopifnot(max(abs(r$x - centred)) < 1e-12 * max(abs(y)),
          max(abs(r$v - sqrt(nrow(y)) * colMeans(y))) < 1e-12 * max(abs(r$v)),
          abs(r$ss - sum(centred^2)) < 1e-12 * sum(centred^2))

# The library's host print is R's own: the line reaches R's console.
printed <- capture.output(bound <- .Call(zelvar02:::C_zelvar_host_print, "l .lt. n", 17L))
stopifnot(isTRUE(bound), any(grepl("l .lt. n", printed, fixed = TRUE)),
          any(grepl("17", printed, fixed = TRUE)))
