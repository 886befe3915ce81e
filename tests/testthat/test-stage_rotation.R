# The rotation null's coordinates: from them the moderated statistics are
# limma's, and rotating them keeps the features' dependence. Oracles:
# limma's lmFit(weights, block, correlation) and eBayes(), lm(), pt().

rotation_case_data <- function(seed = 4, rows = 240) {
  withr::local_seed(seed)
  n <- 12
  s <- sqrt(4 / rchisq(rows, 4))
  x <- matrix(rnorm(rows * n), rows) * s
  x[1:12, 1] <- NA
  x[13:20, c(2, 9)] <- NA
  list(x = x, s = data.frame(group = factor(rep(c("a", "b"), 6)), batch = factor(rep(1:3, each = 4)),
                             dose = round(runif(n, 0, 3), 2)), w = runif(n, 0.4, 2.5),
       W = matrix(runif(rows * n, 0.3, 3), rows), block = factor(rep(1:6, each = 2)))
}

# The moderated F of every feature by generalised least squares on its
# own values (errors' covariance D^-1/2 V D^-1/2, V the blocks'
# correlation): limma's uses one correlation of the contrasts for all
# features, exact only where every feature has the same design and
# weights (and, with blocks, no weights).
gls_moderated_F <- function(x, X, C, w, block, rho, prior) {
  vapply(seq_len(nrow(x)), function(i) {
    ok <- !is.na(x[i, ])
    wi <- if (is.matrix(w)) w[i, ok] else if (is.null(w)) rep(1, sum(ok)) else w[ok]
    V <- if (is.null(block)) diag(sum(ok)) else outer(block[ok], block[ok], `==`) * rho + diag(1 - rho, sum(ok))
    L <- t(chol(V / sqrt(outer(wi, wi))))
    f <- stats::lm.fit(forwardsolve(L, X[ok, , drop = FALSE]), forwardsolve(L, x[i, ok]))
    U <- chol2inv(qr.R(f$qr))[order(f$qr$pivot), order(f$qr$pivot)]
    est <- crossprod(C, f$coefficients)
    s2 <- (prior$df * prior$var + sum(f$residuals^2)) / (prior$df + f$df.residual)
    drop(crossprod(est, solve(crossprod(C, U %*% C), est))) / (ncol(C) * s2)
  }, 0)
}

test_that("the coordinates give limma's moderated t and F", {
  skip_if_not_installed("limma")
  skip_if_not_installed("statmod")
  d <- rotation_case_data()
  m <- nrow(d$x)
  cases <- list(
    list(name = "two groups", X = model.matrix(~ group, d$s), coef = 2),
    list(name = "batch + group", X = model.matrix(~ batch + group, d$s), coef = 4),
    list(name = "covariate, F", X = model.matrix(~ group + dose, d$s), coef = 2:3),
    list(name = "sample weights", X = model.matrix(~ batch + group, d$s), coef = 4, w = "w"),
    list(name = "weights by observation, F", X = model.matrix(~ batch + group, d$s), coef = 3:4,
         w = "W"),
    list(name = "block", X = model.matrix(~ group, d$s), coef = 2, block = 0.35),
    list(name = "block and weights, F", X = model.matrix(~ group + dose, d$s), coef = 2:3,
         w = "w", block = -0.2),
    list(name = "block and weights by observation", X = model.matrix(~ group + dose, d$s),
         coef = 2, w = "W", block = 0.5),
    # variance groups whiten as weights by sample do; a weight of 0 is a
    # value missing from every feature
    list(name = "variance groups", X = model.matrix(~ batch + group, d$s), coef = 4,
         scale = rep(c(1, 0.5), each = 6)),
    list(name = "a sample of weight 0, block", X = model.matrix(~ group + dose, d$s), coef = 2,
         w = "w0", block = 0.3))
  d$w0 <- replace(d$w, 5, 0)
  for (k in cases) {
    w <- if (!is.null(k$w)) d[[k$w]]
    if (!is.null(k$scale)) w <- k$scale^2
    lw <- if (is.null(w)) NULL else if (is.matrix(w)) w else matrix(w, m, 12, byrow = TRUE)
    blk <- if (!is.null(k$block)) d$block
    fit <- limma::lmFit(d$x, k$X, weights = lw, block = blk, correlation = k$block)
    C <- diag(ncol(k$X))[, k$coef, drop = FALSE]
    eb <- limma::eBayes(limma::contrasts.fit(fit, C))
    co <- quillbrook:::rotation_coordinates(d$x, k$X, C, if (is.null(k$scale)) w,
                                            if (!is.null(blk)) list(block = blk, correlation = k$block),
                                            k$scale)
    prior <- quillbrook:::rotation_prior(co)
    expect_equal(prior$df, eb$df.prior, tolerance = 1e-10, info = k$name)
    expect_equal(prior$var, eb$s2.prior, tolerance = 1e-10, info = k$name)
    expect_equal(co$df, unname(eb$df.residual), info = k$name)
    got <- quillbrook:::rotation_statistic(co$z, co$size, co$q, prior)
    if (length(k$coef) == 1L) {
      expect_equal(got, unname(eb$t[, 1]), tolerance = 1e-10, info = k$name)
    } else {
      # limma's F is exact where all features share the contrasts'
      # correlation: complete rows with weights by sample
      same <- if (is.matrix(w) || !is.null(blk) && !is.null(w)) integer() else 21:m
      expect_equal(got[same], unname(eb$F[same]), tolerance = 1e-10, info = k$name)
      expect_equal(got, gls_moderated_F(d$x, k$X, C, w, blk, k$block, prior), tolerance = 1e-10,
                   info = k$name)
    }
  }
})

