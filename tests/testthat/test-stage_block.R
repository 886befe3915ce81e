# Correlated samples (block =): the generalised least-squares fit, the
# consensus correlation and the null.
# Oracles: limma's lmFit(block =, correlation =) + eBayes() and
# duplicateCorrelation().

test_that("with the correlation fixed, estimates and moderated t and F are limma's", {
  skip_if_not_installed("limma")
  d <- block_data()
  x_na <- d$x
  x_na[5, 2] <- NA
  x_na[6, c(1, 9, 10)] <- NA
  x_na[7, d$samples$subject == "s2"] <- NA          # a whole block missing
  cases <- list(
    list(x = d$x, design = ~ group, coef = 2L, rho = 0.4),
    list(x = x_na, design = ~ group, coef = 2L, rho = 0.4),
    list(x = x_na, design = ~ dose + group, coef = 2L, rho = 0.25),
    list(x = d$x, design = ~ dose + group, coef = 2:3, rho = -0.2),
    list(x = d$x, design = ~ group, coef = 2L, rho = 0.9))
  for (case in cases) {
    info <- paste(deparse(case$design), deparse(case$coef), case$rho, anyNA(case$x))
    res <- resample_lm(case$x, case$design, coef = case$coef, data = d$samples,
                       block = "subject", correlation = case$rho, var_group = FALSE,
                       trend = FALSE, nsim = 2, progress = FALSE)
    X <- model.matrix(case$design, d$samples)
    fit <- limma::eBayes(limma::lmFit(case$x, X, block = d$samples$subject,
                                      correlation = case$rho))
    expect_limma_fit(res, fit, case$coef, info)
  }
})

test_that("the consensus correlation is duplicateCorrelation()'s", {
  skip_if_not_installed("limma")
  skip_if_not_installed("statmod")
  d <- block_data(800, seed = 2)
  x_na <- d$x
  set.seed(3)
  x_na[sample(length(x_na), 600)] <- NA
  x_na[9, 3] <- Inf                                  # left out there, as limma does
  cases <- list(list(x = d$x, design = ~ group), list(x = x_na, design = ~ group),
                list(x = d$x, design = ~ dose + group))
  for (case in cases) {
    X <- model.matrix(case$design, d$samples)
    oracle <- limma::duplicateCorrelation(case$x, X, block = d$samples$subject)
    res <- resample_lm(case$x, case$design, data = d$samples, block = "subject",
                       var_group = FALSE, nsim = 2, progress = FALSE)
    b <- attr(res, "resample")$block
    info <- paste(deparse(case$design), anyNA(case$x))
    expect_true(b$estimated, info = info)
    expect_equal(b$correlation, oracle$consensus.correlation, tolerance = 1e-3, info = info)
    expect_equal(b$features, sum(!is.na(oracle$atanh.correlations)), info = info)
    # the fit uses it: limma's at that correlation (which fits a feature
    # with an infinite value on its other values; here it is not tested)
    fit <- limma::eBayes(limma::lmFit(case$x, X, block = d$samples$subject,
                                      correlation = b$correlation))
    finite <- rowSums(is.infinite(case$x)) == 0
    expect_equal(res$estimate[finite], unname(fit$coefficients[finite, ncol(X)]),
                 tolerance = 1e-8, info = info)
    expect_true(all(is.na(res$p.value[!finite])), info = info)
  }
  # most features' own estimates agree closely; where limma's variance
  # components stop short of a negative bound, the likelihood's maximum
  # here is the higher one
  own <- quillbrook:::block_correlation(d$x, model.matrix(~ group, d$samples),
                                        factor(d$samples$subject))
  oracle <- limma::duplicateCorrelation(d$x, model.matrix(~ group, d$samples),
                                        block = d$samples$subject)
  expect_gt(mean(abs(own$atanh - oracle$atanh.correlations) < 1e-3), 0.95)
})

test_that("a constant feature stays at 0 after whitening, and a null feature is not inflated", {
  d <- block_data(2000, seed = 9, sd_subject = 1)
  x <- d$x
  x[31, ] <- 5
  set.seed(2)
  res <- resample_lm(x, ~ group, data = d$samples, block = "subject", nsim = 20,
                     progress = FALSE)
  expect_identical(res$estimate[31], 0)
  expect_identical(res$t.moderated[31], 0)
  null <- res$p.value[-(1:31)]
  # binomial bounds on 1969 null features at 5%
  expect_lt(mean(null < 0.05), 0.05 + 3 * sqrt(0.05 * 0.95 / length(null)))
  expect_gt(mean(null < 0.05), 0.05 - 3 * sqrt(0.05 * 0.95 / length(null)))
  # without the block the subjects' effects inflate it
  set.seed(2)
  naive <- resample_lm(x, ~ group, data = d$samples, nsim = 20, progress = FALSE)
  expect_gt(mean(naive$p.value[-(1:31)] < 0.05), 0.1)
})

test_that("the blocks' correlation is estimated on the weighted values", {
  skip_if_not_installed("limma")
  d <- weight_data()
  res <- resample_lm(d$x, ~ group, data = d$samples, block = "subject", weights = d$w,
                     var_group = FALSE, trend = FALSE, nsim = 2, progress = FALSE)
  X <- model.matrix(~ group, d$samples)
  f <- sqrt(d$w)
  # the estimator with the samples' values and design rows times sqrt(w)
  direct <- quillbrook:::block_correlation(d$x * rep(f, each = nrow(d$x)), X * f,
                                           factor(d$samples$subject))
  expect_identical(attr(res, "resample")$block$correlation, direct$consensus)
  # limma's estimator calls statmod
  skip_if_not_installed("statmod")
  dc <- limma::duplicateCorrelation(d$x, X, block = d$samples$subject, weights = d$w)
  expect_equal(direct$consensus, dc$consensus.correlation, tolerance = 0.05)
})
