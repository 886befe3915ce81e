# Several contrasts one at a time, and tests against a threshold.
#
# A linear-model run with several contrasts F-tests them together; each
# contrast's own moderated t gets its p-value from the resampled null of
# that t, made from the same replicates as the F's: the same fit, the same
# moderation and the same draws (the run's recorded seed is replayed), so
# the table of a contrast is what a run with that contrast alone and the
# same variance groups gives. The draws do not depend on the contrast, so
# a replay consumes what the F's run consumed, and R's stream is left
# where that run left it.
#
# With `threshold` (tau > 0) a contrast is tested for |effect| > tau, as
# limma's treat() tests it: its p-value is P(T >= (|b| - tau) / se) +
# P(T >= (|b| + tau) / se), T the null of the moderated t. Here those tail
# probabilities come from the resampled null (with the tail fit beyond its
# floor) instead of the t distribution; the null of a t is symmetric about
# 0, so a one-sided tail probability is half the two-sided one the tally
# gives.

# What the null of each contrast needs, built beside the F's setup (see
# lm_setup()): its statistics, its columns, the tally of its null on the
# F's draws and, with a threshold, the points whose tail probabilities its
# p-values are made of. NULL where nothing is needed. `refit(C)` fits the
# features for other contrasts with the F's variance ratios; `st` holds
# the F's stages (fit, mod, lmd, pats, drawn) and settings (u, moderate,
# level, ref_df, flags, threshold), which every contrast shares.
contrast_setups <- function(C, refit, st) {
  q <- ncol(C)
  if (q == 1L && st$threshold == 0) return(NULL)
  lapply(seq_len(q), function(j) {
    fj <- if (q == 1L) st$fit else refit(C[, j, drop = FALSE])
    # the F's features are tested, and their statistics drawn
    fj$reason <- st$fit$reason
    s <- lm_statistics(fj, st$mod, FALSE, 1L, st$moderate, st$ref_df)
    columns <- lm_columns(fj$est[, 1L], fj$se_unit[, 1L], st$u, st$mod$v, st$mod$df, st$mod$d0,
                          st$mod$tested, s$untested, st$level, s$classical,
                          if (st$moderate) s$moderated, colnames(C)[j])()
    nj <- if (q == 1L) st$lmd else one_contrast_draw(st$lmd, fj, st$pats, st$drawn)
    points <- if (st$threshold > 0) {
      v <- if (st$moderate) st$mod$v else st$mod$s2
      threshold_points(s$stat, st$threshold / (sqrt(v) * fj$se_unit[, 1L] * st$u), st$mod,
                       st$ref_df)
    }
    stat <- if (is.null(points)) s$mapped else points
    list(name = colnames(C)[j], stat = s$mapped, points = points, columns = columns,
         tally = tally_lm(nj, tally_obs(stat, abs), st$flags),
         reference = tail_reference("t", st$ref_df))
  })
}

# The null of one contrast's t: the F's draws (its pools, features and
# patterns) with the maps of that contrast's fit `fj`.
one_contrast_draw <- function(lmd, fj, pats, drawn) {
  d <- lmd$draw
  starts <- d$offsets[c(TRUE, FALSE)]
  ends <- d$offsets[c(FALSE, TRUE)]
  pools <- Map(function(a, b) d$pool[(a + 1):b], starts, ends)
  lm_draw(fj, pats, drawn, pools, length(pools), 1L, null_statistic("lm_t"), d$prior_df, d$ref_df)
}

# The two points of treat()'s p-value, (|t| - tau / se) and (|t| + tau /
# se), of every feature (`tau_se` is tau / se), carried to the reference
# df as the statistics are (see lm_statistics()): 2m values, the first m
# signed.
threshold_points <- function(stat, tau_se, mod, ref_df) {
  a <- abs(stat) - tau_se
  b <- abs(stat) + tau_se
  total <- mod$d0 + mod$df
  other <- which(!is.na(stat) & is.finite(total) & total != ref_df)
  carry <- function(x) {
    sign(x) * stats::qt(stats::pt(abs(x), total[other], lower.tail = FALSE, log.p = TRUE),
                        ref_df, lower.tail = FALSE, log.p = TRUE)
  }
  if (length(other)) {
    a[other] <- carry(a[other])
    b[other] <- carry(b[other])
  }
  c(a, b)
}

# The first columns of C that span its columns.
contrast_basis <- function(C) {
  d <- qr(C)
  if (d$rank == ncol(C)) return(C)
  C[, sort(d$pivot[seq_len(d$rank)]), drop = FALSE]
}
