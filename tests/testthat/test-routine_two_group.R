# row_welch() and simulate_two_group(). Oracles: t.test() and var() for the
# statistics, sample.int() and runif() from the same seed for the draws,
# and the plain-R recomputations of helper-two-group.R for bit-exact
# comparisons. The routines themselves are tested in
# test-native-two-group.R.

test_that("row_welch() agrees with t.test() on every row", {
  set.seed(7)
  x <- matrix(rnorm(30 * 7, mean = rep(1:30, 7)), nrow = 30,
              dimnames = list(paste0("g", 1:30), paste0("s", 1:7)))
  group <- c("b", "a", "b", "a", "a", "b", "a")
  res <- row_welch(x, group)
  expect_s3_class(res, "data.frame")
  expect_identical(names(res), c("t", "sp"))
  expect_identical(rownames(res), rownames(x))
  expect_identical(attr(res, "groups"), c("a", "b"))
  a <- group == "a"
  for (j in seq_len(nrow(x))) {
    expect_equal(res$t[j], unname(t.test(x[j, a], x[j, !a], var.equal = FALSE)$statistic),
                 tolerance = 1e-12)
    expect_equal(res$sp[j], sqrt((3 * var(x[j, a]) + 2 * var(x[j, !a])) / 5), tolerance = 1e-12)
  }
  # Factor level order decides which group is first; unused levels drop.
  f <- factor(group, levels = c("c", "b", "a"))
  flipped <- row_welch(x, f)
  expect_identical(attr(flipped, "groups"), c("b", "a"))
  expect_identical(flipped$t, -res$t)
  # sp sums the other group first, so it may differ in the last bit.
  expect_equal(flipped$sp, res$sp, tolerance = 1e-14)
  # Data frames, logical and integer groupings, no row names.
  expect_identical(row_welch(as.data.frame(x), group), res)
  expect_identical(unname(as.matrix(row_welch(unname(x), group == "b"))),
                   unname(as.matrix(res)))
  expect_identical(row_welch(x, ifelse(a, 1L, 2L))$t, res$t)
  # A missing value affects only its row.
  x[3, 2] <- NA
  na <- row_welch(x, group)
  expect_true(is.na(na$t[3]) && is.na(na$sp[3]))
  expect_identical(na[-3, ], res[-3, ])
})

test_that("row_welch() rejects bad input in the user's terms", {
  x <- matrix(1:12 + 0.5, nrow = 2)
  expect_snapshot(error = TRUE, {
    row_welch(letters[1:6], rep(1:2, 3))
    row_welch(data.frame(a = 1:2, b = c("x", "y")), 1:2)
    row_welch(x, rep(1:2, 2))
    row_welch(x, c(1, 1, 2, 2, NA, 2))
    row_welch(x, rep("a", 6))
    row_welch(x, rep(1:3, 2))
    row_welch(x, list(1, 2, 1, 2, 1, 2))
  })
  bad <- list(quote(row_welch("a", 1)), quote(row_welch(x, 1:5)),
              quote(row_welch(x, rep(1, 6))), quote(row_welch(x, c(1:5, NA))))
  for (call in bad) {
    expect_error(eval(call), class = "rlang_error")
  }
})

