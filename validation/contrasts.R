# Several contrasts one at a time and the threshold test, beside limma:
# each contrast's moderated t and p-value against eBayes(), decide_tests()
# against decideTests(method = "separate"), and threshold = against treat().
# Prints one table (see validation/README.md, "Several contrasts and
# treat()").
#
#   Rscript validation/contrasts.R [data sets, default 5] [threshold, default 0.5]
#
# Data: 10,000 x 12 normal data, three groups of four (A, B, C), variances
# from a scaled inverse chi-squared prior on 4 df (s0 = 0.5); 1,000
# features with effects in B and another 1,000 in C, of 0.25 to 2 (both
# signs); and null data sets of the same size without effects, with
# normal, heavy-tailed and skewed errors. And
# chiaretti's three subtypes (real data). resample_lm(~ group, coef = 2:3,
# var_group = FALSE, trend = FALSE) with the default nsim; limma's lmFit()
# and eBayes() on the same design, treat(lfc = threshold) for the
# threshold.
#
# Columns: `t_diff` the largest |t.moderated - limma's t|; `p_err` the
# median |p - limma's p| in Monte Carlo standard errors sqrt(p / M) over the
# features limma puts above 100 / M, `p_err_99` its 99th percentile;
# `calls` limma's decideTests() calls at BH 5% and `differ` how many of ours
# differ; `treat` and `treat_differ` the same for treat() at the threshold;
# `below_05`, `below_01`, `below_001` the share of p-values below 0.05,
# 0.01 and 0.001 (limma's in brackets) and `treat_01` that of the threshold
# test's below 0.01, on the null data the calibration: normal errors, t on
# 3 df and centred exponential ones (the same variances).
suppressPackageStartupMessages({
  library(quillbrook)
  library(limma)
})
args <- commandArgs(TRUE)
sets <- if (length(args) >= 1L) as.integer(args[[1L]]) else 5L
tau <- if (length(args) >= 2L) as.numeric(args[[2L]]) else 0.5

# errors: normal, t on 3 df (heavy tails) or centred exponential (skewed),
# each of unit variance
errors <- list(normal = function(n) rnorm(n), t3 = function(n) rt(n, 3) / sqrt(3),
               skewed = function(n) rexp(n) - 1)

simulate <- function(seed, effects = TRUE, m = 10000, error = "normal") {
  set.seed(seed)
  group <- factor(rep(c("A", "B", "C"), each = 4))
  s <- 0.5 * sqrt(4 / rchisq(m, 4))
  x <- matrix(errors[[error]](m * 12), m) * s + 8
  if (effects) {
    size <- rep(c(0.25, 0.5, 1, 2), length.out = 1000) * sample(c(-1, 1), 1000, TRUE)
    x[1:1000, group == "B"] <- x[1:1000, group == "B"] + size
    x[1001:2000, group == "C"] <- x[1001:2000, group == "C"] + size
  }
  rownames(x) <- sprintf("f%05d", seq_len(m))
  list(x = x, samples = data.frame(group = group))
}

compare <- function(x, samples, name) {
  X <- model.matrix(~ group, samples)
  res <- resample_lm(x, ~ group, coef = 2:3, data = samples, var_group = FALSE, trend = FALSE,
                     progress = FALSE)
  thr <- resample_lm(x, ~ group, coef = 2:3, data = samples, var_group = FALSE, trend = FALSE,
                     progress = FALSE, threshold = tau)
  fit <- lmFit(x, X)
  eb <- eBayes(fit)
  tr <- treat(fit, lfc = tau)
  M <- attr(res, "resample")$n_null
  ours <- decide_tests(res)
  theirs <- decideTests(eb[, 2:3], method = "separate")
  do.call(rbind, lapply(1:2, function(j) {
    ct <- contrast_tests(res, j)
    cth <- contrast_tests(thr, j)
    ref <- eb$p.value[, j + 1L]
    ok <- ref > 100 / M
    err <- abs(ct$p.value - ref)[ok] / sqrt(ref[ok] / M)
    tcalls <- p.adjust(tr$p.value[, j + 1L], "BH") <= 0.05
    data.frame(data = name, contrast = colnames(X)[j + 1L],
               t_diff = signif(max(abs(ct$t.moderated - eb$t[, j + 1L])), 2),
               p_err = round(median(err), 2), p_err_99 = round(quantile(err, 0.99), 2),
               calls = sum(theirs[, j] != 0), differ = sum(ours[, j] != theirs[, j]),
               treat = sum(tcalls), treat_differ = sum((cth$p.adjusted <= 0.05) != tcalls),
               below_05 = sprintf("%.4f (%.4f)", mean(ct$p.value < 0.05), mean(ref < 0.05)),
               below_01 = sprintf("%.4f (%.4f)", mean(ct$p.value < 0.01), mean(ref < 0.01)),
               below_001 = sprintf("%.4f (%.4f)", mean(ct$p.value < 0.001), mean(ref < 0.001)),
               treat_01 = sprintf("%.4f (%.4f)", mean(cth$p.value < 0.01),
                                  mean(tr$p.value[, j + 1L] < 0.01)),
               row.names = NULL)
  }))
}

rows <- list()
for (s in seq_len(sets)) {
  d <- simulate(s)
  rows[[length(rows) + 1L]] <- compare(d$x, d$samples, sprintf("effects %d", s))
  for (error in names(errors)) {
    d <- simulate(100 * match(error, names(errors)) + s, effects = FALSE, error = error)
    rows[[length(rows) + 1L]] <- compare(d$x, d$samples, sprintf("null %s %d", error, s))
  }
}
data(chiaretti, package = "quillbrook")
set.seed(1)
rows[[length(rows) + 1L]] <- compare(chiaretti, data.frame(group = chiaretti_class), "chiaretti")
out <- do.call(rbind, rows)
cat(sprintf("threshold = %s; quillbrook %s, limma %s\n", format(tau), packageVersion("quillbrook"),
            packageVersion("limma")))
options(width = 200)
print(out, row.names = FALSE)
