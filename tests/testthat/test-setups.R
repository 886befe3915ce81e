# The setups' shared helpers.

test_that("per-row statistics in blocks equal those of one pass", {
  set.seed(3)
  x <- matrix(rnorm(40 * 8), 40) * 10^runif(40, -3, 3)
  x[c(2, 9, 33), c(1, 6)] <- NA
  x[17, ] <- 5
  g <- factor(rep(c("a", "b"), each = 4))
  present <- list(u = quillbrook:::unit_scale(x), flat = quillbrook:::row_range(x) %in% 0,
                  partial = rowSums(is.na(x)) > 0)
  whole <- quillbrook:::welch_present(x, g, present)
  g3 <- factor(rep(c("a", "b", "c"), c(3, 3, 2)))
  whole3 <- quillbrook:::oneway_present(x, g3, present)
  expect_identical(quillbrook:::by_row_blocks(x, present, quillbrook:::oneway_present_block, g3,
                                              size = 6L), whole3)
  # the complete rows keep the native statistics' bits; the flat row has t 0
  expect_identical(whole$t[-c(2, 9, 33)], quillbrook::row_welch(x[-c(2, 9, 33), ], g)$t)
  expect_identical(whole$t[17], 0)
})

test_that("unit_scale gives a power of two per feature at its largest finite value", {
  x <- rbind(c(3, -7, NA), c(0, 0, 0), c(Inf, 0.3, -0.2), c(1e-300, -1e-310, 0))
  u <- quillbrook:::unit_scale(x)
  expect_identical(u, c(4, 1, 0.25, 2^floor(log2(1e-300))))
  # far from 1 the unit moves halfway back, so that a much smaller value's
  # square (or, in the linear model, the prior's variance in the unit) stays
  # finite and above 0
  far <- rbind(c(1e200, 1), c(1e308, 1), c(1e-300, 0))
  expect_identical(quillbrook:::unit_scale(far), c(2^332, 2^522, 2^floor(log2(1e-300))))
  expect_identical(quillbrook:::lm_unit(quillbrook:::unit_scale(far)), c(2^332, 2^522, 2^-498))
})
