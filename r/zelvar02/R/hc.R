# Model-based hierarchical agglomeration as an hclust tree.

# Merge pairs of group labels (a < b: group b joins group a, the union keeps the label a) in
# R's merge convention: a singleton observation is -i, the cluster formed at step j is j, a
# singleton comes before a cluster and two of a kind in increasing order.
hc_merge <- function(pairs, n) {
  node <- -seq_len(n)
  merge <- matrix(0L, n - 1L, 2L)
  active <- rep(TRUE, n)
  for (m in seq_len(n - 1L)) {
    a <- pairs[m, 1L]
    b <- pairs[m, 2L]
    # Every merge joins two groups that still exist, the larger label into the smaller.
    if (!(a < b) || !active[a] || !active[b]) {
      stop(sprintf("merge %d joins labels %d and %d, which is not a valid merge sequence", m,
                   a, b), call. = FALSE)
    }
    active[b] <- FALSE
    left <- node[a]
    right <- node[b]
    if ((left > 0L && right < 0L) || (sign(left) == sign(right) && abs(left) > abs(right))) {
      merge[m, ] <- c(right, left)
    } else {
      merge[m, ] <- c(left, right)
    }
    node[a] <- m
  }
  merge
}

# The leaf order of the tree (depth first, first branch first), so that its drawing has no
# crossings.
hc_order <- function(merge) {
  n <- nrow(merge) + 1L
  order <- integer(n)
  stack <- integer(n)
  stack[1L] <- nrow(merge)
  top <- 1L
  filled <- 0L
  while (top > 0L) {
    node <- stack[top]
    top <- top - 1L
    if (node < 0L) {
      filled <- filled + 1L
      order[filled] <- -node
    } else {
      stack[top + 1L] <- merge[node, 2L]
      stack[top + 2L] <- merge[node, 1L]
      top <- top + 2L
    }
  }
  order
}

# Hierarchical agglomeration of the observations (rows of x) under a Gaussian model, from every
# observation on its own to a single group. The hierarchy is returned as an hclust object.
zelvar_hc <- function(x, model = if (NCOL(x) == 1L) "V" else "VVV", alpha = 1, beta = 1) {
  call <- match.call()
  x <- data_matrix(x)
  n <- nrow(x)
  p <- ncol(x)
  if (!model %in% c("E", "V", "EII", "VII", "EEE", "VVV")) {
    stop("'model' must be one of E, V (one variable) or EII, VII, EEE, VVV", call. = FALSE)
  }
  check_model(model, p)
  if (n < 2L) stop("the agglomeration needs at least two observations", call. = FALSE)
  for (value in list(alpha, beta)) {
    if (!is.numeric(value) || length(value) != 1L || !is.finite(value) || value <= 0) {
      stop("'alpha' and 'beta' must be single positive numbers", call. = FALSE)
    }
  }
  out <- .Call(C_zelvar_hc_call, x, model, as.double(alpha), as.double(beta))
  cost <- out[[if (model == "EEE") "trace" else "cost"]]
  merge <- hc_merge(out$pairs, n)
  labels <- rownames(x)
  if (is.null(labels)) labels <- as.character(seq_len(n))
  tree <- list(merge = merge, height = cummax(cost), order = hc_order(merge), labels = labels,
               method = model, call = call, dist.method = paste("zelvar02", model),
               pairs = out$pairs, cost = cost)
  if (model == "EEE") tree$logdet <- out$logdet
  class(tree) <- "hclust"
  tree
}

# The partitions of the hierarchy into each number of groups G, as an n by length(G) matrix of
# group numbers (numbered by first appearance, as cutree numbers them).
zelvar_partitions <- function(tree, G) {
  stats::cutree(tree, k = G)
}
