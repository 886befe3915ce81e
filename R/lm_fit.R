# Fitting the linear model of resample_lm() to every feature.
#
# Each sample i belongs to a variance group g(i) with a variance ratio
# lambda_g common to all features; feature j's variance at sample i is
# lambda_g(i) sigma_j^2. The model is fitted by weighted least squares in
# whitened form: values and design rows divided by sqrt(lambda_g(i)), after
# which every error has the one variance sigma_j^2. A feature is fitted on
# the samples it has values for (its pattern); features sharing a pattern
# share one orthonormal basis of their whitened design.

# The basis of one pattern's whitened design `Xw` and what the tested
# contrasts `C` need of it: `U`, an orthonormal basis (samples x rank); `A`,
# the contrasts' estimates from the coordinates c = U'y; `cov`, their
# unscaled covariance A A'; `M`, standardised contrasts u = M c with
# covariance sigma^2 I; `h`, the leverages; `constant_free`, whether a
# constant feature (`sw` whitens a constant 1) is fitted exactly and gives
# the contrasts 0. NULL when the contrasts are not estimable on these
# samples.
pattern_basis <- function(Xw, C, sw) {
  if (nrow(Xw) == 0L) return(NULL)
  s <- svd(Xw)
  tol <- max(dim(Xw)) * s$d[1L] * .Machine$double.eps
  r <- sum(s$d > tol)
  if (r == 0L) return(NULL)
  U <- s$u[, seq_len(r), drop = FALSE]
  V <- s$v[, seq_len(r), drop = FALSE]
  # a contrast is estimable when it lies in the row space of the design
  off <- C - V %*% crossprod(V, C)
  if (max(abs(off)) > 1e-8 * max(1, abs(C))) return(NULL)
  A <- crossprod(C, V) %*% diag(1 / s$d[seq_len(r)], r)
  cov <- tcrossprod(A)
  R <- chol(cov)
  M <- backsolve(R, A, transpose = TRUE)
  # the coordinates of a constant 1 (before whitening), when it lies in the
  # span of the design, and whether the contrasts ignore it
  one <- as.vector(crossprod(U, sw))
  in_span <- sum((sw - U %*% one)^2) <= 1e-20 * sum(sw^2)
  constant_free <- in_span && max(abs(A %*% one)) <= 1e-10 * max(1, abs(A))
  list(U = U, A = A, cov = cov, M = M, rank = r, df = nrow(Xw) - r, h = rowSums(U^2),
       constant_free = constant_free)
}

# Fits every feature of `xs` (rescaled data, features x samples) with the
# variance ratios `lambda` of the groups `vg`. For each feature: `pattern`,
# its residual `df`, its residual sum of squares `rss` and standardised
# contrasts `U` (in whitened units), the estimates `est` (data units of
# xs), and the sums of squared whitened residuals `group_ss` and the
# residual degrees of freedom `group_df` of each variance group (for the
# ratios); `reason` says why a feature cannot be tested (NA when it can).
# With `pool_rows` (a logical per feature) also those features' whitened
# residuals divided by sqrt(1 - h), and the variance group of each, for the
# pools. `flat` marks the features whose values present are all equal.
fit_features <- function(xs, X, C, vg, lambda, pats, pool_rows = NULL, flat = NULL) {
  m <- nrow(xs)
  q <- ncol(C)
  G <- nlevels(vg)
  gi <- as.integer(vg)
  sw <- 1 / sqrt(lambda[gi])
  out <- list(df = rep(NA_real_, m), rss = rep(NA_real_, m),
              U = matrix(NA_real_, m, q), est = matrix(NA_real_, m, q),
              se_unit = matrix(NA_real_, m, q),
              group_ss = matrix(0, m, G), group_df = matrix(0, m, G),
              reason = rep(NA_character_, m), bases = vector("list", length(pats$samples)),
              res = if (!is.null(pool_rows)) vector("list", length(pats$samples)))
  inf <- rowSums(is.infinite(xs)) > 0L
  out$reason[inf] <- "an infinite value"
  by_pattern <- split(which(!inf), factor(pats$index[!inf], levels = seq_along(pats$samples)))
  for (p in seq_along(pats$samples)) {
    rows <- by_pattern[[p]]
    if (length(rows) == 0L) next
    s <- pats$samples[[p]]
    b <- pattern_basis(X[s, , drop = FALSE] * sw[s], C, sw[s])
    if (is.null(b)) {
      out$reason[rows] <- "contrast not estimable on the values present"
      next
    }
    if (b$df < 1) {
      out$reason[rows] <- "no residual degrees of freedom on the values present"
      next
    }
    out$bases[[p]] <- b
    Y <- xs[rows, s, drop = FALSE]
    Y <- Y * rep(sw[s], each = nrow(Y))
    cc <- Y %*% b$U
    R <- Y - tcrossprod(cc, b$U)
    rss <- rowSums(R^2)
    # an exact fit leaves residuals of rounding size only
    exact <- rss <= 1e-26 * rowSums(Y^2)
    rss[exact] <- 0
    R[exact, ] <- 0
    U <- tcrossprod(cc, b$M)
    est <- tcrossprod(cc, b$A)
    # A constant feature has no effect where the constants lie in the
    # design's span and the contrasts ignore them; its estimates would
    # otherwise be rounding noise.
    if (b$constant_free && !is.null(flat)) {
      U[flat[rows], ] <- 0
      est[flat[rows], ] <- 0
    }
    out$df[rows] <- b$df
    out$rss[rows] <- rss
    out$U[rows, ] <- U
    out$est[rows, ] <- est
    out$se_unit[rows, ] <- rep(sqrt(diag(b$cov)), each = length(rows))
    member <- outer(gi[s], seq_len(G), `==`) + 0
    out$group_ss[rows, ] <- R^2 %*% member
    out$group_df[rows, ] <- rep(as.vector(crossprod(1 - b$h, member)), each = length(rows))
    if (!is.null(pool_rows)) {
      # the pools need the shapes of a bounded number of features only
      take <- pool_rows[rows]
      lev <- 1 - b$h
      usable <- lev > 1e-10
      out$res[[p]] <- list(rows = rows[take], r = R[take, usable, drop = FALSE] /
                             rep(sqrt(lev[usable]), each = sum(take)),
                           group = gi[s][usable])
    }
  }
  out
}
