# The cost of a linear-model design against the two-group default call:
# resample_lm() with ~ batch (3 levels) + group (4 coefficients) on
# 20,000 x 24, and resample_welch(x, g) on 20,000 x 12, both with their
# default nsim, in the same session; limma on each for reference. Puts its
# table into bench/README.md (between the "lm results" markers).
#
# Usage (from the top of the tree, quillbrook installed in LIB):
#   R_LIBS=LIB Rscript bench/lm.R [reps]
#
# Elapsed seconds and this process's CPU seconds, medians of `reps`
# (default 3) interleaved runs; the target is on elapsed time. The
# two-group call on 20,000 x 24 (12 vs 12) shows how the cost grows with
# the number of samples alone. Run it on an idle machine.

suppressPackageStartupMessages(library(quillbrook))
args <- commandArgs(TRUE)
reps <- if (length(args)) as.integer(args[[1]]) else 3L
file <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
here <- if (length(file)) dirname(normalizePath(file)) else "bench"

# features of varying scale (prior df 4), 1,000 with an effect
set.seed(2026)
features <- 20000L
scales <- sqrt(4 / rchisq(features, 4))
x12 <- matrix(rnorm(features * 12), nrow = features) * scales
g <- rep(c("case", "control"), each = 6)
x12[1:1000, 1:6] <- x12[1:1000, 1:6] + 1.5
samples <- data.frame(batch = factor(rep(1:3, each = 8)),
                      group = factor(rep(rep(c("case", "control"), each = 4), 3)))
x24 <- matrix(rnorm(features * 24), nrow = features) * scales +
  matrix(rnorm(features * 3), features)[, as.integer(samples$batch)]
x24[1:1000, samples$group == "case"] <- x24[1:1000, samples$group == "case"] + 1.5
g24 <- as.character(samples$group)
X24 <- stats::model.matrix(~ batch + group, samples)

timed <- function(f) {
  gc()
  t0 <- proc.time()
  f()
  t1 <- proc.time()
  c(elapsed = t1[["elapsed"]] - t0[["elapsed"]],
    cpu = t1[["user.self"]] + t1[["sys.self"]] - t0[["user.self"]] - t0[["sys.self"]])
}
runs <- list(
  "resample_welch(x, g), 20,000 x 12 (reference)" = function() resample_welch(x12, g, progress = FALSE),
  "resample_lm(x, ~ batch + group), 20,000 x 24" =
    function() resample_lm(x24, ~ batch + group, data = samples, progress = FALSE),
  "resample_welch(x, g), 20,000 x 24 (12 vs 12, the batches ignored)" =
    function() resample_welch(x24, g24, progress = FALSE),
  "limma lmFit + eBayes, 20,000 x 12" =
    function() limma::eBayes(limma::lmFit(x12, stats::model.matrix(~ factor(g)))),
  "limma lmFit + eBayes, ~ batch + group, 20,000 x 24" =
    function() limma::eBayes(limma::lmFit(x24, X24)))

load <- if (file.exists("/proc/loadavg")) {
  paste(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3], collapse = ", ")
} else "unknown"
times <- cpus <- matrix(NA_real_, reps, length(runs), dimnames = list(NULL, names(runs)))
for (r in seq_len(reps)) {
  for (n in names(runs)) {
    set.seed(r)
    t <- timed(runs[[n]])
    times[r, n] <- t[["elapsed"]]
    cpus[r, n] <- t[["cpu"]]
  }
}
med <- apply(times, 2, stats::median)
cpu <- apply(cpus, 2, stats::median)
set.seed(1)
info_w <- attr(resample_welch(x12, g, progress = FALSE), "resample")
set.seed(1)
info_l <- attr(resample_lm(x24, ~ batch + group, data = samples, progress = FALSE), "resample")
set.seed(1)
info_w24 <- attr(resample_welch(x24, g24, progress = FALSE), "resample")
null_of <- function(info) {
  sprintf("nsim %d, M = %s", info$nsim, format(info$n_null, big.mark = ",", scientific = FALSE))
}
detail <- c(null_of(info_w), null_of(info_l), null_of(info_w24), "", "")

ratio <- med[[2]] / med[[1]]
cpu_ratio <- cpu[[2]] / cpu[[1]]
lines <- c(
  sprintf("Run of %s UTC: R %s, quillbrook %s, limma %s, %s, median of %d interleaved runs (elapsed seconds).",
          format(Sys.time(), "%Y-%m-%d %H:%M", tz = "UTC"), getRversion(), packageVersion("quillbrook"),
          packageVersion("limma"), sprintf("%d cores", parallel::detectCores()), reps),
  "",
  sprintf("Load average before the run: %s.", load),
  "",
  "| call | null | seconds | ratio | CPU seconds | CPU ratio |",
  "|---|---|---:|---:|---:|---:|",
  sprintf("| %s | %s | %.2f | %.2f | %.2f | %.2f |", names(med), detail, med, med / med[[1]],
          cpu, cpu / cpu[[1]]),
  "",
  "Ratios are to the first row.",
  "",
  "| target | ratio | limit | met |",
  "|---|---:|---:|:---:|",
  sprintf("| resample_lm, 4 coefficients on 20,000 x 24 / resample_welch on 20,000 x 12, elapsed | %.2f | 2.00 | %s |",
          ratio, if (ratio <= 2) "yes" else "no"),
  sprintf("| the same, CPU time (for reference) | %.2f | 2.00 | %s |",
          cpu_ratio, if (cpu_ratio <= 2) "yes" else "no"))
# The table goes into README.md between its result markers.
source(file.path(here, "..", "tools", "readme-table.R"))
write_readme_table(here, "lm results", lines)
writeLines(lines)
