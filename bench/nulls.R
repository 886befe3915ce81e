# The classical nulls drawn without replacement (resample_welch(null =
# "block") and resample_oneway(null = "permutation"), plain and moderated)
# tallied natively by nt_tally, against the same replicates materialised by
# ct_block_sim / cf_sim_perm and tallied in R by findInterval(): the same
# draws and counts, in less time and without holding the replicates.
#
# Usage (from the top of the tree, quillbrook installed in LIB):
#   R_LIBS=LIB Rscript bench/nulls.R [reps]

suppressPackageStartupMessages(library(quillbrook))
args <- commandArgs(TRUE)
reps <- if (length(args)) as.integer(args[[1]]) else 5L
ns <- asNamespace("quillbrook")
nat <- function(name) getNativeSymbolInfo(name, PACKAGE = "quillbrook")
nt_tally <- nat("nt_tally")
ct_block_sim <- nat("ct_block_sim")
cf_sim_perm <- nat("cf_sim_perm")

rows <- 20000L
nsim <- 100L
set.seed(1)
x <- matrix(rnorm(rows * 12), rows)
sd_row <- apply(x, 1, sd)
pool <- as.vector(sweep(x, 1, sd_row, `/`))
obs <- sort(abs(row_welch(x, rep(1:2, each = 6))$t))
obs_f <- sort(row_oneway(x, rep(1:3, each = 4))$F)
s0 <- sd_row^2
cases <- list(
  blocks = list(
    null = ns$classical_null(list(pool = pool, offsets = c(0, length(pool), 0, length(pool)),
                                  rows = rows, labels = rep(0:1, each = 6), k = 2L,
                                  scale = c(sd_row, sd_row)), "blocks", 2L),
    obs = obs, extreme = abs,
    materialised = function() .Call(ct_block_sim, pool, rows, 6L, 6L, sd_row, nsim, 1L)$t),
  permutations = list(
    null = ns$classical_null(list(pool = pool, offsets = rep(c(0, length(pool)), 3), rows = rows,
                                  labels = rep(0:2, each = 4), k = 3L, scale = rep(sd_row, 3)),
                             "permutations", 3L),
    obs = obs_f, extreme = identity,
    materialised = function() .Call(cf_sim_perm, matrix(pool, rows), rep(4L, 3), sd_row, nsim)$F),
  moderated = list(
    null = ns$classical_null(list(pool = pool, offsets = rep(c(0, length(pool)), 3), rows = rows,
                                  labels = rep(0:2, each = 4), k = 3L, scale = rep(sd_row, 3)),
                             "permutations", 3L, list(df = 9L, prior_df = 4, prior_var = s0)),
    obs = obs_f, extreme = identity,
    materialised = function() {
      res <- .Call(cf_sim_perm, matrix(pool, rows), rep(4L, 3), sd_row, nsim)
      ms <- res$rmse^2
      res$F * ms / ((4 * s0 + ms * 9) / (4 + 9))
    }))
native <- function(cs) {
  .Call(nt_tally, cs$null$model, cs$null$draw, cs$obs, nsim, 0L, 0L, 0L)
}
in_r <- function(cs) {
  null <- cs$materialised()
  e <- cs$extreme(null[!is.na(null)])
  list(counts = as.double(tabulate(findInterval(e, cs$obs) + 1L, length(cs$obs) + 1L)),
       m = as.double(length(e)))
}
cat(sprintf("%d x 12, nsim = %d, %d reps (median wall seconds)\n", rows, nsim, reps))
cat(sprintf("%-14s %12s %12s %8s\n", "null", "in R", "nt_tally", "ratio"))
for (nm in names(cases)) {
  cs <- cases[[nm]]
  set.seed(2)
  a <- in_r(cs)
  set.seed(2)
  b <- native(cs)
  stopifnot(identical(a$counts, b$counts), identical(a$m, b$m))
  t <- vapply(seq_len(reps), function(r) {
    set.seed(r)
    c(system.time(in_r(cs))[["elapsed"]], system.time(native(cs))[["elapsed"]])
  }, numeric(2))
  med <- apply(t, 1, stats::median)
  cat(sprintf("%-14s %10.2f s %10.2f s %8.2f\n", nm, med[1], med[2], med[2] / med[1]))
}
