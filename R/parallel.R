# Replicates in seeded streams on the future framework.
#
# With `parallel = TRUE` the replicates of a run are cut into streams: stream
# b runs its replicates from its own seed, a L'Ecuyer-CMRG stream derived
# from one draw of the caller's stream (see stream_state() for how a stream
# draws). Streams, or stretches of long streams, run as futures on the
# current plan; each carries its own generator state, so the result
# depends on the seed, `nsim` and the stream size only: not on the plan,
# the number of workers or how streams are grouped into futures.

# FALSE, or the list of arguments that group streams into futures (empty
# for TRUE), named as future.apply::future_lapply() names them. Seeds,
# globals and packages are this package's business.
check_parallel <- function(parallel, call = parent.frame()) {
  if (is.list(parallel)) {
    known <- c("future.scheduling", "future.chunk.size")
    if (length(parallel) > 0L &&
        (is.null(names(parallel)) || !all(names(parallel) %in% known) ||
         anyDuplicated(names(parallel)))) {
      abort(c("{.arg parallel} must be {.code TRUE}, {.code FALSE} or a list of arguments that group streams into futures.",
              i = "Arguments it can set: {.arg {known}}."),
            class = "argument", call = call)
    }
    for (arg in names(parallel)) {
      v <- parallel[[arg]]
      if (!(is.numeric(v) || is.logical(v)) || length(v) != 1L || is.na(v) || v <= 0) {
        abort("{.arg parallel${arg}} must be a single positive number.", class = "argument",
              call = call)
      }
    }
  } else {
    if (!check_flag(parallel, "parallel", call = call)) return(FALSE)
    parallel <- list()
  }
  if (!requireNamespace("future", quietly = TRUE)) {
    abort(c("Parallel runs go through the {.pkg future} package, which is not installed.",
            i = "Install it with {.code install.packages(\"future\")}, or use {.code parallel = FALSE}."),
          class = "argument", call = call)
  }
  parallel
}

# The generator the replicates are drawn from: streams always run on
# Mersenne-Twister (see stream_state()), whatever the caller's generator is.
stream_kind <- function(parallel) {
  if (isFALSE(parallel)) RNGkind()[1L] else "Mersenne-Twister"
}

# Threads for the native fit of the setup of a run on workers: the workers
# wait for the null's record while the session fits the features, so their
# cores are free then (the fit's results are the same bits on any number
# of threads). A run in this session, or with a single worker, fits on one.
setup_threads <- function(parallel) {
  if (isFALSE(parallel)) return(1L)
  as.integer(max(1L, min(future::nbrOfWorkers(), future::availableCores(), 8L)))
}

# Socket workers (multisession, cluster) start as bare R: quillbrook and its
# imports load with the first future that names the package, 0.3 s or more
# a worker, and a run that waited for that was slower than one stream. So
# a run on such a plan sends each worker a future that only loads the
# package, as soon as its arguments are checked: the load then overlaps
# the setup, and until a worker has answered, the session draws from the
# run's streams itself (see run_futures()). Once every worker has
# answered, the plan is known to be warm and later runs send none; a new
# plan() is a new plan. Pending warm-ups are kept here, so the run (or a
# later one) collects them. The futures may draw from the caller's
# stream: it is put back, as the draws must not depend on the plan.
# `expr` is what a warm-up evaluates (the tests make it slow).
warm_workers <- function(parallel, expr = quote(NULL)) {
  if (isFALSE(parallel)) return(invisible(FALSE))
  plan <- future::plan("next")
  # multisession with one worker evaluates its futures in the session
  if (!inherits(plan, "cluster") || identical(worker_setup$warm_plan, plan) ||
      (inherits(plan, "multisession") && future::nbrOfWorkers() == 1L)) {
    return(invisible(FALSE))
  }
  if (!is.null(worker_setup$warming)) {
    if (identical(worker_setup$warming$plan, plan)) {
      # an earlier call's: what start-up this run sees, it sees from now
      worker_setup$warming$fresh <- FALSE
      return(invisible(FALSE))
    }
    worker_setup$warming <- NULL          # a former plan's: its workers are gone
  }
  saved <- get0(".Random.seed", envir = globalenv(), inherits = FALSE)
  kinds <- RNGkind()
  on.exit(restore_seed(saved, kinds))
  start <- now()
  fs <- lapply(seq_len(future::nbrOfWorkers()), function(i) {
    future::future(expr, substitute = FALSE, globals = FALSE, packages = "quillbrook",
                   seed = FALSE, label = "quillbrook-warm")
  })
  worker_setup$warming <- list(plan = plan, futures = fs, start = start, fresh = TRUE)
  invisible(TRUE)
}

# The default stream size: the chunk size, grown so that a run has at most
# 64 streams (their seeds are kept in the result, and fewer, larger
# futures cost less to schedule).
stream_size <- function(chunk_size, nsim) {
  as.integer(max(chunk_size, ceiling(nsim / 64)))
}

# Sizes of the streams of a run: full streams and the rest.
stream_sizes <- function(nsim, size) {
  full <- nsim %/% size
  rest <- nsim - full * size
  c(rep.int(size, full), if (rest > 0L) rest)
}

