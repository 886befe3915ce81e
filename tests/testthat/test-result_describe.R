# What print() says of a run: its versions and call, its blocks, what an
# F of contrasts tests and where its values came from.

test_that("print() and the record give the blocks and their correlation", {
  d <- block_data(100, seed = 8)
  est <- resample_lm(d$x, ~ group, data = d$samples, block = "subject", nsim = 2,
                     progress = FALSE)
  fixed <- resample_lm(d$x, ~ group, data = d$samples, block = "subject", correlation = 0.25,
                       nsim = 2, progress = FALSE)
  b <- attr(est, "resample")$block
  expect_identical(b$blocks, 8L)
  expect_output(print(est), sprintf("Block: subject \\(8 blocks\\), consensus correlation %s",
                                    format(b$correlation, digits = 3)))
  expect_output(print(fixed), "Block: subject \\(8 blocks\\), correlation 0.25 \\(given\\)")
  expect_null(attr(resample_lm(d$x, ~ group, data = d$samples, nsim = 2, progress = FALSE),
                   "resample")$block)
})

test_that("print() says what the F of contrasts that depend on one another tests", {
  d <- three_groups(100)
  pairs <- cbind("B - A" = c(-1, 1, 0), "C - A" = c(-1, 0, 1), "C - B" = c(0, -1, 1))
  res <- resample_lm(d$x, ~ 0 + group, contrast = pairs, data = d$samples, nsim = 5,
                     progress = FALSE)
  expect_identical(names(res)[1:3], colnames(pairs))
  expect_output(print(res), "3 contrasts span 2 dimensions: the F tests them on 2 numerator df")
  # one contrast's t is no F: its print says nothing of the others' span
  one <- capture.output(print(contrast_tests(res, "C - A")))
  expect_false(any(grepl("span|numerator df", one)))
  expect_true(any(grepl("C - A", one, fixed = TRUE)))
  twice <- resample_lm(d$x, ~ 0 + group, contrast = cbind(a = pairs[, 1], b = 2 * pairs[, 1]),
                       data = d$samples, nsim = 5, progress = FALSE)
  expect_output(print(twice), "span 1 dimension: ")
  expect_equal(twice$F.moderated, contrast_tests(twice, "a")$t.moderated^2, tolerance = 1e-10)
})

test_that("print names the versions and the call in one line of at most 80 characters", {
  x <- fixture()[1:40, ]
  g <- rep(c("case", "ctrl"), each = 4)
  head <- sprintf("Run: quillbrook %s, R %s: ", utils::packageVersion("quillbrook"), getRversion())
  cases <- list(
    list(call = quote(resample_welch(x, g, nsim = 2, progress = FALSE)),
         want = "resample_welch(x = x, group = g, nsim = 2, progress = FALSE)"),
    list(call = quote(quillbrook::resample_oneway(x, g, 2, progress = FALSE)),
         want = "quillbrook::resample_oneway(x = x, group = g, nsim = 2, progress = FALSE)"),
    # values given through do.call() show as their class, not deparsed
    list(call = quote(do.call(resample_welch, list(x, g, nsim = 2, progress = FALSE))),
         want = "<function>(x = <matrix>, group = <character>, nsim = 2, progress = FALSE)")
  )
  for (case in cases) {
    set.seed(1)
    out <- capture.output(print(eval(case$call), n = 1))
    run <- grep("^Run: ", out, value = TRUE)
    want <- paste0(head, case$want)
    if (nchar(want) > 80L) want <- paste0(substr(want, 1L, 77L), "...")
    expect_identical(run, want, label = deparse(case$call))
    # the line sits with the description, before the table
    expect_identical(out[which(out == run) + 1L], "", label = deparse(case$call))
  }
  # summary() carries the same line; results without it print none
  set.seed(1)
  res <- resample_welch(x, g, nsim = 2, progress = FALSE)
  expect_length(grep("^Run: ", capture.output(print(summary(res)))), 1L)
  info <- attr(res, "resample")
  info$call <- as.call(c(quote(resample_welch), rep(list(quote(a_long_argument_name)), 20)))
  expect_lte(nchar(quillbrook:::describe_run(info)), 80L)
  info[c("package_version", "r_version", "call", "time")] <- NULL
  expect_identical(quillbrook:::describe_run(info), character())
})

test_that("results record and print where their values came from and the interval level", {
  x <- fixture()
  g <- rep(c("case", "ctrl"), each = 4)
  cases <- list(
    list(run = function() resample_welch(x, g, nsim = 2, progress = FALSE, level = 0.9),
         level = 0.9, class = "matrix", line = "Data: a matrix; intervals at level 0.9"),
    list(run = function() resample_welch(as.data.frame(x), g, nsim = 2, progress = FALSE),
         level = 0.95, class = "data.frame", line = "Data: a data.frame; intervals at level 0.95"),
    list(run = function() resample_oneway(x, rep(c("a", "b"), 4), nsim = 2, progress = FALSE),
         level = NULL, class = "matrix", line = "Data: a matrix")
  )
  for (case in cases) {
    res <- withr::with_seed(1, case$run())
    info <- attr(res, "resample")
    expect_identical(info$level, case$level)
    expect_identical(info$data_class, case$class)
    expect_null(info$assay)
    expect_identical(capture.output(print(res))[4], case$line)
  }
})
