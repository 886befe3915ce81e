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
# `tally_for(thresholds, at)`, the same null counting BH's discoveries and
# the features at least as extreme as `at`; their
# observed t or F (`statistic`), and `sets_for(sets)`, the same null
# tallying gene sets (CSR, 0-based into `rows`; see src/sets.h), with
# `set_lengths(sets)` for their tail fit.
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
  st <- rotation_statistics(z, size, q, prior_var, d0)
  e <- st$extremeness
  order <- order(-e, seq_along(e))
  statistic <- null_statistic(if (o$f_test) "lm_f" else "lm_t")
  lmd <- list(model = list(df = size - q, statistic = statistic, q = q),
              draw = list(prior_df = d0, ref_df = o$ref_df))
  back <- carried_back(lmd, obs)
  per_call <- if (identical(inputs$run$null, "permutation")) permutation_frames(inputs, o)
  tally_for <- function(thresholds = double(), at = NULL) {
    null <- rotation_null(z, size, q, prior_var, d0, order, thresholds, back, o$ref_df)
    null$draw$at <- at
    tally_native(null$model, null$draw, obs, flags, per_call)
  }
  sets_for <- function(sets) {
    null <- rotation_null(z, size, q, prior_var, d0, back = back, ref_df = o$ref_df)
    null$draw$sets <- sets
    tally_native(null$model, null$draw, obs, flags, per_call)
  }
  # each set's mean of its members' coordinates over their moderated SDs,
  # squared length, and that of the set less all features (R/stage_sets.R)
  set_lengths <- function(sets) {
    w <- z * rep(1 / sqrt(st$s2_post), each = nrow(z))
    all <- rowMeans(w)
    v <- vapply(seq_len(length(sets$offsets) - 1L), function(k) {
      at <- sets$members[(sets$offsets[k] + 1L):sets$offsets[k + 1L]] + 1L
      m <- rowMeans(w[, at, drop = FALSE])
      c(sum(m^2), sum((m - all)^2))
    }, c(0, 0))
    t(v)
  }
  list(tally = tally_for(), draws = sum(size), pooled = length(rows),
       joint = list(rows = rows, extremeness = e, order = order, tally_for = tally_for,
                    sets_for = sets_for, set_lengths = set_lengths, statistic = st$statistic))
}

# Residual permutations (Freedman and Lane 1983) on the rotation null's
# coordinates: with the reduced model's residuals permuted within the
# strata that leave its column space as it is (new_permutation_strata()),
# the coordinates z = Q'y of the complement of that space turn into
# (Q'PQ) z, an orthogonal map; its first q rows are the replicate's frame.
# A function of n: the frames of the next n replicates, each from
# sample.int() within every stratum, row-major q x d.
permutation_frames <- function(inputs, o) {
  n <- ncol(inputs$x)
  map <- rotation_pattern(o$X, o$C, seq_len(n), rep(1, n), NULL)$map
  tested <- map[seq_len(o$q), , drop = FALSE]
  back <- t(map)
  frames_of(tested, back, split(seq_len(n), inputs$model$strata))
}

# The frames' function, in a frame of its own: it goes to the workers with
# the tally, so it holds the map and the strata alone.
frames_of <- function(tested, back, strata) {
  force(tested)
  force(back)
  force(strata)
  function(k) {
    frames <- vapply(seq_len(k), function(b) {
      perm <- seq_len(nrow(back))
      for (s in strata) perm[s] <- s[sample.int(length(s))]
      as.vector(t(tested[, perm, drop = FALSE] %*% back))
    }, numeric(nrow(tested) * ncol(back)))
    list(frames = as.vector(frames))
  }
}
