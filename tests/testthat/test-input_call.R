# The checked call: the entries' arguments read once, checked into one
# object, and what the record keeps of it.

test_that("entry_args() reads given arguments and defaults, and names those missing", {
  f <- function(x, group, nsim = NULL, null = c("a", "b"), level = 0.95) {
    quillbrook:::entry_args(environment())
  }
  cases <- list(
    list(got = f(1, 2), names = c("x", "group", "nsim", "null", "level"), missing = character()),
    list(got = f(1), names = c("x", "nsim", "null", "level"), missing = "group"),
    list(got = f(1, level = 0.9), names = c("x", "nsim", "null", "level"), missing = "group")
  )
  for (case in cases) {
    expect_identical(names(case$got), case$names)
    expect_identical(attr(case$got, "missing"), case$missing)
  }
  expect_identical(cases[[1]]$got$null, c("a", "b"))
  expect_null(cases[[1]]$got$nsim)
  expect_identical(cases[[3]]$got$level, 0.9)
})

test_that("each entry checks into a checked call of its kind, which the record keeps", {
  x <- golub[1:60, ]
  s <- data.frame(batch = rep(c("b1", "b2"), length.out = ncol(x)), group = golub_class)
  cases <- list(
    list(entry = resample_welch, args = list(x, golub_class), kind = "two_groups"),
    list(entry = resample_welch, args = list(x[, 1:8], rep(c("a", "b"), 4), pair = rep(1:4, each = 2)),
         kind = "two_groups"),
    list(entry = resample_oneway, args = list(chiaretti[1:60, ], chiaretti_class), kind = "one_way"),
    list(entry = resample_lm, args = list(x, ~ batch + group, data = s), kind = "model")
  )
  for (case in cases) {
    inputs <- do.call(inputs_of, c(list(case$entry), case$args))
    expect_s3_class(inputs, "quillbrook_inputs")
    expect_identical(inputs$kind, case$kind)
    expect_identical(dim(inputs$x), dim(case$args[[1]]))
    expect_identical(is.null(inputs$groups), case$kind == "model")
    res <- withr::with_seed(1, do.call(case$entry, c(case$args, list(nsim = 2, progress = FALSE))))
    kept <- attr(res, "resample")$inputs
    # the values, the data and the entry's frame stay out of the record,
    # and of the run only what its results depend on
    expect_identical(names(kept), c("kind", "groups", "model", "options", "run"))
    expect_identical(names(kept$run), c("nsim", "null", "sampler", "tail"))
    expect_identical(kept$groups, inputs$groups)
  }
  paired <- do.call(inputs_of, c(list(resample_welch), cases[[2]]$args))
  expect_identical(paired$groups$pairs$first, c(1L, 3L, 5L, 7L))
})

test_that("a malformed checked call is refused before it reaches a setup", {
  good <- inputs_of(resample_welch, golub[1:20, ], golub_class)
  bad <- list(
    kind = function(i) { i$kind <- "welch"; i },
    values = function(i) { i$x <- as.data.frame(i$x); i },
    groups = function(i) { i$groups <- NULL; i },
    options = function(i) { i$options$level <- NULL; i },
    frame = function(i) { i$call <- NULL; i }
  )
  expect_s3_class(quillbrook:::validate_inputs(good), "quillbrook_inputs")
  for (what in names(bad)) {
    expect_error(quillbrook:::validate_inputs(bad[[what]](good)), label = what)
  }
})
