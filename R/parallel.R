# Replicates in blocks on the future framework.
#
# With `parallel = TRUE` the chunks of a run become blocks: block b runs its
# replicates on its own L'Ecuyer-CMRG stream, whose seed is derived from one
# draw of the caller's stream. The blocks go through
# future.apply::future_lapply() with those seeds as `future.seed`, so each
# block is seeded by itself, wherever and in whatever company it runs, and
# the result depends on the seed, `nsim` and the block size only: not on the
# plan, the number of workers or future's own chunking.

# FALSE, or the list of arguments for future_lapply() (empty for TRUE).
# Only arguments that decide where and in which futures blocks run are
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

# The generator the replicates are drawn from: blocks always run on
# L'Ecuyer-CMRG, whatever the caller's generator is.
block_kind <- function(parallel) {
  if (isFALSE(parallel)) RNGkind()[1L] else "L'Ecuyer-CMRG"
}

# Seeds of n successive L'Ecuyer-CMRG streams. One uniform from the caller's
# stream seeds the first, so set.seed() before the call fixes them all; the
# caller's generator is otherwise left as it was, with one draw consumed.
# The streams keep the caller's normal and sample kinds (both are coded in
# the seed), so R_unif_index() draws as sample.int() would in the session.
block_seeds <- function(n) {
  u <- stats::runif(1L)
  saved <- get(".Random.seed", envir = globalenv(), inherits = FALSE)
  on.exit(assign(".Random.seed", saved, envir = globalenv()))
  # a user-supplied normal generator need not exist on the workers, and
  # no draw here is normal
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

# RNGkind() as it is while a block with this seed runs.
seed_kinds <- function(seed) {
  saved <- get0(".Random.seed", envir = globalenv(), inherits = FALSE)
  kinds <- RNGkind()
  on.exit(restore_seed(saved, kinds))
  assign(".Random.seed", seed, envir = globalenv())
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
# on the blocks of sizes `sizes` through future.apply and combines the
# tallies in block order. `args` are further arguments of future_lapply().
# The tally carries the record of the blocks.
run_blocks <- function(sizes, fun, args = list()) {
  if (!is.null(replay$seeds)) return(replay_run(sizes, fun))
  seeds <- block_seeds(length(sizes))
  # future itself may draw from the caller's stream; put it back, so a run
  # consumes one uniform whatever the version of future
  after <- get(".Random.seed", envir = globalenv(), inherits = FALSE)
  on.exit(assign(".Random.seed", after, envir = globalenv()))
  scheduling <- if (is.null(args$future.scheduling)) 1 else args$future.scheduling
  tallies <- future.apply::future_lapply(
    seq_along(sizes), block_runner(fun, sizes),
    future.seed = seeds, future.packages = "quillbrook", future.label = "quillbrook-%d",
    future.scheduling = scheduling, future.chunk.size = args$future.chunk.size
  )
  acc <- NULL
  for (t in tallies) acc <- combine_tallies(acc, t)
  acc$blocks <- list(size = sizes[[1L]], sizes = sizes, seeds = seeds,
                     rng_kind = seed_kinds(seeds[[1L]]),
                     n_null = vapply(tallies, function(t) t$m, 0))
  acc
}

# A function of the block number with nothing in its environment but the
# tally function and the block sizes, so only those are shipped to workers.
block_runner <- function(fun, sizes) {
  force(fun)
  force(sizes)
  function(b) fun(sizes[[b]])
}

# ---- recomputing one block of an earlier run ----

# Set while replay_block() reruns an analysis: run_blocks() then runs only
# the requested block, on its recorded seed, in this session.
replay <- new.env(parent = emptyenv())

replay_run <- function(sizes, fun) {
  if (!identical(sizes, replay$sizes)) {
    abort("The blocks of this call differ from those of the recorded run.", call = NULL)
  }
  b <- replay$block
  saved <- get0(".Random.seed", envir = globalenv(), inherits = FALSE)
  kinds <- RNGkind()
  on.exit(restore_seed(saved, kinds))
  assign(".Random.seed", replay$seeds[[b]], envir = globalenv())
  replay$tally <- fun(sizes[[b]])
  replay$tally
}

# The tally of block `block` of `result` (a run with `parallel = TRUE`),
# recomputed alone in this session from the data of that run: a list with
# `at_least` (for each analysed feature, in increasing order of its
# statistic's extremeness, the number of the block's null statistics at
# least as extreme), `m` (the block's number of null statistics) and `keep`
# (its first null statistics, at most 100,000). The caller's generator is
# left untouched. Combining the tallies of all blocks in order gives the
# tally of the run.
replay_block <- function(result, x, group, block) {
  info <- attr(result, "resample")
  blocks <- info$blocks
  if (is.null(blocks)) {
    abort("{.arg result} must be a result of {.fn resample_welch} or {.fn resample_oneway} run with {.code parallel = TRUE}.")
  }
  block <- check_count(block, "block", min = 1)
  if (block > length(blocks$seeds)) {
    abort("{.arg block} must be at most {length(blocks$seeds)}, the number of blocks of the run.")
  }
  if (!is.null(replay$seeds)) abort("A block is already being recomputed.")
  on.exit(rm(list = ls(replay), envir = replay))
  replay$seeds <- blocks$seeds
  replay$sizes <- blocks$sizes
  replay$block <- block
  run <- if (info$test == "welch") resample_welch else resample_oneway
  again <- run(x, group, nsim = info$nsim, null = info$null, sampler = info$sampler,
               chunk_size = info$chunk_size, progress = FALSE, parallel = TRUE)
  same <- c("groups", "sizes", "features", "analysed", "pooled", "pool_size")
  if (!identical(attr(again, "resample")[same], info[same]) ||
      !identical(replay$tally$m, blocks$n_null[[block]])) {
    abort("{.arg x} and {.arg group} are not the data of {.arg result}.")
  }
  replay$tally
}
