# The two-group routines ct_stats_idx, ct_sim_blocks, ct_sim_final and
# ct_block_sim, called through .Call. Oracles: t.test() and var() for the
# statistics, sample.int() and runif() from the same seed for the draws,
# and the plain-R recomputations of helper-two-group.R for bit-exact
# comparisons.

lattice_message <- paste0("lattice sampler: unif_rand() output is not on the expected grid ",
                          "in this R build; use sampler = \"sample.int\"")

# ---- ct_stats_idx ----------------------------------------------------------

test_that("ct_stats_idx agrees with t.test() and var() on random data", {
  set.seed(101)
  rows <- 25L
  n1 <- 4L
  n2 <- 6L
  pool <- rnorm(300, sd = 3)
  scale <- runif(rows, -2, 2)
  idx1 <- sample.int(300, rows * n1, replace = TRUE)
  idx2 <- sample.int(300, rows * n2, replace = TRUE)
  res <- .Call(ct_stats_idx, pool, idx1, idx2, rows, n1, n2, scale, 1L)
  expect_named(res, c("t", "sp"))
  x1 <- matrix(pool[idx1] * scale, rows)
  x2 <- matrix(pool[idx2] * scale, rows)
  t_ref <- vapply(seq_len(rows), function(j) {
    unname(t.test(x1[j, ], x2[j, ], var.equal = FALSE)$statistic)
  }, 1)
  sp_ref <- sqrt(((n1 - 1) * apply(x1, 1, var) + (n2 - 1) * apply(x2, 1, var)) / (n1 + n2 - 2))
  expect_equal(res$t, t_ref, tolerance = 1e-12)
  expect_equal(res$sp, sp_ref, tolerance = 1e-12)
  # Bit for bit in the routine's own order of operations.
  expect_identical(res, two_group_ref(x1, x2, n1, n2))
  expect_identical(.Call(ct_stats_idx, pool, idx1, idx2, rows, n1, n2, scale, 0L), res$sp)
})

test_that("ct_stats_idx checks dimensions, then indices", {
  pool <- c(1, 2, 3, 4)
  dims <- "ct_stats_idx: dimension mismatch"
  range <- "ct_stats_idx: index out of range"
  cases <- list(
    list(list(pool, 1:2, 3:4, -1L, 2L, 2L, c(1, 1), 1L), dims),
    list(list(pool, 1:3, 3:4, 1L, 2L, 2L, 1, 1L), dims),
    list(list(pool, 1:2, 3:5, 1L, 2L, 2L, 1, 1L), dims),
    list(list(pool, 1:2, 3:4, 1L, 2L, 2L, c(1, 1), 1L), dims),
    list(list(pool, 1:2, 3:4, 1L, 2L, 2L, numeric(0), 1L), dims),
    # A dimension error is reported before a bad index.
    list(list(pool, c(0L, 9L), 3:4, 1L, 2L, 2L, c(1, 1), 1L), dims),
    list(list(pool, c(1L, 0L), 3:4, 1L, 2L, 2L, 1, 1L), range),
    list(list(pool, c(1L, -3L), 3:4, 1L, 2L, 2L, 1, 1L), range),
    list(list(pool, c(1L, NA), 3:4, 1L, 2L, 2L, 1, 1L), range),
    list(list(pool, c(1L, 5L), 3:4, 1L, 2L, 2L, 1, 1L), range),
    list(list(pool, 1:2, c(3L, 5L), 1L, 2L, 2L, 1, 1L), range),
    list(list(pool, 1:2, c(.Machine$integer.max, 1L), 1L, 2L, 2L, 1, 1L), range),
    list(list(numeric(0), 1L, integer(0), 1L, 1L, 0L, 1, 0L), range)
  )
  expect_error_table(cases, ct_stats_idx, generator = "any")
  # An NA index arriving as a double is the integer NA, and fails too.
  expect_native_error(.Call(ct_stats_idx, pool, c(1, NA), c(3, 4), 1L, 2L, 2L, 1, 1L),
                      "ct_stats_idx: index out of range")
})

