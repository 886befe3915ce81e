# The text of printed results: quoted labels, counts with their thousands
# separator.

test_that("group labels are quoted and counts carry the thousands separator", {
  x <- fixture()[1:40, ]
  x[7, 1] <- 0
  set.seed(4)
  res <- resample_welch(x, rep(c(" ", "b"), each = 4), nsim = 5, progress = FALSE)
  out <- capture.output(print(res, n = 1))
  expect_identical(out[1:2], c("Welch t tests with a resampled null: diff = \"b\" - \" \"",
                               "Samples: \" \" (4), \"b\" (4)"))
  # a run of genome size, described without running it
  info <- list(test = "welch", title = quillbrook:::two_group_title(c("", "b")),
               groups = c("", "b"), sizes = c(1500L, 1200L),
               null = "residual", sampler = "sample.int", nsim = 2000,
               pooled = 30510, n_null = 61020000)
  # as printed at 80 columns: the long Null line wraps at a word boundary
  expect_snapshot(cat(quillbrook:::wrap_lines(
    quillbrook:::describe_test(info, data.frame(p.value = c(NA, runif(30510)))), 80), sep = "\n"))
})