# Seeds of n successive L'Ecuyer-CMRG streams. One uniform from the caller's
# stream seeds the first, so set.seed() before the call fixes them all; the
# caller's generator is otherwise left as it was, with one draw consumed.
# The streams keep the caller's normal and sample kinds (both are coded in
# the seed), so R_unif_index() draws as sample.int() would in the session.
stream_seeds <- function(n) {
  u <- stats::runif(1L)
  saved <- get(".Random.seed", envir = globalenv(), inherits = FALSE)
  on.exit(assign(".Random.seed", saved, envir = globalenv()))
  # a user-supplied normal generator need not exist on the workers; the
  # streams draw their normals (for chi-squared variances) by inversion
  normal <- if (RNGkind()[2L] == "user-supplied") "Inversion"
  set.seed(floor(u * .Machine$integer.max), kind = "L'Ecuyer-CMRG", normal.kind = normal)
  s <- get(".Random.seed", envir = globalenv(), inherits = FALSE)
  seeds <- vector("list", n)
  for (b in seq_len(n)) {
    seeds[[b]] <- s
    s <- parallel::nextRNGStream(s)
  }
  seeds
}

# The generator state a stream's replicates start from. Its L'Ecuyer-CMRG
# seed makes the streams independent, but that generator costs twice
# Mersenne-Twister's time per uniform, and uniforms are most of a
# replicate's work; so the stream's first 624 outputs, as 32-bit words, fill
# a Mersenne-Twister state, and the replicates draw from that. (624 words
# from a sound generator are as good a seed as that generator can give; a
# state of 19,937 bits makes overlaps between streams as unlikely as
# between random states.) The seed's normal and sample kinds are kept.
stream_state <- function(seed) {
  saved <- get0(".Random.seed", envir = globalenv(), inherits = FALSE)
  kinds <- RNGkind()
  on.exit(restore_seed(saved, kinds))
  assign(".Random.seed", seed, envir = globalenv())
  w <- floor(stats::runif(624L) * 4294967296)
  w <- ifelse(w >= 2^31, w - 2^32, w)
  w[w == -2^31] <- 0                    # R's integer NA: not a storable word
  # kind codes: generator + 100 * normal kind + 10000 * sample kind
  c(seed[[1L]] - 7L + 3L, 624L, as.integer(w))
}

# RNGkind() of a stream's seed and as it is while the stream draws.
seed_kinds <- function(seed) {
  saved <- get0(".Random.seed", envir = globalenv(), inherits = FALSE)
  kinds <- RNGkind()
  on.exit(restore_seed(saved, kinds))
  assign(".Random.seed", seed, envir = globalenv())
  seed_kind <- RNGkind()
  assign(".Random.seed", stream_state(seed), envir = globalenv())
  list(seed = seed_kind, draw = RNGkind())
}

# Puts back a state saved with get0(); `kinds` is RNGkind() at that time.
# A session that had no seed gets none back, with its generator kinds as
# they were, so its next draw seeds itself as it would have.
restore_seed <- function(saved, kinds) {
  if (!is.null(saved)) {
    assign(".Random.seed", saved, envir = globalenv())
    return(invisible())
  }
  suppressWarnings(RNGkind(kinds[[1L]], kinds[[2L]], kinds[[3L]]))
  rm(".Random.seed", envir = globalenv())
}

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

# TRUE when the plan evaluates futures in this session: the streams then
# run here directly, in chunks, so an interrupt or a time limit stops the
# run between chunks (a sequential future would hold them off to its end).
in_session_plan <- function() inherits(future::plan("next"), "uniprocess")

# Draws the pieces `units` of streams (list(b, n, state): n replicates of
# stream b from the generator state `state`) in chunks of at most `chunk`
# replicates. Returns, per unit, its tally (keeping at most `keep` null
# statistics) and the state it ends in, from which the stream continues.
# The generator of the process is put back afterwards. This function is
# what a future evaluates on a worker.
run_units <- function(units, fun, chunk, keep) {
  saved <- get0(".Random.seed", envir = globalenv(), inherits = FALSE)
  kinds <- RNGkind()
  on.exit(restore_seed(saved, kinds))
  lapply(units, function(u) {
    assign(".Random.seed", u$state, envir = globalenv())
    acc <- NULL
    done <- 0L
    while (done < u$n) {
      n <- as.integer(min(chunk, u$n - done))
      acc <- combine_tallies(acc, fun(n, max(0L, keep - length(acc$keep))), keep)
      done <- done + n
      check_interrupt()
    }
    list(tally = acc, state = get(".Random.seed", envir = globalenv()))
  })
}

# The tally function of the run a worker is in, kept between its pieces
# (on a worker), and in the session the count of its runs, for their keys.
worker_setup <- new.env(parent = emptyenv())

