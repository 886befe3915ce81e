skip_if_not_installed("future")

# Small data: the cost of these tests is the workers' start-up.
par_x <- function(rows, cols, seed) {
  set.seed(seed)
  x <- matrix(rnorm(rows * cols), nrow = rows)
  x[1:3, 1:2] <- x[1:3, 1:2] + 3
  x
}
x2 <- par_x(30, 6, 11)
g2 <- rep(c("a", "b"), each = 3)
x3 <- par_x(30, 9, 12)
g3 <- rep(c("u", "v", "w"), 3)
# weights by observation: every feature its own projection in the draws
w2 <- matrix(seq(0.5, 2, length.out = 180), 30, 6)
s2 <- data.frame(group = g2)

# The runs compared across plans: each kind of draw the streams can make.
par_cases <- list(
  welch_residual = function(parallel) resample_welch(x2, g2, nsim = 23, chunk_size = 4,
                                                     progress = FALSE, parallel = parallel),
  welch_lattice = function(parallel) resample_welch(x2, g2, nsim = 23, chunk_size = 4,
                                                    sampler = "lattice", progress = FALSE,
                                                    parallel = parallel),
  welch_block = function(parallel) resample_welch(x2, g2, nsim = 23, chunk_size = 4, null = "block",
                                                  moderate = FALSE, progress = FALSE,
                                                  parallel = parallel),
  oneway_lattice = function(parallel) resample_oneway(x3, g3, nsim = 17, chunk_size = 5,
                                                      sampler = "lattice", progress = FALSE,
                                                      parallel = parallel),
  oneway_permutation = function(parallel) resample_oneway(x3, g3, nsim = 17, chunk_size = 5,
                                                          null = "permutation", progress = FALSE,
                                                          parallel = parallel),
  lm_weights = function(parallel) resample_lm(x2, ~ group, data = s2, weights = w2, nsim = 23,
                                              chunk_size = 4, progress = FALSE, parallel = parallel)
)

# Every case from seed 99, with the generator state each call leaves behind.
run_cases <- function(parallel = TRUE, cases = names(par_cases)) {
  lapply(par_cases[cases], function(run) {
    set.seed(99)
    res <- run(parallel)
    list(res = res, after = .Random.seed)
  })
}

# Socket workers as the help advises: their futures return in milliseconds.
with_plan <- function(code, ...) {
  withr::local_options(socketOptions = "no-delay")
  old <- future::plan(...)
  on.exit(future::plan(old), add = TRUE)
  force(code)
}

test_that("parallel runs are identical under every plan and future chunking", {
  withr::local_seed(1)
  ref <- with_plan(run_cases(), future::sequential)
  # the reference is a genuine run in streams, not the single-stream one
  for (case in names(ref)) {
    streams <- attr(ref[[case]]$res, "resample")$streams
    expect_identical(length(streams$seeds), length(streams$sizes), label = case)
    expect_gt(length(streams$sizes), 3L)
  }
  single <- withr::with_seed(99, resample_welch(x2, g2, nsim = 23, progress = FALSE))
  expect_false(identical(ref$welch_residual$res$p.value, single$p.value))

  variants <- list(
    chunk_1 = function() with_plan(run_cases(list(future.chunk.size = 1)), future::sequential),
    scheduling_inf = function() with_plan(run_cases(list(future.scheduling = Inf)), future::sequential),
    multisession_1 = function() with_plan(run_cases(), future::multisession, workers = 1),
    multisession_2 = function() with_plan({
      # a plan alone does not change the default, single-stream run
      expect_identical(withr::with_seed(99, resample_welch(x2, g2, nsim = 23, progress = FALSE)),
                       single)
      c(run_cases(), run_cases(list(future.chunk.size = 3), c("welch_lattice", "welch_block")))
    }, future::multisession, workers = 2),
    cluster_2 = function() with_plan(run_cases(), future::cluster, workers = 2),
    # workers held by their start-up: the session draws the streams itself
    multisession_2_starting = function() with_plan({
      quillbrook:::warm_workers(TRUE, quote(Sys.sleep(2)))
      run_cases()
    }, future::multisession, workers = 2)
  )
  for (v in names(variants)) {
    got <- variants[[v]]()
    for (i in seq_along(got)) {
      case <- names(got)[i]
      expect_identical(got[[i]]$res, ref[[case]]$res, label = paste(v, case))
      expect_identical(got[[i]]$after, ref[[case]]$after, label = paste(v, case, "generator"))
    }
  }
})

