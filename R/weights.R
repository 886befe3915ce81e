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

# What the tests of groups analyse, from the data `d` of as_feature_data():
# the values (voom()'s with counts; values of weight 0 missing), the
# checked weights and the block structure (see group_block()), and `d`
# with the values analysed, for the record.
group_inputs <- function(d, g, weights, block, correlation, run, moderate, pairs,
                         call = parent.frame()) {
  a <- analysed_data(d, cell_means(g), weights, call = call)
  x <- a$d$x
  w <- group_weights(a$weights, x, run, moderate, pairs, call = call)
  if (!is.null(w)) x <- drop_zero_weights(x, w)
  list(d = a$d, x = x, weights = w,
       block = group_block(block, correlation, a$d, x, g, run, moderate, pairs, weights = w,
                           call = call))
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
fit_observations <- function(x, u, X, C, vg, lambda, pats, pool_rows, threads, weights,
                             block = NULL) {
  m <- nrow(x)
  n <- ncol(x)
  q <- ncol(C)
  p <- ncol(X)
  G <- nlevels(vg)
  s <- pats$by_group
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
    out <- fit_rows_by_observation(out, x, u, rows, b, Fw, df, s, gi, G, n, p, q, take,
                                   threads, whiten, !is.null(pool_rows))
  }
  # the rest one at a time, with their weights as the samples'
  for (j in setdiff(seq_len(m), rows)) {
    xj <- x[j, , drop = FALSE]
    xj[weights[j, ] == 0] <- NA
    pj <- feature_patterns(xj, vg)
    one <- fit_features(xj, u[j], X, C, vg, lambda, pj, weights = weights[j, ], block = block)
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
fit_rows_by_observation <- function(out, x, u, rows, b, Fw, df, s, gi, G, n, p, q, take,
                                    threads, whiten, model) {
  # per row: n x p (basis), q x p (contrasts), column-major
  basis <- as.vector(aperm(array(unlist(lapply(b$basis, function(v) v[rows, , drop = FALSE])),
                                 c(length(rows), n, p)), c(2L, 3L, 1L)))
  coef_array <- function(K) {
    as.vector(aperm(array(unlist(lapply(K, function(a) lapply(a, `[`, rows))),
                          c(length(rows), p, q)), c(3L, 2L, 1L)))
  }
  standard <- coef_array(b$standard)
  f <- .Call(nt_lm_fit, x, u, rows,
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

# The null's model of the rows `used` (ascending, a subset of the fitted
# rows) from a fit by observation weights: as lm_draw() builds it from
# patterns, with every row its own pattern.
observation_model <- function(rm, used, df, group, G, statistic) {
  k <- rm$at[match(used, rm$rows)]
  n <- rm$n
  p <- rm$p
  q <- rm$q
  present <- rm$present[match(used, rm$rows), , drop = FALSE]
  # each row's n x p block, its samples out of the fit dropped
  block <- rep((k - 1L) * n * p, each = n * p) + seq_len(n * p)
  keep <- t(present)[rep(seq_len(n), p) + rep(n * (seq_along(k) - 1L), each = n * p)]
  member <- outer(group, seq_len(G), `==`) + 0
  list(counts = matrix(as.integer(t(present %*% member)), nrow = G),
       rank = rep(as.integer(p), length(used)), basis = rm$basis[block[keep]],
       contrast = rm$standard[rep((k - 1L) * q * p, each = q * p) + seq_len(q * p)],
       df = as.double(df[used]), q = as.integer(q), statistic = as.integer(statistic))
}