# What a future evaluates on a worker. `fun` is the run's tally function,
# which the worker keeps under the run's `key`; or the path of a file that
# holds it (see share_setup()); or NULL, and the worker uses the function
# it keeps for that key. A worker that has none (a new process per future,
# a worker that joined late, or one that cannot read the file) returns
# NULL unrun, and the session sends the piece again with the function.
# `fun = FALSE` drops what the worker keeps. The tallies' counts come back
# packed (see pack_counts()).
run_piece <- function(key, fun, units, chunk, keep) {
  if (isFALSE(fun)) {
    rm(list = intersect(c("key", "fun"), ls(worker_setup)), envir = worker_setup)
    return(NULL)
  }
  if (is.character(fun)) {
    # the session writes the file whole before any piece names it; one this
    # worker cannot see is a miss (an error reading it is the run's error)
    if (file.access(fun, 4L) != 0L) return(NULL)
    shared <- readRDS(fun)
    if (!is.list(shared) || !identical(shared$key, key)) return(NULL)
    fun <- shared$fun
  }
  if (is.null(fun)) {
    if (!identical(worker_setup$key, key)) return(NULL)
    fun <- worker_setup$fun
  } else {
    worker_setup$key <- key
    worker_setup$fun <- fun
  }
  out <- run_units(units, fun, chunk, keep)
  for (i in seq_along(out)) out[[i]]$tally$counts <- pack_counts(out[[i]]$tally$counts)
  out
}

# A piece's counts are small whole numbers (a few null statistics per
# observed value), so they travel back as bytes, or integers, when those
# hold them: on 850,000 features that is 0.85 MB instead of 6.8 MB of
# doubles, and the socket's time is most of a piece's turnaround there.
pack_counts <- function(counts) {
  top <- max(counts, 0)
  if (top < 256) as.raw(counts) else if (top <= .Machine$integer.max) as.integer(counts) else counts
}

unpack_counts <- function(counts) {
  if (is.raw(counts)) counts <- as.integer(counts)
  as.double(counts)
}

# The tally function of a run in a file the workers read, when they run on
# this machine (multisession): a socket carries a future's globals at
# about 200 MB/s here, so a function of 15 MB (the null's pool and the
# observed values on 850,000 features) held each worker's first piece up
# 75 ms, one worker after the other; from the file each reads it in 10-50
# ms, all at once. The file holds the run's key, so a worker elsewhere, or
# a stale file, is a miss and gets the function with the piece. NULL when
# the function goes with the pieces.
share_setup <- function(fun, key) {
  if (!inherits(future::plan("next"), "multisession")) return(NULL)
  path <- tempfile("quillbrook-setup-", fileext = ".rds")
  # Failures are found without a handler for errors, which would also catch
  # a time limit or an error R raises meanwhile and let the run go on: a
  # file that cannot be made, or is written short (saveRDS() leaves a full
  # disk's file short without a word), is not used.
  if (!suppressWarnings(file.create(path))) return(NULL)
  bytes <- serialize(list(key = key, fun = fun), NULL)
  suppressWarnings(writeBin(bytes, path))
  if (!identical(file.size(path), as.double(length(bytes)))) {
    unlink(path)
    return(NULL)
  }
  path
}

# Runs the streams as futures on the current plan: at most as many futures
# in flight as the plan has workers, each a piece of the run (whole
# streams, or a stretch of a long stream that the next piece continues from
# the state where it ended). The loop polls the futures with short sleeps,
# so an interrupt or a time limit stops it at once, and the pieces are
# small (at most 32 chunks, fewer towards the end of a run for balance), so
# workers left with a piece finish it soon. The tally function (the setup
# built here: pools, scales, observed statistics; megabytes on large data)
# goes to each worker once, with its first piece; later pieces carry the
# states of their streams only. Forked workers share the session's memory
# and get the function with every piece. At the end the workers drop it.
# With `future.chunk.size` (streams per future) or `future.scheduling`
# (futures per worker) the pieces are whole streams grouped as asked.
# While workers of the plan are still starting (their warm-ups, see
# warm_workers(), hold them), the session draws chunks of the streams no
# piece holds itself, from the end of the queue: a stream's draws are the
# same whichever process makes them, and a cold start then costs the run
# no more than drawing in the session would. Not for grouped streams,
# whose futures the call has laid out.
# `carry`: how many first pieces carry the function (one per worker).
# `idle`: a function the session calls once, when the first pieces are out
# (work of its own that the draws do not need). `share`: how the function
# reaches the workers other than with a piece (see share_setup()).
# Returns the tallies of the streams and `workers`, what the workers cost
# the run (see workers_record()).
run_futures <- function(sizes, states, fun, chunk, keep, args, carry = NULL, idle = NULL,
                        share = share_setup) {
  hint_no_delay()
  run <- new_schedule(sizes, states, fun, chunk, keep, args, carry, share)
  if (!is.null(run$file)) on.exit(unlink(run$file), add = TRUE)
  adopt_warmups(run)
  repeat {
    fill_slots(run)
    warm <- vapply(run$running, function(r) isTRUE(r$warm), TRUE)
    # done when no piece is out and none is left to draw: warm-ups still
    # pending are left for a later run to collect
    if (!any(!warm) && !length(run$retry) && all(run$left == 0)) break
    if (!is.null(idle)) {
      idle()
      idle <- NULL
    }
    # polled without waiting (see await_result())
    done <- vapply(run$running, function(r) future::resolved(r$future, timeout = 0), TRUE)
    if (!any(done)) {
      if (any(warm) && is.null(run$groups) && draw_here(run)) next
      await_result(run$running, run$rate)
      next
    }
    collect_pieces(run, done)
  }
  finish_schedule(run)
}

