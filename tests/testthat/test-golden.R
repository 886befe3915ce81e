# Bit-for-bit outputs of the eight native routines, and the generator state
# they leave, for fixed seeded calls. A failure here means that results or
# draws changed: users rerunning an analysis with the same seed would get
# other numbers. Do not regenerate the fixture (tools/make-golden.R) to make
# this pass unless the change is deliberate.

# Large inputs are stored as recipes (see tools/make-golden.R).
ramp_pool <- function(n, from = 1) ((as.double(from - 1 + seq_len(n)) * 7919) %% 10007 - 5003) / 1024
resolve <- function(a) {
  if (!inherits(a, "qb_ramp")) return(a)
  v <- ramp_pool(a$n, if (is.null(a$from)) 1 else a$from)
  if (!is.null(a$dim)) dim(v) <- a$dim
  v
}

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
    suppressWarnings(RNGkind(case$kind[1], case$kind[2], case$kind[3]))
    set.seed(case$seed)
    sym <- getNativeSymbolInfo(case$routine, PACKAGE = "quillbrook")
    before <- get(".Random.seed", envir = globalenv())
    result <- suppressWarnings(do.call(.Call, c(list(sym), lapply(case$args, resolve))))
    expect_identical(result, case$result, label = case$name)
    expect_identical(as_bytes(result), as_bytes(case$result),
                     label = paste(case$name, "(bytes)"))
    seed_after <- if (identical(case$seed_after, "unchanged")) before else case$seed_after
    expect_identical(get(".Random.seed", envir = globalenv()), seed_after,
                     label = paste(case$name, ".Random.seed"))
  }
})