test_that("ct_stats_idx: worked example, constant groups and repeated indices", {
  res <- .Call(ct_stats_idx, c(1, 2, 3, 4, 5, 6), 1:3, 4:6, 1L, 3L, 3L, 1, 1L)
  expect_identical(res, list(t = -3 / sqrt(2 / 3), sp = 1))
  expect_equal(res$t, -3.6742346, tolerance = 1e-7)

  pool <- c(2, 1, 3)
  # Every value 2: t = 0 rather than NaN.
  expect_identical(.Call(ct_stats_idx, pool, rep(1L, 6), rep(1L, 4), 2L, 3L, 2L, c(1, 1), 1L),
                   list(t = c(0, 0), sp = c(0, 0)))
  # Groups of constant 1 and constant 3: sp = 0 and t = -Inf.
  expect_identical(.Call(ct_stats_idx, pool, rep(2L, 4), rep(3L, 6), 2L, 2L, 3L, c(1, 1), 1L),
                   list(t = c(-Inf, -Inf), sp = c(0, 0)))
  # The same pool element may serve several samples and both groups.
  res <- .Call(ct_stats_idx, c(1.5, -2, 7), c(1L, 1L, 2L), c(2L, 3L, 1L), 1L, 3L, 3L, 1, 1L)
  expect_equal(res$t, unname(t.test(c(1.5, 1.5, -2), c(-2, 7, 1.5))$statistic))
})

test_that("ct_stats_idx: small and empty groups follow IEEE arithmetic", {
  pool <- c(1, 4, 2, 8, 5, 7, 3)
  # n1 = 1: t is NaN, sp = sqrt(ss2 / (n2 - 1)).
  res <- .Call(ct_stats_idx, pool, 1L, 2:4, 1L, 1L, 3L, 1, 1L)
  expect_identical(res$t, NaN)
  expect_equal(res$sp, sd(c(4, 2, 8)))
  # n1 = 0 with rows >= 1: t is NaN, sp = sqrt(ss2 / (n2 - 2)).
  res <- .Call(ct_stats_idx, pool, integer(0), 2:5, 1L, 0L, 4L, 1, 1L)
  expect_identical(res$t, NaN)
  expect_equal(res$sp, sqrt(3 * var(c(4, 2, 8, 5)) / 2))
  # n1 = n2 = 1: 0 / 0; n1 = n2 = 0: sqrt(0 / -2) = -0.
  expect_identical(.Call(ct_stats_idx, pool, 1L, 2L, 1L, 1L, 1L, 1, 1L), list(t = NaN, sp = NaN))
  res <- .Call(ct_stats_idx, pool, integer(0), integer(0), 2L, 0L, 0L, c(1, 1), 1L)
  expect_identical(res$t, c(NaN, NaN))
  expect_identical(1 / res$sp, c(-Inf, -Inf))
  # n1 + n2 = 2: divisor 0.
  res <- .Call(ct_stats_idx, pool, 1:2, integer(0), 1L, 2L, 0L, 1, 1L)
  expect_identical(res$sp, Inf)
  # rows = 0: empty results whatever the group sizes.
  for (n in list(c(3L, 3L), c(-2L, 5L), c(0L, 0L))) {
    expect_identical(.Call(ct_stats_idx, pool, integer(0), integer(0), 0L, n[1], n[2],
                           numeric(0), 1L), list(t = numeric(0), sp = numeric(0)))
    expect_identical(.Call(ct_stats_idx, pool, integer(0), integer(0), 0L, n[1], n[2],
                           numeric(0), 0L), numeric(0))
  }
})

