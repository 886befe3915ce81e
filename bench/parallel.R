# Two workers against the default single-stream call.
#
# Usage (from the top of the tree, quillbrook installed in LIB):
#   R_LIBS=LIB Rscript bench/parallel.R [workers] [reps] [--nagle] [--no-pin] [--only=TEXT]
#
# For each workload, from the same seed: the run in streams in this session
# (parallel = TRUE under plan(sequential): what streams cost by
# themselves) and on a cluster plan of `workers` local workers standing in
# for hosts (plan(cluster)), once; then `reps` times in turn the default
# single-stream run (parallel = FALSE) and the run in streams on `workers`
# local workers (plan(multisession)), so every ratio compares runs made one
# after the other. The runs in streams must be identical. Workers are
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
# The session's side of each worker connection without Nagle's algorithm
# (set before the plans start their workers, as ?resample_welch advises):
# with it, each future waits about 40 ms for the worker's delayed ACK.
# `--nagle` leaves R's default, for the comparison.
# `--only=TEXT` runs the workloads whose names contain TEXT.
args <- commandArgs(TRUE)
nagle <- "--nagle" %in% args
no_pin <- "--no-pin" %in% args
only <- sub("^--only=", "", grep("^--only=", args, value = TRUE))
args <- setdiff(args, c("--nagle", "--no-pin", grep("^--only=", args, value = TRUE)))
if (!nagle) options(socketOptions = "no-delay")

workers <- if (length(args) >= 1L) as.integer(args[[1]]) else 2L
reps <- if (length(args) >= 2L) as.integer(args[[2]]) else 3L

set.seed(2024)
features <- 20000L
make <- function(m, n) matrix(rnorm(m * n), nrow = m) * exp(rnorm(m, sd = 0.5)) + rnorm(m, 8)
x60 <- make(features, 60)
x120 <- make(features, 120)
x90 <- make(features, 90)
x850 <- make(850000, 24)
x2 <- make(features, 10)
two <- function(n) rep(c("case", "control"), each = n / 2)
g3 <- rep(c("a", "b", "c"), each = 30)

# Default calls (all arguments but `parallel` at their defaults) of 5 s or
# more on one core here, and one shorter for the fixed cost.
workloads <- list(
  "Welch t, 20,000 x 60 (30 vs 30)" =
    function(parallel) resample_welch(x60, two(60), progress = FALSE, parallel = parallel),
  "Welch t, 20,000 x 120 (60 vs 60)" =
    function(parallel) resample_welch(x120, two(120), progress = FALSE, parallel = parallel),
  "ANOVA F, 20,000 x 90, 3 classes" =
    function(parallel) resample_oneway(x90, g3, progress = FALSE, parallel = parallel),
  "Welch t, 850,000 x 24 (12 vs 12)" =
    function(parallel) resample_welch(x850, two(24), progress = FALSE, parallel = parallel),
  "Welch t, 20,000 x 10 (fixed cost)" =
    function(parallel) resample_welch(x2, two(10), progress = FALSE, parallel = parallel)
)

# The cores of a virtual machine need not run at one speed: on the 2-core
# machine of bench/README.md one ran a plain R loop in 0.72-0.76 s, the
# other in 0.50 s, alone or together. Two workers then do at most
# 1 + 0.50 / 0.74 = 1.68 times the work of one stream on the faster core,
# and a single-stream run's time depends on the core it lands on. So the
# cores' speeds are measured first (each alone, pinned with `taskset`),
# and the single-stream runs are pinned to the fastest core; the workers
# and the session's multisession runs may use every core. `--no-pin`
# leaves the placement to the system.
taskset <- Sys.which("taskset")
cores <- parallel::detectCores()
spin <- "f <- function() { s <- 0; for (i in 1:3e7) s <- s + i * 0.5; s }; cat(system.time(f())[['elapsed']])"
core_seconds <- if (nzchar(taskset)) {
  rscript <- file.path(R.home("bin"), "Rscript")
  t(vapply(seq_len(3), function(r) vapply(seq_len(cores) - 1L, function(core) {
    as.numeric(system2(taskset, c("-c", core, rscript, "--vanilla", "-e", shQuote(spin)),
                       stdout = TRUE))
  }, 0), numeric(cores)))
}
pin <- function(on) {
  if (no_pin || is.null(core_seconds)) return(invisible())
  set <- if (on) which.min(apply(core_seconds, 2, stats::median)) - 1L else paste0("0-", cores - 1L)
  system2(taskset, c("-p", "-c", set, Sys.getpid()), stdout = FALSE)
}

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
  invisible(resample_welch(x2[1:2000, ], two(10), nsim = 50, progress = FALSE, parallel = TRUE))
  unique(unlist(pids))
}

