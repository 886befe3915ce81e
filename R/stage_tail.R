# The statistic's normal-theory reference, for the fit's scale: a t (two
# sided, on extremeness |t|) or an F, on `df` degrees of freedom (df = c(df1,
# df2) for F). Only the scale depends on it: the fit and its test do not
# assume the reference is the null.
tail_reference <- function(statistic, df) list(statistic = statistic, df = as.double(df))

tail_scale <- function(e, ref) {
  if (ref$statistic == "t") {
    -(stats::pt(e, ref$df[[1L]], lower.tail = FALSE, log.p = TRUE) + log(2))
  } else {
    -stats::pf(e, ref$df[[1L]], ref$df[[2L]], lower.tail = FALSE, log.p = TRUE)
  }
}

# The Anderson-Darling test that `y` (n > 0 positive values) is exponential
# with its mean as the scale: the modified statistic and its p-value,
# interpolated on the log scale (held at the table's ends).
ad_exponential <- function(y) {
  n <- length(y)
  w <- stats::pexp(sort(y) / mean(y))
  i <- seq_len(n)
  a <- (-n - mean((2 * i - 1) * (log(w) + log1p(-rev(w))))) * (1 + 0.6 / n)
  if (is.nan(a)) a <- Inf
  p <- exp(stats::approx(ad_table$a, log(ad_table$p), a, rule = 2)$y)
  list(statistic = a, p = p)
}

# The generalised Pareto's maximum-likelihood shape for exceedances `y`, by
# the profile likelihood in theta = shape / scale (Grimshaw 1993), and the
# likelihood-ratio p-value of shape 0.
gpd_shape <- function(y) {
  n <- length(y)
  loglik0 <- -n * log(mean(y)) - n
  profile <- function(theta) {
    if (abs(theta) < 1e-12 / mean(y)) return(loglik0)
    k <- mean(log1p(theta * y))
    -n * log(k / theta) - n - n * k
  }
  lo <- -1 / max(y) * (1 - 1e-9)
  hi <- 100 / mean(y)
  best <- stats::optimize(profile, c(lo, hi), maximum = TRUE, tol = 1e-10 / mean(y))
  if (best$objective < loglik0) best <- list(maximum = 0, objective = loglik0)
  theta <- best$maximum
  shape <- if (theta == 0) 0 else mean(log1p(theta * y))
  lr <- 2 * (best$objective - loglik0)
  list(shape = shape, p = stats::pchisq(max(lr, 0), 1, lower.tail = FALSE))
}

# The tail fit of a null from its largest extremeness values `top`
# (decreasing) among `m` null statistics: the number of exceedances, the
# threshold (on the statistic's and on the fit's scale), the exponential
# scale, the goodness-of-fit p, the free shape and its test; or, where no
# threshold passes, NULL fields and the reason.
fit_null_tail <- function(top, m, ref) {
  most <- min(tail_most, length(top) - 1L, floor(tail_share * m))
  fail <- function(reason) list(exceedances = NA_integer_, reason = reason)
  if (most < tail_fewest) {
    return(fail("too few null statistics for a tail fit"))
  }
  z <- tail_scale(top, ref)
  sizes <- seq(most, tail_fewest, by = -10L)
  gof <- NULL
  for (n in sizes) {
    if (!all(is.finite(z[seq_len(n + 1L)]))) next
    u <- (z[n] + z[n + 1L]) / 2
    y <- z[seq_len(n)] - u
    if (!all(y > 0)) next
    gof <- ad_exponential(y)
    if (gof$p > 0.05) {
      shape <- gpd_shape(y)
      return(list(exceedances = n, threshold = (top[n] + top[n + 1L]) / 2, threshold_z = u,
                  scale = mean(y), gof_p = gof$p, shape = shape$shape, shape_p = shape$p,
                  reason = NA_character_))
    }
  }
  fail("the tail fit was rejected at every threshold")
}

# P-values past the floor: features with fewer than tail_below null
# statistics at least as extreme take the tail's, (n + 1) / (M + 1) times
# the fitted exponential's tail beyond the threshold; every other feature
# keeps `p`. Both fall strictly as the statistic grows; where a tail
# feature's would lie above a less extreme feature's (a fit a little above
# the counts at the threshold), it takes that one's, so p-values never
# rise with the statistic. Returns the p-values and the fit's record.
tail_p_values <- function(p, tally, stat, extreme, ref, method) {
  record <- list(method = method, features = 0L)
  if (method == "none" || is.null(ref) || !length(tally$top)) return(list(p = p, record = record))
  at_floor <- which(p < (1 + tail_below) / (1 + tally$m))
  if (!length(at_floor)) return(list(p = p, record = record))
  fit <- fit_null_tail(tally$top, tally$m, ref)
  record <- c(record, fit)
  if (is.na(fit$exceedances)) {
    record$floor_features <- length(at_floor)
    return(list(p = p, record = record))
  }
  e <- extreme(stat[at_floor])
  log_p <- log((fit$exceedances + 1) / (tally$m + 1)) - (tail_scale(e, ref) - fit$threshold_z) / fit$scale
  p[at_floor] <- pmax(exp(log_p), .Machine$double.xmin)
  has <- which(!is.na(p))
  o <- has[order(extreme(stat[has]))]
  p[o] <- cummin(p[o])
  record$features <- length(at_floor)
  list(p = p, record = record)
}

# P-values past the resampling floor. A resampled p-value cannot fall below
# 1 / (1 + M), and one with a few null statistics beyond it rests on those
# few; for such features the p-value comes from a fit to the null's own
# upper tail (Knijnenburg et al. 2009): the exceedances of the largest null
# statistics over a threshold follow a generalised Pareto distribution,
# whose fit gives tail probabilities far below 1 / M.
#
# The fit is made on the scale z = -log P0(e), P0 the statistic's
# normal-theory tail probability (t or F on the reference df). On that scale
# the tail is exponential, the generalised Pareto's shape-0 member: exactly
# so for normal errors, and for errors with heavier polynomial tails too (a
# tail e^-a becomes exp(-(a / nu) z) when P0 falls as e^-nu), so one scale
# parameter describes the tail, and the extrapolation does not rest on a
# shape estimated from a few hundred points. The number of exceedances is
# chosen as in the reference: from the most down, the first whose
# Anderson-Darling test of the fit passes at 5%. The free shape's maximum
# likelihood estimate and its likelihood-ratio test against 0 are recorded
# as a check of the exponential tail.

# The largest null statistics a tally keeps; most exceedances a fit uses,
# fewest it may use, and the share of the null it may reach into.
tail_keep <- 2000L

tail_most <- 1000L

tail_fewest <- 50L

tail_share <- 0.01

# Features with fewer null statistics at least as extreme take the tail's
# p-value.
tail_below <- 10L

# Upper quantiles `a` of Stephens' modified Anderson-Darling statistic
# A^2 (1 + 0.6 / n) for exponential data with the scale estimated, at upper
# tail probabilities `p` (made by tools/make-ad-table.R).
ad_table <- data.frame(
  p = c(0.9, 0.75, 0.5, 0.25, 0.15, 0.1, 0.05, 0.025, 0.01, 0.005, 0.002, 0.001, 1e-4),
  a = c(0.254, 0.344, 0.496, 0.736, 0.916, 1.064, 1.324, 1.589, 1.975, 2.256, 2.608, 2.949, 3.972))