test_that("ct_stats_idx: want_t is any integer, and the sign of scale moves only t", {
  pool <- c(0.3, 1.7, -2.2, 4.1, 0.9, 2.5)
  args <- list(pool, c(1L, 2L, 3L, 4L), c(5L, 6L, 1L, 3L), 2L, 2L, 2L)
  both <- do.call(.Call, c(list(ct_stats_idx), args, list(c(1.5, 2), 1L)))
  expect_identical(do.call(.Call, c(list(ct_stats_idx), args, list(c(1.5, 2), NA_integer_))), both)
  expect_identical(do.call(.Call, c(list(ct_stats_idx), args, list(c(1.5, 2), -7L))), both)
  expect_identical(attributes(both), list(names = c("t", "sp")))
  flipped <- do.call(.Call, c(list(ct_stats_idx), args, list(c(-1.5, 2), 1L)))
  expect_identical(flipped$sp, both$sp)
  expect_identical(flipped$t, both$t * c(-1, 1))
})

# ---- ct_sim_final and ct_sim_blocks ------------------------------------------

test_that("ct_sim_final draws sample.int()'s indices and recomputes in R", {
  local_rng()
  pool <- rnorm(97)
  scale <- c(1, 0.5, 3, -2, 1.25)
  rows <- 5L
  for (sk in c("Rejection", "Rounding")) {
    suppressWarnings(RNGkind(sample.kind = sk))
    for (n in list(c(3L, 4L), c(2L, 2L), c(1L, 5L), c(0L, 3L), c(-2L, 3L))) {
      ref <- draws_ref(31, 97, (max(n[1], 0) + n[2]) * rows, "sample.int")
      set.seed(31)
      # A negative n1 makes the divisor negative: NaN with R's warning.
      res <- suppressWarnings(.Call(ct_sim_final, pool, rows, n[1], n[2], scale, 0L, 0L))
      info <- paste(sk, n[1], n[2])
      expect_identical(.Random.seed, ref$seed, info = info)
      expect_identical(res, sim_ref(pool, scale, rows, n[1], n[2], ref$k), info = info)
    }
  }
  # Against t.test on the same draws.
  RNGkind(sample.kind = "Rejection")
  ref <- draws_ref(32, 97, 7 * rows, "sample.int")
  x <- groups_from(pool, scale, rows, 3L, 4L, ref$k)
  set.seed(32)
  res <- .Call(ct_sim_final, pool, rows, 3L, 4L, scale, 0L, 0L)
  for (j in seq_len(rows)) {
    expect_equal(res$t[j], unname(t.test(x[[1]][j, ], x[[2]][j, ])$statistic), tolerance = 1e-12)
  }
})

test_that("ct_sim_final in the lattice mode replays from runif()", {
  pool <- seq(-3, 3, length.out = 41)
  scale <- c(2, 1, 0.5)
  for (kind in c("Mersenne-Twister", "L'Ecuyer-CMRG")) {
    local_rng(kind)
    cmrg <- kind == "L'Ecuyer-CMRG"
    ref <- draws_ref(45, 41, 7 * 3, "lattice", cmrg)
    set.seed(45)
    res <- .Call(ct_sim_final, pool, 3L, 3L, 4L, scale, 1L, as.integer(cmrg))
    expect_identical(.Random.seed, ref$seed)
    expect_identical(res, sim_ref(pool, scale, 3L, 3L, 4L, ref$k))
  }
})

