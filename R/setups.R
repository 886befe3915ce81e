# The setups of resample_welch() and resample_oneway() on run_test()'s
# contract (see R/engine.R): moderated, they are designs of the linear-model
# engine (R/lm.R); classical, they draw the native routines' own nulls. Also
# the per-feature moments and units the setups share.

welch_setup <- function(x, g, null, moderate, flags, level = 0.95, pairs = NULL,
                        call = parent.frame(), trend = FALSE, block = NULL, vg = g,
                        weights = NULL, threshold = 0) {
  if (!is.null(pairs)) {
    return(paired_setup(x, g, pairs, moderate, flags, level, call, trend, threshold))
  }
  if (moderate) {
    return(welch_lm_setup(x, g, flags, level, call, trend, block, vg, weights, threshold))
  }
  setup <- welch_classical_setup(x, g, null, flags, level, call)
  if (null == "residual") {
    setup$parts <- missing_parts(x, g, function(y, gy) {
      welch_classical_setup(y, gy, null, flags, level, call, shared = setup$shared)
    })
  }
  setup
}

# The classical Welch t with its null; with `shared` (a setup's shared
# draw) the null is that of the complete features, drawn with these
# features' group sizes (see missing_parts()).
welch_classical_setup <- function(x, g, null, flags, level, call, shared = NULL) {
  sizes <- tabulate(as.integer(g), 2L)
  u <- unit_scale(x)
  xs <- x / u
  obs <- welch_native(xs, g)
  fit <- class_fit(xs, g)
  ok <- fit$ok
  obs$t[fit$constant] <- 0
  obs$sp[fit$constant] <- 0
  columns <- data.frame(t = ifelse(ok, obs$t, NA_real_), sp = ifelse(ok, obs$sp * u, NA_real_),
                        diff = ifelse(ok, (fit$means[, 2L] - fit$means[, 1L]) * u, NA_real_))
  # the native t is the first group's minus the second's; the package
  # reports the second minus the first, as limma's ~ group does
  columns$t <- -columns$t
  info <- list(test = "welch", setup = "two_groups", title = two_group_title(levels(g)),
               groups = levels(g), contrast = two_group_contrast(levels(g)),
               sizes = sizes, null = null, moderate = FALSE, features = nrow(x),
               analysed = sum(ok), level = level)
  info <- rough_reason(info, fit)
  draw <- shared %||% shared_draw(fit, obs$sp, sizes, g)
  draw$labels <- rep(0:1, sizes)
  stat <- columns$t
  info$statistic <- "t"
  columns <- add_intervals(columns, ifelse(ok, welch_half(fit, sizes, level, u), NA_real_))
  kind <- if (null == "block") "blocks" else "classes"
  setup <- test_setup(columns, stat, abs, draw, classical_null(draw, kind, null_statistic("class_t")),
                      info, flags, rownames(x), call, tail_reference("t", sum(sizes) - 2))
  setup$tally <- negate_kept(setup$tally)
  setup
}

# The native null's t is the first group's minus the second's: the null
# statistics kept for the plots are turned to the observed t's sign
# (counts compare sizes and do not change). A function of its own, so that
# the tally shipped to workers carries nothing else.
negate_kept <- function(tally) {
  force(tally)
  function(n, ...) {
    out <- tally(n, ...)
    out$keep <- -out$keep
    out
  }
}

# The moderated Welch test is the linear model of the group means, with one
# variance group per group, testing the second mean minus the first (the
# coefficient of limma's ~ group). Its columns t, sp and diff are those of
# t.test() on the values present, second group first.
welch_lm_setup <- function(x, g, flags, level, call, trend = FALSE, block = NULL, vg = g,
                           weights = NULL, threshold = 0) {
  X <- cell_means(g)
  C <- matrix(c(-1, 1), ncol = 1L, dimnames = list(colnames(X), "diff"))
  setup <- lm_setup(x, X, C, vg, TRUE, flags, level,
                    list(test = "welch"), trend = trend, call = call, block = block,
                    weights = weights, threshold = threshold)
  estimates <- setup$columns
  present <- setup$present
  setup$present <- NULL
  # the classical columns are not needed by the null
  setup$columns <- function() {
    est <- estimates()
    classic <- welch_present(x, g, present)
    tested <- !is.na(est$t.moderated)
    columns <- data.frame(t = -classic$t, sp = classic$sp, diff = est$estimate)
    columns[!tested, ] <- NA_real_
    columns$conf.low <- est$conf.low
    columns$conf.high <- est$conf.high
    columns$t.moderated <- est$t.moderated
    columns
  }
  setup$info$null <- "residual"
  setup$info <- group_record(setup$info, g, two_group_title(levels(g)), "two_groups")
  setup$info$contrast <- two_group_contrast(levels(g))
  setup
}

