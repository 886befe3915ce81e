# The setups of resample_welch() and resample_oneway() on run_test()'s
# contract (see engine.R): moderated, they are designs of the linear-model
# engine (setup_lm.R); classical, they draw the native routines' own nulls. Also
# the per-feature moments and units the setups share.

welch_setup <- function(inputs, flags) {
  if (!is.null(inputs$groups$pairs)) return(paired_setup(inputs, flags))
  # the rotation null is the linear model's, moderated or not
  if (inputs$options$moderate || inputs$run$null == "rotation") return(welch_lm_setup(inputs, flags))
  x <- inputs$x
  g <- inputs$groups$g
  null <- inputs$run$null
  level <- inputs$options$level
  call <- inputs$call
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
welch_lm_setup <- function(inputs, flags) {
  x <- inputs$x
  g <- inputs$groups$g
  X <- cell_means(g)
  C <- matrix(c(-1, 1), ncol = 1L, dimnames = list(colnames(X), "diff"))
  setup <- lm_setup(inputs, list(X = X, C = C, vg = inputs$model$vg), flags, list(test = "welch"))
  estimates <- setup$columns
  classical <- setup$classical
  setup$classical <- NULL
  # the classical columns are not needed by the null
  setup$columns <- function() {
    est <- estimates()
    classic <- welch_classical_columns(x, g, classical)
    # unmoderated (the rotation null's classical test) the model's t is tested
    tested <- !is.na(est$t.moderated %||% est$t)
    columns <- data.frame(t = -classic$t, sp = classic$sp, diff = est$estimate)
    columns[!tested, ] <- NA_real_
    columns$conf.low <- est$conf.low
    columns$conf.high <- est$conf.high
    columns$t.moderated <- est$t.moderated
    columns
  }
  setup$info <- group_record(setup$info, g, two_group_title(levels(g)), "two_groups")
  setup$info$contrast <- two_group_contrast(levels(g))
  setup
}

# The moderated one-way test: the linear model of the class means, one
# variance group per class, testing all differences from the first class.
# Columns F and rmse stay those of oneway.test(var.equal = TRUE).
oneway_lm_setup <- function(inputs, flags) {
  x <- inputs$x
  g <- inputs$groups$g
  X <- cell_means(g)
  k <- nlevels(g)
  C <- rbind(-1, diag(k - 1L))
  dimnames(C) <- list(colnames(X), colnames(X)[-1L])
  setup <- lm_setup(inputs, list(X = X, C = C, vg = inputs$model$vg, f_test = TRUE), flags,
                    list(test = "oneway"))
  # the one-way test reports the F alone, without each contrast's t
  setup$by_contrast <- NULL
  classical <- setup$classical
  setup$classical <- NULL
  estimates <- setup$columns
  setup$columns <- function() {
    est <- estimates()
    classic <- oneway_classical_columns(x, g, classical)
    columns <- data.frame(F = classic$F, rmse = classic$rmse)
    columns[is.na(est$F.moderated %||% est$F), ] <- NA_real_
    columns$F.moderated <- est$F.moderated
    columns
  }
  setup$info$level <- NULL
  setup$info <- group_record(setup$info, g, oneway_title(levels(g)), "one_way")
  setup
}

# The record of a group test on the linear-model engine: its groups and
# sizes are the tested ones (lm_setup() records the variance groups, which
# a block or var_group can make others: they are kept as var_groups), and
# its title is the line print() heads it with; `setup` names how
# replay_stream() rebuilds it (see build_setup()).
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

oneway_setup <- function(inputs, flags) {
  x <- inputs$x
  g <- inputs$groups$g
  null <- inputs$run$null
  moderate <- inputs$options$moderate
  call <- inputs$call
  if ((null == "residual" && moderate) || null == "rotation") return(oneway_lm_setup(inputs, flags))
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
  obs <- native_cf_stats(xs, as.integer(g) - 1L, nlevels(g))
  fit <- class_fit(xs, g)
  ok <- fit$ok
  obs$F[fit$constant] <- NaN
  obs$rmse[fit$constant] <- 0
  columns <- data.frame(F = ifelse(ok, obs$F, NA_real_), rmse = ifelse(ok, obs$rmse * u, NA_real_))
  info <- list(test = "oneway", setup = "one_way", title = oneway_title(levels(g)),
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
# The classical setups' parts, passed through to new_setup().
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

# The paired test is the linear model ~ subject + group, testing group 2
# minus group 1 (limma's paired design), with the groups as variance groups
# (in this design their ratio is 1: a subject's two residuals are equal and
# opposite). Its classical t is the paired t of t.test(paired = TRUE); `sp`
# and `diff` are the SD and mean of the within-pair differences, over the
# subjects with both values.
paired_setup <- function(inputs, flags) {
  x <- inputs$x
  g <- inputs$groups$g
  pairs <- inputs$groups$pairs
  moderate <- inputs$options$moderate
  n <- length(pairs$first)
  subject <- integer(ncol(x))
  subject[pairs$first] <- seq_len(n)
  subject[pairs$second] <- seq_len(n)
  X <- cbind(outer(subject, seq_len(n), `==`) + 0, as.numeric(as.integer(g) == 2L))
  colnames(X) <- c(paste0("subject", seq_len(n)), levels(g)[2L])
  C <- matrix(c(rep(0, n), 1), ncol = 1L, dimnames = list(colnames(X), "diff"))
  setup <- lm_setup(inputs, list(X = X, C = C, vg = g), flags,
                    list(test = "welch", setup = "two_groups",
                         title = two_group_title(levels(g), paired = TRUE),
                         paired = TRUE, pairs = n, contrast = two_group_contrast(levels(g))))
  estimates <- setup$columns
  u <- setup$classical$u
  setup$classical <- NULL
  # the columns are not needed by the null
  setup$columns <- function() {
    est <- estimates()
    d <- (x[, pairs$second, drop = FALSE] - x[, pairs$first, drop = FALSE]) / u
    m <- rowMeans(d, na.rm = TRUE)
    sd <- sqrt(rowSums((d - m)^2, na.rm = TRUE) / (rowSums(!is.na(d)) - 1)) * u
    tested <- !is.na(est$t)
    columns <- data.frame(t = est$t, sp = ifelse(tested, sd, NA_real_), diff = est$estimate,
                          conf.low = est$conf.low, conf.high = est$conf.high)
    if (moderate) columns$t.moderated <- est$t.moderated
    columns
  }
  setup
}

# What the tests of groups analyse, from the data `d` of as_feature_data():
# the values (voom()'s with counts; values of weight 0 missing), the
# checked weights and the block structure (see group_block()), and `d`
# with the values analysed, for the record.
# The group tests' raw inputs, checked together because they depend on each other.
group_inputs <- function(d, g, weights, block, correlation, run, moderate, pairs,
                         call = parent.frame()) {
  a <- analysed_data(d, cell_means(g), weights, call = call)
  x <- a$d$x
  w <- group_weights(a$weights, x, run, moderate, pairs, call = call)
  if (!is.null(w)) x <- drop_zero_weights(x, w)
  list(d = a$d, x = x, weights = w,
       block = group_block(block, correlation, a$d, x, g, run, moderate, pairs, weights = w,
                           call = call))
}

# `block` and `correlation` of resample_welch() and resample_oneway(): the
# cell-means design of `g` with correlated samples. list(block, vg), the
# block structure (see lm_block()) and the variance groups; NULL block
# without one. Only the moderated residual null (unpaired) is a linear
# model into which the whitening enters.
# The group tests' raw inputs, checked together because they depend on each other.
group_block <- function(block, correlation, d, x, g, run, moderate, pairs, weights = NULL,
                        call = parent.frame()) {
  if (is.null(block)) {
    check_correlation(correlation, NULL, call = call)
    return(list(block = NULL, vg = g))
  }
  if (!moderate || run$null != "residual" || !is.null(pairs)) {
    abort(c("{.arg block} needs the moderated test with the residual null, without {.arg pair}.",
            i = "For other designs use {.fn resample_lm} with {.arg block}."),
          class = "block", call = call)
  }
  data <- NULL
  if (is.character(block) && length(block) == 1L && ncol(x) != 1L) {
    if (is.null(d$samples)) {
      abort(c("{.arg block} names a column of the sample data, but {.arg x} has none.",
              i = "Give the block of each sample."), class = "block", call = call)
    }
    data <- stats::setNames(list(sample_variable(d$samples, block, "block", call)), block)
  }
  X <- cell_means(g)
  b <- check_block(block, data, ncol(x), colnames(x), X, call = call)
  correlation <- check_correlation(correlation, b, call = call)
  vg <- block_var_groups(g, b, explicit = FALSE, call = call)
  list(block = lm_block(b, correlation, x, X, weights, call = call), vg = vg)
}
