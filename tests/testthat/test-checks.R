# What users meet at the door: the unit of their data, row names, groupings
# and messages, all settled before any draw.

scale_data <- function() {
  set.seed(31)
  x <- matrix(rnorm(40 * 6, mean = 5), nrow = 40, dimnames = list(sprintf("g%02d", 1:40), NULL))
  x[1:4, 1:3] <- x[1:4, 1:3] + 2
  x[5, ] <- 3                       # constant
  x
}

test_that("statistics and p-values do not depend on the unit of a feature", {
  x <- scale_data()
  g2 <- rep(c("a", "b"), each = 3)
  g3 <- rep(c("a", "b", "c"), each = 2)
  ref_t <- row_welch(x, g2)
  ref_f <- row_oneway(x, g3)
  tt <- unname(t.test(x[1, 1:3], x[1, 4:6])$statistic)
  runs <- list(
    welch = function(y) resample_welch(y, g2, nsim = 30, progress = FALSE),
    welch_classic = function(y) resample_welch(y, g2, nsim = 30, moderate = FALSE, progress = FALSE),
    oneway = function(y) resample_oneway(y, g3, nsim = 30, progress = FALSE),
    oneway_classic = function(y) resample_oneway(y, g3, nsim = 30, moderate = FALSE, progress = FALSE)
  )
  ref <- lapply(runs, function(run) withr::with_seed(4, run(x)))
  # powers of two change no bit; other units change the last bits only
  for (unit in c(2^-60, 2^60, 1e-12, 1e-6, 1e6, 1e12)) {
    exact <- log2(unit) == round(log2(unit))
    tol <- if (exact) 0 else 1e-10
    y <- x * unit
    expect_equal(row_welch(y, g2)$t, ref_t$t, tolerance = tol, label = unit)
    expect_equal(row_welch(y, g2)$sp, ref_t$sp * unit, tolerance = 1e-12, label = unit)
    expect_equal(row_oneway(y, g3)$F, ref_f$F, tolerance = tol, label = unit)
    expect_equal(row_welch(y, g2)$t[1], tt, tolerance = 1e-10, label = unit)
    for (r in names(runs)) {
      res <- withr::with_seed(4, runs[[r]](y))
      stat <- attr(res, "resample")$statistic
      # the variance prior is fitted on the log scale, which no unit leaves
      # exact to the last bit
      classic <- grepl("classic", r)
      expect_equal(res[[stat]], ref[[r]][[stat]], tolerance = if (classic) tol else 1e-10,
                   label = paste(r, unit))
      if (exact && classic) expect_identical(res$p.value, ref[[r]]$p.value, label = paste(r, unit))
      # a p-value may move by a null statistic or two where they tie in the last bits
      expect_lt(max(abs(res$p.value - ref[[r]]$p.value)), 3 / attr(res, "resample")$n_null)
    }
  }
  # a feature near the largest doubles: the same statistics, not 0 or NA
  y <- x
  y[1, ] <- y[1, ] * 1e300
  expect_equal(row_welch(y, g2)$t[1], tt, tolerance = 1e-10)
  expect_equal(row_oneway(y, g3)$F[1], ref_f$F[1], tolerance = 1e-10)
  for (r in names(runs)[c(2, 4)]) {
    res <- withr::with_seed(4, runs[[r]](y))
    expect_identical(res$p.value[-1], ref[[r]]$p.value[-1], label = r)
    expect_equal(res$p.value[1], ref[[r]]$p.value[1], tolerance = 1e-12, label = r)
  }
  for (r in names(runs)[c(1, 3)]) {
    expect_false(anyNA(withr::with_seed(4, runs[[r]](y))$p.value), label = r)
  }
  # a constant feature carries no evidence: p-value 1 in every test
  for (r in names(runs)) expect_identical(ref[[r]]$p.value[5], 1, label = r)
})

