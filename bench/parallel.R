# Speed-up of parallel = TRUE on this machine's cores for large simulations.
#
# Usage (from the top of the tree, quillbrook installed in LIB):
#   R_LIBS=LIB Rscript bench/parallel.R [reps] [workers]
#
# For each workload, three runs from the same seed: the default
# single-stream run (parallel = FALSE), the blocked run in this session
# (parallel = TRUE under plan(sequential): what blocks cost by themselves)
# and the blocked run on `workers` local workers (plan(multisession)),
# whose result must be identical to the blocked run in this session.
# Workers are started and warmed up before timing, as they would be for a
# session that runs several analyses. Times are wall-clock (the work is in
# other processes), medians of `reps` repetitions; other jobs on the
# machine slow the parallel run most, so run it on an idle machine.

suppressPackageStartupMessages({
  library(quillbrook)
  library(future)
})

args <- commandArgs(TRUE)
reps <- if (length(args) >= 1L) as.integer(args[[1]]) else 5L
workers <- if (length(args) >= 2L) as.integer(args[[2]]) else 2L

set.seed(2024)
features <- 20000L
x2 <- matrix(rnorm(features * 10), nrow = features)
g2 <- rep(c("case", "control"), each = 5)
x3 <- matrix(rnorm(features * 12), nrow = features)
g3 <- rep(c("a", "b", "c"), each = 4)

workloads <- list(
  "Welch t, residual null, 20,000 x 10, nsim 100" =
    function(parallel) resample_welch(x2, g2, nsim = 100, progress = FALSE, parallel = parallel),
  "Welch t, residual null, lattice sampler, 20,000 x 10, nsim 200" =
    function(parallel) resample_welch(x2, g2, nsim = 200, sampler = "lattice", progress = FALSE,
                                      parallel = parallel),
  "ANOVA F, permutation null, 20,000 x 12, nsim 100" =
    function(parallel) resample_oneway(x3, g3, nsim = 100, null = "permutation", progress = FALSE,
                                       parallel = parallel)
)

wall <- function(f) {
  gc()
  t0 <- proc.time()[["elapsed"]]
  res <- f()
  list(time = proc.time()[["elapsed"]] - t0, res = res)
}

# Changing the plan restarts the workers, so the blocked runs in this
# session come first, then the workers are started once and warmed up, and
# the single-stream and parallel runs are interleaved.
plan(sequential)
here <- lapply(workloads, function(run) {
  lapply(seq_len(reps), function(r) {
    set.seed(r)
    wall(function() run(TRUE))
  })
})

plan(multisession, workers = workers)
invisible(future.apply::future_lapply(seq_len(workers), function(i) {
  loadNamespace("quillbrook")
  Sys.getpid()
}))

rows <- list()
for (w in names(workloads)) {
  run <- workloads[[w]]
  set.seed(1)
  invisible(run(TRUE))  # warm-up: loads the package and its data paths in the workers
  times <- matrix(NA_real_, reps, 3L)
  same <- TRUE
  for (r in seq_len(reps)) {
    set.seed(r)
    times[r, 1L] <- wall(function() run(FALSE))$time
    times[r, 2L] <- here[[w]][[r]]$time
    set.seed(r)
    there <- wall(function() run(TRUE))
    times[r, 3L] <- there$time
    same <- same && identical(here[[w]][[r]]$res, there$res)
  }
  med <- apply(times, 2L, stats::median)
  blocks <- length(attr(there$res, "resample")$blocks$sizes)
  rows[[w]] <- data.frame(
    workload = w, blocks = blocks,
    single = med[[1L]], blocks_1 = med[[2L]], blocks_w = med[[3L]],
    speedup = med[[1L]] / med[[3L]], speedup_blocks = med[[2L]] / med[[3L]],
    identical = same
  )
}
plan(sequential)

out <- do.call(rbind, rows)
rownames(out) <- NULL
cat(sprintf("quillbrook %s, R %s, %d cores, %d workers, median wall time of %d repetitions (s)\n\n",
            packageVersion("quillbrook"), getRversion(), parallel::detectCores(), workers, reps))
fmt <- out
for (col in c("single", "blocks_1", "blocks_w")) fmt[[col]] <- sprintf("%.2f", out[[col]])
for (col in c("speedup", "speedup_blocks")) fmt[[col]] <- sprintf("%.2fx", out[[col]])
names(fmt) <- c("workload", "blocks", "single stream", "blocks, 1 process",
                sprintf("blocks, %d workers", workers), "speed-up", "vs blocks, 1 process",
                "identical")
print(fmt, row.names = FALSE, right = FALSE)
if (!all(out$identical)) stop("a run on workers differs from the same run in this session")
