# nt_tally's nulls drawn without replacement ("blocks", "permutations"):
# the replicates of ct_block_sim and cf_sim_perm from the same seed, bit
# for bit, tallied as tally_null() tallies them; and the choice of kind.

block_null <- function(pool, rows, sizes, scale) {
  list(model = list(statistic = stat_code[["class_t"]], sizes = as.integer(sizes)),
       draw = list(null = "blocks", pool = pool, rows = rows, scale = scale, top = 8L))
}

permutation_null <- function(z, sizes, scale, moderation = NULL) {
  code <- stat_code[[if (is.null(moderation)) "anova_f" else "moderated_f"]]
  list(model = c(list(statistic = code, sizes = as.integer(sizes)), moderation),
       draw = list(null = "permutations", z = z, scale = scale, top = 8L))
}

tally_call <- function(null, obs, nsim, keep = 12L) {
  .Call(nt_tally, null$model, null$draw, obs, as.integer(nsim), as.integer(keep), 0L, 0L)
}

test_that("blocks and permutations tally ct_block_sim's and cf_sim_perm's replicates", {
  local_rng()
  rows <- 10L
  scale <- c(runif(rows - 1L, 0.5, 2), 0)
  z <- matrix(rnorm(rows * 7), rows)
  s0 <- runif(rows, 0.5, 2)
  moderated <- function(d0) {
    function(n) {
      res <- .Call(cf_sim_perm, z, c(2L, 3L, 2L), scale, n)
      ms <- res$rmse^2
      mv <- if (is.infinite(d0)) rep_len(s0, length(ms)) else (d0 * s0 + ms * 4) / (d0 + 4)
      res$F * ms / mv
    }
  }
  cases <- list(
    # pools long enough to draw each block without replacement, and too short
    blocks = list(null = block_null(rnorm(60), rows, c(3, 3), scale), extreme = abs),
    blocks_short = list(null = block_null(rnorm(25), rows, c(3, 4), scale), extreme = abs),
    permutations = list(null = permutation_null(z, c(2, 3, 2), scale), extreme = identity,
                        oracle = function(n) .Call(cf_sim_perm, z, c(2L, 3L, 2L), scale, n)$F),
    moderated = list(null = permutation_null(z, c(2, 3, 2), scale,
                                             list(df = 4L, prior_df = 3.5, prior_var = s0)),
                     extreme = identity, oracle = moderated(3.5)),
    moderated_infinite = list(null = permutation_null(z, c(2, 3, 2), scale,
                                                      list(df = 4L, prior_df = Inf, prior_var = s0)),
                              extreme = identity, oracle = moderated(Inf)))
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    if (startsWith(nm, "blocks")) {
      d <- cs$null$draw
      sizes <- cs$null$model$sizes
      cs$oracle <- function(n) .Call(ct_block_sim, d$pool, d$rows, sizes[1], sizes[2], d$scale, n, 1L)$t
    }
    set.seed(31)
    ref <- cs$oracle(5L)
    after <- .Random.seed
    tied <- sample(cs$extreme(ref[is.finite(ref)]), 3)
    obs <- sort(c(runif(15, 0, 4), tied, 0, Inf))
    set.seed(31)
    res <- tally_call(cs$null, obs, 5L)
    expect_identical(.Random.seed, after, label = nm)
    expect_identical(res, tally_null(ref, obs, cs$extreme, 12L, 8L), label = nm)
    # replicates split over two calls add up to the same tally
    set.seed(31)
    a <- tally_call(cs$null, obs, 2L, 1000L)
    b <- tally_call(cs$null, obs, 3L, 1000L)
    expect_identical(.Random.seed, after, label = nm)
    expect_identical(a$counts + b$counts, res$counts, label = nm)
    expect_identical(c(a$keep, b$keep), ref[!is.na(ref)], label = nm)
  }
})

