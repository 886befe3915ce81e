# Family-wise error of the rotation null through resample_welch(null =
# "rotation") on correlated null data, beside Holm on limma's p-values
# and multtest::mt.maxT(B = 1000) (Welch t; complete enumeration at 3 vs 3
# and 6 vs 6: 20 and 924 relabellings): 20,000 features from the factor
# model of rotation_fwer.R, x_i = 8 + N(0, 1.5^2) + s_i (L_i' F + e_i),
# 3 factors with loadings N(0, 0.6^2) or N(0, 1.2^2), s_i^2 scaled inverse
# chi-square on 4 df, no group effect; errors t(3) (scaled to unit
# variance), or normal with the second group's values 3x as far from
# their mean (factors and errors alike). Share of data sets with any
# adjusted p <= 0.05; with the noisier group also Holm on limma with
# group weights (arrayWeights(var.design = group)).
#
#   R_LIBS=<library with quillbrook> Rscript validation/rotation_fwer_entry.R [sets] [cores]
args <- commandArgs(TRUE)
sets <- if (length(args)) as.integer(args[[1]]) else 200L
cores <- if (length(args) > 1L) as.integer(args[[2]]) else 12L
suppressPackageStartupMessages({
  library(quillbrook)
  library(limma)
  library(multtest)
})
features <- 20000L
one <- function(i, k, loading, error) {
  set.seed(1e5 * k + 1e4 * loading + (error == "t3") * 5e3 + i)
  n <- 2L * k
  g <- factor(rep(c("a", "b"), each = k))
  L <- matrix(rnorm(features * 3L, 0, loading), features)
  e <- if (error == "t3") matrix(rt(features * n, 3) / sqrt(3), features) else matrix(rnorm(features * n), features)
  dev <- L %*% matrix(rnorm(3L * n), 3L) + e
  if (error == "noisier") dev[, g == "b"] <- 3 * dev[, g == "b"]
  x <- rnorm(features, 8, 1.5) + sqrt(4 / rchisq(features, 4)) * dev
  rot <- resample_welch(x, g, null = "rotation", nsim = 1000, progress = FALSE)
  X <- model.matrix(~ g)
  holm <- p.adjust(eBayes(lmFit(x, X))$p.value[, 2], "holm")
  utils::capture.output(mt <- mt.maxT(x, as.integer(g) - 1L, test = "t", B = 1000), file = nullfile())
  out <- c(rotation = any(rot$p.fwer <= 0.05, na.rm = TRUE), holm = any(holm <= 0.05),
           mt.maxT = any(mt$adjp <= 0.05), holm_weights = NA)
  if (error == "noisier") {
    w <- arrayWeights(x, X, var.design = X)
    out["holm_weights"] <- any(p.adjust(eBayes(lmFit(x, X, weights = w))$p.value[, 2], "holm") <= 0.05)
  }
  out
}
rows <- expand.grid(k = c(3L, 6L), loading = c(0.6, 1.2), error = c("t3", "noisier"),
                    stringsAsFactors = FALSE)
out <- do.call(rbind, lapply(seq_len(nrow(rows)), function(r) {
  res <- parallel::mclapply(seq_len(sets), one, k = rows$k[r], loading = rows$loading[r],
                            error = rows$error[r], mc.cores = cores)
  row <- data.frame(rows[r, ], t(colMeans(do.call(rbind, res))), sets = sets)
  print(row, digits = 3, row.names = FALSE)
  row
}))
print(out, digits = 3, row.names = FALSE)