test_that("row names stay as they were, with only duplicates made unique", {
  x <- scale_data()[1:4, ]
  rownames(x) <- c("1005_at", "HLA-A", "HLA-A", "a b")
  want <- c("1005_at", "HLA-A", "HLA-A.1", "a b")
  g <- rep(c("a", "b"), each = 3)
  expect_identical(rownames(row_welch(x, g)), want)
  expect_identical(rownames(row_oneway(x, rep(1:3, 2))), want)
  expect_identical(rownames(resample_welch(x, g, nsim = 2, progress = FALSE)), want)
  expect_identical(rownames(resample_oneway(x, rep(1:3, 2), nsim = 2, progress = FALSE)), want)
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

test_that("bad groupings, data and settings get errors in the user's terms, before any draw", {
  x <- scale_data()[1:6, ]
  colnames(x) <- paste0("s", 1:6)
  g <- rep(c("a", "b"), each = 3)
  set.seed(3)
  before <- .Random.seed
  expect_snapshot(error = TRUE, {
    resample_welch(x)
    row_welch(x, factor(c("a", "a", "b", "b", NA, NA), exclude = NULL))
    row_welch(x, c("a", "a", "a", "a", "a", "b"))
    row_welch(x, setNames(g, paste0("t", 1:6)))
    row_welch(x, c("", "", "", "b", "b", "b"))
    resample_welch(x, g, nsim = 2^31)
    withr::with_options(list(quillbrook.progress = "yes"), resample_welch(x, g, nsim = 2))
    resample_welch(x, g, null = "block")
    resample_welch(x, g, tail = "gpd")
    permute_oneway(replace(x, 2, NA), rep(1:2, 3), nsim = 1)
    simulate_two_group((1:10) / 10, c(1, -1), 2, 2, 1)
    simulate_two_group((1:10) / 10, c(1, 0), 2, 2, 1)
    simulate_two_group((1:10) / 10, c(1, Inf), 2, 2, 1)
  })
  expect_identical(.Random.seed, before)
})

test_that("null and sampler accept abbreviations alike; the lattice needs a known generator", {
  x <- scale_data()
  g <- rep(c("a", "b"), each = 3)
  a <- withr::with_seed(2, resample_welch(x, g, nsim = 3, null = "res", sampler = "lat",
                                          progress = FALSE))
  b <- withr::with_seed(2, resample_welch(x, g, nsim = 3, null = "residual", sampler = "lattice",
                                          progress = FALSE))
  expect_identical(a, b)
  # the default sampler is the lattice where the generator allows it
  expect_identical(attr(b, "resample")$sampler, "lattice")

  # a user-supplied generator is refused up front by the tests (its
  # outputs may be anywhere), and "auto" falls back to sample.int()
  local_rng("Wichmann-Hill")
  set.seed(3)
  before <- .Random.seed
  expect_error(resample_welch(x, g, nsim = 3, sampler = "lattice", progress = FALSE),
               "lattice")
  expect_identical(.Random.seed, before)
  res <- resample_welch(x, g, nsim = 3, progress = FALSE)
  expect_identical(attr(res, "resample")$sampler, "sample.int")
})

test_that("each kind of error has its class, and every error is a quillbrook_error", {
  set.seed(5)
  x <- matrix(rnorm(60), nrow = 10, dimnames = list(NULL, paste0("s", 1:6)))
  g <- rep(c("a", "b"), each = 3)
  s <- data.frame(group = g, subject = rep(1:3, 2), row.names = colnames(x))
  # no variation within the groups: nothing to resample
  flat <- matrix(rep(c(1, 1, 1, 2, 2, 2), each = 10), nrow = 10)
  welch <- resample_welch(x, g, nsim = 2, progress = FALSE)
  cases <- list(
    argument = quote(resample_welch(x, g, nsim = 0)),
    argument = quote(resample_welch(x, g, tail = "gpd")),
    argument = quote(resample_lm(x, ~ group, data = s, level = 2)),
    data = quote(row_welch(letters[1:6], g)),
    data = quote(resample_welch(x[0, ], g)),
    container = quote(resample_welch(x, g, assay = "counts")),
    group = quote(row_welch(x, rep("a", 6))),
    group = quote(resample_welch(x)),
    pair = quote(resample_welch(x, g, pair = c(1, 2, 3, 1, 2, NA))),
    sample_names = quote(row_welch(x, setNames(g, paste0("t", 1:6)))),
    design = quote(resample_lm(x, ~ group)),
    design = quote(resample_lm(x, ~ group + age, data = s)),
    contrast = quote(resample_lm(x, ~ group, data = s, coef = "nosuch")),
    var_group = quote(resample_lm(x, ~ group, data = s, var_group = "nosuch")),
    block = quote(resample_lm(x, ~ group, data = s, block = "nosuch")),
    correlation = quote(resample_lm(x, ~ group, data = s, correlation = 0.3)),
    weights = quote(resample_lm(x, ~ group, data = s, weights = rep(-1, 6))),
    null = quote(resample_welch(flat, g, nsim = 2, progress = FALSE)),
    plot = quote(plot(welch, which = 5)),
    print = quote(print(welch, n = -1)),
    print = quote(summary(welch, fdr = 2))
  )
  if (requireNamespace("future", quietly = TRUE)) {
    old <- future::plan(future::sequential)
    on.exit(future::plan(old), add = TRUE)
    run <- resample_welch(x, g, nsim = 4, progress = FALSE, parallel = TRUE)
    cases <- c(cases, list(argument = quote(resample_welch(x, g, parallel = list(workers = 2))),
                           replay = quote(replay_stream(run, x * 2, g, 1)),
                           replay = quote(replay_stream(run, x, g, 1, pair = rep(1:3, 2))),
                           replay = quote(replay_stream(welch, x, g, 1)),
                           replay = quote(replay_stream(run, x, g, 99))))
  }
  for (i in seq_along(cases)) {
    kind <- paste0("quillbrook_error_", names(cases)[i])
    label <- deparse(cases[[i]])
    err <- expect_error(eval(cases[[i]]), class = kind, info = label)
    # the kind comes first, then the package's class
    expect_identical(class(err)[1:2], c(kind, "quillbrook_error"), info = label)
  }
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
