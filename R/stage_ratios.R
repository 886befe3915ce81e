# ---- variance groups ----

# The variance ratios of the groups, by the marginal likelihood of the
# model the moderation assumes: feature j's residual sum of squares in
# group g is lambda_g sigma_j^2 chisq(d_jg), and sigma_j^2 is scaled
# inverse chi-squared (d0, s0^2) across features. With sigma_j^2
# integrated out, the likelihood is maximised over the log-ratios (their
# mean fixed at 0), log d0 and log s0^2. A feature's variance cancels from
# its groups' comparison, and the prior pools it across features, so the
# ratios are far less noisy at two or three samples a group than those of
# priors fitted to each group on its own. The features' residuals come
# from the fit with the current ratios; where the weights change the fit
# the ratios are refitted until they settle. `first` is the fit with equal
# weights. With one group, 1.
estimate_ratios <- function(fp, first) {
  X <- fp$X
  vg <- fp$vg
  pats <- fp$pats
  block <- fp$block
  weights <- fp$weights
  G <- nlevels(vg)
  lambda <- rep(1, G)
  if (G == 1L) return(lambda)
  f <- first
  # whitened, the patterns' designs are no longer rows of the full one:
  # the shortcut below holds for complete data alone
  sf <- weight_factors(weights, nrow(X))
  inert_X <- if (is.matrix(weights)) NULL
             else if (is.null(block)) X * sf
             else if (length(pats$samples) == 1L) block_whitening(block, seq_len(nrow(X)), sf) %*% X
  for (iter in 1:20) {
    if (iter > 1L) {
      f <- fit_features(fp, lambda)
    }
    # data units: the fit's sums of squares are whitened and divided by u^2
    new <- ratio_likelihood(f$group_ss, f$group_df, start = lambda, row_scale = fp$u^2,
                            col_scale = lambda, use = !is.na(f$df))
    if (is.null(new)) return(NULL)
    # where the groups' weights cannot change the fit (a design that fits
    # each group's own mean, say), the first ratios are final
    done <- max(abs(log(new / lambda))) < 1e-5 ||
      (iter == 1L && !is.null(inert_X) && weights_inert(inert_X, vg, new))
    lambda <- new
    if (done) break
  }
  lambda
}

# The maximum of that likelihood for the sums of squares `ss` and their
# degrees of freedom `d` (features x groups), as ratios with geometric mean
# 1; NULL when a group has no feature with residual variation. Features
# with a group that has degrees of freedom but no spread (constant values
# within a group) carry no information on its ratio and are left out.
ratio_likelihood <- function(ss, d, start = rep(1, ncol(ss)), row_scale = rep(1, nrow(ss)),
                             col_scale = rep(1, ncol(ss)), use = NULL) {
  G <- ncol(ss)
  # the rows that inform the ratios, scaled, with their total df and the
  # distinct totals, natively in one pass
  kept <- native_ratio_prep(ss, d, as.double(row_scale), as.double(col_scale), use)
  if (any(colSums(kept$ss) <= 0)) return(NULL)
  # on the scale of a typical variance, so that s0^2 starts near 1
  kept$ss <- kept$ss / native_median(kept$mean_square)
  obj <- ratio_objective(kept, G)
  l0 <- log(start) - mean(log(start))
  s0 <- log(native_median(as.vector(kept$ss %*% exp(-l0)) / kept$dsum))
  # d0 is held below 1e4: beyond it the prior is a point for the ratios'
  # purpose, and the gamma functions' difference loses its precision
  lower <- c(rep(-30, G - 1L), log(1e-3), s0 - 30)
  upper <- c(rep(30, G - 1L), log(1e4), s0 + 30)
  fit <- stats::optim(c(l0[-G], log(4), s0), obj$loglik, obj$derivs, method = "L-BFGS-B",
                      lower = lower, upper = upper, control = list(fnscale = -1))
  par <- newton_polish(fit$par, obj, lower, upper)
  exp(obj$unpack(par)$l)
}

