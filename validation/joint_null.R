# A null that draws each feature's variance and values jointly from the
# data, beside the default and limma, under heavy-tailed and skewed errors
# (nulls: variances from a scaled inverse chi-square on 4 df, no effect;
# power: 5% of the features shifted 3-6 SD). Two prototypes in plain R,
# both pooled over the features and enumerated exactly (no draws):
#
#  - "joint, values": a feature's values less the nuisance fit (intercept,
#    batch), permuted within batches, refitted: a whole vector of the
#    data's errors, so an outlier comes with the variance it inflates;
#  - "joint, residuals": the same with the feature's residuals (free of
#    any effect) scaled to the d + 1 dimensions they are spread over;
#  - "joint, own split out": "joint, values" without the relabellings
#    that give back the data's own split (+-), which carry a feature's
#    effect whole into the null;
#  - "residual splits": the residuals refitted to each split projected
#    into the residual space (so free of any effect, and exact under
#    normal errors on d - 1 df), mapped to d df by tail probability.
#
# Both moderate with the data's fitted prior (limma::squeezeVar), as the
# observed statistic does. With a group 3x noisier the values are first
# divided by the groups' SD (a geometric mean of the features' group
# variances), standing in for the package's variance groups.
#
#   R_LIBS=<library with quillbrook> Rscript validation/joint_null.R [reps] [features] [cores]

args <- commandArgs(TRUE)
reps <- if (length(args)) as.integer(args[[1]]) else 100L
features <- if (length(args) > 1L) as.integer(args[[2]]) else 5000L
cores <- if (length(args) > 2L) as.integer(args[[3]]) else 8L
suppressPackageStartupMessages(library(quillbrook))

file <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
here <- if (length(file)) dirname(normalizePath(file)) else "validation"
source(file.path(here, "null_sets.R"))

# Every distinct relabelling of the groups (within batches), as unit
# contrast vectors orthogonal to the nuisance basis N.
relabelled <- function(g, strata, N) {
  parts <- lapply(split(seq_along(g), strata), function(i) {
    nb <- sum(g[i] == "b")
    lapply(utils::combn(length(i), nb, simplify = FALSE), function(j) i[j])
  })
  sets <- expand.grid(lapply(parts, seq_along))
  Q <- apply(sets, 1L, function(r) {
    l <- numeric(length(g))
    for (s in seq_along(parts)) l[parts[[s]][[r[[s]]]]] <- 1
    l <- l - N %*% crossprod(N, l)
    l / sqrt(sum(l^2))
  })
  Q
}

# Two-sided pooled p-values of |t| against the null values |t0|.
pooled_p <- function(t, t0) {
  t0 <- sort(abs(as.double(t0)))
  (length(t0) - findInterval(abs(t) * (1 - 1e-12), t0)) / length(t0)
}

joint <- function(x, X, g, strata, whiten, own_out = FALSE) {
  w <- rep(1, nrow(X))
  if (whiten) {
    lv <- vapply(levels(g), function(l) {
      y <- x[, g == l, drop = FALSE]
      exp(mean(log(rowSums((y - rowMeans(y))^2) / (ncol(y) - 1))))
    }, 0)
    w <- 1 / sqrt(lv[as.integer(g)])
    x <- x * rep(w, each = nrow(x))
    X <- X * w
  }
  Q <- qr.Q(qr(X))
  p <- ncol(X)
  d <- nrow(X) - p
  N <- Q[, -p, drop = FALSE]
  q <- Q[, p]
  e <- x - x %*% N %*% t(N)
  b <- drop(e %*% q)
  res <- e - outer(b, q)
  rss <- rowSums(res^2)
  sq <- limma::squeezeVar(rss / d, d)
  d0 <- min(sq$df.prior, 1e6)
  base <- d0 * sq$var.prior
  t_obs <- b / sqrt((base + rss) / (d0 + d))
  stat <- if (!whiten) {
    Qp <- relabelled(g, strata, N)
    if (own_out) Qp <- Qp[, abs(drop(crossprod(q, Qp))) < 1 - 1e-8, drop = FALSE]
    function(v) {
      a <- v %*% Qp
      a / sqrt((base + rowSums(v^2) - a^2) / (d0 + d))
    }
  } else {
    # the whitened nuisance is not kept by a relabelling: 400 random
    # permutations, each refitted
    perms <- replicate(400L, {
      o <- seq_along(g)
      for (i in split(seq_along(g), strata)) o[i] <- i[sample.int(length(i))]
      o
    })
    function(v) {
      vapply(seq_len(ncol(perms)), function(k) {
        y <- v[, perms[, k], drop = FALSE]
        f <- y %*% Q
        r2 <- pmax(rowSums(y^2) - rowSums(f^2), 0)
        f[, p] / sqrt((base + r2) / (d0 + d))
      }, numeric(nrow(v)))
    }
  }
  split_p <- if (!whiten) {
    U <- relabelled(g, strata, N)
    U <- U - outer(q, drop(crossprod(q, U)))
    U <- U[, sqrt(colSums(U^2)) > 1e-8, drop = FALSE]
    U <- U / rep(sqrt(colSums(U^2)), each = nrow(U))
    a <- res %*% U
    t1 <- abs(a) / sqrt(pmax(base + rss - a^2, 0) / (d0 + d - 1))
    pooled_p(t_obs, stats::qt(stats::pt(t1, d0 + d - 1, lower.tail = FALSE), d0 + d, lower.tail = FALSE))
  } else rep(NA_real_, length(t_obs))
  list(values = pooled_p(t_obs, stat(e)), t_obs = t_obs, e = e, stat = stat, splits = split_p,
       residuals = pooled_p(t_obs, stat(res * sqrt((d + 1) / d))), d0 = d0)
}

