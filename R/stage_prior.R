# Empirical-Bayes moderation of feature variances (Smyth 2004, "Linear
# models and empirical Bayes methods for assessing differential expression
# in microarray experiments", SAGMB 3(1):3). The sample variances s2 of the
# features, each on `df` degrees of freedom, are taken as scaled F draws:
# s2 ~ s0^2 F(df, d0). The prior's d0 and s0^2 are found by matching the
# mean and variance of log(s2); a feature's moderated (posterior) variance
# is (d0 s0^2 + df s2) / (d0 + df). limma::squeezeVar() is the reference
# this is tested against.

# The prior of the variances `var`, each on `df` degrees of freedom (one
# number for all, or one per variance): list(df = d0, var = s0^2). d0 is
# Inf when the variances vary no more than sampling alone makes them. With
# a `covariate` (one value per variance, such as the feature's mean
# intensity) the prior's scale is a smooth function of it, as limma's
# squeezeVar(covariate =) fits it: log-variances regressed on a natural
# spline of the covariate, and `var` then holds one scale per variance.
fit_variance_prior <- function(var, df, covariate = NULL) {
  n_all <- length(var)
  use <- is.finite(var) & var > -1e-15
  if (!is.null(covariate)) use <- use & is.finite(covariate)
  if (length(df) > 1L) df <- df[use]
  x <- var[use]
  n <- length(x)
  spline_df <- 1L
  if (!is.null(covariate)) {
    spline_df <- min(1L + (n >= 3L) + (n >= 6L) + (n >= 30L), length(unique(covariate[use])))
    # too few values or one covariate value: no trend to fit
    if (spline_df < 2L) spline_df <- 1L
  }
  per_feature <- function(v) if (is.null(covariate)) v else rep_len(v, n_all)
  if (n == 0L) return(list(df = 0, var = per_feature(NA_real_)))
  if (n == 1L) return(list(df = 0, var = per_feature(x)))
  x <- pmax(x, 0)
  # Zero variances (constant features) would send log() to -Inf: hold them
  # a little above zero, relative to the typical variance.
  m <- stats::median(x)
  if (m == 0) m <- 1
  x <- pmax(x, 1e-5 * m)
  # digamma and trigamma once per distinct df: features share a few
  ud <- unique(df)
  at <- match(df, ud)
  e <- log(x) - digamma(ud / 2)[at] + log(ud / 2)[at]
  if (spline_df == 1L) {
    emean <- mean(e)
    evar <- sum((e - emean)^2) / (n - 1)
  } else {
    basis <- spline_basis(covariate[use], spline_df)
    fit <- spline_lm(covariate[use], spline_df, e)
    evar <- mean(fit$effects[-seq_len(fit$rank)]^2)
    coef <- fit$coefficients
    coef[is.na(coef)] <- 0
    emean <- as.vector(spline_at(basis, covariate[use], covariate) %*% coef)
    emean[!is.finite(covariate)] <- NA_real_
  }
  evar <- evar - mean(trigamma(ud / 2)[at])
  if (evar > 0) {
    d0 <- 2 * trigamma_inverse(evar)
    list(df = d0, var = per_feature(exp(emean + digamma(d0 / 2) - log(d0 / 2))))
  } else if (spline_df == 1L) {
    # sampling explains all the spread: the prior is a point, estimated
    # without bias by the mean variance
    list(df = Inf, var = per_feature(mean(x)))
  } else {
    list(df = Inf, var = exp(emean))
  }
}

trend_evidence <- function(x, X, sw, rows = seq_len(nrow(x)), alpha = trend_alpha) {
  none <- list(p = 1, use = FALSE, statistic = 0, df = 0)
  # evenly spaced features beyond about 2^21 values: they decide as well,
  # and the terms stay a few times the data's size
  stride <- max(1, floor(length(rows) * ncol(x) / 2^21))
  rows <- rows[seq(1L, length(rows), by = stride)]
  parts <- held_out_terms(x, X, sw, rows)
  if (!length(parts)) return(none)
  # centred by sample or pair of samples, over all patterns: they differ
  # in level and design
  key <- unlist(lapply(parts, `[[`, "key"))
  ukey <- unique(key)
  mean_by_key <- function(part) {
    sums <- rowsum(unlist(lapply(parts, function(p) colSums(p[[part]], na.rm = TRUE))), key, reorder = FALSE)
    sums / rowsum(unlist(lapply(parts, function(p) colSums(!is.na(p[[part]])))), key, reorder = FALSE)
  }
  mv <- mean_by_key("v")
  me <- mean_by_key("e")
  score <- matrix(0, length(rows), 2L)
  for (p in parts) {
    at <- match(p$key, ukey)
    vc <- sweep(p$v, 2L, mv[at])
    ec <- sweep(p$e, 2L, me[at])
    col <- 1L + p$pair
    score[p$f, col] <- score[p$f, col] + rowSums(vc * ec, na.rm = TRUE)
  }
  score <- score[, colSums(score^2) > 0, drop = FALSE]
  if (ncol(score) == 0L || sum(rowSums(score != 0) > 0) < 10L) return(none)
  total <- colSums(score)
  ch <- native_chol(crossprod(score))
  if (is.null(ch)) return(none)
  statistic <- sum(backsolve(ch, total, transpose = TRUE)^2)
  p <- stats::pchisq(statistic, ncol(score), lower.tail = FALSE)
  list(p = p, use = p < alpha, statistic = statistic, df = ncol(score))
}

