# The exported one-way functions row_oneway(), simulate_oneway() and
# permute_oneway(): agreement with oneway.test() and lm(), the handling of the
# grouping, names, and errors in the user's terms.

test_that("row_oneway agrees with oneway.test and lm for every kind of grouping", {
  set.seed(501)
  x <- matrix(rnorm(7 * 11, mean = 3), 7, dimnames = list(paste0("f", 1:7), NULL))
  group <- c("b", "a", "c", "a", "b", "c", "c", "a", "b", "b", "a")
  res <- row_oneway(x, group)
  expect_s3_class(res, "data.frame")
  expect_named(res, c("F", "rmse"))
  expect_identical(rownames(res), rownames(x))
  expect_identical(attr(res, "classes"), c("a", "b", "c"))
  for (j in seq_len(nrow(x))) {
    ow <- oneway.test(x[j, ] ~ group, var.equal = TRUE)$statistic
    expect_equal(res$F[j], unname(ow), tolerance = 1e-12)
    expect_equal(res$rmse[j], sigma(lm(x[j, ] ~ group)), tolerance = 1e-12)
  }
  # The same classes given another way; class numbers in the same order give
  # the same bits.
  codes <- match(group, c("a", "b", "c"))
  for (g in list(factor(group), codes, as.double(codes) * 10)) {
    expect_equal(row_oneway(x, g), res, ignore_attr = TRUE, tolerance = 0)
  }
  # Another class order may change the last bits only.
  rev_levels <- factor(group, levels = c("c", "b", "a"))
  res_rev <- row_oneway(x, rev_levels)
  expect_identical(attr(res_rev, "classes"), c("c", "b", "a"))
  expect_equal(res_rev, res, ignore_attr = TRUE, tolerance = 1e-14)
  # A logical grouping has the two classes FALSE and TRUE.
  lg <- group == "a"
  expect_equal(row_oneway(x, lg)$F, unname(vapply(1:7, function(j)
    oneway.test(x[j, ] ~ lg, var.equal = TRUE)$statistic, 0)), tolerance = 1e-12)
  # A data frame of samples is accepted as its matrix.
  expect_identical(row_oneway(as.data.frame(x), group), res)
})

test_that("row_oneway drops unused levels and handles missing values row by row", {
  set.seed(502)
  x <- matrix(rnorm(4 * 8), 4)
  group <- rep(c("lo", "hi"), 4)
  ref <- row_oneway(x, group)
  padded <- factor(group, levels = c("hi", "mid", "lo"))
  res <- row_oneway(x, padded)
  expect_identical(attr(res, "classes"), c("hi", "lo"))
  expect_false(anyNA(res$F))
  expect_equal(res, ref, ignore_attr = TRUE, tolerance = 1e-14)
  # Missing values.
  x[2, 5] <- NA
  res <- row_oneway(x, group)
  expect_true(is.na(res$F[2]) && is.na(res$rmse[2]))
  expect_identical(res[-2, ], ref[-2, ])
})

test_that("row_oneway carries row names, made unique as as.data.frame() does", {
  x <- matrix(c(1, 2, 3, 4, 2, 2, 5, 1, 3, 7, 1, 1), 3,
              dimnames = list(c("TP53", "MYC", "TP53"), NULL))
  res <- row_oneway(x, c(1, 1, 2, 2))
  expect_identical(rownames(res), rownames(as.data.frame(x)))
  expect_identical(rownames(res), c("TP53", "MYC", "TP53.1"))
  expect_identical(rownames(row_oneway(unname(x), c(1, 1, 2, 2))), c("1", "2", "3"))
  empty <- row_oneway(x[0, , drop = FALSE], c(1, 1, 2, 2))
  expect_identical(dim(empty), c(0L, 2L))
})

test_that("row_oneway reports misuse in the user's terms", {
  x <- matrix(1:12 + 0.5, 3)
  expect_snapshot(error = TRUE, {
    row_oneway(letters, 1:26)
    row_oneway(data.frame(a = 1:2, b = c("u", "v")), 1:2)
    row_oneway(x, c(1, 2, 2))
    row_oneway(x, c(1, 2, NA, 1))
    row_oneway(x, rep("a", 4))
    row_oneway(x, list(1, 2, 1, 2))
  })
})

test_that("simulate_oneway draws what sample.int draws, replicate after replicate", {
  set.seed(511)
  pool <- rnorm(23)
  scale <- c(gA = 1, gB = 0.5, gC = 4)
  group <- c("x", "y", "z", "x", "y", "z", "z")
  set.seed(3)
  sim <- simulate_oneway(pool, scale, group, nsim = 4)
  after <- get_seed()
  expect_named(sim, c("F", "rmse"))
  expect_identical(dimnames(sim$F), list(names(scale), NULL))
  expect_identical(dimnames(sim$rmse), list(names(scale), NULL))
  set.seed(3)
  for (b in 1:4) {
    idx <- sample.int(length(pool), 3 * 7, replace = TRUE)
    z <- matrix(pool[idx] * scale, 3, 7)
    ref <- row_oneway(z, group)
    expect_identical(unname(sim$F[, b]), ref$F)
    expect_identical(unname(sim$rmse[, b]), ref$rmse)
  }
  expect_identical(get_seed(), after)
  expect_equal(unname(sim$F[1, 4]),
               unname(oneway.test(z[1, ] ~ group, var.equal = TRUE)$statistic),
               tolerance = 1e-12)

  # No replicates.
  expect_identical(dim(simulate_oneway(pool, scale, group, nsim = 0)$F), c(3L, 0L))
})