# The state of one run of futures, shared by the steps below: the plan
# and its slots, the streams' states and what is left of each, which are
# out (`busy`), their tallies so far (`tallies`), the pieces out
# (`running`) and those to send again (`retry`).
new_schedule <- function(sizes, states, fun, chunk, keep, args, carry, share) {
  run <- new.env(parent = emptyenv())
  run$started <- now()
  run$plan <- future::plan("next")
  # the futures the plan can hold at once; a warm-up holds one
  run$slots <- max(1, future::nbrOfWorkers())
  run$workers <- max(1L, as.integer(min(run$slots, length(sizes))))
  run$carry <- carry %||% run$workers
  worker_setup$runs <- (worker_setup$runs %||% 0) + 1
  run$key <- paste(Sys.getpid(), format(Sys.time(), "%Y%m%d%H%M%OS6"), worker_setup$runs)
  run$forked <- inherits(run$plan, "multicore")
  run$fun <- fun
  run$chunk <- chunk
  run$keep <- keep
  run$sizes <- sizes
  # pieces sent with the function, and pieces that came back unrun
  run$sent_fun <- 0L
  run$misses <- 0L
  run$file <- if (!run$forked) share(fun, run$key)
  run$shared <- run$file
  run$states <- states
  run$left <- sizes
  run$busy <- logical(length(sizes))
  run$tallies <- vector("list", length(sizes))
  run$groups <- stream_groups(sizes, args, run$workers)
  run$running <- list()
  run$retry <- list()
  run$rate <- NA_real_                  # seconds per replicate, of the last piece
  run$session_n <- 0
  run$warm_start <- NULL
  run
}

# The warm-ups of this plan still pending hold their workers, as pieces
# do. Those an earlier run left that have answered since are collected
# here: they held up nothing of this run's.
adopt_warmups <- function(run) {
  warming <- worker_setup$warming
  worker_setup$warming <- NULL
  if (!is.null(warming) && identical(warming$plan, run$plan)) {
    fs <- warming$futures
    if (!isTRUE(warming$fresh)) {
      up <- vapply(fs, function(f) future::resolved(f, timeout = 0), TRUE)
      invisible(lapply(fs[up], future::value))
      fs <- fs[!up]
      if (!length(fs)) worker_setup$warm_plan <- run$plan
    }
    run$running <- lapply(fs, function(f) list(future = f, warm = TRUE))
    if (length(fs)) run$warm_start <- warming$start
  }
  run$ready <- if (length(run$running)) NA_real_ else run$started
}

# Sends pieces while the plan has slots free: pieces to send again first.
fill_slots <- function(run) {
  while (length(run$running) < run$slots) {
    again <- length(run$retry) > 0L
    if (again) {
      units <- run$retry[[1L]]
      run$retry <- run$retry[-1L]
    } else {
      units <- next_piece(run)
      if (is.null(units)) break
      run$busy[vapply(units, `[[`, 0L, "b")] <- TRUE
    }
    run$running[[length(run$running) + 1L]] <- launch_piece(run, units, again)
  }
}

# The next piece: a group of whole streams as asked, or else streams from
# the queue up to a budget of replicates.
next_piece <- function(run) {
  left <- run$left
  if (!is.null(run$groups)) {
    if (!length(run$groups)) return(NULL)
    bs <- run$groups[[1L]]
    run$groups <- run$groups[-1L]
    return(lapply(bs, function(b) list(b = b, n = left[[b]], state = run$states[[b]])))
  }
  chunk <- run$chunk
  # smaller towards the end, so the workers finish together, but not
  # below 4 chunks (a chunk is about 2^21 draws, some 30 ms) unless that
  # is more than a worker's share: each piece costs a turnaround of about
  # 30 ms (the result back, the next future made and sent), which pieces
  # of one chunk would pay for every chunk
  rest <- sum(left[!run$busy])
  budget <- min(32 * chunk, max(min(4 * chunk, ceiling(rest / run$workers)),
                                ceiling(rest / (2 * run$workers))))
  # A stream cut here goes on only once this piece is back, so near the
  # end cuts made chains of pieces of a replicate or two, each paying a
  # turnaround while the other workers had nothing left: a piece takes
  # whole streams, and cuts one only when it holds nothing else, at a
  # whole number of chunks, leaving at least one. A whole stream joins
  # while half of it fits: streams shorter than the budget then fill it
  # instead of going one a piece, each piece a turnaround.
  units <- list()
  for (b in which(left > 0 & !run$busy)) {
    n <- left[[b]]
    if (n > budget) {
      if (length(units)) {
        if (2 * budget < n) break
      } else {
        cut <- max(1L, budget %/% chunk) * chunk
        if (n - cut >= chunk) n <- cut
      }
    }
    units[[length(units) + 1L]] <- list(b = b, n = as.integer(n), state = run$states[[b]])
    budget <- budget - n
    if (budget <= 0) break
  }
  if (length(units)) units
}

