# Calibration of the default call's null by sampler: the shares of
# p-values below 0.05, 1e-3 and 1e-4 on normal nulls (features of varying
# scale, variances from a scaled inverse chi-squared on 4 df), 3 vs 3 and
# 6 vs 6, for the lattice sampler (the default) and sample.int(), beside
# limma's lmFit() + eBayes() on the same data.
#
#   Rscript validation/sampler.R [sets, default 8] [features, default 1e5]
args <- commandArgs(TRUE)
sets <- if (length(args) >= 1L) as.integer(args[[1]]) else 8L
rows <- if (length(args) >= 2L) as.numeric(args[[2]]) else 1e5
suppressPackageStartupMessages({
  library(quillbrook)
  library(limma)
})
cuts <- c(0.05, 1e-3, 1e-4)
shares <- function(p) vapply(cuts, function(a) mean(p < a), 0)
cat(sprintf("quillbrook %s, limma %s, %d sets of %s features\n\n",
            utils::packageVersion("quillbrook"), utils::packageVersion("limma"), sets,
            format(rows, big.mark = ",")))
cat("| design | method | p < 0.05 | p < 1e-3 | p < 1e-4 |\n|---|---|---:|---:|---:|\n")
for (n in c(3L, 6L)) {
  g <- rep(c("a", "b"), each = n)
  p <- list(lattice = NULL, sample.int = NULL, limma = NULL)
  for (k in seq_len(sets)) {
    set.seed(1000 * n + k)
    x <- matrix(rnorm(rows * 2 * n), rows) * sqrt(2 / rchisq(rows, 4))
    for (s in c("lattice", "sample.int")) {
      p[[s]] <- c(p[[s]], resample_welch(x, g, sampler = s, progress = FALSE)$p.value)
    }
    fit <- eBayes(lmFit(x, stats::model.matrix(~ g)))
    p$limma <- c(p$limma, fit$p.value[, 2])
  }
  for (s in names(p)) {
    cat(sprintf("| %d vs %d | %s | %s |\n", n, n, s,
                paste(formatC(shares(p[[s]]), format = "e", digits = 2), collapse = " | ")))
  }
}
