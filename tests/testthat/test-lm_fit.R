# fit_features(): every feature's weighted least-squares fit on its values
# present, pattern by pattern, against lm.wfit() feature by feature.

test_that("fits are lm.wfit()'s on each feature's values present, for any variance ratios", {
  set.seed(14)
  n <- 10
  X <- cbind(1, rep(0:1, 5), round(runif(n, 0, 3), 1))
  C <- matrix(c(0, 1, 0), dimnames = list(NULL, "b"))
  vg <- factor(rep(c("g1", "g2"), c(4, 6)))
  x <- matrix(rnorm(30 * n, 5), 30) * 100
  x[cbind(1:12, c(1:10, 3, 7))] <- NA     # one value missing
  x[13:14, 1:3] <- NA                    # three missing: one residual df left
  u <- quillbrook:::unit_scale(x)
  pats <- quillbrook:::feature_patterns(x, vg)
  for (lambda in list(c(1, 1), c(0.25, 4))) {
    fit <- quillbrook:::fit_features(x, u, X, C, vg, lambda, pats)
    for (j in seq_len(nrow(x))) {
      ok <- !is.na(x[j, ])
      w <- 1 / lambda[as.integer(vg)][ok]
      ref <- stats::lm.wfit(X[ok, , drop = FALSE], x[j, ok], w)
      expect_equal(fit$df[j], ref$df.residual, label = j)
      expect_equal(fit$rss[j] * u[j]^2, sum(w * ref$residuals^2), tolerance = 1e-10, label = j)
      expect_equal(fit$est[j, 1L] * u[j], unname(ref$coefficients[2L]), tolerance = 1e-10,
                   label = j)
    }
    expect_true(all(is.na(fit$reason)))
  }
})

test_that("bases are shared by equal designs of any size", {
  # a key of a few hundred whitened samples is longer than an environment's
  # names may be
  bases <- new.env()
  bases$keys <- character()
  bases$values <- list()
  g <- rep(1:2, 150)
  Xw <- cbind(g == 1, g == 2) * ifelse(g == 1, 1 / sqrt(0.7), 1 / sqrt(1.3))
  one <- ifelse(g == 1, 1 / sqrt(0.7), 1 / sqrt(1.3))
  C <- matrix(c(1, -1), ncol = 1L)
  a <- quillbrook:::shared_basis(bases, Xw, C, one, g, 2L)
  b <- quillbrook:::shared_basis(bases, Xw, C, one, g, 2L)
  expect_identical(a, b)
  expect_length(bases$keys, 1L)
  expect_identical(a$df, 298L)
  # and a whole call on that many samples with unequal spreads
  set.seed(6)
  x <- matrix(rnorm(200 * 300), 200) * rep(ifelse(g == 1, 1, 1.5), each = 200)
  res <- resample_welch(x, g, nsim = 2, progress = FALSE)
  expect_true(all(is.finite(res$t.moderated)))
  expect_gt(attr(res, "resample")$prior$ratio[[2]], 1.5)
})
