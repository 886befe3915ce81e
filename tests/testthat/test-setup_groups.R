# The group tests' setups with a block: resample_lm()'s test, and what
# their record keeps, prints and replays of the tested groups.

test_that("resample_welch() and resample_oneway() with a block are resample_lm()'s test", {
  d <- block_data(300, seed = 7)
  g <- factor(d$samples$group)
  lm_res <- resample_lm(d$x, ~ group, data = d$samples, block = "subject", correlation = 0.3,
                        nsim = 2, progress = FALSE)
  welch <- resample_welch(d$x, g, block = d$samples$subject, correlation = 0.3, nsim = 2,
                          progress = FALSE)
  expect_equal(welch$t.moderated, lm_res$t.moderated, tolerance = 1e-8)
  # the classical column is t.test()'s, second group first
  expect_equal(welch$t, -row_welch(d$x, g)$t)
  expect_equal(attr(welch, "resample")$block$correlation, 0.3)
  g4 <- factor(rep(c("p", "q", "r", "s"), each = 5))
  s4 <- transform(d$samples, g4 = g4)
  ow <- resample_oneway(d$x, g4, block = d$samples$subject, nsim = 2, progress = FALSE)
  lm4 <- resample_lm(d$x, ~ g4, coef = 2:4, data = s4, block = "subject", nsim = 2,
                     progress = FALSE)
  expect_equal(ow$F.moderated, lm4$F.moderated, tolerance = 1e-8)
})

test_that("group tests with a block record, print and replay their tested groups", {
  skip_if_not_installed("future")
  old <- future::plan("sequential")
  on.exit(future::plan(old), add = TRUE)
  d <- block_data(120, seed = 9)
  g <- factor(d$samples$group)
  g4 <- factor(rep(c("p", "q", "r", "s"), each = 5))
  # blocks that cross the groups leave one variance group
  cross <- rep(1:10, 2)
  runs <- list(
    welch = list(group = g, title = "Welch t tests with a resampled null: diff = \"b\" - \"a\"",
                 samples = "Samples: \"a\" \\(10\\), \"b\" \\(10\\)",
                 run = function(p) resample_welch(d$x, g, block = cross, correlation = 0.2,
                                                  nsim = 4, chunk_size = 2, progress = FALSE,
                                                  parallel = p)),
    oneway = list(group = g4, title = "One-way ANOVA F tests with a resampled null: 4 classes",
                  samples = "Samples: \"p\" \\(5\\), \"q\" \\(5\\)",
                  run = function(p) resample_oneway(d$x, g4, block = cross, correlation = 0.2,
                                                    nsim = 4, chunk_size = 2, progress = FALSE,
                                                    parallel = p)))
  for (nm in names(runs)) {
    r <- runs[[nm]]
    # the record keeps the one variance group beside the tested groups
    res <- suppressMessages(withr::with_seed(3, r$run(TRUE)))
    info <- attr(res, "resample")
    expect_identical(info$groups, levels(r$group), label = nm)
    expect_identical(info$sizes, tabulate(r$group), label = nm)
    expect_identical(info$var_groups, c(all = 20L), label = nm)
    expect_output(print(res), r$title)
    expect_output(print(res), r$samples)
    s <- suppressMessages(replay_stream(res, d$x, r$group, 2))
    expect_identical(s$m, info$streams$n_null[2], label = nm)
  }
})
