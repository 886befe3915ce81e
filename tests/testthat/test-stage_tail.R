# P-values past the resampling floor: the fit of the null's upper tail and
# the p-values it gives. Oracles: Stephens' published points of the
# Anderson-Darling test, evd's generalised Pareto fit, pt(), limma.

test_that("the Anderson-Darling table has Stephens' points and its p-values are uniform", {
  # Stephens' upper points of A^2 (1 + 0.6 / n), exponential with the scale
  # estimated, at 15%, 10%, 5%, 2.5% and 1%
  a <- c(0.916, 1.062, 1.321, 1.591, 1.959)
  p <- exp(stats::approx(quillbrook:::ad_table$a, log(quillbrook:::ad_table$p), a)$y)
  expect_equal(p, c(0.15, 0.10, 0.05, 0.025, 0.01), tolerance = 0.03)
  withr::local_seed(1)
  ps <- vapply(1:400, function(i) quillbrook:::ad_exponential(rexp(200, 3))$p, 0)
  expect_lt(abs(mean(ps < 0.05) - 0.05), 0.035)
  # a tail that is not exponential is rejected
  expect_lt(quillbrook:::ad_exponential(abs(rnorm(500)))$p, 0.01)
})

test_that("the free shape is the generalised Pareto's maximum-likelihood one", {
  skip_if_not_installed("evd")
  withr::local_seed(2)
  for (shape in c(-0.2, 0, 0.15, 0.5)) {
    y <- evd::rgpd(800, loc = 0, scale = 2, shape = shape)
    fit <- evd::fpot(y, threshold = 0, std.err = FALSE)
    got <- quillbrook:::gpd_shape(y)
    expect_equal(got$shape, unname(fit$estimate[["shape"]]), tolerance = 2e-3, info = shape)
    # the likelihood-ratio test of shape 0 against evd's fit with shape 0 fixed
    fixed <- evd::fpot(y, threshold = 0, shape = 0, std.err = FALSE)
    lr <- 2 * (fixed$deviance - fit$deviance) / 2
    expect_equal(got$p, stats::pchisq(max(lr, 0), 1, lower.tail = FALSE), tolerance = 1e-3,
                 info = shape)
  }
})

test_that("a t null's tail gives its tail probabilities far below 1 / M", {
  withr::local_seed(3)
  m <- 4e5
  null <- abs(rt(m, 8))
  top <- sort(null, decreasing = TRUE)[1:2000]
  ref <- quillbrook:::tail_reference("t", 8)
  fit <- quillbrook:::fit_null_tail(top, m, ref)
  expect_true(is.na(fit$reason))
  expect_gte(fit$exceedances, 50)
  expect_gt(fit$gof_p, 0.05)
  # the reference's own scale: exponential with scale 1
  expect_equal(fit$scale, 1, tolerance = 0.2)
  stat <- c(seq(0, 4, by = 0.01), 6, 8, 10, 15, 20)
  tally <- list(m = m, top = top)
  count <- vapply(stat, function(s) sum(null >= s), 1)
  p <- (1 + count) / (1 + m)
  got <- quillbrook:::tail_p_values(p, tally, stat, abs, ref, "fit")
  truth <- 2 * pt(-stat, 8)
  far <- stat >= 6
  expect_true(all(got$p[far] / truth[far] > 0.3 & got$p[far] / truth[far] < 3))
  expect_identical(got$p[count >= 10], p[count >= 10])
  expect_identical(got$record$features, sum(count < 10))
  expect_true(all(diff(got$p) < 0))
  # "none" keeps the counts
  expect_identical(quillbrook:::tail_p_values(p, tally, stat, abs, ref, "none")$p, p)
})

