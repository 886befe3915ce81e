# Demo analysis: per-feature statistics of a small simulated data set.
library(quillbrook)
set.seed(2026)
x <- matrix(rnorm(2000 * 8), nrow = 2000, dimnames = list(sprintf("gene%04d", 1:2000), NULL))
x[1:20, 1:4] <- x[1:20, 1:4] + 3
group <- rep(c("treated", "control"), each = 4)
res <- row_welch(x, group)
print(head(res[order(-abs(res$t)), ], 10))
