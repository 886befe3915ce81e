# The checks of resample_lm(), in the order its arguments are read: `a`
# from entry_args(), `env` the entry's frame, `call` its match.call().
check_lm_call <- function(a, env, call) {
  stamp <- run_stamp(call)
  counts <- check_counts(a$counts, call = env)
  normalize <- check_normalize(a$normalize, counts, a$x, call = env)
  d <- as_feature_data(a$x, NULL, a$assay, counts = counts, call = env)
  d$normalize <- normalize
  x <- d$x
  data <- a$data
  if (is.null(data) && !is.null(d$samples)) data <- as.data.frame(d$samples$data)
  check_features(x, call = env)
  if (is_absent(a, "design")) {
    abort("{.arg design} is missing: give a formula such as {.code ~ batch + group} or a model matrix.",
          class = "design", call = env)
  }
  # every sample-indexed input in the order of the columns of x
  samples <- colnames(x)
  if (!is.null(data)) data <- match_samples(as.data.frame(data), samples, "data", call = env)
  des <- lm_design(a$design, data, ncol(x), samples, call = env)
  analysed <- analysed_data(d, des$X, a$weights, call = env)
  d <- analysed$d
  x <- d$x
  weights <- check_weights(analysed$weights, x, samples, call = env)
  C <- lm_contrasts(des$X, a$coef, a$contrast, des$factors, call = env)
  # permuted samples are exchangeable: one variance group unless asked
  permuting <- is.character(a$null) && length(a$null) == 1L && !is.na(pmatch(a$null, "permutation"))
  var_group <- if (permuting && is.null(a$var_group)) FALSE else a$var_group
  vg <- lm_var_groups(var_group, des, C, data, ncol(x), samples, call = env)
  block <- check_block(a$block, data, ncol(x), samples, des$X, call = env)
  correlation <- check_correlation(a$correlation, block, call = env)
  explicit <- !is.null(var_group) && !isFALSE(var_group)
  vg <- block_var_groups(vg, block, explicit = explicit, call = env)
  run <- check_run(a$nsim, a$null, c(residual = "residual", joint = "rotation",
                                                  permutation = "permutation"), a$sampler,
                   a$progress, a$parallel, a$tail, call = env)
  moderate <- check_flag(a$moderate, "moderate", call = env)
  trend <- check_trend(a$trend, moderate, call = env)
  level <- check_level(a$level, call = env)
  threshold <- check_threshold(a$threshold, call = env)
  check_joint_threshold(run, threshold, env)
  if (!is.null(weights)) x <- drop_zero_weights(x, weights)
  blk <- lm_block(block, correlation, x, des$X, weights, call = env)
  strata <- if (run$null == "permutation") permutation_strata(x, des$X, C, vg, weights, blk, env)
  run["chunk_size"] <- list(a$chunk_size)
  run$label <- "Simulating the linear model's null"
  model <- list(X = des$X, C = C, vg = vg, label = des$label, var_groups_from = attr(vg, "why"),
                weights = weights, block = blk, strata = strata)
  new_inputs("model", x, d, NULL, model,
             list(moderate = moderate, trend = trend, level = level, threshold = threshold),
             run, stamp, env)
}