test_that("a null with no exponential tail keeps the floor and says why", {
  # a discrete null (few distinct values) fails the test at every threshold
  m <- 1e5
  top <- rep(c(9, 8, 7), c(500, 700, 800))
  ref <- quillbrook:::tail_reference("t", 10)
  stat <- c(1, 9.5, 10)
  p <- c(0.5, 1, 1) / (1 + m)
  got <- quillbrook:::tail_p_values(p, list(m = m, top = top), stat, abs, ref, "fit")
  expect_identical(got$p, p)
  expect_identical(got$record$reason, "the tail fit was rejected at every threshold")
  # too short a null for a tail
  got <- quillbrook:::tail_p_values(p, list(m = 2000, top = top[1:100]), stat, abs, ref, "fit")
  expect_identical(got$record$reason, "too few null statistics for a tail fit")
})

test_that("past the floor the moderated t's p-values follow limma's, continuous and ordered", {
  skip_if_not_installed("limma")
  withr::local_seed(4)
  rows <- 4000
  s <- sqrt(4 * 0.3 / rchisq(rows, 4))
  x <- matrix(rnorm(rows * 8), rows) * s
  g <- factor(rep(c("a", "b"), each = 4))
  x[1:60, 1:4] <- x[1:60, 1:4] + s[1:60] * seq(2, 7, length.out = 60)
  data <- data.frame(g = g)
  res <- resample_lm(x, ~ g, data = data, var_group = FALSE, trend = FALSE, nsim = 100,
                     progress = FALSE)
  fit <- limma::eBayes(limma::lmFit(x, model.matrix(~ g)))
  lp <- fit$p.value[, 2]
  info <- attr(res, "resample")
  expect_gt(info$tail$features, 0)
  floor <- 1 / (1 + info$n_null)
  past <- lp < floor & lp > 1e-12
  expect_gt(sum(past), 5)
  ratio <- res$p.value[past] / lp[past]
  expect_true(median(ratio) > 0.5 && median(ratio) < 2)
  expect_true(all(ratio > 0.1 & ratio < 10))
  # continuous: different statistics, different p-values, in their order
  top <- order(res$p.value)[1:100]
  expect_identical(anyDuplicated(res$p.value[top]), 0L)
  expect_identical(order(-abs(res$t.moderated[top])), seq_len(100))
  expect_identical(res$p.adjusted, p.adjust(res$p.value, "BH"))
})

test_that("tail p-values hold at any offset and scale, with the prior's df finite or infinite", {
  skip_if_not_installed("limma")
  rows <- 3000
  g <- factor(rep(c("a", "b"), each = 4))
  data <- data.frame(g = g)
  for (prior in c("finite", "infinite")) {
    withr::local_seed(if (prior == "finite") 5 else 9)
    s <- if (prior == "finite") sqrt(4 * 0.3 / rchisq(rows, 4)) else rep(0.5, rows)
    x <- matrix(rnorm(rows * 8), rows) * s
    x[1:40, 1:4] <- x[1:40, 1:4] + s[1:40] * seq(3, 8, length.out = 40)
    run <- function(y) {
      withr::with_seed(7, resample_lm(y, ~ g, data = data, var_group = FALSE, trend = FALSE,
                                      nsim = 100, progress = FALSE))
    }
    base <- run(x)
    info <- attr(base, "resample")
    expect_gt(info$tail$features, 0, label = prior)
    if (prior == "infinite") expect_identical(info$prior$df, Inf)
    # the statistics do not depend on the unit or the offset, nor do the
    # tail p-values
    for (k in list(c(1e6, 1), c(0, 1e-6), c(-50, 1e4))) {
      moved <- run(k[[1]] + k[[2]] * x)
      expect_equal(moved$p.value, base$p.value, tolerance = 1e-6,
                   label = sprintf("%s prior, offset %g, scale %g", prior, k[[1]], k[[2]]))
    }
    fit <- limma::eBayes(limma::lmFit(x, model.matrix(~ g)))
    lp <- fit$p.value[, 2]
    past <- lp < 1 / (1 + info$n_null) & lp > 1e-12
    ratio <- base$p.value[past] / lp[past]
    expect_true(median(ratio) > 0.5 && median(ratio) < 2, label = prior)
    expect_true(all(ratio > 0.1 & ratio < 10), label = prior)
  }
})
