# Gene-set p-values on the rotation null (src/sets.h): each set's counts
# of replicates at least as extreme as observed, for its mean t (p.value),
# its mean t^2 (p.mixed) and its mean t less all features' (p.competitive).
#
# Past the floor 1 / (1 + nsim) the counts say little, so a set with fewer
# than tail_below such replicates takes a p-value from a tail fit. One set
# alone has too few replicates in its tail for a fit, so the fit is pooled
# over sets after each set's null is put on one scale (set_standard()).
# The pooled values are each set's largest kept ones on that scale, cut
# where every set's are complete (above the largest of the sets' smallest
# kept value), among nsim x sets null values; fit_null_tail()
# (R/stage_tail.R) fits them as it fits the per-feature nulls' tails. Where
# that fit is rejected at every threshold, each set's own kept values are
# fitted instead (own_tail()).

# The kinds of statistic, in the order of the native tally's columns.
set_kinds <- c("mean", "mixed", "competitive")

# The tally of `nsim` replicates in chunks of `chunk` (the same draws in
# any chunking: the generator's stream runs on), with a progress bar.
run_set_tally <- function(fun, nsim, chunk, progress, label) {
  if (progress) bar <- cli::cli_progress_bar(label, total = nsim, clear = TRUE)
  acc <- NULL
  done <- 0L
  while (done < nsim) {
    n <- as.integer(min(chunk, nsim - done))
    acc <- combine_set_tallies(acc, fun(n, 0L))
    done <- done + n
    if (progress) cli::cli_progress_update(inc = n, id = bar)
    check_interrupt()
  }
  if (progress) cli::cli_progress_done(id = bar)
  acc
}

# Two chunks' set tallies: counts and moments add, the kept values are the
# largest of their union (NaN where fewer replicates than kept).
combine_set_tallies <- function(a, b) {
  if (is.null(a)) return(b[c("set_observed", "set_counts", "set_moments", "set_top")])
  cap <- length(a$set_top) / length(a$set_counts)
  v <- as.vector(rbind(matrix(a$set_top, cap), matrix(b$set_top, cap)))
  # one order for all columns: by column, then decreasing, NaN last
  o <- order(rep(seq_len(length(v) / (2 * cap)), each = 2 * cap), -v, na.last = TRUE)
  top <- matrix(v[o], 2 * cap)[seq_len(cap), , drop = FALSE]
  list(set_observed = a$set_observed, set_counts = a$set_counts + b$set_counts,
       set_moments = a$set_moments + b$set_moments, set_top = as.vector(top))
}

# Each set's statistics of each kind on one scale, with its reference:
# functions of the extremeness values `e` of set s. With its members'
# variances held at the observed ones, a set's rotated mean t is h . v,
# h the rotation's first row (uniform on the unit sphere in d dimensions)
# and v the mean of its members' coordinates over their moderated SDs, so
# that e / sqrt((|v|^2 - e^2) / (d - 1)) is on the t of d - 1 df (fry()'s
# statistic, and its null in that limit); the competitive statistic is the
# same with v less all features' mean. `lengths`: |v|^2 of each set, two
# columns (mean, competitive). The rotated variances move, so the nulls
# follow that t nearly, and the fit corrects the rest. The mixed
# statistic is scaled by the chi-square of its null mean and variance
# (Satterthwaite), turned to the |normal| of the same tail probability.
set_standard <- function(tally, nsim, S, d, lengths) {
  mo <- matrix(tally$set_moments, S)
  mu <- mo[, 2L] / nsim
  v <- pmax(mo[, 3L] / nsim - mu^2, .Machine$double.eps * mu^2)
  g <- v / (2 * mu)
  k <- 2 * mu^2 / v
  as_t <- function(e, r2) e * sqrt((d - 1) / pmax(r2 - e^2, r2 * 1e-12))
  list(
    mean = function(e, s) as_t(e, lengths[s, 1L]),
    mixed = function(e, s) {
      lp <- stats::pchisq(e / g[s], k[s], lower.tail = FALSE, log.p = TRUE)
      stats::qnorm(lp - log(2), lower.tail = FALSE, log.p = TRUE)
    },
    competitive = function(e, s) as_t(e, lengths[s, 2L]),
    reference = list(mean = tail_reference("t", d - 1), mixed = tail_reference("t", Inf),
                     competitive = tail_reference("t", d - 1))
  )
}

# The three p-values of every set on rotations in d dimensions (`lengths`
# as set_standard() takes them), list(p,
# counts, records): `p` and `counts` sets x 3, `records` each kind's tail
# fit.
set_p_values <- function(tally, nsim, d, lengths, method) {
  S <- length(tally$set_counts) / 3L
  counts <- matrix(tally$set_counts, S)
  obs <- matrix(tally$set_observed, S)
  obs[, c(1L, 3L)] <- abs(obs[, c(1L, 3L)])
  cap <- length(tally$set_top) / (3L * S)
  top <- array(tally$set_top, c(cap, S, 3L))
  scale <- set_standard(tally, nsim, S, d, lengths)
  p <- (counts + 1) / (nsim + 1)
  records <- list()
  for (k in 1:3) {
    kind <- set_kinds[k]
    ref <- scale$reference[[kind]]
    at <- which(counts[, k] < tail_below)
    rec <- list(method = method, sets = 0L)
    if (method == "fit" && length(at)) {
      z <- lapply(seq_len(S), function(s) scale[[kind]](top[, s, k], s))
      # every set's values are complete above its smallest kept one
      low <- max(vapply(z, function(v) if (anyNA(v)) -Inf else min(v), 0))
      pooled <- sort(unlist(lapply(z, function(v) v[!is.na(v) & v > low])), decreasing = TRUE)
      fit <- fit_null_tail(pooled, nsim * S, ref)
      rec <- c(rec, fit)
      wo <- vapply(at, function(s) scale[[kind]](obs[s, k], s), 0)
      log_p <- if (!is.na(fit$exceedances)) {
        log((fit$exceedances + 1) / (nsim * S + 1)) -
          (tail_scale(wo, ref) - fit$threshold_z) / fit$scale
      } else {
        rec$own <- TRUE
        vapply(seq_along(at), function(j) own_tail(z[[at[j]]], wo[j], nsim, ref), 0)
      }
      ok <- !is.na(log_p)
      p[at[ok], k] <- pmin(pmax(exp(log_p[ok]), .Machine$double.xmin), (tail_below + 1) / (nsim + 1))
      rec$sets <- sum(ok)
    }
    records[[kind]] <- rec
  }
  list(p = p, counts = counts, records = records)
}

# Where the pooled fit is rejected (the sets' nulls on the common scale
# unlike each other's tails), each set's own: the exponential on the fit's
# scale above the midpoint of its n-th and n+1-th kept values `v`
# (decreasing, on the statistic's scale), as fit_null_tail() fits a pooled
# one; the log p-value of `w`. NA with too few replicates for 10 values
# in the tail.
own_share <- 0.05

own_tail <- function(v, w, nsim, ref) {
  v <- v[!is.na(v)]
  # a tail: at most the largest 5% of the set's null
  n <- min(length(v) - 1L, floor(own_share * nsim))
  if (n < 10L) return(NA_real_)
  z <- tail_scale(v, ref)
  u <- (z[n] + z[n + 1L]) / 2
  y <- z[seq_len(n)] - u
  if (!all(is.finite(y)) || !all(y > 0)) return(NA_real_)
  log((n + 1) / (nsim + 1)) - (tail_scale(w, ref) - u) / mean(y)
}
