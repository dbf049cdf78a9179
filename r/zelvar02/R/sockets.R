# The ME fits on all rows of a run, on the workers of a socket cluster (zelvar_cluster(x,
# cluster = cl)). The run itself stays here: it starts from the agglomeration's sample, runs
# the E-steps and makes the choice; each of its ME fits on all rows asks the workers for one
# pass per iteration. The design and the protocol are stated in src/sockets.h; this file holds
# the master's side of it (checking and preparing the cluster, serving the run's requests,
# clearing the workers) and the workers' side (serve_blocks).

# expr evaluated with SIGINT blocked in R's thread: a Ctrl-C meanwhile is taken once it is
# done. For a round with the workers, which an interrupt between two replies would leave out of
# step (R's suspendInterrupts does not hold while R waits on a socket). A worker that never
# replies holds the round; killing its process ends the round with an error.
holding_interrupts <- function(expr) {
  .Call(native("zelvar_hold_interrupts"), TRUE)
  on.exit(.Call(native("zelvar_hold_interrupts"), FALSE))
  expr
}

# What one failure of the cluster says: one line, whatever R's own message was.
cluster_failure <- function(condition) {
  text <- conditionMessage(condition)
  text <- sub("^(one node produced an error|[0-9]+ nodes produced errors; first error): ", "",
              text)
  paste("a worker of 'cluster' failed:", gsub("[[:space:]]+", " ", trimws(text)))
}

# The cluster's workers with this package loaded from the library this session loaded it from,
# then the master's library paths (so that it is found as it is found here, inside R CMD check
# too), at the master's version; an R error of one line for a cluster that is not a socket
# cluster, or a worker that cannot be reached or cannot load the package.
attach_cluster <- function(cluster,
                           paths = unique(c(dirname(getNamespaceInfo("zelvar02", "path")),
                                            .libPaths()))) {
  if (!inherits(cluster, "SOCKcluster") || length(cluster) < 1L ||
      !all(vapply(cluster, function(node) inherits(node, c("SOCKnode", "SOCK0node")), NA))) {
    stop("'cluster' must be a socket cluster from parallel::makePSOCKcluster", call. = FALSE)
  }
  # Evaluated on the workers before the package is there: its environment must not be this
  # package's namespace, which a worker could not unserialize yet.
  load <- function(paths) {
    suppressPackageStartupMessages(library("zelvar02", lib.loc = paths, character.only = TRUE))
    asNamespace("zelvar02")$serve_blocks(list(list(kind = "join")))
    list(version = as.character(utils::packageVersion("zelvar02", lib.loc = paths)),
         host = Sys.info()[["nodename"]],
         cpus = .Call(asNamespace("zelvar02")$C_zelvar_worker_cpus))
  }
  environment(load) <- baseenv()
  workers <- tryCatch(holding_interrupts(parallel::clusterCall(cluster, load, paths)),
                      error = function(e) {
                        release_cluster(cluster)  # those that did join
                        stop(cluster_failure(e), call. = FALSE)
                      })
  versions <- vapply(workers, `[[`, "", "version")
  here <- as.character(utils::packageVersion("zelvar02"))
  if (!all(versions == here)) {
    release_cluster(cluster)
    stop(sprintf("the workers of 'cluster' have zelvar02 %s, this session %s",
                 paste(unique(versions), collapse = ", "), here), call. = FALSE)
  }
  # Each worker's blocks go on its machine's CPUs, shared among the workers on that machine.
  hosts <- vapply(workers, `[[`, "", "host")
  threads <- pmax(1L, vapply(workers, `[[`, 1L, "cpus") %/% as.vector(table(hosts)[hosts]))
  operations <- lapply(threads, function(t) list(list(kind = "threads", threads = t)))
  tryCatch(holding_interrupts(parallel::clusterApply(cluster, operations, worker_call)),
           error = function(e) {
             release_cluster(cluster)
             stop(cluster_failure(e), call. = FALSE)
           })
  invisible(cluster)
}

