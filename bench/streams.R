# Two workers beside the single stream and the two cores' ceiling on every
# shape of data the streams draw: plain normal data (the fitted prior's df
# infinite), spread variances (finite df), weights by observation, a
# block (the correlation within subjects) and missing values.
#
# Usage (from the top of the tree, quillbrook installed in LIB; Linux):
#   R_LIBS=LIB taskset -c 0,1 Rscript bench/streams.R [reps] [--nsim=N] [--only=TEXT]
#
# Each workload is the Welch call on 20,000 x 10 (5 vs 5) with `nsim`
# replicates (1500 by default). Two probe processes, one pinned to each of
# the two cores this process may use, hold the same data; each repetition
# times the single-stream call on each probe alone and on both at once (the
# ceiling: two calls' work in the time both take, against one call on the
# faster core alone), then the single-stream call in this session pinned
# to the faster core, and the `parallel = TRUE` call on two warm
# multisession workers (the plan's first call of each workload is not
# timed). Wall seconds, medians over `reps` (3 by default).

suppressPackageStartupMessages({
  library(quillbrook)
  library(future)
  library(parallel)
})
options(socketOptions = "no-delay")
args <- commandArgs(TRUE)
opt <- function(name, default) {
  hit <- grep(sprintf("^--%s=", name), args, value = TRUE)
  if (length(hit)) sub(".*=", "", hit[[1]]) else default
}
nsim <- as.integer(opt("nsim", 1500))
only <- opt("only", "")
plain_args <- grep("^--", args, value = TRUE, invert = TRUE)
reps <- if (length(plain_args)) as.integer(plain_args[[1]]) else 3L

file <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
here <- if (length(file)) dirname(normalizePath(file)) else "bench"
source(file.path(here, "cores.R"))

make_data <- substitute({
  set.seed(2024)
  m <- 20000L
  plain <- matrix(rnorm(m * 10L), nrow = m)
  spread <- plain * exp(rnorm(m, sd = 0.5)) + rnorm(m, 8)
  missing <- spread
  missing[sample(length(missing), 0.02 * length(missing))] <- NA
  w <- matrix(runif(m * 10L, 0.2, 3), m, 10L)
  group <- rep(c("case", "control"), each = 5)
  welch <- function(x, parallel, ...) {
    set.seed(1)
    suppressMessages(quillbrook::resample_welch(x, group, nsim = NSIM, progress = FALSE,
                                                parallel = parallel, ...))
  }
  calls <- list(
    "plain normal (prior df infinite)" = function(parallel) welch(plain, parallel),
    "spread variances (prior df finite)" = function(parallel) welch(spread, parallel),
    "weights by observation" = function(parallel) welch(spread, parallel, weights = w),
    "block of 5 subjects" = function(parallel) welch(spread, parallel, block = rep(1:5, 2)),
    "2% missing values" = function(parallel) welch(missing, parallel))
  timed <- function(name) system.time(calls[[name]](FALSE))[["elapsed"]]
}, list(NSIM = nsim))
eval(make_data)
names_run <- grep(only, names(calls), value = TRUE, fixed = TRUE)

probes <- makePSOCKcluster(2L)
probe_pids <- unlist(clusterEvalQ(probes, Sys.getpid()))
for (k in 1:2) pin(probe_pids[[k]], cores[[k]])
clusterExport(probes, "make_data")
invisible(clusterEvalQ(probes, {
  eval(make_data)
  NULL
}))
plan(multisession, workers = 2L)
invisible(value(lapply(1:2, function(i) future(Sys.getpid()))))

out <- NULL
for (name in names_run) {
  invisible(clusterCall(probes, timed, name))
  invisible(calls[[name]](TRUE))
  rows <- NULL
  for (r in seq_len(reps)) {
    alone <- vapply(1:2, function(k) clusterCall(probes[k], timed, name)[[1]], 0)
    both <- system.time(clusterCall(probes, timed, name))[["elapsed"]]
    fast <- cores[[which.min(alone)]]
    pin(Sys.getpid(), fast)
    single <- system.time(calls[[name]](FALSE))[["elapsed"]]
    pin(Sys.getpid(), paste(cores, collapse = ","))
    two <- system.time(res <- calls[[name]](TRUE))[["elapsed"]]
    rows <- rbind(rows, c(ceiling = 2 * min(alone) / both, single = single, two = two,
                          speedup = single / two))
    message(sprintf("%s, rep %d: alone %.2f / %.2f s, both %.2f s (ceiling %.2fx); single %.2f s, two workers %.2f s (%.2fx, %.2f of the ceiling)",
                    name, r, alone[1], alone[2], both, 2 * min(alone) / both, single, two,
                    single / two, single / two / (2 * min(alone) / both)))
  }
  med <- apply(rows, 2, stats::median)
  share <- rows[, "speedup"] / rows[, "ceiling"]
  out <- rbind(out, data.frame(
    workload = name,
    `single stream` = sprintf("%.2f s", med[["single"]]),
    `two workers` = sprintf("%.2f s", med[["two"]]),
    `speed-up` = sprintf("%.2fx", med[["speedup"]]),
    ceiling = sprintf("%.2fx", med[["ceiling"]]),
    `share of ceiling` = sprintf("%.2f (%s)", stats::median(share),
                                 paste(sprintf("%.2f", share), collapse = " ")),
    check.names = FALSE))
}
stopCluster(probes)
plan(sequential)
cat(sprintf("Run of %s UTC, cores %s, Welch t on 20,000 x 10, nsim = %d, %d repetitions (medians; each repetition's share in brackets).\n\n",
            format(Sys.time(), "%Y-%m-%d %H:%M", tz = "UTC"), paste(cores, collapse = ","), nsim,
            reps))
print(knitr::kable(out, row.names = FALSE))
