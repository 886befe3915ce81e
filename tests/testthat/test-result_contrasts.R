# decide_tests() and what the per-contrast functions refuse.
# Oracle: limma's decideTests().

test_that("decide_tests() calls as limma's decideTests(method = \"separate\")", {
  d <- three_groups(4000, seed = 2)
  X <- model.matrix(~ group, d$samples)
  res <- resample_lm(d$x, ~ group, coef = 2:3, data = d$samples, var_group = FALSE,
                     trend = FALSE, nsim = 150, progress = FALSE)
  fit <- limma::eBayes(limma::lmFit(d$x, X))[, 2:3]
  for (cut in c(0.01, 0.05)) {
    ours <- decide_tests(res, p_max = cut)
    theirs <- limma::decideTests(fit, method = "separate", p.value = cut)
    expect_identical(dimnames(ours), dimnames(unclass(theirs)))
    # calls near the cut move within resampling error; none changes sign
    expect_lt(sum(ours != theirs), 0.02 * sum(theirs != 0))
    expect_false(any(ours * theirs == -1))
    counts <- summary(ours)
    expect_identical(dimnames(counts), list(c("Down", "NotSig", "Up"), colnames(X)[2:3]))
    expect_lt(max(abs(counts - unclass(summary(theirs)))), 0.02 * sum(theirs != 0))
  }
  expect_output(print(decide_tests(res)), "adjusted p <= 0.05 \\(BH\\)")
  # another adjustment, and one-contrast results of either sign convention
  holm <- decide_tests(res, adjust = "holm")
  expect_equal(unname(colSums(holm != 0)), vapply(1:2, function(j) {
    sum(p.adjust(contrast_tests(res, j)$p.value, "holm") <= 0.05)
  }, 1L))
  one <- resample_lm(d$x, ~ group, coef = 3, data = d$samples, nsim = 20, progress = FALSE)
  calls <- decide_tests(one)
  expect_identical(colnames(calls), "groupC")
  expect_identical(as.vector(calls), as.integer(ifelse(one$p.adjusted <= 0.05, sign(one$estimate), 0)))
  two <- d$samples$group != "C"
  welch <- resample_welch(d$x[, two], droplevels(d$samples$group[two]), nsim = 20, progress = FALSE)
  effect <- welch$estimate %||% welch$diff
  expect_identical(as.vector(decide_tests(welch)),
                   as.integer(ifelse(welch$p.adjusted <= 0.05, sign(effect), 0)))
  # an F of the classes has no direction
  oneway <- resample_oneway(d$x, d$samples$group, nsim = 20, progress = FALSE)
  calls <- decide_tests(oneway)
  expect_identical(colnames(calls), "F.moderated")
  expect_identical(as.vector(calls), as.integer(oneway$p.adjusted <= 0.05))
})

test_that("threshold and the per-contrast functions refuse what they cannot use", {
  d <- three_groups(100)
  run <- function(...) resample_lm(d$x, ~ group, data = d$samples, nsim = 5, progress = FALSE, ...)
  for (bad in list(-1, NA, Inf, "1", c(0.5, 1), NULL)) {
    expect_error(run(threshold = bad), class = "quillbrook_error_argument",
                 info = deparse(bad))
  }
  several <- run(coef = 2:3)
  one <- run()
  expect_error(contrast_tests(several, "groupD"), "groupB", class = "quillbrook_error_contrast")
  expect_error(contrast_tests(several, 3), class = "quillbrook_error_contrast")
  expect_error(contrast_tests(several, c(1, 2)), class = "quillbrook_error_contrast")
  expect_error(contrast_table(one), "one contrast", class = "quillbrook_error_argument")
  expect_error(contrast_tests(as.data.frame(several)), class = "quillbrook_error_argument")
  # a part of the run takes its own rows of every contrast
  expect_identical(contrast_table(several[3:1, ]), contrast_table(several)[3:1, ])
  welch <- resample_welch(d$x[, 1:8], d$samples$group[1:8], nsim = 5, progress = FALSE)
  expect_error(contrast_tests(welch), class = "quillbrook_error_argument")
  for (bad in list(-0.1, 2, NA, "a")) {
    expect_error(decide_tests(several, p_max = bad), class = "quillbrook_error_argument")
  }
  expect_error(decide_tests(several, adjust = "none-such"), "p.adjust",
               class = "quillbrook_error_argument")
  expect_error(decide_tests(unclass_test(several)), class = "quillbrook_error_argument")
})