test_that("a bad kind or description is refused before any draw", {
  local_rng()
  z <- matrix(rnorm(12), 2)
  blocks <- block_null(rnorm(12), 2L, c(3, 3), c(1, 1))
  perms <- permutation_null(z, c(3, 3), c(1, 1))
  modified <- function(base, part, ...) {
    base[[part]] <- utils::modifyList(base[[part]], list(...))
    base
  }
  msg <- function(s) paste0("nt_tally: ", s)
  cases <- list(
    list(modified(blocks, "draw", null = "block"),
         msg("null must be \"pools\", \"classes\", \"blocks\", \"permutations\" or \"rotation\"")),
    list(modified(blocks, "model", statistic = 3L), msg("a block null's statistic must be 2")),
    list(modified(blocks, "model", sizes = c(3L, 0L)),
         msg("a block null needs two group sizes of at least 1")),
    list(modified(blocks, "draw", rows = -1L), msg("rows must not be negative")),
    list(modified(blocks, "draw", pool = numeric(0)),
         msg("a block null's pool must hold 1 to 2147483647 values")),
    list(modified(blocks, "draw", scale = 1), msg("length(scale) != rows")),
    list(modified(perms, "model", statistic = 2L), msg("a permutation null's statistic must be 3 or 4")),
    list(modified(perms, "draw", scale = 1), msg("length(scale) != rows")),
    list(modified(perms, "model", sizes = c(3L, 2L)),
         msg("class sizes must describe two or more classes of the columns")),
    list(modified(perms, "model", sizes = 6L),
         msg("class sizes must describe two or more classes of the columns")),
    list(modified(perms, "model", sizes = c(6L, 0L)), msg("class sizes must be at least 1")),
    list(modified(perms, "model", statistic = 4L, df = 4, prior_df = -1, prior_var = c(1, 1)),
         msg("df must be > 0 and prior_df >= 0")),
    list(modified(perms, "model", statistic = 4L, df = 4, prior_df = 2, prior_var = 1),
         msg("length(prior_var) != rows")),
    list(modified(perms, "model", statistic = 4L), msg("missing element df")))
  set.seed(2)
  before <- .Random.seed
  for (cs in cases) {
    expect_native_error(tally_call(cs[[1]], 1, 2L), cs[[2]])
    expect_identical(.Random.seed, before, label = cs[[2]])
  }
})

test_that("statistic codes come from the native side, by name", {
  codes <- vapply(names(stat_code), function(n) .Call(nt_statistic_code, n), 1L)
  expect_identical(codes, stat_code)
  expect_native_error(.Call(nt_statistic_code, "welch"), "nt_statistic_code: no statistic \"welch\"")
})

# Runs of one long native tally each (chunk_size = nsim) on every kind of
# null, far longer than the stops below allow them.
stop_x <- function() {
  withr::local_seed(41)
  matrix(rnorm(2000 * 8), 2000)
}
stop_runs <- list(
  pools = function(x, parallel) {
    resample_welch(x, rep(1:2, each = 4), nsim = 1e5, chunk_size = 1e5, progress = FALSE,
                   parallel = parallel)
  },
  classes = function(x, parallel) {
    resample_welch(x, rep(1:2, each = 4), nsim = 1e5, chunk_size = 1e5, progress = FALSE,
                   parallel = parallel, moderate = FALSE)
  },
  blocks = function(x, parallel) {
    resample_welch(x, rep(1:2, each = 4), nsim = 1e5, chunk_size = 1e5, progress = FALSE,
                   parallel = parallel, moderate = FALSE, null = "block")
  },
  permutations = function(x, parallel) {
    resample_oneway(x, rep(1:3, c(3, 3, 2)), nsim = 1e5, chunk_size = 1e5, progress = FALSE,
                    parallel = parallel, null = "permutation")
  })

