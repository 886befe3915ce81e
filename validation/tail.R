# P-values past the resampling floor (tail = "fit"): how close they come to
# exact ones, whether p-values stay continuous, and whether calibration and
# family-wise control hold. Prints four tables (see validation/README.md,
# "P-values past the floor").
#
#   Rscript validation/tail.R [data sets, default 3] [workers for the long run, default 12]
#                             [real null splits, default 100]
#
# 1. Normal errors (limma's moderated t p-value is exact there, given the
#    prior): 20,000 x 12 (6 vs 6), variances from a scaled inverse
#    chi-squared prior on 4 df, 200 planted effects of 3 to 9 SDs;
#    resample_lm(~ g, var_group = FALSE, trend = FALSE) with the default
#    nsim against limma's eBayes() p-values: the ratio of the two by how far
#    past the floor limma's p-value lies.
# 2. t(3) errors (heavy tails, where no p-value is exact): 2,000 x 12 with
#    planted effects, the default run against a run of 1e9 null statistics
#    (parallel streams), on the features the long run counts at least 10
#    null statistics beyond.
# 3. Continuity: features with different statistics that share a p-value,
#    with tail = "fit" and "none", on golub, chiaretti and data set 1 of (1).
# 4. Real null splits of golub's 27 ALL samples (6 vs 6): the share of
#    p-values below 0.05, 0.01, 0.001 with tail = "fit" and "none" from the
#    same seed, and the share of splits with a Bonferroni rejection at 0.05;
#    the same on simulated nulls (5,000 x 12, normal errors), where the
#    samples are exchangeable.
suppressPackageStartupMessages({
  library(quillbrook)
  library(limma)
})
args <- commandArgs(TRUE)
sets <- if (length(args) >= 1L) as.integer(args[[1]]) else 3L
workers <- if (length(args) >= 2L) as.integer(args[[2]]) else 12L
splits <- if (length(args) >= 3L) as.integer(args[[3]]) else 100L

g <- factor(rep(c("a", "b"), each = 6))
design <- model.matrix(~ g)
simulate <- function(rows, seed, errors = rnorm, planted = 200L) {
  set.seed(seed)
  s <- sqrt(4 * 0.5 / rchisq(rows, 4))
  x <- matrix(errors(rows * 12), rows) * s + rnorm(rows, 8, 2)
  hit <- seq_len(planted)
  x[hit, 1:6] <- x[hit, 1:6] + s[hit] * seq(3, 9, length.out = planted)
  x
}
fit_lm <- function(x, ...) {
  resample_lm(x, ~ g, data = data.frame(g = g), var_group = FALSE, trend = FALSE,
              progress = FALSE, ...)
}

# ---- 1. accuracy on normal errors ----
bands <- c(1, 1e-9, 1e-12, 1e-15)
acc <- NULL
for (k in seq_len(sets)) {
  x <- simulate(20000L, k)
  set.seed(100 + k)
  res <- fit_lm(x)
  lp <- eBayes(lmFit(x, design))$p.value[, 2]
  floor <- 1 / (1 + attr(res, "resample")$n_null)
  past <- lp < floor
  ratio <- res$p.value / lp
  for (b in seq_len(length(bands) - 1L)) {
    upper <- min(floor, bands[b])
    in_band <- past & lp < upper & lp >= bands[b + 1L]
    if (!any(in_band)) next
    r <- ratio[in_band]
    acc <- rbind(acc, data.frame(set = k, limma_p = sprintf("%.0e-%.0e", bands[b + 1L], upper),
                                 features = sum(in_band), median_ratio = median(r),
                                 within_2 = mean(r > 0.5 & r < 2), within_10 = mean(r > 0.1 & r < 10)))
  }
}
cat("\n1. Tail p-value / limma's, normal errors, by limma's p-value past the floor\n")
print(aggregate(cbind(features, median_ratio, within_2, within_10) ~ limma_p, acc, mean),
      row.names = FALSE, digits = 3)

