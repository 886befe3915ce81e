# Data for the linear-model tests: 12 samples in three batches, two groups
# and a dose; feature variances from a scaled inverse chi-squared on `d0`
# df (all equal for d0 = Inf), a batch effect, and treated samples whose
# errors are `noisy` times as large.
lm_data <- function(rows = 400, seed = 1, d0 = 4, noisy = 1) {
  set.seed(seed)
  samples <- data.frame(batch = rep(c("b1", "b2", "b3"), each = 4),
                        group = rep(c("ctl", "trt"), 6), dose = round(runif(12, 0, 3), 2))
  s <- if (is.infinite(d0)) rep(1, rows) else sqrt(d0 / rchisq(rows, d0))
  # the treated samples' errors `noisy` times as large
  x <- matrix(rnorm(rows * 12), rows) * s * rep(ifelse(samples$group == "trt", noisy, 1),
                                                each = rows) + 8
  x[, samples$batch == "b2"] <- x[, samples$batch == "b2"] + 2
  rownames(x) <- sprintf("f%03d", seq_len(rows))
  list(x = x, samples = samples)
}
