# Data with precision weights, shared by the tests of weights, of the fit
# by observation and of blocks.

# 12 samples in two groups and two batches, two of them noisy (weight
# 0.25: variance four times the others'), 25 features up in group b.
weight_data <- function(rows = 400, seed = 3) {
  set.seed(seed)
  samples <- data.frame(group = rep(c("a", "b"), each = 6), batch = rep(c("p", "q"), 6),
                        subject = rep(sprintf("s%d", 1:6), each = 2),
                        row.names = sprintf("c%02d", 1:12))
  w <- stats::setNames(c(1, 1, 0.25, 1, 2, 1, 1, 0.25, 1, 1.5, 1, 1), rownames(samples))
  s <- sqrt(4 / rchisq(rows, 4))
  x <- matrix(rnorm(rows * 12), rows) * rep(1 / sqrt(w), each = rows) * s + 8
  x[1:25, 7:12] <- x[1:25, 7:12] + 1.5
  dimnames(x) <- list(sprintf("f%03d", seq_len(rows)), rownames(samples))
  list(x = x, samples = samples, w = w)
}
