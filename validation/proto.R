# Plain-R model of the moderated resampled null, vectorised over features
# and replicates. One function covers every setting of the kernel's knobs:
#   pools  "shared" (residuals / (sp sqrt((n_c-1)/n_c)), one pool) or
#          "class"  (residuals of class c / (s_cj sqrt((n_c-1)/n_c)), one pool per class)
#          "normal" standard normal draws instead of residuals (a parametric reference)
#   scale  "mod"    fixed sqrt(v_cj), the moderated variance of the statistic
#          "raw"    fixed s_cj (class SD) ; "sp" fixed pooled SD
#          "post"   per replicate sd_cj^2 = a_cj / rchisq(df_c), a_cj = d0 s0^2 + ss_cj
#          "postc"  as "post" but from per-class priors whatever the statistic's
#   priors "class"  squeezeVar per class ; "pooled" squeezeVar(sp^2, n - k) ;
#          "none"   no moderation (d0 = 0): the package's plain statistic
#   stat   "welch"  per-class moderated variances ; "pooled" one moderated variance
# The priors are estimated once from the observed data and held fixed.

class_moments <- function(x, gi, k) {
  m <- vapply(seq_len(k), function(c) rowMeans(x[, gi == c, drop = FALSE]), numeric(nrow(x)))
  m <- matrix(m, nrow = nrow(x))
  ss <- vapply(seq_len(k), function(c) rowSums((x[, gi == c, drop = FALSE] - m[, c])^2),
               numeric(nrow(x)))
  list(m = m, ss = matrix(ss, nrow = nrow(x)))
}

squeeze <- function(s2, df) {
  sv <- limma::squeezeVar(s2, df)
  c(d0 = unname(sv$df.prior[1]), s02 = unname(sv$var.prior[1]))
}

# Prior per class (k columns): d0_c and s0_c^2. "pooled" repeats one prior.
fit_priors <- function(ss, n, priors) {
  k <- length(n)
  if (priors == "none") return(list(d0 = rep(0, k), s02 = rep(1, k)))
  if (priors == "class") {
    pr <- vapply(seq_len(k), function(c) squeeze(ss[, c] / (n[c] - 1), n[c] - 1), numeric(2))
    return(list(d0 = pr["d0", ], s02 = pr["s02", ]))
  }
  pr <- squeeze(rowSums(ss) / (sum(n) - k), sum(n) - k)
  list(d0 = rep(pr[["d0"]], k), s02 = rep(pr[["s02"]], k))
}

# Moderated variance: (d0 s0^2 + ss) / (d0 + df); an infinite d0 gives s0^2.
moderate_var <- function(ss, df, d0, s02) {
  if (!is.finite(d0)) return(rep(s02, length(ss)))
  (d0 * s02 + ss) / (d0 + df)
}

# Statistic from class means m, sums of squares ss (rows x k), sizes n.
# Two classes: signed t (first minus second); more: F.
proto_stat <- function(m, ss, n, pr, stat) {
  k <- length(n)
  if (stat == "welch") {
    v <- vapply(seq_len(k), function(c) moderate_var(ss[, c], n[c] - 1, pr$d0[c], pr$s02[c]),
                numeric(nrow(m)))
    v <- matrix(v, nrow = nrow(m))
    if (k == 2L) return((m[, 1] - m[, 2]) / sqrt(v[, 1] / n[1] + v[, 2] / n[2]))
    w <- sweep(1 / v, 2, n, `*`)
    mw <- rowSums(w * m) / rowSums(w)
    return(rowSums(w * (m - mw)^2) / (k - 1))
  }
  v <- moderate_var(rowSums(ss), sum(n) - k, pr$d0[1], pr$s02[1])
  if (k == 2L) return((m[, 1] - m[, 2]) / sqrt(v * (1 / n[1] + 1 / n[2])))
  mbar <- drop(m %*% n) / sum(n)
  rowSums(sweep((m - mbar)^2, 2, n, `*`)) / (k - 1) / v
}

