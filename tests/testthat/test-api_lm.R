# resample_lm(): designs, contrasts, variance groups, missing values and the
# null. Oracles: limma (lmFit + eBayes + topTable), lm() with and without
# weights, t.test(), and binomial bounds for calibration.

test_that("the moderated statistics, estimates and intervals are limma's for the same design", {
  d <- lm_data()
  x <- d$x
  x[3, 2] <- NA                          # fitted on its 11 values
  x[4, c(1, 5)] <- NA
  cases <- list(
    list(design = ~ batch + group, args = list(), coef = 4),
    list(design = ~ batch + group, args = list(coef = "batchb2"), coef = 2),
    list(design = ~ dose + group, args = list(coef = "dose"), coef = 2),
    list(design = ~ 0 + group + batch, args = list(contrast = c(-1, 1, 0, 0)), contrast = c(-1, 1, 0, 0)),
    list(design = ~ batch + group, args = list(coef = 2:3), coef = 2:3),
    list(design = ~ 0 + group + batch,
         args = list(contrast = cbind(a = c(-1, 1, 0, 0), b = c(0, 0, 1, -1))),
         contrast = cbind(a = c(-1, 1, 0, 0), b = c(0, 0, 1, -1))))
  for (case in cases) {
    X <- model.matrix(case$design, d$samples)
    res <- do.call(resample_lm, c(list(x, case$design, data = d$samples, var_group = FALSE,
                                       trend = FALSE, nsim = 2, level = 0.9, progress = FALSE),
                                  case$args))
    fit <- limma::lmFit(x, X)
    if (!is.null(case$contrast)) {
      fit <- limma::contrasts.fit(fit, as.matrix(case$contrast))
      case$coef <- seq_len(NCOL(case$contrast))
    }
    fit <- limma::eBayes(fit)
    info <- paste(deparse(case$design), deparse(case$args))
    # limma's contrasts and F tests take the complete design's correlations
    # for features with missing values too, which is inexact for them
    ok <- if (!is.null(case$contrast) || length(case$coef) > 1L) -(3:4) else seq_len(nrow(x))
    expect_equal(attr(res, "resample")$prior$df, fit$df.prior, tolerance = 1e-8, info = info)
    expect_equal(attr(res, "resample")$prior$var, fit$s2.prior, tolerance = 1e-8, info = info)
    if (length(case$coef) == 1L) {
      top <- limma::topTable(fit, coef = case$coef, number = Inf, sort.by = "none", confint = 0.9)
      expect_equal(res$t.moderated[ok], top$t[ok], tolerance = 1e-8, info = info)
      expect_equal(res$estimate, top$logFC, tolerance = 1e-8, info = info)
      expect_equal(res$conf.low[ok], top$CI.L[ok], tolerance = 1e-8, info = info)
      expect_equal(res$conf.high[ok], top$CI.R[ok], tolerance = 1e-8, info = info)
    } else {
      top <- limma::topTable(fit, coef = case$coef, number = Inf, sort.by = "none")
      expect_equal(res$F.moderated[ok], top$F[ok], tolerance = 1e-8, info = info)
      expect_equal(unname(as.matrix(res[, seq_along(case$coef)])),
                   unname(as.matrix(top[, seq_along(case$coef)])), tolerance = 1e-8, info = info)
    }
  }
})

test_that("the classical statistics are lm()'s, weighted by the variance groups' ratios", {
  d <- lm_data(1000, seed = 2, noisy = 3)
  x <- d$x
  res <- resample_lm(x, ~ batch + group, data = d$samples, nsim = 2, moderate = FALSE,
                     progress = FALSE)
  info <- attr(res, "resample")
  ratio <- info$prior$ratio %||% NULL
  expect_null(ratio)                              # no prior without moderation
  mod <- resample_lm(x, ~ batch + group, data = d$samples, nsim = 2, progress = FALSE)
  lambda <- attr(mod, "resample")$prior$ratio
  expect_named(lambda, c("ctl", "trt"))
  expect_equal(unname(lambda[2] / lambda[1]), 9, tolerance = 0.25)
  w <- 1 / lambda[as.integer(factor(d$samples$group))]
  for (j in c(1, 7, 50)) {
    f <- summary(lm(x[j, ] ~ batch + group, d$samples, weights = w))$coefficients
    expect_equal(mod$t[j], f["grouptrt", "t value"], tolerance = 1e-8)
    expect_equal(mod$estimate[j], f["grouptrt", "Estimate"], tolerance = 1e-8)
    f1 <- summary(lm(x[j, ] ~ batch + group, d$samples))$coefficients
    one <- resample_lm(x[j, , drop = FALSE], ~ batch + group, data = d$samples, nsim = 1,
                       var_group = FALSE, moderate = FALSE, progress = FALSE)
    expect_equal(one$t, f1["grouptrt", "t value"], tolerance = 1e-8)
  }
  # the variance groups: the tested factor by default, one group with FALSE,
  # a column of data or a grouping
  groups <- function(res) attr(res, "resample")$groups
  run <- function(...) resample_lm(x, ~ batch + group, data = d$samples, nsim = 1,
                                   progress = FALSE, ...)
  expect_identical(groups(run()), c("ctl", "trt"))
  expect_identical(groups(run(var_group = FALSE)), "all")
  expect_identical(groups(run(var_group = "batch")), c("b1", "b2", "b3"))
  expect_identical(groups(run(var_group = d$samples$batch == "b1")), c("FALSE", "TRUE"))
  expect_identical(groups(run(coef = 2:3)), c("b1", "b2", "b3"))
  expect_identical(groups(resample_lm(x, ~ dose + group, coef = "dose", data = d$samples,
                                      nsim = 1, progress = FALSE)), "all")
})

