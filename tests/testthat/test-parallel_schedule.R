# The schedule of a run on workers: pieces of streams, the draws while
# workers start, socket workers and what workers keep between pieces.

skip_if_not_installed("future")

test_that("pieces take whole streams shorter than their budget together", {
  # the queue of a 1500-replicate run in streams of 24, chunks of 10, two
  # workers: pieces sent in turn, each back before the next is made
  run <- new.env()
  sizes <- quillbrook:::stream_sizes(1500L, 24L)
  run$left <- sizes
  run$busy <- logical(length(sizes))
  run$states <- as.list(seq_along(sizes))
  run$chunk <- 10L
  run$workers <- 2L
  pieces <- list()
  while (!is.null(units <- quillbrook:::next_piece(run))) {
    for (u in units) run$left[[u$b]] <- run$left[[u$b]] - u$n
    pieces[[length(pieces) + 1L]] <- vapply(units, `[[`, 0L, "n")
  }
  expect_identical(sum(unlist(pieces)), 1500L)
  # a piece of one whole stream only near the end, when less than a piece
  # of two is left per worker
  held <- lengths(pieces)
  left_after <- 1500L - cumsum(vapply(pieces, sum, 0L))
  one <- held == 1L & vapply(pieces, function(p) p[[1L]] == 24L, TRUE)
  expect_true(all(left_after[one] < 2L * 2L * 24L))
})

test_that("the session waits for socket workers' pieces without polling them", {
  skip_on_cran()
  # a tally that sleeps 0.2 s a replicate on the worker and draws nothing
  slow <- function(n, keep = 10L) {
    Sys.sleep(0.2 * n)
    list(counts = c(n, 0), m = n, keep = numeric())
  }
  environment(slow) <- baseenv()
  with_plan({
    invisible(future::value(lapply(1:2, function(i) future::future(NULL))))
    used <- function() sum(proc.time()[c("user.self", "sys.self")])
    cpu <- used()
    wall <- proc.time()[["elapsed"]]
    tally <- quillbrook:::run_streams(16L, 2L, 1L, slow)
    cpu <- used() - cpu
    wall <- proc.time()[["elapsed"]] - wall
    expect_equal(tally$m, 16)
    # polling each piece through future::resolved() took 7-10% of a core
    expect_lt(cpu / wall, 0.05)
  }, future::multisession, workers = 2)
})

test_that("workers keep the run's tally function between its pieces, and get it again when they lost it", {
  withr::local_seed(1)
  setup <- quillbrook:::welch_setup(inputs_of(resample_welch, x2, factor(g2)), c(use_lattice = 1L, cmrg_grid = 0L))
  fun <- setup$tally
  seeds <- withr::with_seed(5, quillbrook:::stream_seeds(2L))
  units <- lapply(1:2, function(b) list(b = b, n = 3L, state = quillbrook:::stream_state(seeds[[b]])))
  ref <- quillbrook:::run_units(units, fun, 2L, 10L)
  # a piece's counts come back packed
  piece <- function(key, f) {
    out <- quillbrook:::run_piece(key, f, units, 2L, 10L)
    for (i in seq_along(out)) out[[i]]$tally$counts <- quillbrook:::unpack_counts(out[[i]]$tally$counts)
    out
  }
  on.exit(piece(NULL, FALSE), add = TRUE)
  piece(NULL, FALSE)
  expect_null(piece("run 1", NULL))                      # nothing kept: back unrun
  expect_identical(piece("run 1", fun), ref)              # kept under its key
  expect_identical(piece("run 1", NULL), ref)
  expect_null(piece("run 2", NULL))                      # another run's key
  piece(NULL, FALSE)
  expect_null(piece("run 1", NULL))                      # dropped
  # the function from a file: read when it holds the run's key, else a miss
  file <- withr::local_tempfile(fileext = ".rds")
  saveRDS(list(key = "run 3", fun = fun), file)
  expect_null(piece("run 4", file))
  expect_null(piece("run 3", paste0(file, ".gone")))
  expect_null(piece("run 1", NULL))
  expect_identical(piece("run 3", file), ref)
  expect_identical(piece("run 3", NULL), ref)            # and kept
  piece(NULL, FALSE)

  # on workers: every piece carrying the function, the first per worker
  # (the default), or none, so that each worker's first piece comes back
  # unrun and is sent again: the tallies are those of the run in the session
  sizes <- quillbrook:::stream_sizes(40L, 7L)
  states <- lapply(withr::with_seed(6, quillbrook:::stream_seeds(length(sizes))), quillbrook:::stream_state)
  # the session's own work (`idle`) is done once, while pieces are out
  idled <- 0L
  idle <- function() idled <<- idled + 1L
  run <- function(carry, share = quillbrook:::share_setup) {
    quillbrook:::run_futures(sizes, states, fun, 1L, 10L, list(), carry = carry, idle = idle,
                             share = share)$tallies
  }
  ref <- quillbrook:::run_units(lapply(seq_along(sizes), function(b) list(b = b, n = sizes[[b]], state = states[[b]])),
                                fun, 1L, 10L)
  ref <- lapply(ref, function(r) list(tally = r$tally))
  # the function from a file, from one the workers cannot read (each first
  # piece misses and goes again with the function), or with the pieces
  shares <- list(file = quillbrook:::share_setup,
                 unreadable = function(fun, key) file.path(tempdir(), "quillbrook-no-such-file.rds"),
                 none = function(fun, key) NULL)
  with_plan({
    for (carry in list(100L, NULL, 0L)) {
      for (s in names(shares)) {
        idled <- 0L
        expect_identical(run(carry, shares[[s]]), ref, label = paste("carry", format(carry), s))
        expect_identical(idled, 1L)
      }
    }
    # the file is gone after the run
    expect_identical(Sys.glob(file.path(tempdir(), "quillbrook-setup-*")), character())
  }, future::multisession, workers = 2)
})

