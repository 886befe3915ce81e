fixture <- function() {
  set.seed(31)
  x <- matrix(rnorm(300 * 8), nrow = 300, dimnames = list(sprintf("gene%03d", 1:300), NULL))
  x[1:6, 1:4] <- x[1:6, 1:4] + 8
  x[7, 1] <- NA
  x
}

test_that("print shows the test, its null and the top features by p-value", {
  x <- fixture()
  set.seed(1)
  res <- resample_welch(x, rep(c("case", "ctrl"), each = 4), nsim = 10, progress = FALSE)
  out <- capture.output(print(res, n = 4))
  expect_match(out[1], "Welch t tests with a resampled null: case vs ctrl", fixed = TRUE)
  expect_match(out[2], "case (4), ctrl (4)", fixed = TRUE)
  expect_match(out[3], "300 (1 without a p-value)", fixed = TRUE)
  expect_match(out[4], "10 replicates of 299 features, 2,990 null statistics", fixed = TRUE)
  # ties in p-value are broken by the size of the statistic
  top <- rownames(res)[order(res$p.value, -abs(res$t))][1:4]
  rows <- out[grep("^gene", out)]
  expect_identical(sub(" .*", "", rows), top)
  at_floor <- sum(res$p.value == 1 / 2991, na.rm = TRUE)
  expect_gt(at_floor, 1)
  expect_match(out[length(out)],
               sprintf("^%d features share the smallest attainable p-value 1/\\(1 \\+ 2,990\\)", at_floor))
  expect_output(expect_invisible(print(res, n = 1)))
  # a subset is still printed, from the rows it has
  expect_output(print(res[order(res$p.value)[1:2], ], n = 5), "Top 2 features")
  expect_snapshot(error = TRUE, print(res, n = -1))
})

test_that("summary counts the features significant at each false discovery rate", {
  x <- fixture()
  set.seed(2)
  res <- resample_oneway(x, rep(c("a", "b"), each = 4), nsim = 10, progress = FALSE)
  s <- summary(res, n = 3, fdr = c(0.05, 0.5))
  expect_s3_class(s, "summary.quillbrook_test")
  expect_identical(unname(s$significant),
                   c(sum(res$p.adjusted <= 0.05, na.rm = TRUE), sum(res$p.adjusted <= 0.5, na.rm = TRUE)))
  expect_identical(rownames(s$top), rownames(res)[order(res$p.value, -res$F)][1:3])
  out <- capture.output(print(s))
  expect_match(out[1], "One-way ANOVA F tests with a resampled null: 2 classes", fixed = TRUE)
  expect_true(any(grepl("false discovery rate", out)))
  expect_snapshot(error = TRUE, summary(res, fdr = 5))
})

test_that("plot draws every panel without warnings and refuses bad input", {
  x <- fixture()
  set.seed(3)
  w <- resample_welch(x, rep(1:2, each = 4), nsim = 10, progress = FALSE)
  set.seed(3)
  f <- resample_oneway(x, rep(1:2, 4), nsim = 10, null = "permutation", progress = FALSE)
  pdf(NULL)
  on.exit(dev.off())
  for (res in list(w, f)) {
    for (which in list(1, 2, 3, 1:3)) {
      expect_no_warning(expect_invisible(plot(res, which = which)))
    }
  }
  expect_identical(par("mfrow"), c(1L, 1L))
  expect_snapshot(error = TRUE, {
    plot(w, which = 4)
    plot(structure(w, resample = NULL))
  })
})
