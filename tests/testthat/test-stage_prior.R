# The variance prior and its intensity trend, against limma's squeezeVar(),
# and the moderated test beside the classical one.

skip_if_not_installed("limma")

test_that("the variance prior is limma's squeezeVar prior", {
  set.seed(41)
  sims <- list(
    scaled_chisq = 0.3 * rchisq(2000, 4) / 4 * 4 / rchisq(2000, 6),   # finite d0
    no_extra = rchisq(2000, 3) / 3,                                    # d0 = Inf
    with_zeros = c(rep(0, 5), rchisq(500, 2) / 2),
    two = c(0.5, 2)
  )
  for (name in names(sims)) {
    v <- sims[[name]]
    for (df in c(2, 5)) {
      ours <- quillbrook:::fit_variance_prior(v, df)
      ref <- suppressWarnings(limma::squeezeVar(v, df))
      expect_equal(ours$df, ref$df.prior, tolerance = 1e-8, label = paste(name, df))
      expect_equal(ours$var, ref$var.prior, tolerance = 1e-8, label = paste(name, df))
      post <- quillbrook:::moderated_var(v * df, df, ours$df, ours$var)
      expect_equal(post, ref$var.post, tolerance = 1e-8, label = paste(name, df))
    }
  }
})

test_that("moderate = FALSE is the classical test with the null of earlier versions", {
  set.seed(43)
  x <- matrix(rnorm(300 * 6), nrow = 300)
  g <- rep(c("a", "b"), each = 3)
  res <- withr::with_seed(5, resample_welch(x, g, nsim = 20, moderate = FALSE,
                                            sampler = "sample.int", progress = FALSE,
                                            tail = "none"))
  expect_named(res, c("t", "sp", "diff", "conf.low", "conf.high", "p.value", "p.adjusted"))
  w <- row_welch(x, g)
  means <- cbind(rowMeans(x[, 1:3]), rowMeans(x[, 4:6]))
  pool <- as.vector((x - means[, c(1, 1, 1, 2, 2, 2)]) / (w$sp * sqrt(2 / 3)))
  null <- withr::with_seed(5, simulate_two_group(pool, w$sp, 3, 3, nsim = 20)$t)
  expect_equal(res$p.value, p_by_definition(abs(w$t), abs(null)), tolerance = 1e-15)
})

test_that("moderated p-values are calibrated, also with unequal variances, and find effects", {
  cases <- list(
    equal_3v3 = list(n = c(3, 3), sd = c(1, 1)),
    noisy_small_group = list(n = c(3, 9), sd = c(3, 1)),
    oneway_noisy_class = list(n = c(3, 3, 9), sd = c(3, 1, 1))
  )
  for (name in names(cases)) {
    cs <- cases[[name]]
    set.seed(44)
    rows <- 3000
    s <- sqrt(4 / rchisq(rows, 4))                   # features' own scales
    g <- rep(seq_along(cs$n), cs$n)
    x <- matrix(rnorm(rows * length(g)), rows) * s * rep(cs$sd[g], each = rows)
    run <- if (length(cs$n) == 2) resample_welch else resample_oneway
    p <- withr::with_seed(45, run(x, g, nsim = 50, progress = FALSE))$p.value
    # within a few binomial standard errors of the nominal levels
    expect_lt(abs(mean(p < 0.05) - 0.05), 4 * sqrt(0.05 * 0.95 / rows), label = name)
    expect_lt(mean(p < 0.01), 0.01 + 4 * sqrt(0.01 * 0.99 / rows), label = name)
    expect_identical(sum(p.adjust(p, "BH") < 0.05), 0L, label = name)
  }
  # power where the plain test has little: 3 vs 3, effects of 3 SD
  set.seed(46)
  s <- sqrt(4 / rchisq(3000, 4))
  x <- matrix(rnorm(3000 * 6), 3000) * s
  x[1:150, 1:3] <- x[1:150, 1:3] + 3 * s[1:150]
  g <- rep(c("a", "b"), each = 3)
  # without a trend: features of mean 0 whose spread grows with their
  # variance would pass its test (see ?resample_welch)
  mod <- withr::with_seed(47, resample_welch(x, g, nsim = 50, progress = FALSE, trend = FALSE))
  plain <- withr::with_seed(47, resample_welch(x, g, nsim = 50, moderate = FALSE, progress = FALSE))
  found <- which(mod$p.adjusted < 0.05)
  expect_gt(length(found), 2 * sum(plain$p.adjusted < 0.05))
  expect_lt(mean(found > 150), 0.1)
})