test_that("ct_sim_blocks is replicate after replicate of the same draws", {
  pool <- c(-1.2, 0.4, 2.2, -0.3, 1.1, 0.8, -2.5)
  scale <- c(1, 2, 0.25, -1)
  rows <- 4L
  nsim <- 6L
  setups <- list(list("Mersenne-Twister", "sample.int"), list("Mersenne-Twister", "lattice"),
                 list("L'Ecuyer-CMRG", "lattice"))
  for (setup in setups) {
    local_rng(setup[[1]])
    cmrg <- setup[[1]] == "L'Ecuyer-CMRG"
    lattice <- as.integer(setup[[2]] == "lattice")
    ref <- draws_ref(52, 7, nsim * 5L * rows, setup[[2]], cmrg)
    set.seed(52)
    res <- .Call(ct_sim_blocks, pool, rows, 2L, 3L, scale, nsim, lattice, as.integer(cmrg))
    expect_identical(.Random.seed, ref$seed)
    expected <- unlist(lapply(seq_len(nsim), function(b) {
      k <- ref$k[(b - 1) * 5 * rows + seq_len(5 * rows)]
      sim_ref(pool, scale, rows, 2L, 3L, k)$sp
    }))
    expect_identical(res, expected, info = paste(setup, collapse = " "))

    # Its first replicate is ct_sim_final's sp, with the same draws.
    set.seed(52)
    first <- .Call(ct_sim_blocks, pool, rows, 2L, 3L, scale, 1L, lattice, as.integer(cmrg))
    state <- .Random.seed
    set.seed(52)
    final <- .Call(ct_sim_final, pool, rows, 2L, 3L, scale, lattice, as.integer(cmrg))
    expect_identical(final$sp, first)
    expect_identical(.Random.seed, state)
    expect_identical(first, res[seq_len(rows)])
  }
})

test_that("ct_sim_blocks and ct_sim_final check in order, before any draw", {
  local_rng()
  cases <- list(
    list(quote(.Call(ct_sim_blocks, numeric(0), 2L, 2L, 2L, 1, 1L, 0L, 0L)),
         "ct_sim_blocks: empty residual pool"),
    list(quote(.Call(ct_sim_blocks, 1, -1L, 2L, 2L, numeric(0), 1L, 0L, 0L)),
         "ct_sim_blocks: scale length != rows"),
    list(quote(.Call(ct_sim_blocks, 1, 2L, 2L, 2L, c(1, 1, 1), 1L, 1L, 0L)),
         "ct_sim_blocks: scale length != rows"),
    list(quote(.Call(ct_sim_final, numeric(0), 2L, 2L, 2L, 1, 0L, 0L)),
         "ct_sim_final: empty residual pool"),
    list(quote(.Call(ct_sim_final, 1, 2L, 2L, 2L, 1, 1L, 1L)),
         "ct_sim_final: scale length != rows"),
    list(quote(.Call(ct_sim_final, 1, -3L, 2L, 2L, numeric(0), 0L, 0L)),
         "ct_sim_final: scale length != rows")
  )
  expect_error_table(cases)
  # Conversions come first: a bad flag beats an empty pool.
  err <- native_error(.Call(ct_sim_blocks, numeric(0), 2L, 2L, 2L, 1, 1L, 0L, NULL))
  expect_identical(conditionMessage(err), "Expecting a single value: [extent=0].")
  err <- native_error(.Call(ct_sim_final, numeric(0), 2L, 2L, 2L, "1", 0L, 0L))
  expect_identical(conditionMessage(err),
                   "Not compatible with requested type: [type=character; target=double].")

  # Sizes that cannot be allocated: R's error for the result, the standard
  # library's for the sample block; neither reaches the generator.
  size_cases <- list(
    list(quote(.Call(ct_sim_blocks, 1, 2L, 2L, 2L, c(1, 1), -1L, 0L, 0L)),
         "negative length vectors are not allowed", "simpleError"),
    list(quote(.Call(ct_sim_blocks, 1, 2L, -1L, -3L, c(1, 1), 2L, 0L, 0L)),
         "cannot create std::vector larger than max_size()", "std::length_error"),
    list(quote(.Call(ct_sim_final, 1, 2L, -1L, -3L, c(1, 1), 0L, 0L)),
         "cannot create std::vector larger than max_size()", "std::length_error")
  )
  expect_error_table(size_cases)
})

