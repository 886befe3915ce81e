# The classical statistics by row, computed in blocks of rows.

test_that("per-row statistics in blocks equal those of one pass", {
  set.seed(3)
  x <- matrix(rnorm(40 * 8), 40) * 10^runif(40, -3, 3)
  x[c(2, 9, 33), c(1, 6)] <- NA
  x[17, ] <- 5
  g <- factor(rep(c("a", "b"), each = 4))
  present <- list(u = quillbrook:::unit_scale(x), flat = quillbrook:::row_range(x) %in% 0,
                  partial = rowSums(is.na(x)) > 0)
  whole <- quillbrook:::welch_classical_columns(x, g, present)
  g3 <- factor(rep(c("a", "b", "c"), c(3, 3, 2)))
  whole3 <- quillbrook:::oneway_classical_columns(x, g3, present)
  expect_identical(quillbrook:::by_row_blocks(x, present, quillbrook:::oneway_classical_block, g3,
                                              size = 6L), whole3)
  # the complete rows keep the native statistics' bits; the flat row has t 0
  expect_identical(whole$t[-c(2, 9, 33)], quillbrook::row_welch(x[-c(2, 9, 33), ], g)$t)
  expect_identical(whole$t[17], 0)
})