test_that("a run on workers fits large data on threads, with the one-thread result", {
  expect_identical(quillbrook:::setup_threads(FALSE), 1L)
  big <- matrix(rnorm(43691 * 24), ncol = 24) * 2^runif(43691, -3, 3)   # 2^20 values and more
  gb <- rep(c("a", "b"), each = 12)
  run <- function() withr::with_seed(5, resample_welch(big, gb, nsim = 2, progress = FALSE,
                                                       parallel = TRUE))
  one <- with_plan({
    expect_identical(quillbrook:::setup_threads(TRUE), 1L)
    run()
  }, future::sequential)
  two <- with_plan({
    expect_identical(quillbrook:::setup_threads(TRUE),
                     as.integer(min(2L, future::availableCores(), 8L)))
    run()
  }, future::multisession, workers = 2)
  expect_identical(two, one)
})

test_that("each stream is the single-stream run from the state its own seed gives", {
  withr::local_seed(1)
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  cases <- list(
    list(kind = "Mersenne-Twister", sample = "Rejection", sampler = "lattice"),
    list(kind = "Wichmann-Hill", sample = "Rejection", sampler = "lattice"),
    list(kind = "Mersenne-Twister", sample = "Rounding", sampler = "sample.int")
  )
  for (case in cases) {
    suppressWarnings(RNGkind(case$kind, "Inversion", case$sample))
    set.seed(7)
    res <- resample_welch(x2, g2, nsim = 10, chunk_size = 3, sampler = case$sampler,
                          moderate = FALSE, progress = FALSE, parallel = TRUE)
    after <- .Random.seed
    info <- attr(res, "resample")
    streams <- info$streams

    # the seeds: one uniform from the caller's stream seeds the first
    # stream, the rest follow by nextRNGStream(); the caller's stream has
    # moved on by that one uniform
    set.seed(7)
    u <- runif(1)
    expect_identical(after, .Random.seed)
    suppressWarnings(set.seed(floor(u * .Machine$integer.max), kind = "L'Ecuyer-CMRG"))
    s <- .Random.seed
    for (b in seq_along(streams$seeds)) {
      expect_identical(streams$seeds[[b]], s)
      s <- parallel::nextRNGStream(s)
    }
    suppressWarnings(RNGkind(case$kind, "Inversion", case$sample))
    expect_identical(streams$sizes, c(3L, 3L, 3L, 1L))
    expect_identical(streams$size, 3L)
    # the seeds are L'Ecuyer-CMRG, the draws Mersenne-Twister, both with
    # the session's normal and sample kinds
    expect_identical(streams$seed_kind, c("L'Ecuyer-CMRG", "Inversion", case$sample))
    expect_identical(streams$draw_kind, c("Mersenne-Twister", "Inversion", case$sample))
    expect_identical(info$rng_kind, c(case$kind, "Inversion", case$sample))

    # every stream equals a sequential run of its size from the
    # Mersenne-Twister state that its seed's first 624 uniforms fill, with
    # the session's sample kind; their null statistics together give the
    # p-values by their definition
    null <- numeric()
    for (b in seq_along(streams$seeds)) {
      assign(".Random.seed", streams$seeds[[b]], envir = globalenv())
      words <- floor(runif(624) * 2^32)
      words <- as.integer(ifelse(words >= 2^31, words - 2^32, words))
      suppressWarnings(RNGkind("Mersenne-Twister", "Inversion", case$sample))
      state <- .Random.seed
      state[2:626] <- c(624L, words)
      assign(".Random.seed", state, envir = globalenv())
      one <- resample_welch(x2, g2, nsim = streams$sizes[[b]], sampler = case$sampler,
                            moderate = FALSE, progress = FALSE)
      expect_identical(attr(one, "resample")$rng_kind, streams$draw_kind)
      expect_identical(attr(one, "resample")$n_null, streams$n_null[[b]])
      null <- c(null, attr(one, "resample")$null_sample)
    }
    suppressWarnings(RNGkind(case$kind, "Inversion", case$sample))
    expect_identical(info$null_sample, null)
    expect_equal(res$p.value, p_by_definition(abs(res$t), abs(null)), tolerance = 1e-15)
  }
})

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

