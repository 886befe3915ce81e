# Two workers against the default single-stream call.
#
# Usage (from the top of the tree, quillbrook installed in LIB):
#   R_LIBS=LIB Rscript bench/parallel.R [workers]
#
# For each workload, from the same seed: the default single-stream run
# (parallel = FALSE), the run in streams in this session (parallel = TRUE
# under plan(sequential): what streams cost by themselves), the run in
# streams on `workers` local workers (plan(multisession)) and on a cluster
# plan of as many local workers standing in for hosts (plan(cluster)).
# The three runs in streams must be identical. One run each, in that
# order, so every ratio compares runs made one after the other; workers are
# started and warmed up before the clock starts, as they are in a session
# that runs several analyses. Wall-clock seconds (the work is in other
# processes); run it on an otherwise idle machine, or at raised priority
# (`nice -n -15`, as root) on a shared one. The CPU seconds of the session
# and of the workers during the multisession run are printed too: what the
# workers did against the single-stream run, whatever else the machine ran.

suppressPackageStartupMessages({
  library(quillbrook)
  library(future)
})

args <- commandArgs(TRUE)
workers <- if (length(args) >= 1L) as.integer(args[[1]]) else 2L

set.seed(2024)
features <- 20000L
x2 <- matrix(rnorm(features * 10), nrow = features)
g2 <- rep(c("case", "control"), each = 5)
x3 <- matrix(rnorm(features * 12), nrow = features)
g3 <- rep(c("a", "b", "c"), each = 4)

# Default calls (all other arguments at their defaults) of 5 s or more on
# one core here, and one shorter for the fixed cost.
workloads <- list(
  "Welch t, 20,000 x 10, nsim 1500" =
    function(parallel) resample_welch(x2, g2, nsim = 1500, progress = FALSE, parallel = parallel),
  "Welch t, 20,000 x 10, nsim 3500" =
    function(parallel) resample_welch(x2, g2, nsim = 3500, progress = FALSE, parallel = parallel),
  "ANOVA F, 20,000 x 12, 3 classes, nsim 1000" =
    function(parallel) resample_oneway(x3, g3, nsim = 1000, progress = FALSE, parallel = parallel),
  "Welch t, 20,000 x 10, default nsim (250)" =
    function(parallel) resample_welch(x2, g2, progress = FALSE, parallel = parallel)
)

# CPU seconds used so far by the processes `pids` (Linux /proc; NA elsewhere).
cpu_of <- function(pids) {
  vapply(pids, function(p) {
    f <- sprintf("/proc/%d/stat", p)
    if (!file.exists(f)) return(NA_real_)
    v <- strsplit(sub(".*\\) ", "", readLines(f)), " ")[[1]]
    (as.numeric(v[12]) + as.numeric(v[13])) / 100     # utime + stime, clock ticks
  }, 0)
}

wall <- function(f, pids = integer()) {
  gc()
  c0 <- cpu_of(pids)
  m0 <- proc.time()
  res <- f()
  m1 <- proc.time()
  list(time = m1[["elapsed"]] - m0[["elapsed"]], res = res,
       main_cpu = sum(m1[c("user.self", "sys.self")] - m0[c("user.self", "sys.self")]),
       worker_cpu = cpu_of(pids) - c0)
}

# Warms the workers up; returns their process ids.
warm <- function() {
  pids <- value(lapply(seq_len(workers), function(i) future({
    loadNamespace("quillbrook")
    Sys.sleep(0.5)                      # so that each worker gets one
    Sys.getpid()
  })))
  set.seed(1)
  invisible(resample_welch(x2[1:2000, ], g2, nsim = 50, progress = FALSE, parallel = TRUE))
  unique(unlist(pids))
}

times <- list()
for (w in names(workloads)) {
  run <- workloads[[w]]
  plan(sequential)
  set.seed(1)
  single <- wall(function() run(FALSE))
  set.seed(1)
  here <- wall(function() run(TRUE))
  plan(multisession, workers = workers)
  pids <- warm()
  set.seed(1)
  multi <- wall(function() run(TRUE), pids)
  plan(cluster, workers = workers)
  warm()
  set.seed(1)
  clus <- wall(function() run(TRUE))
  plan(sequential)
  times[[w]] <- data.frame(
    workload = w, streams = length(attr(here$res, "resample")$streams$sizes),
    single = single$time, streams_here = here$time, multisession = multi$time,
    cluster = clus$time, speedup = single$time / multi$time,
    speedup_cluster = single$time / clus$time,
    identical = identical(here$res, multi$res) && identical(here$res, clus$res),
    single_cpu = single$main_cpu, main_cpu = multi$main_cpu,
    worker_cpu = paste(sprintf("%.2f", multi$worker_cpu), collapse = " + ")
  )
}

out <- do.call(rbind, times)
rownames(out) <- NULL
cat(sprintf("quillbrook %s, R %s, %d cores, %d workers, %s UTC, load average %s\n\n",
            packageVersion("quillbrook"), getRversion(), parallel::detectCores(), workers,
            format(Sys.time(), tz = "UTC", "%Y-%m-%d %H:%M"),
            tryCatch(strsplit(readLines("/proc/loadavg"), " ")[[1]][1], error = function(e) "?")))
fmt <- out
for (col in c("single", "streams_here", "multisession", "cluster")) fmt[[col]] <- sprintf("%.2f", out[[col]])
for (col in c("speedup", "speedup_cluster")) fmt[[col]] <- sprintf("%.2fx", out[[col]])
for (col in c("single_cpu", "main_cpu")) fmt[[col]] <- sprintf("%.2f", out[[col]])
names(fmt) <- c("workload", "streams", "single stream (s)", "streams, 1 process",
                sprintf("multisession, %d", workers), sprintf("cluster, %d", workers),
                "speed-up", "speed-up, cluster", "identical",
                "CPU single", "CPU session, multisession", "CPU workers, multisession")
print(fmt[1:9], row.names = FALSE, right = FALSE)
cat("\nCPU seconds (the busy share of the machine does not change them much):\n")
print(fmt[c(1, 10:12)], row.names = FALSE, right = FALSE)
if (!all(out$identical)) stop("a run on workers differs from the same run in this session")