# run_piece() is looked up on the worker: a function of the namespace as
# a global costs the future's set-up about 50 ms, a lookup nothing. The
# arguments are values in the call itself, not globals: future assigns
# each global on the worker in a round trip of its own before it sends
# the call, a wait for a worker that shares its core with another.
piece_call <- function(key, fun, units, chunk, keep) {
  as.call(list(quote(asNamespace("quillbrook")$run_piece), key, fun, units, chunk, keep))
}

launch_piece <- function(run, units, again = FALSE) {
  # the first piece of each worker carries the function, and a piece sent
  # again; after misses beyond one per worker, the plan keeps no state
  # and every piece does
  with_fun <- run$forked || again || run$sent_fun < run$carry || run$misses > run$workers
  if (with_fun) run$sent_fun <- run$sent_fun + 1L
  # a piece sent again carries the function itself, not the file
  payload <- if (!with_fun) NULL else if (!is.null(run$shared) && !again) run$shared else run$fun
  bs <- vapply(units, `[[`, 0L, "b")
  f <- future::future(piece_call(run$key, payload, units, run$chunk, run$keep), substitute = FALSE,
                      globals = FALSE, packages = "quillbrook", seed = FALSE,
                      label = sprintf("quillbrook-%d", bs[[1L]]))
  list(future = f, units = units, start = now(), n = sum(vapply(units, `[[`, 0L, "n")),
       by_file = is.character(payload))
}

# A quarter chunk in the session, of the last stream no piece holds: a
# worker that comes up meanwhile waits at most that long for its piece.
draw_here <- function(run) {
  b <- which(run$left > 0 & !run$busy)
  if (!length(b)) return(FALSE)
  b <- b[[length(b)]]
  n <- as.integer(min(max(1L, run$chunk %/% 4L), run$left[[b]]))
  out <- run_units(list(list(b = b, n = n, state = run$states[[b]])), run$fun, run$chunk,
                   run$keep)[[1L]]
  run$tallies[[b]] <- combine_tallies(run$tallies[[b]], out$tally, run$keep)
  run$states[[b]] <- out$state
  run$left[[b]] <- run$left[[b]] - n
  run$session_n <- run$session_n + n
  TRUE
}

# The pieces that are `done`: their tallies joined to their streams', or,
# where the worker did not hold the function, the same piece again, with
# it (workers that cannot read the file get it with their pieces).
collect_pieces <- function(run, done) {
  for (r in run$running[done]) {
    out <- future::value(r$future)
    if (isTRUE(r$warm)) next
    if (is.null(out)) {
      run$misses <- run$misses + 1L
      if (r$by_file) run$shared <- NULL
      run$retry[[length(run$retry) + 1L]] <- r$units
      next
    }
    run$rate <- (now() - r$start) / r$n
    for (i in seq_along(r$units)) {
      u <- r$units[[i]]
      out[[i]]$tally$counts <- unpack_counts(out[[i]]$tally$counts)
      run$tallies[[u$b]] <- combine_tallies(run$tallies[[u$b]], out[[i]]$tally, run$keep)
      run$states[[u$b]] <- out[[i]]$state
      run$left[[u$b]] <- run$left[[u$b]] - u$n
      run$busy[[u$b]] <- FALSE
    }
  }
  run$running <- run$running[!done]
  if (is.na(run$ready) && !any(vapply(run$running, function(r) isTRUE(r$warm), TRUE))) {
    run$ready <- now()
    worker_setup$warm_plan <- run$plan
  }
}

# The run's tallies and what the workers cost it; warm-ups still pending
# are left for a later run, and the workers that hold the function drop it.
finish_schedule <- function(run) {
  ended <- now()
  if (length(run$running)) {
    worker_setup$warming <- list(plan = run$plan, futures = lapply(run$running, `[[`, "future"),
                                 start = run$warm_start, fresh = FALSE)
  }
  # only workers that had a piece hold the function; one still warming up
  # had none, and a drop sent its way would wait for it
  if (!run$forked && run$sent_fun > 0L) {
    drop_worker_setup(min(run$workers, run$sent_fun, run$slots - length(run$running)))
  }
  list(tallies = lapply(run$tallies, function(t) list(tally = t)),
       workers = workers_record(run$plan, run$slots, run$warm_start, run$ready, run$started,
                                ended, run$session_n, sum(run$sizes)))
}

