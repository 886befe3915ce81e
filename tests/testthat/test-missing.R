# Missing values: features fitted on the samples they have values for, the
# reasons a feature cannot be tested, and calibration of the one null.

test_that("features with missing values are fitted on the values present and join one null", {
  rows <- 3000
  set.seed(94)
  g <- rep(c("a", "b"), each = 4)
  x <- matrix(rnorm(rows * 8), rows) * sqrt(4 / rchisq(rows, 4))
  x[cbind(1:1000, sample(8, 1000, TRUE))] <- NA          # a third miss one value
  x[1001, 1:4] <- NA                                     # a whole group missing
  x[1002, c(1:3, 5:7)] <- NA                             # one value per group: no residual df
  x[1003, 2] <- Inf
  res <- withr::with_seed(95, resample_lm(x, ~ g, data = data.frame(g = g), nsim = 20,
                                          progress = FALSE))
  info <- attr(res, "resample")
  expect_identical(info$reason[1001:1003],
                   c("contrast not estimable on the values present",
                     "no residual degrees of freedom on the values present", "an infinite value"))
  expect_true(all(is.na(unlist(res[1001:1003, ]))))
  expect_identical(info$n_partial, 1000L)
  expect_false(anyNA(res$p.value[-(1001:1003)]))
  # calibrated among the partial and the complete features alike
  for (part in list(1:1000, 1004:rows)) {
    expect_lt(abs(mean(res$p.value[part] < 0.05) - 0.05), 4 * sqrt(0.05 * 0.95 / length(part)))
  }
  # the statistic of a partial feature is its own t on the values present
  one <- resample_lm(x[7, , drop = FALSE], ~ g, data = data.frame(g = g), var_group = FALSE,
                     moderate = FALSE, nsim = 1, progress = FALSE)
  keep <- !is.na(x[7, ])
  tt <- t.test(x[7, keep & g == "b"], x[7, keep & g == "a"], var.equal = TRUE)
  expect_equal(one$t, unname(tt$statistic), tolerance = 1e-10)
  out <- capture.output(print(res))
  expect_match(out[3], "1,000 tested on the values present; 3 without a p-value", fixed = TRUE)
  expect_match(out[3], "1 an infinite value", fixed = TRUE)
})
