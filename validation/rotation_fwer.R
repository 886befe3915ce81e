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

one_set <- function(k, loading, seed) {
  set.seed(seed)
  n <- 2L * k
  g <- rep(0:1, each = k)
  L <- matrix(rnorm(features * factors, 0, loading), features)
  s <- sqrt(4 / rchisq(features, 4))
  x <- s * (L %*% matrix(rnorm(factors * n), factors) + matrix(rnorm(features * n), features))
  X <- cbind(1, g)
  # rotation, moderated
  co <- ns$rotation_coordinates(x, X, c(0, 1))
  prior <- ns$rotation_prior(co)
  t <- ns$rotation_statistic(co$z, co$size, 1L, prior)
  ref <- ns$tail_reference("t", n - 2 + min(prior$df, 1e6))
  # the observed p-values first (one rotation run), then the thresholds
  # they give for the replicates' BH counts (a second run, same seed)
  set.seed(seed + 1e6)
  r0 <- ns$rotation_null_reference(co, prior, nsim)
  p <- (r0$counts + 1) / (r0$m + 1)
  c_k <- ns$bh_thresholds(r0$extremeness, p, ref = ref)
  observed <- sum(p.adjust(p, "BH") <= 0.05)
  at <- if (observed > 0) c_k[observed] else Inf
  set.seed(seed + 1e6)
  r <- ns$rotation_null_reference(co, prior, nsim, thresholds = c_k, at = at)
  fwer <- ns$fwer_p_values(r$maxt, nsim, r$order, r$maxima, r$extremeness, ref, p_values = p)$p
  summary <- ns$null_discovery_summary(r$bh, observed, r$at_count)
  # limma, Holm
  eb <- eBayes(lmFit(x, X))
  holm <- p.adjust(eb$p.value[, 2], "holm")
  # multtest's step-down maxT on Welch t, label permutations
  utils::capture.output(mt <- mt.maxT(x, g, test = "t", B = 1000))
  c(rotation = min(fwer) <= 0.05, holm = min(holm) <= 0.05, maxT = min(mt$adjp) <= 0.05,
    bh_observed = observed, bh_median = summary$median, bh_q95 = summary$q95,
    above_q95 = observed > summary$q95, fdp = summary$fdp[["estimate"]],
    fdp_mean = summary$fdp[["mean"]], fdp_upper = summary$fdp[["upper"]],
    limma_bh = sum(p.adjust(eb$p.value[, 2], "BH") <= 0.05))
}

rows <- list()
for (loading in c(0.6, 1.2)) for (k in c(4L, 6L)) {
  t0 <- proc.time()[[3]]
  out <- do.call(rbind, parallel::mclapply(seq_len(sets), function(i) {
    one_set(k, loading, 1000L * k + round(1e5 * loading) + i)
  }, mc.cores = cores))
  fw <- colMeans(out[, c("rotation", "holm", "maxT")])
  hit <- out[, "bh_observed"] > 0
  rows[[length(rows) + 1L]] <- data.frame(
    loading = loading, design = sprintf("%d vs %d", k, k), sets = sets,
    `rotation p.fwer` = fw[["rotation"]], `Holm (limma)` = fw[["holm"]],
    `mt.maxT B=1000` = fw[["maxT"]], `2 SE` = 2 * sqrt(0.05 * 0.95 / sets),
    `sets BH > 0` = mean(hit), `BH count (mean)` = mean(out[, "bh_observed"]),
    `limma BH > 0` = mean(out[, "limma_bh"] > 0),
    `null q95 (mean)` = mean(out[, "bh_q95"]), `obs > q95` = mean(out[, "above_q95"]),
    `FDP median` = mean(out[hit, "fdp"]), `FDP mean` = mean(out[hit, "fdp_mean"]),
    `FDP upper` = mean(out[hit, "fdp_upper"]),
    seconds = round(proc.time()[[3]] - t0), check.names = FALSE)
}
table <- do.call(rbind, rows)
print(table, digits = 3, row.names = FALSE)
