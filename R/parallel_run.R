# Runs `fun` (a function of the number of replicates, returning their tally)
# on the streams of a run and combines the tallies in stream order. `chunk`
# is the engine's chunk size: streams are drawn in calls of at most that
# many replicates, which continue the stream, so the tally does not depend
# on it. `args` are the parallel arguments of the call. The tally carries
# the record of the streams and, from workers, what they cost the run.
run_streams <- function(nsim, size, chunk, fun, args = list(), idle = NULL) {
  sizes <- stream_sizes(nsim, size)
  seeds <- stream_seeds(length(sizes))
  # future itself may draw from the caller's stream; put it back, so a run
  # consumes one uniform whatever the plan or the version of future
  after <- get(".Random.seed", envir = globalenv(), inherits = FALSE)
  on.exit(assign(".Random.seed", after, envir = globalenv()))
  keep <- stream_keep(length(sizes))
  states <- lapply(seeds, stream_state)
  chunk <- as.integer(min(chunk, size))
  workers <- NULL
  tallies <- if (in_session_plan()) {
    run_units(lapply(seq_along(sizes), function(b) list(b = b, n = sizes[[b]], state = states[[b]])),
              fun, chunk, keep)
  } else {
    out <- run_futures(sizes, states, fun, chunk, keep, args, idle = idle)
    workers <- out$workers
    out$tallies
  }
  tallies <- lapply(tallies, `[[`, "tally")
  acc <- NULL
  for (t in tallies) acc <- combine_tallies(acc, t)
  kinds <- seed_kinds(seeds[[1L]])
  acc$streams <- list(size = size, sizes = sizes, seeds = seeds,
                      seed_kind = kinds$seed, draw_kind = kinds$draw,
                      n_null = vapply(tallies, function(t) t$m, 0))
  acc$workers <- workers
  acc
}