test_that("no draws for zero replicates or zero features", {
  local_rng()
  set.seed(3)
  state <- .Random.seed
  expect_identical(.Call(ct_sim_blocks, c(1, 2), 2L, 3L, 3L, c(1, 1), 0L, 0L, 0L), numeric(0))
  expect_identical(.Call(ct_sim_blocks, c(1, 2), 0L, 3L, 3L, numeric(0), 5L, 1L, 0L), numeric(0))
  expect_identical(.Call(ct_sim_final, c(1, 2), 0L, 3L, 3L, numeric(0), 1L, 0L),
                   list(t = numeric(0), sp = numeric(0)))
  expect_identical(.Random.seed, state)
  # Negative replicate counts with no features allocate nothing either.
  expect_identical(.Call(ct_sim_blocks, c(1, 2), 0L, 3L, 3L, numeric(0), -4L, 0L, 0L), numeric(0))
  # No replicates, no off-grid error, whatever the generator.
  local_rng("Wichmann-Hill")
  expect_identical(.Call(ct_sim_blocks, c(1, 2), 2L, 3L, 3L, c(1, 1), 0L, 1L, 0L), numeric(0))
})

test_that("a one-value pool gives sp = 0 and t = 0, and still draws", {
  for (kind in c("Mersenne-Twister", "L'Ecuyer-CMRG")) {
    local_rng(kind)
    cmrg <- as.integer(kind == "L'Ecuyer-CMRG")
    set.seed(12)
    res <- .Call(ct_sim_final, 1, 3L, 2L, 4L, c(1, 1, 1), 1L, cmrg)
    expect_identical(res, list(t = c(0, 0, 0), sp = c(0, 0, 0)))
    # Every lattice draw of n = 1 takes exactly one runif().
    expect_identical(.Random.seed, draws_ref(12, 1, 18, "lattice", cmrg == 1L)$seed)
    set.seed(12)
    expect_identical(.Call(ct_sim_blocks, 1, 3L, 2L, 4L, c(1, 1, 1), 2L, 1L, cmrg), rep(0, 6))
    expect_identical(.Random.seed, draws_ref(12, 1, 36, "lattice", cmrg == 1L)$seed)
  }
  local_rng()
  set.seed(12)
  .Call(ct_sim_blocks, 1, 3L, 2L, 4L, c(1, 1, 1), 2L, 0L, 0L)
  expect_identical(.Random.seed, draws_ref(12, 1, 36, "sample.int")$seed)
})

test_that("simulated degenerate designs follow IEEE arithmetic", {
  local_rng()
  pool <- c(1, 2, 4)
  # n1 = n2 = 1: every sum of squares is 0 and the divisor is 0.
  set.seed(2)
  expect_identical(.Call(ct_sim_blocks, pool, 2L, 1L, 1L, c(1, 1), 3L, 0L, 0L), rep(NaN, 6))
  # n1 + n2 = 2 with a varying group: +Inf.
  set.seed(2)
  k <- sample.int(3, 4, replace = TRUE)
  set.seed(2)
  res <- .Call(ct_sim_final, pool, 2L, 2L, 0L, c(1, 1), 0L, 0L)
  expect_identical(res, sim_ref(pool, c(1, 1), 2L, 2L, 0L, k))
  x1 <- matrix(pool[k], 2)
  expect_identical(res$sp, ifelse(x1[, 1] == x1[, 2], NaN, Inf))
  # Integer pool and scale are the same as their doubles.
  set.seed(2)
  a <- .Call(ct_sim_blocks, 1:5, 2L, 3L, 2L, 2:3, 2L, 0L, 0L)
  set.seed(2)
  expect_identical(.Call(ct_sim_blocks, as.double(1:5), 2L, 3L, 2L, c(2, 3), 2L, 0L, 0L), a)
})

