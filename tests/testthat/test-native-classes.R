# The classical statistics' null of nt_tally ("classes"): replicates drawn
# per class and tallied against the observed statistics inside the routine. Oracles: ct_sim_final and
# cf_sim_draw from the same seed (bit for bit), findInterval() and
# tabulate() for the tally, a plain-R recomputation from sample.int() and
# ct_sample_idx() draws.

# ---- helpers -----------------------------------------------------------------

# Welch's t (two classes) or Welch's F of one data set x (rows x columns)
# in plain R.
stats_ref <- function(x, labels, k) {
  rows <- nrow(x)
  n <- tabulate(labels + 1L, k)
  cls <- function(f) vapply(seq_len(k) - 1L, f, numeric(rows))
  m <- cls(function(c) {
    s <- 0
    for (i in which(labels == c)) s <- s + x[, i]
    s / n[c + 1L]
  })
  v <- cls(function(c) {
    s <- 0
    for (i in which(labels == c)) s <- s + (x[, i] - m[, c + 1L])^2
    s / (n[c + 1L] - 1)
  })
  if (k == 2L) {
    se <- sqrt(v[, 1] / n[1] + v[, 2] / n[2])
    d <- m[, 1] - m[, 2]
    t <- d / se
    t[abs(d) < 1e-6 & se < 1e-6] <- 0
    return(list(stat = t, ext = abs(t)))
  }
  w <- sweep(1 / v, 2, n, `*`)
  mw <- rowSums(w * m) / rowSums(w)
  f <- rowSums(w * (m - mw)^2) / (k - 1)
  list(stat = f, ext = f)
}

# The null values of nsim replicates drawn in plain R: column by column the
# indices from `draw` (1-based).
null_ref <- function(a, draw = function(n, size) sample.int(n, size, replace = TRUE)) {
  rows <- a$rows
  k <- a$k
  sc <- matrix(a$scale, rows, k)
  start <- a$offsets[c(TRUE, FALSE)]
  width <- a$offsets[c(FALSE, TRUE)] - start
  stat <- ext <- numeric(0)
  for (r in seq_len(a$nsim)) {
    x <- matrix(0, rows, length(a$labels))
    for (i in seq_along(a$labels)) {
      c <- a$labels[i] + 1L
      x[, i] <- a$pool[start[c] + draw(width[c], rows)] * sc[, c]
    }
    s <- stats_ref(x, a$labels, k)
    stat <- c(stat, s$stat)
    ext <- c(ext, s$ext)
  }
  list(stat = stat, ext = ext, x = x)
}

lattice_message <- paste0("lattice sampler: unif_rand() output is not on the expected grid ",
                          "in this R build; use sampler = \"sample.int\"")

# ---- tests -------------------------------------------------------------------

test_that("without priors it replays ct_sim_final and cf_sim_draw bit for bit", {
  local_rng()
  pool <- rnorm(150)
  rows <- 9L
  # A zero scale makes a constant feature: t = 0 by Welch's guard, F = NaN.
  scale <- c(runif(rows - 1L, 0.5, 2), 0)
  cases <- list(
    list(stat = 2L, labels = rep(0:1, c(3, 4)), lattice = 0L),
    list(stat = 2L, labels = rep(0:1, c(2, 2)), lattice = 1L),
    list(stat = 3L, labels = c(0L, 2L, 1L, 1L, 0L, 2L, 2L), lattice = 0L),
    list(stat = 3L, labels = c(1L, 1L, 0L, 2L, 0L), lattice = 1L))
  for (cs in cases) {
    k <- max(cs$labels) + 1L
    one <- if (cs$stat == 2L) {
      n <- tabulate(cs$labels + 1L)
      function() .Call(ct_sim_final, pool, rows, n[1], n[2], scale, cs$lattice, 0L)$t
    } else {
      function() .Call(cf_sim_draw, pool, rows, length(cs$labels), scale, cs$labels, k,
                       cs$lattice, 0L)$F
    }
    set.seed(11)
    ref <- unlist(lapply(1:7, function(i) one()))
    seed_after <- .Random.seed
    ext <- extremeness(cs$stat)(ref)
    # Ties with null values, and values a rounding step beside them.
    tied <- sample(ext[is.finite(ext)], 4)
    obs <- sort(c(runif(20, 0, 4), tied, tied * (1 + 2^-52), 0, Inf))
    a <- nt_args(pool, rows, cs$labels, rep(scale, k), statistic = cs$stat, obs = obs,
                 nsim = 7L, keep = 12L, use_lattice = cs$lattice)
    set.seed(11)
    res <- nt_call(a)
    expect_identical(.Random.seed, seed_after)
    expect_identical(res, tally_null(ref, obs, extremeness(cs$stat), 12L))
    # Replicates split over two calls add up to the same tally.
    set.seed(11)
    r3 <- nt_call(modifyList(a, list(nsim = 3L, keep = 1000L)))
    r4 <- nt_call(modifyList(a, list(nsim = 4L, keep = 1000L)))
    expect_identical(.Random.seed, seed_after)
    expect_identical(r3$counts + r4$counts, res$counts)
    expect_identical(r3$m + r4$m, res$m)
    expect_identical(c(r3$keep, r4$keep), ref[!is.nan(ext)])
  }
  # No replicates: no draws, an empty tally.
  set.seed(11)
  res <- nt_call(nt_args(pool, rows, 0:1, rep(scale, 2), obs = 1:3, nsim = 0L, keep = 5L))
  expect_identical(res, list(counts = numeric(4), m = 0, keep = numeric(0), top = numeric(0)))
  expect_identical(.Random.seed, {
    set.seed(11)
    .Random.seed
  })
})

