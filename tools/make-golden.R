# Regenerates tests/testthat/fixtures/golden.rds: the exact outputs of the
# eight native routines, and R's .Random.seed after each call, for a fixed
# set of seeded calls.
#
# The fixture is what keeps results reproducible across versions: a user who
# reran an analysis with the same seed must get the same bits. Regenerate it
# ONLY for a deliberate, documented change of results or draws, never to make
# a failing golden test pass after a refactoring or a speed-up.
#
# Usage (from the top of the tree, with quillbrook installed in LIB):
#   R_LIBS=LIB Rscript tools/make-golden.R
#
# Large inputs are stored as a recipe (`ramp`) and rebuilt in the test, so the
# fixture stays small while the lattice sampler still meets rejected draws.

suppressPackageStartupMessages(library(quillbrook))

# ramp(), resolve() and run_golden_case(), as test-golden.R uses them.
source(file.path("tests", "testthat", "helper-golden.R"))

MT <- c("Mersenne-Twister", "Inversion", "Rejection")
CMRG <- c("L'Ecuyer-CMRG", "Inversion", "Rejection")

# Pool length whose lattice stride is 1000 with the largest rejected tail
# (about one draw in a thousand is rejected).
reject_pool_len <- function(grid) ceiling(grid / 1001) + 1
N_MT <- reject_pool_len(4294967296)
N_CM <- reject_pool_len(4294967087)

set.seed(20240607, kind = "Mersenne-Twister", normal.kind = "Inversion")
small_pool <- round(rnorm(60) * 1024) / 1024 + 0.1
pool200 <- rnorm(200)
sc13 <- c(0.5, 1, 2, -1.5, 3, 0.25, 1, 7, 0.1, 1e3, 1, -2, 4)
sc6 <- c(1, 2, 0.5, -1, 3, 1.25)
zmat <- matrix(rnorm(13 * 10), 13, 10)
zmat[3, 4] <- NA
g10 <- c(2L, 0L, 1L, 1L, 0L, 2L, 2L, 1L, 0L, 2L)
zperm <- matrix(rnorm(7 * 9), 7, 9)

idx_for <- function(rows, n, npool) as.integer((seq_len(rows * n) * 37L) %% npool + 1L)

cases <- list()
add <- function(name, routine, args, kind = MT, seed = 1L) {
  cases[[length(cases) + 1L]] <<- list(name = name, routine = routine, kind = kind,
                                       seed = seed, args = args)
}

# Observed two-group statistics (no draws; the seed must stay as it was).
for (wt in 0:1) {
  add(sprintf("ct_stats_idx rows13 3v4 want_t=%d", wt), "ct_stats_idx",
      list(small_pool, idx_for(13, 3, 60), rev(idx_for(13, 4, 60)), 13L, 3L, 4L, sc13, wt))
  add(sprintf("ct_stats_idx rows7 1v2 want_t=%d", wt), "ct_stats_idx",
      list(c(1, 2, 3), rep(2L, 7), idx_for(7, 2, 3), 7L, 1L, 2L, rep(1, 7), wt))
}
add("ct_stats_idx constant groups", "ct_stats_idx",
    list(c(2, 2, 3), rep(1:2, 5), rep(1:2, 5), 5L, 2L, 2L, rep(1, 5), 1L))

