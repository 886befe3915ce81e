# The rotation null's coordinates (Langsrud 2005; limma's roast rotates
# one set at a time the same way). After the whitening that weights,
# variance groups and blocks define, a feature's values are the tested
# contrasts' standardised estimates u (q of them) and its residual
# coordinates: under the null hypothesis and normal (or spherically
# symmetric) errors this vector z is N(0, sigma^2 I), so any rotation of
# it is as likely as z itself. One random rotation per replicate, shared by
# every feature, keeps the features' joint law, dependence included.
#
# From z every statistic is what the observed fit gives: u = z[1:q],
# rss = |z|^2 - |u|^2 on d - q df, the moderated variance
# (d0 s0^2 + rss) / (d0 + d - q), t = u_1 / sqrt(s2post) and
# F = |u|^2 / (q s2post); limma's lmFit() and eBayes() are the reference.

#' Coordinates of the rotation null
#'
#' Each feature's coordinate vector: the standardised estimates of the
#' tested contrasts, then the residual coordinates, in the space its own
#' whitening defines. Features are grouped by pattern (the samples present
#' and, with weights by observation, its weights): one basis per pattern.
#'
#' Missing values: a feature is rotated in its own, smaller space (its
#' samples present), by the leading block of the replicate's rotation made
#' orthonormal again, so it shares the draws with the others; its
#' dependence with them is only partly kept. To keep as much of it as the
#' smaller space allows, its residual basis is the one nearest (orthogonal
#' Procrustes) to the leading columns of the complete features' basis,
#' measured by the cross-covariance the two would have under errors
#' correlated alike on every sample. Features with weights by observation
#' are aligned in the same way, so complete features with different
#' weights keep their dependence as far as their bases let them.
#'
#' @param x features x samples values, NA where missing.
#' @param X the samples' model matrix.
#' @param C the tested contrasts of the coefficients, p x q.
#' @param weights NULL, the samples' precision weights, or a features x
#'   samples matrix of weights by observation (as check_weights() gives);
#'   a weight of 0 makes the value missing.
#' @param block NULL or the blocks' structure of lm_block(): its `block`
#'   and `correlation` are used.
#' @param scale NULL or each sample's whitening factor of its variance
#'   group, 1 / sqrt(lambda).
#' @return A list: `z`, the coordinates, a d x m matrix whose column i
#'   holds feature i's `size[i]` coordinates first (then zeros); `size`,
#'   d_i (0 for a feature without a test); `q`; `df`, the residual df
#'   d_i - q (NA without a test); `rss`; `pattern`, each feature's pattern;
#'   `reason`, NA or why a feature has no test.
#' @noRd
rotation_coordinates <- function(x, X, C, weights = NULL, block = NULL, scale = NULL) {
  C <- as.matrix(C)
  m <- nrow(x)
  n <- ncol(x)
  q <- ncol(C)
  scale <- if (is.null(scale)) rep(1, n) else as.double(scale)
  observation <- is.matrix(weights)
  if (!is.null(weights)) x <- drop_zero_weights(x, weights)
  bad <- rowSums(is.infinite(x)) > 0L
  sample_w <- if (observation || is.null(weights)) rep(1, n) else weights
  # the complete features' pattern, the one the others are turned to:
  # samples of weight 0 are missing from every feature
  keep <- which(sample_w > 0)
  ref <- rotation_pattern(X, C, keep, sqrt(sample_w[keep]) * scale[keep], block)
  d <- if (is.null(ref)) q + n - ncol(X) else ref$size
  out <- list(z = matrix(0, d, m), size = integer(m), q = q, df = rep(NA_real_, m),
              rss = rep(NA_real_, m), pattern = integer(m), reason = rep(NA_character_, m))
  groups <- rotation_groups(x, if (observation) weights)
  out$pattern <- groups$index
  for (p in seq_along(groups$rows)) {
    rows <- groups$rows[[p]]
    s <- groups$samples[[p]]
    w <- if (observation) weights[rows[1L], s] else sample_w[s]
    b <- if (!observation && identical(s, keep)) ref
         else rotation_pattern(X, C, s, sqrt(w) * scale[s], block, ref)
    if (is.null(b) || b$size <= q) {
      out$reason[rows] <- if (is.null(b)) "contrast not estimable on the values present" else no_df_reason
      next
    }
    y <- x[rows, s, drop = FALSE]
    # whitened values times the pattern's coordinate map, d_i x features
    zp <- b$map %*% t(y)
    out$z[seq_len(b$size), rows] <- zp
    out$size[rows] <- b$size
    out$df[rows] <- b$size - q
    out$rss[rows] <- colSums(zp[-seq_len(q), , drop = FALSE]^2)
  }
  no <- bad | (out$size > 0L & !is.finite(colSums(out$z)))
  out$reason[no] <- "an infinite value"
  out$z[, no] <- 0
  out$size[no] <- 0L
  out$df[no] <- NA_real_
  out$rss[no] <- NA_real_
  out
}

