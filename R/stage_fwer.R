# What a joint null (one that keeps the features' dependence, such as the
# rotation null) gives beyond per-feature p-values: family-wise adjusted
# p-values by the step-down maxT of Westfall and Young (1993), and the
# number of discoveries Benjamini-Hochberg would make in null data sets
# with this data's dependence, from which the false-discovery proportion
# of the observed list is estimated allowing for that dependence.

# The maxima are one per replicate: their tail is fitted on up to this
# share of them (the per-feature fit's share is of far more null values).
# In the maxima's upper tail, P(max > e) is close to m P0(e), so on the
# fit's scale it is exponential as the per-feature tail is.
fwer_tail_share <- 0.1

#' Step-down maxT adjusted p-values
#'
#' @param counts each feature's step-down count: the replicates whose
#'   largest extremeness over the features from it on in `order` reaches
#'   its own (NA without a statistic).
#' @param nsim the number of replicates.
#' @param order the features with a statistic by decreasing observed
#'   extremeness (the order the counts were made in).
#' @param maxima each replicate's largest extremeness over all features.
#' @param obs_extremeness each feature's observed extremeness (NA without).
#' @param ref the statistic's reference for the tail fit's scale
#'   (tail_reference()), or NULL for no tail fit.
#' @param tail "fit" or "none", as the per-feature p-values.
#' @param p_values each feature's own p-value, or NULL: an adjusted
#'   p-value is never below it.
#' @return list(p, record): the adjusted p-values (NA where
#'   obs_extremeness is NA), monotone in the extremeness, equal for tied
#'   extremeness; the record of the tail fit as tail_p_values() gives it.
#' @noRd
fwer_p_values <- function(counts, nsim, order, maxima, obs_extremeness, ref = NULL,
                          tail = "fit", p_values = NULL) {
  p <- rep(NA_real_, length(obs_extremeness))
  e <- obs_extremeness[order]
  # step-down: a feature's adjusted p-value is at least those of the
  # features tested before it
  p[order] <- cummax((counts[order] + 1) / (nsim + 1))
  record <- list(method = tail, features = 0L)
  at_floor <- order[counts[order] < tail_below]
  if (tail != "none" && !is.null(ref) && length(at_floor)) {
    fit <- fit_null_tail(sort(maxima, decreasing = TRUE), nsim * fwer_tail_share / tail_share, ref)
    record <- c(record, fit)
    if (is.na(fit$exceedances)) {
      record$floor_features <- length(at_floor)
    } else {
      log_p <- log((fit$exceedances + 1) / (nsim + 1)) -
        (tail_scale(obs_extremeness[at_floor], ref) - fit$threshold_z) / fit$scale
      p[at_floor] <- pmax(exp(log_p), .Machine$double.xmin)
      # a fit a little above the counts where they meet: never above a
      # less extreme feature's
      p[order] <- rev(cummin(rev(p[order])))
      record$features <- length(at_floor)
    }
  }
  # tied features share the largest of their values, the last one's
  last <- length(e) + 1L - match(e, rev(e))
  p[order] <- p[order][last]
  if (!is.null(p_values)) p <- pmax(p, p_values)
  list(p = pmin(p, 1), record = record)
}