# Pool resampling through the index sampler: both modes, both lattices.
modes <- list(
  list(tag = "MT sample.int", kind = MT, lat = 0L, cmrg = 0L),
  list(tag = "MT lattice", kind = MT, lat = 1L, cmrg = 0L),
  list(tag = "CMRG sample.int", kind = CMRG, lat = 0L, cmrg = 1L),
  list(tag = "CMRG lattice", kind = CMRG, lat = 1L, cmrg = 1L)
)
for (m in modes) {
  add(paste("ct_sim_blocks rows13 3v4 nsim5", m$tag), "ct_sim_blocks",
      list(small_pool, 13L, 3L, 4L, sc13, 5L, m$lat, m$cmrg), m$kind, 11L)
  add(paste("ct_sim_blocks pool1", m$tag), "ct_sim_blocks",
      list(1, 6L, 2L, 3L, sc6, 2L, m$lat, m$cmrg), m$kind, 12L)
  add(paste("ct_sim_final rows13 4v2", m$tag), "ct_sim_final",
      list(pool200, 13L, 4L, 2L, sc13, m$lat, m$cmrg), m$kind, 13L)
  add(paste("ct_sample_idx n10 size500", m$tag), "ct_sample_idx",
      list(10, 500, m$lat, m$cmrg), m$kind, 14L)
  add(paste("ct_sample_idx n3.5 size50", m$tag), "ct_sample_idx",
      list(3.5, 50, m$lat, m$cmrg), m$kind, 15L)
  # A third of all lattice values rejected.
  add(paste("ct_sample_idx n1.5e9 size300", m$tag), "ct_sample_idx",
      list(1.5e9, 300, m$lat, m$cmrg), m$kind, 16L)
  add(paste("cf_sim_draw rows13 scale1", m$tag), "cf_sim_draw",
      list(pool200, 13L, 10L, 2.5, g10, 3L, m$lat, m$cmrg), m$kind, 17L)
  add(paste("cf_sim_draw rows6 scale3", m$tag), "cf_sim_draw",
      list(small_pool, 6L, 9L, c(1, 2, 3), rep(0:2, 3), 3L, m$lat, m$cmrg), m$kind, 18L)
  # Long pools: about one lattice attempt in a thousand is rejected.
  npool <- if (m$cmrg == 1L) N_CM else N_MT
  add(paste("ct_sim_blocks long pool rows10 20v20 nsim25", m$tag), "ct_sim_blocks",
      list(ramp(npool), 10L, 20L, 20L, rep(c(1, 0.5), 5), 25L, m$lat, m$cmrg), m$kind, 19L)
  add(paste("cf_sim_draw long pool rows40 n150", m$tag), "cf_sim_draw",
      list(ramp(npool), 40L, 150L, c(1, 2), rep(0:3, length.out = 150), 4L, m$lat, m$cmrg),
      m$kind, 20L)
}
add("ct_sim_final rows1 3v3 pool ones", "ct_sim_final",
    list(1, 1L, 3L, 3L, 1, 1L, 0L), MT, 21L)

# Block simulation: without replacement (pool >= block), with replacement,
# and one group of each; with and without t. R_unif_index only.
for (kind in list(MT, CMRG)) {
  for (wt in 0:1) {
    tag <- sprintf("%s want_t=%d", kind[1], wt)
    add(paste("ct_block_sim without replacement", tag), "ct_block_sim",
        list(small_pool, 13L, 2L, 4L, sc13, 3L, wt), kind, 31L)
    add(paste("ct_block_sim with replacement", tag), "ct_block_sim",
        list(small_pool[1:9], 5L, 2L, 3L, sc6[1:5], 3L, wt), kind, 32L)
    add(paste("ct_block_sim mixed", tag), "ct_block_sim",
        list(small_pool[1:20], 6L, 3L, 4L, sc6, 4L, wt), kind, 33L)
  }
}

# One-way statistics.
add("cf_stats rows13 3 classes with NA", "cf_stats", list(zmat, g10, 3L))
add("cf_stats empty class", "cf_stats", list(zmat, g10, 4L))
add("cf_stats one class", "cf_stats", list(zmat[1:5, ], rep(0L, 10), 1L))
add("cf_stats ncols equals k", "cf_stats", list(zmat[, 1:3], 0:2, 3L))
for (kind in list(MT, CMRG)) {
  add(paste("cf_sim_perm sizes 3,2,4", kind[1]), "cf_sim_perm",
      list(zperm, c(3L, 2L, 4L), c(1, 2, 0.5, -1, 3, 1, 2), 4L), kind, 41L)
  add(paste("cf_sim_perm one class", kind[1]), "cf_sim_perm",
      list(zperm[1:3, ], 9L, c(1, 1, 2), 2L), kind, 42L)
}

