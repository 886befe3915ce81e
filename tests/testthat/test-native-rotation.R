# The rotation null (src/rotation.cpp, R/stage_rotation_null.R). Oracles:
# limma's lmFit() and eBayes(), lm() and anova() for the observed
# statistics; a plain-R replay of the same rnorm() draws for the rotated
# statistics, the tally (tally_null(), helper-tally.R), the maxT counts,
# the maxima and BH's discoveries; pt(), pf() and ks.test() for the null.

# ---- a plain-R replay ----

# Sums in index order, as the native loops make them (sum() would
# accumulate in long double).
seq_sum <- function(x) {
  s <- 0
  for (v in x) s <- s + v
  s
}

rot_stat <- function(u, zz, df, d0, s0sq) {
  uu <- seq_sum(u * u)
  s2 <- max(zz - uu, 0) / df
  v <- if (d0 == 0) s2 else if (is.infinite(d0)) s0sq else (d0 * s0sq + df * s2) / (d0 + df)
  if (length(u) == 1L) u / sqrt(v) else uu / (length(u) * v)
}

# Modified Gram-Schmidt on the rows of G[, 1:k].
rot_frame <- function(G, k) {
  f <- G[, seq_len(k), drop = FALSE]
  for (a in seq_len(nrow(G))) {
    v <- f[a, ]
    for (b in seq_len(a - 1L)) v <- v - seq_sum(f[b, ] * v) * f[b, ]
    f[a, ] <- v / sqrt(seq_sum(v * v))
  }
  f
}

# The observed statistics and nsim rotations, drawn as the routine draws
# them: per replicate q rows of nrow(z) normals, row after row.
rot_replay <- function(z, d, q, s0sq, d0, nsim, order = integer(), thresholds = double()) {
  m <- ncol(z)
  s0 <- rep_len(s0sq, m)
  zz <- vapply(seq_len(m), function(i) { v <- z[seq_len(d[i]), i]; seq_sum(v * v) }, 0)
  stat_of <- function(i, u) rot_stat(u, zz[i], d[i] - q, d0, s0[i])
  ext <- if (q == 1L) abs else identity
  obs <- vapply(seq_len(m), function(i) stat_of(i, z[seq_len(q), i]), 0)
  e_obs <- ext(obs)
  null <- matrix(NA_real_, m, nsim)
  maxt <- numeric(length(order))
  maxima <- numeric(nsim)
  disc <- integer(if (length(thresholds)) nsim else 0L)
  for (r in seq_len(nsim)) {
    G <- matrix(rnorm(q * nrow(z)), q, byrow = TRUE)
    frames <- lapply(stats::setNames(nm = sort(unique(d))), function(k) rot_frame(G, k))
    for (i in seq_len(m)) {
      f <- frames[[as.character(d[i])]]
      u <- vapply(seq_len(q), function(a) seq_sum(f[a, ] * z[seq_len(d[i]), i]), 0)
      null[i, r] <- stat_of(i, u)
    }
    e <- ext(null[, r])
    ok <- !is.na(e)
    x <- e[order]
    x[is.na(x)] <- -Inf
    maxt <- maxt + (rev(cummax(rev(x))) >= e_obs[order])
    maxima[r] <- if (any(ok)) max(e[ok]) else NaN
    if (length(thresholds)) {
      called <- vapply(seq_along(thresholds), function(k) sum(e[ok] >= thresholds[k]) >= k, NA)
      disc[r] <- max(0L, which(called))
    }
  }
  list(statistic = obs, extremeness = e_obs, null = as.vector(null), maxt = maxt,
       maxima = maxima, discoveries = disc, ext = ext)
}

rot_tally <- function(z, d, q, s0sq, d0, nsim, order = integer(), thresholds = double(),
                      obs, keep = 1000L, top = 0L) {
  nd <- rotation_null(z, d, q, s0sq, d0, order, thresholds)
  nd$draw$top <- as.integer(top)
  .Call(nt_tally, nd$model, nd$draw, obs, as.integer(nsim), as.integer(keep), 0L, 0L)
}

# ---- cases ----

# m features of d coordinates: a shared factor (dependence) plus noise,
# a constant feature (no statistic) last; d_i from `dims`, with NA past d_i.
rot_case <- function(m, d, dims = d, seed = 1, shared = 1.5) {
  withr::local_seed(seed)
  z <- matrix(rnorm(d * m), d) + shared * rnorm(d)
  di <- rep_len(as.integer(dims), m)
  for (i in seq_len(m)) if (di[i] < d) z[(di[i] + 1L):d, i] <- NA
  z[, m] <- c(rep(0, di[m]), rep(NA, d - di[m]))
  list(z = z, d = di)
}

