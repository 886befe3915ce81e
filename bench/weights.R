# Weights and counts: the default resample_lm() call with weights by
# observation, and with counts = TRUE, beside limma on the same data and
# design, and beside the unweighted call. Wall seconds, medians of `reps`.
#
#   R_LIBS=<library with quillbrook and limma> Rscript bench/weights.R [reps]
#
# Data: 20,000 features x 12 samples (6 vs 6): normal values with weights
# uniform on 0.2-3 by observation; and negative-binomial counts (means
# log-normal, dispersion 0.05 + 1 / sqrt(mean), library sizes 4-20
# million) through voom(). The block row: the same weighted data with
# the samples in 6 subjects of 2, the correlation estimated (limma:
# duplicateCorrelation(), then lmFit(block =, correlation =)).

args <- commandArgs(TRUE)
reps <- if (length(args)) as.integer(args[[1]]) else 5L
suppressPackageStartupMessages({library(quillbrook); library(limma)})
set.seed(1)
m <- 20000
n <- 12
x <- matrix(rnorm(m * n), m, dimnames = list(NULL, sprintf("s%02d", 1:n)))
W <- matrix(runif(m * n, 0.2, 3), m)
samples <- data.frame(group = rep(c("a", "b"), each = n / 2),
                      subject = rep(sprintf("p%d", 1:6), each = 2), row.names = colnames(x))
X <- model.matrix(~ group, samples)
mu <- exp(rnorm(m, 3, 1.5))
lib <- exp(runif(n, log(4e6), log(2e7)))
means <- outer(mu / sum(mu), lib)
counts <- matrix(rnbinom(length(means), mu = means, size = 1 / (0.05 + 1 / sqrt(means))), m,
                 dimnames = dimnames(x))
counts <- counts[rowSums(counts) >= 10, ]

time <- function(f) {
  f()
  median(vapply(seq_len(reps), function(i) system.time(f())[["elapsed"]], 0))
}
rows <- list(
  c("weights by observation, 20,000 x 12",
    time(function() resample_lm(x, ~ group, data = samples, weights = W, progress = FALSE)),
    time(function() eBayes(lmFit(x, X, weights = W))),
    time(function() resample_lm(x, ~ group, data = samples, progress = FALSE))),
  c("weights by observation and block, 20,000 x 12",
    time(function() resample_lm(x, ~ group, data = samples, weights = W, block = "subject",
                                progress = FALSE)),
    time(function() {
      rho <- duplicateCorrelation(x, X, block = samples$subject, weights = W)$consensus.correlation
      eBayes(lmFit(x, X, weights = W, block = samples$subject, correlation = rho))
    }),
    NA),
  c(sprintf("counts = TRUE, %s x 12", format(nrow(counts), big.mark = ",")),
    time(function() resample_lm(counts, ~ group, data = samples, counts = TRUE, progress = FALSE)),
    time(function() eBayes(lmFit(voom(counts, X), X))),
    NA))
tab <- do.call(rbind, lapply(rows, function(r) {
  data.frame(workload = r[[1]], quillbrook = sprintf("%.2f s", as.numeric(r[[2]])),
             limma = sprintf("%.2f s", as.numeric(r[[3]])),
             `quillbrook / limma` = sprintf("%.2f", as.numeric(r[[2]]) / as.numeric(r[[3]])),
             `unweighted call` = if (is.na(r[[4]])) "" else sprintf("%.2f s", as.numeric(r[[4]])),
             check.names = FALSE)
}))
cat(sprintf("bench/weights.R, medians of %d, %s\n\n", reps,
            format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC")))
print(knitr::kable(tab, row.names = FALSE))