test_that("Welch's t and F match a plain-R recomputation from the same draws", {
  local_rng()
  pool <- rt(200, 6)
  rows <- 12L
  # Feature 1 is constant: Welch's guard makes its t 0, its F is 0 / 0.
  flat <- 1 + rows * (0:2)
  scale3 <- replace(runif(3 * rows, 0.3, 2), flat, 0)
  # Class ranges of different lengths, partly overlapping.
  off3 <- c(0, 40, 40, 200, 10, 97)
  for (labels in list(c(0L, 1L, 1L, 0L, 1L, 0L, 0L), rep(0:2, c(3, 2, 4)),
                      c(2L, 0L, 1L, 1L, 0L, 2L, 1L, 0L))) {
    k <- max(labels) + 1L
    a <- nt_args(pool, rows, labels, scale3[seq_len(rows * k)], offsets = off3[seq_len(2 * k)],
                 obs = sort(c(runif(60, 0, 5), 0, Inf)), nsim = 4L, keep = 30L, top = 25L)
    set.seed(21)
    ref <- null_ref(a)
    seed_after <- .Random.seed
    set.seed(21)
    res <- nt_call(a)
    expect_identical(.Random.seed, seed_after)
    want <- tally_null(ref$stat, a$obs, extremeness(a$statistic), 30L)
    expect_identical(res$counts, want$counts)
    # the largest extremeness values, decreasing, NaN ones left out
    expect_equal(res$top, head(sort(ref$ext[!is.nan(ref$ext)], decreasing = TRUE), 25L),
                 tolerance = 1e-13)
    expect_identical(res$m, want$m)
    expect_equal(res$keep, want$keep, tolerance = 1e-12)
  }
})

test_that("interleaved classes give ct_stats_idx's t from the same draws, bit for bit", {
  local_rng()
  pool <- rnorm(90)
  rows <- 7L
  scale <- runif(rows, 0.5, 2)
  labels <- c(1L, 0L, 0L, 1L, 0L, 1L, 1L)
  a <- nt_args(pool, rows, labels, rep(scale, 2), offsets = c(0, 40, 25, 90), nsim = 1L,
               keep = rows)
  # column by column, each from its class's range of the pool (1-based)
  set.seed(9)
  idx <- vapply(labels, function(c) {
    as.integer(a$offsets[2L * c + 1L] + sample.int(diff(a$offsets[2L * c + 1:2]), rows, TRUE))
  }, integer(rows))
  want <- .Call(ct_stats_idx, pool, idx[, labels == 0L], idx[, labels == 1L], rows, 3L, 4L,
                scale, 1L)$t
  set.seed(9)
  expect_identical(nt_call(a)$keep, want)
})