test_that("parallel runs reject bad settings before drawing", {
  withr::local_seed(1)
  RNGkind("Wichmann-Hill")
  on.exit(RNGkind("default"), add = TRUE)
  expect_error(resample_welch(x2, g2, nsim = 2, sampler = "lattice", progress = FALSE),
               "lattice")
  bad <- list(
    list(parallel = NA, msg = "must be `TRUE` or `FALSE`"),
    list(parallel = "future", msg = "must be `TRUE` or `FALSE`"),
    list(parallel = list(workers = 2), msg = "list of arguments"),
    list(parallel = list(2), msg = "list of arguments"),
    list(parallel = list(future.chunk.size = 0), msg = "single positive number"),
    list(parallel = list(future.scheduling = "a"), msg = "single positive number")
  )
  before <- .Random.seed
  for (b in bad) {
    expect_error(resample_welch(x2, g2, nsim = 2, progress = FALSE, parallel = b$parallel),
                 b$msg, fixed = TRUE)
    expect_error(resample_oneway(x3, g3, nsim = 2, progress = FALSE, parallel = b$parallel),
                 b$msg, fixed = TRUE)
  }
  expect_identical(.Random.seed, before)
})

test_that("the tally functions shipped to workers do not carry their caller's frame", {
  flags <- c(use_lattice = 0L, cmrg_grid = 0L)
  draw <- list(pool = as.double(1:6), offsets = c(0, 6, 0, 6), rows = 1L, labels = rep(0:1, each = 3),
               k = 2L, scale = c(1, 1))
  maker <- function(kind) {
    function(pool) {
      null <- quillbrook:::classical_null(modifyList(draw, list(pool = pool)), kind,
                                          if (kind == "permutations") 3L else 2L)
      quillbrook:::tally_native(null$model, null$draw, 1, flags)
    }
  }
  for (m in c("classes", "blocks", "permutations")) {
    caller <- function() {
      big <- rnorm(1e6)
      maker(m)(big[1:6])
    }
    expect_lt(length(serialize(caller(), NULL)), 1e5, label = m)
  }
})

test_that("streams cut into pieces across futures give the tally of whole streams", {
  withr::local_seed(1)
  g <- factor(g2)
  setup <- quillbrook:::welch_setup(inputs_of(resample_welch, x2, g), c(use_lattice = 1L, cmrg_grid = 0L))
  # chunk = 1: pieces of at most 10 replicates, and towards the end of the
  # run 7-replicate streams are split and continued from the state their
  # previous piece ended in. What the workers cost is timing, left out.
  run <- function(chunk, args = list()) {
    set.seed(5)
    out <- quillbrook:::run_streams(40L, 7L, chunk, setup$tally, args)
    out$workers <- NULL
    out
  }
  ref <- with_plan(run(7L), future::sequential)
  expect_identical(ref$streams$sizes, c(rep(7L, 5), 5L))
  expect_identical(with_plan(run(1L), future::sequential), ref)
  expect_identical(with_plan(run(1L), future::multisession, workers = 2), ref)
  expect_identical(with_plan(run(3L, list(future.chunk.size = 4)), future::multisession, workers = 2),
                   ref)
})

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

