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
  ch <- .Call(nt_chol, crossprod(score))
  if (is.null(ch)) return(none)
  statistic <- sum(backsolve(ch, total, transpose = TRUE)^2)
  p <- stats::pchisq(statistic, ncol(score), lower.tail = FALSE)
  list(p = p, use = p < alpha, statistic = statistic, df = ncol(score))
}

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

# The natural spline of the means and the fit of the log-variances on it
# that the trend's prior makes: made once while
# `spline_memo` keeps the last of each (lm_moderation() empties it), and
# the basis at its own points is the basis itself.
spline_memo <- new.env()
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

# ---- variance groups ----

# The variance ratios of the groups, by the marginal likelihood of the
# model the moderation assumes: feature j's residual sum of squares in
# group g is lambda_g sigma_j^2 chisq(d_jg), and sigma_j^2 is scaled
# inverse chi-squared (d0, s0^2) across features. With sigma_j^2
# integrated out, the likelihood is maximised over the log-ratios (their
# mean fixed at 0), log d0 and log s0^2. A feature's variance cancels from
# its groups' comparison, and the prior pools it across features, so the
# ratios are far less noisy at two or three samples a group than those of
# priors fitted to each group on its own. The features' residuals come
# from the fit with the current ratios; where the weights change the fit
# the ratios are refitted until they settle. `first` is the fit with equal
# weights. With one group, 1.
estimate_ratios <- function(x, u, X, C, vg, pats, first, threads = 1L, block = NULL,
                            weights = NULL) {
  G <- nlevels(vg)
  lambda <- rep(1, G)
  if (G == 1L) return(lambda)
  f <- first
  # whitened, the patterns' designs are no longer rows of the full one:
  # the shortcut below holds for complete data alone
  sf <- weight_factors(weights, nrow(X))
  inert_X <- if (is.matrix(weights)) NULL
             else if (is.null(block)) X * sf
             else if (length(pats$samples) == 1L) block_whitening(block, seq_len(nrow(X)), sf) %*% X
  for (iter in 1:20) {
    if (iter > 1L) {
      f <- fit_features(x, u, X, C, vg, lambda, pats, threads = threads, block = block,
                        weights = weights)
    }
    # data units: the fit's sums of squares are whitened and divided by u^2
    new <- ratio_likelihood(f$group_ss, f$group_df, start = lambda, row_scale = u^2,
                            col_scale = lambda, use = !is.na(f$df))
    if (is.null(new)) return(NULL)
    # where the groups' weights cannot change the fit (a design that fits
    # each group's own mean, say), the first ratios are final
    done <- max(abs(log(new / lambda))) < 1e-5 ||
      (iter == 1L && !is.null(inert_X) && weights_inert(inert_X, vg, new))
    lambda <- new
    if (done) break
  }
  lambda
}

# The maximum of that likelihood for the sums of squares `ss` and their
# degrees of freedom `d` (features x groups), as ratios with geometric mean
# 1; NULL when a group has no feature with residual variation. Features
# with a group that has degrees of freedom but no spread (constant values
# within a group) carry no information on its ratio and are left out.
ratio_likelihood <- function(ss, d, start = rep(1, ncol(ss)), row_scale = rep(1, nrow(ss)),
                             col_scale = rep(1, ncol(ss)), use = NULL) {
  G <- ncol(ss)
  # the rows that inform the ratios, scaled, with their total df and the
  # distinct totals, natively in one pass
  kept <- .Call(nt_ratio_prep, ss, d, as.double(row_scale), as.double(col_scale), use)
  if (any(colSums(kept$ss) <= 0)) return(NULL)
  # on the scale of a typical variance, so that s0^2 starts near 1
  kept$ss <- kept$ss / .Call(nt_median, kept$mean_square)
  obj <- ratio_objective(kept, G)
  l0 <- log(start) - mean(log(start))
  s0 <- log(.Call(nt_median, as.vector(kept$ss %*% exp(-l0)) / kept$dsum))
  # d0 is held below 1e4: beyond it the prior is a point for the ratios'
  # purpose, and the gamma functions' difference loses its precision
  lower <- c(rep(-30, G - 1L), log(1e-3), s0 - 30)
  upper <- c(rep(30, G - 1L), log(1e4), s0 + 30)
  fit <- stats::optim(c(l0[-G], log(4), s0), obj$loglik, obj$derivs, method = "L-BFGS-B",
                      lower = lower, upper = upper, control = list(fnscale = -1))
  par <- newton_polish(fit$par, obj, lower, upper)
  exp(obj$unpack(par)$l)
}