test_that("an intensity trend in the prior is limma's trend = TRUE, and keeps the null calibrated", {
  skip_if_not_installed("limma")
  # variances falling with intensity, prior df 3
  trend_data <- function(m, seed) {
    set.seed(seed)
    mu <- rnorm(m, 22, 2)
    sd <- exp(1.8 - 0.15 * mu) * sqrt(3 / rchisq(m, 3))
    mu + matrix(rnorm(m * 6), m) * sd
  }
  g <- rep(c("a", "b"), each = 3)
  x <- trend_data(1500, 101)
  x[5, 2] <- NA
  fit <- limma::eBayes(limma::lmFit(x, model.matrix(~ factor(g, levels = c("b", "a")))),
                       trend = TRUE)
  res <- resample_lm(x, ~ g, data = data.frame(g = g), var_group = FALSE, trend = TRUE, nsim = 2,
                     progress = FALSE)
  prior <- attr(res, "resample")$prior
  expect_equal(prior$df, fit$df.prior, tolerance = 1e-8)
  expect_equal(prior$var, fit$s2.prior, tolerance = 1e-8)
  expect_equal(abs(res$t.moderated), abs(unname(fit$t[, 2])), tolerance = 1e-8)
  # the groups' own ratios (near 1 here) keep the prior close to limma's
  welch <- attr(resample_welch(x, g, trend = TRUE, nsim = 2, progress = FALSE), "resample")$prior
  expect_true(welch$trend)
  expect_equal(welch$var, fit$s2.prior, tolerance = 0.01)
  # the prior alone against squeezeVar(covariate =), with few values too
  s2 <- fit$sigma^2
  for (n in c(2000L, 20L, 4L)) {
    i <- seq_len(min(n, length(s2)))
    ref <- limma::squeezeVar(s2[i], fit$df.residual[i], covariate = fit$Amean[i])
    got <- fit_variance_prior(s2[i], fit$df.residual[i], fit$Amean[i])
    expect_equal(got$df, ref$df.prior, tolerance = 1e-8, info = n)
    expect_equal(got$var, rep_len(ref$var.prior, length(i)), tolerance = 1e-8, info = n)
  }
  # no effect anywhere: calibrated
  y <- trend_data(4000, 102)
  p <- withr::with_seed(103, resample_welch(y, g, trend = TRUE, nsim = 20, progress = FALSE))$p.value
  expect_lt(abs(mean(p < 0.05) - 0.05), 4 * sqrt(0.05 * 0.95 / 4000))
  expect_lt(abs(mean(p < 0.01) - 0.01), 4 * sqrt(0.01 * 0.99 / 4000))
  expect_snapshot(error = TRUE, {
    resample_welch(y, g, trend = TRUE, moderate = FALSE)
    resample_oneway(y, g, trend = TRUE, null = "permutation")
    resample_lm(y, ~ g, data = data.frame(g = g), trend = NA)
  })
})

test_that("with variance groups the trend reads the means weighted by the groups' precision", {
  skip_if_not_installed("limma")
  # a noisier group's values move the plain mean, and with it the
  # difference: the trend would then give the largest differences the
  # largest prior variances
  set.seed(102)
  g <- rep(c("a", "b"), each = 3)
  mu <- rnorm(1500, 8, 1.5)
  x <- mu + matrix(rnorm(9000), 1500) * exp(-0.3 * (mu - 8)) * rep(c(1, 1, 1, 3, 3, 3), each = 1500)
  x[7, 4] <- NA
  prior <- attr(resample_welch(x, g, trend = TRUE, nsim = 2, progress = FALSE), "resample")$prior
  w <- 1 / prior$ratio[g]
  # limma's fit with the groups' weights, the trend on the weighted means
  fit <- limma::lmFit(x, model.matrix(~ g), weights = matrix(w, nrow(x), 6, byrow = TRUE))
  means <- apply(x, 1, function(v) weighted.mean(v, w, na.rm = TRUE))
  expect_equal(trend_intensity(x, w), means, tolerance = 1e-12)
  sq <- limma::squeezeVar(fit$sigma^2, fit$df.residual, covariate = means)
  expect_equal(prior$df, sq$df.prior, tolerance = 1e-6)
  expect_equal(prior$var, sq$var.prior, tolerance = 1e-6)
})