# What the workers cost a run, for its record and print(): the plan, its
# number of workers, whether this run met them starting (`started`: it
# waited on their warm-ups) and then how long their start-up took, from
# the warm-ups' launch until the run saw every worker had answered
# (`startup`; NA when the run ended first), and how much of the draws
# went by before that (`waited`); the seconds of the draws (`draws`), the
# replicates drawn (`replicates`) and those the session drew itself
# (`session`).
workers_record <- function(plan, slots, warm_start, ready, started, ended, session_n, replicates) {
  cold <- !is.null(warm_start)
  list(plan = setdiff(class(plan), c("FutureStrategy", "tweaked"))[[1L]],
       workers = as.double(slots), started = cold,
       startup = if (cold && !is.na(ready)) ready - warm_start else NA_real_,
       waited = if (cold) (if (is.na(ready)) ended else max(ready, started)) - started else 0,
       draws = ended - started, replicates = as.double(replicates), session = session_n)
}

# The line print() gives a run that met its workers starting and drew for
# no longer than their start-up took: too short a run for them to pay off.
# (Measured by the draws before they were all up, a run whose workers
# started slowly but then drew the most of it, 0.76 times the single-stream
# run, was called too short.) NULL otherwise.
describe_workers <- function(w) {
  if (is.null(w) || !isTRUE(w$started) || (!is.na(w$startup) && w$startup < w$draws)) {
    return(NULL)
  }
  share <- sprintf("%.0f%%", 100 * w$session / max(1, w$replicates))
  what <- if (is.na(w$startup)) {
    sprintf("still going when the draws ended, after %.2f s of draws, %s of them drawn in this session",
            w$draws, share)
  } else {
    sprintf("%.2f s against %.2f s of draws, %.2f s of them before every worker was up, %s drawn in this session",
            w$startup, w$draws, w$waited, share)
  }
  sprintf("Workers: %s start-up %s: too short a run for workers to pay off (later runs find them started)",
          w$plan, what)
}

# The record of workers over the runs of one call (the complete features',
# then each group of features with missing values): their draws add up,
# and a start-up is the one run's that paid it.
combine_workers <- function(a, b) {
  if (is.null(a) || is.null(b)) return(a %||% b)
  a$started <- a$started || b$started
  if (is.na(a$startup)) a$startup <- b$startup
  for (v in c("waited", "draws", "replicates", "session")) a[[v]] <- a[[v]] + b[[v]]
  a
}

# The workers drop the tally function they keep: one small future per
# worker, all sent before any is collected, so each goes to another idle
# worker.
drop_worker_setup <- function(workers) {
  fs <- lapply(seq_len(workers), function(i) {
    future::future(quote(asNamespace("quillbrook")$run_piece(NULL, FALSE)), substitute = FALSE,
                   globals = FALSE, packages = "quillbrook", seed = FALSE,
                   label = "quillbrook-drop")
  })
  invisible(future::value(fs))
}

# Socket workers answer a future about 40 ms late when the session's end of
# their connection runs Nagle's algorithm (R's default): the session's
# message goes out in several writes, and the last waits for the worker's
# delayed acknowledgement. That costs more than a piece of a short run, and
# only the option set before the workers start removes it; so say so, once
# a session.
hint_no_delay <- function(sockets = inherits(future::plan("next"), "cluster")) {
  if (!sockets || any(grepl("no-delay", getOption("socketOptions", ""), fixed = TRUE))) {
    return(invisible(FALSE))
  }
  cli::cli_inform(c(
    i = "Futures on socket workers return faster with {.code options(socketOptions = \"no-delay\")} set before {.fn future::plan} starts them (about 5 ms each instead of 50 ms).",
    " " = "See {.help quillbrook::quillbrook_parallel}."
  ), .frequency = "once", .frequency_id = "quillbrook_no_delay", class = "quillbrook_hint_no_delay")
  invisible(TRUE)
}

# Waits for the next result: sleeps until well before the first running
# piece is expected to end, at the rate of the last piece (at most a
# quarter of a second, so interrupts are seen), then waits on that piece's
# own connection for up to 10 ms, which returns as soon as its result
# arrives; the loop polls the others without waiting. (future's resolved()
# waits 10 ms on each future by default, so a piece that ended while the
# session waited on another's left its worker idle for the rest of that
# wait, and the next poll waited on the first again.) The cores' speeds
# drift, so a piece can end sooner than the last one's rate says: sleeping
# until 90% of its expected time left workers idle up to a quarter of a
# second (0.4-0.9 s a worker in a 6 s run), 70% about a third of that.
# Until a rate is known, and for futures that cannot be waited on (other
# backends ignore the timeout), it polls in steps of 2 ms. While a worker
# is still starting (see warm_workers()) it waits on that worker's
# warm-up instead, which ends at no rate.
# Socket workers' pieces are waited on by their connections instead, all
# at once (see await_sockets()).
await_result <- function(running, rate) {
  if (await_sockets(running)) return(invisible())
  warm <- vapply(running, function(r) isTRUE(r$warm), TRUE)
  if (!length(running)) return(Sys.sleep(0.002))
  first <- which(warm)[1L]
  if (is.na(first)) {
    due <- if (is.na(rate)) rep(0, length(running))
           else vapply(running, function(r) r$start + 0.7 * r$n * rate, 0) - now()
    first <- which.min(due)
    if (due[[first]] > 0.02) return(Sys.sleep(min(due[[first]], 0.25)))
  }
  t0 <- now()
  if (!future::resolved(running[[first]]$future, timeout = 0.01) && now() - t0 < 0.002) {
    Sys.sleep(0.002)
  }
  invisible()
}