#' Parallel and distributed runs: streams, seeds and plans
#'
#' With `parallel = TRUE`, [resample_welch()], [resample_oneway()] and
#' [resample_lm()] run their replicates through the \pkg{future} package
#' (install it first) on whatever [future::plan()] is set; without the
#' argument a run stays in the session, whatever the plan. This page says
#' how such a run is cut up, what it sends where, what is identical across
#' plans and what is not, and how to recompute one piece of it.
#'
#' @section Streams and plans:
#' The replicates are cut into *streams* of `chunk_size` replicates, and
#' each stream has its own seed, so the stream, not the worker, is seeded.
#' The streams run as futures on the current plan: in this session under
#' `plan(sequential)`, on local workers under `plan(multisession)`, on other
#' machines under `plan(cluster, workers = hosts)` or on a scheduler
#' backend (`future.batchtools`, one job per future).
#' ```
#' library(future)
#' options(socketOptions = "no-delay")             # before the workers start: see below
#' plan(multisession, workers = 2)                 # this machine's cores
#' set.seed(1)
#' res <- resample_welch(x, group, nsim = 10000, parallel = TRUE)
#'
#' plan(cluster, workers = c("node1", "node1", "node2", "node2"))   # several machines (ssh)
#' set.seed(1)
#' res2 <- resample_welch(x, group, nsim = 10000, parallel = TRUE)
#' identical(res$p.value, res2$p.value)            # TRUE (the records differ in time)
#'
#' plan(future.batchtools::batchtools_slurm)       # a scheduler: one job per future
#' set.seed(1)
#' res3 <- resample_welch(x, group, nsim = 10000,
#'                        parallel = list(future.chunk.size = 20))   # 20 streams per job
#' identical(res$p.value, res3$p.value)            # TRUE
#' ```
#'
#' For users who outgrow one machine: `plan(cluster, workers = hosts)`
#' starts one R worker per entry of `hosts` over ssh (the package's tests
#' run it with `plan(cluster, workers = 2)`, two local workers standing in
#' for hosts, and get the result of `plan(multisession)` and
#' `plan(sequential)` bit for bit). Every machine needs R with the same
#' version of quillbrook installed.
#'
#' @section What is sent, and in what pieces:
#' The data themselves are not sent, only what the replicates are drawn
#' from (the pools of residual shapes, the features' scales and the
#' observed statistics), built once in the session and sent once to each
#' worker, which keeps it until the run ends. Workers of
#' `plan(multisession)`, on this machine, read it from a file in the
#' session's temporary directory, all at once, which is deleted when the
#' run ends; while the workers wait for it, the session fits data of a
#' million values or more on as many threads as the plan has workers, at
#' most the cores and 8 (the fit is the same on any number).
#'
#' By default a run sends out pieces of up to about 60 million draws
#' (smaller near the end of a run, so that the workers finish together), at
#' most one per worker at a time.
#' `parallel = list(future.chunk.size = n)` sends `n` whole streams per
#' future and `parallel = list(future.scheduling = s)` makes `s` futures per
#' worker instead (fewer, larger futures for a scheduler); they change how
#' streams are grouped into futures, never the result.
#'
#' @section Workers' start-up:
#' Socket workers start as bare R processes: \pkg{quillbrook} and the
#' packages it imports load on each worker with its first future. So a run on a plan of socket workers (`multisession`,
#' `cluster`) that this session has not used yet first sends every
#' worker a future that only loads the package, before the setup, which
#' it overlaps; and until a worker has answered, the session draws from
#' the run's streams itself, a quarter chunk at a time, so a first run
#' costs no more than drawing in the session would. Streams are seeded
#' on their own, so the result is the same whichever process draws which
#' stream. Once every worker has answered, later runs on the same plan
#' send nothing more; calling [future::plan()] again starts new workers,
#' and the next run warms them up. (With `future.chunk.size` or
#' `future.scheduling` the session leaves the streams to the futures as
#' grouped.) The workers themselves start when the plan is set, so to
#' keep that out of a timing too, set the plan first.
#'
#' The record's `workers` (see below) says what the workers cost a run;
#' when their start-up took as long as the run's draws or longer,
#' `print()` says so in a line that names the one against the other: too
#' short a run for workers to pay off.
#'
#' @section Socket workers:
#' Socket workers (`plan(multisession)`, `plan(cluster)`) need
#' `options(socketOptions = "no-delay")` set before the plan starts them:
#' ```
#' options(socketOptions = "no-delay")
#' future::plan(future::multisession, workers = 2)
#' ```
#' By default R's socket holds back the end of each message from the
#' session until the worker has acknowledged its start, so every future
#' waits on the worker's delayed acknowledgement, often longer than its
#' piece takes to draw (the package's `bench/parallel.R` times both). A
#' run on such a plan without the option says so, once a session.
#'
#' @section What is identical and what is not:
#' * The same seed, data and arguments give the identical result under
#'   `plan(sequential)`, any number of local workers, a cluster or a
#'   scheduler, and for any `future.chunk.size` or `future.scheduling`.
#'   Stream `b`'s seed is derived from one uniform drawn from R's current
#'   stream, so `set.seed(s)` before the call reproduces the result; the
#'   caller's stream moves on by one uniform (one more per group of
#'   features with missing values), whatever the plan.
#' * The result depends on `chunk_size`, the stream size, unlike a run in
#'   the session. Its default depends only on `nsim` and the shape of the
#'   data (pooled features and samples), never on the plan or the workers;
#'   pass `chunk_size` to choose the streams yourself. By default a run has
#'   at most 64 streams.
#' * A parallel run and the default single-stream run (`parallel = FALSE`,
#'   every replicate drawn from R's single stream) from the same seed draw
#'   different replicates, so their p-values differ by resampling error;
#'   each is exactly reproducible on its own terms.
#'
#' @section How a stream draws:
#' Streams are seeded by L'Ecuyer-CMRG and draw from Mersenne-Twister: the
#' seed of stream `b` (`streams$seeds[[b]]`, of kind `streams$seed_kind`)
#' is a L'Ecuyer-CMRG stream, seeded from one uniform of R's stream by
#' [parallel::nextRNGStream()], and its first 624 outputs, as 32-bit words,
#' fill a Mersenne-Twister state (`streams$draw_kind`: the generator, normal
#' and sample kinds the stream draws with, the session's normal and sample
#' kinds) from which the stream's replicates are drawn. Mersenne-Twister
#' costs half as much per uniform. So `sampler = "lattice"` works in
#' parallel runs with any session generator.
#'
#' Stream `b` is the single-stream run of `streams$sizes[b]` replicates from
#' that state. At the top level of a session, with `res`, `x` and `group`
#' those of the run:
#' ```
#' info <- attr(res, "resample")
#' streams <- info$streams
#' b <- 2
#' .Random.seed <- streams$seeds[[b]]            # the stream's L'Ecuyer-CMRG seed
#' w <- floor(runif(624) * 2^32)                 # its first 624 outputs as 32-bit words
#' w <- ifelse(w >= 2^31, w - 2^32, w)
#' w[w == -2^31] <- 0
#' RNGkind(streams$draw_kind[1], streams$draw_kind[2], streams$draw_kind[3])
#' .Random.seed[2:626] <- c(624L, as.integer(w)) # fill the Mersenne-Twister state
#' one <- resample_welch(x, group, nsim = streams$sizes[b], sampler = info$sampler)
#' attr(one, "resample")$n_null == streams$n_null[b]   # TRUE
#' ```
#' (with the other arguments of the call as they were). [replay_stream()]
#' (`replay_stream(res, x, group, b)`) does the same without touching the
#' session's generator and returns the stream's tally.
#'
#' @section The record:
#' The attribute `"resample"` of the result records `RNGkind()` and
#' `.Random.seed` of the session before the run and, in `streams`, the
#' stream size `size`, the `sizes` of the streams, their `seeds`,
#' `seed_kind` (`RNGkind()` of the seeds), `draw_kind` (`RNGkind()` as it is
#' within a stream) and each stream's number of null statistics `n_null`
#' (and, in `partial`, the streams of features with missing values).
#' A run on workers records in `workers` what they cost it (timings, not
#' part of the result): the `plan` and its number of `workers`, whether the
#' run met them starting (`started`) and then their `startup` (seconds
#' from the warm-ups' launch until the run saw every worker had answered;
#' `NA` when the draws ended first) and the seconds of the draws that went
#' by before that (`waited`), the seconds of the draws (`draws`), the `replicates`
#' drawn and those the session drew itself (`session`).
#'
#' [replay_stream()] takes the data as the run did (a matrix, or the
#' `SummarizedExperiment` or `ExpressionSet` with the recorded assay) and
#' first checks them against a fingerprint the result records
#' (`fingerprint`: sums over the values, the group codes, the pairs): other
#' values of the same shape, a reordered or relabelled group, a missing or
#' different pairing are refused with a message naming what differs.
#'
#' @section Stopping a run:
#' Parallel runs show no progress bar, and stop at once on an interrupt, a
#' time limit ([setTimeLimit()]) or an error raised on a worker, which
#' reaches the caller as it was raised: the native draws ask R often
#' whether one is pending, even inside a chunk or a replicate; under `plan(sequential)` the streams run in the
#' session in chunks, and on workers the session waits on small futures
#' (on socket workers, on their connections, taking no CPU from them); a
#' worker finishes the small piece it has and is free. No code a run goes through catches errors (R clears a
#' time limit once it fires, so a caught one would let the run go on
#' unbounded). A stop that falls while the session is reading a worker's
#' result (R checks a time limit inside the read) comes as \pkg{future}'s
#' `FutureError`, naming R's message, and leaves that worker's connection
#' out of step, so that a later future on it fails or waits for ever; after
#' stopping a run on socket workers, call [future::plan()] again to start
#' them anew.
#'
#' @section Cost and scale:
#' Streams draw on a Mersenne-Twister state seeded from their L'Ecuyer-CMRG
#' stream, so a parallel run under `plan(sequential)` costs about what the
#' single-stream run costs. The data are read in place, never copied whole,
#' so memory is linear in the data. The package's `bench/` scripts time
#' workers against the single-stream call (`parallel.R`, `first_call.R`)
#' and large data against limma (`scale.R`); `bench/README.md` has their
#' figures and the version they were measured with.
#'
#' @seealso [replay_stream()]; [quillbrook_method] for the method and
#'   reproducibility of a single-stream run.
#' @name quillbrook_parallel
#' @aliases parallel-runs
NULL
