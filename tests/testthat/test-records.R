# The fingerprint a result records of its data.

test_that("the fingerprint's sums are those of the values, written out in R", {
  # the sums as fingerprints have always been recorded: by column, rows
  # weighted by sqrt(row), non-finite values counted and set to 0
  by_hand <- function(x) {
    m <- nrow(x)
    bad <- !is.finite(x)
    v <- ifelse(bad, 0, x)
    by_col <- colSums(sqrt(seq_len(m)) * v)
    c(rows = m, cols = ncol(x), sum = sum(by_col), squares = sum(v^2),
      by_col = sum(by_col * log1p(seq_len(ncol(x)))), nonfinite = sum(bad),
      nonfinite_at = sum(which(bad)), missing = sum(is.na(x)))
  }
  set.seed(3)
  odd <- matrix(rnorm(60, 100), 12)
  odd[c(2, 15, 40, 60)] <- c(NA, NaN, Inf, -Inf)
  cases <- list(
    plain = matrix(rnorm(5000 * 6), 5000),
    non_finite = odd,
    one_row = matrix(c(1, NA, 3), 1),
    integers = matrix(1:20, 4)
  )
  for (name in names(cases)) {
    x <- cases[[name]]
    expect_equal(quillbrook:::fingerprint_values(x), by_hand(x), tolerance = 1e-12,
                 label = name)
  }
  # swapped rows or columns change it
  x <- cases$plain
  expect_false(quillbrook:::same_values(quillbrook:::fingerprint_values(x),
                                        quillbrook:::fingerprint_values(x[c(2, 1, 3:5000), ])))
  expect_false(quillbrook:::same_values(quillbrook:::fingerprint_values(x),
                                        quillbrook:::fingerprint_values(x[, c(2, 1, 3:6)])))
  expect_error(.Call(quillbrook:::nt_fingerprint, 1:4), "^nt_fingerprint: x must be a numeric matrix")
})