test_that("the session draws while the workers start, and the tallies are those of any split", {
  withr::local_seed(1)
  setup <- quillbrook:::welch_setup(inputs_of(resample_welch, x2, factor(g2)), c(use_lattice = 1L, cmrg_grid = 0L))
  # 20 ms a replicate, so that the draws (1.6 s) outlast the workers' start-up
  slow <- function(n, keep = 10L) {
    Sys.sleep(0.02 * n)
    inner(n, keep)
  }
  environment(slow) <- list2env(list(inner = setup$tally), parent = baseenv())
  sizes <- quillbrook:::stream_sizes(80L, 8L)
  states <- lapply(withr::with_seed(6, quillbrook:::stream_seeds(length(sizes))), quillbrook:::stream_state)
  ref <- quillbrook:::run_units(lapply(seq_along(sizes), function(b) list(b = b, n = sizes[[b]], state = states[[b]])),
                                setup$tally, 1L, 10L)
  ref <- lapply(ref, function(r) list(tally = r$tally))
  # on the current plan, of `workers` socket workers of kind `kind`
  check <- function(kind, workers) {
    before <- .Random.seed
    expect_true(quillbrook:::warm_workers(TRUE, quote(Sys.sleep(0.3))))
    # the futures put back the caller's stream
    expect_identical(.Random.seed, before)
    # a run finds them pending and sends none of its own
    expect_false(quillbrook:::warm_workers(TRUE))
    out <- quillbrook:::run_futures(sizes, states, slow, 1L, 10L, list())
    expect_identical(out$tallies, ref, label = kind)
    w <- out$workers
    expect_identical(w[c("plan", "workers", "started", "replicates")],
                     list(plan = kind, workers = workers, started = TRUE, replicates = 80))
    # both the session and the workers drew
    expect_gt(w$session, 0)
    expect_lt(w$session, 80)
    expect_gte(w$startup, 0.3)
    expect_gt(w$waited, 0)
    expect_lte(w$waited, w$draws)
    # the plan is known warm: later runs send no warm-ups and draw nothing here
    expect_false(quillbrook:::warm_workers(TRUE))
    again <- quillbrook:::run_futures(sizes, states, setup$tally, 1L, 10L, list())
    expect_identical(again$tallies, ref)
    expect_identical(again$workers[c("started", "startup", "waited", "session")],
                     list(started = FALSE, startup = NA_real_, waited = 0, session = 0))
  }
  with_plan(check("cluster", 1), future::cluster, workers = 1)
  with_plan(check("multisession", 2), future::multisession, workers = 2)
  # plans whose futures run in the session have nothing to warm up
  expect_false(with_plan(quillbrook:::warm_workers(TRUE), future::sequential))
  expect_false(with_plan(quillbrook:::warm_workers(TRUE), future::multisession, workers = 1))
  expect_false(quillbrook:::warm_workers(FALSE))
})