test_that("observed statistics are limma's moderated t and F, and lm's", {
  skip_if_not_installed("limma")
  withr::local_seed(11)
  n <- 10L
  m <- 60L
  X <- cbind(1, g = rep(0:1, c(5, 5)), x = rnorm(n))
  y <- matrix(rnorm(m * n), m) + outer(rnorm(m), X[, "g"]) + outer(rnorm(m, 0, 0.3), X[, "x"])
  y <- y * sqrt(rchisq(m, 4) / 4)
  y[1, 2] <- NA
  y[2, c(1, 7)] <- NA
  y[3, 10] <- NA
  p <- ncol(X)
  # each feature's coordinates on its own samples: the tested ones (the
  # last columns of X, so that their coordinates are theirs alone) with
  # R's sign, then the residual ones
  coords <- function(q) {
    tested <- (p - q + 1L):p
    z <- matrix(NA_real_, q + n - p, m)
    for (i in seq_len(m)) {
      ok <- !is.na(y[i, ])
      qx <- qr(X[ok, , drop = FALSE])
      cf <- drop(crossprod(qr.Q(qx, complete = TRUE), y[i, ok]))
      u <- cf[tested] * sign(diag(qr.R(qx))[tested])
      z[seq_len(q + sum(ok) - p), i] <- c(u, cf[-seq_len(p)])
    }
    list(z = z, d = as.integer(colSums(!is.na(z))))
  }
  fit <- limma::lmFit(y, X)
  eb <- limma::eBayes(fit)
  eb2 <- limma::eBayes(fit[, c("g", "x")])
  complete <- rowSums(is.na(y)) == 0
  lm_t <- vapply(seq_len(m), function(i) summary(lm(y[i, ] ~ X - 1))$coefficients[3, 3], 0)
  lm_f <- vapply(seq_len(m), function(i) {
    stats::anova(lm(y[i, ] ~ 1, subset = !is.na(y[i, ])), lm(y[i, ] ~ X - 1))$F[2]
  }, 0)
  s0 <- eb$s2.prior
  cases <- list(
    list(name = "moderated t", q = 1L, d0 = eb$df.prior, s0sq = s0, rows = seq_len(m),
         want = eb$t[, "x"], s2_post = eb$s2.post),
    list(name = "classical t", q = 1L, d0 = 0, s0sq = s0, rows = seq_len(m), want = lm_t,
         s2_post = fit$sigma^2),
    list(name = "prior-only t", q = 1L, d0 = Inf, s0sq = s0, rows = seq_len(m),
         want = fit$coefficients[, "x"] / fit$stdev.unscaled[, "x"] / sqrt(s0),
         s2_post = rep(s0, m)),
    list(name = "moderated F", q = 2L, d0 = eb2$df.prior, s0sq = eb2$s2.prior,
         rows = which(complete), want = eb2$F, s2_post = eb2$s2.post),
    list(name = "classical F", q = 2L, d0 = 0, s0sq = 1, rows = seq_len(m), want = lm_f,
         s2_post = fit$sigma^2))
  for (cs in cases) {
    zc <- coords(cs$q)
    st <- rotation_statistics(zc$z, zc$d, cs$q, cs$s0sq, cs$d0)
    expect_equal(st$statistic[cs$rows], unname(cs$want[cs$rows]), tolerance = 1e-10, info = cs$name)
    ext <- if (cs$q == 1L) abs(st$statistic) else st$statistic
    expect_identical(st$extremeness, ext, info = cs$name)
    expect_equal(st$s2, unname(fit$sigma^2), tolerance = 1e-10, info = cs$name)
    expect_equal(st$s2_post, unname(cs$s2_post), tolerance = 1e-10, info = cs$name)
    expect_identical(st$df, as.double(fit$df.residual), info = cs$name)
  }
})

