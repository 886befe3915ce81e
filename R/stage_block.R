# Correlated samples: technical replicates (or repeated measures) nested
# in blocks such as subjects. Within a block the errors of a feature share
# one correlation rho, common to all features and blocks; between blocks
# they are independent. The model is fitted by generalised least squares as
# the ordinary fit after one whitening of the samples: with V the blocks'
# correlation matrix on a feature's samples present, values and design are
# multiplied by the inverse of V's Cholesky factor, after which the errors
# are independent and the engine (its fit, prior and null) is unchanged.
# rho, unless given, is limma's duplicateCorrelation() consensus: each
# feature's REML estimate, averaged on the atanh scale with trimming.

# The block structure the fit needs: list(block, correlation) with the
# record's description, the correlation estimated from `x` unless given.
lm_block <- function(block, correlation, x, X, weights = NULL, call = parent.frame()) {
  if (is.null(block)) return(NULL)
  est <- NULL
  if (is.null(correlation)) {
    # weighted, the samples' values and design rows times sqrt(w) have
    # the blocks' correlation matrix as their covariance
    est <- if (is.null(weights)) block_correlation(x, X, block)
           else if (is.matrix(weights)) observation_correlation(x, X, block, weights)
           else {
             f <- weight_factors(weights, ncol(x))
             block_correlation(x * rep(f, each = nrow(x)), X * f, block)
           }
    if (is.na(est$consensus)) {
      abort(c("The correlation within blocks cannot be estimated from {.arg x}.",
              x = "No feature has enough values in enough blocks, beyond the design's coefficients.",
              i = "Give {.arg correlation} to fix it."), class = "block", call = call)
    }
    correlation <- est$consensus
  }
  list(block = factor(block), correlation = correlation, label = attr(block, "label") %||% "block",
       blocks = nlevels(block), estimated = !is.null(est), features = est$features)
}

# ---- the consensus correlation ----

# Each feature's REML estimate of the correlation within blocks, as
# statmod's mixedModel2Fit() (called by limma's duplicateCorrelation())
# fits it, and their consensus: the trimmed mean of atanh(rho), back-
# transformed. On a feature's finite values, with Q2 a basis of the
# design's residual space and Q2'ZZ'Q2 = U D U' (Z the block indicators),
# the coordinates u = U'Q2'y are independent with variances
# tau^2 (1 + rho (d_k - 1)); tau^2 profiled out, the REML log-likelihood is
# -0.5 [(n - r) log sum_k u_k^2 / w_k + sum_k log w_k], w_k = 1 + rho (d_k - 1).
# It is evaluated on a grid for all features at once (one matrix product)
# and each maximum refined by golden sections. As limma, features need more
# than r + 2 values in more than one block and fewer blocks than values
# less one, and rho is held within [1 / (1 - k) + 0.01, 0.99] for blocks
# of at most k samples.
block_correlation <- function(x, X, block, trim = 0.15) {
  n <- ncol(x)
  k <- max(tabulate(as.integer(block)))
  lo <- 1 / (1 - k) + 0.01
  hi <- 0.99
  fin <- x
  if (any(is.infinite(x))) fin[is.infinite(fin)] <- NA
  pats <- feature_patterns(fin, factor(rep(1L, n)))
  rho <- rep(NA_real_, nrow(x))
  by_pattern <- split(seq_len(nrow(x)), factor(pats$index, levels = seq_along(pats$samples)))
  for (p in seq_along(pats$samples)) {
    rows <- by_pattern[[p]]
    s <- sort(pats$samples[[p]])
    if (!length(rows) || length(s) == 0L) next
    A <- factor(block[s])
    nb <- nlevels(A)
    if (!(length(s) > ncol(X) + 2L && nb > 1L && nb < length(s) - 1L)) next
    q <- qr(X[s, , drop = FALSE])
    r <- q$rank
    mq <- length(s) - r
    Q2 <- qr.Q(q, complete = TRUE)[, -seq_len(r), drop = FALSE]
    Z <- outer(as.integer(A), seq_len(nb), `==`) + 0
    sv <- svd(crossprod(Q2, Z), nu = mq, nv = 0L)
    d <- numeric(mq)
    d[seq_along(sv$d)] <- sv$d^2
    d <- d[seq_len(mq)]
    # equal d_k leave rho unidentified (limma gives NA there too)
    if (!(sum(abs(d) > 1e-15) > 1L && stats::var(d) > 1e-15)) next
    B <- Q2 %*% sv$u
    for (start in seq(1L, length(rows), by = 65536L)) {
      at <- rows[start:min(length(rows), start + 65535L)]
      y <- x[at, s, drop = FALSE]
      # rows on a power-of-two scale, so no square overflows
      top <- abs(y[, 1L])
      for (j in seq_len(ncol(y))[-1L]) top <- pmax(top, abs(y[, j]))
      top <- 2^floor(log2(ifelse(top > 0, top, 1)))
      u2 <- ((y / top) %*% B)^2
      rho[at] <- reml_rho(u2, d, lo, hi)
    }
  }
  use <- !is.na(rho)
  arho <- atanh(rho)
  list(consensus = if (any(use)) tanh(mean(arho, trim = trim, na.rm = TRUE)) else NA_real_,
       atanh = arho, features = sum(use))
}