now <- function() proc.time()[["elapsed"]]

# Waits, for at most 0.1 s, until the connection of some running piece of
# socket workers has data, without polling: the session then takes no CPU
# from the workers while they draw (each future::resolved() call costs a
# millisecond or more of it, and a piece's end was found only at the next
# poll). TRUE when it waited; FALSE, to poll instead, when some piece's
# connection is not known (another backend, a future not yet running).
await_sockets <- function(running) {
  cons <- lapply(running, function(r) piece_connection(r$future))
  if (!length(cons) || any(vapply(cons, is.null, TRUE))) return(FALSE)
  socketSelect(cons, timeout = 0.1)
  # the wait does not fire a time limit itself
  check_interrupt()
  TRUE
}

# The socket a future of a cluster plan waits on its worker by, or NULL.
piece_connection <- function(f) {
  if (!inherits(f, "ClusterFuture") || !is.environment(f) || !identical(f$state, "running") ||
      !is.numeric(f$node) || length(f$node) != 1L || !is.list(f$workers) ||
      !isTRUE(f$node >= 1 && f$node <= length(f$workers))) {
    return(NULL)
  }
  con <- f$workers[[f$node]]$con
  if (inherits(con, "sockconn") && isOpen(con)) con
}

# The streams of each future when the call groups them: `future.chunk.size`
# streams per future, or `future.scheduling` futures per worker (Inf: one
# per stream), consecutive streams together; NULL otherwise.
stream_groups <- function(sizes, args, workers) {
  n <- length(sizes)
  per <- args$future.chunk.size
  if (is.null(per) && !is.null(args$future.scheduling)) {
    s <- args$future.scheduling
    futures <- if (is.infinite(s)) n else min(n, max(1, ceiling(s * workers)))
    per <- ceiling(n / futures)
  }
  if (is.null(per)) return(NULL)
  unname(split(seq_len(n), ceiling(seq_len(n) / per)))
}

# The null statistics a stream keeps for plots: an equal share of those a
# result keeps, so that streams do not each send back 100,000 of them.
stream_keep <- function(n) as.integer(ceiling(keep_null / n))

