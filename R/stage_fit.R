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

# Which of the features `rows`, fitted on the samples `s` (in the cells
# `cell` of the design, see design_cells()) on `df` residual df and
# whitened by factors up to `scale`, have a residual spread at the
# rounding error of their largest value: one group far from the others
# (values past 1e15 times the spread) leaves statistics of rounding, not of
# data. Candidates are few (a small rss, or a unit moved from the largest
# value), so only they are read again. Values equal within each cell of
# the design have an exact spread of 0 and keep their statistics.
# Per-pattern vectors of the native fit, passed as they come.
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

# What the fit of the features needs, in one object: the values `x`
# (features x samples, rescaled by dividing by `u` on the fly), the design
# `X`, the contrasts `C`, the variance groups `vg`, the features' patterns
# `pats` (feature_patterns() or observation_patterns()), the threads, the
# block structure (lm_block()) and the weights (check_weights()).
# One argument per field of the fit problem.
fit_problem <- function(x, u, X, C, vg, pats, threads = 1L, block = NULL, weights = NULL) {
  list(x = x, u = u, X = X, C = C, vg = vg, pats = pats, threads = threads, block = block,
       weights = weights)
}

# Fits every feature of the fit problem `fp` (see fit_problem()) with the
# variance ratios `lambda` of the groups `fp$vg`. For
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
# Long: one pass over the patterns, each step needing the one before.
fit_features <- function(fp, lambda, pool_rows = NULL) {
  if (is.matrix(fp$weights)) return(fit_observations(fp, lambda, pool_rows))
  x <- fp$x
  u <- fp$u
  X <- fp$X
  C <- fp$C
  vg <- fp$vg
  pats <- fp$pats
  threads <- fp$threads
  block <- fp$block
  weights <- fp$weights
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
    f <- native_lm_fit(x, u, rows,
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
# Per-pattern vectors of the native fit, passed as they come.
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

# The sample weights in the fit: the factors by which each sample's values
# and design row are multiplied, sqrt(w), or 1 without weights; a weight of
# 0 (its values missing) takes 1.
weight_factors <- function(weights, n) {
  if (is.null(weights) || is.matrix(weights)) return(rep(1, n))
  w <- weights
  w[w == 0] <- 1
  sqrt(w)
}

# ---- weights by observation ----

# Weights that differ between the features of a sample (voom's): each
# feature is fitted by its own weighted projection. The features are the
# native fit's rows of one pattern whose factors, basis, contrasts and
# leverages are given per row (nt_lm_fit's `per_row`), computed here for
# all features at once: for feature j the design's rows times its factors
# f_j = sqrt(w_j) / sqrt(lambda) (0 for a value missing or of weight 0),
# columns on unit scale, then Gram-Schmidt (twice, for rounding) across
# the features, a column at a time. Features on which the weighted design
# is not of full column rank are fitted one at a time by the sample
# weights' path (which judges what stays estimable).

# The patterns of weighted features: each its own, on the samples it has
# in the order of the variance groups (see feature_patterns()), all of
# them in that order (`by_group`) with their groups (`group_of_all`).
observation_patterns <- function(x, vg, weights) {
  by_group <- order(as.integer(vg))
  out_of_fit <- is.na(x) | weights == 0
  samples <- lapply(seq_len(nrow(x)), function(j) by_group[!out_of_fit[j, by_group]])
  # the draws need each sample's group alone (see observation_model())
  list(index = seq_len(nrow(x)), samples = samples, missing = rowSums(out_of_fit),
       by_group = by_group, group_of_all = as.integer(vg)[by_group])
}

# The weighted bases of every feature (see above): `basis`, a list of p
# features x samples matrices (the orthonormal columns), `estimate` and
# `standard`, lists of q lists of p vectors (the estimates' and the
# standardised contrasts' coefficients on them), `se_unit` (features x q), `lev` (1 - h, 0 where a
# sample is out of the fit), `constant_free`, and `full`, the features on
# which the design has full column rank. With `whiten` (the blocks' lower
# triangular whitening, samples x samples; every sample in every
# feature's fit) each weighted column is whitened by it too.
observation_bases <- function(Fw, X, C, whiten = NULL) {
  tw <- if (!is.null(whiten)) t(whiten)
  m <- nrow(Fw)
  q <- ncol(C)
  qr <- rowwise_qr(Fw, X, tw)
  A <- rowwise_estimates(qr, C)
  se <- vapply(A, function(a) sqrt(Reduce(`+`, lapply(a, function(v) v^2))), numeric(m))
  se <- matrix(se, m, q)
  st <- rowwise_standardised(A, se, ncol(X))
  full <- qr$full & is.finite(rowSums(se)) & st$full
  lev <- 1 - Reduce(`+`, lapply(qr$Q, function(v) v^2))
  lev[Fw == 0] <- 0
  # whether a constant (f_j before weighting) lies in the span, and the
  # contrasts ignore it
  Fc <- if (is.null(tw)) Fw else Fw %*% tw
  one <- lapply(qr$Q, function(v) rowSums(v * Fc))
  rest <- Fc - Reduce(`+`, Map(`*`, one, qr$Q))
  in_span <- rowSums(rest^2) <= 1e-20 * rowSums(Fc^2)
  size <- sqrt(Reduce(`+`, lapply(one, function(v) v^2)))
  ignore <- Reduce(`&`, lapply(seq_len(q), function(b) {
    abs(Reduce(`+`, Map(`*`, A[[b]], one))) <= 1e-10 * se[, b] * size
  }))
  list(basis = qr$Q, estimate = A, standard = st$M, se_unit = se, lev = lev,
       constant_free = in_span & ignore, full = full)
}

# Every feature's weighted design diag(f_j) X (times `tw`, the transposed
# whitening, for blocks) orthonormalised by Gram-Schmidt across features at
# once, a column at a time and twice over: Q[[c]] the c-th basis vector of
# each feature (features x samples), R its triangular factor (R[, k + p (c
# - 1)] is R_kc) after the columns' norms D; `full`, the features whose
# design keeps every column (a column of unit norm keeping less than 1e-7
# of it is dependent).
rowwise_qr <- function(Fw, X, tw) {
  m <- nrow(Fw)
  p <- ncol(X)
  Q <- vector("list", p)
  R <- matrix(0, m, p * p)
  D <- matrix(0, m, p)
  full <- rep(TRUE, m)
  for (c in seq_len(p)) {
    v <- Fw * rep(X[, c], each = m)
    if (!is.null(tw)) v <- v %*% tw
    D[, c] <- sqrt(rowSums(v^2))
    v <- v / D[, c]
    for (pass in 1:2) {
      for (k in seq_len(c - 1L)) {
        r <- rowSums(Q[[k]] * v)
        R[, k + p * (c - 1L)] <- R[, k + p * (c - 1L)] + r
        v <- v - r * Q[[k]]
      }
    }
    norm <- sqrt(rowSums(v^2))
    dep <- !is.finite(norm) | norm <= 1e-7 | !is.finite(D[, c]) | D[, c] == 0
    full <- full & !dep
    norm[dep] <- 1
    R[, c + p * (c - 1L)] <- norm
    v <- v / norm
    v[dep, ] <- 0
    Q[[c]] <- v
  }
  list(Q = Q, R = R, D = D, full = full)
}

# A R = (C / D)': each contrast's estimate in the basis' coordinates, per
# feature (a list per contrast of one vector per basis column).
rowwise_estimates <- function(qr, C) {
  p <- nrow(C)
  R <- qr$R
  D <- qr$D
  lapply(seq_len(ncol(C)), function(b) {
    a <- vector("list", p)
    for (c in seq_len(p)) {
      s <- C[c, b] / D[, c]
      for (k in seq_len(c - 1L)) s <- s - a[[k]] * R[, k + p * (c - 1L)]
      a[[c]] <- s / R[, c + p * (c - 1L)]
    }
    a
  })
}

# The standardised contrasts L^-1 (A / se), L L' the contrasts'
# correlation (its Cholesky factor per feature); `full` where L keeps
# every contrast.
rowwise_standardised <- function(A, se, p) {
  q <- length(A)
  An <- lapply(seq_len(q), function(b) lapply(A[[b]], function(v) v / se[, b]))
  dot <- function(s, t) Reduce(`+`, Map(`*`, An[[s]], An[[t]]))
  L <- matrix(list(), q, q)
  M <- vector("list", q)
  for (s in seq_len(q)) {
    d <- dot(s, s)
    for (t in seq_len(s - 1L)) d <- d - L[[s, t]]^2
    L[[s, s]] <- sqrt(pmax(d, 0))
    for (r in seq_len(q)[-seq_len(s)]) {
      e <- dot(r, s)
      for (t in seq_len(s - 1L)) e <- e - L[[r, t]] * L[[s, t]]
      L[[r, s]] <- e / L[[s, s]]
    }
    M[[s]] <- lapply(seq_len(p), function(c) {
      v <- An[[s]][[c]]
      for (t in seq_len(s - 1L)) v <- v - L[[s, t]] * M[[t]][[c]]
      v / L[[s, s]]
    })
  }
  list(M = M, full = Reduce(`&`, lapply(seq_len(q), function(s) L[[s, s]] > 1e-7)))
}

# fit_features() for weights by observation (a features x samples matrix).
# With `block`, the features with every sample in their fit are whitened
# by the blocks' correlation as well (W D_j^1/2, see block_whitening());
# the others are fitted alone, with their own samples' whitening.
fit_observations <- function(fp, lambda, pool_rows) {
  x <- fp$x
  X <- fp$X
  C <- fp$C
  vg <- fp$vg
  weights <- fp$weights
  block <- fp$block
  m <- nrow(x)
  n <- ncol(x)
  q <- ncol(C)
  p <- ncol(X)
  G <- nlevels(vg)
  s <- fp$pats$by_group
  gi <- as.integer(vg)[s]
  Fw <- sqrt(weights[, s, drop = FALSE]) * rep(1 / sqrt(lambda[gi]), each = m)
  Fw[is.na(x[, s, drop = FALSE])] <- 0
  Xs <- X[s, , drop = FALSE]
  whiten <- if (!is.null(block)) block_whitening(block, s)
  b <- observation_bases(Fw, Xs, C, whiten)
  b$cell <- design_cells(Xs)
  df <- rowSums(Fw > 0) - p
  # the blocks' whitening is that of all samples: features with fewer are
  # fitted alone
  rows <- which(b$full & (is.null(block) | df == n - p))
  out <- list(reason = rep(NA_character_, m), df = rep(NA_real_, m), rss = rep(NA_real_, m),
              standardised = matrix(NA_real_, m, q), est = matrix(NA_real_, m, q),
              se_unit = matrix(NA_real_, m, q), group_ss = matrix(0, m, G),
              group_df = matrix(0, m, G), flat = logical(m))
  member <- outer(gi, seq_len(G), `==`) + 0
  out$group_df[rows, ] <- b$lev[rows, , drop = FALSE] %*% member
  take <- if (is.null(pool_rows)) logical(length(rows)) else pool_rows[rows] & df[rows] >= 1
  if (length(rows)) {
    out <- fit_rows_by_observation(out, fp, rows, b, Fw, df, take, whiten, !is.null(pool_rows))
  }
  # the rest one at a time, with their weights as the samples'
  for (j in setdiff(seq_len(m), rows)) {
    xj <- x[j, , drop = FALSE]
    xj[weights[j, ] == 0] <- NA
    pj <- feature_patterns(xj, vg)
    one <- fit_features(fit_problem(xj, fp$u[j], X, C, vg, pj, 1L, block, weights[j, ]), lambda)
    for (v in c("reason", "df", "rss", "flat")) out[[v]][j] <- one[[v]]
    for (v in c("standardised", "est", "se_unit", "group_ss", "group_df")) out[[v]][j, ] <- one[[v]]
    # tested against the others' null: it is not drawn
  }
  out
}

# The native fit of the features `rows`, each by its own basis (a pattern
# with per-row bases): their results into `out`, their residuals for the
# pools (`take`) and, with `model`, the null's model (see lm_draw()): each
# row's basis on its samples in the fit, and its standardised contrasts.
# The per-row bases and weights of fit_observations(), built once there.
fit_rows_by_observation <- function(out, fp, rows, b, Fw, df, take, whiten, model) {
  x <- fp$x
  u <- fp$u
  s <- fp$pats$by_group
  gi <- as.integer(fp$vg)[s]
  G <- nlevels(fp$vg)
  n <- ncol(x)
  p <- ncol(fp$X)
  q <- ncol(fp$C)
  threads <- fp$threads
  # per row: n x p (basis), q x p (contrasts), column-major
  basis <- as.vector(aperm(array(unlist(lapply(b$basis, function(v) v[rows, , drop = FALSE])),
                                 c(length(rows), n, p)), c(2L, 3L, 1L)))
  coef_array <- function(K) {
    as.vector(aperm(array(unlist(lapply(K, function(a) lapply(a, `[`, rows))),
                          c(length(rows), p, q)), c(3L, 2L, 1L)))
  }
  standard <- coef_array(b$standard)
  f <- native_lm_fit(x, u, rows,
             list(samples = s, sw = as.vector(t(Fw[rows, , drop = FALSE])), basis = basis,
                  standard = standard, estimate = coef_array(b$estimate), group = gi,
                  groups = G, lev = as.vector(t(b$lev[rows, , drop = FALSE])), rank = p,
                  constant_free = b$constant_free[rows], per_row = TRUE, rows = length(rows),
                  whiten = whiten),
             take, as.integer(threads))
  ok <- !f$infinite
  rough <- ok & imprecise_rows(x, u, rows, s, b$cell, f$rss, df[rows], f$flat,
                               apply(Fw[rows, , drop = FALSE], 1L, max))
  out$reason[rows[rough]] <- spread_reason
  ok <- ok & !rough
  fitted <- rows[ok]
  out$df[fitted] <- df[fitted]
  out$rss[fitted] <- f$rss[ok]
  out$standardised[fitted, ] <- f$standard[ok, ]
  out$est[fitted, ] <- f$estimate[ok, ]
  out$flat[fitted] <- f$flat[ok]
  out$se_unit[fitted, ] <- b$se_unit[fitted, ]
  out$group_ss[fitted, ] <- f$group_ss[ok, ]
  out$reason[rows[f$infinite]] <- "an infinite value"
  no_df <- fitted[df[fitted] < 1]
  out$df[no_df] <- NA_real_
  out$reason[no_df] <- no_df_reason
  if (any(take)) {
    keep <- ok[take]
    out$res <- list(list(rows = rows[take][keep], r = f$res[keep, , drop = FALSE], group = gi))
  }
  if (model) {
    out$row_model <- list(rows = fitted, basis = basis, standard = standard, n = n, p = p,
                          q = q, at = match(fitted, rows), present = Fw[fitted, , drop = FALSE] > 0)
  }
  out
}

# The inverse Cholesky factor of the blocks' correlation matrix on the
# samples `s` (in that order): lower triangular W with W V W' = I. With
# the samples' weight factors `f` (sqrt(w)), the whitening of
# D^-1/2 V D^-1/2 (D = diag(w)): W D^1/2, still lower triangular.
block_whitening <- function(blk, s, f = NULL) {
  b <- as.integer(blk$block)[s]
  V <- outer(b, b, `==`) * blk$correlation
  diag(V) <- 1
  W <- backsolve(chol(V), diag(length(s)), transpose = TRUE)
  if (!is.null(f)) W <- W * rep(f, each = length(s))
  W
}

no_df_reason <- "no residual degrees of freedom on the values present"

spread_reason <- "spread within groups below the rounding of its values"