test_that("a trended prior gives limma's eBayes(trend = TRUE)", {
  skip_if_not_installed("limma")
  d <- rotation_case_data(seed = 5)
  x <- d$x + 6 + 0.5 * rnorm(nrow(d$x)) * abs(d$x[, 3])
  X <- model.matrix(~ batch + group, d$s)
  eb <- limma::eBayes(limma::lmFit(x, X), trend = TRUE)
  co <- quillbrook:::rotation_coordinates(x, X, diag(4)[, 4, drop = FALSE])
  prior <- quillbrook:::rotation_prior(co, covariate = rowMeans(x, na.rm = TRUE))
  expect_equal(prior$var, unname(eb$s2.prior), tolerance = 1e-10)
  expect_equal(quillbrook:::rotation_statistic(co$z, co$size, 1L, prior), unname(eb$t[, 4]),
               tolerance = 1e-10)
})

test_that("features without a test say why and keep no coordinates", {
  d <- rotation_case_data(rows = 30)
  x <- d$x
  x[21, 3:12] <- NA
  x[22, d$s$group == "b"] <- NA
  x[23, 3] <- Inf
  x[24, ] <- NA
  X <- model.matrix(~ group, d$s)
  for (block in list(NULL, list(block = d$block, correlation = 0.3))) {
    co <- quillbrook:::rotation_coordinates(x, X, diag(2)[, 2, drop = FALSE], block = block)
    expect_identical(co$size[21:24], c(0L, 0L, 0L, 0L))
    expect_true(all(co$z[, 21:24] == 0))
    expect_match(co$reason[21], "residual degrees of freedom")
    expect_match(co$reason[c(22, 24)], "not estimable")
    expect_match(co$reason[23], "infinite")
    expect_true(all(is.na(co$reason[-(21:24)])))
    expect_true(all(is.na(quillbrook:::rotation_statistic(co$z, co$size, co$q)[21:24])))
  }
  # a missing value leaves one coordinate fewer
  expect_identical(co$size[c(1, 13, 30)], c(10L, 9L, 11L))
})

