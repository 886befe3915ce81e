# A gene-set test (resample_sets()) run from its checked call: the linear
# model's setup on the rotation null, the sets as CSR into its rotated
# features, one tally of all sets (src/sets.h), their p-values
# (R/stage_sets.R) and the result.

# The rotations of a set test by default.
set_nsim <- 1999L

set_test <- function(inputs) {
  run <- inputs$run
  flags <- sampler_flags(run$sampler, stream_kind(FALSE), 1L)
  setup <- build_setup(inputs, flags)
  j <- setup$joint
  sets <- inputs$sets
  # members without a test (no residual df, no values) are not rotated
  pos <- match(seq_len(nrow(inputs$x)), j$rows)
  idx <- lapply(sets$index, function(i) pos[i])
  untested <- sum(vapply(idx, function(i) sum(is.na(i)), 1L))
  idx <- lapply(idx, function(i) i[!is.na(i)])
  empty <- lengths(idx) == 0L
  if (all(empty)) {
    abort("No set has a member with a test.", class = "sets", call = inputs$call)
  }
  sets$excluded <- c(sets$excluded, names(idx)[empty])
  idx <- idx[!empty]
  nsim <- run$nsim %||% set_nsim
  csr <- list(offsets = c(0L, cumsum(lengths(idx))), members = as.integer(unlist(idx)) - 1L)
  seed <- current_seed()
  # chunks for the progress bar only (the native loop polls interrupts):
  # each costs a merge of every set's kept values
  chunk <- if (isTRUE(run$progress)) max(check_chunk_size(NULL, setup$draws, nsim), ceiling(nsim / 20))
           else nsim
  tally <- run_set_tally(j$sets_for(csr), nsim, chunk, run$progress, run$label)
  p <- set_p_values(tally, nsim, setup$info$df_residual + 1L, j$set_lengths(csr), "fit")
  obs <- matrix(tally$set_observed, length(idx))
  out <- data.frame(size = lengths(idx), direction = ifelse(obs[, 1L] >= 0, "up", "down"),
                    mean.t = obs[, 1L], p.value = p$p[, 1L], p.mixed = p$p[, 2L],
                    p.competitive = competitive_p(tally, nsim, obs[, 3L], j$statistic, setup$info),
                    row.names = names(idx))
  out$p.adjusted <- stats::p.adjust(out$p.value, method = "BH")
  features <- rownames(inputs$x)[j$rows] %||% as.character(j$rows)
  info <- setup$info
  attr(out, "resample") <- list(
    title = sprintf("Gene-set tests on the rotation null: mean moderated t of %s",
                    colnames(info$contrasts)[1L] %||% "the contrast"),
    nsim = nsim, seed = seed, null = "rotation", design = info$design,
    contrasts = info$contrasts, prior = info$prior,
    sets = list(from = sets$from, given = sets$given[!empty], dropped = sets$dropped,
                untested = untested, excluded = sets$excluded),
    counts = p$counts, tail = p$records, statistic = stats::setNames(j$statistic, features),
    members = idx, mean_all = mean(j$statistic), stamp = inputs$stamp)
  class(out) <- c("quillbrook_sets", "data.frame")
  out
}

# The competitive p-values: each set's mean t less all features' (`comp`)
# against its spread under the rotations, which holds the correlation
# within the set, widened by as much as the observed t's spread across
# features exceeds a null t's. Under the competitive null a set's members
# are as the other features are, effects included, which no rotation of
# a data set with effects draws (camera's reading, with the correlation
# the rotations' own). Members that share an effect share its direction
# in their coordinates, which the rotations spread as correlation, so for
# such sets the test is conservative. Normal tail, so no floor.
competitive_p <- function(tally, nsim, comp, statistic, info) {
  S <- length(comp)
  spread <- matrix(tally$set_moments, S)[, 4L] / nsim
  df <- (info$prior$df %||% 0) + info$df_residual
  null_var <- if (is.infinite(df)) 1 else if (df > 2) df / (df - 2) else NA_real_
  wider <- if (is.finite(null_var)) max(1, stats::var(statistic, na.rm = TRUE) / null_var) else 1
  2 * stats::pnorm(-abs(comp) / sqrt(spread * wider))
}
