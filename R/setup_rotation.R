# The rotation null of a linear-model setup (see quillbrook_joint), from
# the observed side `o` (lm_observed()) and the sorted observed values
# `obs` the tally counts against: one
# random rotation per replicate of every rotated feature's coordinates
# (rotation_coordinates(), in the whitening of the fit: variance groups'
# ratios, weights and blocks), their statistics recomputed with the prior
# the observed data gave. Every feature with a statistic is tested against
# the pooled rotated statistics, as with the residual null; the features
# rotated (`rows`: those with residual df) also get family-wise p-values.
# list(tally, draws, pooled, joint), where `joint` holds what the run needs
# after its tally: the rows, their observed extremeness, their order and
# `tally_for(thresholds)`, the same null counting BH's discoveries.
rotation_parts <- function(inputs, o, obs, flags) {
  q <- o$q
  mod <- o$mod
  coords <- rotation_coordinates(inputs$x, o$X, o$C, inputs$model$weights, inputs$model$block,
                                 scale = 1 / sqrt(o$fitted$lambda[as.integer(o$vg)]))
  rows <- o$drawn[coords$size[o$drawn] > q]
  d0 <- mod$d0
  prior_var <- if (d0 > 0) {
    v <- mod$prior$var
    if (length(v) > 1L) v[match(rows, mod$with_prior)] else v
  } else 0
  z <- coords$z[, rows, drop = FALSE]
  size <- coords$size[rows]
  e <- rotation_statistics(z, size, q, prior_var, d0)$extremeness
  order <- order(-e, seq_along(e))
  statistic <- null_statistic(if (o$f_test) "lm_f" else "lm_t")
  lmd <- list(model = list(df = size - q, statistic = statistic, q = q),
              draw = list(prior_df = d0, ref_df = o$ref_df))
  back <- carried_back(lmd, obs)
  tally_for <- function(thresholds = double()) {
    null <- rotation_null(z, size, q, prior_var, d0, order, thresholds, back, o$ref_df)
    tally_native(null$model, null$draw, obs, flags)
  }
  list(tally = tally_for(), draws = sum(size), pooled = length(rows),
       joint = list(rows = rows, extremeness = e, order = order, tally_for = tally_for))
}
