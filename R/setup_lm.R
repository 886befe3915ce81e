# The setup of a linear-model test (see run_test()): statistics of every
# feature and the native null, for the checked call `inputs` with the
# design `design` (list(X, C, vg), and f_test where the contrasts' F is
# tested though they are one). `info` starts the record; the variance
# groups (`groups`, `sizes`) and the level are this function's to add.
lm_setup <- function(inputs, design, flags, info) {
  x <- inputs$x
  X <- design$X
  C <- design$C
  vg <- design$vg
  f_test <- design$f_test %||% (ncol(C) > 1L)
  moderate <- inputs$options$moderate
  level <- inputs$options$level
  trend <- inputs$options$trend
  block <- inputs$model$block
  weights <- inputs$model$weights
  call <- inputs$call
  # the data are rescaled on the fly, never copied
  u_present <- unit_scale(x)
  u <- lm_unit(u_present)
  G <- nlevels(vg)
  # the F tests the span of the contrasts: the first that span it
  tested <- C
  C <- contrast_basis(C)
  q <- ncol(C)
  pats <- if (is.matrix(weights)) observation_patterns(x, vg, weights) else feature_patterns(x, vg)
  # threads pay for their start on large data only
  threads <- if (length(x) >= 2^20) flags[["threads"]] else 1L
  fitted <- lm_fit_stage(fit_problem(x, u, X, C, vg, pats, threads, block, weights), call)
  # the trend's test sees the groups' ratios and the samples' weights as
  # the fit does (observation weights and blocks apart)
  evidence <- function(rows) {
    sw <- weight_factors(weights, ncol(x)) / sqrt(fitted$lambda[as.integer(vg)])
    trend_evidence(x, X, sw, rows)
  }
  intensity <- function(rows) trend_intensity(x, 1 / fitted$lambda[as.integer(vg)], rows)
  mod <- lm_moderation(x, u, fitted$fit, moderate, trend, evidence, intensity)
  fit <- mod$fit
  full_df <- nrow(X) - ncol(X)
  ref_df <- mod$d0 + full_df
  st <- lm_statistics(fit, mod, f_test, q, moderate, ref_df)
  names_stat <- if (!f_test) c("t", "t.moderated") else c("F", "F.moderated")
  if (f_test) {
    clash <- intersect(colnames(tested), c(names_stat, "p.value", "p.adjusted"))
    if (length(clash)) {
      abort("Contrast names must not be {.val {clash}}, which are result columns.",
            class = "contrast", call = call)
    }
  }
  # the result's columns are not needed by the null: built when asked (in a
  # run on workers, while they draw)
  columns <- lm_columns(if (f_test) fit$est else fit$est[, 1L], if (!f_test) fit$se_unit[, 1L],
                        u, mod$v, mod$df, mod$d0, mod$tested, st$untested, level, st$classical,
                        if (moderate) st$moderated, colnames(C))
  # features without residual df have no residuals to refit: they are
  # tested against the others' null, their statistics carried to its df
  drawn <- setdiff(mod$tested, mod$no_df)
  obs_extreme <- if (f_test) identity else abs
  obs <- tally_obs(st$mapped, obs_extreme)
  rotation <- identical(inputs$run$null, "rotation")
  null <- if (rotation) {
    rotation_parts(inputs, X, C, vg, fitted$lambda, mod, drawn, f_test, ref_df, obs, flags)
  } else {
    lmd <- lm_null(fit, pats, drawn, mod, vg, q, f_test, ref_df, call)
    list(tally = tally_lm(lmd, obs, flags), pooled = lmd$rows, pool_size = lmd$pool_size,
         draws = sum(vapply(pats$samples, length, 1L)[pats$index[drawn]]))
  }
  info <- c(info, list(
    coefficients = colnames(X), contrasts = tested,
    model = list(X = X, var_group = vg, trend = mod$trend),
    groups = levels(vg), sizes = tabulate(as.integer(vg), G),
    statistic = if (moderate) names_stat[2L] else names_stat[1L], null = inputs$run$null,
    moderate = moderate, level = level, df_residual = full_df,
    features = nrow(x), analysed = length(mod$tested),
    n_partial = sum(pats$missing[mod$tested] > 0L), n_prior_only = length(mod$no_df),
    reason = fit$reason, pooled = null$pooled, pool_size = null$pool_size %||% 0L))
  info <- lm_record(info, tested, mod, moderate, nrow(x), vg, fitted$lambda, block, weights)
  if (q < ncol(tested)) info$contrast_rank <- q
  setup <- new_setup(st$mapped, obs_extreme, columns, null$tally,
            if (f_test) tail_reference("F", c(q, ref_df)) else tail_reference("t", ref_df),
            null$draws, info, unique_names(rownames(x)),
            # for the designs' classical columns, not to be computed twice
            classical = list(u = u_present, flat = fit$flat, partial = pats$missing > 0L & is.na(fit$reason)))
  setup$joint <- null$joint
  # each contrast's own t beside the F is tested on the residual null
  if (!rotation) {
    setup$by_contrast <- contrast_setups(tested, fitted$refit, list(
      fit = fit, mod = mod, lmd = lmd, pats = pats, drawn = drawn, u = u, moderate = moderate,
      level = level, ref_df = ref_df, flags = flags, threshold = inputs$options$threshold))
  }
  setup
}

# What the record adds: the title, the weights and blocks, the prior.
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
