# Sparse counts given as counts, unfiltered, on null splits: the share of
# small p-values and the BH 5% discoveries of resample_welch(counts = TRUE)
# with TMM factors (the default) and with library sizes alone (what 0.3.1
# did), and resample_lm() with limma-voom's model (one variance group, no
# trend), beside limma-voom with and without calcNormFactors(). Prints the
# table of validation/README.md, section 25.
#
#   R_LIBS=<library with quillbrook> Rscript validation/sparse_counts.R [splits]
#
# Needs limma, edgeR and DirichletMultinomial (its Twins counts: 130 gut
# bacterial genera in 278 samples, 78% zeros; Debian r-bioc-dirichletmultinomial).
#
# Real nulls: random splits of the 193 samples of one group of the twin
# study (obese) into 5 vs 5 and 10 vs 10, unfiltered and filtered by
# edgeR::filterByExpr(). Simulated nulls: negative-binomial
# counts of 20,000 features (means log-normal about 0.02, dispersion 2),
# those with a count kept (85-90% zeros), library sizes varying 3-fold,
# 5 vs 5 and 10 vs 10. `splits` data
# sets per row (default 40), from fixed seeds.

args <- commandArgs(TRUE)
splits <- if (length(args)) as.integer(args[[1]]) else 40L
suppressPackageStartupMessages({ library(quillbrook); library(limma); library(edgeR) })

dir <- system.file("extdata", package = "DirichletMultinomial")
twins <- as.matrix(read.csv(file.path(dir, "Twins.csv"), row.names = 1))
status <- scan(file.path(dir, "TwinStudy.t"), quiet = TRUE)
obese <- twins[, status == 1]

methods <- function(counts, group) {
  X <- model.matrix(~ group)
  q <- function(normalize) {
    suppressMessages(resample_welch(counts, group, counts = TRUE, normalize = normalize,
                                    progress = FALSE))$p.value
  }
  lv <- function(y) eBayes(lmFit(voom(y, X), X))$p.value[, 2]
  # limma-voom's model: one variance group, no trend
  ql <- suppressMessages(resample_lm(counts, ~ group, data = data.frame(group = group),
                                     counts = TRUE, var_group = FALSE, trend = FALSE,
                                     progress = FALSE))$p.value
  list(`quillbrook TMM` = q(TRUE), `quillbrook TMM, limma's model` = ql,
       `quillbrook lib. sizes` = q(FALSE),
       `limma-voom TMM` = lv(calcNormFactors(DGEList(counts))), `limma-voom lib. sizes` = lv(counts))
}

simulate <- function(per_group, genes = 20000) {
  mu <- exp(rnorm(genes, -4, 1))
  lib <- runif(2 * per_group, 1, 3)
  counts <- matrix(rnbinom(genes * 2 * per_group, mu = outer(mu, lib), size = 0.5), genes)
  counts[rowSums(counts) > 0, ]
}

rows <- function(label, per_group, draw, seed) {
  set.seed(seed)
  acc <- NULL
  zeros <- numeric(splits)
  for (s in seq_len(splits)) {
    counts <- draw(per_group)
    zeros[s] <- mean(counts == 0)
    group <- factor(rep(c("a", "b"), each = per_group))
    p <- methods(counts, group)
    one <- vapply(p, function(v) {
      v <- v[!is.na(v)]
      c(p05 = mean(v < 0.05), p01 = mean(v < 0.01), p001 = mean(v < 1e-3),
        bh = sum(p.adjust(v, "BH") <= 0.05))
    }, numeric(4))
    acc <- if (is.null(acc)) one else acc + one
    if (s %% 20 == 0) message(label, " ", per_group, ": ", s, " splits")
  }
  acc <- acc / splits
  data.frame(data = label, n = sprintf("%d vs %d", per_group, per_group),
             zeros = sprintf("%.0f%%", 100 * mean(zeros)), method = colnames(acc),
             `p < 0.05` = sprintf("%.4f", acc["p05", ]), `p < 0.01` = sprintf("%.4f", acc["p01", ]),
             `p < 1e-3` = sprintf("%.4f", acc["p001", ]), `BH 5%` = sprintf("%.2f", acc["bh", ]),
             check.names = FALSE, row.names = NULL)
}

real <- function(per_group) obese[, sample.int(ncol(obese), 2 * per_group)]
filtered <- function(per_group) {
  y <- real(per_group)
  y[filterByExpr(y, group = rep(1:2, each = per_group)), ]
}
out <- rbind(rows("Twins (real)", 5, real, 1), rows("Twins (real)", 10, real, 2),
             rows("Twins filtered", 5, filtered, 1), rows("Twins filtered", 10, filtered, 2),
             rows("NB simulated", 5, simulate, 3), rows("NB simulated", 10, simulate, 4))
cat(sprintf("quillbrook %s, %d splits per row\n\n", packageVersion("quillbrook"), splits))
options(width = 200)
print(out, right = FALSE, row.names = FALSE)
