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

# The binary magnitude k of data whose sums of squares cannot be formed in doubles (largest
# magnitude above 2^400, where they overflow, or below 2^-400, where they underflow), else 0.
# Times 2^-k such data lie in [0.5, 1), and every criterion follows its scaling law: Ward's
# cost scales with the square of the data; the likelihood criteria n log(...) shift every group
# term by 2nk log 2 (VVV: 2pnk log 2) once alpha follows by 2^-2k and VVV's beta by
# 2^-(2p-2)k, so a merge's cost, T_union - T_i - T_j with n_union = n_i + n_j, is unchanged.
hc_scale <- function(x) {
  largest <- max(abs(x))
  if (!(largest > 2^400 || (largest > 0 && largest < 2^-400))) return(0L)
  as.integer(floor(log2(largest))) + 1L
}

# x times 2^e, exactly, in steps that stay within the doubles' exponent range.
times_power_of_two <- function(x, e) {
  while (abs(e) > 500) {
    x <- x * 2^(sign(e) * 500)
    e <- e - sign(e) * 500
  }
  x * 2^e
}

# A criterion constant times 2^e, clamped to [2^-500, 2^500] where it cannot follow: there the
# scatter of distinct observations dwarfs it (huge data), or it dwarfs every scatter (tiny data),
# as it would at the data's own scale; the products of the two constants stay finite.
hc_constant <- function(value, e) {
  min(max(times_power_of_two(value, max(min(e, 4000), -4000)), 2^-500), 2^500)
}

# Hierarchical agglomeration of the observations (rows of x) under a Gaussian model, from every
# observation on its own to a single group. The hierarchy is returned as an hclust object.
zelvar_hc <- function(x, model = if (NCOL(x) == 1L) "V" else "VVV", alpha = 1, beta = 1,
                      na.action = getOption("na.action")) {
  call <- match.call()
  x <- run_data(x, "x", na.action)
  omitted <- attr(x, "na.action")
  attr(x, "na.action") <- NULL
  n <- nrow(x)
  p <- ncol(x)
  if (is.character(model) && length(model) == 1L && !is.na(model)) model <- toupper(model)
  if (!is.character(model) || length(model) != 1L ||
      !model %in% c("E", "V", "EII", "VII", "EEE", "VVV")) {
    stop("'model' must be one of E, V (one variable) or EII, VII, EEE, VVV", call. = FALSE)
  }
  check_model(model, p)
  if (n < 2L) stop("the agglomeration needs at least two observations", call. = FALSE)
  for (value in list(alpha, beta)) {
    if (!is.numeric(value) || length(value) != 1L || !is.finite(value) || value <= 0) {
      stop("'alpha' and 'beta' must be single positive numbers", call. = FALSE)
    }
  }
  # Data beyond 2^400 or below 2^-400 in magnitude go in times 2^-k (exact; see hc_scale).
  k <- hc_scale(x)
  if (k != 0L) {
    x <- times_power_of_two(x, -k)
    alpha <- hc_constant(alpha, -2 * k)
    beta <- hc_constant(beta, -(2 * p - 2) * k)
  }
  out <- .Call(C_zelvar_hc_call, x, model, as.double(alpha), as.double(beta))
  if (is.null(out)) signal_interrupt()  # stopped on Ctrl-C, everything freed
  cost <- out[[if (model == "EEE") "trace" else "cost"]]
  if (k != 0L) {
    # Ward's costs and EEE's traces are sums of squares: times 2^2k. EEE's log det shifts by
    # 2pk log 2; the likelihood criteria's merge costs do not change.
    if (model %in% c("E", "EII", "EEE")) cost <- times_power_of_two(cost, 2 * k)
    if (model == "EEE") {
      determinant <- out$logdet > -big
      out$logdet[determinant] <- out$logdet[determinant] + 2 * p * k * log(2)
    }
    beyond <- sum(is.infinite(cost))
    if (beyond > 0L) {
      warning(sprintf(paste("%d of the %d merge heights exceed the range of doubles (the data",
                            "reach 2^%d) and are Inf; the merges themselves are exact"),
                      beyond, length(cost), k), call. = FALSE)
    }
  }
  merge <- hc_merge(out$pairs, n)
  labels <- rownames(x)
  if (is.null(labels)) labels <- as.character(seq_len(n))
  tree <- list(merge = merge, height = cummax(cost), order = hc_order(merge), labels = labels,
               method = model, call = call, dist.method = paste("zelvar02", model),
               pairs = out$pairs, cost = cost)
  if (model == "EEE") tree$logdet <- out$logdet
  if (!is.null(omitted)) tree$na.action <- omitted
  class(tree) <- "hclust"
  tree
}

# The partitions of the hierarchy into each number of groups G, as an n by length(G) matrix of
# group numbers (numbered by first appearance, as cutree numbers them).
zelvar_partitions <- function(tree, G) {
  stats::cutree(tree, k = G)
}
