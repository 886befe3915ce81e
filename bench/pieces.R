# Where two workers' time goes: each worker's pieces, and the gaps between
# them, in which it waits for the session to take its result and send the
# next piece.
#
# Usage (from the top of the tree, quillbrook installed in LIB):
#   R_LIBS=LIB Rscript bench/pieces.R [workload] [reps]
#
# `workload` is "120" (the default call on 20,000 x 120, 60 vs 60) or
# "850" (850,000 x 24, 12 vs 12). Each repetition times the single-stream
# call, then the call on two warm multisession workers, whose piece runner
# is wrapped (in the workers only, for this script) to log when each piece
# starts and ends. The gaps are idle time of a worker: unlike the wall
# times, which drift with this machine's cores, they are what the
# scheduling in the session decides.

suppressPackageStartupMessages({
  library(quillbrook)
  library(future)
})
options(socketOptions = "no-delay")
args <- commandArgs(TRUE)
workload <- if (length(args) >= 1L) args[[1]] else "120"
reps <- if (length(args) >= 2L) as.integer(args[[2]]) else 3L
make <- function(m, n) matrix(rnorm(m * n), nrow = m) * exp(rnorm(m, sd = 0.5)) + rnorm(m, 8)
set.seed(2024)
if (workload == "850") {
  x <- make(850000L, 24)
  g <- rep(c("a", "b"), each = 12)
} else {
  x <- make(20000L, 120)
  g <- rep(c("a", "b"), each = 60)
}
plan(multisession, workers = 2L)

# On each worker: the package's piece runner wrapped to log its pieces (the
# log lives in an option, which the worker keeps between futures).
wrap <- quote({
  ns <- asNamespace("quillbrook")
  if (is.null(getOption("quillbrook_bench_log"))) {
    e <- new.env()
    e$run <- ns$run_piece
    options(quillbrook_bench_log = e)
    logged <- function(key, fun, units, chunk, keep) {
      e <- getOption("quillbrook_bench_log")
      if (missing(units)) return(e$run(key, fun))
      t0 <- Sys.time()
      out <- e$run(key, fun, units, chunk, keep)
      e$log[[length(e$log) + 1L]] <- c(start = as.double(t0), end = as.double(Sys.time()),
                                        n = sum(vapply(units, `[[`, 0L, "n")))
      out
    }
    unlockBinding("run_piece", ns)
    assign("run_piece", logged, envir = ns)
    lockBinding("run_piece", ns)
  }
  e <- getOption("quillbrook_bench_log")
  e$log <- list()
  Sys.getpid()
})
fetch <- quote({
  Sys.sleep(0.3)
  getOption("quillbrook_bench_log")$log
})
on_both <- function(expr) {
  value(lapply(1:2, function(i) future({
    Sys.sleep(0.3)
    eval(expr)
  }, globals = list(expr = expr))))
}

rows <- NULL
for (r in seq_len(reps)) {
  set.seed(1)
  single <- system.time(resample_welch(x, g, progress = FALSE))[["elapsed"]]
  on_both(wrap)
  t0 <- as.double(Sys.time())
  set.seed(1)
  two <- system.time(resample_welch(x, g, progress = FALSE, parallel = TRUE))[["elapsed"]]
  for (log in on_both(fetch)) {
    m <- do.call(rbind, log)
    m <- m[order(m[, "start"]), , drop = FALSE]
    gaps <- m[-1L, "start"] - m[-nrow(m), "end"]
    rows <- rbind(rows, data.frame(
      rep = r, single = single, two = two, pieces = nrow(m),
      first = m[1L, "start"] - t0, busy = sum(m[, "end"] - m[, "start"]),
      gaps = sum(gaps), max_gap = if (length(gaps)) max(gaps) else 0,
      replicates = sum(m[, "n"])))
  }
}
cat(sprintf("%s, quillbrook %s, %s UTC: per worker, seconds\n",
            if (workload == "850") "850,000 x 24" else "20,000 x 120",
            packageVersion("quillbrook"), format(Sys.time(), "%H:%M", tz = "UTC")))
print(format(rows, digits = 3), row.names = FALSE)
