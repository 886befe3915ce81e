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
    fit <- quillbrook:::fit_features(quillbrook:::fit_problem(x, u, X, C, vg, pats), lambda)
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

# Extreme values run through every test's fit (here and in class_fit()).
test_that("a feature of extreme but finite values is tested consistently or not at all", {
  set.seed(15)
  base <- matrix(stats::rnorm(120 * 6), 120)
  g <- rep(c("a", "b"), each = 3)
  samples <- data.frame(g = g)
  b <- g == "b"
  w <- matrix(stats::runif(length(base), 0.5, 2), nrow(base))
  # shifts put one group past the precision of the other's spread; scales
  # move the whole feature, whose statistics do not depend on its unit
  cases <- list(list(shift = 1e30), list(shift = 1e200), list(shift = -1e200),
                list(scale = 1e-300), list(scale = 1e200), list(scale = 1e300))
  tt <- stats::t.test(base[1, b], base[1, !b], var.equal = TRUE)$statistic
  for (case in cases) {
    x <- base
    if (!is.null(case$shift)) x[1, b] <- x[1, b] + case$shift else x[1, ] <- x[1, ] * case$scale
    what <- paste(names(case), case[[1]])
    runs <- list(
      lm = resample_lm(x, ~ g, data = samples, var_group = FALSE, trend = FALSE, nsim = 20,
                       progress = FALSE),
      welch = resample_welch(x, g, trend = FALSE, nsim = 20, progress = FALSE),
      oneway = resample_oneway(x, g, trend = FALSE, nsim = 20, progress = FALSE),
      # weights by observation: each feature fitted on its own basis
      weighted = resample_lm(x, ~ g, data = samples, weights = w, var_group = FALSE,
                             trend = FALSE, nsim = 20, progress = FALSE),
      # the classical statistics and limma's moderated F with permutations
      classical = resample_welch(x, g, moderate = FALSE, nsim = 20, progress = FALSE),
      permutation = resample_oneway(x, g, null = "permutation", nsim = 20, progress = FALSE))
    for (fn in names(runs)) {
      res <- runs[[fn]]
      info <- attr(res, "resample")
      stat <- res[[info$statistic]]
      # the other features are untouched by the one
      expect_true(all(is.finite(stat[-1])), info = paste(fn, what))
      if (!is.null(case$shift)) {
        expect_true(is.na(stat[1]) && is.na(res$p.value[1]), info = paste(fn, what))
        expect_identical(info$reason[1], "spread within groups below the rounding of its values",
                         info = paste(fn, what))
        shown <- gsub("\\s+", " ", paste(capture.output(print(res)), collapse = " "))
        expect_match(shown, "1 spread within groups below the rounding of its values",
                     fixed = TRUE, info = paste(fn, what))
        next
      }
      expect_true(is.finite(stat[1]) && res$p.value[1] >= 0 && res$p.value[1] <= 1,
                  info = paste(fn, what))
      expect_true(all(is.finite(c(res$conf.low[1], res$conf.high[1]))), info = paste(fn, what))
    }
    if (!is.null(case$shift)) next
    lm <- runs$lm
    prior <- attr(lm, "resample")$prior
    expect_equal(lm$t[1], unname(tt), tolerance = 1e-10, info = what)
    # the moderated t on the feature's own unit, where the prior's variance
    # is divided by the unit's square
    s2 <- stats::var(base[1, b]) / 2 + stats::var(base[1, !b]) / 2
    v <- (4 * s2 + prior$df * prior$var / case$scale^2) / (4 + prior$df)
    expect_equal(lm$t.moderated[1], unname(tt) * sqrt(s2 / v), tolerance = 1e-10, info = what)
    expect_lte(abs(lm$t.moderated[1]), abs(lm$t[1]) * sqrt((prior$df + 4) / 4) * (1 + 1e-12))
    # two classes: F.moderated is the moderated Welch t squared
    expect_equal(runs$oneway$F.moderated[1], runs$welch$t.moderated[1]^2, tolerance = 1e-8,
                 info = what)
  }
})

test_that("weights by observation fit each feature by its own weighted projection", {
  skip_if_not_installed("limma")
  d <- weight_data()
  set.seed(8)
  W <- matrix(stats::runif(length(d$x), 0.2, 3), nrow(d$x), dimnames = dimnames(d$x))
  W[, 3] <- W[, 3] / 4
  x_na <- d$x
  x_na[5, 2] <- NA
  x_na[6, c(1, 7, 8)] <- NA
  W0 <- W
  W0[9, c(1, 3)] <- 0
  # batch q out of feature 10's fit: the design loses a column there, the
  # group contrast stays estimable
  W0[10, d$samples$batch == "q"] <- 0
  s <- d$samples
  s$dose <- round(seq(0, 2, length.out = 12)^2, 2)
  # variances exactly 1 / w: the prior's df are infinite
  x_flat <- matrix(stats::rnorm(length(W)), nrow(W)) / sqrt(W) + 5
  cases <- list(
    list(x = d$x, w = W, design = ~ batch + group, coef = 3L),
    list(x = x_flat, w = W, design = ~ dose + group, coef = 3L),
    list(x = x_na, w = W0, design = ~ batch + group, coef = 3L),
    list(x = d$x, w = W, design = ~ dose + group, coef = 3L),
    list(x = d$x, w = W, design = ~ batch + group, coef = 2:3))
  for (case in cases) {
    info <- paste(deparse(case$design), deparse(case$coef), anyNA(case$x), any(case$w == 0))
    res <- resample_lm(case$x, case$design, coef = case$coef, data = s, weights = case$w,
                       var_group = FALSE, trend = FALSE, nsim = 2, progress = FALSE)
    X <- model.matrix(case$design, s)
    fit <- suppressWarnings(limma::eBayes(limma::lmFit(case$x, X, weights = case$w)))
    # limma's F takes one correlation of the coefficients for all
    # features; each feature's own, from lm.wfit(), is the oracle here
    exact <- if (length(case$coef) > 1L) {
      vapply(seq_len(nrow(case$x)), function(j) {
        f <- stats::lm.wfit(X, case$x[j, ], case$w[j, ])
        V <- chol2inv(f$qr$qr[1:3, 1:3])[case$coef, case$coef]
        b <- f$coefficients[case$coef]
        drop(t(b) %*% solve(V, b)) / (length(case$coef) * fit$s2.post[j])
      }, 0)
    }
    expect_limma_fit(res, fit, case$coef, info, F = exact)
  }
})
