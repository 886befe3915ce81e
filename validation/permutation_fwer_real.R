# Family-wise error of the joint nulls through resample_lm() on real null
# splits of the ALL data (the B-cell NEG arrays, all 12,625 probe sets,
# split at random into two groups of k; the batch rows add k BCR/ABL
# arrays to each group as a second batch, ~ batch + group): the share of
# splits with any p.fwer <= 0.05 under null = "permutation" (residual
# permutations within batches) and null = "rotation", both with one
# variance group, beside Holm on limma's p-values.
#
#   R_LIBS=<library with quillbrook> Rscript validation/permutation_fwer_real.R [splits] [cores]
args <- commandArgs(TRUE)
splits <- if (length(args)) as.integer(args[[1]]) else 200L
cores <- if (length(args) > 1L) as.integer(args[[2]]) else 10L
suppressPackageStartupMessages({
  library(quillbrook)
  library(limma)
  library(ALL)
})
data(ALL)
bcell <- substr(ALL$BT, 1L, 1L) == "B"
neg <- which(bcell & ALL$mol.biol == "NEG")
bcr <- which(bcell & ALL$mol.biol == "BCR/ABL")
values <- Biobase::exprs(ALL)
one <- function(i, k, batch) {
  set.seed(i)
  cols <- sample(neg, 2L * k)
  d <- data.frame(g = rep(c("a", "b"), each = k))
  design <- ~ g
  if (batch) {
    cols <- c(cols, sample(bcr, 2L * k))
    d <- data.frame(g = rep(rep(c("a", "b"), each = k), 2), batch = rep(c("neg", "bcr"), each = 2L * k))
    design <- ~ batch + g
  }
  x <- values[, cols]
  run <- function(null) {
    res <- resample_lm(x, design, data = d, var_group = FALSE, null = null, progress = FALSE)
    any(res$p.fwer <= 0.05, na.rm = TRUE)
  }
  fit <- eBayes(lmFit(x, model.matrix(design, d)))
  c(permutation = run("permutation"), rotation = run("rotation"),
    holm = any(p.adjust(fit$p.value[, ncol(fit$p.value)], "holm") <= 0.05))
}
rows <- data.frame(k = c(5L, 10L, 3L), batch = c(FALSE, FALSE, TRUE))
out <- do.call(rbind, lapply(seq_len(nrow(rows)), function(r) {
  got <- parallel::mclapply(seq_len(splits), one, k = rows$k[r], batch = rows$batch[r],
                            mc.cores = cores)
  c(k = rows$k[r], batch = rows$batch[r], colMeans(do.call(rbind, got)))
}))
print(as.data.frame(out), digits = 3, row.names = FALSE)
