# The setup of a linear-model test (see run_test()): statistics of every
# feature and the native null, for the checked call `inputs` with the
# design `design` (list(X, C, vg), and f_test where the contrasts' F is
# tested though they are one). `info` starts the record; the variance
# groups (`groups`, `sizes`) and the level are this function's to add.
lm_setup <- function(inputs, design, flags, info) {
  o <- lm_observed(inputs, design, flags)
  moderate <- inputs$options$moderate
  # the result's columns are not needed by the null: built when asked (in a
  # run on workers, while they draw)
  columns <- lm_columns(if (o$f_test) o$fit$est else o$fit$est[, 1L],
                        if (!o$f_test) o$fit$se_unit[, 1L], o$u, o$mod$v, o$mod$df, o$mod$d0,
                        o$mod$tested, o$st$untested, inputs$options$level, o$st$classical,
                        if (moderate) o$st$moderated, colnames(o$C))
  obs_extreme <- if (o$f_test) identity else abs
  obs <- tally_obs(o$st$mapped, obs_extreme)
  # a residual permutation is a map of the rotation null's coordinates
  rotation <- inputs$run$null %in% c("rotation", "permutation")
  null <- if (rotation) rotation_parts(inputs, o, obs, flags) else residual_parts(inputs, o, obs, flags)
  setup <- new_setup(o$st$mapped, obs_extreme, columns, null$tally,
            if (o$f_test) tail_reference("F", c(o$q, o$ref_df)) else tail_reference("t", o$ref_df),
            null$draws, lm_info(info, inputs, o, null), unique_names(rownames(inputs$x)),
            # for the designs' classical columns, not to be computed twice
            classical = list(u = o$u_present, flat = o$fit$flat,
                             partial = o$pats$missing > 0L & is.na(o$fit$reason)))
  setup$joint <- null$joint
  # each contrast's own t beside the F is tested on the residual null
  if (!rotation) {
    setup$by_contrast <- contrast_setups(o$tested, o$fitted$refit, list(
      fit = o$fit, mod = o$mod, lmd = null$lmd, pats = o$pats, drawn = o$drawn, u = o$u,
      moderate = moderate, level = inputs$options$level, ref_df = o$ref_df, flags = flags,
      threshold = inputs$options$threshold))
  }
  setup
}

# The observed side of a linear-model test: the fit (with the variance
# groups' ratios), the moderation and the statistics, with what the null
# and the record read of them: the design (X; C, the basis of the tested
# contrasts' span, and `tested`, the contrasts as given), the units, the
# patterns, the reference df and the features drawn by the null (those
# with residual df: the others are tested against the null of the rest,
# their statistics carried to its df).
lm_observed <- function(inputs, design, flags) {
  x <- inputs$x
  X <- design$X
  vg <- design$vg
  weights <- inputs$model$weights
  f_test <- design$f_test %||% (ncol(design$C) > 1L)
  # the data are rescaled on the fly, never copied
  u_present <- unit_scale(x)
  u <- lm_unit(u_present)
  # the F tests the span of the contrasts: the first that span it
  C <- contrast_basis(design$C)
  q <- ncol(C)
  pats <- if (is.matrix(weights)) observation_patterns(x, vg, weights) else feature_patterns(x, vg)
  # threads pay for their start on large data only
  threads <- if (length(x) >= 2^20) flags[["threads"]] else 1L
  fitted <- lm_fit_stage(fit_problem(x, u, X, C, vg, pats, threads, inputs$model$block, weights),
                         inputs$call)
  # the trend's test sees the groups' ratios and the samples' weights as
  # the fit does (observation weights and blocks apart)
  evidence <- function(rows) {
    sw <- weight_factors(weights, ncol(x)) / sqrt(fitted$lambda[as.integer(vg)])
    trend_evidence(x, X, sw, rows)
  }
  intensity <- function(rows) trend_intensity(x, 1 / fitted$lambda[as.integer(vg)], rows)
  moderate <- inputs$options$moderate
  mod <- lm_moderation(x, u, fitted$fit, moderate, inputs$options$trend, evidence, intensity)
  full_df <- nrow(X) - ncol(X)
  ref_df <- mod$d0 + full_df
  st <- lm_statistics(mod$fit, mod, f_test, q, moderate, ref_df)
  check_contrast_names(design$C, f_test, inputs$call)
  list(X = X, C = C, tested = design$C, vg = vg, q = q, f_test = f_test, u = u,
       u_present = u_present, pats = pats, fitted = fitted, mod = mod, fit = mod$fit, st = st,
       full_df = full_df, ref_df = ref_df, drawn = setdiff(mod$tested, mod$no_df))
}

