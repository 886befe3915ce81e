# The runner shared by the tests: chunk scheduling, tallies, the default
# number of replicates.

test_that("chunks are produced one at a time: memory does not grow with nsim", {
  calls <- 0L
  sizes <- integer()
  fun <- function(n, keep) {
    calls <<- calls + 1L
    sizes <<- c(sizes, n)
    if (calls == 3L) stop("enough")
    list(counts = c(1, 0), m = 1, keep = 1)
  }
  # 2^31 - 1 replicates in chunks of 7: a list of all chunk sizes would take
  # gigabytes; the run reaches its third chunk at once instead
  mem <- gc(reset = TRUE)
  expect_error(quillbrook:::run_chunks(.Machine$integer.max, 7L, fun, progress = FALSE), "enough")
  expect_identical(sizes, c(7L, 7L, 7L))
  expect_lt(sum(gc()[, 6]) - sum(mem[, 2]), 50)
  # the last chunk takes what is left
  calls <- 0L
  sizes <- integer()
  quillbrook:::run_chunks(10, 4L, function(n, keep) {
    sizes <<- c(sizes, n)
    list(counts = c(1, 0), m = 1, keep = 1)
  }, progress = FALSE)
  expect_identical(sizes, c(4L, 4L, 2L))
})

test_that("tallies count null statistics at least as extreme as each observed one", {
  set.seed(12)
  stat <- c(rnorm(50), NA, 0, 0, Inf)
  null <- c(rnorm(3000), NaN, 0, -Inf)
  for (extreme in list(abs, identity)) {
    obs <- quillbrook:::tally_obs(stat, extreme)
    # in two parts, added up, as chunks are
    tally <- quillbrook:::combine_tallies(tally_null(null[1:1000], obs, extreme),
                                          tally_null(null[-(1:1000)], obs, extreme))
    p <- quillbrook:::tally_p_values(tally, stat, extreme)
    nn <- extreme(null[!is.na(null)])
    expect_equal(p, p_by_definition(extreme(stat), nn), tolerance = 1e-15)
    expect_identical(tally$keep, null[!is.na(null)])
  }
})

test_that("observed ranks are each value's first position among the sorted ones", {
  set.seed(13)
  stats <- list(c(round(rnorm(500), 1), NA, 0, -0, Inf, -Inf, NaN, 0), 2, NA_real_, numeric(),
                c(3, 3, 3))
  for (stat in stats) {
    for (extreme in list(abs, identity)) {
      r <- quillbrook:::observed_ranks(stat, extreme)
      e <- extreme(stat[!is.na(stat)])
      expect_identical(r$has, which(!is.na(stat)))
      expect_identical(r$at, match(e, sort(e)))
      expect_identical(e[r$order], sort(e))
    }
  }
})

test_that("the default nsim pools its target of null statistics", {
  cases <- list(c(features = 20000, target = 1e6, nsim = 50),
                c(features = 3051, target = 1e6, nsim = 328),
                c(features = 1e6, target = 1e6, nsim = 1), c(features = 850000, target = 1e6, nsim = 2),
                c(features = 1, target = 1e6, nsim = 1e6), c(features = 20000, target = 2e5, nsim = 10),
                c(features = 850000, target = 2e5, nsim = 1), c(features = 3051, target = 2.5e5, nsim = 82))
  for (cs in cases) {
    expect_identical(quillbrook:::default_nsim(cs[["features"]], cs[["target"]]),
                     as.integer(cs[["nsim"]]))
  }
  # null data: nothing passes the cutoff, the least null
  set.seed(1)
  x <- matrix(rnorm(2000 * 4), 2000)
  res <- resample_welch(x, rep(1:2, 2), progress = FALSE)
  expect_identical(attr(res, "resample")$nsim, 100L)
  expect_identical(attr(res, "resample")$n_null, 2e5)
})

test_that("the default null is sized by the BH cutoff of the reference p-values", {
  set.seed(3)
  m <- 5000
  # the cutoff from p.adjust(): k features pass at 0.05 k / m
  oracle <- function(p) {
    k <- sum(stats::p.adjust(p, "BH") <= 0.05)
    if (k == 0) return(2e5)
    min(1e6, max(2e5, 400 / (0.05 * k / length(p))))
  }
  shifted <- function(share, by) c(rnorm(m * share, by), rnorm(m * (1 - share)))
  cases <- list(
    none = list(stat = rnorm(m), ref = list(statistic = "t", df = 10)),
    many = list(stat = shifted(0.3, 8), ref = list(statistic = "t", df = 10)),
    some = list(stat = shifted(0.05, 4.5), ref = list(statistic = "t", df = 10)),
    few = list(stat = shifted(0.004, 7), ref = list(statistic = "t", df = 8)),
    f = list(stat = shifted(0.03, 4)^2, ref = list(statistic = "F", df = c(1, 12))))
  for (name in names(cases)) {
    cs <- cases[[name]]
    p <- if (cs$ref$statistic == "t") 2 * stats::pt(abs(cs$stat), cs$ref$df, lower.tail = FALSE)
         else stats::pf(cs$stat, 1, 12, lower.tail = FALSE)
    with_na <- c(cs$stat, NA)
    got <- quillbrook:::null_target(with_na, quillbrook:::tail_reference(cs$ref$statistic, cs$ref$df))
    expect_equal(got, oracle(p), label = name)
  }
  # the bounds are reached at both ends, and a case lies between them
  targets <- vapply(cases, function(cs) quillbrook:::null_target(cs$stat, cs$ref), 0)
  expect_identical(unname(targets[c("none", "many", "few")]), c(2e5, 2e5, 1e6))
  expect_true(targets[["some"]] > 2e5 && targets[["some"]] < 1e6)

  # a default call: nsim from that target and the features in the null
  x <- matrix(rnorm(4000 * 6), 4000)
  x[1:800, 1:3] <- x[1:800, 1:3] + 4
  res <- resample_welch(x, rep(1:2, each = 3), progress = FALSE)
  info <- attr(res, "resample")
  p <- 2 * stats::pt(abs(res$t.moderated), info$df_residual + info$prior$df, lower.tail = FALSE)
  expect_identical(info$nsim, as.integer(ceiling(oracle(p) / info$pooled)))
  expect_gte(info$n_null, 2e5)
})

test_that("the setup validator refuses what run_test() and the methods could not use", {
  ok <- list(stat = c(1, -2), extreme = abs, columns = data.frame(t = c(1, -2)),
             tally = function(n, keep) NULL, reference = list(statistic = "t", df = 4),
             draws = 12, names = c("a", "b"),
             info = list(test = "welch", setup = "two_groups", title = "T", statistic = "t",
                         null = "residual",
                         groups = c("a", "b"), sizes = c(3L, 3L), pooled = 2L, features = 2L))
  expect_identical(quillbrook:::validate_setup(ok), ok)
  broken <- list(
    stat = list(stat = letters[1:2]),
    extreme = list(extreme = sqrt),
    columns = list(columns = data.frame(t = 1)),
    tally = list(tally = NULL),
    reference = list(reference = list(statistic = "chisq")),
    draws = list(draws = NA_real_),
    names = list(names = "a"),
    info = list(info = ok$info[names(ok$info) != "title"]),
    parts = list(parts = list(list(index = 1L, setup = list()))))
  for (nm in names(broken)) {
    expect_error(quillbrook:::validate_setup(replace(ok, names(broken[[nm]]), broken[[nm]])),
                 class = "quillbrook_error_setup", label = nm)
  }
  expect_snapshot(quillbrook:::validate_setup(replace(ok, "info", broken$info)), error = TRUE)
})
