# The pools' size: BH 5% decisions of a default-sized call (M = 2e5) with
# pools of at most 2^19, 2^16 and 2^15 residual scores against a long run
# (M = 4e7) with the largest, on bench/null_size.R's data shapes (two data
# sets each); and on null data (scaled inverse chi-squared variances,
# normal or t(3) errors, 6 vs 6 and 3 vs 3, 3 runs of 50 replicates) the
# share of p-values below 1e-2, 1e-3 and 1e-4 with each pool.
#
#   Rscript bench/pool_size.R
suppressPackageStartupMessages(library(quillbrook))
src <- readLines(file.path("bench", "null_size.R"))
# its data and calls: make() and call_at()
eval(parse(text = src[grep("^make <- function", src):(grep("^shapes <- ", src) - 1L)]))
rows <- 20000L
set_cap <- function(v) {
  ns <- asNamespace("quillbrook")
  unlockBinding("pool_cap", ns)
  assign("pool_cap", v, ns)
  lockBinding("pool_cap", ns)
}
caps <- c(2^19, 2^16, 2^15)
out <- NULL
for (shape in c("normal", "spread variances", "t(3) errors", "3 vs 3", "missing values")) {
  for (k in 1:2) {
    d <- make(shape, k)
    set_cap(2^19)
    set.seed(100 + k)
    ref <- call_at(d, 4e7)$p.adjusted < 0.05
    for (cap in caps) {
      set_cap(cap)
      set.seed(200 + k)
      bh <- call_at(d, 2e5)$p.adjusted < 0.05
      out <- rbind(out, data.frame(shape = shape, set = k, cap = cap, reference = sum(ref, na.rm = TRUE),
                                   differ = sum(bh != ref, na.rm = TRUE),
                                   allowed = 2 + 0.02 * sum(ref, na.rm = TRUE)))
    }
  }
}
print(out, row.names = FALSE)
cal <- NULL
for (shape in c("normal", "t(3) errors", "3 vs 3")) {
  set.seed(9)
  n1 <- if (shape == "3 vs 3") 3L else 6L
  e <- if (shape == "t(3) errors") matrix(rt(rows * 2 * n1, 3), rows)
       else matrix(rnorm(rows * 2 * n1), rows)
  x <- e * sqrt(2 / rchisq(rows, 4))
  for (cap in caps) {
    set_cap(cap)
    p <- unlist(lapply(1:3, function(r) {
      set.seed(r)
      resample_welch(x, rep(1:2, each = n1), nsim = 50, progress = FALSE)$p.value
    }))
    cal <- rbind(cal, data.frame(shape = shape, cap = cap, below_1e2 = mean(p < 1e-2),
                                 below_1e3 = mean(p < 1e-3), below_1e4 = mean(p < 1e-4)))
  }
}
print(cal, row.names = FALSE)
