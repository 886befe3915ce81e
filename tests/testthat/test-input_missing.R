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
                   c("contrast not estimable on the values present", NA, "an infinite value"))
  expect_true(all(is.na(unlist(res[c(1001, 1003), ]))))
  # one value per group: the prior's variance alone, no classical t
  expect_true(is.na(res$t[1002]) && !is.na(res$t.moderated[1002]) && !is.na(res$p.value[1002]))
  expect_identical(info$n_prior_only, 1L)
  expect_identical(info$n_partial, 1001L)
  expect_false(anyNA(res$p.value[-c(1001, 1003)]))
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
  # wide enough that the Features line stays on one line
  out <- grep("^Features:", withr::with_options(list(width = 200), capture.output(print(res))),
              value = TRUE)
  expect_match(out, "1,001 tested on the values present; 2 without a p-value", fixed = TRUE)
  expect_match(out, "1 an infinite value", fixed = TRUE)
})

test_that("features with one value per group are tested on the prior's variance, as limma does", {
  skip_if_not_installed("limma")
  cases <- expand.grid(d0 = c(4, Inf), trend = c(FALSE, TRUE), design = c("welch", "lm"),
                       stringsAsFactors = FALSE)
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    set.seed(96 + i)
    rows <- 600
    g <- factor(rep(c("a", "b"), each = 3))
    s <- if (is.finite(cs$d0)) sqrt(cs$d0 / rchisq(rows, cs$d0)) else 1
    mu <- runif(rows, 4, 12)
    # variances falling with intensity, values missing where it is low
    x <- (matrix(rnorm(rows * 6), rows) * s * exp(-mu / 8) * 3) + mu
    x[1:60, 1:2] <- NA                                  # one value in a
    x[61:100, c(1:2, 4:5)] <- NA                        # one in each
    info <- sprintf("d0 %s, trend %s, %s", cs$d0, cs$trend, cs$design)
    res <- if (cs$design == "welch") {
      resample_welch(x, g, nsim = 2, trend = cs$trend, progress = FALSE)
    } else {
      resample_lm(x, ~ g, data = data.frame(g = g), contrast = c(0, -1), var_group = FALSE,
                  nsim = 2, trend = cs$trend, progress = FALSE)
    }
    fit <- limma::eBayes(limma::lmFit(x, model.matrix(~ g)), trend = cs$trend)
    if (cs$design == "lm") {
      expect_equal(res$t.moderated, -unname(fit$t[, 2]), tolerance = 1e-8, info = info)
      expect_equal(res$conf.low, -unname(fit$coefficients[, 2]) -
                     qt(0.975, fit$df.total) * unname(fit$stdev.unscaled[, 2] * sqrt(fit$s2.post)),
                   tolerance = 1e-8, info = info)
    }
    expect_true(all(is.na(res$t[61:100])), info = info)
    expect_false(anyNA(res$p.value), info = info)
    expect_identical(attr(res, "resample")$n_prior_only, 40L, info = info)
    expect_match(capture.output(print(res)), "40 features without residual df", fixed = TRUE,
                 all = FALSE, info = info)
  }
  # without moderation there is no variance to test them with
  res <- resample_welch(x, g, nsim = 2, moderate = FALSE, progress = FALSE)
  expect_true(all(is.na(res$p.value[61:100])))
})

test_that("the tests of groups count the features tested on the values present, as resample_lm()'s", {
  set.seed(97)
  x <- matrix(rnorm(400 * 9), 400)
  x[cbind(1:30, sample(9, 30, TRUE))] <- NA       # tested on the values they have
  x[31, 1:3] <- NA                                # a class missing: no p-value
  g <- rep(c("a", "b", "c"), each = 3)
  two <- g != "c"
  runs <- list(
    welch = function() resample_welch(x[, two], g[two], nsim = 2, progress = FALSE),
    welch_classical = function() resample_welch(x[, two], g[two], nsim = 2, moderate = FALSE,
                                                progress = FALSE),
    oneway = function() resample_oneway(x, g, nsim = 2, progress = FALSE),
    oneway_classical = function() resample_oneway(x, g, nsim = 2, moderate = FALSE, progress = FALSE),
    lm = function() resample_lm(x, ~ g, data = data.frame(g = g), coef = 2:3, nsim = 2,
                                progress = FALSE))
  for (name in names(runs)) {
    res <- runs[[name]]()
    y <- if (startsWith(name, "welch")) x[, two] else x
    # the oracle: features with a value missing that got a p-value
    partial <- sum(rowSums(is.na(y)) > 0 & !is.na(res$p.value))
    out <- grep("^Features:", withr::with_options(list(width = 200), capture.output(print(res))),
                value = TRUE)
    expect_match(out, sprintf("(%d tested on the values present;", partial), fixed = TRUE,
                 info = name)
  }
  # without missing values the line says nothing of them
  out <- capture.output(print(resample_welch(x[32:400, two], g[two], nsim = 2, progress = FALSE)))
  expect_false(any(grepl("values present", out)))
})
