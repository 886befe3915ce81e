# Replicates in seeded streams on the future framework.
#
# With `parallel = TRUE` the replicates of a run are cut into streams: stream
# b runs its replicates on its own L'Ecuyer-CMRG random stream, whose seed is
# derived from one draw of the caller's stream. The streams go through
# future.apply::future_lapply() with those seeds as `future.seed`, so each
# stream is seeded by itself, wherever and in whatever company it runs, and
# the result depends on the seed, `nsim` and the stream size only: not on
# the plan, the number of workers or future's own chunking.

# FALSE, or the list of arguments for future_lapply() (empty for TRUE).
# Only arguments that decide where and in which futures streams run are
# accepted; seeds, globals and packages are this package's business.
check_parallel <- function(parallel, call = parent.frame()) {
  if (is.list(parallel)) {
    known <- c("future.scheduling", "future.chunk.size")
    if (length(parallel) > 0L &&
        (is.null(names(parallel)) || !all(names(parallel) %in% known) ||
         anyDuplicated(names(parallel)))) {
      abort(c("{.arg parallel} must be {.code TRUE}, {.code FALSE} or a list of arguments for {.fn future.apply::future_lapply}.",
              i = "Arguments it can set: {.arg {known}}."),
            call = call)
    }
    for (arg in names(parallel)) {
      v <- parallel[[arg]]
      if (!(is.numeric(v) || is.logical(v)) || length(v) != 1L || is.na(v) || v <= 0) {
        abort("{.arg parallel${arg}} must be a single positive number.", call = call)
      }
    }
  } else {
    if (!check_flag(parallel, "parallel", call = call)) return(FALSE)
    parallel <- list()
  }
  if (!requireNamespace("future.apply", quietly = TRUE)) {
    abort(c("Parallel runs go through the {.pkg future.apply} package, which is not installed.",
            i = "Install it with {.code install.packages(\"future.apply\")}, or use {.code parallel = FALSE}."),
          call = call)
  }
  parallel
}