# The features' patterns: the samples present and, with `weights` by
# observation, the weights (a pattern per distinct row). list(index, rows,
# samples), the samples in increasing order.
rotation_groups <- function(x, weights = NULL) {
  present <- !is.na(x)
  key <- if (anyNA(x)) apply(present, 1L, function(r) paste(which(r), collapse = " ")) else rep("", nrow(x))
  if (!is.null(weights)) {
    key <- paste(key, apply(weights, 1L, function(r) paste(sprintf("%a", r), collapse = " ")))
  }
  keys <- unique(key)
  index <- match(key, keys)
  rows <- split(seq_len(nrow(x)), factor(index, levels = seq_along(keys)))
  samples <- lapply(rows, function(r) which(present[r[1L], ]))
  list(index = index, rows = unname(rows), samples = unname(samples))
}

# One pattern's map from its values (samples `s`, whitening factors `f`,
# and the blocks' correlation) to its coordinates: `map`, d_i x |s|, whose
# rows are the standardised contrasts' directions then the residual
# basis, both through the whitening; `resid`, the residual basis in
# whitened units; `white`, the blocks' part of the whitening. With `ref`
# (the complete pattern's) the residual basis is turned to be nearest
# ref's leading columns. NULL where the contrasts are not estimable.
rotation_pattern <- function(X, C, s, f, block, ref = NULL) {
  if (!length(s)) return(NULL)
  L <- if (!is.null(block)) block_whitening(block, s)
  W <- if (is.null(L)) diag(f, length(s)) else L * rep(f, each = length(s))
  b <- pattern_basis(W %*% X[s, , drop = FALSE], C, rowSums(W))
  if (is.null(b)) return(NULL)
  k <- length(s) - b$rank
  resid <- qr.Q(qr(b$basis), complete = TRUE)[, b$rank + seq_len(k), drop = FALSE]
  if (!is.null(ref) && k > 0L) {
    # cross-covariance of the two whitened errors: L_ref^-1 V[, s] L_s^-T
    same <- outer(ref$samples, s, `==`)
    K <- if (is.null(block)) same + 0
         else {
           bi <- as.integer(block$block)
           V <- outer(bi[ref$samples], bi[s], `==`) * block$correlation
           V[same] <- 1
           ref$white %*% V %*% t(L)
         }
    target <- crossprod(ref$resid[, seq_len(min(k, ncol(ref$resid))), drop = FALSE], K %*% resid)
    if (nrow(target) == k) {
      sv <- svd(target)
      resid <- resid %*% sv$v %*% t(sv$u)
    }
  }
  tested <- b$standard %*% t(b$basis)
  list(map = rbind(tested, t(resid)) %*% W, resid = resid, samples = s,
       white = if (is.null(L)) diag(length(s)) else L, size = nrow(tested) + k)
}

# The prior of the coordinates' variances, fitted to the observed data
# (fit_variance_prior(), as limma's squeezeVar()): list(df, var).
rotation_prior <- function(coords, covariate = NULL) {
  ok <- coords$size > coords$q
  s2 <- coords$rss / coords$df
  prior <- fit_variance_prior(s2[ok], coords$df[ok], if (!is.null(covariate)) covariate[ok])
  if (!is.null(covariate)) {
    v <- rep(NA_real_, length(ok))
    v[ok] <- prior$var
    prior$var <- v
  }
  prior
}

# Each feature's statistic from coordinates `z` (d x m) with `size`
# coordinates, the first q tested, and the prior (df d0, var s0^2, one or
# one per feature): t with q = 1, F otherwise; NA without a test. With
# `prior` NULL the ordinary statistic.
rotation_statistic <- function(z, size, q, prior = NULL) {
  u <- z[seq_len(q), , drop = FALSE]
  rss <- colSums(z^2) - colSums(u^2)
  df <- size - q
  d0 <- if (is.null(prior)) 0 else prior$df
  s0 <- if (is.null(prior)) 0 else rep_len(prior$var, ncol(z))
  s2 <- if (is.infinite(d0)) s0 else (d0 * s0 + rss) / (d0 + df)
  stat <- if (q == 1L) u[1L, ] / sqrt(s2) else colSums(u^2) / (q * s2)
  stat[size <= q] <- NA_real_
  stat
}

