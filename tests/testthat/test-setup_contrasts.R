# The threshold test. Oracle: limma's treat().

test_that("threshold = tests |effect| > threshold as limma's treat() does", {
  d <- three_groups(4000, seed = 3)
  x <- d$x
  x[c(3, 900), c(1, 6)] <- NA            # on their own residual df
  X <- model.matrix(~ group, d$samples)
  tau <- 0.5
  fit <- limma::lmFit(x, X)
  tr <- limma::treat(fit, lfc = tau)
  cases <- list(one = list(coef = 2), several = list(coef = 2:3))
  for (name in names(cases)) {
    res <- resample_lm(x, ~ group, coef = cases[[name]]$coef, data = d$samples,
                       var_group = FALSE, trend = FALSE, nsim = 150, progress = FALSE,
                       threshold = tau)
    M <- attr(res, "resample")$n_null
    for (j in cases[[name]]$coef) {
      ct <- contrast_tests(res, colnames(X)[j])
      info <- paste(name, j)
      expect_resampling_error(ct$p.value, unname(tr$p.value[, j]), M, info)
      ours <- ct$p.adjusted <= 0.05
      theirs <- p.adjust(tr$p.value[, j], "BH") <= 0.05
      expect_lte(sum(ours != theirs), 3, label = paste(info, "decisions that differ"))
      # the estimate and the statistic of effect = 0 are not changed
      expect_equal(ct$t.moderated, unname(limma::eBayes(fit)$t[, j]), tolerance = 1e-8)
    }
    expect_output(print(res), "Threshold: \\|effect\\| > 0.5")
    expect_identical(attr(res, "resample")$threshold, tau)
    # the tail fit's record counts features, each with two points
    tail <- attr(contrast_tests(res, 1), "resample")$tail
    expect_gt(tail$features, 0)
    expect_lte(tail$features, nrow(x))
  }
  # a threshold tending to 0 gives the plain test's p-values
  runs <- lapply(c(0, 1e-300), function(threshold) {
    set.seed(4)
    resample_lm(x[1:300, ], ~ group, data = d$samples, nsim = 30, progress = FALSE,
                threshold = threshold)$p.value
  })
  expect_equal(runs[[2]], runs[[1]], tolerance = 1e-12)
})

test_that("resample_welch(threshold =) tests as treat() on the two-group designs", {
  set.seed(6)
  m <- 3000
  g <- factor(rep(c("A", "B"), each = 4))
  pair <- rep(1:4, 2)
  x <- matrix(rnorm(m * 8, sd = 0.5), m) + matrix(rnorm(m * 4, sd = 0.5), m)[, pair]
  x[1:450, g == "B"] <- x[1:450, g == "B"] + rep(c(0.5, 1, 2), 150)
  cases <- list(unpaired = list(design = model.matrix(~ g), args = list()),
                paired = list(design = model.matrix(~ factor(pair) + g), args = list(pair = pair)))
  for (name in names(cases)) {
    case <- cases[[name]]
    tr <- limma::treat(limma::lmFit(x, case$design), lfc = 0.5)
    ref <- unname(tr$p.value[, ncol(case$design)])
    res <- do.call(resample_welch, c(list(x, g, nsim = 150, progress = FALSE, threshold = 0.5),
                                     case$args))
    # the unpaired test estimates two variance groups' ratios, limma one
    resolved <- ref > 1e-3
    expect_lt(median(abs(log(res$p.value[resolved] / ref[resolved]))), 0.01, label = name)
    expect_lte(sum((res$p.adjusted <= 0.05) != (p.adjust(ref, "BH") <= 0.05)), 3, label = name)
    expect_output(print(res), "Threshold: \\|effect\\| > 0.5")
  }
  expect_error(resample_welch(x, g, moderate = FALSE, threshold = 0.5),
               class = "quillbrook_error_argument")
})