# Sizes past the kernels' internal chunks and tiles (hundreds of cells or
# features, counts that are not multiples of 4), so that a change of loop
# structure cannot hide behind small cases.
wide_pool <- ramp(1500, from = 3)
wide_sc <- 0.5 + (seq_len(131) %% 7) / 4
zwide <- ramp(262 * 7, from = 11, dim = c(262L, 7L))
zinf <- resolve(zwide)
zinf[17, 2] <- Inf
g7 <- c(0L, 1L, 2L, 0L, 1L, 2L, 2L)
for (m in modes) {
  add(paste("ct_sim_blocks rows131 4v5 nsim2", m$tag), "ct_sim_blocks",
      list(wide_pool, 131L, 4L, 5L, wide_sc, 2L, m$lat, m$cmrg), m$kind, 51L)
  add(paste("ct_sim_final rows131 5v4", m$tag), "ct_sim_final",
      list(wide_pool, 131L, 5L, 4L, wide_sc, m$lat, m$cmrg), m$kind, 52L)
  add(paste("ct_sample_idx n1e5 size600", m$tag), "ct_sample_idx",
      list(1e5, 600, m$lat, m$cmrg), m$kind, 53L)
  add(paste("cf_sim_draw rows262 n7", m$tag), "cf_sim_draw",
      list(wide_pool, 262L, 7L, 1.5, g7, 3L, m$lat, m$cmrg), m$kind, 54L)
}
for (kind in list(MT, CMRG)) {
  add(paste("ct_block_sim rows131 without replacement", kind[1]), "ct_block_sim",
      list(wide_pool, 131L, 4L, 5L, wide_sc, 2L, 1L), kind, 55L)
  add(paste("ct_block_sim rows131 with replacement", kind[1]), "ct_block_sim",
      list(ramp(600), 131L, 5L, 4L, wide_sc, 2L, 1L), kind, 56L)
  add(paste("cf_sim_perm rows262 sizes 2,4,1", kind[1]), "cf_sim_perm",
      list(zwide, c(2L, 4L, 1L), rep(c(1, 2.5), length.out = 262), 2L), kind, 57L)
}
add("cf_stats rows262 3 classes with Inf", "cf_stats", list(zinf, g7, 3L))
add("ct_stats_idx rows131 3v4", "ct_stats_idx",
    list(wide_pool, idx_for(131, 3, 1500), rev(idx_for(131, 4, 1500)), 131L, 3L, 4L, wide_sc, 1L))

for (i in seq_along(cases)) {
  out <- run_golden_case(cases[[i]])
  cases[[i]]$result <- out$result
  # A call that draws nothing records "unchanged" instead of a copy.
  cases[[i]]$seed_after <- if (identical(out$after, out$before)) "unchanged" else out$after
}

# The long-pool cases only pin the rejection branch if it was taken: count
# the lattice attempts that the sampler rejects, replayed from runif().
rejections <- function(case) {
  a <- lapply(case$args, resolve)
  npool <- length(a[[1]])
  draws <- if (case$routine == "ct_sim_blocks") a[[2]] * (a[[3]] + a[[4]]) * a[[6]] else a[[2]] * a[[3]]
  cmrg <- a[[length(a)]] == 1L
  grid <- if (cmrg) 4294967087 else 4294967296
  limit <- npool * floor(grid / npool)
  suppressWarnings(RNGkind(case$kind[1], case$kind[2], case$kind[3]))
  set.seed(case$seed)
  u <- runif(draws * 2)
  w <- if (cmrg) floor(u * 4294967088 + 0.5) - 1 else floor(u * 4294967296)
  ok <- cumsum(w < limit)
  sum(w[seq_len(which(ok == draws)[1])] >= limit)
}
for (case in cases) {
  if (grepl("long pool", case$name) && grepl("lattice", case$name)) {
    n <- rejections(case)
    cat(sprintf("%-55s %d rejected attempts\n", case$name, n))
    if (n == 0) stop("no rejected attempt in ", case$name, "; pick another seed")
  }
}

RNGkind("Mersenne-Twister", "Inversion", "Rejection")
path <- file.path("tests", "testthat", "fixtures", "golden.rds")
dir.create(dirname(path), showWarnings = FALSE, recursive = TRUE)
saveRDS(cases, path, version = 2, compress = "xz")
cat(sprintf("wrote %d cases to %s (%d bytes)\n", length(cases), path, file.size(path)))