# The moderated one-way test: the linear model of the class means, one
# variance group per class, testing all differences from the first class.
# Columns F and rmse stay those of oneway.test(var.equal = TRUE).
oneway_lm_setup <- function(x, g, flags, call, trend = FALSE, block = NULL, vg = g,
                            weights = NULL) {
  X <- cell_means(g)
  k <- nlevels(g)
  C <- rbind(-1, diag(k - 1L))
  dimnames(C) <- list(colnames(X), colnames(X)[-1L])
  setup <- lm_setup(x, X, C, vg, TRUE, flags, 0.95,
                    list(test = "oneway"), f_test = TRUE, trend = trend,
                    call = call, block = block, weights = weights)
  present <- setup$present
  setup$present <- NULL
  estimates <- setup$columns
  setup$columns <- function() {
    moderated <- estimates()$F.moderated
    classic <- oneway_present(x, g, present)
    columns <- data.frame(F = classic$F, rmse = classic$rmse)
    columns[is.na(moderated), ] <- NA_real_
    columns$F.moderated <- moderated
    columns
  }
  setup$info$level <- NULL
  setup$info <- group_record(setup$info, g, oneway_title(levels(g)), "classes")
  setup
}

# The record of a group test on the linear-model engine: its groups and
# sizes are the tested ones (lm_setup() records the variance groups, which
# a block or var_group can make others: they are kept as var_groups), and
# its title is the line print() heads it with; `setup` names how
# replay_stream() rebuilds it (see replay_setups).
group_record <- function(info, g, title, setup) {
  if (!identical(info$groups, levels(g))) {
    info$var_groups <- stats::setNames(info$sizes, info$groups)
  }
  info$groups <- levels(g)
  info$sizes <- tabulate(as.integer(g), nlevels(g))
  info$title <- title
  info$setup <- setup
  info
}

two_group_title <- function(groups, paired = FALSE) {
  sprintf("%s t tests with a resampled null: diff = %s - %s%s", if (paired) "Paired" else "Welch",
          quote_label(groups[2L]), quote_label(groups[1L]), if (paired) " (paired)" else "")
}

# The effect of a two-group test, named as a contrast: the second group
# minus the first, the reference (limma's coefficient of ~ group).
two_group_contrast <- function(groups) sprintf("%s - %s", groups[2L], groups[1L])

oneway_title <- function(groups) {
  sprintf("One-way ANOVA F tests with a resampled null: %d classes", length(groups))
}

# The cell-means design of a grouping: one indicator column per level.
cell_means <- function(g) {
  X <- outer(as.integer(g), seq_len(nlevels(g)), `==`) + 0
  colnames(X) <- levels(g)
  X
}

# Welch t, pooled SD of t.test() on each feature's values present (the
# native statistics where a feature is complete, so they keep their bits),
# read from x natively without a rescaled copy. `present` holds
# what the linear-model setup found per feature: its unit `u`, whether its
# values present are all equal (`flat`), and whether it is tested on part
# of the samples (`partial`).
welch_present <- function(x, g, present) {
  u <- present$u
  out <- welch_rows(x, u, g)
  out$sp <- out$sp * u
  out$t[present$flat] <- 0
  out$sp[present$flat] <- 0
  part <- which(present$partial)
  if (length(part)) {
    m <- group_moments(x[part, , drop = FALSE] / u[part], g)
    a <- m$var[, 1L] / m$n[, 1L]
    b <- m$var[, 2L] / m$n[, 2L]
    d <- m$mean[, 1L] - m$mean[, 2L]
    # a group with one value has no Welch t (t.test() refuses it)
    out$t[part] <- ifelse(d == 0 & is.finite(a + b), 0, d / sqrt(a + b))
    out$t[part][is.nan(out$t[part])] <- NA_real_
    out$sp[part] <- sqrt(rowSums(m$ss) / (rowSums(m$n) - 2)) * u[part]
    # one value per group: no spread within groups to speak of
    out$sp[part][is.nan(out$sp[part])] <- NA_real_
  }
  out
}

# Classical F and rmse of each feature on its values present (`present` as
# for welch_present()).
oneway_present <- function(x, g, present) by_row_blocks(x, present, oneway_present_block, g)

