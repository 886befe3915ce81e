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
    basis <- splines::ns(covariate[use], df = spline_df, intercept = TRUE)
    fit <- stats::lm.fit(basis, e)
    evar <- mean(fit$effects[-seq_len(fit$rank)]^2)
    coef <- fit$coefficients
    coef[is.na(coef)] <- 0
    emean <- as.vector(stats::predict(basis, newx = covariate) %*% coef)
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

# The variance ratios of the groups: each group's prior variance, fitted
# to the features' variances within the group (whitened residual sums of
# squares over their degrees of freedom, times the group's current ratio),
# relative to the geometric mean of all groups'; refitted with the new
# weights until the ratios settle. `first` is the fit with equal weights.
# With one group, 1.
estimate_ratios <- function(x, u, X, C, vg, pats, first) {
  G <- nlevels(vg)
  lambda <- rep(1, G)
  if (G == 1L) return(lambda)
  f <- first
  for (iter in 1:20) {
    if (iter > 1L) f <- fit_features(x, u, X, C, vg, lambda, pats)
    var <- vapply(seq_len(G), function(g) {
      use <- !is.na(f$df) & f$group_df[, g] > 1e-8
      fit_variance_prior(lambda[g] * f$group_ss[use, g] / f$group_df[use, g] * u[use]^2,
                         f$group_df[use, g])$var
    }, 0)
    if (any(!is.finite(var) | var <= 0)) {
      return(NULL)
    }
    new <- var / exp(mean(log(var)))
    # where the groups' weights cannot change the fit (a design that fits
    # each group's own mean, say), the first ratios are final
    done <- max(abs(log(new / lambda))) < 1e-5 || (iter == 1L && weights_inert(X, vg, new))
    lambda <- new
    if (done) break
  }
  lambda
}

# Whether weighting the groups by `lambda` leaves every pattern's fitted
# values (its hat matrix) as they are unweighted. That holds for the whole
# design exactly when the weights map its column space onto itself, and
# then for every subset of its rows too, so the full design decides.
weights_inert <- function(X, vg, lambda) {
  w <- 1 / lambda[as.integer(vg)]
  q1 <- qr(X)
  qw <- qr(X * sqrt(w))
  if (q1$rank != qw$rank) return(FALSE)
  h1 <- tcrossprod(qr.Q(q1)[, seq_len(q1$rank), drop = FALSE])
  # the weighted fit's hat matrix on the unweighted scale
  Qw <- qr.Q(qw)[, seq_len(qw$rank), drop = FALSE]
  hw <- (Qw / sqrt(w)) %*% t(Qw * sqrt(w))
  max(abs(h1 - hw)) <= 1e-10
}
