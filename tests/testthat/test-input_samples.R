# Sample-indexed inputs matched to the columns of x by name: a reordered
# annotation must give the result of the ordered one, never a silent
# misalignment; names that are not the columns' are refused.

test_that("every name-bearing input is matched to colnames(x), whatever its order", {
  d <- lm_data(200, seed = 11)
  x <- d$x
  colnames(x) <- sprintf("S%02d", 1:12)
  s <- d$samples
  rownames(s) <- colnames(x)
  x[1:20, s$group == "trt"] <- x[1:20, s$group == "trt"] + 2
  o <- c(12:7, 1:6)
  X <- model.matrix(~ batch + group, s)
  g <- setNames(s$group, colnames(x))
  pair <- setNames(rep(1:6, each = 2), colnames(x))
  g3 <- setNames(rep(c("a", "b", "c"), 4), colnames(x))
  run <- function(f, ...) {
    set.seed(3)
    f(..., nsim = 3, progress = FALSE)
  }
  cases <- list(
    data = list(function(v) run(resample_lm, x, ~ batch + group, data = v), s, s[o, ]),
    design = list(function(v) run(resample_lm, x, v), X, X[o, ]),
    var_group = list(function(v) run(resample_lm, x, ~ batch + group, data = s, var_group = v),
                     g, g[o]),
    welch_group = list(function(v) run(resample_welch, x, v), g, g[o]),
    oneway_group = list(function(v) run(resample_oneway, x, v), g3, g3[o]),
    pair = list(function(v) run(resample_welch, x, g, pair = v), pair, pair[o]))
  for (name in names(cases)) {
    case <- cases[[name]]
    expect_identical(case[[1]](case[[3]]), case[[1]](case[[2]]), info = name)
    bad <- case[[2]]
    if (is.null(dim(bad))) names(bad)[1] <- "nobody" else rownames(bad)[1] <- "nobody"
    expect_error(case[[1]](bad), class = "quillbrook_error_sample_names", info = name)
  }
})

test_that("a container's sample data and an explicit data frame are matched alike", {
  skip_if_not_installed("SummarizedExperiment")
  d <- lm_data(150, seed = 12)
  x <- d$x
  colnames(x) <- sprintf("S%02d", 1:12)
  s <- d$samples
  rownames(s) <- colnames(x)
  se <- SummarizedExperiment::SummarizedExperiment(list(expr = x), colData = s)
  o <- sample(12)
  set.seed(4)
  ref <- resample_lm(x, ~ batch + group, data = s, nsim = 3, progress = FALSE)
  set.seed(4)
  got <- resample_lm(se, ~ batch + group, data = s[o, ], nsim = 3, progress = FALSE)
  expect_equal(got$t.moderated, ref$t.moderated, tolerance = 1e-12)
  expect_identical(got$p.value, ref$p.value)
})

test_that("names that say nothing about the samples leave the order as it is", {
  x <- matrix(0, 2, 4, dimnames = list(NULL, c("d", "c", "b", "a")))
  cases <- list(
    unnamed = 1:4,
    positions = setNames(1:4, 1:4),                         # model.matrix()'s row names
    auto_rows = data.frame(v = 1:4),
    same = setNames(1:4, c("d", "c", "b", "a")))
  for (name in names(cases)) {
    expect_identical(match_samples(cases[[name]], colnames(x), "v"), cases[[name]], info = name)
  }
  expect_identical(match_samples(setNames(1:4, letters[1:4]), colnames(x), "v"),
                   setNames(4:1, c("d", "c", "b", "a")))
  expect_identical(match_samples(setNames(1:4, letters[1:4]), NULL, "v"), setNames(1:4, letters[1:4]))
  # another length: the caller's own check speaks
  expect_identical(match_samples(setNames(1:3, letters[1:3]), colnames(x), "v"), setNames(1:3, letters[1:3]))
  expect_snapshot(error = TRUE, {
    match_samples(setNames(1:4, c("a", "a", "b", "c")), colnames(x), "group")
    match_samples(setNames(1:4, c("a", "b", "c", "e")), colnames(x), "data")
  })
})

test_that("a named grouping is matched to the columns by name", {
  x <- scale_data()
  colnames(x) <- paste0("s", 1:6)
  g <- setNames(rep(c("a", "b"), each = 3), colnames(x))
  shuffled <- g[c(4, 1, 6, 2, 5, 3)]
  expect_identical(row_welch(x, shuffled), row_welch(x, g))
  expect_identical(withr::with_seed(1, resample_welch(x, shuffled, nsim = 3, progress = FALSE)),
                   withr::with_seed(1, resample_welch(x, g, nsim = 3, progress = FALSE)))
})

test_that("a grouping with missing values says how many and which samples", {
  x <- matrix(rnorm(5 * 14), 5)
  named <- `colnames<-`(x, sprintf("s%02d", 1:14))
  g <- rep(c("a", "b"), 7)
  cases <- list(
    list(x, replace(g, c(2, 5), NA), "2 samples have no group: columns 2, 5."),
    list(named, replace(g, 9, NA), "1 sample has no group: \"s09\"."),
    # a named grouping by its own names, whatever the order of x's columns
    list(named[, 14:1], stats::setNames(replace(g, 3, NA), colnames(named)), "\"s03\"."),
    list(x, replace(g, 1:12, NA), "12 samples have no group: columns 1, 2, 3, 4, 5, 6, 7, 8, 9, 10 and 2 more."),
    list(x, factor(replace(g, 4, NA), exclude = NULL), "1 sample has no group: column 4."))
  for (case in cases) {
    expect_error(resample_welch(case[[1]], case[[2]], nsim = 2, progress = FALSE), case[[3]],
                 fixed = TRUE, class = "quillbrook_error_group")
  }
  expect_error(resample_lm(x, ~ g, data = data.frame(g = g), var_group = replace(g, 7, NA)),
               "1 sample has no var_group: column 7.", fixed = TRUE,
               class = "quillbrook_error_var_group")
})
