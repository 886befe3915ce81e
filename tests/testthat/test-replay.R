# replay_stream(): one stream of a run recomputed alone from its data.

skip_if_not_installed("future")

test_that("one stream of a run can be recomputed alone", {
  withr::local_seed(1)
  withr::local_options(socketOptions = "no-delay")
  old <- future::plan(future::multisession, workers = 1)
  on.exit(future::plan(old), add = TRUE)
  set.seed(3)
  res <- resample_oneway(x3, g3, nsim = 12, chunk_size = 5, sampler = "lattice",
                         progress = FALSE, parallel = TRUE)
  future::plan(future::sequential)

  set.seed(42)
  before <- .Random.seed
  third <- replay_stream(res, x3, g3, 3)
  expect_identical(.Random.seed, before)
  expect_identical(third$m, attr(res, "resample")$streams$n_null[[3]])
  # all streams recomputed alone make up the run
  tallies <- lapply(1:3, function(b) replay_stream(res, x3, g3, b))
  expect_identical(tallies[[3]], third)
  acc <- NULL
  for (t in tallies) acc <- quillbrook:::combine_tallies(acc, t)
  expect_identical(quillbrook:::tally_p_values(acc, res$F.moderated, identity), res$p.value)
  expect_identical(acc$keep, attr(res, "resample")$null_sample)

  expect_error(replay_stream(res, x3[-1, ], g3, 1), "not the data")
  expect_error(replay_stream(res, x3, g3, 4), "at most 3")
  plain <- resample_oneway(x3, g3, nsim = 2, progress = FALSE)
  expect_error(replay_stream(plain, x3, g3, 1), "parallel = TRUE")
  # a failed replay leaves nothing behind
  expect_identical(replay_stream(res, x3, g3, 3), third)
})

test_that("the documented recipe reproduces a stream as a single-stream run", {
  withr::local_seed(1)
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  set.seed(21)
  res <- resample_oneway(x3, g3, nsim = 11, chunk_size = 4, progress = FALSE, parallel = TRUE)
  info <- attr(res, "resample")
  streams <- info$streams
  expect_identical(streams$seed_kind, c("L'Ecuyer-CMRG", "Inversion", "Rejection"))
  expect_identical(streams$draw_kind, c("Mersenne-Twister", "Inversion", "Rejection"))
  # the recipe of ?quillbrook_parallel, verbatim; it runs at the
  # top level, where .Random.seed is the session's generator
  recipe <- quote({
    .Random.seed <- streams$seeds[[b]]
    w <- floor(runif(624) * 2^32)
    w <- ifelse(w >= 2^31, w - 2^32, w)
    w[w == -2^31] <- 0
    RNGkind(streams$draw_kind[1], streams$draw_kind[2], streams$draw_kind[3])
    .Random.seed[2:626] <- c(624L, as.integer(w))
    one <- resample_oneway(x, group, nsim = streams$sizes[b], sampler = info$sampler)
  })
  top <- globalenv()
  vars <- c("streams", "b", "w", "one", "x", "group", "info")
  clash <- intersect(vars, ls(top, all.names = TRUE))
  expect_identical(clash, character())
  on.exit(rm(list = intersect(vars, ls(top)), envir = top), add = TRUE)
  assign("streams", streams, envir = top)
  assign("info", info, envir = top)
  assign("x", x3, envir = top)
  assign("group", g3, envir = top)
  for (b in seq_along(streams$sizes)) {
    assign("b", b, envir = top)
    eval(recipe, top)
    one <- get("one", envir = top)
    replayed <- replay_stream(res, x3, g3, b)
    expect_identical(attr(one, "resample")$n_null, streams$n_null[[b]])
    expect_identical(attr(one, "resample")$null_sample[seq_along(replayed$keep)], replayed$keep)
    expect_identical(attr(one, "resample")$rng_kind, streams$draw_kind)
  }
})

