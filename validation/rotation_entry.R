# The rotation null through the package's entries, on the simulated
# correlated nulls of rotation_fwer.R (a 3-factor model, 2000 features,
# no effect): the share of data sets with any p.fwer <= 0.05 from
# resample_lm(~ g, null = "rotation") with the defaults (variance groups,
# trend "auto") and with one variance group and no trend (the reference's
# model), beside Holm on limma's p-values; and how often the observed BH
# count passes its replicates' 95th percentile.
#
#   R_LIBS=<library with quillbrook> Rscript validation/rotation_entry.R [sets] [cores]
args <- commandArgs(TRUE)
sets <- if (length(args)) as.integer(args[[1]]) else 200L
cores <- if (length(args) > 1L) as.integer(args[[2]]) else 12L
suppressPackageStartupMessages({
  library(quillbrook)
  library(limma)
})
features <- 2000L
sim_factor <- function(k, loading) {
  n <- 2L * k
  L <- matrix(rnorm(features * 3L, 0, loading), features)
  s <- sqrt(4 / rchisq(features, 4))
  s * (L %*% matrix(rnorm(3L * n), 3L) + matrix(rnorm(features * n), features))
}
one <- function(i, k, loading) {
  set.seed(i)
  x <- sim_factor(k, loading)
  d <- data.frame(g = factor(rep(c("a", "b"), each = k)))
  defaults <- resample_lm(x, ~ g, data = d, null = "rotation", progress = FALSE)
  plain <- resample_lm(x, ~ g, data = d, null = "rotation", var_group = FALSE, trend = FALSE,
                       progress = FALSE)
  fit <- eBayes(lmFit(x, model.matrix(~ g, d)))
  dep <- attr(plain, "resample")$dependence
  c(defaults = any(defaults$p.fwer <= 0.05, na.rm = TRUE),
    plain = any(plain$p.fwer <= 0.05, na.rm = TRUE),
    holm = any(p.adjust(fit$p.value[, 2], "holm") <= 0.05),
    bh_past_q95 = dep$observed > dep$q95)
}
rows <- expand.grid(k = c(4L, 6L), loading = c(0.6, 1.2))
out <- do.call(rbind, lapply(seq_len(nrow(rows)), function(r) {
  res <- parallel::mclapply(seq_len(sets), one, k = rows$k[r], loading = rows$loading[r],
                            mc.cores = cores)
  c(rows[r, ], colMeans(do.call(rbind, res)))
}))
print(as.data.frame(lapply(as.data.frame(out), unlist)), digits = 3, row.names = FALSE)
