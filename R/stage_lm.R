# ---- the stages: fit, moderation, statistics, null ----

# The fit: every feature's projection with the variance groups' ratios
# (estimated from a first fit with equal ones; with one variance group the
# weights are equal and the first fit is the final one), and `refit`,
# which fits other contrasts with those ratios.
lm_fit_stage <- function(fp, call) {
  G <- nlevels(fp$vg)
  first <- fit_features(fp, rep(1, G), pool_rows = if (G == 1L) pool_features(fp$x))
  if (!any(is.na(first$reason))) {
    abort(c("No feature of {.arg x} can be tested.",
            x = "Every feature has infinite values, or too few values present for the design."),
          class = "data", call = call)
  }
  if (!any(first$rss > 0, na.rm = TRUE)) {
    abort(c("No feature of {.arg x} can be used to simulate the null.",
            x = "Every feature fits the design exactly: there is no residual variation to resample."),
          class = "null", call = call)
  }
  lambda <- estimate_ratios(fp, first)
  if (G > 1L) rm(first)
  if (is.null(lambda)) {
    abort(c("The variance ratios of the groups in {.arg var_group} cannot be estimated.",
            x = "A group shows no residual variation in any feature.",
            i = "Use {.code var_group = FALSE} for one variance group."), class = "var_group", call = call)
  }
  fit <- if (G == 1L) first
         else fit_features(fp, lambda, pool_rows = pool_features(fp$x))
  # other contrasts on the same ratios (see contrast_setups()); the row
  # models of a fit by observation weights come with pool rows
  refit <- function(Cj) {
    fp$C <- Cj
    fit_features(fp, lambda, pool_rows = logical(nrow(fp$x)))
  }
  list(fit = fit, lambda = lambda, refit = refit)
}

# The moderation: the prior of the residual variances (with a trend on the
# features' means where asked, or where "auto" finds one: `evidence`,
# a function of the features in the prior, tests for it; `intensity`
# gives the features' means the trend reads) and each
# feature's moderated variance `v` on its residual df `df`. Features
# without residual df (one value per group) have the prior's variance
# alone on d0 df, as in limma, when there is a prior; they are `no_df`.
# `tested`: the features that get a statistic; `fit$reason` is updated.
lm_moderation <- function(x, u, fit, moderate, trend, evidence,
                          intensity = function(rows) rowMeans(x[rows, , drop = FALSE], na.rm = TRUE)) {
  on.exit(forget_splines())
  tested <- which(is.na(fit$reason))
  df <- fit$df
  no_df <- if (moderate) which(fit$reason == no_df_reason) else integer()
  with_prior <- sort(c(tested, no_df))
  df[no_df] <- 0
  s2 <- fit$rss / df
  trend_test <- NULL
  if (identical(trend, "auto")) {
    trend_test <- evidence(with_prior)
    trend <- trend_test$use
  }
  covariate <- if (trend) intensity(with_prior)
  prior <- if (moderate) {
    fit_variance_prior(s2[with_prior] * u[with_prior]^2, df[with_prior], covariate)
  }
  d0 <- if (moderate && prior$df > 0) prior$df else 0
  tau0 <- rep(0, nrow(x))
  if (d0 > 0) {
    tau0[with_prior] <- prior$var / u[with_prior]^2
    fit$reason[no_df] <- NA_character_
    tested <- with_prior
  } else {
    df[no_df] <- NA_real_
    no_df <- integer()
  }
  v <- if (d0 > 0) moderated_var(fit$rss, df, d0, tau0) else s2
  list(fit = fit, tested = tested, no_df = no_df, with_prior = with_prior, df = df, s2 = s2,
       v = v, d0 = d0, prior = prior, trend = trend, trend_test = trend_test)
}