test_that("an off-lattice generator fails after every draw, long message", {
  for (kind in c("Wichmann-Hill", "Marsaglia-Multicarry")) {
    local_rng(kind)
    ref <- draws_ref(8, 30, 3 * 5 * 2, "lattice")
    set.seed(8)
    err <- native_error(.Call(ct_sim_blocks, as.double(1:30), 2L, 2L, 3L, c(1, 1), 3L, 1L, 0L))
    expect_identical(class(err), c("Rcpp::exception", "C++Error", "error", "condition"))
    expect_identical(conditionMessage(err), lattice_message)
    expect_identical(.Random.seed, ref$seed)

    ref <- draws_ref(8, 30, 5 * 2, "lattice", cmrg = TRUE)
    set.seed(8)
    expect_native_error(.Call(ct_sim_final, as.double(1:30), 2L, 2L, 3L, c(1, 1), 1L, 1L),
                        lattice_message)
    expect_identical(.Random.seed, ref$seed)

    # The sample.int mode never fails.
    ref <- draws_ref(8, 30, 5 * 2, "sample.int")
    set.seed(8)
    res <- .Call(ct_sim_final, as.double(1:30), 2L, 2L, 3L, c(1, 1), 0L, 0L)
    expect_identical(res, sim_ref(as.double(1:30), c(1, 1), 2L, 2L, 3L, ref$k))
  }
})

# ---- ct_block_sim --------------------------------------------------------------


test_that("ct_block_sim blocks are heads of pool[sample.int(N)]", {
  local_rng()
  pool <- round(rnorm(40), 3)
  scale <- c(1, -0.5, 2)
  # q1 = 12, q2 = 15 <= N: both without replacement; then N = 13 between
  # them; N = 12 exactly q1; N = 5 below both.
  for (N in c(40L, 13L, 12L, 5L)) {
    for (sk in c("Rejection", "Rounding")) {
      suppressWarnings(RNGkind(sample.kind = sk))
      p <- pool[seq_len(N)]
      set.seed(N)
      expected <- block_sim_ref(p, 3L, 4L, 5L, scale, 3L)
      state <- .Random.seed
      set.seed(N)
      res <- .Call(ct_block_sim, p, 3L, 4L, 5L, scale, 3L, 1L)
      expect_identical(res, expected, info = paste(N, sk))
      expect_identical(.Random.seed, state, info = paste(N, sk))
      set.seed(N)
      expect_identical(.Call(ct_block_sim, p, 3L, 4L, 5L, scale, 3L, 0L), expected$sp)
    }
  }
  # Without replacement no pool position repeats within a block.
  RNGkind(sample.kind = "Rejection")
  set.seed(1)
  perm <- sample.int(12)
  set.seed(1)
  res <- .Call(ct_block_sim, as.double(1:12), 3L, 4L, 4L, c(1, 1, 1), 1L, 1L)
  x1 <- matrix(as.double(perm), 3)
  expect_identical(res$sp[1:3] > 0, rep(TRUE, 3))
  expect_identical(sort(as.vector(x1)), as.double(1:12))
})

test_that("ct_block_sim agrees with t.test() on the drawn blocks", {
  local_rng()
  pool <- rnorm(60)
  scale <- c(1, 3)
  set.seed(5)
  p1 <- sample.int(60)
  p2 <- sample.int(60)
  set.seed(5)
  res <- .Call(ct_block_sim, pool, 2L, 3L, 4L, scale, 1L, 1L)
  x1 <- matrix(pool[p1[1:6]] * scale, 2)
  x2 <- matrix(pool[p2[1:8]] * scale, 2)
  for (j in 1:2) {
    expect_equal(res$t[j], unname(t.test(x1[j, ], x2[j, ])$statistic), tolerance = 1e-12)
    expect_equal(res$sp[j], sqrt((2 * var(x1[j, ]) + 3 * var(x2[j, ])) / 5), tolerance = 1e-12)
  }
})