#' The thresholds of Benjamini-Hochberg at level alpha in null replicates
#'
#' BH at alpha calls k features when the k-th smallest p-value is at most
#' alpha k / m; in a replicate a feature's p-value would be the pooled
#' null's at its extremeness, a decreasing function of it, so that is: k
#' features at least as extreme as c_k, the extremeness whose p-value is
#' alpha k / m. That function is known at the observed features: c_k is
#' read off them by interpolating log p linearly in the extremeness between
#' neighbouring features (and from (0, 1)), which is monotone, exact at
#' every observed feature, and between two of them within the pooled
#' p-values' own step. Beyond the most extreme feature the p-value falls as
#' the reference's tail (`ref`); without one c_k is Inf there.
#'
#' @param obs_extremeness,p_values each feature's observed extremeness and
#'   p-value (NA for features without a statistic, which are left out).
#' @return c_1 >= c_2 >= ... >= c_m, m the features with a p-value.
#' @noRd
bh_thresholds <- function(obs_extremeness, p_values, alpha = 0.05, ref = NULL) {
  ok <- !is.na(obs_extremeness) & !is.na(p_values)
  m <- sum(ok)
  if (m == 0L) return(numeric())
  o <- order(obs_extremeness[ok])
  e <- c(0, obs_extremeness[ok][o])
  # p no higher than that of any less extreme feature
  lp <- cummin(log(c(1, p_values[ok][o])))
  target <- log(alpha * seq_len(m) / m)
  # the first point at or below each target (lp falls along e)
  b <- findInterval(-target, -lp, left.open = TRUE) + 1L
  b[b > length(lp)] <- NA
  out <- rep(Inf, m)
  inside <- !is.na(b)
  bi <- b[inside]
  a <- pmax(bi - 1L, 1L)
  step <- lp[a] - lp[bi]
  frac <- ifelse(step > 0, (lp[a] - target[inside]) / step, 1)
  out[inside] <- e[a] + (e[bi] - e[a]) * frac
  if (!is.null(ref) && any(!inside)) {
    z <- tail_scale(e[length(e)], ref) + lp[length(lp)] - target[!inside]
    out[!inside] <- if (ref$statistic == "t") {
      stats::qt(-z - log(2), ref$df[[1L]], lower.tail = FALSE, log.p = TRUE)
    } else {
      stats::qf(-z, ref$df[[1L]], ref$df[[2L]], lower.tail = FALSE, log.p = TRUE)
    }
  }
  out
}

#' Null discoveries and the dependence-aware false-discovery proportion
#'
#' @param null_counts each replicate's BH count (see bh_thresholds()).
#' @param observed_count the observed list's BH count R.
#' @param at_threshold each replicate's number of features at least as
#'   extreme as the observed list's threshold (its least extreme member),
#'   or NULL: without it no proportion is estimated.
#' @return list(median, q95, observed, fdp): the replicates' median and
#'   95th percentile BH counts (counts of a replicate, type 1 quantiles);
#'   `fdp`, c(estimate, lower, upper, mean): the median and 90% range over
#'   the replicates of min(V_b / R, 1), V_b a replicate's count at the
#'   observed threshold, and its mean (NA when R is 0 or without
#'   `at_threshold`). Under dependence V_b is skewed: the median is often
#'   0 where the mean, an estimate of the FDR, is near 5%.
#' @noRd
null_discovery_summary <- function(null_counts, observed_count, at_threshold = NULL) {
  q <- function(v, p, type) unname(stats::quantile(v, p, type = type, names = FALSE))
  fdp <- c(estimate = NA_real_, lower = NA_real_, upper = NA_real_, mean = NA_real_)
  if (!is.null(at_threshold) && observed_count > 0) {
    share <- pmin(at_threshold / observed_count, 1)
    fdp[] <- c(stats::median(share), q(share, 0.05, 7L), q(share, 0.95, 7L), mean(share))
  }
  list(median = q(null_counts, 0.5, 1L), q95 = q(null_counts, 0.95, 1L),
       observed = as.integer(observed_count), fdp = fdp)
}

#' The sentences print() and summary() give of a null discovery summary
#'
#' @return a named character vector: `null`, the discoveries of null data
#'   with this data's dependence; `observed`, the observed count; `fdp`,
#'   the dependence-aware false-discovery proportion (absent when not
#'   estimated).
#' @noRd
null_discovery_text <- function(summary) {
  percent <- function(v) paste0(format(round(100 * v), trim = TRUE), "%")
  out <- c(null = sprintf("with no effect and this data's dependence, BH 5%% would report %s (median) and %s (95th percentile) discoveries",
                          format(summary$median), format(summary$q95)),
           observed = sprintf("BH 5%% reports %d discover%s in this data", summary$observed,
                              if (summary$observed == 1L) "y" else "ies"))
  if (!is.na(summary$fdp[["estimate"]])) {
    out[["fdp"]] <- sprintf("false-discovery proportion of that list, allowing for dependence: %s (90%% range %s to %s)",
                            percent(summary$fdp[["estimate"]]), percent(summary$fdp[["lower"]]),
                            percent(summary$fdp[["upper"]]))
  }
  out
}
