# RNA-seq counts: resample_lm(counts = TRUE) (limma::voom() weights, then
# the resampled moderated t) beside limma-voom, edgeR's quasi-likelihood
# F test and DESeq2's Wald test, on the same counts and design. From fixed
# seeds; prints the tables of validation/README.md, section 21.
#
#   R_LIBS=<library with quillbrook> Rscript validation/counts.R [reps]
#
# Needs limma, edgeR, DESeq2 and NBPSeq (its `arab` counts: 26,222
# Arabidopsis genes in 3 mock and 3 hrcc samples).
#
# Simulations: negative-binomial counts of 10,000 genes whose means and
# dispersions are those of the arab data (genes drawn at random; each
# gene's dispersion edgeR's trended estimate times a log-normal scatter of
# SD 0.5, as biological dispersions spread about their trend), library
# sizes varying 5-fold, 10% of the genes changed by a fold of 1.5-4 in
# either direction; 3 vs 3 and 5 vs 5, `reps` data sets each (default
# 10). Genes kept by edgeR::filterByExpr() for every method. Real nulls:
# the 9 splits of the arab samples into two groups of one condition's 2
# samples and the other's 1, with the condition in the design (~
# condition + split), so that the split has no effect. Repeated measures:
# 4 + 4 subjects with 2 or 3 libraries each, a subject effect of SD 0.5 on
# the log scale per gene, the libraries' counts negative binomial about
# it (the trended dispersions, no scatter); quillbrook and limma-voom with
# the subject as block (limma: duplicateCorrelation(), then lmFit(block,
# correlation)), and both without it.

args <- commandArgs(TRUE)
reps <- if (length(args)) as.integer(args[[1]]) else 10L
suppressPackageStartupMessages({
  library(quillbrook); library(limma); library(edgeR); library(DESeq2)
})
data(arab, package = "NBPSeq")
arab <- as.matrix(arab)
condition <- factor(rep(c("mock", "hrcc"), each = 3), levels = c("mock", "hrcc"))

# the arab genes' means (CPM) and trended dispersions
keep <- filterByExpr(DGEList(arab), group = condition)
ref <- estimateDisp(calcNormFactors(DGEList(arab[keep, ])), model.matrix(~ condition))
cpm_mean <- rowMeans(cpm(ref))
trended <- ref$trended.dispersion

methods <- function(counts, samples, design, coef) {
  X <- model.matrix(design, samples)
  dge <- calcNormFactors(DGEList(counts))
  q <- resample_lm(dge, design, data = samples, coef = coef, counts = TRUE, progress = FALSE)
  v <- voom(dge, X)
  lv <- eBayes(lmFit(v, X))$p.value[, coef]
  ql <- glmQLFTest(glmQLFit(estimateDisp(dge, X), X), coef = coef)$table$PValue
  dds <- suppressMessages(DESeq(DESeqDataSetFromMatrix(counts, samples, design), quiet = TRUE))
  de <- results(dds, name = resultsNames(dds)[match(coef, colnames(X))])$pvalue
  list(quillbrook = q$p.value, `limma-voom` = unname(lv), `edgeR QL` = ql, DESeq2 = de)
}

simulate <- function(per_group, genes = 10000, de = 0.1) {
  at <- sample(length(cpm_mean), genes, replace = TRUE)
  lib <- exp(runif(2 * per_group, log(4e6), log(2e7)))
  mu <- outer(cpm_mean[at] / 1e6, lib)
  group <- rep(c("a", "b"), each = per_group)
  truth <- seq_len(genes) <= round(de * genes)
  fold <- rep(1, genes)
  fold[truth] <- exp(sample(c(-1, 1), sum(truth), TRUE) * runif(sum(truth), log(1.5), log(4)))
  mu[, group == "b"] <- mu[, group == "b"] * fold
  disp <- trended[at] * exp(rnorm(genes, 0, 0.5))
  counts <- matrix(rnbinom(length(mu), mu = mu, size = 1 / disp), genes,
                   dimnames = list(sprintf("g%05d", seq_len(genes)), sprintf("s%02d", seq_along(group))))
  samples <- data.frame(group = factor(group), row.names = colnames(counts))
  kept <- filterByExpr(DGEList(counts), group = samples$group)
  list(counts = counts[kept, ], samples = samples, truth = truth[kept])
}

power_rows <- function(per_group, seed) {
  set.seed(seed)
  rows <- NULL
  for (r in seq_len(reps)) {
    d <- simulate(per_group)
    p <- methods(d$counts, d$samples, ~ group, "groupb")
    nd <- simulate(per_group, de = 0)
    p0 <- methods(nd$counts, nd$samples, ~ group, "groupb")
    for (who in names(p)) {
      hit <- p.adjust(p[[who]], "BH") <= 0.05
      hit[is.na(hit)] <- FALSE
      rows <- rbind(rows, data.frame(
        method = who, true = sum(hit & d$truth), fdp = sum(hit & !d$truth) / max(1, sum(hit)),
        p05 = mean(p0[[who]] < 0.05, na.rm = TRUE), p01 = mean(p0[[who]] < 0.01, na.rm = TRUE)))
    }
  }
  agg <- aggregate(cbind(true, fdp, p05, p01) ~ method, rows, mean)
  agg <- agg[match(unique(rows$method), agg$method), ]
  data.frame(data = sprintf("NB, %d vs %d", per_group, per_group), method = agg$method,
             `true at BH 5%` = sprintf("%.1f", agg$true), FDP = sprintf("%.3f", agg$fdp),
             `null p<0.05` = sprintf("%.2f", 100 * agg$p05),
             `null p<0.01` = sprintf("%.2f", 100 * agg$p01), check.names = FALSE)
}

