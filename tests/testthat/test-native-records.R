# nt_fingerprint: the sums behind a result's fingerprint, in one pass over
# the values, against the same sums written out in R.

test_that("the native sums are the values' own, column by column", {
  set.seed(8)
  x <- matrix(rnorm(40 * 5), 40)
  x[c(3, 77, 150, 199)] <- c(NA, NaN, Inf, -Inf)
  f <- .Call(quillbrook:::nt_fingerprint, x)
  bad <- !is.finite(x)
  v <- ifelse(bad, 0, x)
  expect_equal(f$by_col, unname(colSums(sqrt(seq_len(nrow(x))) * v)), tolerance = 1e-13)
  expect_equal(f$squares, sum(v^2), tolerance = 1e-13)
  expect_identical(c(f$nonfinite, f$nonfinite_at, f$missing),
                   as.double(c(sum(bad), sum(which(bad)), sum(is.na(x)))))
  expect_error(.Call(quillbrook:::nt_fingerprint, 1:4), "^nt_fingerprint: x must be a numeric matrix")
})
