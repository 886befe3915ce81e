# Several contrasts one at a time, on the replicates of their F.
# Oracles: limma (lmFit, contrasts.fit, eBayes), and a run with one
# contrast alone from the same seed.

test_that("each contrast's moderated t and p-value are limma's, on the F's replicates", {
  d <- three_groups()
  x <- d$x
  x[5, 2] <- NA                      # fitted on its 11 values
  w <- matrix(runif(length(x), 0.5, 2), nrow(x))
  cm <- cbind("B - A" = c(0, 1, 0, 0), "C - B" = c(0, -1, 1, 0), batch = c(0, 0, 0, 1))
  pairs <- limma::makeContrasts(groupB - groupA, groupC - groupA, groupC - groupB,
                                levels = c("groupA", "groupB", "groupC"))
  cases <- list(
    coefs = list(design = ~ group, args = list(coef = 2:3), C = diag(3)[, 2:3]),
    batch = list(design = ~ group + batch, args = list(coef = 2:3), C = diag(4)[, 2:3]),
    matrix = list(design = ~ group + batch, args = list(contrast = cm), C = cm),
    weights = list(design = ~ group, args = list(coef = 2:3, weights = w), C = diag(3)[, 2:3],
                   w = w),
    # every pairwise comparison: three contrasts in two dimensions
    pairwise = list(design = ~ 0 + group, args = list(contrast = pairs), C = pairs))
  for (name in names(cases)) {
    case <- cases[[name]]
    X <- model.matrix(case$design, d$samples)
    res <- do.call(resample_lm, c(list(x, case$design, data = d$samples, var_group = FALSE,
                                       trend = FALSE, nsim = 100, progress = FALSE), case$args))
    fit <- limma::eBayes(limma::contrasts.fit(limma::lmFit(x, X, weights = case$w), case$C))
    M <- attr(res, "resample")$n_null
    for (j in seq_len(ncol(case$C))) {
      ct <- contrast_tests(res, j)
      info <- paste(name, j)
      # limma's contrasts take the complete design's correlations for the
      # feature with a missing value
      ok <- if (name %in% c("matrix", "pairwise")) -5 else seq_len(nrow(x))
      expect_equal(ct$t.moderated[ok], unname(fit$t[ok, j]), tolerance = 1e-8, info = info)
      expect_equal(ct$estimate, unname(fit$coefficients[, j]), tolerance = 1e-8, info = info)
      expect_resampling_error(ct$p.value[ok], unname(fit$p.value[ok, j]), M, info)
      expect_equal(ct$p.adjusted, p.adjust(ct$p.value, "BH"), info = info)
      expect_identical(attr(ct, "resample")$statistic, "t.moderated")
    }
    # limma's F takes one correlation of the contrasts for every feature:
    # inexact for the one with a missing value, and by observation weights
    if (name != "weights") {
      expect_equal(res$F.moderated[-5], unname(fit$F[-5]), tolerance = 1e-8, info = name)
      expect_resampling_error(res$p.value[-5], unname(fit$F.p.value[-5]), M, name)
    }
    expect_equal(unname(as.matrix(res[, seq_len(ncol(case$C))])), unname(fit$coefficients),
                 tolerance = 1e-8, info = name)
    tab <- contrast_table(res)
    j <- ncol(case$C)
    expect_identical(tab[[paste0("p.value.", colnames(res)[j])]], contrast_tests(res, j)$p.value)
    expect_identical(tab[c("F.moderated", "p.value", "p.adjusted")],
                     unclass_test(res)[c("F.moderated", "p.value", "p.adjusted")])
  }
})

test_that("a contrast's test is that of a run with it alone, and the stream is left as by one", {
  d <- three_groups(300)
  # by observation weights every feature has its own maps in the draws
  w <- matrix(runif(length(d$x), 0.5, 2), nrow(d$x))
  for (weights in list(NULL, w)) {
    alone <- function(...) {
      set.seed(7)
      res <- resample_lm(d$x, ~ group + batch, data = d$samples, var_group = FALSE, nsim = 40,
                         chunk_size = 7, progress = FALSE, weights = weights, ...)
      list(res = res, after = runif(1))
    }
    both <- alone(coef = 2:4)
    for (j in 2:4) {
      one <- alone(coef = j)
      ct <- contrast_tests(both$res, j - 1L)
      info <- paste(is.null(weights), j)
      expect_equal(ct$p.value, one$res$p.value, tolerance = 1e-12, info = info)
      expect_equal(ct$conf.low, one$res$conf.low, tolerance = 1e-12, info = info)
      # what the plots draw of its null
      expect_equal(attr(ct, "resample")$null_sample, attr(one$res, "resample")$null_sample,
                   tolerance = 1e-12, info = info)
      expect_identical(both$after, one$after)
    }
  }
  alone <- function(...) {
    set.seed(7)
    res <- resample_lm(d$x, ~ group, data = d$samples, var_group = FALSE, nsim = 40,
                       chunk_size = 7, progress = FALSE, ...)
    list(res = res, after = runif(1))
  }
  both <- alone(coef = 2:3)
  # every chunk size draws the same replicates
  other <- resample_lm(d$x, ~ group, coef = 2:3, data = d$samples, var_group = FALSE,
                       nsim = 40, progress = FALSE)
  set.seed(7)
  other <- resample_lm(d$x, ~ group, coef = 2:3, data = d$samples, var_group = FALSE,
                       nsim = 40, chunk_size = 40, progress = FALSE)
  expect_identical(contrast_table(other), contrast_table(both$res))
  expect_identical(contrast_tests(both$res), both$res)
})

test_that("each contrast's test is the same on any parallel plan", {
  skip_if_not_installed("future")
  d <- three_groups(200)
  w <- matrix(seq(0.5, 2, length.out = length(d$x)), nrow(d$x))
  run <- function(...) {
    set.seed(3)
    res <- resample_lm(d$x, ~ group, coef = 2:3, data = d$samples, weights = w, nsim = 30,
                       chunk_size = 4, progress = FALSE, parallel = TRUE)
    list(table = contrast_table(res), after = runif(1))
  }
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  ref <- run()
  future::plan(future::multisession, workers = 2)
  expect_identical(run(), ref)
})
