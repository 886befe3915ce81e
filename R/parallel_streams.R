# Threads for the native fit of the setup of a run on workers: the workers
# wait for the null's record while the session fits the features, so their
# cores are free then (the fit's results are the same bits on any number
# of threads). A run in this session, or with a single worker, fits on one.
setup_threads <- function(parallel) {
  if (isFALSE(parallel)) return(1L)
  as.integer(max(1L, min(future::nbrOfWorkers(), future::availableCores(), 8L)))
}

# Socket workers (multisession, cluster) start as bare R: quillbrook and its
# imports load with the first future that names the package, and a run
# that waited for that on every worker could be slower than one stream. So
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

now <- function() proc.time()[["elapsed"]]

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
# hold them: a byte a feature instead of a double's eight, and on many
# features the socket's time is most of a piece's turnaround.
pack_counts <- function(counts) {
  top <- max(counts, 0)
  if (top < 256) as.raw(counts) else if (top <= .Machine$integer.max) as.integer(counts) else counts
}

unpack_counts <- function(counts) {
  if (is.raw(counts)) counts <- as.integer(counts)
  as.double(counts)
}

# The tally function of a run in a file the workers read, when they run on
# this machine (multisession): a socket carries a future's globals to one
# worker after the other, so on large data (the null's pool and the
# observed values grow with the features) each worker's first piece waited
# for the others' copies; from the file the workers read it all at once,
# each at the disk's speed. The file holds the run's key, so a worker elsewhere, or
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

# The tally function of the run a worker is in, kept between its pieces
# (on a worker), and in the session the count of its runs, for their keys.
worker_setup <- new.env(parent = emptyenv())