# The statistics: classical (on s2) and moderated (on v) t of one contrast
# or F of several, the one tested (`stat`, NA where a feature is not
# tested), and `mapped`: statistics on other residual df carried to the
# full design's (`ref_df`), so that all join one null.
lm_statistics <- function(fit, mod, f_test, q, moderate, ref_df) {
  # a feature without spread and without effect has 0
  ratio_or_zero <- function(a, b) {
    r <- a / b
    r[which(a == 0)] <- 0
    r
  }
  if (!f_test) {
    classical <- ratio_or_zero(fit$standardised[, 1L], sqrt(mod$s2))
    moderated <- ratio_or_zero(fit$standardised[, 1L], sqrt(mod$v))
  } else {
    w <- rowSums(fit$standardised^2)
    classical <- ratio_or_zero(w, q * mod$s2)
    moderated <- ratio_or_zero(w, q * mod$v)
  }
  classical[mod$no_df] <- NA_real_
  stat <- if (moderate) moderated else classical
  untested <- which(!is.na(fit$reason))
  stat[untested] <- NA_real_
  total <- mod$d0 + mod$df
  other <- which(!is.na(stat) & is.finite(total) & total != ref_df)
  mapped <- stat
  if (length(other)) {
    a <- abs(stat[other])
    mapped[other] <- if (!f_test) {
      sign(stat[other]) * stats::qt(stats::pt(a, total[other], lower.tail = FALSE, log.p = TRUE),
                                    ref_df, lower.tail = FALSE, log.p = TRUE)
    } else {
      stats::qf(stats::pf(a, q, total[other], lower.tail = FALSE, log.p = TRUE),
                q, ref_df, lower.tail = FALSE, log.p = TRUE)
    }
  }
  list(classical = classical, moderated = moderated, stat = stat, mapped = mapped,
       untested = untested)
}

# The null: the variance groups' pools of residual scores and the record
# the native tally draws the features `drawn` from (see lm_draw()).
# The fit's and the moderation's parts the null's model is made of.
lm_null <- function(fit, pats, drawn, mod, vg, q, f_test, ref_df, call) {
  G <- nlevels(vg)
  pools <- lm_pools(fit$res, mod$df, fit$rss, mod$v, G)
  empty <- levels(vg)[lengths(pools) == 0L]
  if (length(empty)) {
    abort(c("The null cannot be simulated: variance group{?s} {.val {empty}} {?has/have} no usable residuals.",
            i = "Use {.code var_group = FALSE} for one variance group."), class = "null", call = call)
  }
  lm_draw(fit, pats, drawn, pools, G, q, null_statistic(if (f_test) "lm_f" else "lm_t"), mod$d0,
          ref_df)
}

# A function that builds the columns of a linear-model test: the contrasts'
# estimates (for one contrast with its interval) and the classical and
# moderated statistics, NA where a feature is not tested. It closes over
# its arguments only: `est` is a vector for one contrast (`se_unit` its
# standard errors in units of the residual SD), a matrix for several;
# `moderated` NULL when the test is not moderated.
# The fit's and the moderation's per-feature vectors the columns are made of.
lm_columns <- function(est, se_unit, u, v, df, d0, tested, untested, level, classical, moderated,
                       contrasts) {
  function() {
    na <- function(v) {
      if (!length(untested)) return(v)
      if (is.matrix(v)) v[untested, ] <- NA_real_ else v[untested] <- NA_real_
      v
    }
    if (!is.matrix(est)) {
      est <- na(est * u)
      se <- sqrt(v) * se_unit
      int_df <- if (d0 > 0) pmin(d0 + df, sum(df[tested])) else df
      half <- na(interval_half(se, int_df, level, u))
      columns <- data.frame(estimate = est, t = na(classical))
      if (!is.null(moderated)) columns$t.moderated <- na(moderated)
      columns$conf.low <- est - half
      columns$conf.high <- est + half
    } else {
      columns <- as.data.frame(na(est * u))
      names(columns) <- contrasts
      columns$F <- na(classical)
      if (!is.null(moderated)) columns$F.moderated <- na(moderated)
    }
    columns
  }
}

pool_features <- function(x) {
  stride <- max(1, floor(length(x) / pool_cap))
  seq_len(nrow(x)) %% stride == 0 | stride == 1
}

# The features whose residual shapes fill the pools: all of them up to
# about `pool_cap` values, evenly spaced ones beyond. A pool of that size
# describes the error shapes as well as a larger one (bench/pool_size.R),
# keeps the normal scores' pbeta() calls few, and stays in the
# processor's cache, which keeps the draws fast on large data.
pool_cap <- 2^15
