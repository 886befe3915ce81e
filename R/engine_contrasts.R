# The nulls of each contrast of a several-contrast run (or of one tested
# against a threshold), drawn after the run's on its replicates.

# The nulls of `parts` (contrast_setups()) on the replicates of the run
# whose columns are `out` and whose draws `rng` records, their p-values:
# list(out, record), the columns with them and what the record adds. For
# several contrasts they go to the record (`by_contrast`); one with a
# threshold gets them as its p-values. `spanned`: the F tests a span of
# fewer contrasts than it has, whose estimates are all shown.
add_contrast_tests <- function(out, parts, run, draws, threshold, rng, spanned) {
  tallies <- replay_tallies(rng, lapply(parts, `[[`, "tally"), run, draws)
  tests <- Map(function(part, tally) {
    c(contrast_p_values(part, tally, run$tail), list(null_sample = tally$keep))
  }, parts, tallies)
  record <- list(threshold = threshold)
  if (length(parts) == 1L) {
    out$p.value <- tests[[1L]]$p
    out$p.adjusted <- stats::p.adjust(out$p.value, method = "BH")
    record$tail <- tests[[1L]]$tail
  } else {
    names(tests) <- vapply(parts, `[[`, "", "name")
    if (spanned) out <- all_estimates(out, parts)
    record$by_contrast <- lapply(seq_along(parts), function(j) {
      cols <- parts[[j]]$columns
      cols$p.value <- tests[[j]]$p
      cols$p.adjusted <- stats::p.adjust(cols$p.value, method = "BH")
      rownames(cols) <- rownames(out)
      # the first null statistics, for the plots of the contrast's null
      list(columns = cols, tail = tests[[j]]$tail, null_sample = tests[[j]]$null_sample)
    })
    names(record$by_contrast) <- names(tests)
  }
  list(out = out, record = record)
}

# The columns of an F that tests a span of fewer contrasts than it has: the
# estimates of all of them, in their order, before the F's columns.
all_estimates <- function(out, parts) {
  est <- lapply(parts, function(part) part$columns$estimate)
  names(est) <- vapply(parts, `[[`, "", "name")
  rest <- out[setdiff(names(out), names(est))]
  all <- cbind(as.data.frame(est, optional = TRUE), rest)
  rownames(all) <- rownames(out)
  all
}

# The tallies of `tallies` (functions of n) on the replicates of the run
# whose draws `info` records (seed, nsim, chunk_size): each drawn from the run's starting seed with its number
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