# A Haar-random q x d orthonormal frame: the rows of a Gaussian matrix by
# Gram-Schmidt.
rotation_frame <- function(q, d) {
  g <- matrix(stats::rnorm(q * d), d, q)
  orthonormal_rows(t(g))
}

# The rows of `h` (q x k) made orthonormal by Gram-Schmidt in their order:
# of a Haar frame's leading block, a Haar frame of the smaller space.
orthonormal_rows <- function(h) {
  qh <- qr(t(h))
  Q <- qr.Q(qh)
  sgn <- sign(diag(qr.R(qh)))
  sgn[sgn == 0] <- 1
  t(Q * rep(sgn, each = nrow(Q)))
}

# The rotated coordinates' statistics for one frame `h` (q x d): each
# feature rotated by the leading block of h for its size.
rotated_statistic <- function(coords, h, prior) {
  z <- coords$z
  size <- coords$size
  q <- coords$q
  zr <- z
  for (k in unique(size[size > q])) {
    at <- which(size == k)
    hk <- if (k == nrow(z)) h else orthonormal_rows(h[, seq_len(k), drop = FALSE])
    zk <- z[seq_len(k), at, drop = FALSE]
    # |z| is kept: the residual part is what the tested part leaves
    u <- hk %*% zk
    total <- colSums(zk^2)
    zr[, at] <- 0
    zr[seq_len(q), at] <- u
    zr[q + 1L, at] <- sqrt(pmax(total - colSums(u^2), 0))
  }
  rotation_statistic(zr, size, q, prior)
}

# A reference of the native rotation null in plain R: `nsim` replicates,
# each one frame from rotation_frame() for every feature. Extremeness |t|
# or F. Returns `observed` (statistics), `extremeness`, `counts` (each
# feature's pooled count of null extremeness at least its own, over all
# features with a test and replicates), `m` (null statistics pooled),
# `order` (features by decreasing observed extremeness, ties by index,
# without NA), `maxt` (each feature's step-down count: replicates whose
# largest extremeness over the features from it on in `order` reaches
# its own), `maxima` (each replicate's largest extremeness), and with
# `thresholds` (c_1 >= c_2 ...) `bh` (each replicate's BH count: the
# largest k with at least k features beyond c_k) and, with `at` (one
# threshold), `at_count` (each replicate's features at least as extreme).
rotation_null_reference <- function(coords, prior, nsim, thresholds = NULL, at = NULL) {
  obs <- rotation_statistic(coords$z, coords$size, coords$q, prior)
  extreme <- function(s) if (coords$q == 1L) abs(s) else s
  e <- extreme(obs)
  has <- which(!is.na(e))
  o <- has[order(-e[has], has)]
  d <- nrow(coords$z)
  null <- matrix(NA_real_, nsim, length(has))
  maxt <- integer(length(e))
  maxima <- numeric(nsim)
  bh <- if (!is.null(thresholds)) integer(nsim)
  at_count <- if (!is.null(at)) integer(nsim)
  for (b in seq_len(nsim)) {
    r <- extreme(rotated_statistic(coords, rotation_frame(coords$q, d), prior))
    null[b, ] <- r[has]
    succ <- rev(cummax(rev(r[o])))
    maxt[o] <- maxt[o] + (succ >= e[o])
    maxima[b] <- succ[1L]
    if (!is.null(thresholds)) {
      k <- seq_along(thresholds)
      reach <- length(has) - findInterval(thresholds, sort(r[has]), left.open = TRUE)
      bh[b] <- max(c(0L, k[reach >= k]))
    }
    if (!is.null(at)) at_count[b] <- sum(r[has] >= at)
  }
  pooled <- sort(as.vector(null))
  counts <- rep(NA_real_, length(e))
  counts[has] <- length(pooled) - findInterval(e[has], pooled, left.open = TRUE)
  maxt[-has] <- NA_integer_
  list(observed = obs, extremeness = e, counts = counts, m = length(pooled), order = o,
       maxt = maxt, maxima = maxima, bh = bh, at_count = at_count)
}
