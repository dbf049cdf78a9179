# The run with its ME fits on all rows done by the workers of a socket cluster, each holding
# blocks of 65,536 rows, against the run in this process: the same object, the same choices
# and iteration counts, log-likelihoods within 1e-10 relative; the same bits for 1, 2 and 3
# workers (the third holding no block); clear one-line errors for a bad cluster; Ctrl-C
# leaves the cluster usable.
library(zelvar02)
library(parallel)

# Three overlapping groups, so that the fits on all rows take several iterations: 100,000 rows
# are two blocks, the second one shorter.
set.seed(31)
n <- 100000
k <- sample(3, n, TRUE, prob = c(0.5, 0.3, 0.2))
centres <- rbind(c(0, 0), c(1.5, 1), c(3, -0.5))
x <- centres[k, ] + matrix(rnorm(2 * n), ncol = 2) * c(1, 0.6, 1.3)[k]
models <- c("EII", "VVI", "EEE", "EEV", "VEV", "VVV")
run <- function(...) zelvar_cluster(x, G = 1:4, models = models, progress = FALSE, ...)

cl <- makePSOCKcluster(3)
passes <- function(cluster) {
  unlist(clusterCall(cluster, function() asNamespace("zelvar02")$worker_state$passes))
}
timed <- function(label, expr) {
  seconds <- system.time(value <- expr)[["elapsed"]]
  cat(sprintf("%-34s %6.2f s\n", label, seconds))
  value
}

here <- timed("in this process", run())
before <- passes(cl)
one <- timed("1 worker", run(cluster = cl[1]))
two <- timed("2 workers", run(cluster = cl[1:2]))
three <- timed("3 workers, the third without rows", run(cluster = cl))
# Every worker served every pass of its cluster's runs, the one without rows too.
served <- passes(cl) - before
stopifnot(served[1] > 0, served[1] == 3 * served[3], served[2] == 2 * served[3])

# Everything but the call.
strip <- function(object) object[names(object) != "call"]
# Classes, types, lengths, names, dimensions and every other attribute, all the way down.
skeleton <- function(value) {
  if (is.list(value)) return(list(attributes(value), lapply(value, skeleton)))
  list(typeof(value), length(value), attributes(value))
}
stopifnot(identical(strip(one), strip(two)), identical(strip(one), strip(three)))
stopifnot(identical(class(two), class(here)), identical(skeleton(strip(two)), skeleton(strip(here))))
stopifnot(identical(two$best[c("model", "G", "status")], here$best[c("model", "G", "status")]),
          identical(two$iterations, here$iterations), identical(two$status, here$status),
          identical(two$start, here$start), identical(two$classification, here$classification))
relative <- function(a, b) max(abs(a - b) / abs(b), na.rm = TRUE)
# 1e-10: the fits from the blocks' statistics and from all rows at once differ by rounding
# only (the statistics fold the rows in another order), some 1e-14 here.
stopifnot(relative(two$loglik, here$loglik) < 1e-10, relative(two$bic, here$bic) < 1e-10,
          relative(two$icl, here$icl) < 1e-10)
cat(sprintf("largest relative difference of the log-likelihoods: %.2g\n",
            relative(two$loglik, here$loglik)))
# The parameters and memberships come back from the workers' fits, not from the sample's:
# 1e-8, rounding of the estimates (their conditioning at most ~1e4 here) times 1e-12. A
# triangular factor is determined up to the signs of its rows (R'R is the covariance either
# way), and a principal axis up to its sign, and the two fits reach them from different sums:
# factors and orientations are compared by absolute value (the covariances, in full).
unsigned <- function(estimates) {
  lapply(estimates, function(e) {
    if (!is.null(e$cholesky)) e$cholesky <- abs(e$cholesky)
    if (!is.null(e$orientation)) e$orientation <- abs(e$orientation)
    e
  })
}
stopifnot(isTRUE(all.equal(unsigned(two$estimates), unsigned(here$estimates),
                           tolerance = 1e-8)),
          max(abs(two$z - here$z)) < 1e-8)
# The options that change what the fits on all rows do: a noise component (its total travels
# with the statistics), equal proportions, a prior (the MAP M-step, whose objective adds the log
# prior), and scaling (the workers hold the run's scaled copy of the rows).
cases <- list(noise = list(noise = TRUE), equal_pro = list(equal_pro = TRUE),
              prior = list(prior = zelvar_prior()), scale = list(scale = TRUE))
for (name in names(cases)) {
  options <- c(list(x, G = 2:3, models = c("EEI", "VEV", "VVV"), progress = FALSE),
               cases[[name]])
  case_here <- timed(paste0(name, ", in this process"), do.call(zelvar_cluster, options))
  case_two <- timed(paste0(name, ", 2 workers"),
                    do.call(zelvar_cluster, c(options, list(cluster = cl[2:3]))))
  stopifnot(identical(skeleton(strip(case_two)), skeleton(strip(case_here))),
            identical(case_two$iterations, case_here$iterations),
            identical(case_two$best[c("model", "G")], case_here$best[c("model", "G")]),
            relative(case_two$loglik, case_here$loglik) < 1e-10,
            isTRUE(all.equal(unsigned(case_two$estimates), unsigned(case_here$estimates),
                             tolerance = 1e-8)))
}