# The marginal log-likelihood of ratio_likelihood()'s model and its
# derivatives, in the parameters (the first G - 1 log-ratios, the last
# being minus their sum, log d0, log s0^2), over the rows `kept` of
# nt_ratio_prep (ss scaled to a typical variance of about 1).
ratio_objective <- function(kept, G) {
  ss <- kept$ss
  dsum <- kept$dsum
  n <- nrow(ss)
  dcol <- colSums(kept$d)
  # the gamma functions once per distinct total df: features share a few
  ud <- kept$ud
  count <- kept$count
  unpack <- function(par) {
    l <- c(par[seq_len(G - 1L)], -sum(par[seq_len(G - 1L)]))
    list(l = l, d0 = exp(par[G]), s0 = exp(par[G + 1L]))
  }
  J <- rbind(cbind(rbind(diag(G - 1L), -1), 0, 0), cbind(matrix(0, 2L, G - 1L), diag(2L)))
  # the sums over features, natively in one pass; optim() asks for the
  # value and the gradient at the same point, so the last pass is kept
  last <- NULL
  sums <- function(p) {
    key <- c(p$l, p$d0, p$s0)
    if (is.null(last) || !identical(last$key, key)) {
      last <<- list(key = key, s = .Call(nt_ratio_sums, ss, dsum, exp(-p$l), p$d0 * p$s0, p$d0))
    }
    last$s
  }
  loglik <- function(par) {
    p <- unpack(par)
    s <- sums(p)
    -sum(dcol * p$l) / 2 + n * p$d0 / 2 * log(p$d0 * p$s0) +
      sum(count * lgamma((p$d0 + ud) / 2)) - n * lgamma(p$d0 / 2) - s$wlogq / 2
  }
  # the gradient and, with `hessian`, the second derivatives, in (l, log
  # d0, log s0^2) and then through J in the parameters
  derivs <- function(par, hessian = FALSE) {
    p <- unpack(par)
    s <- sums(p)
    d0 <- p$d0
    e <- exp(-p$l)
    cc <- d0 * p$s0
    t5 <- -cc * s$w / 2
    gl <- -dcol / 2 + s$ss_w * e / 2
    ga <- d0 / 2 * (n * (log(cc) + 1) + sum(count * digamma((d0 + ud) / 2)) -
                      n * digamma(d0 / 2) - s$logq) + t5
    gb <- n * d0 / 2 + t5
    grad <- as.vector(crossprod(J, c(gl, ga, gb)))
    if (!hessian) return(grad)
    Aw2 <- s$ss_w2 * e
    sw2 <- s$w2_s
    H <- matrix(0, G + 2L, G + 2L)
    H[1:G, 1:G] <- s$ss_ss_w2 * outer(e, e) / 2 - diag(gl + dcol / 2, G)
    H[G + 1L, 1:G] <- H[1:G, G + 1L] <- d0 / 2 * s$ss_inv_q * e - cc / 2 * Aw2
    H[G + 2L, 1:G] <- H[1:G, G + 2L] <- -cc / 2 * Aw2
    H[G + 1L, G + 1L] <- ga - t5 + d0 / 2 * n +
      d0^2 / 4 * (sum(count * trigamma((d0 + ud) / 2)) - n * trigamma(d0 / 2)) -
      d0 * cc * s$inv_q - cc / 2 * sw2
    H[G + 1L, G + 2L] <- H[G + 2L, G + 1L] <- d0 / 2 * n - d0 / 2 * cc * s$inv_q - cc / 2 * sw2
    H[G + 2L, G + 2L] <- -cc / 2 * sw2
    list(grad = grad, hess = crossprod(J, H %*% J))
  }
  list(loglik = loglik, derivs = derivs, unpack = unpack)
}

# Newton's steps from optim()'s answer to the maximum's last bits, so that
# the ratios do not depend on the data's unit or the groups' order; a
# parameter stays where a bound holds it.
newton_polish <- function(par, obj, lower, upper) {
  value <- obj$loglik(par)
  for (iter in 1:20) {
    dv <- obj$derivs(par, hessian = TRUE)
    free <- !((par <= lower + 1e-8 & dv$grad < 0) | (par >= upper - 1e-8 & dv$grad > 0))
    neg <- -dv$hess[free, free, drop = FALSE]
    # chol()'s factor, NULL where it would fail: no handler here, as one
    # would also catch a time limit that R checks meanwhile
    ch <- .Call(nt_chol, neg)
    if (is.null(ch)) break
    step <- backsolve(ch, forwardsolve(t(ch), dv$grad[free]))
    try_par <- par
    try_par[free] <- pmin(pmax(par[free] + step, lower[free]), upper[free])
    try_value <- obj$loglik(try_par)
    # far from the maximum a step must not lose ground; near it the value
    # is flat to within its rounding and the step's size decides
    if (!is.finite(try_value) || (max(abs(step)) > 1e-4 && try_value < value)) break
    par <- try_par
    value <- try_value
    if (max(abs(step)) < 1e-12) break
  }
  par
}

# Whether weighting the groups by `lambda` leaves every pattern's fitted
# values (its hat matrix) as they are unweighted. That holds for the whole
# design exactly when the weights map its column space onto itself, and
# then for every subset of its rows too, so the full design decides.
weights_inert <- function(X, vg, lambda) {
  w <- 1 / lambda[as.integer(vg)]
  X <- sweep(X, 2L, column_norms(X), "/")
  q1 <- qr(X)
  qw <- qr(X * sqrt(w))
  if (q1$rank != qw$rank) return(FALSE)
  h1 <- tcrossprod(qr.Q(q1)[, seq_len(q1$rank), drop = FALSE])
  # the weighted fit's hat matrix on the unweighted scale
  Qw <- qr.Q(qw)[, seq_len(qw$rank), drop = FALSE]
  hw <- (Qw / sqrt(w)) %*% t(Qw * sqrt(w))
  max(abs(h1 - hw)) <= 1e-10
}
