# Power beside the calibration of validation/heavy_permutation.R: 1,000 of
# 20,000 features shifted by 2 of their SDs, 6 vs 6, t(3) or normal
# errors, 8 data sets each: mean true and false discoveries at BH 5%.
#
#   R_LIBS=<library with quillbrook> Rscript validation/heavy_permutation_power.R
suppressPackageStartupMessages({library(quillbrook); library(limma)})
one <- function(i, law) {
  set.seed(100 + i)
  m <- 20000; k <- 6; n <- 2 * k
  sd <- 0.5 * sqrt(4 / rchisq(m, 4))
  e <- switch(law, t3 = matrix(rt(m * n, 3), m) / sqrt(3), normal = matrix(rnorm(m * n), m))
  x <- rnorm(m, 8, 1.5) + e * sd
  de <- 1:1000
  x[de, (k + 1):n] <- x[de, (k + 1):n] + 2 * sd[de] * sample(c(-1, 1), 1000, TRUE)
  d <- data.frame(g = rep(c("a", "b"), each = k))
  p <- list(residual = resample_lm(x, ~ g, data = d, progress = FALSE)$p.adjusted,
            permutation = resample_lm(x, ~ g, data = d, null = "permutation", nsim = 200, progress = FALSE)$p.adjusted,
            limma = p.adjust(eBayes(lmFit(x, model.matrix(~ g, d)))$p.value[, 2], "BH"))
  sapply(p, function(q) c(true = sum(q[de] <= 0.05), false = sum(q[-de] <= 0.05)))
}
for (law in c("t3", "normal")) {
  r <- parallel::mclapply(1:8, one, law = law, mc.cores = 4)
  cat(law, "6 vs 6, 1000 of 20,000 shifted by 2 SD: mean discoveries at BH 5%\n")
  print(Reduce(`+`, r) / 8)
}
