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
# Inf when the variances vary no more than sampling alone makes them.
fit_variance_prior <- function(var, df) {
  use <- is.finite(var) & var > -1e-15
  if (length(df) > 1L) df <- df[use]
  x <- var[use]
  n <- length(x)
  if (n == 0L) return(list(df = 0, var = NA_real_))
  if (n == 1L) return(list(df = 0, var = x))
  x <- pmax(x, 0)
  # Zero variances (constant features) would send log() to -Inf: hold them
  # a little above zero, relative to the typical variance.
  m <- stats::median(x)
  if (m == 0) m <- 1
  x <- pmax(x, 1e-5 * m)
  e <- log(x) - digamma(df / 2) + log(df / 2)
  emean <- mean(e)
  evar <- sum((e - emean)^2) / (n - 1) - mean(trigamma(df / 2))
  if (evar > 0) {
    d0 <- 2 * trigamma_inverse(evar)
    list(df = d0, var = exp(emean + digamma(d0 / 2) - log(d0 / 2)))
  } else {
    # sampling explains all the spread: the prior is a point, estimated
    # without bias by the mean variance
    list(df = Inf, var = mean(x))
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