test_that("ct_block_sim: empty blocks still cost N draws", {
  local_rng()
  N <- 9L
  # rows = 0: both blocks are empty and take the without-replacement branch.
  set.seed(14)
  expect_identical(.Call(ct_block_sim, as.double(1:N), 0L, 3L, 3L, numeric(0), 2L, 1L),
                   list(t = numeric(0), sp = numeric(0)))
  after <- .Random.seed
  set.seed(14)
  for (i in 1:4) sample.int(N)
  expect_identical(after, .Random.seed)
  # n1 = 0: group 1 still draws a full permutation.
  set.seed(14)
  res <- .Call(ct_block_sim, as.double(1:N), 2L, 0L, 3L, c(1, 1), 2L, 1L)
  state <- .Random.seed
  set.seed(14)
  expect_identical(res, block_sim_ref(as.double(1:N), 2L, 0L, 3L, c(1, 1), 2L))
  expect_identical(.Random.seed, state)
  expect_true(all(is.nan(res$t)))
  # nsim = 0: nothing drawn.
  set.seed(14)
  state <- .Random.seed
  expect_identical(.Call(ct_block_sim, as.double(1:N), 2L, 3L, 3L, c(1, 1), 0L, 1L),
                   list(t = numeric(0), sp = numeric(0)))
  expect_identical(.Call(ct_block_sim, as.double(1:N), 2L, 3L, 3L, c(1, 1), 0L, 0L), numeric(0))
  expect_identical(.Random.seed, state)
  # n1 + n2 = 2: divisor 0.
  set.seed(14)
  res <- .Call(ct_block_sim, c(1, 2, 3), 1L, 1L, 1L, 1, 2L, 0L)
  expect_identical(res, c(NaN, NaN))
  set.seed(14)
  res <- .Call(ct_block_sim, c(1, 2, 3), 1L, 2L, 0L, 1, 2L, 0L)
  expect_identical(res, c(Inf, Inf))
  # want_t NA is on; same seed, same result.
  set.seed(14)
  a <- .Call(ct_block_sim, as.double(1:N), 2L, 2L, 3L, c(1, 2), 2L, NA_integer_)
  set.seed(14)
  expect_identical(.Call(ct_block_sim, as.double(1:N), 2L, 2L, 3L, c(1, 2), 2L, 1L), a)
  expect_named(a, c("t", "sp"))
})

test_that("ct_block_sim checks in order, before any draw", {
  local_rng()
  cases <- list(
    list(quote(.Call(ct_block_sim, numeric(0), 2L, -1L, 2L, 1, 1L, 0L)),
         "ct_block_sim: empty residual pool", "Rcpp::exception"),
    list(quote(.Call(ct_block_sim, 1, 2L, -1L, 2L, 1, 1L, 0L)),
         "ct_block_sim: scale length != rows", "Rcpp::exception"),
    list(quote(.Call(ct_block_sim, 1, -1L, 2L, 2L, numeric(0), 1L, 0L)),
         "ct_block_sim: scale length != rows", "Rcpp::exception"),
    list(quote(.Call(ct_block_sim, c(1, 2), 2L, -1L, 2L, c(1, 1), -3L, 0L)),
         "ct_block_sim: group sizes must not be negative", "Rcpp::exception"),
    list(quote(.Call(ct_block_sim, c(1, 2), 2L, 2L, -1L, c(1, 1), 1L, 1L)),
         "ct_block_sim: group sizes must not be negative", "Rcpp::exception"),
    list(quote(.Call(ct_block_sim, c(1, 2), 2L, 2L, 2L, c(1, 1), -1L, 1L)),
         "negative length vectors are not allowed", "simpleError"),
    list(quote(.Call(ct_block_sim, c(1, 2), 2L, -2L, -1L, c(1, 1), 1L, 1L)),
         "cannot create std::vector larger than max_size()", "std::length_error")
  )
  expect_error_table(cases)
  err <- native_error(.Call(ct_block_sim, numeric(0), 2L, 2L, 2L, 1, 1L, 1:3))
  expect_identical(conditionMessage(err), "Expecting a single value: [extent=3].")
  # With no features a negative size makes no block and is no error.
  expect_identical(.Call(ct_block_sim, c(1, 2), 0L, -1L, 3L, numeric(0), 1L, 0L), numeric(0))
})