# Every pending request of the run's fits, sent to the workers in one round: worker w receives
# the list of every request's operation with its own payload (its blocks of the rows, or of a
# fit's starting memberships) and replies with a list of results in the same order. The round
# runs holding interrupts, so that Ctrl-C never leaves a reply unread; a failure answers every
# request with one line, which ends the run.
serve_requests <- function(job, cluster) {
  requests <- .Call(native("zelvar_cluster_requests"), job)
  if (is.null(requests)) return(invisible())
  operations <- lapply(seq_along(cluster), function(w) {
    lapply(requests, function(r) c(r$op, list(payload = r$payloads[[w]])))
  })
  replies <- tryCatch(
    holding_interrupts(parallel::clusterApply(cluster, operations, worker_call)),
    error = function(e) cluster_failure(e))
  for (i in seq_along(requests)) {
    answer <- if (is.character(replies)) replies else lapply(replies, `[[`, i)
    .Call(native("zelvar_cluster_answer"), job, requests[[i]]$id, answer)
  }
  invisible()
}

# The workers forget the run's rows and fits, whatever the run's end; a cluster that failed
# is left as it is.
release_cluster <- function(cluster) {
  try(holding_interrupts(parallel::clusterCall(cluster, worker_call, list(list(kind = "drop")))),
      silent = TRUE)
  invisible()
}

# The worker's side ------------------------------------------------------------------------------

# What a round sends as its function: serve_blocks itself would travel whole, byte code and
# all, in every round (a message long enough to meet the sockets' delayed acknowledgements,
# some 40 ms a round), where this travels as a few bytes and finds serve_blocks in the worker's
# own copy of the package.
worker_call <- function(operations) asNamespace("zelvar02")$serve_blocks(operations)
environment(worker_call) <- baseenv()

# A worker's state between requests: its blocks of the run's rows, the memberships of its rows
# for every fit in flight, the threads its blocks may use, and how many passes it has served
# since it was started.
worker_state <- new.env(parent = emptyenv())
worker_state$passes <- 0
worker_state$threads <- 1L

# The operations of one round, in order: "join" (the run starts: Ctrl-C is held until "drop"),
# "threads" (how many threads the blocks may use), "data" (keep these blocks of rows, forget
# everything else), "start" (keep a fit's starting
# memberships of the blocks; reply with each block's statistics of them), "pass" (the E-step
# of the parameters on each block, keeping the memberships; reply with each block's
# log-likelihood and statistics), "finish" (reply with the fit's memberships and forget them),
# "drop" (forget everything, and let Ctrl-C through again, discarding one that came meanwhile).
serve_blocks <- function(operations) {
  state <- worker_state
  blocks <- function() {
    if (is.null(state$blocks)) stop("this worker holds no rows of the run", call. = FALSE)
    state$blocks
  }
  key <- function(op) sprintf("fit%.0f", op$fit)
  lapply(operations, function(op) {
    switch(op$kind,
      join = {
        .Call(native("zelvar_worker_interrupts"), TRUE)
        NULL
      },
      threads = {
        state$threads <- as.integer(op$threads)
        NULL
      },
      data = {
        state$blocks <- op$payload
        state$fits <- new.env(parent = emptyenv())
        NULL
      },
      start = {
        records <- .Call(native("zelvar_blocks_statistics"), op$model, blocks(), op$payload,
                         op$G, op$noise_density > 0, state$threads)
        assign(key(op), op$payload, envir = state$fits)
        records
      },
      pass = {
        out <- .Call(native("zelvar_blocks_pass"), op$model, blocks(), op$G, op$noise_density,
                     op$parameters, state$threads)
        assign(key(op), out$z, envir = state$fits)
        state$passes <- state$passes + 1
        out$records
      },
      finish = {
        z <- get(key(op), envir = state$fits)
        rm(list = key(op), envir = state$fits)
        z
      },
      drop = {
        state$blocks <- NULL
        state$fits <- NULL
        .Call(native("zelvar_worker_interrupts"), FALSE)
        NULL
      },
      stop(sprintf("unknown operation '%s'", op$kind), call. = FALSE))
  })
}
