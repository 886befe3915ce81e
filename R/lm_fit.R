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
# contrasts `C` need of it: `basis`, an orthonormal basis Q (samples x
# rank); `estimate`, the map A from the coordinates c = Q'y to the
# contrasts' estimates; `cov`, their unscaled covariance A A'; `standard`,
# the map M to standardised contrasts M c with covariance sigma^2 I; `h`, the leverages; `constant_free`, whether a
# constant feature (`sw` whitens a constant 1) is fitted exactly and gives
# the contrasts 0. NULL when the contrasts are not estimable on these
# samples.
pattern_basis <- function(Xw, C, sw) {
  if (nrow(Xw) == 0L) return(NULL)
  # Columns on unit scale first, so that neither the rank nor the rounding
  # depends on a covariate's unit: X b = (X / d)(d b), so the contrasts of
  # the scaled coefficients are C / d.
  d <- column_norms(Xw)
  Xs <- sweep(Xw, 2L, d, "/")
  Cs <- C / d
  s <- svd(Xs)
  tol <- max(dim(Xs)) * s$d[1L] * .Machine$double.eps
  r <- sum(s$d > tol)
  if (r == 0L) return(NULL)
  U <- s$u[, seq_len(r), drop = FALSE]
  V <- s$v[, seq_len(r), drop = FALSE]
  # a contrast is estimable when it lies in the row space of the design
  off <- Cs - V %*% crossprod(V, Cs)
  if (any(apply(abs(off), 2L, max) > 1e-8 * apply(abs(Cs), 2L, max))) return(NULL)
  A <- crossprod(Cs, V) %*% diag(1 / s$d[seq_len(r)], r)
  # contrasts in different units: standardise them on unit scale too
  a <- sqrt(rowSums(A^2))
  cov <- tcrossprod(A)
  R <- chol(tcrossprod(A / a))
  M <- backsolve(R, A / a, transpose = TRUE)
  # the coordinates of a constant 1 (before whitening), when it lies in the
  # span of the design, and whether the contrasts ignore it
  one <- as.vector(crossprod(U, sw))
  in_span <- sum((sw - U %*% one)^2) <= 1e-20 * sum(sw^2)
  constant_free <- in_span && all(abs(A %*% one) <= 1e-10 * a * sqrt(sum(one^2)))
  list(basis = U, estimate = A, cov = cov, standard = M, rank = r, df = nrow(Xw) - r,
       h = rowSums(U^2), constant_free = constant_free)
}

# The Euclidean norm of each column of X; 1 for a column of zeros, which
# then stays one.
column_norms <- function(X) {
  d <- sqrt(colSums(X^2))
  # beyond double range: the largest value first
  big <- !is.finite(d)
  if (any(big)) {
    mx <- apply(abs(X[, big, drop = FALSE]), 2L, max)
    d[big] <- mx * sqrt(colSums(sweep(X[, big, drop = FALSE], 2L, mx, "/")^2))
  }
  d[d == 0] <- 1
  d
}

no_df_reason <- "no residual degrees of freedom on the values present"
spread_reason <- "spread within groups below the rounding of its values"

# Which of the features `rows`, fitted on the samples `s` (in the cells
# `cell` of the design, see design_cells()) on `df` residual df and
# whitened by factors up to `scale`, have a residual spread at the
# rounding error of their largest value: one group far from the others
# (values past 1e15 times the spread) leaves statistics of rounding, not of
# data. Candidates are few (a small rss, or a unit moved from the largest
# value), so only they are read again. Values equal within each cell of
# the design have an exact spread of 0 and keep their statistics.
imprecise_rows <- function(x, u, rows, s, cell, rss, df, flat, scale) {
  out <- logical(length(rows))
  tol <- 1024 * .Machine$double.eps
  scale <- rep_len(scale, length(rows))
  df <- rep_len(df, length(rows))
  ur <- u[rows]
  cand <- which(!flat & !is.na(rss) & df >= 1 &
                  (rss < df * (2 * tol * scale)^2 | ur > 2^250 | ur < 2^-250))
  for (k in cand) {
    v <- x[rows[k], s]
    present <- !is.na(v)
    top <- max(abs(v[present])) / ur[k] * scale[k]
    if (sqrt(rss[k] / df[k]) >= tol * top) next
    spread <- tapply(v[present], cell[present], function(z) max(z) - min(z))
    out[k] <- any(spread > 0)
  }
  out
}

