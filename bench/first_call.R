# The first and the second `parallel = TRUE` call of a fresh session on two
# workers, beside the single-stream call and the two-core ceiling of the
# same minute.
#
# Usage (from the top of the tree, quillbrook installed in LIB; two cores,
# or two of a larger machine's, with `taskset`):
#   R_LIBS=LIB taskset -c 0,1 Rscript bench/first_call.R [reps] [--nsim=N] [--seconds=S] [--load-delay=D]
#
# The workload is the default Welch call on 20,000 x 10 (5 vs 5) with
# `nsim` replicates: given, or chosen so that the single-stream call takes
# about S seconds (4 by default) on this machine at this time.
# `--load-delay=D` makes loading quillbrook on each worker take D seconds
# more (a hook on the package's load, set when the worker starts), as it
# does from a library on a slow network file system.
#
# Each repetition starts a new R session, as a user does: it makes the
# data, runs a small call (so that the session's own first use of the
# package is in neither timing), the single-stream call pinned to the
# faster core, then `plan(multisession, workers = 2)` (timed on its own:
# it starts the workers) and three `parallel = TRUE` calls, each followed
# by the single-stream call again. The first meets the workers cold; the
# second and third find them warm. Each parallel call is compared with the
# mean of the single-stream calls just before and after it, as the
# machine's speed drifts within a minute. Beside it, in the same minute,
# the ceiling as bench/ceiling.R
# measures it: the single-stream call on two probe processes, one pinned
# to each core, alone and both at once (two calls' work in the time both
# take, against one call on the faster core alone). Wall seconds, medians
# over `reps`. Linux only (taskset); run it at raised priority
# (`nice -n -15`, as root) on a shared machine.

suppressPackageStartupMessages({
  library(quillbrook)
  library(parallel)
})
args <- commandArgs(TRUE)
opt <- function(name, default) {
  hit <- grep(sprintf("^--%s=", name), args, value = TRUE)
  if (length(hit)) as.numeric(sub(".*=", "", hit[[1]])) else default
}
nsim <- opt("nsim", NA)
seconds <- opt("seconds", 4)
delay <- opt("load-delay", 0)
plain <- grep("^--", args, value = TRUE, invert = TRUE)
reps <- if (length(plain)) as.integer(plain[[1]]) else 5L

file <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
here <- if (length(file)) dirname(normalizePath(file)) else "bench"
source(file.path(here, "cores.R"))
`%||%` <- function(a, b) if (is.null(a)) b else a

make_data <- quote({
  set.seed(2024)
  x <- matrix(rnorm(20000L * 10L), nrow = 20000L) * exp(rnorm(20000L, sd = 0.5)) + rnorm(20000L, 8)
  group <- rep(c("case", "control"), each = 5)
  call_of <- function(nsim, parallel = FALSE) {
    set.seed(1)
    quillbrook::resample_welch(x, group, nsim = nsim, progress = FALSE, parallel = parallel)
  }
  timed <- function(nsim, parallel = FALSE) system.time(call_of(nsim, parallel))[["elapsed"]]
})
eval(make_data)

# Probes for the ceiling, one pinned to each core, holding the same data.
probes <- makePSOCKcluster(2L)
probe_pids <- unlist(clusterEvalQ(probes, Sys.getpid()))
for (k in 1:2) pin(probe_pids[[k]], cores[[k]])
clusterExport(probes, "make_data")
invisible(clusterEvalQ(probes, {
  eval(make_data)
  invisible(timed(2))
  NULL
}))

if (is.na(nsim)) {
  # the replicates' cost from a call of 200 against one of 2, on a probe
  base <- stats::median(vapply(1:3, function(i) clusterCall(probes[1], timed, 2)[[1]], 0))
  per <- (clusterCall(probes[1], timed, 200)[[1]] - base) / 198
  nsim <- max(50, round((seconds - base) / per / 50) * 50)
}
nsim <- as.integer(nsim)

# One fresh session: its times and the record of its first parallel call.
child <- tempfile(fileext = ".R")
writeLines(c(
  "args <- commandArgs(TRUE)",
  "nsim <- as.integer(args[[1]]); fast <- args[[2]]; all <- args[[3]]; out <- args[[4]]",
  "delay <- as.numeric(args[[5]])",
  "hook <- sprintf(\"setHook(packageEvent('quillbrook', 'onLoad'), function(...) Sys.sleep(%g))\", delay)",
  "suppressPackageStartupMessages({ library(quillbrook); library(future) })",
  "options(socketOptions = \"no-delay\")",
  deparse(make_data),
  "invisible(timed(2))",
  "single_run <- function() {",
  "  system2(\"taskset\", c(\"-pc\", fast, Sys.getpid()), stdout = FALSE)",
  "  on.exit(system2(\"taskset\", c(\"-pc\", all, Sys.getpid()), stdout = FALSE))",
  "  timed(nsim)",
  "}",
  "single <- single_run()",
  "plan_s <- system.time(if (delay > 0) plan(multisession, workers = 2, rscript_startup = hook) else plan(multisession, workers = 2))[[\"elapsed\"]]",
  "t <- numeric(3); rec <- list()",
  "for (i in 1:3) {",
  "  t[i] <- system.time(r <- call_of(nsim, TRUE))[[\"elapsed\"]]",
  "  rec[i] <- list(attr(r, \"resample\")$workers)",
  "  single <- c(single, single_run())",
  "}",
  "plan(sequential)",
  "saveRDS(list(single = single, plan = plan_s, calls = t, records = rec), out)"
), child)
rscript <- file.path(R.home("bin"), "Rscript")