# Errors: one line each, naming what is wrong; nothing runs.
failure <- function(expr) {
  message <- tryCatch({
    expr
    NA_character_
  }, error = conditionMessage)
  stopifnot(!is.na(message), !grepl("\n", message))
  message
}
small <- x[1:500, ]
bad <- list(3, list(), "localhost", cl[[1]], structure(list(), class = c("SOCKcluster", "cluster")))
for (cluster in bad) {
  stopifnot(grepl("'cluster' must be a socket cluster from parallel::makePSOCKcluster",
                  failure(zelvar_cluster(small, G = 2, cluster = cluster)), fixed = TRUE))
}
# A worker that cannot load the package (here: not in the library it is told to use).
message <- failure(zelvar02:::attach_cluster(cl[1], paths = tempdir()))
stopifnot(grepl("^a worker of 'cluster' failed: .*zelvar02", message))
cat("without the package:", message, "\n")
# A worker that died, and a cluster already stopped.
doomed <- makePSOCKcluster(2)
tools::pskill(clusterCall(doomed[2], Sys.getpid)[[1]])
Sys.sleep(0.5)
stopifnot(grepl("^a worker of 'cluster' failed: ", failure(run(cluster = doomed))))
try(stopCluster(doomed), silent = TRUE)
stopped <- makePSOCKcluster(1)
stopCluster(stopped)
stopifnot(grepl("^a worker of 'cluster' failed: ", failure(run(cluster = stopped))))

# Ctrl-C during a run on a cluster: a child process starts a long one on a cluster of its own
# (no sample, so every fit is on all rows, and tolerance 0 keeps each at its iteration limit),
# this process interrupts it 1.5 s later as a terminal does, the whole process group, workers
# included (the child leads a group of its own, where setsid exists),
# and the child, having caught R's interrupt condition, runs a small run on the same cluster:
# its result must be the one here, so the cluster is intact.
if (.Platform$OS.type == "unix") {
  Sys.setenv(R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep))
  expected <- zelvar_cluster(small, G = 1:3, models = c("EII", "VVV"), progress = FALSE)
  work <- tempfile("socket")
  dir.create(work)
  script <- file.path(work, "child.R")
  writeLines(c(
    "library(zelvar02)",
    "args <- commandArgs(TRUE)",
    "load(args[3])",
    "cl <- parallel::makePSOCKcluster(2)",
    "writeLines(as.character(Sys.getpid()), args[1])",
    "outcome <- tryCatch({",
    "  zelvar_cluster(x[1:3000, ], G = 1:4, models = 'VVV', hc_sample = 5000,",
    "                 control = zelvar_control(tol = 0, max_iter = 1e6), progress = FALSE,",
    "                 cluster = cl)",
    "  'finished'",
    "}, interrupt = function(condition) 'interrupted')",
    "caught <- as.numeric(Sys.time())",
    "after <- zelvar_cluster(small, G = 1:3, models = c('EII', 'VVV'), progress = FALSE,",
    "                        cluster = cl)",
    "writeLines(c(outcome, after$best$model, format(after$best$loglik, digits = 17),",
    "             format(caught, digits = 17)), args[2])",
    "parallel::stopCluster(cl)"),
    script)
  files <- file.path(work, c("pid", "report", "data.RData"))
  save(x, small, file = files[3])
  rscript <- c(file.path(R.home("bin"), "Rscript"), "--vanilla", shQuote(script), shQuote(files))
  group <- nzchar(Sys.which("setsid"))
  if (group) rscript <- c(Sys.which("setsid"), rscript)
  system2(rscript[1], rscript[-1], wait = FALSE, stdout = FALSE, stderr = FALSE)
  deadline <- Sys.time() + 120
  while (!file.exists(files[1]) && Sys.time() < deadline) Sys.sleep(0.01)
  Sys.sleep(1.5)
  sent <- as.numeric(Sys.time())
  child <- as.integer(readLines(files[1]))
  # tools::pskill refuses a group: the shell's kill reaches one.
  if (group) system2("kill", c("-s", "INT", "--", paste0("-", child))) else
    tools::pskill(child, tools::SIGINT)
  while (!file.exists(files[2]) && Sys.time() < deadline) Sys.sleep(0.05)
  Sys.sleep(0.2)  # the report is written whole
  report <- readLines(files[2])
  waited <- as.numeric(report[4]) - sent
  cat(sprintf("Ctrl-C on a run with a cluster%s: %s %.3f s after SIGINT; then %s, %s\n",
              if (group) " (to its process group)" else "", report[1], waited, report[2],
              report[3]))
  # Within a second: the round in flight ends first (a pass over 3,000 rows here).
  stopifnot(identical(report[1], "interrupted"), waited < 1,
            identical(report[2], expected$best$model),
            abs(as.numeric(report[3]) / expected$best$loglik - 1) < 1e-10)
  unlink(work, recursive = TRUE)
}
stopCluster(cl)