test_that("rotated statistics, tally, maxT counts, maxima and discoveries are the replay's", {
  local_rng()
  cases <- list(
    list(name = "t, one d, prior", m = 30L, d = 8L, dims = 8L, q = 1L, d0 = 4, s0sq = 0.7),
    list(name = "t, smaller d_i, classical", m = 25L, d = 9L, dims = c(9L, 6L, 9L, 4L), q = 1L,
         d0 = 0, s0sq = 1),
    list(name = "F, smaller d_i, prior only", m = 20L, d = 8L, dims = c(8L, 5L), q = 2L, d0 = Inf,
         s0sq = seq(0.5, 2, length.out = 20)),
    list(name = "F of three, prior per feature", m = 15L, d = 9L, dims = 9L, q = 3L, d0 = 2.5,
         s0sq = seq(2, 0.4, length.out = 15)),
    list(name = "no dependence", m = 40L, d = 6L, dims = 6L, q = 1L, d0 = 3, s0sq = 1,
         shared = 0))
  for (cs in cases) {
    zc <- rot_case(cs$m, cs$d, cs$dims, shared = if (is.null(cs$shared)) 1.5 else cs$shared)
    st <- rotation_statistics(zc$z, zc$d, cs$q, cs$s0sq, cs$d0)
    e <- st$extremeness
    has <- which(!is.na(e))
    ord <- has[order(e[has], decreasing = TRUE)]
    df <- cs$d0 + cs$d[1] - cs$q
    thr <- rotation_thresholds(length(has), df, cs$q, alpha = 0.2)
    obs <- sort(e[has])
    set.seed(7)
    got <- rot_tally(zc$z, zc$d, cs$q, cs$s0sq, cs$d0, 12L, ord, thr, obs, top = 10L)
    after <- .Random.seed
    set.seed(7)
    ref <- rot_replay(zc$z, zc$d, cs$q, cs$s0sq, cs$d0, 12L, ord, thr)
    expect_identical(.Random.seed, after, info = cs$name)
    # the observed statistics are the replay's too, bit for bit
    expect_identical(st$statistic, ref$statistic, info = cs$name)
    expect_identical(got[c("counts", "m", "keep", "top")],
                     tally_null(ref$null, obs, ref$ext, 1000L, 10L), info = cs$name)
    expect_identical(got$maxt, ref$maxt, info = cs$name)
    expect_identical(got$maxima, ref$maxima, info = cs$name)
    expect_identical(got$discoveries, ref$discoveries, info = cs$name)
    # the first maxT count is the maxima's, and some replicate calls
    # features where the features depend
    expect_identical(got$maxt[1], as.double(sum(got$maxima >= e[ord[1]])), info = cs$name)
    if (is.null(cs$shared)) expect_gt(max(got$discoveries), 0, label = cs$name)
  }
})

test_that("runs cut into calls add up to one run; without order or thresholds none are kept", {
  local_rng()
  zc <- rot_case(30L, 7L, c(7L, 5L))
  st <- rotation_statistics(zc$z, zc$d, 1L, 1, 2)
  has <- which(!is.na(st$extremeness))
  ord <- has[order(st$extremeness[has], decreasing = TRUE)]
  thr <- rotation_thresholds(length(has), 2 + 6, 1L, alpha = 0.3)
  obs <- sort(st$extremeness[has])
  set.seed(3)
  whole <- rot_tally(zc$z, zc$d, 1L, 1, 2, 10L, ord, thr, obs)
  set.seed(3)
  parts <- lapply(c(4L, 1L, 5L), function(n) rot_tally(zc$z, zc$d, 1L, 1, 2, n, ord, thr, obs))
  expect_identical(Reduce(`+`, lapply(parts, `[[`, "counts")), whole$counts)
  expect_identical(Reduce(combine_rotation, parts), whole[c("maxt", "maxima", "discoveries", "beyond")])
  set.seed(3)
  bare <- rot_tally(zc$z, zc$d, 1L, 1, 2, 10L, obs = obs)
  expect_identical(bare[c("counts", "maxima")], whole[c("counts", "maxima")])
  expect_identical(bare$maxt, numeric(0))
  expect_identical(bare$discoveries, integer(0))
  # no features: nothing is drawn, the maxima say so
  set.seed(3)
  before <- .Random.seed
  none <- rot_tally(matrix(0, 4, 0), integer(0), 1L, 1, 2, 3L, obs = numeric(0))
  expect_identical(.Random.seed, before)
  expect_identical(none$maxima, rep(NaN, 3))
})

