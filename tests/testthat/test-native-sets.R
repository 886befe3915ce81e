# The gene sets' tally on the rotation null (src/sets.cpp). Oracle: a
# plain-R replay of the same rnorm() draws (one tested coordinate: the
# frame is the normals over their length), the sets' statistics from the
# replayed t's, their counts, moments and largest values.

seq_sum <- function(x) {
  s <- 0
  for (v in x) s <- s + v
  s
}

set_replay <- function(z, s0sq, d0, sets, nsim) {
  d <- nrow(z)
  zz <- apply(z, 2L, function(v) seq_sum(v * v))
  t_of <- function(u) {
    s2 <- pmax(zz - u * u, 0) / (d - 1)
    v <- if (d0 == 0) s2 else (d0 * s0sq + (d - 1) * s2) / (d0 + d - 1)
    u / sqrt(v)
  }
  stats_of <- function(t) {
    tbar <- seq_sum(t) / length(t)
    a <- vapply(sets, function(i) seq_sum(t[i]) / length(i), 0)
    b <- vapply(sets, function(i) seq_sum(t[i]^2) / length(i), 0)
    cbind(a, b, a - tbar)
  }
  obs <- stats_of(t_of(z[1L, ]))
  null <- array(NA_real_, c(nsim, length(sets), 3L))
  for (r in seq_len(nsim)) {
    g <- rnorm(d)
    f <- g / sqrt(seq_sum(g * g))
    u <- apply(z, 2L, function(v) seq_sum(f * v))
    null[r, , ] <- stats_of(t_of(u))
  }
  list(obs = obs, null = null)
}

set_csr <- function(sets) {
  list(offsets = c(0L, cumsum(lengths(sets))), members = as.integer(unlist(sets)) - 1L)
}

test_that("the set tally counts, moments and keeps what a replay of its rotations gives", {
  set.seed(11)
  d <- 7L
  m <- 40L
  z <- matrix(rnorm(d * m), d)
  z[1L, 1:6] <- z[1L, 1:6] + 3
  sets <- list(1:6, c(3L, 9L, 20L), 7:40, 5L)
  cases <- list(list(d0 = 0, s0 = 0), list(d0 = 4, s0 = 1.3))
  for (cs in cases) {
    nd <- rotation_null(z, rep(d, m), 1L, cs$s0, cs$d0)
    nd$draw$sets <- set_csr(sets)
    nd$draw$top <- 0L
    obs <- sort(abs(rotation_statistics(z, rep(d, m), 1L, cs$s0, cs$d0)$statistic))
    set.seed(3)
    got <- .Call(nt_tally, nd$model, nd$draw, obs, 90L, 0L, 0L, 0L)
    set.seed(3)
    ref <- set_replay(z, cs$s0, cs$d0, sets, 90L)
    expect_equal(matrix(got$set_observed, 4L), unname(ref$obs), tolerance = 1e-12)
    e_null <- ref$null
    e_null[, , c(1L, 3L)] <- abs(e_null[, , c(1L, 3L)])
    e_obs <- ref$obs
    e_obs[, c(1L, 3L)] <- abs(e_obs[, c(1L, 3L)])
    counts <- vapply(1:3, function(k) colSums(sweep(e_null[, , k], 2L, e_obs[, k], ">=")), numeric(4))
    expect_identical(matrix(got$set_counts, 4L), unname(counts + 0))
    mo <- cbind(colSums(ref$null[, , 1L]^2), colSums(ref$null[, , 2L]),
                colSums(ref$null[, , 2L]^2), colSums(ref$null[, , 3L]^2))
    expect_equal(matrix(got$set_moments, 4L), unname(mo), tolerance = 1e-10)
    # kept: each set's 64 largest of 90, decreasing
    top <- array(got$set_top, c(64L, 4L, 3L))
    for (k in 1:3) for (s in 1:4) {
      expect_equal(top[, s, k], sort(e_null[, s, k], decreasing = TRUE)[1:64], tolerance = 1e-12)
    }
  }
})

test_that("fewer rotations than values kept leave NaN, and bad sets are refused", {
  set.seed(2)
  z <- matrix(rnorm(5 * 10), 5)
  nd <- rotation_null(z, rep(5L, 10), 1L, 0, 0)
  nd$draw$top <- 0L
  obs <- sort(abs(rotation_statistics(z, rep(5L, 10), 1L, 0, 0)$statistic))
  nd$draw$sets <- set_csr(list(1:3))
  got <- .Call(nt_tally, nd$model, nd$draw, obs, 5L, 0L, 0L, 0L)
  expect_true(all(is.nan(matrix(got$set_top, 64L)[6:64, ])))
  bad <- list(
    list(sets = list(offsets = c(0L, 3L), members = c(0L, 1L)), msg = "offsets must run"),
    list(sets = list(offsets = c(0L, 0L, 2L), members = c(0L, 1L)), msg = "every set needs"),
    list(sets = list(offsets = c(0L, 2L), members = c(0L, 10L)), msg = "0-based"),
    list(sets = list(offsets = c(0, 2), members = c(0L, 1L)), msg = "integer")
  )
  for (b in bad) {
    nd$draw$sets <- b$sets
    expect_error(.Call(nt_tally, nd$model, nd$draw, obs, 5L, 0L, 0L, 0L), b$msg)
  }
  z2 <- matrix(rnorm(6 * 10), 6)
  nf <- rotation_null(z2, rep(6L, 10), 2L, 0, 0)
  nf$draw$sets <- set_csr(list(1:3))
  nf$draw$top <- 0L
  expect_error(.Call(nt_tally, nf$model, nf$draw, obs, 5L, 0L, 0L, 0L), "one tested contrast")
})
