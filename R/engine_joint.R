# What a joint null (setup$joint, see rotation_parts()) adds after the run's
# tally: the step-down maxT family-wise p-values of the rotated features
# (fwer_p_values()), and, on the same replicates again (the run's seed
# replayed once, as each contrast's null is), the features BH at 5% would
# call in each null data set and how many reach the observed list's
# threshold. list(p_fwer, record).
# The fewest replicates of a joint null by default: the family-wise
# p-values' floor is 1 / (1 + nsim), and their tail fit takes the largest
# tenth of the replicates' maxima.
joint_nsim <- 1000L

joint_outcome <- function(setup, p, tally, run, rng) {
  j <- setup$joint
  e <- j$extremeness
  counts <- rep(NA_real_, length(e))
  counts[j$order] <- tally$maxt
  fwer <- fwer_p_values(counts, rng$nsim, j$order, tally$maxima, e, setup$reference, run$tail,
                        p[j$rows])
  p_fwer <- rep(NA_real_, length(p))
  p_fwer[j$rows] <- fwer$p
  adjusted <- stats::p.adjust(p[j$rows], method = "BH")
  called <- which(adjusted <= 0.05)
  # one replay counts both: BH's discoveries, and the features at least as
  # extreme as the observed list's least extreme one
  tally <- j$tally_for(bh_thresholds(e, p[j$rows], 0.05, setup$reference),
                       at = if (length(called)) min(e[called]))
  counted <- replay_tallies(rng, list(tally), run, setup$draws)[[1L]]
  at <- if (length(called)) counted$beyond
  record <- list(fwer = fwer$record, null_discoveries = counted$discoveries,
                 null_at_threshold = at,
                 dependence = null_discovery_summary(counted$discoveries, length(called), at))
  list(p_fwer = p_fwer, record = record)
}