oneway_present_block <- function(x, present, g) {
  u <- present$u
  xs <- x / u
  out <- .Call(cf_stats, xs, as.integer(g) - 1L, nlevels(g))
  out$F[present$flat] <- NaN
  out$rmse[present$flat] <- 0
  out$rmse <- out$rmse * u
  part <- which(present$partial)
  if (length(part)) {
    m <- group_moments(xs[part, , drop = FALSE], g)
    n <- rowSums(m$n)
    grand <- rowSums(m$mean * m$n) / n
    ssb <- rowSums(m$n * (m$mean - grand)^2)
    ssw <- rowSums(m$ss)
    out$F[part] <- (ssb / (nlevels(g) - 1)) / (ssw / (n - nlevels(g)))
    out$rmse[part] <- sqrt(ssw / (n - nlevels(g))) * u[part]
  }
  out
}

# fun(x, per_row, ...) on blocks of `size` rows of x (and of the vectors
# of the list `per_row`), its vectors joined in row order: per-row
# statistics at the memory of one block.
by_row_blocks <- function(x, per_row, fun, ..., size = 65536L) {
  if (nrow(x) <= size) return(fun(x, per_row, ...))
  starts <- seq(1L, nrow(x), by = size)
  parts <- lapply(starts, function(a) {
    rows <- a:min(nrow(x), a + size - 1L)
    fun(x[rows, , drop = FALSE], lapply(per_row, `[`, rows), ...)
  })
  out <- parts[[1L]]
  for (nm in names(out)) out[[nm]] <- unlist(lapply(parts, `[[`, nm), use.names = FALSE)
  out
}

# Per-group counts, means, sums of squares and variances of the values
# present.
group_moments <- function(x, g) {
  k <- nlevels(g)
  gi <- as.integer(g)
  n <- mean <- ss <- matrix(0, nrow(x), k)
  for (c in seq_len(k)) {
    xc <- x[, gi == c, drop = FALSE]
    n[, c] <- rowSums(!is.na(xc))
    mean[, c] <- rowSums(xc, na.rm = TRUE) / n[, c]
    ss[, c] <- rowSums((xc - mean[, c])^2, na.rm = TRUE)
  }
  list(n = n, mean = mean, ss = ss, var = ss / (n - 1))
}

oneway_setup <- function(x, g, null, moderate, flags, call = parent.frame(), trend = FALSE,
                         block = NULL, vg = g, weights = NULL) {
  if (null == "residual" && moderate) {
    return(oneway_lm_setup(x, g, flags, call, trend, block, vg, weights))
  }
  setup <- oneway_classical_setup(x, g, null, moderate, flags, call)
  if (null == "residual") {
    setup$parts <- missing_parts(x, g, function(y, gy) {
      oneway_classical_setup(y, gy, null, moderate, flags, call, shared = setup$shared)
    })
  }
  setup
}

# The classical one-way F with its null (residual draws, or permutations,
# with limma's moderated F when `moderate`); `shared` as for
# welch_classical_setup().
oneway_classical_setup <- function(x, g, null, moderate, flags, call, shared = NULL) {
  sizes <- tabulate(as.integer(g), nlevels(g))
  u <- unit_scale(x)
  xs <- x / u
  obs <- .Call(cf_stats, xs, as.integer(g) - 1L, nlevels(g))
  fit <- class_fit(xs, g)
  ok <- fit$ok
  obs$F[fit$constant] <- NaN
  obs$rmse[fit$constant] <- 0
  columns <- data.frame(F = ifelse(ok, obs$F, NA_real_), rmse = ifelse(ok, obs$rmse * u, NA_real_))
  info <- list(test = "oneway", setup = "classes", title = oneway_title(levels(g)),
               groups = levels(g),
               sizes = sizes, null = null, moderate = moderate, features = nrow(x),
               analysed = sum(ok))
  info <- rough_reason(info, fit)
  labels <- as.integer(g) - 1L
  # A constant feature has F = NaN, as oneway.test() gives; it carries no
  # evidence, so it is tested as F = 0.
  constant <- fit$constant
  draw <- shared %||% shared_draw(fit, obs$rmse, sizes, g)
  draw$labels <- labels
  stat <- ifelse(constant, 0, columns$F)
  info$statistic <- "F"
  kind <- "classes"
  moderation <- NULL
  if (null == "permutation") {
    kind <- "permutations"
    if (moderate) {
      # limma's moderated F: one prior for the pooled variances
      df <- sum(sizes) - nlevels(g)
      prior <- fit_variance_prior(obs$rmse[ok]^2 * u[ok]^2, df)
      s0 <- prior$var / u^2
      msb <- rowSums(sweep((fit$means - rowSums(sweep(fit$means, 2L, sizes, `*`)) / sum(sizes))^2,
                           2L, sizes, `*`)) / (nlevels(g) - 1)
      stat <- ifelse(ok & !constant, msb / moderated_var(obs$rmse^2 * df, df, prior$df, s0), 0)
      stat[!ok] <- NA_real_
      columns$F.moderated <- stat
      moderation <- list(df = df, prior_df = prior$df, prior_var = s0[draw$pooled])
      info$statistic <- "F.moderated"
      info$prior <- list(df = prior$df, var = prior$var)
    }
  }
  test_setup(columns, stat, identity, draw,
             classical_null(draw, kind, null_statistic("anova_f"), moderation), info,
             flags, rownames(x), call,
             tail_reference("F", c(length(sizes) - 1, sum(sizes) - length(sizes))))
}

