# A power of two per feature near its largest absolute value. Dividing a
# feature by it is exact, so statistics that do not depend on the unit come
# out in the same bits, but no value is so small that the native routines'
# guard for identical groups (below 1e-6) takes it for zero, nor so large
# that a sum of squares overflows.
# Above 2^500 the unit is brought halfway to 1 (at most 2^500 below the
# largest value): values much smaller than the largest, such as those of
# another group far away, then keep their squares from underflowing.
unit_scale <- function(x) {
  u <- native_row_unit(x)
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