held_out_terms <- function(x, X, sw, rows) {
  y <- x[rows, , drop = FALSE]
  centre <- colMeans(y, na.rm = TRUE)
  pats <- feature_patterns(y, factor(rep(1L, ncol(y))))
  by_pattern <- split(seq_along(rows), factor(pats$index, levels = seq_along(pats$samples)))
  # the largest patterns: each further one costs a fit for a few features
  use <- utils::head(order(-lengths(by_pattern)), held_out_patterns)
  parts <- lapply(use, function(p) {
    f <- by_pattern[[p]]
    if (length(f)) pattern_terms(y[f, , drop = FALSE], centre, f, sort(pats$samples[[p]]), X, sw)
  })
  unlist(parts, recursive = FALSE)
}

# One pattern's parts: the features `f` (their values `y`, and `centre`
# the samples' means) on the samples `s`. Leaving the samples S out of a
# least-squares fit removes r_S' (I - H_SS)^-1 r_S from the residual sum
# of squares.
pattern_terms <- function(y, centre, f, s, X, sw) {
  n <- length(s)
  q <- qr(X[s, , drop = FALSE] * sw[s])
  df <- n - q$rank
  if (df < 2L) return(NULL)
  Q <- qr.Q(q)[, seq_len(q$rank), drop = FALSE]
  H <- tcrossprod(Q)
  yw <- sweep(y[, s, drop = FALSE], 2L, sw[s], "*")
  r <- yw - (yw %*% Q) %*% t(Q)
  rss <- rowSums(r^2)
  y <- sweep(y, 2L, centre)
  one <- which(diag(H) < 1 - 1e-8)
  out <- list(held_out_part(rss - sweep(r[, one, drop = FALSE]^2, 2L, 1 - diag(H)[one], "/"), df - 1,
                            y[, s[one], drop = FALSE], f, s[one], FALSE, rss / df))
  if (df < 3L) return(out)
  pairs <- held_out_pairs(X[s, , drop = FALSE])
  if (!nrow(pairs)) return(out)
  i <- pairs[, 1L]
  k <- pairs[, 2L]
  # (I - H_SS)^-1 of each pair, [a b; b c]
  a <- 1 - H[cbind(i, i)]
  c <- 1 - H[cbind(k, k)]
  b <- -H[cbind(i, k)]
  det <- a * c - b^2
  fine <- det > 1e-8
  i <- i[fine]
  k <- k[fine]
  if (!length(i)) return(out)
  removed <- sweep(r[, i, drop = FALSE]^2, 2L, c[fine] / det[fine], "*") +
    sweep(r[, k, drop = FALSE]^2, 2L, a[fine] / det[fine], "*") -
    sweep(r[, i, drop = FALSE] * r[, k, drop = FALSE], 2L, 2 * b[fine] / det[fine], "*")
  c(out, list(held_out_part(rss - removed, df - 2, y[, s[i], drop = FALSE] * y[, s[k], drop = FALSE],
                            f, ncol(y) * s[i] + s[k], TRUE, rss / df)))
}

# The pairs of samples (rows of the design `X`) whose products stand for
# the squared intensity, as a two-column matrix, smaller index first. Two
# samples of one cell of the design would carry the square of its effect,
# which may grow with the variance without any trend: only samples of
# different cells pair. Every such pair up to seven samples, beyond that
# each sample with three from half the samples on: the pairs' information
# grows no faster than the data's.
held_out_pairs <- function(X) {
  n <- nrow(X)
  cell <- match(do.call(paste, as.data.frame(X)), unique(do.call(paste, as.data.frame(X))))
  # a design of one cell (~ 1) has no pair to offer
  partners <- function(i) {
    o <- (i - 1L + n %/% 2L + seq_len(n) - 1L) %% n + 1L
    j <- utils::head(o[cell[o] != cell[i]], 3L)
    if (length(j)) cbind(i, j)
  }
  pairs <- if (n <= 7L) t(utils::combn(n, 2L))
           else do.call(rbind, c(list(matrix(0L, 0L, 2L)), lapply(seq_len(n), partners)))
  pairs <- pairs[cell[pairs[, 1L]] != cell[pairs[, 2L]], , drop = FALSE]
  unique(cbind(pmin(pairs[, 1L], pairs[, 2L]), pmax(pairs[, 1L], pairs[, 2L])))
}

