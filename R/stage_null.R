# The nulls, all drawn and tallied by one native routine (tally_native()).
# The linear-model engine's: pools of residual shapes per variance group
# and the record of the patterns the replicates are fitted by. The
# classical statistics' (moderate = FALSE): one pool of standardised
# residuals, drawn with replacement, or without replacement in blocks, or
# permuted within classes.
#
# A residual of a feature fitted on n samples with rank r, whitened and
# divided by the feature's residual SD times sqrt(1 - h) (h its leverage),
# is an internally studentised residual t_i; for normal errors
# t_i^2 / (n - r) has the Beta(1/2, (n - r - 1) / 2) distribution, so its
# normal score sign(t_i) qnorm((1 + pbeta(...)) / 2) is exactly standard
# normal, and it keeps what the data's errors add to that (heavy tails,
# skew). The studentised residuals themselves would make the null far too
# wide: with one or two residual degrees of freedom they are bounded and
# pile up near their bound. With one residual degree of freedom they carry
# no shape at all (every one is +-1); the residuals are then divided by the
# feature's moderated SD instead.

# Normal scores of studentised residuals `r`, each on its `df` residual
# degrees of freedom (natively, as the pools compute them).
residual_scores <- function(r, df) {
  part <- list(rows = seq_along(r), r = matrix(as.double(r)), group = 1L)
  native_residual_scores(list(part), as.double(df), as.double(df), rep(1, length(r)), 1L)[[1L]]
}

# One pool per variance group from the fitted features' residuals (see
# fit_features(pool_rows =)): normal scores, scaled to unit mean
# square. `sd` is each feature's residual SD (whitened), `v` its moderated
# variance, used where a feature has one residual degree of freedom. A
# group's pool holds, pattern by pattern, the residuals of its samples
# sample by sample; the scores are computed for all patterns at once.
lm_pools <- function(res, df, rss, v, G) {
  res <- res[!vapply(res, is.null, TRUE)]
  # one pass over the residuals, without a copy of them
  pools <- native_residual_scores(res, as.double(df), as.double(rss), as.double(v), as.integer(G))
  lapply(pools, function(p) if (length(p)) p / sqrt(mean(p^2)) else p)
}

# The record of the native draws: the fixed model (the bases and
# standardised contrasts of the patterns in use) and, per feature in the
# null, its pattern. In a replicate feature j's whitened values are pool
# draws in units of its prior SD s0_j, and with finite d0 > 0 its variance
# is a draw from the prior, d0 s0_j^2 / chisq(d0); the statistics do not
# depend on the unit, so the native routine needs neither s0_j nor the
# feature's own variance (with d0 = 0, no moderation, there is no prior).
# Statistics on other residual df than the full design's are mapped to it
# by their tail probabilities (`ref_df`), so all join one null.
# The fit's and the moderation's parts the native draw list is made of.
lm_draw <- function(fit, pats, rows, pools, G, q, statistic, d0, ref_df) {
  # the null is pooled, so the features may be drawn in any order: pattern
  # by pattern, a replicate's features share their basis, df and tally in
  # long runs (complete data keep their order)
  rows <- rows[order(pats$index[rows])]
  if (!is.null(fit$row_model)) {
    # weights by observation: each fitted row its own pattern (the rest,
    # fitted alone, is tested against their null)
    rows <- rows[rows %in% fit$row_model$rows]
    used <- rows
    model <- observation_model(fit$row_model, used, fit$df, pats$group_of_all, G, statistic)
  } else {
    used <- sort(unique(pats$index[rows]))
    bases <- fit$bases[used]
    counts <- vapply(used, function(p) tabulate(pats$group_of[[p]], G), integer(G))
    model <- list(
      counts = matrix(as.integer(counts), nrow = G), rank = vapply(bases, function(b) as.integer(b$rank), 1L),
      basis = unlist(lapply(bases, function(b) as.double(b$basis)), use.names = FALSE),
      contrast = unlist(lapply(bases, function(b) as.double(b$standard)), use.names = FALSE),
      df = vapply(bases, function(b) as.double(b$df), 0), q = as.integer(q),
      statistic = as.integer(statistic))
  }
  ends <- cumsum(lengths(pools))
  draw <- list(null = "pools", pool = unlist(pools, use.names = FALSE),
               offsets = as.double(rbind(ends - lengths(pools), ends)),
               pattern = as.integer(match(pats$index[rows], used) - 1L),
               prior_df = as.double(d0), ref_df = as.double(ref_df))
  list(model = model, draw = draw, rows = length(rows), pool_size = length(draw$pool))
}

# The code of a statistic in the native tally, by name ("lm_t", "lm_f",
# "class_t", "anova_f", "moderated_f"): the native side holds the codes.
null_statistic <- function(name) native_statistic_code(name)

