# Plain-R oracles of the two-group routines, in their own order of
# operations, so that results can be compared bit for bit. Shared by the
# native tests and the tests of the R functions built on them.

# Mean and sums of squares of one group (a rows x n matrix), summed in
# sample order from 0; the squared deviations are also added to `pooled`.
group_ref <- function(x, n, pooled) {
  m <- numeric(nrow(x))
  for (s in seq_len(max(n, 0))) m <- m + x[, s]
  m <- m / n
  ss <- numeric(nrow(x))
  for (s in seq_len(max(n, 0))) {
    e <- x[, s] - m
    q <- e * e
    ss <- ss + q
    pooled <- pooled + q
  }
  list(mean = m, ss = ss, pooled = pooled)
}

# Welch t and pooled SD of two groups, in the routines' order of operations.
two_group_ref <- function(x1, x2, n1, n2) {
  g1 <- group_ref(x1, n1, numeric(nrow(x1)))
  g2 <- group_ref(x2, n2, g1$pooled)
  sp <- suppressWarnings(sqrt(g2$pooled / (as.double(n1 + n2) - 2)))
  se <- suppressWarnings(sqrt((g1$ss / (n1 - 1)) / n1 + (g2$ss / (n2 - 1)) / n2))
  d <- g1$mean - g2$mean
  near <- (abs(d) < 1e-6) %in% TRUE & (se < 1e-6) %in% TRUE
  list(t = ifelse(near, 0, d / se), sp = sp)
}

# The two groups of a simulated data set from its pool indices (group 1's
# cells first, sample by sample, feature by feature).
groups_from <- function(pool, scale, rows, n1, n2, k) {
  q1 <- max(n1, 0) * rows
  q2 <- max(n2, 0) * rows
  list(matrix(pool[k[seq_len(q1)]] * scale, nrow = rows, ncol = max(n1, 0)),
       matrix(pool[k[q1 + seq_len(q2)]] * scale, nrow = rows, ncol = max(n2, 0)))
}

sim_ref <- function(pool, scale, rows, n1, n2, k) {
  x <- groups_from(pool, scale, rows, n1, n2, k)
  two_group_ref(x[[1]], x[[2]], n1, n2)
}

# ct_block_sim in plain R: a block of q cells is the head of
# pool[sample.int(N)] when the pool is long enough (N draws), else q draws
# with replacement.
block_sim_ref <- function(pool, rows, n1, n2, scale, nsim) {
  N <- length(pool)
  block <- function(n) {
    q <- max(n, 0) * rows
    k <- if (N >= q) sample.int(N)[seq_len(q)] else sample.int(N, q, replace = TRUE)
    matrix(pool[k] * rep_len(scale, q), nrow = rows, ncol = max(n, 0))
  }
  reps <- lapply(seq_len(nsim), function(b) {
    x1 <- block(n1)
    x2 <- block(n2)
    two_group_ref(x1, x2, n1, n2)
  })
  list(t = unlist(lapply(reps, `[[`, "t")), sp = unlist(lapply(reps, `[[`, "sp")))
}