test_that("counts travel in the smallest type that holds them", {
  cases <- list(small = c(0, 3, 255), medium = c(0, 256, 2^31 - 1), large = c(1, 2^31, 2^40),
                none = numeric())
  type <- c(small = "raw", medium = "integer", large = "double", none = "raw")
  for (nm in names(cases)) {
    packed <- quillbrook:::pack_counts(cases[[nm]])
    expect_identical(typeof(packed), type[[nm]], label = nm)
    expect_identical(quillbrook:::unpack_counts(packed), cases[[nm]], label = nm)
  }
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

test_that("runs stop promptly at a time limit, with R's own error, on every plan", {
  skip_on_cran()
  withr::local_seed(4)
  big <- matrix(rnorm(20000 * 10), nrow = 20000)
  gb <- rep(c("a", "b"), each = 5)
  # R's own error at a time limit, the oracle for what the caller gets
  own <- tryCatch({
    setTimeLimit(elapsed = 0.05, transient = TRUE)
    for (i in 1:200) Sys.sleep(0.01)
  }, error = identity)
  setTimeLimit()
  expect_s3_class(own, "simpleError")
  # about 15 s of replicates on one core
  stopped_after <- function(parallel) {
    t0 <- proc.time()[["elapsed"]]
    err <- tryCatch({
      setTimeLimit(elapsed = 1, transient = TRUE)
      resample_welch(big, gb, nsim = 5000, progress = FALSE, parallel = parallel)
      NULL
    }, error = identity)
    setTimeLimit()
    list(err = err, seconds = proc.time()[["elapsed"]] - t0)
  }
  as_raised <- function(run, label) {
    expect_identical(class(run$err), class(own), label = label)
    expect_identical(conditionMessage(run$err), conditionMessage(own), label = label)
    expect_lt(run$seconds, 6, label = label)
  }
  as_raised(stopped_after(FALSE), "single stream")
  as_raised(with_plan(stopped_after(TRUE), future::sequential), "sequential")
  with_plan({
    # workers up, and their process ids, before the clock starts
    pids <- unique(unlist(future::value(lapply(1:2, function(i) {
      future::future({
        Sys.sleep(0.3)
        Sys.getpid()
      })
    }))))
    ms <- stopped_after(TRUE)
    # R's error, or future's when the limit fell while a result was read
    # (as ?resample_welch says), which names R's
    if (inherits(ms$err, "FutureError")) {
      expect_match(conditionMessage(ms$err), conditionMessage(own), fixed = TRUE)
      expect_lt(ms$seconds, 6)
    } else {
      as_raised(ms, "multisession")
    }
    # the workers are left with at most a small piece each: their CPU time
    # stops growing within seconds. Watched from outside, not by sending
    # them futures: a time limit that cuts short the reading of a result
    # leaves that worker's connection out of step (see ?resample_welch)
    stat <- sprintf("/proc/%d/stat", pids)
    skip_if_not(all(file.exists(stat)), "the workers' CPU time is read from Linux's /proc")
    cpu <- function() {
      sum(vapply(stat, function(f) {
        v <- strsplit(sub(".*\\) ", "", readLines(f)), " ")[[1]]
        as.numeric(v[12]) + as.numeric(v[13])
      }, 0))
    }
    t0 <- proc.time()[["elapsed"]]
    repeat {
      before <- cpu()
      Sys.sleep(0.5)
      if (cpu() == before || proc.time()[["elapsed"]] - t0 > 10) break
    }
    # a piece left running would go on for most of the run's 15 s; a
    # sanitizer build on a busy machine takes up to about 5 s to finish
    # the pieces it has
    expect_lt(proc.time()[["elapsed"]] - t0, 8)
  }, future::multisession, workers = 2)
})

test_that("an error or an interrupt raised in a run ends it and reaches the caller as itself", {
  skip_on_cran()
  # a tally that raises `what` at its `at`-th call, counting its calls (in
  # the process it runs in); its environment holds nothing else, as it
  # travels to workers
  failing <- function(what, at) {
    fun <- function(n, keep = 10L) {
      calls <<- calls + 1L
      if (calls == at) {
        if (what == "interrupt") {
          tools::pskill(Sys.getpid(), tools::SIGINT)
          Sys.sleep(1)
        }
        stop(structure(class = c("quillbrook_tally_error", "error", "condition"),
                       list(message = "the tally failed", call = quote(tally(n)))))
      }
      list(counts = c(n, 0), m = n, keep = numeric())
    }
    environment(fun) <- list2env(list(what = what, at = at, calls = 0L), parent = baseenv())
    fun
  }
  caught <- function(code) {
    tryCatch({
      code
      NULL
    }, error = identity, interrupt = identity)
  }
  paths <- list(
    single = function(fun) quillbrook:::run_chunks(40L, 2L, fun, progress = FALSE),
    sequential = function(fun) with_plan(quillbrook:::run_streams(40L, 8L, 2L, fun), future::sequential)
  )
  for (what in c("error", "interrupt")) {
    for (path in names(paths)) {
      label <- paste(what, path)
      fun <- failing(what, 3L)
      got <- caught(paths[[path]](fun))
      if (what == "error") {
        expect_s3_class(got, "quillbrook_tally_error")
        expect_identical(class(got), c("quillbrook_tally_error", "error", "condition"), label = label)
        expect_identical(conditionMessage(got), "the tally failed", label = label)
        expect_identical(conditionCall(got), quote(tally(n)), label = label)
      } else {
        expect_identical(class(got), c("interrupt", "condition"), label = label)
      }
      # nothing drawn after it
      expect_identical(environment(fun)$calls, 3L, label = label)
    }
  }
  # from workers: the error as the worker raised it; the workers stay usable
  withr::local_seed(8)
  ref <- with_plan(resample_welch(x2, g2, nsim = 23, chunk_size = 4, progress = FALSE,
                                  parallel = TRUE), future::sequential)
  with_plan({
    for (at in c(1L, 2L)) {
      got <- caught(quillbrook:::run_streams(40L, 8L, 2L, failing("error", at)))
      expect_identical(class(got), c("quillbrook_tally_error", "error", "condition"))
      expect_identical(conditionMessage(got), "the tally failed")
      expect_identical(conditionCall(got), quote(tally(n)))
    }
    withr::local_seed(8)
    expect_identical(resample_welch(x2, g2, nsim = 23, chunk_size = 4, progress = FALSE,
                                    parallel = TRUE), ref)
  }, future::multisession, workers = 2)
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
