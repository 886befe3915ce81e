# Bit-for-bit outputs of the eight native routines, and the generator state
# they leave, for fixed seeded calls. A failure here means that results or
# draws changed: users rerunning an analysis with the same seed would get
# other numbers. Do not regenerate the fixture (tools/make-golden.R) to make
# this pass unless the change is deliberate.

# Cases run through run_golden_case() (helper-golden.R), as when recorded.

# identical() takes -0 for 0; compare the bytes instead, with every NaN
# (not NA) written as R's own NaN, since the sign of a NaN is the
# platform's business.
as_bytes <- function(v) {
  if (is.list(v)) return(lapply(v, as_bytes))
  if (!is.double(v)) return(v)
  v[is.nan(v)] <- NaN
  writeBin(as.vector(v), raw(), endian = "little")
}

test_that("every routine reproduces its recorded results and draws exactly", {
  cases <- readRDS(test_path("fixtures", "golden.rds"))
  old_kind <- RNGkind()
  had_seed <- exists(".Random.seed", envir = globalenv())
  if (had_seed) old_seed <- get(".Random.seed", envir = globalenv())
  on.exit({
    suppressWarnings(do.call(RNGkind, as.list(old_kind)))
    if (had_seed) assign(".Random.seed", old_seed, envir = globalenv())
  })

  routines <- vapply(cases, `[[`, "", "routine")
  expect_setequal(unique(routines), c("ct_stats_idx", "ct_sim_blocks", "ct_sim_final",
                                      "ct_sample_idx", "ct_block_sim", "cf_stats",
                                      "cf_sim_draw", "cf_sim_perm"))
  for (case in cases) {
    out <- run_golden_case(case)
    expect_identical(out$result, case$result, label = case$name)
    expect_identical(as_bytes(out$result), as_bytes(case$result),
                     label = paste(case$name, "(bytes)"))
    seed_after <- if (identical(case$seed_after, "unchanged")) out$before else case$seed_after
    expect_identical(out$after, seed_after, label = paste(case$name, ".Random.seed"))
  }
})