# The marginal log-likelihood of ratio_likelihood()'s model and its
# derivatives, in the parameters (the first G - 1 log-ratios, the last
# being minus their sum, log d0, log s0^2), over the rows `kept` of
# nt_ratio_prep (ss scaled to a typical variance of about 1).
# Long: the likelihood and its derivatives, computed together.
ratio_objective <- function(kept, G) {
  ss <- kept$ss
  dsum <- kept$dsum
  n <- nrow(ss)
  dcol <- colSums(kept$d)
  # the gamma functions once per distinct total df: features share a few
  ud <- kept$ud
  count <- kept$count
  unpack <- function(par) {
    l <- c(par[seq_len(G - 1L)], -sum(par[seq_len(G - 1L)]))
    list(l = l, d0 = exp(par[G]), s0 = exp(par[G + 1L]))
  }
  J <- rbind(cbind(rbind(diag(G - 1L), -1), 0, 0), cbind(matrix(0, 2L, G - 1L), diag(2L)))
  # the sums over features, natively in one pass; optim() asks for the
  # value and the gradient at the same point, so the last pass is kept
  last <- NULL
  sums <- function(p) {
    key <- c(p$l, p$d0, p$s0)
    if (is.null(last) || !identical(last$key, key)) {
      last <<- list(key = key, s = native_ratio_sums(ss, dsum, exp(-p$l), p$d0 * p$s0, p$d0))
    }
    last$s
  }
  loglik <- function(par) {
    p <- unpack(par)
    s <- sums(p)
    -sum(dcol * p$l) / 2 + n * p$d0 / 2 * log(p$d0 * p$s0) +
      sum(count * lgamma((p$d0 + ud) / 2)) - n * lgamma(p$d0 / 2) - s$wlogq / 2
  }
  # the gradient and, with `hessian`, the second derivatives, in (l, log
  # d0, log s0^2) and then through J in the parameters
  derivs <- function(par, hessian = FALSE) {
    p <- unpack(par)
    s <- sums(p)
    d0 <- p$d0
    e <- exp(-p$l)
    cc <- d0 * p$s0
    t5 <- -cc * s$w / 2
    gl <- -dcol / 2 + s$ss_w * e / 2
    ga <- d0 / 2 * (n * (log(cc) + 1) + sum(count * digamma((d0 + ud) / 2)) -
                      n * digamma(d0 / 2) - s$logq) + t5
    gb <- n * d0 / 2 + t5
    grad <- as.vector(crossprod(J, c(gl, ga, gb)))
    if (!hessian) return(grad)
    Aw2 <- s$ss_w2 * e
    sw2 <- s$w2_s
    H <- matrix(0, G + 2L, G + 2L)
    H[1:G, 1:G] <- s$ss_ss_w2 * outer(e, e) / 2 - diag(gl + dcol / 2, G)
    H[G + 1L, 1:G] <- H[1:G, G + 1L] <- d0 / 2 * s$ss_inv_q * e - cc / 2 * Aw2
    H[G + 2L, 1:G] <- H[1:G, G + 2L] <- -cc / 2 * Aw2
    H[G + 1L, G + 1L] <- ga - t5 + d0 / 2 * n +
      d0^2 / 4 * (sum(count * trigamma((d0 + ud) / 2)) - n * trigamma(d0 / 2)) -
      d0 * cc * s$inv_q - cc / 2 * sw2
    H[G + 1L, G + 2L] <- H[G + 2L, G + 1L] <- d0 / 2 * n - d0 / 2 * cc * s$inv_q - cc / 2 * sw2
    H[G + 2L, G + 2L] <- -cc / 2 * sw2
    list(grad = grad, hess = crossprod(J, H %*% J))
  }
  list(loglik = loglik, derivs = derivs, unpack = unpack)
}

# Newton's steps from optim()'s answer to the maximum's last bits, so that
# the ratios do not depend on the data's unit or the groups' order; a
# parameter stays where a bound holds it.
newton_polish <- function(par, obj, lower, upper) {
  value <- obj$loglik(par)
  for (iter in 1:20) {
    dv <- obj$derivs(par, hessian = TRUE)
    free <- !((par <= lower + 1e-8 & dv$grad < 0) | (par >= upper - 1e-8 & dv$grad > 0))
    neg <- -dv$hess[free, free, drop = FALSE]
    # chol()'s factor, NULL where it would fail: no handler here, as one
    # would also catch a time limit that R checks meanwhile
    ch <- native_chol(neg)
    if (is.null(ch)) break
    step <- backsolve(ch, forwardsolve(t(ch), dv$grad[free]))
    try_par <- par
    try_par[free] <- pmin(pmax(par[free] + step, lower[free]), upper[free])
    try_value <- obj$loglik(try_par)
    # far from the maximum a step must not lose ground; near it the value
    # is flat to within its rounding and the step's size decides
    if (!is.finite(try_value) || (max(abs(step)) > 1e-4 && try_value < value)) break
    par <- try_par
    value <- try_value
    if (max(abs(step)) < 1e-12) break
  }
  par
}

# Whether weighting the groups by `lambda` leaves every pattern's fitted
# values (its hat matrix) as they are unweighted. That holds for the whole
# design exactly when the weights map its column space onto itself, and
# then for every subset of its rows too, so the full design decides.
weights_inert <- function(X, vg, lambda) {
  w <- 1 / lambda[as.integer(vg)]
  X <- sweep(X, 2L, column_norms(X), "/")
  q1 <- qr(X)
  qw <- qr(X * sqrt(w))
  if (q1$rank != qw$rank) return(FALSE)
  h1 <- tcrossprod(qr.Q(q1)[, seq_len(q1$rank), drop = FALSE])
  # the weighted fit's hat matrix on the unweighted scale
  Qw <- qr.Q(qw)[, seq_len(qw$rank), drop = FALSE]
  hw <- (Qw / sqrt(w)) %*% t(Qw * sqrt(w))
  max(abs(h1 - hw)) <= 1e-10
}