test_that("lattice mode draws what ct_sample_idx draws, and fails off the lattice", {
  pool <- rnorm(120)
  rows <- 6L
  labels <- c(1L, 0L, 2L, 0L, 2L, 1L)
  for (gen in list(c("Mersenne-Twister", 0L), c("L'Ecuyer-CMRG", 1L))) {
    local_rng(gen[1])
    cmrg <- as.integer(gen[2])
    a <- nt_args(pool, rows, labels, runif(3 * rows, 0.5, 2), offsets = c(0, 7, 7, 120, 3, 60),
                 statistic = 2L, obs = sort(runif(30, 0, 3)), nsim = 3L, keep = 100L,
                 use_lattice = 1L, cmrg_grid = cmrg)
    set.seed(4)
    ref <- null_ref(a, function(n, size) .Call(ct_sample_idx, n, size, 1L, cmrg))
    seed_after <- .Random.seed
    set.seed(4)
    res <- nt_call(a)
    expect_identical(.Random.seed, seed_after, info = gen[1])
    want <- tally_null(ref$stat, a$obs, abs, 100L)
    expect_identical(res$counts, want$counts, info = gen[1])
    expect_equal(res$keep, want$keep, tolerance = 1e-12, info = gen[1])
  }
  # Wichmann-Hill's outputs are off the 2^-32 lattice: every draw is still
  # made, then the call fails.
  local_rng("Wichmann-Hill")
  set.seed(5)
  used <- lattice_replay(50, 4 * rows, cmrg = FALSE)$used
  set.seed(5)
  runif(used)
  seed_after <- .Random.seed
  set.seed(5)
  a <- nt_args(pool[1:50], rows, rep(0:1, 2), rep(1, 2 * rows), nsim = 1L, use_lattice = 1L)
  expect_native_error(nt_call(a), lattice_message)
  expect_identical(.Random.seed, seed_after)
})

test_that("argument errors come in order, before any draw", {
  local_rng()
  rows <- 3L
  base <- nt_args(rnorm(20), rows, c(0L, 1L, 1L, 0L), rep(1, 2 * rows), obs = c(1, 2))
  msg <- function(s) paste0("nt_tally: ", s)
  # In the order of the checks; case i is applied on top of cases i+1, ...,
  # so each check must come before all the later ones.
  breaks <- list(
    list(list(nsim = NA_integer_), msg("nsim and keep must not be negative")),
    list(list(keep = -2L), msg("nsim and keep must not be negative")),
    list(list(k = 1L), msg("k must be at least 2")),
    list(list(rows = -1L), msg("rows must not be negative")),
    # a linear model's codes
    list(list(statistic = 0L), msg("a class null's statistic must be 2 or 3")),
    list(list(statistic = 4L), msg("a class null's statistic must be 2 or 3")),
    list(list(offsets = c(0, 20, 0)), msg("length(offsets) != 2 * k")),
    list(list(scale = rep(1, rows)), msg("length(scale) != rows * k")),
    list(list(offsets = c(0, 20, 5, 5)),
         msg("class ranges must be whole numbers with 0 <= start < end <= length(pool)")),
    list(list(offsets = c(0, 21, 0, 20)),
         msg("class ranges must be whole numbers with 0 <= start < end <= length(pool)")),
    list(list(offsets = c(0.5, 20, 0, 20)),
         msg("class ranges must be whole numbers with 0 <= start < end <= length(pool)")),
    list(list(offsets = c(NaN, 20, 0, 20)),
         msg("class ranges must be whole numbers with 0 <= start < end <= length(pool)")),
    list(list(labels = c(0L, 1L, NA, 0L)), msg("class index out of range")),
    list(list(labels = c(0L, 2L, 1L, 0L)), msg("class index out of range")),
    list(list(labels = c(0L, 0L, 0L)), msg("every class needs at least one column")),
    list(list(obs = c(2, 1)), msg("obs must be sorted increasingly, without NaN")),
    list(list(obs = c(1, NaN, 3)), msg("obs must be sorted increasingly, without NaN")),
    list(list(top = -1L), msg("top must not be negative")))
  for (i in seq_along(breaks)) {
    a <- base
    for (b in rev(breaks[i:length(breaks)])) a <- modifyList(a, b[[1]])
    seed <- .Random.seed
    expect_native_error(nt_call(a), breaks[[i]][[2]])
    expect_identical(.Random.seed, seed, info = i)
  }
  # Each message alone, without the later faults.
  for (b in breaks) expect_native_error(nt_call(modifyList(base, b[[1]])), b[[2]])
})