# ---- 2. heavy tails against a long run ----
x3 <- simulate(2000L, 50, errors = function(n) rt(n, 3) / sqrt(3), planted = 100L)
set.seed(51)
short <- fit_lm(x3)
long_nsim <- ceiling(1e9 / 2000)
future::plan(future::multisession, workers = workers)
set.seed(52)
long <- fit_lm(x3, nsim = long_nsim, tail = "none", parallel = TRUE, chunk_size = 5000)
future::plan(future::sequential)
m_long <- attr(long, "resample")$n_null
floor <- 1 / (1 + attr(short, "resample")$n_null)
counted <- long$p.value >= 11 / (1 + m_long)
past <- counted & long$p.value < floor
ratio <- short$p.value[past] / long$p.value[past]
decade <- cut(-log10(long$p.value[past] / floor), c(0, 0.5, 1, 1.5, 2, 3))
cat(sprintf("\n2. t(3) errors: tail p-value / a run of %.2g null statistics, by decades past the floor %.1e\n",
            m_long, floor))
print(data.frame(decades_past = levels(decade),
                 features = as.vector(table(decade)),
                 median_ratio = as.vector(tapply(ratio, decade, median)),
                 within_2 = as.vector(tapply(ratio > 0.5 & ratio < 2, decade, mean))),
      row.names = FALSE, digits = 3)
cat(sprintf("   tail: %d exceedances, scale %.3f, shape %.3f (p %.2g), fit p %.2g\n",
            attr(short, "resample")$tail$exceedances, attr(short, "resample")$tail$scale,
            attr(short, "resample")$tail$shape, attr(short, "resample")$tail$shape_p,
            attr(short, "resample")$tail$gof_p))

# ---- 3. continuity ----
shared <- function(res, stat) {
  p <- res$p.value
  ok <- !is.na(p)
  key <- paste(p[ok])
  s <- abs(res[[stat]])[ok]
  sum(tapply(s, key, function(v) length(unique(v)) > 1L))
}
cont <- NULL
for (tail in c("fit", "none")) {
  set.seed(61)
  a <- resample_welch(golub, golub_class, tail = tail, progress = FALSE)
  set.seed(62)
  b <- resample_oneway(chiaretti, chiaretti_class, tail = tail, progress = FALSE)
  set.seed(63)
  d <- resample_welch(simulate(20000L, 1), g, tail = tail, progress = FALSE)
  cont <- rbind(cont, data.frame(tail = tail, golub = shared(a, "t.moderated"),
                                 chiaretti = shared(b, "F.moderated"),
                                 sim_20000x12 = shared(d, "t.moderated")))
}
cat("\n3. p-values shared by features with different statistics (default nsim)\n")
print(cont, row.names = FALSE)

# ---- 4. real null splits ----
all_cols <- which(golub_class == levels(golub_class)[1])
cal <- NULL
for (s in seq_len(splits)) {
  set.seed(1000 + s)
  cols <- sample(all_cols, 12)
  y <- golub[, cols]
  for (tail in c("fit", "none")) {
    set.seed(2000 + s)
    r <- resample_welch(y, g, tail = tail, progress = FALSE)
    p <- r$p.value[!is.na(r$p.value)]
    cal <- rbind(cal, data.frame(method = paste0("quillbrook, tail = \"", tail, "\""), split = s,
                                 p05 = mean(p < 0.05), p01 = mean(p < 0.01), p001 = mean(p < 0.001),
                                 bonferroni = any(p < 0.05 / length(p))))
  }
  lp <- eBayes(lmFit(y, design))$p.value[, 2]
  cal <- rbind(cal, data.frame(method = "limma", split = s, p05 = mean(lp < 0.05),
                               p01 = mean(lp < 0.01), p001 = mean(lp < 0.001),
                               bonferroni = any(lp < 0.05 / length(lp))))
}
cat(sprintf("\n4. Real null splits of golub ALL, 6 vs 6, %d splits: share of p-values below, and of splits with a Bonferroni rejection\n",
            splits))
print(aggregate(cbind(p05, p01, p001, bonferroni) ~ method, cal, mean), row.names = FALSE,
      digits = 3)

sim <- NULL
for (s in seq_len(splits)) {
  y <- simulate(5000L, 3000 + s, planted = 0L)
  set.seed(4000 + s)
  r <- resample_welch(y, g, progress = FALSE)
  lp <- eBayes(lmFit(y, design))$p.value[, 2]
  sim <- rbind(sim, data.frame(method = c("quillbrook", "limma"), split = s,
                               bonferroni = c(any(r$p.value < 0.05 / nrow(y)), any(lp < 0.05 / nrow(y)))))
}
cat(sprintf("   simulated nulls, 5,000 x 12, %d data sets: share with a Bonferroni rejection\n", splits))
print(aggregate(bonferroni ~ method, sim, mean), row.names = FALSE, digits = 3)

