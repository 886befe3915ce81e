# The sums behind the variance ratios' marginal likelihood, against the same
# sums written out in R.

test_that("nt_ratio_sums gives the sums over features of each term", {
  set.seed(11)
  cases <- list(
    two = list(G = 2, d0 = 4, cc = 1.5),
    three_no_prior_df = list(G = 3, d0 = 0, cc = 0.2),
    one = list(G = 1, d0 = 1e4, cc = 3)
  )
  for (name in names(cases)) {
    cs <- cases[[name]]
    n <- 50
    ss <- matrix(rchisq(n * cs$G, 3), n, cs$G)
    ss[1, 1] <- 0
    total <- sample(2:6, n, replace = TRUE)
    e <- exp(rnorm(cs$G))
    got <- .Call(quillbrook:::nt_ratio_sums, ss, as.numeric(total), e, cs$cc, cs$d0)
    S <- as.vector(ss %*% e)
    q <- cs$cc + S
    w <- (cs$d0 + total) / q
    want <- list(wlogq = sum((cs$d0 + total) * log(q)), logq = sum(log(q)), w = sum(w),
                 ss_w = colSums(ss * w), inv_q = sum(1 / q), ss_inv_q = colSums(ss / q),
                 w2_s = sum(w * S / q), ss_w2 = colSums(ss * w / q),
                 ss_ss_w2 = crossprod(ss, ss * w / q))
    expect_named(got, names(want))
    for (k in names(want)) {
      expect_equal(got[[k]], want[[k]], tolerance = 1e-12, label = paste(name, k))
    }
  }
})

test_that("nt_ratio_sums refuses arguments that do not fit together", {
  ss <- matrix(1, 4, 2)
  cases <- list(
    list(args = list(ss, c(1, 1, 1), c(1, 1), 1, 1), msg = "total must have one entry per row"),
    list(args = list(ss, rep(1, 4), 1, 1, 1), msg = "scale must have one entry per column"),
    list(args = list(ss, rep(1, 4), c(1, 1), 0, 1), msg = "cc must be positive"),
    list(args = list(ss, rep(1, 4), c(1, 1), 1, -1), msg = "d0 non-negative"),
    list(args = list(ss, rep(1, 4), c(1, 1), 1, Inf), msg = "both finite"),
    list(args = list(matrix(1, 4, 0), rep(1, 4), numeric(), 1, 1), msg = "at least one column")
  )
  for (cs in cases) {
    expect_error(do.call(.Call, c(list(quillbrook:::nt_ratio_sums), cs$args)),
                 paste0("^nt_ratio_sums: .*", cs$msg))
  }
})

# The features' selection and scaling as they were written in R, the oracle
# of the native pass (its results must be the same bits).
ratio_prep_in_r <- function(ss, d, row_scale, col_scale, use) {
  if (!is.null(use)) {
    ss <- ss[use, , drop = FALSE]
    d <- d[use, , drop = FALSE]
    row_scale <- row_scale[use]
  }
  for (g in seq_len(ncol(ss))) ss[, g] <- ss[, g] * (col_scale[g] * row_scale)
  has <- d > 1e-8
  keep <- rowSums(has) > 0L & rowSums(is.finite(ss) & (ss > 0 | !has)) == ncol(ss)
  ss <- ss[keep, , drop = FALSE]
  d <- d[keep, , drop = FALSE]
  has <- has[keep, , drop = FALSE]
  d[!has] <- 0
  ss[!has] <- 0
  dsum <- rowSums(d)
  ud <- unique(dsum)
  list(ss = unname(ss), d = unname(d), dsum = dsum, mean_square = rowSums(ss) / dsum,
       ud = ud, count = tabulate(match(dsum, ud), length(ud)))
}

