# Per-feature calibration of p.value under the rotation null, through
# resample_welch(null = "rotation"), beside the residual null (the
# default) and limma (lmFit + eBayes; the variances do not follow the
# means here, so no trend), on null data: 20,000 features, means
# N(8, 1.5^2), variances scaled inverse chi-square on 4 df, errors normal,
# t(3) or lognormal (scaled to unit variance), 3 vs 3 and 6 vs 6, and
# normal errors with the second group 3x noisier (SD). Per row: the share
# of p <= a over all features and data sets as a ratio to a, with 2-SE
# bounds from the spread of the data sets' counts, and the count of
# p <= 1e-4. For the noisier rows also limma with group weights
# (arrayWeights(var.design = group)), limma's own answer to them.
#
#   R_LIBS=<library with quillbrook> Rscript validation/rotation_calibration.R [sets] [cores]
args <- commandArgs(TRUE)
sets <- if (length(args)) as.integer(args[[1]]) else 100L
cores <- if (length(args) > 1L) as.integer(args[[2]]) else 12L
suppressPackageStartupMessages({
  library(quillbrook)
  library(limma)
})
features <- 20000L
alphas <- c(0.05, 1e-2, 1e-3, 1e-4)
errors <- list(
  normal = function(m) rnorm(m),
  t3 = function(m) rt(m, 3) / sqrt(3),
  lognormal = function(m) (exp(rnorm(m)) - exp(0.5)) / sqrt((exp(1) - 1) * exp(1))
)
one <- function(i, k, error, noisier) {
  set.seed(1000L * k + 100L * noisier + i)
  n <- 2L * k
  g <- factor(rep(c("a", "b"), each = k))
  e <- matrix(errors[[error]](features * n), features)
  e[, g == "b"] <- e[, g == "b"] * noisier
  x <- rnorm(features, 8, 1.5) + sqrt(4 / rchisq(features, 4)) * e
  rot <- resample_welch(x, g, null = "rotation", nsim = 1000, progress = FALSE)$p.value
  res <- resample_welch(x, g, progress = FALSE)$p.value
  X <- model.matrix(~ g)
  lim <- eBayes(lmFit(x, X))$p.value[, 2]
  p <- cbind(rotation = rot, residual = res, limma = lim)
  if (noisier != 1) {
    w <- arrayWeights(x, X, var.design = X)
    p <- cbind(p, limma_weights = eBayes(lmFit(x, X, weights = w))$p.value[, 2])
  }
  sapply(alphas, function(a) colSums(p <= a, na.rm = TRUE))
}
rows <- rbind(expand.grid(error = names(errors), k = c(3L, 6L), noisier = 1, stringsAsFactors = FALSE),
              expand.grid(error = "normal", k = c(3L, 6L), noisier = 3, stringsAsFactors = FALSE))
out <- do.call(rbind, lapply(seq_len(nrow(rows)), function(r) {
  counts <- parallel::mclapply(seq_len(sets), function(i) {
    warned <- character()
    out <- withCallingHandlers(one(i, rows$k[r], rows$error[r], rows$noisier[r]), warning = function(w) {
      warned <<- c(warned, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
    structure(out, warned = warned)
  }, mc.cores = cores)
  warned <- unlist(lapply(counts, attr, "warned"))
  if (length(warned)) {
    cat(rows$error[r], rows$k[r], rows$noisier[r], ": warnings in", sum(lengths(lapply(counts, attr, "warned")) > 0),
        "sets\n")
    print(table(warned))
  }
  counts <- simplify2array(lapply(counts, `attr<-`, "warned", NULL))  # method x alpha x set
  do.call(rbind, lapply(dimnames(counts)[[1]], function(m) {
    cnt <- counts[m, , , drop = TRUE]
    ratio <- rowSums(cnt) / (sets * features * alphas)
    se <- apply(cnt, 1, sd) / sqrt(sets) / (features * alphas)
    data.frame(rows[r, ], method = m, a = alphas, ratio = ratio,
               lo = ratio - 2 * se, hi = ratio + 2 * se, count = rowSums(cnt))
  }))
}))
print(out, digits = 3, row.names = FALSE)
saveRDS(out, file.path(tempdir(), "rotation_calibration.rds"))