test_that("simulate_oneway passes the lattice sampler and the generator's lattice", {
  pool <- c(-1, 0, 2, 5)
  group <- rep(1:2, 3)
  for (kind in c("Mersenne-Twister", "L'Ecuyer-CMRG")) {
    withr::local_seed(1, .rng_kind = kind)
    set.seed(4)
    sim <- simulate_oneway(pool, c(1, 2), group, nsim = 2, sampler = "lattice")
    set.seed(4)
    for (b in 1:2) {
      res <- .Call(cf_sim_draw, pool, 2L, 6L, c(1, 2), rep(0:1, 3), 2L, 1L,
                   as.integer(kind == "L'Ecuyer-CMRG"))
      expect_identical(sim$F[, b], res$F)
      expect_identical(sim$rmse[, b], res$rmse)
    }
  }
})

test_that("simulate_oneway rejects misuse before drawing", {
  set.seed(6)
  before <- get_seed()
  expect_snapshot(error = TRUE, {
    simulate_oneway(numeric(0), 1, 1:2, 1)
    simulate_oneway(c(1, NA), 1, 1:2, 1)
    simulate_oneway("a", 1, 1:2, 1)
    simulate_oneway(1:3, numeric(0), 1:2, 1)
    simulate_oneway(1:3, c(1, NA), 1:2, 1)
    simulate_oneway(1:3, 1, c(1, 1), 1)
    simulate_oneway(1:3, 1, 1:2, -1)
    simulate_oneway(1:3, 1, 1:2, 2.5)
    simulate_oneway(1:3, 1, 1:2, 1, sampler = "runif")
  })
  expect_identical(get_seed(), before)
  local({
    withr::local_seed(6, .rng_kind = "Wichmann-Hill")
    wh <- get_seed()
    expect_snapshot(error = TRUE, simulate_oneway(1:3, 1, 1:2, 1, sampler = "lattice"))
    expect_identical(get_seed(), wh)
  })
})

# One replicate of permute_oneway rebuilt in R: the values of each class's
# columns (all rows) in the order sample.int() gives, times the row's scale.
permute_by_sample_int <- function(x, sizes, scale) {
  rows <- nrow(x)
  p <- numeric(length(x))
  o <- 0
  for (s in sizes) {
    v <- s * rows
    p[o + seq_len(v)] <- x[o + sample.int(v)] * rep_len(scale, v)
    o <- o + v
  }
  matrix(p, rows)
}

test_that("permute_oneway orders the columns by class and permutes within each", {
  set.seed(521)
  x <- matrix(rnorm(4 * 9), 4, dimnames = list(c("p", "q", "r", "s"), NULL))
  group <- c("b", "a", "c", "b", "a", "a", "c", "b", "a")
  scale <- c(1, 2, 0.5, 3)
  set.seed(8)
  res <- permute_oneway(x, group, nsim = 3, scale = scale)
  after <- get_seed()
  expect_identical(dimnames(res$F), list(rownames(x), NULL))
  expect_identical(dimnames(res$rmse), list(rownames(x), NULL))
  # Columns in class order (stable within a class), classes as in
  # levels(factor(group)).
  xo <- x[, order(group)]
  set.seed(8)
  for (b in 1:3) {
    z <- permute_by_sample_int(xo, c(4, 3, 2), scale)
    ref <- row_oneway(z, sort(group))
    expect_identical(unname(res$F[, b]), ref$F)
    expect_identical(unname(res$rmse[, b]), ref$rmse)
  }
  expect_identical(get_seed(), after)
  # Putting x in that order first changes nothing ...
  set.seed(8)
  expect_identical(permute_oneway(xo, sort(group), nsim = 3, scale = scale), res)
  # ... and another order within a class changes the draws.
  set.seed(8)
  swapped <- permute_oneway(x[, c(5, 2:4, 1, 6:9)], group, nsim = 3, scale = scale)
  expect_false(identical(swapped$F, res$F))
  # A single scale is recycled over the rows; the default is 1.
  set.seed(9)
  one <- permute_oneway(x, factor(group, levels = c("c", "b", "a", "z")), nsim = 2, scale = 2)
  set.seed(9)
  expect_identical(one, permute_oneway(x, factor(group, levels = c("c", "b", "a")),
                                       nsim = 2, scale = rep(2, 4)))
  set.seed(9)
  default <- permute_oneway(x, group, nsim = 1)
  set.seed(9)
  expect_identical(default, permute_oneway(x, group, nsim = 1, scale = rep(1, 4)))
})

test_that("permute_oneway rejects misuse before drawing", {
  x <- matrix(1:12 + 0.5, 3)
  set.seed(7)
  before <- get_seed()
  expect_snapshot(error = TRUE, {
    permute_oneway(x, c(1, 1, 2, 2), nsim = 2, scale = c(1, 2))
    permute_oneway(x, c(1, 1, 2, 2), nsim = -1)
    permute_oneway(x, c(1, 1, 2, 2), nsim = 2, scale = NA)
    permute_oneway(x, c(1, 1, 1, 1), nsim = 2)
    permute_oneway(x, 1:3, nsim = 2)
    permute_oneway(list(1, 2), 1:2, nsim = 2)
  })
  expect_identical(get_seed(), before)
})
