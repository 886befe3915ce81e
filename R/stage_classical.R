# Welch t, pooled SD of t.test() on each feature's values present (the
# native statistics where a feature is complete, so they keep their bits),
# read from x natively without a rescaled copy. `found` holds
# what the linear-model setup found per feature: its unit `u`, whether its
# values present are all equal (`flat`), and whether it is tested on part
# of the samples (`partial`).
welch_classical_columns <- function(x, g, found) {
  u <- found$u
  out <- welch_rows(x, u, g)
  out$sp <- out$sp * u
  out$t[found$flat] <- 0
  out$sp[found$flat] <- 0
  part <- which(found$partial)
  if (length(part)) {
    m <- group_moments(x[part, , drop = FALSE] / u[part], g)
    a <- m$var[, 1L] / m$n[, 1L]
    b <- m$var[, 2L] / m$n[, 2L]
    d <- m$mean[, 1L] - m$mean[, 2L]
    # a group with one value has no Welch t (t.test() refuses it)
    out$t[part] <- ifelse(d == 0 & is.finite(a + b), 0, d / sqrt(a + b))
    out$t[part][is.nan(out$t[part])] <- NA_real_
    out$sp[part] <- sqrt(rowSums(m$ss) / (rowSums(m$n) - 2)) * u[part]
    # one value per group: no spread within groups to speak of
    out$sp[part][is.nan(out$sp[part])] <- NA_real_
  }
  out
}

# Classical F and rmse of each feature on its values present (`found` as
# for welch_classical_columns()).
oneway_classical_columns <- function(x, g, found) by_row_blocks(x, found, oneway_classical_block, g)

oneway_classical_block <- function(x, found, g) {
  u <- found$u
  xs <- x / u
  out <- native_cf_stats(xs, as.integer(g) - 1L, nlevels(g))
  out$F[found$flat] <- NaN
  out$rmse[found$flat] <- 0
  out$rmse <- out$rmse * u
  part <- which(found$partial)
  if (length(part)) {
    m <- group_moments(xs[part, , drop = FALSE], g)
    n <- rowSums(m$n)
    grand <- rowSums(m$mean * m$n) / n
    ssb <- rowSums(m$n * (m$mean - grand)^2)
    ssw <- rowSums(m$ss)
    out$F[part] <- (ssb / (nlevels(g) - 1)) / (ssw / (n - nlevels(g)))
    out$rmse[part] <- sqrt(ssw / (n - nlevels(g))) * u[part]
  }
  out
}

# fun(x, per_row, ...) on blocks of `size` rows of x (and of the vectors
# of the list `per_row`), its vectors joined in row order: per-row
# statistics at the memory of one block.
by_row_blocks <- function(x, per_row, fun, ..., size = 65536L) {
  if (nrow(x) <= size) return(fun(x, per_row, ...))
  starts <- seq(1L, nrow(x), by = size)
  parts <- lapply(starts, function(a) {
    rows <- a:min(nrow(x), a + size - 1L)
    fun(x[rows, , drop = FALSE], lapply(per_row, `[`, rows), ...)
  })
  out <- parts[[1L]]
  for (nm in names(out)) out[[nm]] <- unlist(lapply(parts, `[[`, nm), use.names = FALSE)
  out
}

# Per-group counts, means, sums of squares and variances of the values
# present.
group_moments <- function(x, g) {
  k <- nlevels(g)
  gi <- as.integer(g)
  n <- mean <- ss <- matrix(0, nrow(x), k)
  for (c in seq_len(k)) {
    xc <- x[, gi == c, drop = FALSE]
    n[, c] <- rowSums(!is.na(xc))
    mean[, c] <- rowSums(xc, na.rm = TRUE) / n[, c]
    ss[, c] <- rowSums((xc - mean[, c])^2, na.rm = TRUE)
  }
  list(n = n, mean = mean, ss = ss, var = ss / (n - 1))
}

# The cell-means design of a grouping: one indicator column per level.
cell_means <- function(g) {
  X <- outer(as.integer(g), seq_len(nlevels(g)), `==`) + 0
  colnames(X) <- levels(g)
  X
}