test_that("a run too short for its workers to pay off says so when printed", {
  withr::local_seed(1)
  run <- function() {
    set.seed(2)
    resample_welch(x2, g2, nsim = 23, chunk_size = 4, progress = FALSE, parallel = TRUE)
  }
  runs <- with_plan({
    quillbrook:::warm_workers(TRUE, quote(Sys.sleep(0.5)))
    first <- run()
    # the warm-ups the first run left answer meanwhile: the next run waits
    # on nothing, and the plan is then known warm
    Sys.sleep(2)
    list(first = first, second = run(), warm_again = quillbrook:::warm_workers(TRUE))
  }, future::multisession, workers = 2)
  expect_false(runs$warm_again)
  second <- attr(runs$second, "resample")$workers
  expect_identical(second[c("started", "startup", "waited", "session")],
                   list(started = FALSE, startup = NA_real_, waited = 0, session = 0))
  expect_length(grep("^Workers: ", capture.output(print(runs$second))), 0L)
  res <- runs$first
  w <- attr(res, "resample")$workers
  expect_identical(w[c("plan", "workers", "started", "startup", "replicates", "session")],
                   list(plan = "multisession", workers = 2, started = TRUE, startup = NA_real_,
                        replicates = 23, session = 23))
  expect_identical(w$waited, w$draws)
  out <- withr::with_options(list(width = 400), capture.output(print(res)))
  line <- grep("^Workers: ", out, value = TRUE)
  expect_identical(line, sprintf("Workers: multisession start-up still going when the draws ended, after %.2f s of draws, 100%% of them drawn in this session: too short a run for workers to pay off (later runs find them started)",
                                 w$draws))
  # it sits with the description of the null and its tail
  expect_match(out[which(out == line) - 1L], "^(Null|Tail): ")
  expect_length(grep("^Workers: ", capture.output(print(summary(res)))), 1L)

  # the line from the record: only for a run that met its workers starting
  # and drew no longer than their start-up took
  rec <- function(started, startup, waited, draws = 2, session = 30) {
    list(plan = "cluster", workers = 2, started = started, startup = startup, waited = waited,
         draws = draws, replicates = 120, session = session)
  }
  cases <- list(
    list(w = NULL, line = NULL),
    list(w = rec(FALSE, NA_real_, 0), line = NULL),
    list(w = rec(TRUE, 0.5, 0), line = NULL),
    # most of the draws before the workers were up, but then they drew
    list(w = rec(TRUE, 1.99, 1.5), line = NULL),
    list(w = rec(TRUE, 2, 1.5), line = "Workers: cluster start-up 2.00 s against 2.00 s of draws, 1.50 s of them before every worker was up, 25% drawn in this session: too short a run for workers to pay off (later runs find them started)"),
    list(w = rec(TRUE, NA_real_, 2, session = 120),
         line = "Workers: cluster start-up still going when the draws ended, after 2.00 s of draws, 100% of them drawn in this session: too short a run for workers to pay off (later runs find them started)")
  )
  for (case in cases) {
    expect_identical(quillbrook:::describe_workers(case$w), case$line)
  }
  # a run in the session has no workers to record
  plain <- with_plan(resample_welch(x2, g2, nsim = 4, progress = FALSE, parallel = TRUE),
                     future::sequential)
  expect_null(attr(plain, "resample")$workers)
  expect_length(grep("^Workers: ", capture.output(print(plain))), 0L)
})

test_that("a run on socket workers started with Nagle's algorithm says how to avoid it", {
  withr::local_options(socketOptions = NULL, rlib_message_verbosity = "verbose")
  hint <- quillbrook:::hint_no_delay
  expect_message(expect_true(hint(sockets = TRUE)), "no-delay", class = "quillbrook_hint_no_delay")
  expect_no_message(expect_false(hint(sockets = FALSE)))
  # a run in the session has no sockets to speak of
  expect_no_message(with_plan(resample_welch(x2, g2, nsim = 4, progress = FALSE, parallel = TRUE),
                              future::sequential))
  withr::local_options(socketOptions = "no-delay")
  expect_no_message(expect_false(hint(sockets = TRUE)))
})