one_set <- function(row, r) {
  set.seed(7000L + 1000L * row$id + r)
  s <- sim_set(row$k, row$law, row$noisy, row$batch, row$frac)
  f <- if (s$batch) ~ batch + g else ~ g
  X <- stats::model.matrix(f, s$d)
  res <- resample_lm(s$x, f, data = s$d, progress = FALSE)
  lim <- limma::eBayes(limma::lmFit(s$x, X))$p.value[, ncol(X)]
  strata <- if (s$batch) s$d$batch else rep(1L, nrow(s$d))
  j <- joint(s$x, X, s$d$g, strata, row$noisy > 1)
  own <- if (row$noisy > 1) j$values else with(joint(s$x, X, s$d$g, strata, FALSE, TRUE), pooled_p(t_obs, stat(e)))
  score <- function(p) {
    if (anyNA(p)) return(c(p3 = NA, p4 = NA, td = NA, fdp = NA))
    disc <- stats::p.adjust(p, "BH") <= 0.05
    c(p3 = mean(p < 1e-3), p4 = mean(p < 1e-4), td = sum(disc & s$truth),
      fdp = if (any(disc)) mean(!s$truth[disc]) else 0)
  }
  c(qb = score(res$p.value), limma = score(lim), jv = score(j$values), jr = score(j$residuals), jo = score(own), js = score(j$splits),
    d0 = j$d0)
}

rows <- rbind(
  expand.grid(law = names(laws), design = c("3 vs 3", "6 vs 6", "batch, 6 vs 6"), noisy = 1,
              frac = 0, stringsAsFactors = FALSE),
  data.frame(law = "normal", design = c("3 vs 3", "6 vs 6"), noisy = 3, frac = 0),
  expand.grid(law = c("normal", "t(3)"), design = c("3 vs 3", "6 vs 6"), noisy = 1, frac = 0.05,
              stringsAsFactors = FALSE))
rows$id <- seq_len(nrow(rows))
rows$k <- ifelse(rows$design == "3 vs 3", 3L, 6L)
rows$batch <- grepl("batch", rows$design)

started <- Sys.time()
out <- lapply(seq_len(nrow(rows)), function(i) {
  row <- rows[i, ]
  sets <- parallel::mclapply(seq_len(reps), function(r) one_set(row, r), mc.cores = cores,
                             mc.preschedule = FALSE)
  bad <- vapply(sets, inherits, TRUE, "try-error")
  if (any(bad)) stop(sets[[which(bad)[1]]])
  message(sprintf("row %d of %d done (%.0f s)", i, nrow(rows),
                  difftime(Sys.time(), started, units = "secs")))
  colMeans(do.call(rbind, sets))
})
tab <- cbind(rows, do.call(rbind, out))

ratio <- function(v, nominal) sprintf("%.2f", v / nominal)
null <- tab$frac == 0
what <- ifelse(tab$noisy > 1, "group b 3x noisier", "")
calib <- data.frame(
  errors = tab$law[null], design = paste0(tab$design[null], ifelse(nzchar(what[null]), ", ", ""), what[null]),
  `p<1e-3: default` = ratio(tab$qb.p3[null], 1e-3), `joint, values` = ratio(tab$jv.p3[null], 1e-3),
  `joint, residuals` = ratio(tab$jr.p3[null], 1e-3), `own split out` = ratio(tab$jo.p3[null], 1e-3), `residual splits` = ratio(tab$js.p3[null], 1e-3), limma = ratio(tab$limma.p3[null], 1e-3),
  `p<1e-4: default` = ratio(tab$qb.p4[null], 1e-4), `joint, values ` = ratio(tab$jv.p4[null], 1e-4),
  `joint, residuals ` = ratio(tab$jr.p4[null], 1e-4), `own split out ` = ratio(tab$jo.p4[null], 1e-4), `residual splits ` = ratio(tab$js.p4[null], 1e-4), `limma ` = ratio(tab$limma.p4[null], 1e-4),
  check.names = FALSE)
cell <- function(td, fdp) sprintf("%.1f (%.3f)", td, fdp)
power <- data.frame(
  errors = tab$law[!null], design = tab$design[!null],
  default = cell(tab$qb.td[!null], tab$qb.fdp[!null]),
  `joint, values` = cell(tab$jv.td[!null], tab$jv.fdp[!null]),
  `joint, residuals` = cell(tab$jr.td[!null], tab$jr.fdp[!null]),
  `own split out` = cell(tab$jo.td[!null], tab$jo.fdp[!null]),
  `residual splits` = cell(tab$js.td[!null], tab$js.fdp[!null]),
  limma = cell(tab$limma.td[!null], tab$limma.fdp[!null]), check.names = FALSE)
minutes <- as.double(difftime(Sys.time(), started, units = "mins"))
cat(sprintf("Run of %s: R %s, limma %s, quillbrook %s, %d data sets a row of %d features, %.1f minutes.\n\n",
            format(Sys.Date()), getRversion(), packageVersion("limma"), packageVersion("quillbrook"),
            reps, features, minutes))
writeLines(knitr::kable(calib, row.names = FALSE, align = "llrrrrrrrrrrrr"))
cat("\nTrue discoveries (FDP) at BH 5%, 5% of the features shifted 3-6 SD:\n\n")
writeLines(knitr::kable(power, row.names = FALSE, align = "llrrrrrr"))
