# What two cores of this machine give for the call itself, beside what two
# workers give.
#
# Usage (from the top of the tree, quillbrook installed in LIB):
#   R_LIBS=LIB Rscript bench/ceiling.R [reps]
#
# The machine's cores run at speeds of their own that move from minute to
# minute, so a speed-up of two workers means little without the ceiling of
# the same minute. Two probe processes, one pinned to each core, hold the
# same data. Each repetition times, in turn: the default single-stream call
# on each probe alone; the same call on both probes at once (the ceiling:
# two calls' work in the time both take, against one call on the faster
# core alone); and the call with `parallel = TRUE` on two warm
# multisession workers beside the single-stream call in this session,
# pinned to the faster core (the speed-up, as bench/parallel.R measures
# it). Wall seconds; medians over `reps`. Linux only (taskset).

suppressPackageStartupMessages({
  library(quillbrook)
  library(future)
  library(parallel)
})
options(socketOptions = "no-delay")
args <- commandArgs(TRUE)
reps <- if (length(args) >= 1L) as.integer(args[[1]]) else 5L

make_data <- quote({
  make <- function(m, n) matrix(rnorm(m * n), nrow = m) * exp(rnorm(m, sd = 0.5)) + rnorm(m, 8)
  set.seed(2024)
  data <- list(x120 = make(20000L, 120), x850 = make(850000L, 24))
  calls <- list(
    "Welch t, 20,000 x 120 (60 vs 60)" = function(parallel)
      quillbrook::resample_welch(data$x120, rep(c("case", "control"), each = 60),
                                 progress = FALSE, parallel = parallel),
    "Welch t, 850,000 x 24 (12 vs 12)" = function(parallel)
      quillbrook::resample_welch(data$x850, rep(c("case", "control"), each = 12),
                                 progress = FALSE, parallel = parallel))
})
eval(make_data)

pin <- function(pid, core) invisible(system2("taskset", c("-pc", core, pid), stdout = FALSE))
probes <- makePSOCKcluster(2L)
probe_pids <- unlist(clusterEvalQ(probes, Sys.getpid()))
for (k in 1:2) pin(probe_pids[[k]], k - 1L)
clusterExport(probes, "make_data")
invisible(clusterEvalQ(probes, {
  eval(make_data)
  timed <- function(name) {
    set.seed(1)
    system.time(calls[[name]](FALSE))[["elapsed"]]
  }
  NULL
}))
plan(multisession, workers = 2L)
invisible(value(lapply(1:2, function(i) future(Sys.getpid()))))

out <- NULL
for (name in names(calls)) {
  rows <- NULL
  invisible(clusterCall(probes, function(n) timed(n), name))   # warm
  for (r in seq_len(reps)) {
    alone <- vapply(1:2, function(k) clusterCall(probes[k], function(n) timed(n), name)[[1]], 0)
    both_wall <- system.time(both <- unlist(clusterCall(probes, function(n) timed(n), name)))[["elapsed"]]
    fast <- which.min(alone)
    pin(Sys.getpid(), fast - 1L)
    set.seed(1)
    single <- system.time(calls[[name]](FALSE))[["elapsed"]]
    pin(Sys.getpid(), "0,1")
    set.seed(1)
    two <- system.time(calls[[name]](TRUE))[["elapsed"]]
    rows <- rbind(rows, c(alone, both_wall, single, two,
                          ceiling = 2 * min(alone) / both_wall, speedup = single / two))
    message(sprintf("%s, rep %d: alone %.2f / %.2f s, both %.2f s (ceiling %.2fx); single %.2f s, two workers %.2f s (%.2fx)",
                    name, r, alone[1], alone[2], both_wall, 2 * min(alone) / both_wall,
                    single, two, single / two))
  }
  med <- apply(rows, 2, stats::median)
  out <- rbind(out, data.frame(
    workload = name,
    `core 0 / core 1 alone` = sprintf("%.2f / %.2f s", med[1], med[2]),
    `both at once` = sprintf("%.2f s", med[3]),
    ceiling = sprintf("%.2fx (%s)", med[6], paste(sprintf("%.2f", rows[, 6]), collapse = " ")),
    `single / two workers` = sprintf("%.2f / %.2f s", med[4], med[5]),
    `speed-up` = sprintf("%.2fx (%s)", med[7], paste(sprintf("%.2f", rows[, 7]), collapse = " ")),
    `share of ceiling` = sprintf("%.2f", stats::median(rows[, 7] / rows[, 6])),
    check.names = FALSE))
}
stopCluster(probes)
plan(sequential)
cat(sprintf("Run of %s UTC, %d repetitions (medians; each repetition's value in brackets).\n\n",
            format(Sys.time(), "%Y-%m-%d %H:%M", tz = "UTC"), reps))
print(knitr::kable(out, row.names = FALSE))