# One part: `ss` the features' residual sums of squares left (features x
# ways, on `d` df), `v` the values, `key` one per way. A variance that
# rounding alone leaves above 0 says nothing of a trend.
held_out_part <- function(ss, d, v, f, key, pair, s2) {
  e <- log(pmax(ss, 0) / d) - digamma(d / 2) + log(d / 2)
  ok <- is.finite(e) & ss / d > 1e-10 * s2 & !is.na(v)
  e[!ok] <- NA_real_
  v[!ok] <- NA_real_
  list(f = f, key = key, v = v, e = e, pair = pair)
}

# The features' intensity the trend is read at: their means weighted by
# the samples' precision `w` (the variance groups'). With a noisier group
# the plain mean strays with that group's values, and so with the
# features' differences: the trend would hand a larger prior variance to
# the features that differ most. Over the values present, for `rows`.
trend_intensity <- function(x, w, rows = seq_len(nrow(x))) {
  y <- x[rows, , drop = FALSE]
  if (all(w == w[1L])) return(rowMeans(y, na.rm = TRUE))
  present <- !is.na(y)
  y[!present] <- 0
  as.vector((y %*% w) / (present %*% w))
}

spline_basis <- function(x, k) {
  memo_of("basis", list(x, k), function() splines::ns(x, df = k, intercept = TRUE))
}

spline_lm <- function(x, k, e) memo_of("lm", list(x, k, e), function() stats::lm.fit(spline_basis(x, k), e))

spline_at <- function(basis, x, at) if (identical(x, at)) basis else stats::predict(basis, newx = at)

memo_of <- function(kind, key, make) {
  got <- spline_memo[[kind]]
  if (!is.null(got) && identical(got$key, key)) return(got$value)
  value <- make()
  spline_memo[[kind]] <- list(key = key, value = value)
  value
}

forget_splines <- function() rm(list = ls(spline_memo), envir = spline_memo)

# The y > 0 with trigamma(y) = x, by Newton's method on 1 / trigamma(y),
# which is nearly linear in y (Smyth 2004, appendix).
trigamma_inverse <- function(x) {
  if (x > 1e7) return(1 / sqrt(x))
  if (x < 1e-6) return(1 / x)
  y <- 0.5 + 1 / x
  for (i in 1:50) {
    tri <- trigamma(y)
    dif <- tri * (1 - tri / x) / psigamma(y, deriv = 2L)
    y <- y + dif
    if (-dif / y < 1e-8) break
  }
  y
}

# Moderated variances of `ss` (sums of squared deviations on `df` degrees of
# freedom) under a prior list(df, var); `prior_var` may be per feature.
moderated_var <- function(ss, df, prior_df, prior_var) {
  if (is.infinite(prior_df)) return(rep_len(prior_var, length(ss)))
  (prior_df * prior_var + ss) / (prior_df + df)
}

# Whether the features' variances follow their mean intensity beyond
# chance. Read off the features' own means, the answer would be yes on any
# data whose variances are spread: a noisier feature's mean strays further,
# and with skewed errors its mean and variance move together. So each
# sample's value, and the product of two samples' values (whose mean is
# the product of their means, so that a curved trend shows too), is set
# against the residual variance of the feature's other samples: under no
# trend the two are uncorrelated whatever the errors' law. Each feature's
# sums of these products (its score) are one independent draw, so the
# scores' sum over their empirical covariance is chi-squared. `sw`
# whitens the design's samples as the fit does; `rows`: the features in
# the prior. list(p, use, statistic, df): `use` when p < `alpha`. With
# thousands of features a slight trend passes; then the trend's prior is
# close to the constant one, so little is lost by using it.
trend_alpha <- 0.01

# The terms of trend_evidence()'s test, pattern by pattern of values
# present (features with missing values fitted on the samples they have),
# as parts: for the features `f` of a pattern and the samples it can leave
# out one at a time (or, with `pair`, two at a time), `v` their values
# less the samples' means over features (or the product of the two) and
# `e` the log of the other samples' residual variance less its
# expectation on their df, features x ways, NA where there is no term.
# `key` names each way's sample or pair. Empty when no feature has two
# residual df.
held_out_patterns <- 256L

# The natural spline of the means and the fit of the log-variances on it
# that the trend's prior makes: made once while
# `spline_memo` keeps the last of each (lm_moderation() empties it), and
# the basis at its own points is the basis itself.
spline_memo <- new.env()