test_that("features on other total df are tallied against the values carried back", {
  local_rng()
  q <- 1L
  d0 <- 3
  zc <- rot_case(24L, 8L, c(8L, 6L), shared = 0.5)
  zc$z <- zc$z[, -24L]
  zc$d <- zc$d[-24L]
  st <- rotation_statistics(zc$z, zc$d, q, 1.2, d0)
  obs <- sort(st$extremeness)
  ref_df <- d0 + 8 - q
  other <- d0 + 6 - q
  back <- cummax(stats::qt(stats::pt(obs, ref_df, lower.tail = FALSE, log.p = TRUE), other,
                           lower.tail = FALSE, log.p = TRUE))
  nd <- rotation_null(zc$z, zc$d, q, 1.2, d0,
                      back = list(back_df = other, back = list(back)), ref_df = ref_df)
  nd$draw$top <- 5L
  set.seed(4)
  got <- .Call(nt_tally, nd$model, nd$draw, obs, 6L, 200L, 0L, 0L)
  set.seed(4)
  ref <- rot_replay(zc$z, zc$d, q, 1.2, d0, 6L)
  on_other <- rep(zc$d == 6L, 6L)
  counts <- tally_null(ref$null[!on_other], obs, abs)$counts +
    tally_null(ref$null[on_other], back, abs)$counts
  expect_identical(got$counts, counts)
  carry <- function(x) {
    sign(x) * stats::qt(stats::pt(abs(x), other, lower.tail = FALSE, log.p = TRUE), ref_df,
                        lower.tail = FALSE, log.p = TRUE)
  }
  kept <- ifelse(on_other, carry(ref$null), ref$null)
  expect_identical(got$keep, kept)
  expect_identical(got$top, utils::head(sort(abs(kept), decreasing = TRUE), 5L))
})

test_that("the pooled null of independent normal features is t or F on each feature's df", {
  local_rng()
  m <- 300L
  nsim <- 100L
  dims <- rep(c(8L, 5L), each = m / 2)
  z <- matrix(rnorm(8 * m), 8)
  for (q in 1:2) {
    set.seed(21)
    res <- rot_tally(z, dims, q, 1, 0, nsim, obs = 1, keep = m * nsim)
    feature_d <- rep(dims, nsim)
    for (k in unique(dims)) {
      x <- res$keep[feature_d == k]
      p <- if (q == 1L) {
        stats::ks.test(x, "pt", df = k - q)$p.value
      } else {
        stats::ks.test(x, "pf", df1 = q, df2 = k - q)$p.value
      }
      expect_gt(p, 1e-3, label = sprintf("q = %d, d = %d", q, k))
    }
  }
  # features whose variances follow the prior: the moderated t's null is
  # t on d0 + d - q df, as limma's theory has it (few rotations of many
  # features, so that the values are nearly independent)
  m <- 4000L
  d0 <- 4
  z <- matrix(rnorm(7 * m), 7) * rep(sqrt(d0 * 0.5 / rchisq(m, d0)), each = 7)
  set.seed(22)
  res <- rot_tally(z, rep(7L, m), 1L, 0.5, d0, 5L, obs = 1, keep = 5L * m)
  expect_gt(stats::ks.test(res$keep, "pt", df = d0 + 6)$p.value, 1e-3)
})

test_that("a time limit ends a long rotation tally within a second", {
  skip_on_cran()
  local_rng()
  z <- matrix(rnorm(10 * 20000), 10)
  nd <- rotation_null(z, rep(10L, 20000), 1L, 1, 4)
  t0 <- proc.time()[["elapsed"]]
  err <- tryCatch({
    setTimeLimit(elapsed = 0.3, transient = TRUE)
    .Call(nt_tally, nd$model, nd$draw, 1, 1e6L, 0L, 0L, 0L)
    NULL
  }, error = identity)
  setTimeLimit()
  expect_lt(proc.time()[["elapsed"]] - t0, 1.3)
  expect_match(conditionMessage(err), "time limit", fixed = TRUE)
})