# The generator the replicates are drawn from: streams always run on
# Mersenne-Twister (see stream_state()), whatever the caller's generator is.
stream_kind <- function(parallel) {
  if (isFALSE(parallel)) RNGkind()[1L] else "Mersenne-Twister"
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

# Runs in a stream: replaces its L'Ecuyer-CMRG state by the
# Mersenne-Twister state derived from it.
enter_stream <- function() {
  assign(".Random.seed", stream_state(get(".Random.seed", envir = globalenv())),
         envir = globalenv())
}

# RNGkind() as it is while a stream with this seed runs.
seed_kinds <- function(seed) {
  saved <- get0(".Random.seed", envir = globalenv(), inherits = FALSE)
  kinds <- RNGkind()
  on.exit(restore_seed(saved, kinds))
  assign(".Random.seed", stream_state(seed), envir = globalenv())
  RNGkind()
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
# on the streams of a run through future.apply and combines the tallies in
# stream order. `args` are further arguments of future_lapply(). The tally
# carries the record of the streams.
run_streams <- function(nsim, size, fun, args = list()) {
  sizes <- stream_sizes(nsim, size)
  seeds <- stream_seeds(length(sizes))
  # future itself may draw from the caller's stream; put it back, so a run
  # consumes one uniform whatever the version of future
  after <- get(".Random.seed", envir = globalenv(), inherits = FALSE)
  on.exit(assign(".Random.seed", after, envir = globalenv()))
  scheduling <- if (is.null(args$future.scheduling)) 1 else args$future.scheduling
  tallies <- future.apply::future_lapply(
    seq_along(sizes), stream_runner(fun, sizes, stream_keep(length(sizes))),
    future.seed = seeds, future.packages = "quillbrook", future.label = "quillbrook-%d",
    future.scheduling = scheduling, future.chunk.size = args$future.chunk.size
  )
  acc <- NULL
  for (t in tallies) acc <- combine_tallies(acc, t)
  acc$streams <- list(size = size, sizes = sizes, seeds = seeds,
                      rng_kind = seed_kinds(seeds[[1L]]),
                      n_null = vapply(tallies, function(t) t$m, 0))
  acc
}

# A function of the stream number with nothing in its environment but the
# tally function, the stream sizes and how many null statistics a stream
# keeps, so only those are shipped to workers.
stream_runner <- function(fun, sizes, keep) {
  force(fun)
  force(sizes)
  force(keep)
  function(b) {
    enter_stream()
    fun(sizes[[b]], keep)
  }
}

# The null statistics a stream keeps for plots: an equal share of those a
# result keeps, so that streams do not each send back 100,000 of them.
stream_keep <- function(n) as.integer(ceiling(keep_null / n))

#' Recompute one stream of a parallel run
#'
#' A run of [resample_welch()] or [resample_oneway()] with
#' `parallel = TRUE` draws its replicates in streams, each on its own
#' recorded L'Ecuyer-CMRG seed. `replay_stream()` recomputes one stream alone
#' in this session from the data of that run, for instance to check a
#' result computed on a cluster, or to find which stream a worker got wrong.
#' R's generator is left untouched.
#'
#' @param result A result of [resample_welch()] or [resample_oneway()] run
#'   with `parallel = TRUE`.
#' @param x,group The data and grouping of that run.
#' @param stream The number of the stream, from 1 to the number of streams
#'   (`length(attr(result, "resample")$streams$sizes)`).
#' @param pair The subject ids of a paired run of [resample_welch()].
#' @return The stream's tally: a list with `counts` (`counts[b + 1]` is the
#'   number of the stream's null statistics that have exactly `b` observed
#'   statistics at or below them in extremeness), `m` (the stream's number of
#'   null statistics, as recorded in `streams$n_null`) and `keep` (its first
#'   null statistics: an equal share of the 100,000 a result keeps for its
#'   plots). Adding the tallies of all streams in order
#'   gives the tally of the run, from which its p-values follow.
#' @examplesIf requireNamespace("future.apply", quietly = TRUE)
#' set.seed(1)
#' x <- matrix(rnorm(200 * 6), nrow = 200)
#' group <- rep(c("a", "b"), each = 3)
#' res <- resample_welch(x, group, nsim = 40, chunk_size = 10, parallel = TRUE)
#' s2 <- replay_stream(res, x, group, 2)
#' identical(s2$m, attr(res, "resample")$streams$n_null[2])
#' @export
replay_stream <- function(result, x, group, stream, pair = NULL) {
  info <- attr(result, "resample")
  streams <- info$streams
  if (is.null(streams)) {
    abort("{.arg result} must be a result of {.fn resample_welch} or {.fn resample_oneway} run with {.code parallel = TRUE}.")
  }
  stream <- check_count(stream, "stream", min = 1)
  if (stream > length(streams$seeds)) {
    abort("{.arg stream} must be at most {length(streams$seeds)}, the number of streams of the run.")
  }
  x <- as_feature_matrix(x)
  flags <- sampler_flags(info$sampler, stream_kind(TRUE))
  setup <- if (info$test == "welch") {
    g <- check_two_groups(group, x)
    welch_setup(x, g, info$null, info$moderate, flags, pairs = check_pairs(pair, g, x))
  } else {
    oneway_setup(x, check_classes(group, x), info$null, info$moderate, flags)
  }
  same <- c("groups", "sizes", "features", "analysed", "pooled", "pool_size", "pairs")
  if (!identical(setup$info[same], info[same])) {
    abort("{.arg x} and {.arg group} are not the data of {.arg result}.")
  }
  saved <- get0(".Random.seed", envir = globalenv(), inherits = FALSE)
  kinds <- RNGkind()
  on.exit(restore_seed(saved, kinds))
  assign(".Random.seed", stream_state(streams$seeds[[stream]]), envir = globalenv())
  tally <- setup$tally(streams$sizes[[stream]], stream_keep(length(streams$sizes)))
  if (!identical(tally$m, streams$n_null[[stream]])) {
    abort("{.arg x} and {.arg group} are not the data of {.arg result}.")
  }
  tally
}
