# run_test() for the setups of the linear-model engine, with the
# contrasts' nulls (or the threshold's) after the run's.
run_with_contrasts <- function(setup, run, chunk_size, label, stamp, threshold,
                               call = parent.frame()) {
  # the contrasts' nulls replay the run's seed, which must then exist
  if (!is.null(setup$by_contrast) && is.null(current_seed())) stats::runif(1L)
  res <- run_test(setup, run, chunk_size, label, stamp, call = call)
  if (is.null(setup$by_contrast)) return(res)
  add_contrast_tests(res, setup$by_contrast, run, setup$draws, threshold)
}

# ---- the runs ----

# The nulls of `parts` (contrast_setups()) on the replicates of the run
# `res`, their p-values, and the result with them: for several contrasts
# in the record (`by_contrast`), for one with a threshold as its p-values.
add_contrast_tests <- function(res, parts, run, draws, threshold) {
  info <- attr(res, "resample")
  tallies <- replay_tallies(info, lapply(parts, `[[`, "tally"), run, draws)
  tests <- Map(function(part, tally) {
    c(contrast_p_values(part, tally, run$tail), list(null_sample = tally$keep))
  }, parts, tallies)
  info$threshold <- threshold
  if (length(parts) == 1L) {
    res$p.value <- tests[[1L]]$p
    res$p.adjusted <- stats::p.adjust(res$p.value, method = "BH")
    info$tail <- tests[[1L]]$tail
  } else {
    names(tests) <- vapply(parts, `[[`, "", "name")
    if (!is.null(info$contrast_rank)) res <- all_estimates(res, parts)
    info$by_contrast <- lapply(seq_along(parts), function(j) {
      cols <- parts[[j]]$columns
      cols$p.value <- tests[[j]]$p
      cols$p.adjusted <- stats::p.adjust(cols$p.value, method = "BH")
      rownames(cols) <- rownames(res)
      # the first null statistics, for the plots of the contrast's null
      list(columns = cols, tail = tests[[j]]$tail, null_sample = tests[[j]]$null_sample)
    })
    names(info$by_contrast) <- names(tests)
  }
  attr(res, "resample") <- info
  res
}

# A result whose F tests a span of fewer contrasts than it has: the
# estimates of all of them, in their order, before the F's columns.
all_estimates <- function(res, parts) {
  est <- lapply(parts, function(part) part$columns$estimate)
  names(est) <- vapply(parts, `[[`, "", "name")
  rest <- unclass_test(res)[setdiff(names(res), names(est))]
  out <- cbind(as.data.frame(est, optional = TRUE), rest)
  rownames(out) <- rownames(res)
  attr(out, "resample") <- attr(res, "resample")
  class(out) <- class(res)
  out
}

# The tallies of `tallies` (functions of n) on the replicates of the run
# `info` records: each drawn from the run's starting seed with its number
# of replicates, chunks and streams, so on any plan each is what the run
# would have tallied. R's stream is left where the run left it.
replay_tallies <- function(info, tallies, run, draws) {
  after <- current_seed()
  on.exit(assign(".Random.seed", after, envir = globalenv()))
  chunk <- check_chunk_size(NULL, draws, info$nsim)
  lapply(seq_along(tallies), function(j) {
    assign(".Random.seed", info$seed, envir = globalenv())
    if (isFALSE(run$parallel)) {
      run_chunks(info$nsim, info$chunk_size, tallies[[j]], run$progress,
                 sprintf("Simulating the null of contrast %d", j))
    } else {
      run_streams(info$nsim, info$chunk_size, chunk, tallies[[j]], run$parallel)
    }
  })
}

# One contrast's p-values from its tally: two-sided, or with a threshold
# treat()'s sum of two one-sided tail probabilities, each half the
# two-sided one at its point (one minus half where the point is below 0).
contrast_p_values <- function(part, tally, method) {
  e <- if (is.null(part$points)) part$stat else part$points
  p <- p_points <- tally_p_values(tally, e, abs)
  tail <- tail_p_values(p, tally, e, abs, part$reference, method)
  p <- tail$p
  record <- tail$record
  if (!is.null(part$points)) {
    m <- length(part$stat)
    a <- part$points[seq_len(m)]
    lower <- p[seq_len(m)] / 2
    p <- pmin(1, ifelse(a < 0, 1 - lower, lower) + p[m + seq_len(m)] / 2)
    # the record counts features, not points
    if (record$features > 0L) {
      past <- matrix(p_points < (1 + tail_below) / (1 + tally$m), m)
      record$features <- sum(past[, 1L] | past[, 2L], na.rm = TRUE)
    }
  }
  list(p = p, tail = record)
}