test_that("bad inputs are refused by name before any draw", {
  local_rng()
  zc <- rot_case(6L, 5L, c(5L, 4L), shared = 0)
  z <- zc$z[, 1:5]
  d <- zc$d[1:5]
  st <- rotation_statistics(z, d, 1L, 1, 2)
  ord <- order(st$extremeness, decreasing = TRUE)
  stats_call <- function(z = NULL, d = NULL, q = 1L, prior_var = 1, prior_df = 2) {
    list(if (is.null(z)) zc$z[, 1:5] else z, if (is.null(d)) zc$d[1:5] else d, q, prior_var,
         prior_df)
  }
  nan_z <- z
  nan_z[2, 3] <- NaN
  msg <- function(s) paste0("nt_rotation_stats: ", s)
  cases <- list(
    list(stats_call(z = as.vector(z)), msg("z must be a numeric matrix")),
    list(stats_call(d = as.double(d)), msg("d must be an integer vector")),
    list(stats_call(d = d[-1]), msg("length(d) != ncol(z)")),
    list(stats_call(d = replace(d, 2, 6L)), msg("d must not exceed nrow(z)")),
    list(stats_call(d = replace(d, 2, 1L)), msg("each feature needs d > q (a residual coordinate)")),
    list(stats_call(q = 4L), msg("each feature needs d > q (a residual coordinate)")),
    list(stats_call(q = 0L), msg("q must be at least 1")),
    list(stats_call(q = NA_integer_), msg("q must be at least 1")),
    list(stats_call(q = 1:2), msg("q must be a single integer")),
    list(stats_call(z = nan_z), msg("z must be finite in its first d rows")),
    list(stats_call(prior_var = c(1, 2)), msg("prior_var must have length 1 or ncol(z)")),
    list(stats_call(prior_var = 0), msg("prior_var must be finite and > 0")),
    list(stats_call(prior_var = NA_real_), msg("prior_var must be finite and > 0")),
    list(stats_call(prior_df = -1), msg("prior_df must be >= 0 (Inf: the prior alone)")),
    list(stats_call(prior_df = NaN), msg("prior_df must be >= 0 (Inf: the prior alone)")),
    list(stats_call(prior_df = c(1, 2)), msg("prior_df must be a single number")))
  expect_error_table(cases, routine = nt_rotation_stats)
  # the tally's own: the same checks under its name, and the joint outputs'
  nd <- rotation_null(z, d, 1L, 1, 2, ord, rotation_thresholds(5L, 6, 1L))
  tally_args <- function(model = list(), draw = list()) {
    list(utils::modifyList(nd$model, model), utils::modifyList(nd$draw, draw),
         sort(st$extremeness), 2L, 0L, 0L, 0L)
  }
  msg <- function(s) paste0("nt_tally: ", s)
  cases <- list(
    list(tally_args(draw = list(d = d[-1])), msg("length(d) != ncol(z)")),
    list(tally_args(draw = list(z = nan_z)), msg("z must be finite in its first d rows")),
    list(tally_args(model = list(q = 5L)), msg("each feature needs d > q (a residual coordinate)")),
    list(tally_args(model = list(statistic = 1L)),
         msg("a rotation null's statistic must be 0 for q = 1, 1 for q > 1")),
    list(tally_args(draw = list(order = as.double(ord))), msg("order must be an integer vector")),
    list(tally_args(draw = list(order = c(ord, 1L))), msg("order is longer than the features")),
    list(tally_args(draw = list(order = c(ord[1], ord[1]))),
         msg("order must hold distinct features, 1 to ncol(z)")),
    list(tally_args(draw = list(order = c(ord[1], 0L))),
         msg("order must hold distinct features, 1 to ncol(z)")),
    list(tally_args(draw = list(order = rev(ord))),
         msg("order must list features with statistics by decreasing extremeness")),
    list(tally_args(draw = list(thresholds = c(1, 2))),
         msg("thresholds must be decreasing, without NaN")),
    list(tally_args(draw = list(thresholds = c(2, NaN))),
         msg("thresholds must be decreasing, without NaN")),
    list(tally_args(draw = list(thresholds = 1:2)), msg("thresholds must be a numeric vector")),
    list(tally_args(draw = list(back_df = 3, back = list())),
         msg("missing element ref_df")),
    list(tally_args(draw = list(back_df = 3, back = list(), ref_df = 6)),
         msg("back and back_df must have the same length")),
    list(tally_args(draw = list(back_df = 3, back = list(1), ref_df = 6)),
         msg("no observed values carried back to a feature's residual df")),
    list(tally_args(draw = list(z = NULL)), msg("missing element z")))
  expect_error_table(cases, routine = nt_tally)
  # a constant feature has no statistic and cannot be ordered
  zero <- cbind(z, 0)
  nd0 <- rotation_null(zero, c(d, 5L), 1L, 1, 0, c(ord, 6L))
  expect_native_error(.Call(nt_tally, nd0$model, nd0$draw, 1, 1L, 0L, 0L, 0L),
                      msg("order must list features with statistics by decreasing extremeness"))
})