# A result without what differs between runs of the same call: its call,
# its start time and what its workers cost it.
bare <- function(res) {
  info <- attr(res, "resample")
  attr(res, "resample") <- info[setdiff(names(info), c("call", "time", "workers"))]
  res
}

if (length(only)) workloads <- workloads[grepl(only[[1]], names(workloads), fixed = TRUE)]
times <- list()
for (w in names(workloads)) {
  run <- workloads[[w]]
  # the runs in streams in this session and on a cluster plan, once, for
  # the identity of the results
  plan(sequential)
  set.seed(1)
  here <- wall(function() run(TRUE))
  plan(cluster, workers = workers)
  warm()
  set.seed(1)
  clus <- wall(function() run(TRUE))
  # single stream and multisession, interleaved, `reps` times
  plan(multisession, workers = workers)
  pids <- warm()
  single <- multi <- list()
  for (r in seq_len(reps)) {
    set.seed(1)
    pin(TRUE)
    single[[r]] <- wall(function() run(FALSE))
    pin(FALSE)
    set.seed(1)
    multi[[r]] <- wall(function() run(TRUE), pids)
  }
  plan(sequential)
  st <- vapply(single, `[[`, 0, "time")
  mt <- vapply(multi, `[[`, 0, "time")
  mid <- which.min(abs(mt - stats::median(mt)))
  times[[w]] <- data.frame(
    workload = w, streams = length(attr(here$res, "resample")$streams$sizes),
    single = stats::median(st), streams_here = here$time, multisession = stats::median(mt),
    cluster = clus$time, speedup = stats::median(st / mt),
    speedups = paste(sprintf("%.2f", st / mt), collapse = " "),
    speedup_cluster = stats::median(st) / clus$time,
    identical = identical(bare(here$res), bare(multi[[1]]$res)) && identical(bare(here$res), bare(clus$res)),
    single_cpu = stats::median(vapply(single, `[[`, 0, "main_cpu")), main_cpu = multi[[mid]]$main_cpu,
    worker_cpu = paste(sprintf("%.2f", multi[[mid]]$worker_cpu), collapse = " + ")
  )
}

out <- do.call(rbind, times)
rownames(out) <- NULL
cat(sprintf("quillbrook %s, R %s, %d cores, %d workers, socketOptions %s, %s UTC, load average %s\n\n",
            packageVersion("quillbrook"), getRversion(), parallel::detectCores(), workers,
            getOption("socketOptions", "(none)"),
            format(Sys.time(), tz = "UTC", "%Y-%m-%d %H:%M"),
            tryCatch(strsplit(readLines("/proc/loadavg"), " ")[[1]][1], error = function(e) "?")))
if (!is.null(core_seconds)) {
  per_core <- apply(core_seconds, 2, stats::median)
  speed <- 1 / per_core
  cat(sprintf("Cores: a plain R loop took %s s (medians of 3, each core alone).\n",
              paste(sprintf("%.2f", per_core), collapse = " / ")))
  cat(sprintf("Single-stream runs %s. The most that %d workers can do against one stream on the fastest core: %.2fx.\n\n",
              if (no_pin) "placed by the system" else "pinned to the fastest core",
              workers, sum(sort(speed, decreasing = TRUE)[seq_len(min(workers, cores))]) / max(speed)))
}
fmt <- out
for (col in c("single", "streams_here", "multisession", "cluster")) fmt[[col]] <- sprintf("%.2f", out[[col]])
for (col in c("speedup", "speedup_cluster")) fmt[[col]] <- sprintf("%.2fx", out[[col]])
cat(sprintf("Medians of %d interleaved single-stream and multisession runs; one run in streams in this session and one on the cluster plan.\n\n", reps))
for (col in c("single_cpu", "main_cpu")) fmt[[col]] <- sprintf("%.2f", out[[col]])
names(fmt) <- c("workload", "streams", "single stream (s)", "streams, 1 process",
                sprintf("multisession, %d", workers), sprintf("cluster, %d", workers),
                "speed-up", "speed-ups of the runs", "speed-up, cluster", "identical",
                "CPU single", "CPU session, multisession", "CPU workers, multisession")
print(fmt[1:10], row.names = FALSE, right = FALSE)
cat("\nCPU seconds (the busy share of the machine does not change them much):\n")
print(fmt[c(1, 11:13)], row.names = FALSE, right = FALSE)
if (!all(out$identical)) stop("a run on workers differs from the same run in this session")