rows <- NULL
records <- list()
for (r in seq_len(reps)) {
  alone <- vapply(1:2, function(k) clusterCall(probes[k], timed, nsim)[[1]], 0)
  both <- system.time(clusterCall(probes, timed, nsim))[["elapsed"]]
  fast <- cores[[which.min(alone)]]
  out <- tempfile(fileext = ".rds")
  system2(rscript, c("--vanilla", child, nsim, fast, paste(cores, collapse = ","), out, delay))
  got <- readRDS(out)
  ceiling <- 2 * min(alone) / both
  # the single-stream calls around each parallel call
  around <- (got$single[-4] + got$single[-1]) / 2
  rows <- rbind(rows, c(alone = min(alone), both = both, ceiling = ceiling,
                        single = stats::median(got$single), plan = got$plan,
                        first = got$calls[[1]], second = got$calls[[2]], third = got$calls[[3]],
                        first_ratio = got$calls[[1]] / around[[1]],
                        second_speed = around[[2]] / got$calls[[2]],
                        third_speed = around[[3]] / got$calls[[3]]))
  # versions before the record of the workers have none
  records[[r]] <- got$records[[1]] %||% list(startup = NA, draws = NA, waited = NA, session = NA)
  message(sprintf("rep %d: ceiling %.2fx (alone %.2f / %.2f s, both %.2f s); single %s s, plan() %.2f s, calls %s s; first call: start-up %.2f s, session drew %d",
                  r, ceiling, alone[1], alone[2], both,
                  paste(sprintf("%.2f", got$single), collapse = " / "), got$plan,
                  paste(sprintf("%.2f", got$calls), collapse = " / "),
                  records[[r]]$startup, as.integer(records[[r]]$session)))
}
stopCluster(probes)

med <- function(v) stats::median(v)
each <- function(v, fmt = "%.2f") paste(sprintf(fmt, v), collapse = " ")
first_ratio <- rows[, "first_ratio"]
second_speed <- rows[, "second_speed"]
share <- second_speed / rows[, "ceiling"]
share3 <- rows[, "third_speed"] / rows[, "ceiling"]
cat(sprintf("Run of %s UTC, cores %s, nsim = %d, %s%d repetitions (medians; each repetition's value in brackets).\n\n",
            format(Sys.time(), "%Y-%m-%d %H:%M", tz = "UTC"), paste(cores, collapse = ","), nsim,
            if (delay > 0) sprintf("the package's load on a worker %g s longer, ", delay) else "", reps))
table <- data.frame(
  workload = sprintf("Welch t, 20,000 x 10, nsim = %d", nsim),
  `single stream` = sprintf("%.2f s", med(rows[, "single"])),
  `plan()` = sprintf("%.2f s", med(rows[, "plan"])),
  `first call` = sprintf("%.2f s", med(rows[, "first"])),
  `first / single` = sprintf("%.2f (%s)", med(first_ratio), each(first_ratio)),
  `second call` = sprintf("%.2f s", med(rows[, "second"])),
  `second: speed-up` = sprintf("%.2fx (%s)", med(second_speed), each(second_speed)),
  `ceiling` = sprintf("%.2fx (%s)", med(rows[, "ceiling"]), each(rows[, "ceiling"])),
  `second: share of ceiling` = sprintf("%.2f (%s)", med(share), each(share)),
  `third: share of ceiling` = sprintf("%.2f (%s)", med(share3), each(share3)),
  check.names = FALSE)
print(knitr::kable(table, row.names = FALSE))
cat(sprintf("\nFirst calls: the workers' start-up took %s s (from the warm-ups' launch), the draws %s s, of which %s s before every worker was up; the session drew %s of %d replicates itself.\n",
            each(vapply(records, `[[`, 0, "startup")), each(vapply(records, `[[`, 0, "draws")),
            each(vapply(records, `[[`, 0, "waited")),
            each(vapply(records, `[[`, 0, "session"), "%.0f"), nsim))