test_that("nt_ratio_prep keeps, scales and sums the features as R does", {
  set.seed(12)
  m <- 400
  cases <- list(two = 2L, three = 3L, one = 1L)
  for (name in names(cases)) {
    G <- cases[[name]]
    ss <- matrix(rchisq(m * G, 3) * exp(rnorm(m * G, sd = 3)), m, G)
    # df that differ by pattern (not whole numbers with weights), groups
    # without df, constant groups, missing and infinite sums, a scale that
    # overflows and one that underflows
    d <- matrix(sample(c(0, 1e-9, 1.5, 2, 2.25, 3), m * G, replace = TRUE,
                       prob = c(1, 1, 2, 4, 2, 4)), m, G)
    ss[sample(m * G, 30)] <- 0
    ss[sample(m * G, 5)] <- NA
    ss[sample(m * G, 5)] <- Inf
    row_scale <- 2^sample(-20:20, m, replace = TRUE)
    row_scale[1:2] <- c(2^1000, 2^-1060)
    ss[1:2, ] <- c(2^100, 2^-100)
    d[1:2, ] <- 2
    col_scale <- exp(rnorm(G))
    for (use in list(NULL, rep(c(TRUE, FALSE), m / 2))) {
      got <- .Call(quillbrook:::nt_ratio_prep, ss, d, row_scale, col_scale, use)
      want <- ratio_prep_in_r(ss, d, row_scale, col_scale, use)
      expect_identical(got, want, label = paste(name, if (is.null(use)) "all" else "use"))
    }
  }
  # no feature informs the ratios
  got <- .Call(quillbrook:::nt_ratio_prep, matrix(1, 3, 2), matrix(0, 3, 2), rep(1, 3), c(1, 1), NULL)
  expect_identical(dim(got$ss), c(0L, 2L))
  expect_identical(got$ud, numeric())
})

test_that("nt_ratio_prep refuses arguments that do not fit together", {
  ss <- matrix(1, 4, 2)
  cases <- list(
    list(args = list(ss, matrix(1, 4, 3), rep(1, 4), c(1, 1), NULL), msg = "d must have the shape of ss"),
    list(args = list(ss, ss, rep(1, 3), c(1, 1), NULL), msg = "row_scale must have one entry per row"),
    list(args = list(ss, ss, rep(1, 4), 1, NULL), msg = "col_scale must have one entry per column"),
    list(args = list(ss, ss, rep(1, 4), c(1, 1), TRUE), msg = "use must have one entry per row"),
    list(args = list(matrix(1, 4, 0), matrix(1, 4, 0), rep(1, 4), numeric(), NULL),
         msg = "at least one column")
  )
  for (cs in cases) {
    expect_error(do.call(.Call, c(list(quillbrook:::nt_ratio_prep), cs$args)),
                 paste0("^nt_ratio_prep: .*", cs$msg))
  }
})

test_that("nt_median gives median()'s bits", {
  withr::local_seed(3)
  cases <- list(
    odd = rnorm(101), even = rexp(1000), two = c(1, 1 + 2^-52), one = 7,
    ties = sample(c(0.1, 0.2, 0.3), 500, replace = TRUE),
    # the two middle values' mean where plain (a + b) / 2 would round
    # otherwise or overflow
    wide = c(1e308, 1.7e308, -1, 2e308 / 2), tiny = c(5e-324, 1e-323, 0, 1),
    thirds = c(1 / 3, 2 / 3, 0.1, 0.7), scaled = rexp(850) * 2^600,
    infinite = c(-Inf, 1, 2, Inf), half_inf = c(1, Inf, 3, Inf),
    missing = c(1, NA, 3), nan = c(1, NaN), empty = numeric())
  for (nm in names(cases)) {
    expect_identical(.Call(quillbrook:::nt_median, cases[[nm]]), stats::median(cases[[nm]]),
                     label = nm)
  }
  for (i in 1:200) {
    x <- rnorm(sample(2:40, 1), sd = 10^runif(1, -5, 5))
    expect_identical(.Call(quillbrook:::nt_median, x), stats::median(x))
  }
})

test_that("nt_chol is chol() bit for bit, and NULL where chol() fails", {
  set.seed(13)
  pd <- function(k) crossprod(matrix(rnorm(k * (k + 3)), k + 3))
  named <- pd(3)
  dimnames(named) <- list(letters[1:3], LETTERS[1:3])
  lower <- pd(4)
  lower[4, 1] <- 99                     # chol() reads the upper triangle only
  cases <- list(one = pd(1), four = pd(4), seven = pd(7), named = named, lower = lower,
                integer = matrix(c(4L, 2L, 2L, 3L), 2),
                near_singular = matrix(c(1, 1, 1, 1 + 1e-12), 2),
                singular = matrix(1, 2, 2), indefinite = matrix(c(1, 2, 2, 1), 2),
                negative = -pd(3), zero = matrix(0, 1, 1), nan = matrix(c(1, NaN, NaN, 1), 2),
                empty = matrix(numeric(), 0, 0))
  for (name in names(cases)) {
    a <- cases[[name]]
    want <- tryCatch(chol(a), error = function(e) NULL)
    expect_identical(.Call(quillbrook:::nt_chol, a), want, label = name)
  }
  # the failing cases are failures of chol(), not of the comparison
  expect_null(tryCatch(chol(cases$indefinite), error = function(e) NULL))
})