# The consensus correlation with weights by observation: each feature's
# REML estimate on its values and design rows times sqrt(w_j), which have
# the blocks' correlation matrix as their covariance, so the estimate is
# block_correlation()'s with a design per feature (limma's
# duplicateCorrelation() with weights). Features with every sample, and a
# design of full rank on them, share the profile's form and are maximised
# together; the others are left out.
observation_correlation <- function(x, X, block, weights, trim = 0.15) {
  n <- ncol(x)
  k <- max(tabulate(as.integer(block)))
  lo <- 1 / (1 - k) + 0.01
  hi <- 0.99
  nb <- nlevels(factor(block))
  f <- sqrt(weights)
  rows <- which(rowSums(is.finite(x) & f > 0) == n)
  rho <- rep(NA_real_, nrow(x))
  r <- qr(X)$rank
  mq <- n - r
  if (length(rows) && n > ncol(X) + 2L && nb > 1L && nb < n - 1L) {
    Z <- outer(as.integer(factor(block)), seq_len(nb), `==`) + 0
    d <- matrix(NA_real_, length(rows), mq)
    u2 <- matrix(NA_real_, length(rows), mq)
    for (i in seq_along(rows)) {
      j <- rows[i]
      q <- qr(X * f[j, ])
      if (q$rank < r) next
      Q2 <- qr.Q(q, complete = TRUE)[, -seq_len(r), drop = FALSE]
      sv <- svd(crossprod(Q2, Z), nu = mq, nv = 0L)
      dj <- numeric(mq)
      dj[seq_along(sv$d)] <- sv$d^2
      dj <- dj[seq_len(mq)]
      if (!(sum(abs(dj) > 1e-15) > 1L && stats::var(dj) > 1e-15)) next
      y <- x[j, ] * f[j, ]
      # on a power-of-two scale, so no square overflows
      top <- max(abs(y))
      y <- y / 2^floor(log2(if (top > 0) top else 1))
      d[i, ] <- dj
      u2[i, ] <- as.vector(crossprod(Q2 %*% sv$u, y))^2
    }
    ok <- !is.na(d[, 1L])
    if (any(ok)) rho[rows[ok]] <- reml_rho(u2[ok, , drop = FALSE], d[ok, , drop = FALSE], lo, hi)
  }
  use <- !is.na(rho)
  arho <- atanh(rho)
  list(consensus = if (any(use)) tanh(mean(arho, trim = trim, na.rm = TRUE)) else NA_real_,
       atanh = arho, features = sum(use))
}

# The maximiser over [lo, hi] of each row's profile REML log-likelihood
# (see block_correlation()), from the squared coordinates `u2` (features x
# mq) and the eigenvalues `d`; NA for a row fitted exactly.
reml_rho <- function(u2, d, lo, hi, points = 65L) {
  # `d` a matrix: each row's own eigenvalues (weights by observation)
  each <- is.matrix(d)
  mq <- if (each) ncol(d) else length(d)
  loglik <- function(r) {
    w <- if (each) 1 + r * (d - 1) else 1 + outer(r, d - 1)
    -0.5 * (mq * log(rowSums(u2 / w)) + rowSums(log(w)))
  }
  grid <- seq(lo, hi, length.out = points)
  L <- if (each) {
    vapply(grid, function(r) loglik(rep(r, nrow(u2))), numeric(nrow(u2)))
  } else {
    W <- 1 + outer(d - 1, grid)
    -0.5 * (mq * log(u2 %*% (1 / W)) + rep(colSums(log(W)), each = nrow(u2)))
  }
  L <- matrix(L, nrow(u2))
  best <- max.col(L, ties.method = "first")
  a <- grid[pmax(best - 1L, 1L)]
  b <- grid[pmin(best + 1L, points)]
  # golden sections within each row's bracket
  g <- (sqrt(5) - 1) / 2
  c1 <- b - g * (b - a)
  c2 <- a + g * (b - a)
  f1 <- loglik(c1)
  f2 <- loglik(c2)
  for (i in 1:60) {
    # keep [a, c2] where c1 is higher, else [c1, b]; one new point per row
    left <- f1 >= f2
    b_new <- ifelse(left, c2, b)
    a_new <- ifelse(left, a, c1)
    c1_new <- ifelse(left, b_new - g * (b_new - a_new), c2)
    c2_new <- ifelse(left, c1, a_new + g * (b_new - a_new))
    fresh <- loglik(ifelse(left, c1_new, c2_new))
    f1_new <- ifelse(left, fresh, f2)
    f2 <- ifelse(left, f1, fresh)
    f1 <- f1_new
    a <- a_new
    b <- b_new
    c1 <- c1_new
    c2 <- c2_new
  }
  out <- (a + b) / 2
  out[!is.finite(rowSums(u2)) | rowSums(u2) <= 0] <- NA_real_
  out
}
