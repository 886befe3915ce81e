# The default number of replicates once the tail fit makes the top of the
# list precise: time of a default-style call on 20,000 x 12 (6 vs 6, 200
# planted effects) at several null sizes M, and how many of its BH 5%
# decisions differ from a 2,000-replicate run's (M = 40 million) on the
# same data. Prints one row per M.
#
#   Rscript bench/tail.R [data sets, default 3]
suppressPackageStartupMessages(library(quillbrook))
args <- commandArgs(TRUE)
sets <- if (length(args)) as.integer(args[[1]]) else 3L
rows <- 20000L
g <- factor(rep(c("a", "b"), each = 6))
make <- function(seed) {
  set.seed(seed)
  s <- sqrt(4 * 0.5 / rchisq(rows, 4))
  x <- matrix(rnorm(rows * 12), rows) * s + rnorm(rows, 8, 2)
  hit <- seq_len(200)
  x[hit, 1:6] <- x[hit, 1:6] + s[hit] * sample(c(-1, 1), 200, TRUE) * runif(200, 2, 6)
  x
}
targets <- c(5e6, 2e6, 1e6, 5e5)
out <- NULL
for (k in seq_len(sets)) {
  x <- make(k)
  set.seed(100 + k)
  ref <- resample_welch(x, g, nsim = 2000, progress = FALSE)
  ref_bh <- ref$p.adjusted < 0.05
  for (m in targets) {
    nsim <- ceiling(m / rows)
    set.seed(200 + k)
    tm <- system.time(res <- resample_welch(x, g, nsim = nsim, progress = FALSE))[["elapsed"]]
    bh <- res$p.adjusted < 0.05
    out <- rbind(out, data.frame(set = k, M = m, nsim = nsim, seconds = tm,
                                 discoveries = sum(bh), reference = sum(ref_bh),
                                 differ = sum(bh != ref_bh),
                                 allowed = 2 + 0.02 * sum(ref_bh),
                                 tail_features = attr(res, "resample")$tail$features))
  }
}
print(out, row.names = FALSE, digits = 3)
agg <- aggregate(cbind(seconds, differ, allowed) ~ M + nsim, out, mean)
print(agg[order(-agg$M), ], row.names = FALSE, digits = 3)
