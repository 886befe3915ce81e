# The rotation null run end to end: p.fwer, the null data's discoveries,
# and the same results on any plan, chunk size and replay.

rotation_data <- function(m = 300, n = 8, seed = 11) {
  set.seed(seed)
  x <- matrix(rnorm(m * n), m, n, dimnames = list(sprintf("f%03d", seq_len(m)), NULL))
  g <- rep(c("a", "b"), each = n / 2)
  x[1:15, g == "b"] <- x[1:15, g == "b"] + 3
  list(x = x, g = g, s = data.frame(g = g))
}

test_that("the rotation null tests the fit's statistics and adds monotone p.fwer", {
  d <- rotation_data()
  holes <- d$x
  holes[cbind(20:40, rep(1:8, length.out = 21))] <- NA
  cases <- list(
    lm = function(x) resample_lm(x, ~ g, data = d$s, nsim = 300, progress = FALSE, null = "rotation"),
    welch = function(x) resample_welch(x, d$g, nsim = 300, progress = FALSE, null = "rotation"),
    welch_classical = function(x) resample_welch(x, d$g, nsim = 300, progress = FALSE,
                                                 null = "rotation", moderate = FALSE),
    oneway = function(x) resample_oneway(x, rep(1:4, 2), nsim = 300, progress = FALSE, null = "rotation")
  )
  for (name in names(cases)) {
    for (x in list(d$x, holes)) {
      res <- withr::with_seed(3, cases[[name]](x))
      info <- attr(res, "resample")
      expect_identical(info$null, "rotation", label = name)
      # the same fit and statistics as the residual null's
      stat <- intersect(c("t.moderated", "F.moderated", "t"), names(res))[1L]
      base <- withr::with_seed(3, suppressWarnings(
        do.call(cases[[name]], list(x))))
      expect_identical(res[[stat]], base[[stat]], label = name)
      ok <- !is.na(res$p.fwer)
      expect_true(all(res$p.fwer[ok] >= res$p.value[ok]), label = name)
      # monotone in the tested statistic (the classical Welch test's is the
      # model's t, which is not a column)
      if (name != "welch_classical") {
        e <- abs(res[[stat]][ok])
        expect_true(all(diff(res$p.fwer[ok][order(-e)]) >= -1e-15), label = name)
      }
      expect_length(info$null_discoveries, info$nsim)
      expect_true(all(is.na(res$p.fwer[is.na(res$p.value)])), label = name)
    }
  }
})

test_that("with independent features p.fwer is Holm's on the exact p-values, within resampling error", {
  set.seed(5)
  m <- 400
  x <- matrix(rnorm(m * 10), m, 10)
  g <- rep(c("a", "b"), each = 5)
  x[1:20, 6:10] <- x[1:20, 6:10] + 2.5
  res <- withr::with_seed(6, resample_lm(x, ~ g, data = data.frame(g = g), var_group = FALSE,
                                         moderate = FALSE, nsim = 2000, progress = FALSE,
                                         null = "rotation"))
  exact <- 2 * stats::pt(abs(res$t), 8, lower.tail = FALSE)
  holm <- stats::p.adjust(exact, "holm")
  top <- order(exact)[1:20]
  near <- holm[top] > 0.01 & holm[top] < 0.5
  expect_true(any(near))
  # resampling error of a share near p from 2000 replicates, with room
  err <- 4 * sqrt(holm[top][near] * (1 - holm[top][near]) / 2000) + 0.01
  expect_true(all(abs(res$p.fwer[top][near] - holm[top][near]) <= err))
  expect_identical(sum(res$p.fwer <= 0.05), sum(holm <= 0.05))
})

test_that("the rotation null's results are the same on any chunk size and plan, and replay", {
  skip_if_not_installed("future")
  d <- rotation_data(m = 120)
  run <- function(...) {
    withr::with_seed(21, resample_lm(d$x, ~ g, data = d$s, nsim = 50, progress = FALSE,
                                     null = "rotation", ...))
  }
  # the record keeps the chunk size; all else is the same
  same <- function(a, b) {
    attr(a, "resample")$chunk_size <- attr(b, "resample")$chunk_size <- NULL
    expect_identical(a, b)
  }
  same(run(chunk_size = 7), run())
  old <- future::plan("sequential")
  on.exit(future::plan(old), add = TRUE)
  streams <- run(parallel = TRUE, chunk_size = 10)
  future::plan("multisession", workers = 2)
  expect_identical(run(parallel = TRUE, chunk_size = 10), streams)
  future::plan("sequential")
  info <- attr(streams, "resample")
  expect_length(info$streams$sizes, 5L)
  tally <- replay_stream(streams, d$x, stream = 2)
  expect_identical(tally$m, info$streams$n_null[[2]])
  expect_length(info$null_discoveries, 50L)
})

test_that("print() and summary() give the null data's discoveries in the issue's words", {
  d <- rotation_data()
  res <- withr::with_seed(8, resample_welch(d$x, d$g, nsim = 200, progress = FALSE, null = "rotation"))
  dep <- attr(res, "resample")$dependence
  said <- sprintf("with no effect and this data's dependence, BH 5%% would report %s (median) and %s (95th percentile) discoveries",
                  dep$median, dep$q95)
  for (out in list(capture.output(print(res)), capture.output(print(summary(res))))) {
    flat <- gsub("\\s+", " ", paste(out, collapse = " "))
    expect_match(flat, said, fixed = TRUE)
    expect_match(flat, "one rotation of all features' residual space per replicate", fixed = TRUE)
  }
})

test_that("a threshold, and each contrast's own test, need the residual null", {
  d <- rotation_data(m = 40)
  s <- data.frame(g = d$g, dose = rep(1:4, 2))
  f <- withr::with_seed(1, resample_lm(d$x, ~ g + dose, coef = 2:3, data = s, nsim = 20,
                                       progress = FALSE, null = "rotation"))
  expect_error(contrast_tests(f, 1), "residual null", class = "quillbrook_error_contrast")
  expect_error(contrast_table(f), "residual null", class = "quillbrook_error_contrast")
  expect_identical(names(top_table(f))[ncol(top_table(f))], "p.fwer")
  expect_error(resample_lm(d$x, ~ g, data = d$s, null = "rotation", threshold = 1),
               class = "quillbrook_error_argument")
  expect_error(resample_welch(d$x, d$g, null = "rotation", threshold = 1), "residual null")
})