#' Recompute one stream of a parallel run
#'
#' A run of [resample_welch()] or [resample_oneway()] with
#' `parallel = TRUE` draws its replicates in streams, each from its own
#' recorded seed. `replay_stream()` recomputes one stream alone in this
#' session from the data of that run, for instance to check a result
#' computed on a cluster, or to find which stream a worker got wrong. R's
#' generator is left untouched.
#'
#' Before drawing, the data are checked against the fingerprint the result
#' records of its data and design (sums over the values, the group codes,
#' the pairs), and an error names what differs: the values (or the shape),
#' the grouping, or the pairing.
#'
#' A stream's seed (`streams$seeds[[b]]`, of kind `streams$seed_kind`,
#' L'Ecuyer-CMRG) is not the generator it draws from: its first 624 outputs,
#' as 32-bit words, fill a Mersenne-Twister state (`streams$draw_kind`), and
#' the stream's replicates are those of the single-stream run of
#' `streams$sizes[[b]]` replicates started from that state; see
#' [quillbrook_parallel].
#'
#' @param result A result of [resample_welch()] or [resample_oneway()] run
#'   with `parallel = TRUE`.
#' @param x,group The data and grouping of that run: the matrix, or the
#'   `SummarizedExperiment` or `ExpressionSet` with `group` naming a column
#'   of its sample annotation, as in the call.
#' @param stream The number of the stream, from 1 to the number of streams
#'   (`length(attr(result, "resample")$streams$sizes)`).
#' @param pair The subject ids of a paired run of [resample_welch()].
#' @param assay The assay of a `SummarizedExperiment`; `NULL` takes the one
#'   the result records (`attr(result, "resample")$assay`).
#' @param part `NULL` for the streams of the features without missing
#'   values; `i` for those of the `i`-th group of features with missing
#'   values (`attr(result, "resample")$partial[[i]]$streams`).
#' @return The stream's tally: a list with `counts` (`counts[b + 1]` is the
#'   number of the stream's null statistics that have exactly `b` observed
#'   statistics at or below them in extremeness), `m` (the stream's number of
#'   null statistics, as recorded in `streams$n_null`) and `keep` (its first
#'   null statistics: an equal share of the 100,000 a result keeps for its
#'   plots). Adding the tallies of all streams in order
#'   gives the tally of the run, from which its p-values follow.
#' @examplesIf requireNamespace("future", quietly = TRUE)
#' set.seed(1)
#' x <- matrix(rnorm(200 * 6), nrow = 200)
#' group <- rep(c("a", "b"), each = 3)
#' res <- resample_welch(x, group, nsim = 40, chunk_size = 10, parallel = TRUE)
#' s2 <- replay_stream(res, x, group, 2)
#' identical(s2$m, attr(res, "resample")$streams$n_null[2])
#' @export
replay_stream <- function(result, x, group, stream, pair = NULL, assay = NULL, part = NULL) {
  info <- attr(result, "resample")
  streams <- info$streams
  test <- replay_setups[[info$setup %||% ""]]
  if (is.null(streams) || is.null(test)) {
    abort("{.arg result} must be a result of {.fn resample_welch}, {.fn resample_oneway} or {.fn resample_lm} run with {.code parallel = TRUE}.",
          class = "replay")
  }
  if (!is.null(part)) {
    part <- check_count(part, "part", min = 1)
    if (part > length(info$partial)) {
      abort("{.arg part} must be at most {length(info$partial)}, the number of groups of features with missing values of the run.",
            class = "replay")
    }
  }
  stream <- check_count(stream, "stream", min = 1)
  if (!is.null(part)) streams <- info$partial[[part]]$streams
  if (stream > length(streams$seeds)) {
    abort("{.arg stream} must be at most {length(streams$seeds)}, the number of streams of the run.",
          class = "replay")
  }
  if (missing(group)) {
    if (!has_design(info)) abort_missing_group(environment())
    group <- NULL
  }
  # a container gives the assay the run recorded, unless told otherwise
  if (is.null(assay) && isS4(x) && methods::is(x, "SummarizedExperiment")) assay <- info$assay
  d <- as_feature_data(x, group, assay, counts = isTRUE(info$voom))
  # a run recorded before normalisation was recorded had none
  d$normalize <- !identical(info$normalization %||% "none", "none")
  x <- d$x
  design <- test$design(x, d$group, pair, info)
  # counts: the log-CPM values voom() gave the run, on the run's design
  if (isTRUE(info$voom)) x <- voom_counts(d, info$model$X %||% cell_means(design$g))$x
  check_fingerprint(info, x, design)
  setup <- test$setup(x, design, info, sampler_flags(info$sampler, stream_kind(TRUE)))
  same <- c("groups", "sizes", "features", "analysed", "pooled", "pool_size", "pairs")
  if (!identical(setup$info[same], info[same])) {
    abort("{.arg x} and {.arg group} are not the data of {.arg result}.", class = "replay")
  }
  if (!is.null(part)) setup <- setup$parts[[part]]$setup
  units <- list(list(b = stream, n = streams$sizes[[stream]], state = stream_state(streams$seeds[[stream]])))
  keep <- stream_keep(length(streams$sizes))
  chunk <- check_chunk_size(NULL, setup$draws, streams$sizes[[stream]])
  tally <- run_units(units, setup$tally, chunk, keep)[[1L]]$tally
  if (!identical(tally$m, streams$n_null[[stream]])) {
    abort("{.arg x} and {.arg group} are not the data of {.arg result}.", class = "replay")
  }
  tally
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
#' By default a run sends out pieces of up to about 60 million draws (a
#' second or two at most, smaller near the end of a run so that the workers
#' finish together), at most one per worker at a time.
#' `parallel = list(future.chunk.size = n)` sends `n` whole streams per
#' future and `parallel = list(future.scheduling = s)` makes `s` futures per
#' worker instead (fewer, larger futures for a scheduler); they change how
#' streams are grouped into futures, never the result.
#'
#' @section Workers' start-up:
#' Socket workers start as bare R processes: \pkg{quillbrook} and the
#' packages it imports load on each worker with its first future, some
#' 0.3 s or more. So a run on a plan of socket workers (`multisession`,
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
#' waited about 40 ms on the worker's delayed acknowledgement (about 5 ms
#' with the option; the package's `bench/parallel.R` runs both), more than
#' many pieces take to draw. A run on such a plan without the option says
#' so, once a session.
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
#' reaches the caller as it was raised, within a second of it: the native
#' draws ask R about every 0.1 s whether one is pending, even inside a
#' chunk or a replicate; under `plan(sequential)` the streams run in the
#' session in chunks, and on workers the session waits on small futures
#' (on socket workers, on their connections, taking no CPU from them); a
#' worker finishes the piece it has (a second or two at most) and is free. No code a run goes through catches errors (R clears a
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
#' stream, so they cost about what the single-stream run costs: the default
#' call on 20,000 x 12 with `parallel = TRUE` under `plan(sequential)` took
#' 0.8-0.9 times the time of the single-stream run (the package's
#' `bench/claims.R`). `bench/parallel.R` times two workers against the
#' default single-stream call, and `bench/first_call.R` the first and the
#' second run on a new plan against it and the two cores' ceiling; their
#' latest figures are in `bench/README.md`.
#'
#' The data are read in place, never copied whole, so memory is linear in
#' the data with a small constant. On 850,000 x 24 (a methylation array)
#' the default two-group call took 1.1-1.3 times limma's `lmFit()` +
#' `eBayes()` and peaked at 0.56 times its memory, 2.3 times the data above
#' the session (`bench/scale.R`, figures in `bench/README.md`).
#'
#' @seealso [replay_stream()]; the section on reproducibility in
#'   [resample_welch()].
#' @name quillbrook_parallel
#' @aliases parallel-runs
NULL
