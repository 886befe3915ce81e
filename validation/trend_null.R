# How often trend = "auto" turns the trend on in simulated nulls without a
# mean-variance relation (variances from a scaled inverse chi-square on 4
# df, means N(8, 1.5^2), five error laws, 3 vs 3, 6 vs 6 and a batch
# design, a group 3x noisier), beside the rule of 0.3.1 (an F test of the
# log-variances on a spline of the features' own means); the default's
# calibration far into the tail beside limma and limma-trend; and, with
# planted effects, true discoveries and FDP at BH 5% where the variances
# follow no mean and where they fall with it. From fixed seeds; prints
# the table.
#
#   R_LIBS=<library with quillbrook> Rscript validation/trend_null.R [reps] [features] [cores]
#
# `reps` (default 100) data sets per row, `features` (default 5000) per
# data set, on `cores` (default 10) workers.

args <- commandArgs(TRUE)
reps <- if (length(args)) as.integer(args[[1]]) else 100L
features <- if (length(args) > 1L) as.integer(args[[2]]) else 5000L
cores <- if (length(args) > 2L) as.integer(args[[3]]) else 10L
suppressPackageStartupMessages(library(quillbrook))

file <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
here <- if (length(file)) dirname(normalizePath(file)) else "validation"
source(file.path(here, "null_sets.R"))

# 0.3.1's rule: the log-variances (less their expectation) regressed on a
# natural spline (4 df) of the features' means, F-tested against a
# constant; here on limma's variances, unweighted by the groups.
old_rule <- function(s2, df, means) {
  e <- log(s2) - digamma(df / 2) + log(df / 2)
  fit <- stats::lm(e ~ splines::ns(means, df = 4))
  stats::anova(fit)[["Pr(>F)"]][1]
}

one_set <- function(row, r) {
  set.seed(9000L + 1000L * row$id + r)
  s <- sim_set(row$k, row$law, row$noisy, row$batch, row$frac, row$slope)
  f <- if (s$batch) ~ batch + g else ~ g
  X <- stats::model.matrix(f, s$d)
  res <- resample_lm(s$x, f, data = s$d, progress = FALSE)
  prior <- attr(res, "resample")$prior
  fit <- limma::lmFit(s$x, X)
  coef <- ncol(X)
  lim <- limma::eBayes(fit)$p.value[, coef]
  lim_trend <- limma::eBayes(fit, trend = TRUE)$p.value[, coef]
  score <- function(p) {
    disc <- stats::p.adjust(p, "BH") <= 0.05
    c(p3 = mean(p < 1e-3), p4 = mean(p < 1e-4), td = sum(disc & s$truth),
      fdp = if (any(disc)) mean(!s$truth[disc]) else 0)
  }
  c(on = prior$trend, trend_p = prior$trend_test$p,
    old_on = old_rule(fit$sigma^2, fit$df.residual, rowMeans(s$x)) < 0.01,
    qb = score(res$p.value), limma = score(lim), limma_trend = score(lim_trend))
}

rows <- rbind(
  expand.grid(law = names(laws), design = c("3 vs 3", "6 vs 6", "batch, 6 vs 6"), noisy = 1,
              frac = 0, slope = 0, stringsAsFactors = FALSE),
  data.frame(law = "normal", design = c("3 vs 3", "6 vs 6"), noisy = 3, frac = 0, slope = 0),
  data.frame(law = "normal", design = c("3 vs 3", "6 vs 6", "3 vs 3", "6 vs 6"), noisy = 1,
             frac = 0.05, slope = c(0, 0, 0.3, 0.3)))
rows$id <- seq_len(nrow(rows))
rows$k <- ifelse(rows$design == "3 vs 3", 3L, 6L)
rows$batch <- grepl("batch", rows$design)

started <- Sys.time()
out <- lapply(seq_len(nrow(rows)), function(i) {
  row <- rows[i, ]
  sets <- parallel::mclapply(seq_len(reps), function(r) one_set(row, r), mc.cores = cores,
                             mc.preschedule = FALSE)
  a <- do.call(rbind, sets)
  message(sprintf("row %d of %d done (%.0f s)", i, nrow(rows),
                  difftime(Sys.time(), started, units = "secs")))
  colMeans(a)
})
tab <- cbind(rows, do.call(rbind, out))

ratio <- function(v, nominal) sprintf("%.2f", v / nominal)
what <- ifelse(tab$frac > 0, sprintf("5%% shifted 3-6 SD%s", ifelse(tab$slope > 0, ", variances falling with the mean", "")),
               ifelse(tab$noisy > 1, "null, group b 3x noisier", "null"))
null <- tab$frac == 0
calib <- data.frame(
  errors = tab$law[null], design = tab$design[null], data = what[null],
  `auto on (0.3.1's rule)` = sprintf("%.1f%% (%.0f%%)", 100 * tab$on[null], 100 * tab$old_on[null]),
  `p<1e-3: quillbrook` = ratio(tab$qb.p3[null], 1e-3), limma = ratio(tab$limma.p3[null], 1e-3),
  `limma-trend` = ratio(tab$limma_trend.p3[null], 1e-3),
  `p<1e-4: quillbrook` = ratio(tab$qb.p4[null], 1e-4), `limma ` = ratio(tab$limma.p4[null], 1e-4),
  `limma-trend ` = ratio(tab$limma_trend.p4[null], 1e-4), check.names = FALSE)
power <- data.frame(
  design = tab$design[!null], data = what[!null],
  `auto on` = sprintf("%.0f%%", 100 * tab$on[!null]),
  quillbrook = sprintf("%.1f (%.3f)", tab$qb.td[!null], tab$qb.fdp[!null]),
  limma = sprintf("%.1f (%.3f)", tab$limma.td[!null], tab$limma.fdp[!null]),
  `limma-trend` = sprintf("%.1f (%.3f)", tab$limma_trend.td[!null], tab$limma_trend.fdp[!null]),
  check.names = FALSE)
minutes <- as.double(difftime(Sys.time(), started, units = "mins"))
cat(sprintf("Run of %s: R %s, limma %s, quillbrook %s, %d data sets a row of %d features, %.1f minutes.\n\n",
            format(Sys.Date()), getRversion(), packageVersion("limma"), packageVersion("quillbrook"),
            reps, features, minutes))
writeLines(knitr::kable(calib, row.names = FALSE, align = "lllrrrrrrr"))
cat("\n")
writeLines(knitr::kable(power, row.names = FALSE, align = "llrrrr"))
cat(sprintf("\nGoal: auto on in at most 5%% of null data sets of every row: %s\n",
            if (all(tab$on[null] <= 0.05)) "met" else "**missed**"))