# The resampled test. Returns p-values (NA where the feature cannot be
# analysed), the observed statistic and the priors.
proto_test <- function(x, g, pools = "class", scale = "post", priors = "class",
                       stat = "welch", nsim = NULL, target_m = 3e5) {
  if (stat == "pooled" && priors == "class") stop("the pooled statistic takes one (pooled) prior")
  g <- factor(g)
  gi <- as.integer(g)
  k <- nlevels(g)
  n <- tabulate(gi, k)
  ok <- rowSums(!is.finite(x)) == 0L
  x <- x[ok, , drop = FALSE]
  mo <- class_moments(x, gi, k)
  pr <- fit_priors(mo$ss, n, priors)
  prc <- if (scale == "postc") fit_priors(mo$ss, n, "class") else pr
  obs <- proto_stat(mo$m, mo$ss, n, pr, stat)

  sc <- sqrt(sweep(mo$ss, 2, n - 1, `/`))                      # class SDs
  sp <- sqrt(rowSums(mo$ss) / (sum(n) - k))
  use <- if (pools == "class") rowSums(sc > 0) == k else sp > 0
  corr <- sqrt((n - 1) / n)
  res <- x[use, , drop = FALSE] - mo$m[use, gi, drop = FALSE]
  rows <- sum(use)
  pool <- lapply(seq_len(k), function(c) {
    div <- if (pools == "class") sc[use, c] else sp[use]
    as.double(res[, gi == c, drop = FALSE] / (div * corr[c]))
  })
  if (pools == "shared") pool <- rep(list(unlist(pool)), k)

  # Fixed null scales, rows x k
  fixed <- switch(scale,
    mod = if (stat == "welch") {
      vapply(seq_len(k), function(c) sqrt(moderate_var(mo$ss[use, c], n[c] - 1, pr$d0[c], pr$s02[c])),
             numeric(rows))
    } else {
      matrix(sqrt(moderate_var(rowSums(mo$ss[use, , drop = FALSE]), sum(n) - k, pr$d0[1], pr$s02[1])),
             rows, k)
    },
    raw = sc[use, , drop = FALSE],
    sp = matrix(sp[use], rows, k),
    post = NULL, postc = NULL)
  if (!is.null(fixed)) fixed <- matrix(fixed, nrow = rows)

  if (is.null(nsim)) nsim <- max(20L, ceiling(target_m / rows))
  R <- rows * nsim
  msim <- matrix(0, R, k)
  sssim <- matrix(0, R, k)
  # posterior draws: per class (Welch) or one per feature (pooled statistic)
  if (scale == "post" && stat == "pooled") {
    a <- if (is.finite(pr$d0[1])) pr$d0[1] * pr$s02[1] + rowSums(mo$ss[use, , drop = FALSE]) else NULL
    df <- pr$d0[1] + sum(n) - k
    shared_sd <- if (is.null(a)) rep(sqrt(pr$s02[1]), R) else sqrt(rep(a, nsim) / rchisq(R, df))
  }
  for (c in seq_len(k)) {
    z <- if (pools == "normal") matrix(stats::rnorm(R * n[c]), R, n[c]) else
      matrix(pool[[c]][sample.int(length(pool[[c]]), R * n[c], replace = TRUE)], R, n[c])
    s <- if (!is.null(fixed)) {
      rep(fixed[, c], nsim)
    } else if (stat == "pooled" && scale == "post") {
      shared_sd
    } else if (!is.finite(prc$d0[c])) {
      rep(sqrt(prc$s02[c]), R)
    } else {
      sqrt(rep(prc$d0[c] * prc$s02[c] + mo$ss[use, c], nsim) / rchisq(R, prc$d0[c] + n[c] - 1))
    }
    z <- z * s
    msim[, c] <- rowMeans(z)
    sssim[, c] <- rowSums((z - msim[, c])^2)
  }
  null <- proto_stat(msim, sssim, n, pr, stat)
  ext <- if (k == 2L) abs else identity
  null <- sort(ext(null[!is.na(null)]))
  M <- length(null)
  p <- (1 + M - findInterval(ext(obs), null, left.open = TRUE)) / (1 + M)
  out <- rep(NA_real_, length(ok))
  out[ok] <- p
  list(p = out, priors = pr, M = M)
}