test_that("a time limit ends a long tally within a second, as R's own error, on every null", {
  skip_on_cran()
  x <- stop_x()
  # R's own error at a time limit, the oracle for what the caller gets
  own <- tryCatch({
    setTimeLimit(elapsed = 0.05, transient = TRUE)
    repeat Sys.sleep(0.01)
  }, error = identity)
  setTimeLimit()
  short <- function() {
    set.seed(9)
    resample_welch(x[1:40, ], rep(1:2, each = 4), nsim = 5, progress = FALSE)
  }
  before <- short()
  # the plan of each path, set (and its workers up) before the clock starts
  plans <- list(single = NULL)
  if (requireNamespace("future", quietly = TRUE)) {
    plans$sequential <- function() future::plan(future::sequential)
    plans$multisession <- function() {
      future::plan(future::multisession, workers = 2)
      invisible(future::value(lapply(1:2, function(i) future::future(NULL))))
    }
    old <- future::plan()
    withr::local_options(socketOptions = "no-delay")
    on.exit(future::plan(old), add = TRUE)
  }
  limit <- 0.5
  for (kind in names(stop_runs)) {
    for (path in names(plans)) {
      label <- paste(kind, path)
      # a stop leaves socket workers' connections out of step: new ones
      if (!is.null(plans[[path]])) plans[[path]]()
      set.seed(3)
      t0 <- proc.time()[["elapsed"]]
      err <- tryCatch({
        setTimeLimit(elapsed = limit, transient = TRUE)
        stop_runs[[kind]](x, !is.null(plans[[path]]))
        NULL
      }, error = identity)
      setTimeLimit()
      seconds <- proc.time()[["elapsed"]] - t0
      expect_lt(seconds - limit, 1, label = label)
      # R's error, or future's when the limit fell while a result was read
      # (as ?quillbrook_parallel says), which names R's
      if (inherits(err, "FutureError")) {
        expect_match(conditionMessage(err), conditionMessage(own), fixed = TRUE, label = label)
        next
      }
      expect_identical(class(err), class(own), label = label)
      expect_identical(conditionMessage(err), conditionMessage(own), label = label)
    }
  }
  if (!is.null(plans$sequential)) plans$sequential()
  # the stopped runs left the RNG scope: a run from a seed draws as before
  expect_identical(short(), before)
})

test_that("an interrupt ends a long tally within a second, as R's own, on every null", {
  skip_on_cran()
  skip_on_os("windows")
  skip_if_not_installed("callr")
  # a child R process runs each long run in turn, and is sent SIGINT once
  # each has been going for half a second
  child <- callr::r_bg(function(runs, x) {
    suppressPackageStartupMessages(library(quillbrook))
    out <- list()
    for (kind in names(runs)) {
      cat("go", kind, "\n")
      flush(stdout())
      got <- tryCatch({
        runs[[kind]](x, FALSE)
        "finished"
      }, interrupt = function(cond) class(cond))
      out[[kind]] <- got
      cat("stopped", kind, "\n")
      flush(stdout())
    }
    set.seed(9)
    out$short <- resample_welch(x[1:40, ], rep(1:2, each = 4), nsim = 5, progress = FALSE)
    out
  }, args = list(runs = lapply(stop_runs, `environment<-`, globalenv()), x = stop_x()))
  on.exit(child$kill(), add = TRUE)
  # seconds from each SIGINT to the child's word that the run stopped
  waited <- numeric()
  deadline <- proc.time()[["elapsed"]] + 120
  sent <- NA
  while (child$is_alive() && proc.time()[["elapsed"]] < deadline) {
    child$poll_io(50)
    for (line in trimws(child$read_output_lines())) {
      if (startsWith(line, "go ")) {
        Sys.sleep(0.5)
        sent <- proc.time()[["elapsed"]]
        child$interrupt()
      } else if (startsWith(line, "stopped ")) {
        waited[[sub("stopped ", "", line)]] <- proc.time()[["elapsed"]] - sent
      }
    }
  }
  child$wait(10000)
  got <- child$get_result()
  set.seed(9)
  short <- resample_welch(stop_x()[1:40, ], rep(1:2, each = 4), nsim = 5, progress = FALSE)
  for (kind in names(stop_runs)) {
    expect_identical(got[[kind]], c("interrupt", "condition"), label = kind)
    expect_lt(waited[[kind]], 1, label = kind)
  }
  # the interrupted runs left the RNG scope: a run from a seed draws as here
  # (to rounding: this session may run under valgrind, whose long doubles
  # round otherwise than the child's; a stream left astray moves every draw)
  expect_equal(got$short, short, tolerance = 1e-10)
})
