# Data and a check shared by the tests of several contrasts, of their
# description and of the threshold test.

# Normal data in three groups of four: `m` features, effects in group B
# (first 10%) and group C (the next 10%), some of them large.
three_groups <- function(m = 2000, seed = 1, sd = 0.5) {
  set.seed(seed)
  samples <- data.frame(group = factor(rep(c("A", "B", "C"), each = 4)),
                        batch = rep(c("b1", "b2"), 6))
  x <- matrix(rnorm(m * 12, sd = sd), m, dimnames = list(sprintf("g%04d", seq_len(m)), NULL))
  k <- m %/% 10
  size <- rep(c(0.4, 0.8, 1.6, 2.4), length.out = k) * sample(c(-1, 1), k, TRUE)
  x[seq_len(k), samples$group == "B"] <- x[seq_len(k), samples$group == "B"] + size
  x[k + seq_len(k), samples$group == "C"] <- x[k + seq_len(k), samples$group == "C"] + size
  list(x = x, samples = samples)
}

# Resampled p-values `p` on `M` null statistics against the exact ones
# `ref`: within 6 Monte Carlo standard errors (sqrt(p / M)) where the
# resampled null resolves them, and the same order of magnitude beyond.
expect_resampling_error <- function(p, ref, M, info = NULL) {
  resolved <- ref > 100 / M
  err <- abs(p - ref)[resolved] / sqrt(ref[resolved] / M)
  expect_lt(max(err), 6, label = paste(info, "largest error in standard errors"))
  expect_true(all(abs(log10(p[!resolved] / ref[!resolved])) < 1), info = info)
}