simulate_blocks <- function(per_group, genes = 8000, de = 0.1) {
  at <- sample(length(cpm_mean), genes, replace = TRUE)
  reps <- sample(2:3, 2 * per_group, replace = TRUE)
  subject <- rep(seq_len(2 * per_group), reps)
  group <- rep(rep(c("a", "b"), each = per_group), reps)
  lib <- exp(runif(length(subject), log(4e6), log(2e7)))
  effect <- matrix(rnorm(genes * 2 * per_group, 0, 0.5), genes)[, subject]
  truth <- seq_len(genes) <= round(de * genes)
  fold <- rep(1, genes)
  fold[truth] <- exp(sample(c(-1, 1), sum(truth), TRUE) * runif(sum(truth), log(1.5), log(4)))
  mu <- outer(cpm_mean[at] / 1e6, lib) * exp(effect)
  mu[, group == "b"] <- mu[, group == "b"] * fold
  counts <- matrix(rnbinom(length(mu), mu = mu, size = 1 / trended[at]), genes,
                   dimnames = list(sprintf("g%05d", seq_len(genes)), sprintf("c%02d", seq_along(group))))
  samples <- data.frame(group = factor(group), subject = sprintf("p%d", subject),
                        row.names = colnames(counts))
  kept <- filterByExpr(DGEList(counts), group = samples$group)
  list(counts = counts[kept, ], samples = samples, truth = truth[kept])
}

block_methods <- function(d) {
  X <- model.matrix(~ group, d$samples)
  dge <- calcNormFactors(DGEList(d$counts))
  q <- resample_lm(dge, ~ group, data = d$samples, counts = TRUE, block = "subject",
                   progress = FALSE)
  q0 <- resample_lm(dge, ~ group, data = d$samples, counts = TRUE, progress = FALSE)
  v <- voom(dge, X)
  rho <- duplicateCorrelation(v, X, block = d$samples$subject)$consensus.correlation
  lb <- eBayes(lmFit(v, X, block = d$samples$subject, correlation = rho))$p.value[, 2]
  l0 <- eBayes(lmFit(v, X))$p.value[, 2]
  list(`quillbrook block` = q$p.value, `limma-voom block` = unname(lb),
       `quillbrook no block` = q0$p.value, `limma-voom no block` = unname(l0))
}

block_rows <- function(per_group, seed) {
  set.seed(seed)
  rows <- NULL
  for (r in seq_len(reps)) {
    d <- simulate_blocks(per_group)
    p <- block_methods(d)
    p0 <- block_methods(simulate_blocks(per_group, de = 0))
    for (who in names(p)) {
      hit <- p.adjust(p[[who]], "BH") <= 0.05
      rows <- rbind(rows, data.frame(
        method = who, true = sum(hit & d$truth), fdp = sum(hit & !d$truth) / max(1, sum(hit)),
        p05 = mean(p0[[who]] < 0.05), p01 = mean(p0[[who]] < 0.01)))
    }
  }
  agg <- aggregate(cbind(true, fdp, p05, p01) ~ method, rows, mean)
  agg <- agg[match(unique(rows$method), agg$method), ]
  data.frame(data = sprintf("%d + %d subjects, 2-3 libraries each", per_group, per_group),
             method = agg$method, `true at BH 5%` = sprintf("%.1f", agg$true),
             FDP = sprintf("%.3f", agg$fdp), `null p<0.05` = sprintf("%.2f", 100 * agg$p05),
             `null p<0.01` = sprintf("%.2f", 100 * agg$p01), check.names = FALSE)
}

real_nulls <- function(seed = 1) {
  set.seed(seed)
  mock <- which(condition == "mock")
  hrcc <- which(condition == "hrcc")
  colnames(arab) <- sprintf("s%d", 1:6)
  all <- list()
  for (i in seq_along(mock)) for (j in seq_along(hrcc)) {
    split <- rep("b", 6)
    split[c(mock[-i], hrcc[j])] <- "a"
    samples <- data.frame(condition = condition, split = factor(split), row.names = colnames(arab))
    kept <- filterByExpr(DGEList(arab), group = condition)
    p <- methods(arab[kept, ], samples, ~ condition + split, "splitb")
    for (who in names(p)) all[[who]] <- c(all[[who]], p[[who]])
  }
  data.frame(data = "arab, 9 null splits", method = names(all),
             `p<0.05` = sprintf("%.2f", vapply(all, function(p) 100 * mean(p < 0.05, na.rm = TRUE), 0)),
             `p<0.01` = sprintf("%.2f", vapply(all, function(p) 100 * mean(p < 0.01, na.rm = TRUE), 0)),
             `p<0.001` = sprintf("%.3f", vapply(all, function(p) 100 * mean(p < 0.001, na.rm = TRUE), 0)),
             check.names = FALSE)
}

t0 <- proc.time()[[3]]
sim <- rbind(power_rows(3, 1), power_rows(5, 2))
real <- real_nulls()
blocks <- block_rows(4, 3)
cat(sprintf("validation/counts.R, %d data sets a row, %s, %.1f minutes\n\n", reps,
            format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC"), (proc.time()[[3]] - t0) / 60))
print(knitr::kable(sim, row.names = FALSE))
cat("\n")
print(knitr::kable(real, row.names = FALSE))
cat("\n")
print(knitr::kable(blocks, row.names = FALSE))
