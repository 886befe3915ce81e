test_that("conf.low and conf.high are t.test()'s Welch interval, or limma's moderated one", {
  set.seed(51)
  x <- matrix(rnorm(6 * 7), 6) * c(1, 10, 1e-3, 1, 1, 1e6)
  x[5, 2] <- NA
  g <- c("b", "a", "b", "a", "a", "b", "a")
  for (level in c(0.95, 0.8)) {
    res <- resample_welch(x, g, nsim = 1, moderate = FALSE, level = level, progress = FALSE)
    expect_named(res, c("t", "sp", "diff", "conf.low", "conf.high", "p.value", "p.adjusted"))
    # feature 5 misses a value: its interval is that of the values present
    for (j in 1:6) {
      ci <- t.test(x[j, g == "b"], x[j, g == "a"], conf.level = level)$conf.int
      expect_equal(c(res$conf.low[j], res$conf.high[j]), as.vector(ci), tolerance = 1e-10)
    }
  }

  # Group b holds group a's values in another order plus an effect, so both
  # groups have the same variances, their ratio is 1 and the moderated t is
  # limma's, on a scale far from 1.
  set.seed(52)
  a <- matrix(rnorm(800 * 4), 800) * sqrt(3 / rchisq(800, 3))
  x <- 1e4 * cbind(a, a[, c(3, 1, 4, 2)] + c(rep(2, 80), rep(0, 720)))
  g <- rep(c("a", "b"), each = 4)
  fit <- limma::eBayes(limma::lmFit(x, model.matrix(~ factor(g))))
  for (level in c(0.95, 0.9)) {
    res <- resample_welch(x, g, nsim = 1, level = level, trend = FALSE, progress = FALSE)
    expect_equal(unname(attr(res, "resample")$prior$ratio), c(1, 1), tolerance = 1e-12)
    top <- limma::topTable(fit, coef = 2, number = Inf, sort.by = "none", confint = level)
    # b - a, as limma's coefficient
    expect_equal(res$t.moderated, top$t, tolerance = 1e-8)
    expect_equal(cbind(res$conf.low, res$conf.high), cbind(top$CI.L, top$CI.R),
                 tolerance = 1e-8)
  }
})

test_that("under no effect the intervals cover 0 at their level", {
  set.seed(53)
  rows <- 4000
  x <- matrix(rnorm(rows * 7), rows) * sqrt(4 / rchisq(rows, 4))
  g <- rep(c("a", "b"), c(3, 4))
  for (moderate in c(TRUE, FALSE)) {
    for (level in c(0.95, 0.8)) {
      res <- resample_welch(x, g, nsim = 1, moderate = moderate, level = level, progress = FALSE)
      cover <- mean(res$conf.low <= 0 & res$conf.high >= 0)
      expect_lt(abs(cover - level), 4 * sqrt(level * (1 - level) / rows),
                label = paste(moderate, level))
    }
  }
})
