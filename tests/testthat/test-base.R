# The package's classed errors.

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