test_that("replay_stream() checks the data against the run's fingerprint and names what differs", {
  withr::local_seed(1)
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  run <- function(...) {
    set.seed(8)
    resample_welch(x2, g2, nsim = 8, chunk_size = 3, progress = FALSE, parallel = TRUE, ...)
  }
  plain <- run()
  pair <- c(1, 2, 3, 1, 2, 3)
  paired <- run(pair = pair)
  nudged <- x2
  nudged[17, 4] <- nudged[17, 4] + 1e-6
  swapped <- x2[c(2, 1, 3:30), ]
  cases <- list(
    list(res = plain, x = nudged, group = g2, msg = "its values differ"),
    list(res = plain, x = swapped, group = g2, msg = "its values differ"),
    list(res = plain, x = -x2, group = g2, msg = "its values differ"),
    list(res = plain, x = x2[-1, ], group = g2, msg = "It has 29 features and 6 samples; the run had 30 and 6"),
    list(res = plain, x = x2, group = factor(g2, levels = c("b", "a")), msg = "not the grouping"),
    list(res = plain, x = x2, group = c("a", "b", "a", "b", "a", "b"), msg = "not the grouping"),
    list(res = plain, x = x2, group = g2, pair = pair, msg = "not a paired run"),
    list(res = paired, x = x2, group = g2, msg = "paired run: give its `pair`"),
    list(res = paired, x = x2, group = g2, pair = c(1, 2, 3, 2, 1, 3), msg = "not the pairing")
  )
  for (case in cases) {
    expect_error(replay_stream(case$res, case$x, case$group, 1, pair = case$pair), case$msg,
                 fixed = TRUE, label = case$msg)
  }
  # the run's own data pass, and give the recorded tallies
  expect_identical(replay_stream(plain, x2, g2, 2)$m, attr(plain, "resample")$streams$n_null[[2]])
  expect_identical(replay_stream(paired, x2, g2, 3, pair = pair)$m,
                   attr(paired, "resample")$streams$n_null[[3]])
})

test_that("a run on a container is replayed from the container, with the recorded assay", {
  skip_if_not_installed("SummarizedExperiment")
  withr::local_seed(1)
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  counts <- matrix(rpois(length(x2), 5), nrow(x2))
  samples <- data.frame(condition = g2)
  # the first assay is not the one tested
  se <- SummarizedExperiment::SummarizedExperiment(assays = list(counts = counts, logexpr = x2),
                                                   colData = samples)
  set.seed(9)
  res <- resample_welch(se, "condition", assay = "logexpr", nsim = 8, chunk_size = 3,
                        progress = FALSE, parallel = TRUE)
  expect_identical(attr(res, "resample")$assay, "logexpr")
  expect_identical(attr(res, "resample")$data_class, "SummarizedExperiment")
  expect_match(capture.output(print(res))[4],
               "Data: assay \"logexpr\" of the SummarizedExperiment; intervals at level 0.95",
               fixed = TRUE)
  from_matrix <- replay_stream(res, x2, g2, 2)
  expect_identical(expect_silent(replay_stream(res, se, "condition", 2)), from_matrix)
  expect_identical(replay_stream(res, se, g2, 2, assay = 2), from_matrix)
  expect_error(replay_stream(res, se, "condition", 2, assay = "counts"), "its values differ")
})

test_that("a parallel classical run's features with missing values have streams that replay too", {
  withr::local_seed(1)
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  xm <- x2
  xm[4:6, 1] <- NA
  set.seed(10)
  # the classical null tests them against nulls of their own sizes
  res <- resample_welch(xm, g2, nsim = 7, chunk_size = 3, progress = FALSE, parallel = TRUE,
                        moderate = FALSE)
  part <- attr(res, "resample")$partial[[1]]
  expect_identical(part$streams$sizes, c(3L, 3L, 1L))
  tallies <- lapply(1:3, function(b) replay_stream(res, xm, g2, b, part = 1))
  expect_identical(vapply(tallies, function(t) t$m, 0), part$streams$n_null)
  acc <- NULL
  for (t in tallies) acc <- quillbrook:::combine_tallies(acc, t)
  expect_identical(quillbrook:::tally_p_values(acc, res$t[4:6], abs), res$p.value[4:6])
  expect_error(replay_stream(res, xm, g2, 1, part = 2), "at most 1")
})

test_that("a parallel linear-model run replays from its data alone", {
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  samples <- data.frame(batch = rep(c("b1", "b2"), each = 3), group = rep(c("a", "b"), 3))
  x <- x2
  x[2, 5] <- NA
  set.seed(11)
  res <- resample_lm(x, ~ batch + group, data = samples, nsim = 8, chunk_size = 3,
                     progress = FALSE, parallel = TRUE, trend = TRUE)
  streams <- attr(res, "resample")$streams
  for (b in seq_along(streams$sizes)) {
    expect_identical(replay_stream(res, x, stream = b)$m, streams$n_null[[b]])
  }
  expect_error(replay_stream(res, x, samples$group, 1), "from `x` alone")
  expect_error(replay_stream(res, x * 2, stream = 1), "values differ")
})
