# Classical statistics read from the data natively, without a rescaled copy.

test_that("nt_welch_rows gives the two-group routine's bits on x / unit", {
  set.seed(11)
  cases <- list(
    # rows across several blocks, a unit that is no power of two
    list(m = 9001L, g = rep(1:2, c(5, 7)), unit = function(m) runif(m, 0.5, 3)),
    # groups interleaved, one value in a group, NA, infinite and flat rows
    list(m = 300L, g = c(2, 1, 2, 2, 1, 2), unit = function(m) 2^sample(-3:3, m, TRUE)),
    list(m = 1L, g = c(1, 2, 2), unit = function(m) 1)
  )
  for (cs in cases) {
    n <- length(cs$g)
    x <- matrix(rnorm(cs$m * n, 5), cs$m) * 10^runif(cs$m, -2, 2)
    if (cs$m > 10) {
      x[3, 2] <- NA
      x[4, 1] <- Inf
      x[5, ] <- 7
    }
    u <- cs$unit(cs$m)
    c1 <- which(cs$g == 1)
    c2 <- which(cs$g == 2)
    got <- .Call(quillbrook:::nt_welch_rows, x, u, c1, c2)
    xs <- x / u
    idx <- function(cols) rep((cols - 1L) * cs$m, each = cs$m) + seq_len(cs$m)
    want <- .Call(quillbrook:::ct_stats_idx, xs, idx(c1), idx(c2), cs$m, length(c1), length(c2),
                  rep(1, cs$m), 1L)
    expect_identical(got, want)
  }
  # and t.test()'s t where both groups have two values or more
  x <- matrix(rnorm(40), 4)
  got <- .Call(quillbrook:::nt_welch_rows, x, rep(1, 4), 1:4, 5:10)
  want <- apply(x, 1, function(r) unname(t.test(r[1:4], r[5:10])$statistic))
  expect_equal(got$t, want, tolerance = 1e-12)
})

test_that("nt_welch_rows checks its arguments", {
  x <- matrix(1:12 + 0.5, 3)
  expect_error(.Call(quillbrook:::nt_welch_rows, x, c(1, 1), 1:2, 3:4),
               "nt_welch_rows: unit must have one entry per row of x", fixed = TRUE)
  for (cols in list(0L, 5L, NA_integer_)) {
    expect_error(.Call(quillbrook:::nt_welch_rows, x, rep(1, 3), 1:2, cols),
                 "nt_welch_rows: column index out of range", fixed = TRUE)
  }
  expect_identical(.Call(quillbrook:::nt_welch_rows, x[0, ], numeric(), 1:2, 3:4),
                   list(t = numeric(), sp = numeric()))
})
