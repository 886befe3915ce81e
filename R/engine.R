# The runner shared by every test.
#
# A test is described by a setup (new_setup(), checked by
# validate_setup()), built from the data before any draw:
#   stat      the statistic that gets the p-value, per feature (NA where a
#             feature is not analysed)
#   extreme   abs (two-sided) or identity (large values are extreme)
#   columns   the result's columns before p.value and p.adjusted, or a
#             function returning them: work the null does not need, which
#             a run on workers does while they draw (it must not draw or
#             fail)
#   tally     a function of n: the tally of the next n replicates, continuing
#             R's random stream (tally_native(), stage_null.R)
#   reference the distribution the tail fit puts the null on (stage_tail.R)
#   draws     random draws per replicate, for the default chunk size
#   info      what the result records of the test and its null: among it
#             the title print() heads it with, its groups, statistic and
#             contrasts, and `setup`, how replay_stream() rebuilds it
#   names     the features' names
#   parts     the classical tests' features with missing values, each group
#             a setup of its own (see missing_parts())
# `run` holds the checked run settings (nsim, parallel, sampler, progress)
# and `record`: a function returning what the result records of the data
# and the choices that are not part of the setup (see data_record()), for
# replay_stream(); like a function `columns`, it is called while workers
# draw. `stamp` (from run_stamp()) says what produced the result.
# run_test() schedules the replicates (in chunks in this session, or in
# seeded streams through future), turns the tally into p-values, tests
# each contrast of `by_contrast` (see add_contrast_tests()) and builds the
# result, whose record new_record() makes once. Adding a test means writing
# its setup.
# Long: the run's steps in order (draws, p-values, parts, joint null, contrasts, record).
run_test <- function(setup, run, chunk_size, label, stamp, threshold = 0, call = parent.frame()) {
  setup <- validate_setup(setup)
  # the contrasts' and joint nulls replay the run's seed, which must then exist
  replays <- !is.null(setup$by_contrast) || !is.null(setup$joint)
  if (replays && is.null(current_seed())) stats::runif(1L)
  nsim <- run$nsim
  if (is.null(nsim)) {
    nsim <- default_nsim(setup$info$pooled, null_target(setup$stat, setup$reference))
    # a joint null's family-wise p-values count replicates, not null values
    if (!is.null(setup$joint)) nsim <- max(nsim, joint_nsim)
  }
  given <- !is.null(chunk_size)
  chunk_size <- check_chunk_size(chunk_size, setup$draws, nsim, call = call)
  # streams are drawn in chunks of the default size, for interrupts
  chunk <- check_chunk_size(NULL, setup$draws, nsim)
  if (!isFALSE(run$parallel) && !given) chunk_size <- stream_size(chunk_size, nsim)
  rng <- list(sampler = run$sampler, nsim = nsim, chunk_size = chunk_size,
              rng_kind = RNGkind(), seed = current_seed())
  # the columns, the record and where each feature's statistic falls among
  # the observed ones, once: in a run on workers, while they draw
  late <- local({
    got <- NULL
    function() {
      if (is.null(got)) {
        got <<- list(columns = if (is.function(setup$columns)) setup$columns() else setup$columns,
                     record = run$record(), ranks = observed_ranks(setup$stat, setup$extreme))
      }
      got
    }
  })
  tally <- if (isFALSE(run$parallel)) {
    run_chunks(nsim, chunk_size, setup$tally, run$progress, label)
  } else {
    run_streams(nsim, chunk_size, chunk, setup$tally, run$parallel, idle = late)
  }
  p <- tally_p_values(tally, setup$stat, setup$extreme, late()$ranks)
  tail <- tail_p_values(p, tally, setup$stat, setup$extreme, setup$reference, run$tail)
  p <- tail$p
  outcome <- list(tail = tail$record)
  out <- late()$columns
  # Features with missing values: their own sample sizes, their own null,
  # run after the complete features' replicates.
  if (length(setup$parts)) {
    done <- run_parts(setup, out, p, nsim, chunk_size, chunk, run, tally$workers)
    out <- done$out
    p <- done$p
    outcome$partial <- done$records
    tally$workers <- done$workers
  }
  out$p.value <- p
  out$p.adjusted <- stats::p.adjust(p, method = "BH")
  outcome$n_null <- tally$m
  outcome$streams <- tally$streams
  outcome$workers <- tally$workers
  outcome$null_sample <- tally$keep
  if (!is.null(setup$joint)) {
    joint <- joint_outcome(setup, p, tally, run, rng)
    out$p.fwer <- joint$p_fwer
    outcome[names(joint$record)] <- joint$record
  }
  rownames(out) <- setup$names
  if (!is.null(setup$by_contrast)) {
    tested <- add_contrast_tests(out, setup$by_contrast, run, setup$draws, threshold, rng,
                                 !is.null(setup$info$contrast_rank))
    out <- tested$out
    outcome[names(tested$record)] <- tested$record
  }
  attr(out, "resample") <- new_record(setup$info, late()$record, rng, stamp, outcome)
  class(out) <- c("quillbrook_test", "data.frame")
  out
}

# The classical tests' features with missing values, group by group of
# their sample sizes (setup$parts, see missing_parts()): each group's null
# drawn after the complete features' replicates, its columns and p-values
# into `out` and `p`, and what the record keeps of it.
run_parts <- function(setup, out, p, nsim, chunk_size, chunk, run, workers) {
  records <- lapply(setup$parts, function(part) {
    t <- if (isFALSE(run$parallel)) run_chunks(nsim, chunk_size, part$setup$tally, FALSE)
         else run_streams(nsim, chunk_size, chunk, part$setup$tally, run$parallel)
    workers <<- combine_workers(workers, t$workers)
    out[part$index, names(part$setup$columns)] <<- part$setup$columns
    tp <- tail_p_values(tally_p_values(t, part$setup$stat, part$setup$extreme), t,
                        part$setup$stat, part$setup$extreme, part$setup$reference, run$tail)
    p[part$index] <<- tp$p
    rec <- list(sizes = stats::setNames(as.integer(part$sizes), setup$info$groups),
                features = length(part$index), n_null = t$m, tail = tp$record)
    if (!is.null(t$streams)) rec$streams <- t$streams
    rec
  })
  list(out = out, p = p, records = records, workers = workers)
}
