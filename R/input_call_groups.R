# The checks of resample_welch() and resample_oneway(), in the order their
# arguments are read (the first error a user meets is the same as before):
# `a` from entry_args(), `env` the entry's frame, `call` its match.call().

check_welch_call <- function(a, env, call) {
  stamp <- run_stamp(call)
  start <- group_start(a, env, check_two_groups, "group", c(residual = "residual", exact = "block", joint = "rotation"))
  d <- start$d
  x <- d$x
  g <- start$g
  run <- start$run
  moderate <- check_moderate(a$moderate, run$null, "block", call = env)
  trend <- check_trend(a$trend, moderate, call = env)
  level <- check_level(a$level, call = env)
  pairs <- check_pairs(d$pair, g, x, call = env)
  if (!is.null(pairs)) run <- check_paired_run(run, call = env)
  threshold <- check_threshold(a$threshold, moderate || !is.null(pairs), call = env)
  check_joint_threshold(run, threshold, env)
  m <- group_inputs(d, g, a$weights, a$block, a$correlation, run, moderate, pairs, call = env)
  group_call("two_groups", m, g, pairs, run, a$chunk_size, "Simulating the Welch t null",
             list(moderate = moderate, trend = trend, level = level, threshold = threshold),
             stamp, env)
}

check_oneway_call <- function(a, env, call) {
  stamp <- run_stamp(call)
  start <- group_start(a, env, check_classes, "class", c(residual = "residual", exact = "permutation",
                                                           joint = "rotation"))
  d <- start$d
  x <- d$x
  g <- start$g
  run <- start$run
  moderate <- check_moderate(a$moderate, run$null, NULL, call = env)
  trend <- check_trend(a$trend, moderate && run$null == "residual", call = env)
  if (run$null == "permutation") {
    check_size(max(tabulate(as.integer(g))) * as.double(nrow(x)), "A class of {.arg x} holds",
               call = env)
  }
  m <- group_inputs(d, g, a$weights, a$block, a$correlation, run, moderate, NULL, call = env)
  group_call("one_way", m, g, NULL, run, a$chunk_size, "Simulating the F null",
             list(moderate = moderate, trend = trend, level = 0.95, threshold = 0), stamp, env)
}

# The checks both group tests start with: the data, the grouping
# (`check_group`: two groups, or classes), its sizes, the features and the
# run's settings (`nulls` as check_run() takes them).
group_start <- function(a, env, check_group, noun, nulls) {
  d <- group_data(a, env)
  g <- check_group(d$group, d$x, call = env)
  check_group_sizes(g, noun, lm_hint = TRUE, call = env)
  check_features(d$x, call = env)
  run <- check_run(a$nsim, a$null, nulls, a$sampler, a$progress, a$parallel, a$tail, call = env)
  list(d = d, g = g, run = run)
}

# The data of a group test: counts and normalisation checked first, then
# the values, their grouping and pairs (a missing `group` is an error there,
# after the values' own).
group_data <- function(a, env) {
  counts <- check_counts(a$counts, call = env)
  normalize <- check_normalize(a$normalize, counts, a$x, call = env)
  d <- if (is_absent(a, "group")) as_feature_data(a$x, , a$assay, a$pair, counts = counts, call = env)
       else as_feature_data(a$x, a$group, a$assay, a$pair, counts = counts, call = env)
  d$normalize <- normalize
  d
}

# The checked call of a group test from group_inputs()'s `m`.
# The parts of the checked call the group tests' checks produced.
group_call <- function(kind, m, g, pairs, run, chunk_size, label, options, stamp, env) {
  run["chunk_size"] <- list(chunk_size)
  run$label <- label
  model <- list(vg = m$block$vg, weights = m$weights, block = m$block$block)
  new_inputs(kind, m$x, m$d, list(g = g, pairs = pairs), model, options, run, stamp, env)
}