test_that("rotated coordinates give the null statistic's exact law", {
  withr::local_seed(7)
  d <- rotation_case_data(rows = 40)
  X <- model.matrix(~ batch + group, d$s)
  # ordinary t (F of two contrasts) of one complete and one incomplete
  # feature over rotations: t (F) on their residual df
  for (q in 1:2) {
    co <- quillbrook:::rotation_coordinates(d$x, X, diag(4)[, 5 - seq_len(q), drop = FALSE])
    s <- replicate(3000, quillbrook:::rotated_statistic(co, quillbrook:::rotation_frame(q, 8 + q), NULL)[c(30, 1)])
    for (j in 1:2) {
      df <- co$df[c(30, 1)][j]
      ks <- if (q == 1L) stats::ks.test(s[j, ], "pt", df) else stats::ks.test(s[j, ], "pf", 2, df)
      expect_gt(ks$p.value, 0.001)
    }
  }
})

test_that("rotation keeps the dependence of features, partly with missing values", {
  withr::local_seed(8)
  n <- 12
  X <- cbind(1, rep(0:1, 6))
  base <- rnorm(n)
  x <- rbind(base, base + rnorm(n, sd = 0.01), base, base, base)
  x[3, 5] <- NA
  x[4, c(2, 11)] <- NA
  W <- rbind(rep(1, n), runif(n, 0.5, 2), rep(1, n), rep(1, n), runif(n, 0.5, 2))
  cases <- list(list(name = "no weights", w = NULL, pair = c(1, 2), low = 0.99),
                list(name = "one value missing", w = NULL, pair = c(1, 3), low = 0.8),
                list(name = "two values missing", w = NULL, pair = c(1, 4), low = 0.6),
                list(name = "weights by observation", w = W, pair = c(1, 5), low = 0.8))
  for (k in cases) {
    co <- quillbrook:::rotation_coordinates(x, X, c(0, 1), k$w)
    t <- replicate(400, quillbrook:::rotated_statistic(co, quillbrook:::rotation_frame(1, 11), NULL))
    expect_gt(stats::cor(t[k$pair[1], ], t[k$pair[2], ]), k$low, label = k$name)
  }
})

test_that("the leading block of a Haar frame, made orthonormal, is a Haar frame", {
  withr::local_seed(9)
  # its first coordinate's square is Beta(1/2, (k - 1)/2)
  h <- replicate(3000, quillbrook:::orthonormal_rows(quillbrook:::rotation_frame(2, 9)[, 1:5])[1, 1])
  expect_gt(stats::ks.test(h^2, "pbeta", 0.5, 2)$p.value, 0.001)
  f <- quillbrook:::orthonormal_rows(quillbrook:::rotation_frame(3, 7)[, 1:4])
  expect_equal(tcrossprod(f), diag(3))
})

test_that("the reference null counts what each replicate's frame gives", {
  withr::local_seed(10)
  n <- 10
  g <- rep(0:1, 5)
  x <- matrix(rnorm(50 * n), 50)
  x[1:6, ] <- x[1:6, ] + 2 * rep(g, each = 6)
  x[7, 3] <- NA
  co <- quillbrook:::rotation_coordinates(x, cbind(1, g), c(0, 1))
  prior <- quillbrook:::rotation_prior(co)
  e <- abs(quillbrook:::rotation_statistic(co$z, co$size, 1L, prior))
  c_k <- sort(e, decreasing = TRUE) - 0.1
  r <- withr::with_seed(3, quillbrook:::rotation_null_reference(co, prior, 3, c_k, at = 2))
  null <- withr::with_seed(3, replicate(3, abs(quillbrook:::rotated_statistic(
    co, quillbrook:::rotation_frame(1, 9), prior))))
  expect_equal(r$maxima, apply(null, 2L, max))
  expect_equal(r$counts, vapply(e, function(v) sum(null >= v), 0))
  expect_identical(r$m, length(null))
  expect_identical(r$at_count, as.integer(colSums(null >= 2)))
  bh <- apply(null, 2L, function(v) max(c(0L, which(vapply(c_k, function(c) sum(v >= c), 0) >= seq_along(c_k)))))
  expect_identical(r$bh, as.integer(bh))
  # step-down: the largest null value over the features from each on
  o <- order(-e)
  maxt <- vapply(seq_along(o), function(j) sum(apply(null[o[j:50], , drop = FALSE], 2L, max) >= e[o[j]]), 0)
  expect_equal(r$maxt[o], maxt)
  expect_identical(r$order, o)
})
