# A set test's run (R/engine_sets.R): reproducible under set.seed(), and
# its record.

test_that("the same seed gives the same result, another seed another", {
  skip_if_not_installed("limma")
  dat <- sets_data(m = 150L, shifts = list(list(rows = 1:10, by = 1)))
  sets <- list(a = 1:15, b = 40:60)
  run <- function(seed) {
    set.seed(seed)
    resample_sets(dat$x, sets, dat$design, nsim = 99, var_group = FALSE)
  }
  a <- run(1)
  expect_identical(unclass_test(run(1)), unclass_test(a))
  expect_false(identical(run(2)$p.mixed, a$p.mixed))
  info <- attr(a, "resample")
  expect_identical(info$nsim, 99L)
  expect_identical(names(info$members), rownames(a))
  expect_equal(info$statistic, limma::eBayes(limma::lmFit(dat$x, dat$design))$t[, 2L],
               tolerance = 1e-8)
  expect_equal(a$mean.t, vapply(sets, function(i) mean(info$statistic[i]), 0), ignore_attr = TRUE)
})

test_that("a set whose members have no test is left out, and one with none is an error", {
  dat <- sets_data(m = 60L)
  x <- dat$x
  x[1:3, ] <- NA
  set.seed(1)
  res <- resample_sets(x, list(a = 1:3, b = 2:10), dat$design, nsim = 49)
  expect_identical(rownames(res), "b")
  expect_identical(res$size, 7L)
  expect_identical(attr(res, "resample")$sets$untested, 5L)
  expect_identical(attr(res, "resample")$sets$excluded, "a")
  expect_error(resample_sets(x, list(a = 1:3), dat$design, nsim = 49),
               class = "quillbrook_error_sets")
})
