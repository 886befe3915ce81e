# Family-wise error of the rotation null's step-down maxT beside Holm on
# limma's p-values and multtest::mt.maxT(B = 1000), on simulated nulls
# whose features are correlated: a factor model, x_i = s_i (L_i' F + e_i),
# 3 factors with loadings N(0, 0.6^2) or N(0, 1.2^2) (their share of a
# feature's variance about a half or four fifths), feature SDs s_i from a scaled inverse
# chi-square on 4 df, normal errors, no group effect. The rotation null
# is the plain-R reference of the native routine (rotation_null_reference()),
# moderated with the prior fitted to the data, p.fwer by fwer_p_values().
# Beside it, the null discoveries: each data set's observed BH 5% count
# against its rotation replicates' counts (median, 95th percentile, and
# how often the observed count passes that 95th percentile), and the
# dependence-aware FDP estimate (on null data a list's true FDP is 1).
# Then power, on a fifth as many sets with 5% of the features shifted by
# 3-6 SDs: true discoveries at FWER 5% beside mt.maxT, Holm and
# Bonferroni on limma, and the FDP estimate against the BH list's true FDP.
#
#   R_LIBS=<library with quillbrook> Rscript validation/rotation_fwer.R [sets] [rotations] [cores]

args <- commandArgs(TRUE)
sets <- if (length(args)) as.integer(args[[1]]) else 200L
nsim <- if (length(args) > 1L) as.integer(args[[2]]) else 1000L
cores <- if (length(args) > 2L) as.integer(args[[3]]) else 12L
suppressPackageStartupMessages({
  library(quillbrook)
  library(limma)
  library(multtest)
})
ns <- asNamespace("quillbrook")
features <- 2000L
factors <- 3L

# One data set: `k` samples a group, factor loadings of SD `loading`;
# `frac` of the features shifted in the second group by 3-6 of their SDs.
sim_factor <- function(k, loading, frac = 0) {
  n <- 2L * k
  g <- rep(0:1, each = k)
  L <- matrix(rnorm(features * factors, 0, loading), features)
  s <- sqrt(4 / rchisq(features, 4))
  x <- s * (L %*% matrix(rnorm(factors * n), factors) + matrix(rnorm(features * n), features))
  truth <- rep(FALSE, features)
  if (frac > 0) {
    hit <- sample.int(features, round(frac * features))
    truth[hit] <- TRUE
    x[hit, g == 1] <- x[hit, g == 1] + runif(length(hit), 3, 6) * sample(c(-1, 1), length(hit), TRUE) * s[hit]
  }
  list(x = x, g = g, truth = truth)
}

# Each method's adjusted p-values, and the rotation's BH list and null
# discoveries.
analyse <- function(x, g, seed) {
  n <- length(g)
  X <- cbind(1, g)
  # rotation, moderated
  co <- ns$rotation_coordinates(x, X, c(0, 1))
  prior <- ns$rotation_prior(co)
  ref <- ns$tail_reference("t", n - 2 + min(prior$df, 1e6))
  # the observed p-values first (one rotation run), then the thresholds
  # they give for the replicates' BH counts (a second run, same seed)
  set.seed(seed + 1e6)
  r0 <- ns$rotation_null_reference(co, prior, nsim)
  p <- (r0$counts + 1) / (r0$m + 1)
  c_k <- ns$bh_thresholds(r0$extremeness, p, ref = ref)
  bh <- p.adjust(p, "BH") <= 0.05
  observed <- sum(bh)
  set.seed(seed + 1e6)
  r <- ns$rotation_null_reference(co, prior, nsim, thresholds = c_k,
                                  at = if (observed > 0) c_k[observed] else Inf)
  eb <- eBayes(lmFit(x, X))
  # multtest's step-down maxT on Welch t, label permutations
  utils::capture.output(mt <- mt.maxT(x, g, test = "t", B = 1000))
  list(adjusted = cbind(
         rotation = ns$fwer_p_values(r$maxt, nsim, r$order, r$maxima, r$extremeness, ref, p_values = p)$p,
         holm = p.adjust(eb$p.value[, 2], "holm"), maxT = mt$adjp[order(mt$index)],
         bonferroni = p.adjust(eb$p.value[, 2], "bonferroni")),
       bh = bh, summary = ns$null_discovery_summary(r$bh, observed, r$at_count),
       limma_bh = sum(p.adjust(eb$p.value[, 2], "BH") <= 0.05))
}