test_that("with independent features the joint outputs are Sidak's and Simes's", {
  local_rng()
  m <- 100L
  d <- 8L
  nsim <- 4000L
  # a planted effect, so that the top of the list has small p-values
  z <- matrix(rnorm(d * m), d)
  z[1, 1:5] <- z[1, 1:5] + c(6, 5, 4.5, 4, 3.5)
  st <- rotation_statistics(z, rep(d, m), 1L, 1, 0)
  df <- d - 1
  ord <- order(st$extremeness, decreasing = TRUE)
  sidak <- stats::qt((1 - 0.95^(1 / m)) / 2, df, lower.tail = FALSE)
  set.seed(8)
  nd <- rotation_null(z, rep(d, m), 1L, 1, 0, ord, rotation_thresholds(m, df))
  res <- .Call(nt_tally, nd$model, nd$draw, 1, nsim, 0L, 0L, 0L)
  se <- sqrt(0.05 * 0.95 / nsim)
  # the maxima's 95% point is Sidak's; BH calls anything in a share alpha
  # of null data sets (Simes)
  expect_lt(abs(mean(res$maxima >= sidak) - 0.05), 4 * se)
  expect_lt(abs(mean(res$discoveries > 0) - 0.05), 4 * se)
  # the step-down counts of the top features are step-down Sidak's
  p <- 2 * stats::pt(st$extremeness[ord[1:5]], df, lower.tail = FALSE)
  want <- 1 - (1 - p)^(m - 0:4)
  got <- res$maxt[1:5] / nsim
  expect_true(all(abs(got - want) < 4 * sqrt(want * (1 - want) / nsim) + 1 / nsim),
              label = paste(signif(got, 3), signif(want, 3), collapse = " "))
  # the thresholds' rule is BH's on the observed statistics
  e <- st$extremeness
  called <- vapply(seq_len(m), function(k) sum(e >= rotation_thresholds(m, df)[k]) >= k, NA)
  bh <- sum(stats::p.adjust(2 * stats::pt(e, df, lower.tail = FALSE), "BH") <= 0.05)
  expect_identical(max(0L, which(called)), bh)
  expect_gt(bh, 0L)
})

test_that("frames given by the caller replace the drawn rotations; at counts reach", {
  set.seed(3)
  z <- matrix(rnorm(6 * 8), 6)
  st <- rotation_statistics(z, rep(6L, 8), 1L, 1, 3)
  obs <- sort(st$extremeness)
  nd <- rotation_null(z, rep(6L, 8), 1L, 1, 3)
  # the identity's first row, twice: each replicate gives the observed values
  draw <- c(nd$draw, list(frames = rep(c(1, 0, 0, 0, 0, 0), 2)))
  before <- withr::with_seed(1, {
    got <- .Call(nt_tally, nd$model, draw, obs, 2L, 16L, 0L, 0L)
    stats::runif(1)
  })
  expect_identical(got$keep, rep(st$statistic, 2))
  # the features at least as extreme as `at`, counted in each replicate
  at <- sort(st$extremeness)[5]
  beyond <- .Call(nt_tally, nd$model, c(draw, list(at = at)), obs, 2L, 0L, 0L, 0L)$beyond
  expect_identical(beyond, rep(sum(st$extremeness >= at), 2))
  expect_length(got$beyond, 0L)
  # no normal variate drawn
  expect_identical(before, withr::with_seed(1, stats::runif(1)))
  msg <- function(s) paste0("nt_tally: ", s)
  short <- rotation_null(z, c(5L, rep(6L, 7)), 1L, 1, 3)
  cases <- list(
    list(list(nd$model, c(nd$draw, list(frames = rep(0.5, 6))), obs, 2L, 0L, 0L, 0L),
         msg("frames must hold nsim frames of q x nrow(z)")),
    list(list(nd$model, c(nd$draw, list(frames = c(NaN, rep(0, 11)))), obs, 2L, 0L, 0L, 0L),
         msg("frames must be finite")),
    list(list(short$model, c(short$draw, list(frames = rep(0, 12))), obs, 2L, 0L, 0L, 0L),
         msg("frames need every feature with d = nrow(z)")),
    list(list(nd$model, c(nd$draw, list(at = c(1, 2))), obs, 2L, 0L, 0L, 0L),
         msg("at must be a single number")),
    list(list(nd$model, c(nd$draw, list(at = NA_real_)), obs, 2L, 0L, 0L, 0L),
         msg("at must be a single number")))
  expect_error_table(cases, routine = nt_tally)
})
