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
# The run's schedule settings and callbacks, from run_streams().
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
  # below 4 chunks (a chunk is about 2^21 draws) unless that is more than
  # a worker's share: each piece costs a turnaround (the result back, the
  # next future made and sent) of the order of a chunk's draws, which
  # pieces of one chunk would pay for every chunk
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
# a global makes future serialise and export it with every future, a
# lookup costs nothing. The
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

# Socket workers answer a future late when the session's end of their
# connection runs Nagle's algorithm (R's default): the session's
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
# until 70% of its expected time, not nearly all of it, keeps a worker
# that finished early from sitting idle until the next wake-up.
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

# Waits, for at most 0.1 s, until the connection of some running piece of
# socket workers has data, without polling: the session then takes no CPU
# from the workers while they draw (every future::resolved() call takes
# some, and a piece's end was found only at the next poll). TRUE when it waited; FALSE, to poll instead, when some piece's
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