test_that("trend = \"auto\" uses the trend where variances follow the means, and only there", {
  g <- rep(c("a", "b"), each = 3)
  # (with variances spread by a prior, a feature's mean says something of
  # its variance even without a trend: the means of the noisier features
  # stray further; hence equal variances where there is no trend)
  sim <- function(m, slope, seed) {
    set.seed(seed)
    mu <- rnorm(m, 10, 2)
    spread <- if (slope > 0) sqrt(4 / rchisq(m, 4)) else 1
    mu + matrix(rnorm(m * 6), m) * exp(-slope * mu) * spread
  }
  run <- function(x, trend) {
    withr::with_seed(7, resample_welch(x, g, trend = trend, nsim = 2, progress = FALSE))
  }
  # a trend: on, and then the result of trend = TRUE
  x <- sim(2000, 0.3, 201)
  auto <- run(x, "auto")
  prior <- attr(auto, "resample")$prior
  expect_true(prior$trend)
  expect_lt(prior$trend_test$p, 1e-6)
  on <- run(x, TRUE)
  expect_identical(auto$p.value, on$p.value)
  expect_identical(auto$t.moderated, on$t.moderated)
  expect_match(capture.output(print(auto)), "Intensity trend on", fixed = TRUE, all = FALSE)
  off <- run(sim(2000, 0, 202), "auto")
  expect_false(attr(off, "resample")$prior$trend)
  expect_identical(off$p.value, run(sim(2000, 0, 202), FALSE)$p.value)
  expect_match(capture.output(print(off)), "Intensity trend off", fixed = TRUE, all = FALSE)
  # the classical test has no prior: "auto" is off without an error
  expect_null(attr(resample_welch(x, g, moderate = FALSE, nsim = 2, progress = FALSE), "resample")$prior)
  # too few features, or no residual df to leave a sample out of: no test
  X <- model.matrix(~ g)
  expect_false(trend_evidence(x[1:5, ], X, rep(1, 6))$use)
  expect_identical(trend_evidence(x[, c(1:2, 4)], X[c(1:2, 4), ], rep(1, 3))$df, 0)
})

