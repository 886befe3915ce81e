# The linear model's stages alone, and its pools of residuals.

test_that("the stages alone: fit is lm()'s, moderation squeezeVar()'s, statistics eBayes()'s", {
  skip_if_not_installed("limma")
  d <- lm_data(150, seed = 23)
  X <- stats::model.matrix(~ batch + group, d$samples)
  vg <- factor(rep("all", 12))
  x <- d$x
  u <- quillbrook:::unit_scale(x)
  pats <- quillbrook:::feature_patterns(x, vg)
  ref <- limma::eBayes(limma::lmFit(x, X))
  for (C in list(matrix(c(0, 0, 0, 1), dimnames = list(colnames(X), "grouptrt")),
                 diag(4)[, 2:4, drop = FALSE])) {
    f_test <- ncol(C) > 1L
    fitted <- quillbrook:::lm_fit_stage(quillbrook:::fit_problem(x, u, X, C, vg, pats), environment())
    fit <- fitted$fit
    expect_equal(fit$rss * u^2, unname(ref$sigma^2 * ref$df.residual), tolerance = 1e-10)
    mod <- quillbrook:::lm_moderation(x, u, fit, TRUE, FALSE)
    sq <- limma::squeezeVar(ref$sigma^2, ref$df.residual)
    expect_equal(mod$d0, sq$df.prior, tolerance = 1e-8)
    expect_equal(mod$v * u^2, unname(sq$var.post), tolerance = 1e-8)
    st <- quillbrook:::lm_statistics(fit, mod, f_test, ncol(C), TRUE, mod$d0 + 8)
    want <- if (f_test) limma::topTable(ref, coef = 2:4, number = Inf, sort.by = "none")$F
            else unname(ref$t[, "grouptrt"])
    expect_equal(st$stat, want, tolerance = 1e-8)
    # every feature on the full design's df: nothing to carry
    expect_identical(st$mapped, st$stat)
  }
})

test_that("the pools take every feature's residuals up to 2^16 values, evenly spaced ones beyond", {
  cases <- list(c(rows = 5000, cols = 12, stride = 1), c(rows = 5461, cols = 12, stride = 1),
                c(rows = 5462, cols = 12, stride = 2), c(rows = 20000, cols = 12, stride = 7),
                c(rows = 100000, cols = 3, stride = 9))
  for (cs in cases) {
    x <- matrix(0, cs[["rows"]], cs[["cols"]])
    taken <- quillbrook:::pool_features(x)
    want <- seq_len(cs[["rows"]]) %% cs[["stride"]] == 0
    expect_identical(taken, want, label = paste(cs[["rows"]], "rows"))
  }
  # a default call's pools: the residuals of those features, two per
  # feature and group at 2 + 2
  set.seed(4)
  x <- matrix(rnorm(20000 * 4), 20000)
  info <- attr(resample_welch(x, rep(1:2, each = 2), nsim = 1, progress = FALSE), "resample")
  expect_identical(info$pool_size, 4L * sum(seq_len(20000) %% 2 == 0))
})