# A function of n that draws and tallies the next n replicates natively,
# continuing R's random stream, without materialising their statistics:
# `model` (the fixed part: statistic, design) and `draw` (the random part,
# its kind in draw$null) describe the replicates, `obs` the observed
# extremeness values, sorted. Every null of every test is tallied here.
tally_native <- function(model, draw, obs, flags, per_call = NULL) {
  draw$top <- tail_keep
  # forced: the closure is what parallel runs ship
  invisible(list(model, draw, obs, flags, per_call))
  function(n, keep = keep_null) {
    # what a null draws in R for each call's replicates (a permutation's
    # frames), from the same random stream
    d <- if (is.null(per_call)) draw else c(draw, per_call(n))
    native_tally(model, d, obs, n, as.integer(keep), flags[["use_lattice"]],
          flags[["cmrg_grid"]])
  }
}

# The linear model's: statistics on another residual df than the
# reference are tallied against the observed values carried back to their
# df, computed here once.
tally_lm <- function(lmd, obs, flags) {
  lmd$draw[c("back_df", "back")] <- carried_back(lmd, obs)
  tally_native(lmd$model, lmd$draw, obs, flags)
}

# ---- the classical statistics' nulls ----

# The null of the classical statistics: residuals divided by the feature's
# pooled spread (sp or rmse) times sqrt((n_g - 1) / n_g), pooled over
# features and classes, each feature scaled by its spread. The setup adds
# the class of each column it draws (`labels`, 0-based).
shared_draw <- function(fit, spread, sizes, g) {
  gi <- as.integer(g)
  pooled <- fit$ok & is.finite(spread) & spread > 0
  corr <- sqrt((sizes - 1) / sizes)
  xp <- fit$x[pooled, , drop = FALSE]
  pool <- (xp - fit$means[pooled, gi, drop = FALSE]) / outer(spread[pooled], corr[gi])
  k <- length(sizes)
  rows <- sum(pooled)
  list(pool = as.double(pool), offsets = rep(c(0, length(pool)), k), rows = rows,
       k = k, scale = rep(spread[pooled], k),
       pooled = pooled)
}

# The native tally's description of a classical null from the shared
# draw: cells drawn with replacement ("classes"), the two groups' blocks
# drawn without replacement ("blocks"), or each class's values permuted
# within the class ("permutations", with `moderation` = list(df,
# prior_df, prior_var) limma's moderated F of each replicate: its mean
# square between classes over its moderated pooled variance).
classical_null <- function(draw, kind, statistic, moderation = NULL) {
  rows <- draw$rows
  scale <- draw$scale[seq_len(rows)]
  sizes <- tabulate(draw$labels + 1L, draw$k)
  switch(kind,
    classes = list(model = list(statistic = statistic, labels = draw$labels, k = draw$k),
                   draw = list(null = "classes", pool = draw$pool, offsets = draw$offsets,
                               rows = rows, scale = draw$scale)),
    blocks = list(model = list(statistic = statistic, sizes = sizes),
                  draw = list(null = "blocks", pool = draw$pool, rows = rows, scale = scale)),
    permutations = list(
      model = c(list(statistic = if (is.null(moderation)) statistic else null_statistic("moderated_f"),
                     sizes = sizes), moderation),
      draw = list(null = "permutations",
                  z = matrix(draw$pool, nrow = rows)[, order(draw$labels), drop = FALSE],
                  scale = scale)))
}

# The observed extremeness values `obs` (on the reference df) carried back
# to each other residual df of the patterns in use: the value with the same
# upper tail probability, kept non-decreasing.
carried_back <- function(lmd, obs) {
  d <- lmd$draw
  total <- d$prior_df + lmd$model$df
  other <- unique(total[is.finite(total) & total != d$ref_df])
  if (!length(other)) return(list(back_df = as.double(other), back = list()))
  f_test <- lmd$model$statistic == null_statistic("lm_f")
  q <- lmd$model$q
  # the observed values' tail probabilities, once for all df
  tail <- if (f_test) stats::pf(obs, q, d$ref_df, lower.tail = FALSE, log.p = TRUE)
          else stats::pt(obs, d$ref_df, lower.tail = FALSE, log.p = TRUE)
  back <- lapply(other, function(df) {
    v <- if (f_test) stats::qf(tail, q, df, lower.tail = FALSE, log.p = TRUE)
         else stats::qt(tail, df, lower.tail = FALSE, log.p = TRUE)
    cummax(v)
  })
  list(back_df = as.double(other), back = back)
}

# The null's model of the rows `used` (ascending, a subset of the fitted
# rows) from a fit by observation weights: as lm_draw() builds it from
# patterns, with every row its own pattern.
observation_model <- function(rm, used, df, group, G, statistic) {
  k <- rm$at[match(used, rm$rows)]
  n <- rm$n
  p <- rm$p
  q <- rm$q
  present <- rm$present[match(used, rm$rows), , drop = FALSE]
  # each row's n x p block, its samples out of the fit dropped
  block <- rep((k - 1L) * n * p, each = n * p) + seq_len(n * p)
  keep <- t(present)[rep(seq_len(n), p) + rep(n * (seq_along(k) - 1L), each = n * p)]
  member <- outer(group, seq_len(G), `==`) + 0
  list(counts = matrix(as.integer(t(present %*% member)), nrow = G),
       rank = rep(as.integer(p), length(used)), basis = rm$basis[block[keep]],
       contrast = rm$standard[rep((k - 1L) * q * p, each = q * p) + seq_len(q * p)],
       df = as.double(df[used]), q = as.integer(q), statistic = as.integer(statistic))
}