test_that("paired designs are calibrated at any offset, scale and prior, moderated or not", {
  rows <- 2000
  bound <- function(p, a) abs(mean(p < a) - a) < 4 * sqrt(a * (1 - a) / rows)
  for (prior in c("finite", "infinite")) {
    set.seed(if (prior == "finite") 91 else 92)
    n <- 3
    s <- if (prior == "finite") sqrt(3 / rchisq(rows, 3)) else rep(1, rows)
    subject <- matrix(rnorm(rows * n, sd = 3), rows)
    x <- (cbind(subject, subject) + matrix(rnorm(rows * 2 * n), rows)) * s
    samples <- data.frame(subject = factor(rep(1:n, 2)), group = rep(c("a", "b"), each = n))
    for (offset in c(0, 100)) {
      for (unit in c(1, 1e-3)) {
        for (moderate in c(TRUE, FALSE)) {
          y <- (x + offset) * unit
          res <- withr::with_seed(93, resample_lm(y, ~ subject + group, data = samples, nsim = 20,
                                                  moderate = moderate, progress = FALSE))
          info <- paste(prior, offset, unit, moderate)
          if (moderate) {
            expect_identical(is.infinite(attr(res, "resample")$prior$df), prior == "infinite",
                             info = info)
          }
          expect_true(bound(res$p.value, 0.05), info = paste(info, mean(res$p.value < 0.05)))
          expect_true(bound(res$p.value, 0.01), info = paste(info, mean(res$p.value < 0.01)))
          # the welch interface's pairs are the same model
          if (offset == 100 && unit == 1) {
            alt <- withr::with_seed(93, resample_welch(y, samples$group, pair = samples$subject,
                                                       nsim = 20, moderate = moderate,
                                                       progress = FALSE))
            expect_equal(alt$p.value, res$p.value, info = info)
          }
        }
      }
    }
  }
})

test_that("the null's moderated t has d0 + df degrees of freedom whatever the features' variances", {
  # normal errors, and features' variances that a scaled inverse chi-squared
  # prior fits badly (a few far noisier features): drawn from each feature's
  # posterior, the null's tails came out 8-16% too light here
  g <- rep(c("a", "b"), each = 3)
  cases <- data.frame(noisy = c(100, 50, 100, 50), sd = c(30, 100, 30, 100),
                      interface = c("lm", "lm", "welch", "welch"))
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    set.seed(97)
    rows <- 5000
    x <- matrix(rnorm(rows * 6), rows) * rep(c(1, cs$sd), c(rows - cs$noisy, cs$noisy))
    res <- withr::with_seed(98, if (cs$interface == "lm") {
      resample_lm(x, ~ g, data = data.frame(g = g), var_group = FALSE, nsim = 20, progress = FALSE)
    } else {
      resample_welch(x, g, nsim = 20, progress = FALSE)
    })
    info <- attr(res, "resample")
    null <- info$null_sample
    expect_true(is.finite(info$prior$df) && info$prior$df > 1)
    for (a in c(0.05, 0.01)) {
      share <- mean(abs(null) > stats::qt(1 - a / 2, info$prior$df + 4))
      # 5 binomial SDs: the pool is one draw too, which spreads the share
      # over seeds beyond the binomial's
      expect_true(abs(share - a) < 5 * sqrt(a * (1 - a) / length(null)),
                  info = paste(cs$interface, cs$noisy, cs$sd, a, share))
    }
  }
})

test_that("runs are reproducible and do not depend on the chunk size", {
  d <- lm_data(100, seed = 3)
  run <- function(chunk_size, sampler = "auto") {
    set.seed(96)
    res <- resample_lm(d$x, ~ batch + group, data = d$samples, nsim = 7, chunk_size = chunk_size,
                       sampler = sampler, progress = FALSE)
    list(p = res$p.value, seed = get_seed())
  }
  whole <- run(NULL)
  expect_identical(run(1), whole)
  expect_identical(run(3), whole)
  expect_identical(run(2, "sample.int"), run(NULL, "sample.int"))
})

test_that("a SummarizedExperiment's sample data are the default data", {
  skip_if_not_installed("SummarizedExperiment")
  d <- lm_data(50, seed = 4)
  se <- SummarizedExperiment::SummarizedExperiment(
    assays = list(expr = d$x), colData = d$samples)
  a <- withr::with_seed(97, resample_lm(se, ~ batch + group, nsim = 3, progress = FALSE))
  b <- withr::with_seed(97, resample_lm(d$x, ~ batch + group, data = d$samples, nsim = 3,
                                        progress = FALSE))
  expect_identical(a$p.value, b$p.value)
  expect_identical(rownames(a), rownames(b))
})
