# Family-wise adjusted p-values from a joint null, and the discoveries BH
# would make in its null data sets. Oracles: the step-down Sidak adjustment
# of pt()'s exact p-values, p.adjust(method = "BH"), qt().

# Step-down Sidak of independent p-values (Holm's order).
sidak_step_down <- function(p) {
  o <- order(p)
  m <- length(p)
  out <- p
  out[o] <- cummax(1 - (1 - p[o])^(m - seq_len(m) + 1))
  out
}

# The rotation reference's p.fwer and the exact step-down Sidak for
# independent normal features with ordinary t (20 vs 20).
rotation_fwer_case <- function(seed, m, shift, nsim) {
  withr::local_seed(seed)
  n <- 40
  g <- rep(0:1, each = n / 2)
  x <- matrix(rnorm(m * n), m)
  x[1, ] <- x[1, ] + shift * g
  co <- quillbrook:::rotation_coordinates(x, cbind(1, g), c(0, 1))
  prior <- list(df = 0, var = 0)
  r <- quillbrook:::rotation_null_reference(co, prior, nsim)
  t <- quillbrook:::rotation_statistic(co$z, co$size, 1L, prior)
  f <- quillbrook:::fwer_p_values(r$maxt, nsim, r$order, r$maxima, r$extremeness,
                                  quillbrook:::tail_reference("t", n - 2))
  list(p = f$p, record = f$record, sidak = sidak_step_down(2 * stats::pt(-abs(t), n - 2)))
}

test_that("p.fwer of independent normal features is the step-down Sidak within resampling error", {
  nsim <- 2000
  for (k in list(list(seed = 1, shift = 0), list(seed = 2, shift = 0.6), list(seed = 3, shift = 1))) {
    got <- rotation_fwer_case(k$seed, 6, k$shift, nsim)
    se <- sqrt(got$sidak * (1 - got$sidak) / nsim)
    # beyond resampling, a rotation null is conditional on the data's
    # directions: a little more spread than the counts alone
    expect_true(all(abs(got$p - got$sidak) <= 4 * se + 0.01), info = k$seed)
  }
})

test_that("past the floor p.fwer comes from the maxima's tail", {
  for (seed in 5:7) {
    got <- rotation_fwer_case(seed, 20, 2.2, 2000)
    expect_identical(got$record$features, 1L, info = seed)
    expect_lt(got$p[1], 1 / 2001)
    expect_gt(got$p[1], got$sidak[1] / 3)
    expect_lt(got$p[1], got$sidak[1] * 3)
  }
  # without the fit the floor stays
  withr::local_seed(4)
  none <- quillbrook:::fwer_p_values(c(0, 5), 2000, 1:2, abs(rnorm(2000)) + 2, c(9, 3),
                                     quillbrook:::tail_reference("t", 38), tail = "none")
  expect_equal(none$p, c(1, 6) / 2001)
})

test_that("p.fwer is monotone in the statistic, equal for ties, NA without a statistic", {
  withr::local_seed(5)
  n <- 12
  g <- rep(0:1, 6)
  x <- matrix(rnorm(30 * n), 30)
  x[1:5, ] <- x[1:5, ] + 1.5 * rep(g, each = 5)
  x[7, ] <- x[3, ]
  x[9, ] <- -x[4, ]
  x[11, g == 1] <- NA
  co <- quillbrook:::rotation_coordinates(x, cbind(1, g), c(0, 1))
  prior <- quillbrook:::rotation_prior(co)
  nsim <- 600
  r <- quillbrook:::rotation_null_reference(co, prior, nsim)
  p <- r$counts / r$m
  cases <- list(list(name = "fit", tail = "fit"), list(name = "none", tail = "none"),
                list(name = "own p-values", tail = "fit", p_values = (r$counts + 1) / (r$m + 1)))
  for (k in cases) {
    f <- quillbrook:::fwer_p_values(r$maxt, nsim, r$order, r$maxima, r$extremeness,
                                    quillbrook:::tail_reference("t", co$df[1] + prior$df),
                                    tail = k$tail, p_values = k$p_values)$p
    expect_true(is.na(f[11]), info = k$name)
    expect_true(all(!is.na(f[-11])), info = k$name)
    expect_true(all(diff(f[r$order]) >= 0), info = k$name)
    expect_identical(f[7], f[3], info = k$name)
    expect_identical(f[9], f[4], info = k$name)
    expect_true(all(f <= 1, na.rm = TRUE), info = k$name)
    if (!is.null(k$p_values)) expect_true(all(f >= k$p_values, na.rm = TRUE), info = k$name)
  }
  # counts without ties: each step-down value is at least the one before
  f <- quillbrook:::fwer_p_values(c(3, 1, NA, 2), 99, c(2, 4, 1), rep(1, 99), c(1, 3, NA, 2),
                                  tail = "none")$p
  expect_equal(f, c(4, 2, NA, 3) / 100)
})