# Several contrasts' names become result columns beside the F's.
check_contrast_names <- function(C, f_test, call) {
  if (!f_test) return(invisible())
  clash <- intersect(colnames(C), c("F", "F.moderated", "p.value", "p.adjusted"))
  if (length(clash)) {
    abort("Contrast names must not be {.val {clash}}, which are result columns.",
          class = "contrast", call = call)
  }
  invisible()
}

# The residual null of a linear-model setup: pools of residual shapes per
# variance group, drawn for the features with residual df (lm_null()).
residual_parts <- function(inputs, o, obs, flags) {
  lmd <- lm_null(o$fit, o$pats, o$drawn, o$mod, o$vg, o$q, o$f_test, o$ref_df, inputs$call)
  list(tally = tally_lm(lmd, obs, flags), pooled = lmd$rows, pool_size = lmd$pool_size,
       draws = sum(vapply(o$pats$samples, length, 1L)[o$pats$index[o$drawn]]), lmd = lmd)
}

# The setup's record of a linear-model test: `info` (the caller's start),
# the design, groups, statistic and null, then lm_record()'s additions.
lm_info <- function(info, inputs, o, null) {
  moderate <- inputs$options$moderate
  names_stat <- if (!o$f_test) c("t", "t.moderated") else c("F", "F.moderated")
  mod <- o$mod
  info <- c(info, list(
    coefficients = colnames(o$X), contrasts = o$tested,
    model = list(X = o$X, var_group = o$vg, trend = mod$trend),
    groups = levels(o$vg), sizes = tabulate(as.integer(o$vg), nlevels(o$vg)),
    statistic = if (moderate) names_stat[2L] else names_stat[1L], null = inputs$run$null,
    moderate = moderate, level = inputs$options$level, df_residual = o$full_df,
    features = nrow(inputs$x), analysed = length(mod$tested),
    n_partial = sum(o$pats$missing[mod$tested] > 0L), n_prior_only = length(mod$no_df),
    reason = o$fit$reason, pooled = null$pooled, pool_size = null$pool_size %||% 0L))
  info <- lm_record(info, o$tested, mod, moderate, nrow(inputs$x), o$vg, o$fitted$lambda,
                    inputs$model$block, inputs$model$weights)
  if (o$q < ncol(o$tested)) info$contrast_rank <- o$q
  info
}

# What the record adds: the title, the weights and blocks, the prior.
# The pieces of the fit the record describes, each from another stage.
lm_record <- function(info, C, mod, moderate, rows, vg, lambda, block, weights) {
  if (is.null(info$title)) info$title <- lm_title(info$statistic, colnames(C))
  if (is.null(info$setup)) info$setup <- "model"
  if (!is.null(weights)) info$model$weights <- weights
  if (!is.null(block)) {
    info$model$block <- block[c("block", "correlation")]
    info$block <- block[c("label", "blocks", "correlation", "estimated", "features")]
  }
  if (moderate) {
    prior <- mod$prior
    var <- if (!mod$trend) prior$var else replace(rep(NA_real_, rows), mod$with_prior, prior$var)
    info$prior <- list(df = mod$d0, var = if (mod$d0 > 0) var else NA_real_, trend = mod$trend,
                       trend_test = mod$trend_test,
                       ratio = stats::setNames(lambda, levels(vg)))
  }
  info
}

# The line print() heads a linear-model test with.
lm_title <- function(statistic, tested) {
  what <- if (length(tested) == 1L) sprintf("%s of %s", statistic, tested)
          else sprintf("%s of %d contrasts (%s)", statistic, length(tested),
                       paste(tested, collapse = ", "))
  sprintf("Linear model tests with a resampled null: %s", what)
}