null_set <- function(k, loading, seed) {
  set.seed(seed)
  d <- sim_factor(k, loading)
  a <- analyse(d$x, d$g, seed)
  s <- a$summary
  c(apply(a$adjusted[, c("rotation", "holm", "maxT")], 2L, min) <= 0.05,
    bh_observed = s$observed, bh_median = s$median, bh_q95 = s$q95,
    above_q95 = s$observed > s$q95, fdp = s$fdp[["estimate"]],
    fdp_mean = s$fdp[["mean"]], fdp_upper = s$fdp[["upper"]], limma_bh = a$limma_bh)
}

power_set <- function(k, loading, seed) {
  set.seed(seed)
  d <- sim_factor(k, loading, frac = 0.05)
  a <- analyse(d$x, d$g, seed)
  call <- a$adjusted <= 0.05
  s <- a$summary
  c(true = colSums(call & d$truth), any_false = colSums(call & !d$truth) > 0,
    bh = s$observed, fdp_true = if (s$observed) mean(!d$truth[a$bh]) else 0,
    fdp_median = s$fdp[["estimate"]], fdp_mean = s$fdp[["mean"]],
    fdp_lower = s$fdp[["lower"]], fdp_upper = s$fdp[["upper"]])
}

run_rows <- function(fun, n_sets, summarise) {
  rows <- list()
  for (loading in c(0.6, 1.2)) for (k in c(4L, 6L)) {
    t0 <- proc.time()[[3]]
    out <- do.call(rbind, parallel::mclapply(seq_len(n_sets), function(i) {
      fun(k, loading, 1000L * k + round(1e5 * loading) + i)
    }, mc.cores = cores))
    rows[[length(rows) + 1L]] <- cbind(
      data.frame(loading = loading, design = sprintf("%d vs %d", k, k), sets = n_sets),
      summarise(out), seconds = round(proc.time()[[3]] - t0))
  }
  do.call(rbind, rows)
}

nulls <- run_rows(null_set, sets, function(out) {
  hit <- out[, "bh_observed"] > 0
  data.frame(`rotation p.fwer` = mean(out[, "rotation"]), `Holm (limma)` = mean(out[, "holm"]),
             `mt.maxT B=1000` = mean(out[, "maxT"]), `2 SE` = 2 * sqrt(0.05 * 0.95 / sets),
             `sets BH > 0` = mean(hit), `BH count (mean)` = mean(out[, "bh_observed"]),
             `limma BH > 0` = mean(out[, "limma_bh"] > 0),
             `null q95 (mean)` = mean(out[, "bh_q95"]), `obs > q95` = mean(out[, "above_q95"]),
             `FDP median` = mean(out[hit, "fdp"]), `FDP mean` = mean(out[hit, "fdp_mean"]),
             `FDP upper` = mean(out[hit, "fdp_upper"]), check.names = FALSE)
})
print(nulls, digits = 3, row.names = FALSE)

# power: 5% of the features shifted, fewer sets
power_sets <- max(1L, sets %/% 5L)
power <- run_rows(power_set, power_sets, function(out) {
  with_bh <- out[, "bh"] > 0
  data.frame(`true: rotation` = mean(out[, "true.rotation"]), `Holm` = mean(out[, "true.holm"]),
             `mt.maxT` = mean(out[, "true.maxT"]), `Bonferroni` = mean(out[, "true.bonferroni"]),
             `any false: rotation` = mean(out[, "any_false.rotation"]),
             `Holm ` = mean(out[, "any_false.holm"]), `mt.maxT ` = mean(out[, "any_false.maxT"]),
             `BH list` = mean(out[, "bh"]), `true FDP` = mean(out[with_bh, "fdp_true"]),
             `FDP median` = mean(out[with_bh, "fdp_median"]), `FDP mean` = mean(out[with_bh, "fdp_mean"]),
             `true FDP in 90% range` = mean(out[with_bh, "fdp_true"] >= out[with_bh, "fdp_lower"] &
                                              out[with_bh, "fdp_true"] <= out[with_bh, "fdp_upper"]),
             check.names = FALSE)
})
print(power, digits = 3, row.names = FALSE)