test_that("BH thresholds give BH's count of a replicate", {
  withr::local_seed(6)
  e <- sort(abs(rt(400, 6)))
  e[1:40] <- e[1:40] + 3
  p <- 2 * stats::pt(-e, 6)
  c_k <- quillbrook:::bh_thresholds(e, p, ref = quillbrook:::tail_reference("t", 6))
  expect_length(c_k, 400)
  expect_true(all(diff(c_k) <= 0))
  for (i in 1:5) {
    # a replicate made of observed values: its p-values are the observed ones
    star <- sample(e, 400, replace = TRUE)
    k <- seq_along(c_k)
    reach <- vapply(c_k, function(c) sum(star >= c), 0)
    bh <- sum(stats::p.adjust(2 * stats::pt(-star, 6), "BH") <= 0.05)
    expect_identical(as.integer(max(c(0, k[reach >= k]))), bh)
  }
  # beyond the most extreme feature, the reference's own tail
  ref <- quillbrook:::tail_reference("t", 6)
  low <- quillbrook:::bh_thresholds(c(1, 2, NA), c(0.4, 0.1, 0.3), ref = ref)
  z <- -(stats::pt(2, 6, lower.tail = FALSE, log.p = TRUE) + log(2)) + log(0.1 / c(0.025, 0.05))
  expect_equal(low, stats::qt(exp(-z) / 2, 6, lower.tail = FALSE))
  # without a reference nothing is reached beyond the top
  expect_identical(quillbrook:::bh_thresholds(c(1, 2), c(0.4, 0.1)), c(Inf, Inf))
  # between features, log p linear in the extremeness
  expect_equal(quillbrook:::bh_thresholds(c(2, 1), c(0.01, 0.4)),
               1 + log(0.4 / c(0.025, 0.05)) / log(0.4 / 0.01))
})

test_that("null discoveries are summarised and said in the issue's words", {
  null <- c(rep(0L, 60), rep(1L, 25), 3L, 5L, 8L, 9L, 12L, rep(2L, 10))
  at <- c(rep(0L, 50), rep(2L, 40), rep(10L, 10))
  s <- quillbrook:::null_discovery_summary(null, 20L, at)
  expect_identical(s$median, 0L)
  expect_identical(s$q95, 2L)
  expect_equal(s$fdp, c(estimate = 0.05, lower = 0, upper = 0.5, mean = 0.09))
  txt <- quillbrook:::null_discovery_text(s)
  expect_identical(txt[["null"]],
                   "with no effect and this data's dependence, BH 5% would report 0 (median) and 2 (95th percentile) discoveries")
  expect_match(txt[["observed"]], "20 discoveries")
  expect_match(txt[["fdp"]], "5% \\(90% range 0% to 50%\\)")
  # no list: no proportion
  none <- quillbrook:::null_discovery_summary(null, 0L, at)
  expect_true(all(is.na(none$fdp)))
  expect_false("fdp" %in% names(quillbrook:::null_discovery_text(none)))
  expect_true(all(is.na(quillbrook:::null_discovery_summary(null, 5L)$fdp)))
})
