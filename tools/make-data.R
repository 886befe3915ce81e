# Rebuilds data/golub.rda and data/chiaretti.rda from the Bioconductor
# packages multtest and ALL (Debian: r-bioc-multtest, r-bioc-all).
# Run from the repository root: Rscript tools/make-data.R
data(golub, package = "multtest")
ids <- golub.gnames[, 3]
stopifnot(!anyDuplicated(ids), identical(dim(golub), c(3051L, 38L)))
dimnames(golub) <- list(ids, sprintf("S%02d", seq_len(ncol(golub))))
golub_class <- factor(ifelse(golub.cl == 0, "ALL", "AML"))
save(golub, golub_class, file = "data/golub.rda", compress = "xz")

suppressPackageStartupMessages(library(Biobase))
data(ALL, package = "ALL")
pd <- pData(ALL)
keep <- substr(pd$BT, 1, 1) == "B" & pd$mol.biol %in% c("ALL1/AF4", "BCR/ABL", "NEG")
ex <- exprs(ALL)[, keep]
iqr <- apply(ex, 1, stats::IQR)
top <- order(iqr, decreasing = TRUE)[1:1000]
chiaretti <- round(ex[sort(top), ], 4)
chiaretti_class <- factor(pd$mol.biol[keep], levels = c("NEG", "BCR/ABL", "ALL1/AF4"))
save(chiaretti, chiaretti_class, file = "data/chiaretti.rda", compress = "xz")
