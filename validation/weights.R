# Arrays of unequal quality: calibration, power and FDP of
# resample_lm(weights =) beside limma's lmFit(weights =), both with the
# weights limma's arrayWeights() estimates, and both without weights.
# From fixed seeds; prints the table of validation/README.md, section 20.
#
#   R_LIBS=<library with quillbrook> Rscript validation/weights.R [reps]
#
# Data: `n` real arrays of the golub ALL samples drawn at random and split
# into two groups (a null split: no true difference); `bad` of them, one
# in each group first, get added normal noise of SD `k` times the
# feature's SD over the ALL arrays (degraded arrays). For power, 5% of the
# features are shifted in group b by a uniform 1.5-3 times that SD,
# random sign. Rows over `reps` data sets (default 20); the offset row
# adds 1e4 to every value, the scale row multiplies by 1e-3, and the
# order row reverses the samples (with their weights and groups).

args <- commandArgs(TRUE)
reps <- if (length(args)) as.integer(args[[1]]) else 20L
suppressPackageStartupMessages({library(quillbrook); library(limma)})
data(golub, package = "quillbrook")
all_arrays <- golub[, golub_class == levels(golub_class)[1]]
sd_all <- apply(all_arrays, 1, sd)
m <- nrow(all_arrays)

make_data <- function(n, bad, k, planted = TRUE) {
  pick <- sample(ncol(all_arrays), n)
  x <- all_arrays[, pick]
  group <- rep(c("a", "b"), length.out = n)
  noisy <- c(1, 2, seq_len(n))[seq_len(bad)]
  x[, noisy] <- x[, noisy] + matrix(rnorm(m * bad), m) * k * sd_all
  truth <- logical(m)
  if (planted) {
    at <- sample(m, round(0.05 * m))
    truth[at] <- TRUE
    shift <- runif(length(at), 1.5, 3) * sd_all[at] * sample(c(-1, 1), length(at), TRUE)
    x[at, group == "b"] <- x[at, group == "b"] + shift
  }
  colnames(x) <- sprintf("a%02d", seq_len(n))
  list(x = x, samples = data.frame(group = group, row.names = colnames(x)), truth = truth)
}

one_set <- function(d, transform = identity, reverse = FALSE) {
  X <- model.matrix(~ group, d$samples)
  w <- arrayWeights(d$x, X)
  x <- transform(d$x)
  samples <- d$samples
  if (reverse) {
    o <- rev(seq_len(ncol(x)))
    x <- x[, o]
    samples <- samples[o, , drop = FALSE]
    w <- w[o]
  }
  names(w) <- colnames(x)
  X <- model.matrix(~ group, samples)
  out <- list()
  for (weighted in c(FALSE, TRUE)) {
    ww <- if (weighted) w
    q <- resample_lm(x, ~ group, data = samples, weights = ww, progress = FALSE)
    f <- eBayes(lmFit(x, X, weights = ww), trend = isTRUE(attr(q, "resample")$prior$trend))
    out[[paste(if (weighted) "weighted" else "unweighted", "quillbrook")]] <- q$p.value
    out[[paste(if (weighted) "weighted" else "unweighted", "limma")]] <- f$p.value[, 2]
  }
  list(p = out, wmin = min(w) / max(w))
}

summarise <- function(label, n, bad, k, transform = identity, reverse = FALSE, seed = 1) {
  set.seed(seed)
  rows <- NULL
  for (r in seq_len(reps)) {
    null <- one_set(make_data(n, bad, k, planted = FALSE), transform, reverse)
    d <- make_data(n, bad, k)
    pw <- one_set(d, transform, reverse)
    for (who in names(null$p)) {
      hit <- p.adjust(pw$p[[who]], "BH") <= 0.05
      rows <- rbind(rows, data.frame(who = who, p05 = mean(null$p[[who]] < 0.05, na.rm = TRUE),
                                     p01 = mean(null$p[[who]] < 0.01, na.rm = TRUE),
                                     true = sum(hit & d$truth, na.rm = TRUE),
                                     fdp = sum(hit & !d$truth, na.rm = TRUE) / max(1, sum(hit, na.rm = TRUE)),
                                     wmin = null$wmin))
    }
  }
  agg <- aggregate(cbind(p05, p01, true, fdp, wmin) ~ who, rows, mean)
  agg <- agg[match(unique(rows$who), agg$who), ]
  data.frame(data = label, method = agg$who,
             `p < 0.05` = sprintf("%.2f%%", 100 * agg$p05), `p < 0.01` = sprintf("%.2f%%", 100 * agg$p01),
             `true at BH 5%` = sprintf("%.1f", agg$true), FDP = sprintf("%.3f", agg$fdp),
             check.names = FALSE)
}

tab <- rbind(
  summarise("4 + 4, 2 arrays noise 2 SD", 8, 2, 2),
  summarise("6 + 6, 2 arrays noise 2 SD", 12, 2, 2),
  summarise("6 + 6, no degraded array", 12, 0, 0),
  summarise("6 + 6, 2 arrays noise 2 SD, + 1e4", 12, 2, 2, function(x) x + 1e4),
  summarise("6 + 6, 2 arrays noise 2 SD, x 1e-3", 12, 2, 2, function(x) x * 1e-3),
  summarise("6 + 6, 2 arrays noise 2 SD, samples reversed", 12, 2, 2, reverse = TRUE))
cat(sprintf("validation/weights.R, %d data sets a row, %s\n\n", reps, format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC")))
print(knitr::kable(tab, row.names = FALSE))