test_that("the trend test holds its level where variances are spread but follow no mean", {
  # the features' variances from a scaled inverse chi-square, their means
  # unrelated to them: on such data a test read off the features' own
  # means fires nearly always (a noisier feature's mean strays further)
  laws <- list(normal = function(n) rnorm(n), t3 = function(n) rt(n, 3),
               lognormal = function(n) exp(rnorm(n)) - exp(0.5),
               mixture = function(n) rnorm(n) * ifelse(runif(n) < 0.1, 3, 1))
  cases <- expand.grid(law = names(laws), design = c("3v3", "batch"), stringsAsFactors = FALSE)
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    d <- data.frame(g = rep(c("a", "b"), each = 4), batch = rep(c("p", "q"), 4))
    if (cs$design == "3v3") d <- d[c(1:3, 5:7), ]
    X <- model.matrix(if (cs$design == "3v3") ~ g else ~ batch + g, d)
    ps <- vapply(1:40, function(s) {
      set.seed(400 + s)
      m <- 1500
      x <- rnorm(m, 8, 1.5) + matrix(laws[[cs$law]](m * nrow(d)), m) * sqrt(4 / rchisq(m, 4)) / 2
      trend_evidence(x, X, rep(1, nrow(d)))$p
    }, 0)
    info <- paste(cs$law, cs$design)
    expect_lte(mean(ps < 0.01), 0.1, label = info)
    expect_gt(mean(ps > 0.5), 0.3, label = info)
  }
  # effects in units of the features' SDs: two samples of the shifted
  # group would carry the effect's square, growing with the variance
  X <- model.matrix(~ g, data.frame(g = rep(c("a", "b"), each = 6)))
  ps <- vapply(1:20, function(s) {
    set.seed(450 + s)
    sd <- sqrt(4 / rchisq(2000, 4))
    x <- rnorm(2000, 8, 1.5) + matrix(rnorm(24000), 2000) * sd
    hit <- 1:400
    x[hit, 7:12] <- x[hit, 7:12] + 5 * sd[hit] * sample(c(-1, 1), 400, TRUE)
    trend_evidence(x, X, rep(1, 12))$p
  }, 0)
  expect_lte(sum(ps < 0.01), 2)
  # a group three times noisier, whose unweighted means stray the more:
  # still off, through the setup that whitens the groups
  g <- rep(c("a", "b"), each = 3)
  ps <- vapply(1:10, function(s) {
    set.seed(500 + s)
    x <- rnorm(2000, 8, 1.5) + matrix(rnorm(12000), 2000) * sqrt(4 / rchisq(2000, 4)) *
      rep(c(1, 1, 1, 3, 3, 3), each = 2000)
    attr(resample_welch(x, g, nsim = 2, progress = FALSE), "resample")$prior$trend_test$p
  }, 0)
  expect_lte(sum(ps < 0.01), 1)
})

test_that("the trend test finds straight and curved trends, with and without missing values", {
  # log-variances falling with the mean, or highest in the middle (which a
  # straight line through the means would miss)
  shapes <- list(falling = function(mu) -0.6 * (mu - 8), hump = function(mu) 1 - 0.5 * (mu - 8)^2)
  X <- model.matrix(~ g, data.frame(g = rep(c("a", "b"), each = 3)))
  for (shape in names(shapes)) for (holes in c(FALSE, TRUE)) {
    set.seed(600)
    mu <- rnorm(1500, 8, 1.5)
    x <- mu + matrix(rnorm(9000), 1500) * exp(shapes[[shape]](mu) / 2)
    if (holes) x[sample(length(x), 1000)] <- NA
    expect_lt(trend_evidence(x, X, rep(1, 6))$p, 1e-4, label = paste(shape, holes))
  }
})

test_that("the trend test's held-out variances are lm()'s on the samples kept", {
  d <- data.frame(g = rep(c("a", "b"), each = 4), batch = rep(c("p", "q"), 4))
  X <- model.matrix(~ batch + g, d)
  set.seed(700)
  x <- matrix(rnorm(80), 10)
  x[2, 3] <- NA
  sw <- c(1, 1, 1, 1, 2, 2, 2, 2)
  terms <- held_out_terms(x, X, sw, 1:10)
  centre <- colMeans(x, na.rm = TRUE)
  # leaving out one sample, and two: the weighted fit of the rest
  cases <- list(list(feature = 1L, out = 3L), list(feature = 2L, out = 5L),
                list(feature = 1L, out = c(2L, 7L)), list(feature = 2L, out = c(1L, 8L)))
  for (cs in cases) {
    keep <- setdiff(which(!is.na(x[cs$feature, ])), cs$out)
    fit <- lm(x[cs$feature, keep] ~ X[keep, ] - 1, weights = sw[keep]^2)
    rdf <- fit$df.residual
    want <- log(sum(fit$weights * fit$residuals^2) / rdf) - digamma(rdf / 2) + log(rdf / 2)
    pair <- length(cs$out) == 2L
    key <- if (pair) 8L * cs$out[1L] + cs$out[2L] else cs$out
    part <- Filter(function(p) cs$feature %in% p$f && key %in% p$key, terms)
    expect_length(part, 1L)
    part <- part[[1L]]
    at <- cbind(match(cs$feature, part$f), match(key, part$key))
    expect_equal(part$e[at], want, tolerance = 1e-10)
    expect_equal(part$v[at], prod(x[cs$feature, cs$out] - centre[cs$out]), tolerance = 1e-12)
    expect_identical(part$pair, pair)
  }
})
