# Ctrl-C during a long call: an Rscript child starts it, this process sends the child SIGINT
# 1.5 s after the call began, and the child catches R's interrupt condition with tryCatch. It
# must do so within a second of the signal (a bound on responsiveness, generous for a loaded
# machine), and a second, small run in the same session must then give the result this process
# gets: the session is intact. The calls: zelvar_cluster on 1e5 x 5 with one thread, and the
# agglomerations of zelvar_hc and a long ME fit of zelvar_me, each several seconds of work.
if (.Platform$OS.type != "unix") quit(save = "no")
library(zelvar02)

expected <- zelvar_cluster(faithful, G = 1:3, models = c("EII", "VVV"), progress = FALSE)
Sys.setenv(R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep))

interrupted_within <- function(data, call) {
  work <- tempfile("interrupt")
  dir.create(work)
  on.exit(unlink(work, recursive = TRUE))
  script <- file.path(work, "child.R")
  writeLines(c(
    "library(zelvar02)",
    "args <- commandArgs(TRUE)",
    "set.seed(7)",
    data,
    "writeLines(as.character(Sys.getpid()), args[1])",
    "outcome <- tryCatch({",
    call,
    "  'finished'",
    "}, interrupt = function(condition) 'interrupted')",
    "caught <- as.numeric(Sys.time())",
    "small <- zelvar_cluster(faithful, G = 1:3, models = c('EII', 'VVV'), progress = FALSE)",
    "writeLines(c(outcome, format(caught, digits = 17), small$best$model,",
    "             format(small$best$loglik, digits = 17)), args[2])"),
    script)
  files <- file.path(work, c("pid", "report"))
  system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", shQuote(script), shQuote(files)),
          wait = FALSE, stdout = FALSE, stderr = FALSE)
  deadline <- Sys.time() + 120
  while (!file.exists(files[1]) && Sys.time() < deadline) Sys.sleep(0.01)
  stopifnot(file.exists(files[1]))
  Sys.sleep(0.05)  # the pid is written whole, just before the call
  pid <- as.integer(readLines(files[1]))
  Sys.sleep(1.5)
  sent <- as.numeric(Sys.time())
  tools::pskill(pid, tools::SIGINT)
  while (!file.exists(files[2]) && Sys.time() < deadline) Sys.sleep(0.05)
  Sys.sleep(0.2)  # the report is written whole
  report <- readLines(files[2])
  waited <- as.numeric(report[2]) - sent
  cat(sprintf("%s: %s %.3f s after SIGINT; then %s, log-likelihood %s\n", call, report[1],
              waited, report[3], report[4]))
  stopifnot(identical(report[1], "interrupted"), waited < 1,
            identical(report[3:4],
                      c(expected$best$model, format(expected$best$loglik, digits = 17))))
}

clustered <- "x <- matrix(rnorm(5e5, mean = rep(1:5, each = 1e5) %% 3), ncol = 5)"
interrupted_within(clustered, "zelvar_cluster(x, threads = 1L, progress = FALSE)")
interrupted_within("x <- matrix(rnorm(3e4, mean = rep(1:3, each = 1e4)), ncol = 3)",
                   "zelvar_hc(x, 'VVV')")
interrupted_within("x <- matrix(rnorm(12e3, mean = rep(1:3, each = 4e3)), ncol = 3)",
                   "zelvar_hc(x, 'EEE')")
# An ME fit held to its iteration limit (tolerance 0): minutes of iterations.
interrupted_within(c(clustered, "z <- diag(4)[sample(4, 1e5, TRUE), ]"),
                   "zelvar_me(x, 'VVV', z, control = zelvar_control(tol = 0, max_iter = 1e6))")
