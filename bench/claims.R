# The two cost figures the README states, measured on the default call:
#   1. the lattice sampler against sample.int()'s path, per index drawn
#      and for a whole default run;
#   2. a parallel run's streams computed in one process (plan(sequential))
#      against the default single-stream run: what streams cost by
#      themselves, before any worker helps.
# Usage (from the top of the tree, quillbrook and future.apply installed
# in LIB): R_LIBS=LIB Rscript bench/claims.R [reps]
# CPU times of this process, medians of interleaved repetitions.

suppressPackageStartupMessages({
  library(quillbrook)
  library(future)
})
reps <- if (length(commandArgs(TRUE))) as.integer(commandArgs(TRUE)[[1]]) else 5L

cpu <- function(f) {
  t0 <- proc.time()
  f()
  t <- proc.time() - t0
  t[["user.self"]] + t[["sys.self"]]
}
timed <- function(exprs) {
  m <- matrix(NA_real_, reps, length(exprs), dimnames = list(NULL, names(exprs)))
  for (r in seq_len(reps)) for (e in names(exprs)) {
    set.seed(r)
    m[r, e] <- cpu(exprs[[e]])
  }
  apply(m, 2L, stats::median)
}

set.seed(2024)
features <- 20000L
x <- matrix(rnorm(features * 12), nrow = features)
g <- rep(c("case", "control"), each = 6)
plan(sequential)

idx <- timed(list(
  lattice = function() sample_index(1e5, 1e7, sampler = "lattice"),
  sample.int = function() sample_index(1e5, 1e7, sampler = "sample.int")
))
run <- timed(list(
  lattice = function() resample_welch(x, g, progress = FALSE),
  sample.int = function() resample_welch(x, g, sampler = "sample.int", progress = FALSE),
  streams_one_process = function() resample_welch(x, g, progress = FALSE, parallel = TRUE)
))

cat(sprintf("quillbrook %s, R %s, %s, %d repetitions, CPU seconds (medians)\n\n",
            packageVersion("quillbrook"), getRversion(), R.version$platform, reps))
cat(sprintf("10^7 indices in 1:1e5: lattice %.3f s, sample.int %.3f s: ratio %.2f (%.1f vs %.1f ns per index)\n",
            idx[["lattice"]], idx[["sample.int"]], idx[["lattice"]] / idx[["sample.int"]],
            idx[["lattice"]] * 100, idx[["sample.int"]] * 100))
cat(sprintf("default resample_welch, 20,000 x 12: lattice %.2f s, sample.int %.2f s: ratio %.2f\n",
            run[["lattice"]], run[["sample.int"]], run[["lattice"]] / run[["sample.int"]]))
cat(sprintf("parallel = TRUE under plan(sequential): %.2f s, %.2fx the single-stream run\n",
            run[["streams_one_process"]], run[["streams_one_process"]] / run[["lattice"]]))