# The cell of each row of a design: rows equal in every column share one.
design_cells <- function(X) {
  key <- do.call(paste, unname(as.data.frame(X)))
  match(key, unique(key))
}

# Fits every feature of `x` (features x samples, rescaled by dividing by
# `u` on the fly) with the variance ratios `lambda` of the groups `vg`. For
# each feature: `pattern`, its residual `df`, its residual sum of squares
# `rss` and standardised contrasts `standardised` (in whitened units), the estimates
# `est` (data units of x / u), and the sums of squared whitened residuals
# `group_ss` and the residual degrees of freedom `group_df` of each
# variance group (for the ratios); `flat`, whether its values present are
# all equal; `reason` says why a feature cannot be tested (NA when it can). With `pool_rows` (a logical per feature) also
# those features' whitened residuals divided by sqrt(1 - h), and the
# variance group of each, for the pools. The features are fitted natively,
# pattern by pattern, without a copy of their values, on `threads` threads.
# With `block` (see lm_block()) each pattern's samples are whitened by the
# inverse Cholesky factor of their correlation matrix as well, and with
# sample `weights` (see check_weights()) by their square roots.
fit_features <- function(x, u, X, C, vg, lambda, pats, pool_rows = NULL, threads = 1L,
                         block = NULL, weights = NULL) {
  if (is.matrix(weights)) {
    return(fit_observations(x, u, X, C, vg, lambda, pats, pool_rows, threads, weights, block))
  }
  m <- nrow(x)
  q <- ncol(C)
  G <- nlevels(vg)
  gi <- as.integer(vg)
  gw <- 1 / sqrt(lambda[gi])
  sf <- weight_factors(weights, ncol(x))
  sw <- gw * sf
  out <- list(reason = rep(NA_character_, m), bases = vector("list", length(pats$samples)),
              res = if (!is.null(pool_rows)) vector("list", length(pats$samples)))
  # patterns whose whitened designs are equal share a basis
  bases <- new.env()
  bases$keys <- character()
  bases$values <- list()
  by_pattern <- if (length(pats$samples) == 1L) list(seq_len(m))
                else split(seq_len(m), factor(pats$index, levels = seq_along(pats$samples)))
  for (p in seq_along(pats$samples)) {
    rows <- by_pattern[[p]]
    if (length(rows) == 0L) next
    s <- pats$samples[[p]]
    # a block lies within one variance group, so the group's factor and
    # the whitening commute
    W <- if (!is.null(block)) block_whitening(block, s, sf[s]) * gw[s]
    Xw <- if (is.null(W)) X[s, , drop = FALSE] * sw[s] else W %*% X[s, , drop = FALSE]
    one <- if (is.null(W)) sw[s] else rowSums(W)
    b <- shared_basis(bases, Xw, C, one, gi[s], G)
    if (is.null(b)) {
      out$reason[rows] <- "contrast not estimable on the values present"
      inf <- rowSums(is.infinite(x[rows, s, drop = FALSE])) > 0L
      out$reason[rows[inf]] <- "an infinite value"
      next
    }
    # without residual df a pattern gives estimates but no variance: its
    # features keep df NA (out of the ratios) and a reason, which the
    # moderation lifts when the prior alone can give their variance
    no_df <- b$df < 1
    out$bases[[p]] <- b
    take <- if (is.null(pool_rows) || no_df) logical(length(rows)) else pool_rows[rows]
    f <- .Call(nt_lm_fit, x, u, rows,
               list(samples = s, sw = sw[s], basis = b$basis, standard = b$standard, estimate = b$estimate,
                    group = gi[s], groups = G, lev = 1 - b$h, rank = b$rank,
                    constant_free = b$constant_free, whiten = W), take, as.integer(threads))
    ok <- !f$infinite
    if (no_df) out$reason[rows[ok]] <- no_df_reason
    out$reason[rows[f$infinite]] <- "an infinite value"
    if (!no_df) {
      rough <- ok & imprecise_rows(x, u, rows, s, design_cells(X[s, , drop = FALSE]), f$rss,
                                   b$df, f$flat, max(abs(if (is.null(W)) sw[s] else W)))
      out$reason[rows[rough]] <- spread_reason
      ok <- ok & !rough
    }
    out <- store_fit(out, f, rows, ok, b, no_df, m, q, G)
    if (any(take)) {
      keep <- ok[take]
      out$res[[p]] <- list(rows = rows[take][keep], r = f$res[keep, , drop = FALSE],
                           group = gi[s][f$usable])
    }
  }
  blank_fit(out, m, q, G)
}