test_that("simulate_two_group() matches the routines and reproduces by seed", {
  local_rng()
  pool <- rnorm(50)
  scale <- c(a = 1, b = 2.5, c = 0.5)
  set.seed(10)
  sim <- simulate_two_group(pool, scale, 3, 4, nsim = 5)
  state <- .Random.seed
  expect_named(sim, c("t", "sp"))
  expect_identical(dimnames(sim$t), list(c("a", "b", "c"), NULL))
  expect_identical(dim(sim$sp), c(3L, 5L))
  # Oracle: sample.int() indices, replicate by replicate.
  ref <- draws_ref(10, 50, 5 * 7 * 3, "sample.int")
  expect_identical(state, ref$seed)
  for (b in 1:5) {
    k <- ref$k[(b - 1) * 21 + 1:21]
    expect_identical(list(t = unname(sim$t[, b]), sp = unname(sim$sp[, b])),
                     sim_ref(pool, unname(scale), 3L, 3L, 4L, k))
  }
  # sp alone is the same draws; replicates split over calls are the same.
  set.seed(10)
  expect_identical(simulate_two_group(pool, scale, 3, 4, 5, statistic = "sp"),
                   list(sp = sim$sp))
  set.seed(10)
  part1 <- simulate_two_group(pool, scale, 3, 4, 2)
  part2 <- simulate_two_group(pool, scale, 3, 4, 3)
  expect_identical(cbind(part1$t, part2$t), sim$t)
  expect_identical(.Random.seed, state)

  # Blocks without replacement.
  set.seed(10)
  blk <- simulate_two_group(pool, scale, 3, 4, 5, method = "block")
  set.seed(10)
  ref <- block_sim_ref(pool, 3L, 3L, 4L, unname(scale), 5L)
  expect_identical(unname(blk$t), matrix(ref$t, 3))
  expect_identical(unname(blk$sp), matrix(ref$sp, 3))
  set.seed(10)
  expect_identical(simulate_two_group(pool, scale, 3, 4, 5, method = "block", statistic = "sp"),
                   list(sp = blk$sp))

  # Choices match partially.
  set.seed(10)
  expect_identical(simulate_two_group(pool, scale, 3, 4, 5, method = "bl", statistic = "sp"),
                   list(sp = blk$sp))

  # The lattice sampler on both lattices.
  for (kind in c("Mersenne-Twister", "L'Ecuyer-CMRG")) {
    local_rng(kind)
    set.seed(10)
    lat <- simulate_two_group(pool, scale, 3, 4, 2, sampler = "lattice")
    ref <- draws_ref(10, 50, 2 * 7 * 3, "lattice", cmrg = kind == "L'Ecuyer-CMRG")
    expect_identical(unname(lat$sp[, 2]), sim_ref(pool, unname(scale), 3L, 3L, 4L, ref$k[22:42])$sp)
    set.seed(10)
    expect_identical(
      simulate_two_group(pool, scale, 3, 4, 2, statistic = "sp", sampler = "lattice"),
      list(sp = lat$sp)
    )
  }
  # Zero replicates: empty matrices, no draws.
  set.seed(10)
  state <- .Random.seed
  empty <- simulate_two_group(pool, scale, 3, 4, 0)
  expect_identical(dim(empty$t), c(3L, 0L))
  expect_identical(.Random.seed, state)
})

test_that("simulate_two_group() rejects bad input before any draw", {
  local_rng()
  set.seed(4)
  state <- .Random.seed
  expect_snapshot(error = TRUE, {
    simulate_two_group(numeric(0), 1, 2, 2, 3)
    simulate_two_group(c(1, NA), 1, 2, 2, 3)
    simulate_two_group("a", 1, 2, 2, 3)
    simulate_two_group(1:5, numeric(0), 2, 2, 3)
    simulate_two_group(1:5, c(1, NA), 2, 2, 3)
    simulate_two_group(1:5, 1, 0, 2, 3)
    simulate_two_group(1:5, 1, 2, 2.5, 3)
    simulate_two_group(1:5, 1, 2, 2, -1)
    simulate_two_group(1:5, 1, 2, 2, 3, method = "perm")
    simulate_two_group(1:5, 1, 2, 2, 3, statistic = c("t", "sp"))
    simulate_two_group(1:5, 1, 2, 2, 3, sampler = "fast")
    simulate_two_group(1:5, 1, 2, 2, 3, method = "block", sampler = "lattice")
  })
  expect_identical(.Random.seed, state)
  local_rng("Wichmann-Hill")
  set.seed(4)
  state <- .Random.seed
  expect_snapshot(error = TRUE, simulate_two_group(1:5, 1, 2, 2, 3, sampler = "lattice"))
  expect_identical(.Random.seed, state)
  expect_identical(RNGkind()[1], "Wichmann-Hill")
})

test_that("row_welch carries duplicated row names, made unique as as.data.frame() does", {
  x <- matrix(c(1, 2, 3, 4, 2, 2, 5, 1, 3, 7, 1, 1), 3,
              dimnames = list(c("TP53", "MYC", "TP53"), NULL))
  res <- row_welch(x, c(1, 1, 2, 2))
  expect_identical(rownames(res), c("TP53", "MYC", "TP53.1"))
  expect_identical(rownames(row_welch(unname(x), c(1, 1, 2, 2))), c("1", "2", "3"))
})
