# Per-feature calibration with heavy-tailed and normal errors at 6 vs 6
# (20,000 features, variances from a scaled inverse chi-square on 4 df,
# means N(8, 1.5^2)): the residual null with its variance groups and with
# one, the permutation null (Freedman-Lane, one variance group) and limma.
# Prints the shares of null p-values below 1e-2, 1e-3 and 1e-4 over the
# nominal ones, and the counts below 1e-4.
#
#   R_LIBS=<library with quillbrook> Rscript validation/heavy_permutation.R [sets] [cores]
suppressPackageStartupMessages({library(quillbrook); library(limma)})
one <- function(i, k, law) {
  set.seed(i)
  m <- 20000; n <- 2 * k
  sd <- 0.5 * sqrt(4 / rchisq(m, 4))
  e <- switch(law, t3 = matrix(rt(m * n, 3), m) / sqrt(3), normal = matrix(rnorm(m * n), m))
  x <- rnorm(m, 8, 1.5) + e * sd
  d <- data.frame(g = rep(c("a", "b"), each = k))
  p <- list(
    residual = resample_lm(x, ~ g, data = d, progress = FALSE)$p.value,
    residual1 = resample_lm(x, ~ g, data = d, var_group = FALSE, progress = FALSE)$p.value,
    permutation = resample_lm(x, ~ g, data = d, null = "permutation", nsim = 200, progress = FALSE)$p.value,
    limma = eBayes(lmFit(x, model.matrix(~ g, d)))$p.value[, 2])
  sapply(p, function(v) c(sum(v < 1e-2), sum(v < 1e-3), sum(v < 1e-4)))
}
args <- commandArgs(TRUE)
sets <- if (length(args)) as.integer(args[[1]]) else 16L
cores <- if (length(args) > 1L) as.integer(args[[2]]) else 4L
for (law in c("t3", "normal")) for (k in c(6L)) {
  r <- parallel::mclapply(seq_len(sets), one, k = k, law = law, mc.cores = cores)
  tot <- Reduce(`+`, r); n <- sets * 20000
  cat(law, k, "vs", k, "(ratio to nominal at 1e-2, 1e-3, 1e-4; counts at 1e-4)\n")
  print(round(sweep(tot, 1, n * c(1e-2, 1e-3, 1e-4), "/"), 2)); print(tot[3, ])
}
