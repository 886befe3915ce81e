# Precision weights of the samples: sample i's errors have variance
# sigma^2 / w_i (array quality weights, say). The model is weighted least
# squares, which is the ordinary fit after one whitening of the samples
# by sqrt(w_i), as the blocks' correlation is: the fit, the moderation of
# the weighted residual variances and the null of whitened residuals are
# the engine's own. Only the weights' ratios matter: scaling all of them
# scales every feature's variance and its prior alike.

# The weights in the order of the columns of x, or NULL: a numeric vector
# (matched by name), or a features x samples matrix (columns matched by
# name), which stays a matrix when its rows differ (weights by
# observation, as voom() gives) and is a vector otherwise.
check_weights <- function(weights, x, samples, call = parent.frame()) {
  if (is.null(weights)) return(NULL)
  n <- ncol(x)
  if (is.matrix(weights) && is.numeric(weights) && identical(dim(weights), dim(x))) {
    if (!is.null(colnames(weights)) && !is.null(samples) && !identical(colnames(weights), samples)) {
      weights <- t(match_samples(t(weights), samples, "weights", call = call))
    }
    if (!is.null(rownames(weights)) && !is.null(rownames(x)) &&
        !identical(rownames(weights), rownames(x))) {
      abort(c("The row names of {.arg weights} must be those of {.arg x}, in the same order.",
              i = "Give the weights of the features of {.arg x}."), class = "weights", call = call)
    }
    # a weight where the value is missing does not enter
    weights[is.na(x)] <- 0
    check_weight_values(weights, call)
    if (!all(weights == rep(weights[1L, ], each = nrow(weights)))) {
      dimnames(weights) <- NULL
      return(weights)
    }
    weights <- stats::setNames(as.vector(weights[1L, ]), colnames(weights))
  }
  if (is.matrix(weights) && is.numeric(weights)) {
    abort(c("{.arg weights} must be a vector of one weight per column of {.arg x}, or a matrix of the dimensions of {.arg x}.",
            x = "{.arg x} is {nrow(x)} x {n} (features x samples); {.arg weights} is {nrow(weights)} x {ncol(weights)}."),
          class = "weights", call = call)
  }
  if (!is.numeric(weights) || !is.null(dim(weights)) || length(weights) != n) {
    abort(c("{.arg weights} must give the precision weight of each column of {.arg x}: a numeric vector of length {n}.",
            x = if (is.numeric(weights) && is.null(dim(weights))) "It has {length(weights)} entr{?y/ies}."
                else "It is {.obj_type_friendly {weights}}."),
          class = "weights", call = call)
  }
  weights <- match_samples(weights, samples, "weights", call = call)
  check_weight_values(weights, call)
  as.vector(weights)
}

# Weights finite and not negative, some of them positive; the message
# names the samples of a vector, the first bad row of a matrix.
check_weight_values <- function(weights, call) {
  bad <- !is.finite(weights) | weights < 0
  if (any(bad)) {
    shown <- if (is.matrix(weights)) {
      sprintf("%d weight%s not, such as %s in row %d", sum(bad), if (sum(bad) == 1L) " is" else "s are",
              format(weights[bad][1]), which(bad, arr.ind = TRUE)[1, 1])
    } else {
      paste("Bad weights, by sample:",
            paste(sprintf("%d (%s)", which(bad), format(weights[bad])), collapse = ", "))
    }
    abort(c("{.arg weights} must be finite and not negative.", x = "{shown}."),
          class = "weights", call = call)
  }
  if (!any(weights > 0)) {
    abort("{.arg weights} must give at least one {if (is.matrix(weights)) 'value' else 'sample'} a positive weight.",
          class = "weights", call = call)
  }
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
  if (is.matrix(weights)) {
    if (any(weights == 0, na.rm = TRUE)) x[which(weights == 0)] <- NA
    return(x)
  }
  zero <- which(weights == 0)
  if (length(zero)) x[, zero] <- NA
  x
}
