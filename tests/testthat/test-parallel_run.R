# Runs on workers: identical under every plan and split, and stopped by a
# time limit, an error or an interrupt as a run in the session is.

skip_if_not_installed("future")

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
