# Precision weights of the samples: sample i's errors have variance
# sigma^2 / w_i (array quality weights, say). The model is weighted least
# squares, which is the ordinary fit after one whitening of the samples
# by sqrt(w_i), as the blocks' correlation is: the fit, the moderation of
# the weighted residual variances and the null of whitened residuals are
# the engine's own. Only the weights' ratios matter: scaling all of them
# scales every feature's variance and its prior alike.

# The weights in the order of the columns of x, or NULL: a numeric vector
# (matched by name), or a features x samples matrix whose rows are all the
# same (per-sample weights stored per observation, as an EList holds
# them). Weights that differ between the features of a sample are
# refused: each feature would need its own projection.
check_weights <- function(weights, x, samples, call = parent.frame()) {
  if (is.null(weights)) return(NULL)
  n <- ncol(x)
  if (is.matrix(weights) && is.numeric(weights) && identical(dim(weights), dim(x))) {
    if (!is.null(colnames(weights)) && !is.null(samples) && !identical(colnames(weights), samples)) {
      weights <- t(match_samples(t(weights), samples, "weights", call = call))
    }
    same <- all(weights == rep(weights[1L, ], each = nrow(weights)), na.rm = TRUE)
    if (!isTRUE(same) || anyNA(weights)) {
      abort(c("{.arg weights} must give one weight per sample.",
              x = "Its rows differ: the weights change from feature to feature within a sample.",
              i = "Give the weight of each column of {.arg x} as a vector (such as {.fn limma::arrayWeights} returns)."),
            class = "weights", call = call)
    }
    weights <- stats::setNames(as.vector(weights[1L, ]), colnames(weights))
  }
  if (!is.numeric(weights) || !is.null(dim(weights)) || length(weights) != n) {
    abort(c("{.arg weights} must give the precision weight of each column of {.arg x}: a numeric vector of length {n}.",
            x = if (is.numeric(weights) && is.null(dim(weights))) "It has {length(weights)} entr{?y/ies}."
                else "It is {.obj_type_friendly {weights}}."),
          class = "weights", call = call)
  }
  weights <- match_samples(weights, samples, "weights", call = call)
  bad <- is.na(weights) | !is.finite(weights) | weights < 0
  if (any(bad)) {
    shown <- paste(sprintf("%d (%s)", which(bad), format(weights[bad])), collapse = ", ")
    abort(c("{.arg weights} must be finite and not negative.",
            x = "Bad weights, by sample: {shown}."),
          class = "weights", call = call)
  }
  if (all(weights == 0)) {
    abort("{.arg weights} must give at least one sample a positive weight.", class = "weights",
          call = call)
  }
  as.vector(weights)
}

# `weights` of resample_welch() and resample_oneway(): checked as above,
# for the moderated residual test alone (unpaired), the linear model into
# which the weights enter.
group_weights <- function(weights, x, run, moderate, pairs, call = parent.frame()) {
  if (is.null(weights)) return(NULL)
  if (!moderate || run$null != "residual" || !is.null(pairs)) {
    abort(c("{.arg weights} needs the moderated test with the residual null, without {.arg pair}.",
            i = "For other designs use {.fn resample_lm} with {.arg weights}."),
          class = "weights", call = call)
  }
  check_weights(weights, x, colnames(x), call = call)
}

# The data with the samples of weight 0 missing: such a sample carries no
# information, which is what a missing value is (one mechanism for both).
# A copy of x is made only when there are such samples.
drop_zero_weights <- function(x, weights) {
  zero <- which(weights == 0)
  if (length(zero)) x[, zero] <- NA
  x
}

# The sample weights in the fit: the factors by which each sample's values
# and design row are multiplied, sqrt(w), or 1 without weights; a weight of
# 0 (its values missing) takes 1.
weight_factors <- function(weights, n) {
  if (is.null(weights)) return(rep(1, n))
  w <- weights
  w[w == 0] <- 1
  sqrt(w)
}