# The basis of a pattern's whitened design `Xw`, computed once for all
# patterns whose whitened designs are equal (with cell means, all patterns
# with the same group sizes), kept in the environment `bases` (its `keys`
# and `values`: a key, the design's bits, can be longer than an
# environment's names may be); with the residual df of each variance group
# and the contrasts' standard errors in units of the residual SD. NULL
# where the contrasts are not estimable.
shared_basis <- function(bases, Xw, C, one, groups, G) {
  key <- paste(sprintf("%a", c(dim(Xw), Xw, one)), collapse = " ")
  at <- match(key, bases$keys)
  if (!is.na(at)) {
    b <- bases$values[[at]]
  } else {
    b <- pattern_basis(Xw, C, one)
    if (!is.null(b)) {
      member <- outer(groups, seq_len(G), `==`) + 0
      b$group_df <- as.vector(crossprod(1 - b$h, member))
      b$se_unit <- sqrt(diag(b$cov))
    }
    if (is.null(b)) b <- FALSE
    bases$keys <- c(bases$keys, key)
    bases$values <- c(bases$values, list(b))
  }
  if (isFALSE(b)) NULL else b
}

# The per-feature results, filled pattern by pattern: NA until fitted.
blank_fit <- function(out, m, q, G) {
  if (is.null(out$rss)) {
    out[c("df", "rss", "standardised", "est", "se_unit", "group_ss", "group_df", "flat")] <- list(
      rep(NA_real_, m), rep(NA_real_, m), matrix(NA_real_, m, q), matrix(NA_real_, m, q),
      matrix(NA_real_, m, q), matrix(0, m, G), matrix(0, m, G), logical(m))
  }
  out
}

# One pattern's native fit `f` of the features `rows` (those `ok` without
# an infinite value) into the results; when one pattern holds every
# feature they are the native fit's own vectors.
store_fit <- function(out, f, rows, ok, b, no_df, m, q, G) {
  if (length(rows) == m && all(ok) && !no_df) {
    out[c("rss", "standardised", "est", "group_ss", "flat")] <- f[c("rss", "standard", "estimate", "group_ss", "flat")]
    out$df <- rep(as.numeric(b$df), m)
    out$se_unit <- matrix(b$se_unit, m, q, byrow = TRUE)
    out$group_df <- matrix(b$group_df, m, G, byrow = TRUE)
    return(out)
  }
  out <- blank_fit(out, m, q, G)
  fitted <- rows[ok]
  out$df[fitted] <- if (no_df) NA_real_ else b$df
  out$rss[fitted] <- f$rss[ok]
  out$standardised[fitted, ] <- f$standard[ok, ]
  out$est[fitted, ] <- f$estimate[ok, ]
  out$flat[fitted] <- f$flat[ok]
  out$se_unit[fitted, ] <- rep(b$se_unit, each = length(fitted))
  out$group_ss[fitted, ] <- f$group_ss[ok, ]
  out$group_df[fitted, ] <- rep(b$group_df, each = length(fitted))
  out
}