# The setup record of run_test(): replicates of `null` (classical_null()'s)
# tallied natively; `draw` the shared draw they come from.
test_setup <- function(columns, stat, extreme, draw, null, info, flags, names, call,
                       reference) {
  obs <- tally_obs(stat, extreme)
  info$pooled <- draw$rows
  info$pool_size <- length(draw$pool)
  if (draw$rows == 0L) {
    abort(c("No feature of {.arg x} can be used to simulate the null.",
            x = "Every feature has missing or infinite values or no variation within its groups."),
          class = "null", call = call)
  }
  new_setup(stat, extreme, columns, tally_native(null$model, null$draw, obs, flags), reference,
            draw$rows * length(draw$labels), info, unique_names(names), shared = draw)
}

# A power of two per feature near its largest absolute value. Dividing a
# feature by it is exact, so statistics that do not depend on the unit come
# out in the same bits, but no value is so small that the native routines'
# guard for identical groups (below 1e-6) takes it for zero, nor so large
# that a sum of squares overflows.
# Above 2^500 the unit is brought halfway to 1 (at most 2^500 below the
# largest value): values much smaller than the largest, such as those of
# another group far away, then keep their squares from underflowing.
unit_scale <- function(x) {
  u <- .Call(nt_row_unit, x)
  e <- log2(u)
  big <- which(e > 500)
  u[big] <- 2^pmax(e[big] - 500, round(e[big] / 2))
  u
}

# The unit of the linear model's fit and moderation: below 2^-500 also
# halfway to 1, so that the prior's variance in the unit (divided by u^2)
# stays finite where the feature's values are tiny.
lm_unit <- function(u) {
  e <- log2(u)
  small <- which(e < -500)
  u[small] <- 2^round(e[small] / 2)
  u
}

# Group means, per-class sums of squares, the features that can be analysed,
# and the columns of each class.
class_fit <- function(x, g) {
  gi <- as.integer(g)
  k <- nlevels(g)
  ok <- rowSums(!is.finite(x)) == 0L
  means <- ss <- matrix(0, nrow(x), k)
  for (c in seq_len(k)) {
    xc <- x[, gi == c, drop = FALSE]
    means[, c] <- rowMeans(xc)
    ss[, c] <- rowSums((xc - means[, c])^2)
  }
  # A constant feature's means can miss its value in the last bit, which
  # would make up spread from nothing: pin them.
  constant <- ok & row_range(x) == 0
  means[constant, ] <- x[constant, 1L]
  ss[constant, ] <- 0
  # A spread within classes below the rounding of the largest value (one
  # class far from the others) gives statistics of rounding, not of data:
  # such features are left out, with a reason. Classes each constant have
  # an exact spread of 0 and stay.
  top <- abs(x[, 1L])
  for (j in seq_len(ncol(x))[-1L]) top <- pmax(top, abs(x[, j]))
  rough <- ok & !constant & rowSums(ss > 0) > 0 &
    sqrt(rowSums(ss) / (ncol(x) - k)) < 1024 * .Machine$double.eps * top
  ok <- ok & !rough
  list(x = x, g = g, ok = ok, constant = constant, means = means, ss = ss, rough = rough)
}

# The reasons of a classical setup's record: only where a feature is rough.
rough_reason <- function(info, fit) {
  if (any(fit$rough)) info$reason <- ifelse(fit$rough, spread_reason, NA_character_)
  info
}

row_range <- function(x) {
  lo <- hi <- x[, 1L]
  for (j in seq_len(ncol(x))[-1L]) {
    lo <- pmin(lo, x[, j])
    hi <- pmax(hi, x[, j])
  }
  hi - lo
}
