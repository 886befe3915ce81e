# Scale: the default two-group call on methylation-array data beside limma,
# and the default 20,000 x 12 call beside the uniforms it draws.
#
# Usage (from the top of the tree, quillbrook installed in LIB):
#   R_LIBS=LIB Rscript bench/scale.R [features] [reps]
#
# 1. `features` x 24 (12 vs 12; default 850,000, the size of a methylation
#    array), features of varying level and scale. Each call runs in a fresh
#    R process that builds the same data from the same seed, resets its
#    peak resident memory (Linux's /proc/self/clear_refs) and then times
#    the call: elapsed and CPU seconds, and the process's peak resident
#    memory, the R session and the data included, as `top` would show it.
#    Calls: limma's lmFit() + eBayes() + topTable() and the default
#    resample_welch(x, g). `reps` interleaved runs of each; medians. Each
#    on the same core (see below).
# 2. The default resample_welch(x, g) on 20,000 x 12 (6 vs 6) against its
#    floor: drawing the uniforms it draws, runif() of the same count (in
#    blocks of a million, so that no allocation is timed), and the
#    chi-squared variates of the features' variances (drawn from the
#    prior), rchisq() of the same count; CPU seconds, medians of `reps`
#    interleaved runs in this process.
args <- commandArgs(TRUE)
features <- if (length(args) >= 1L) as.numeric(args[[1]]) else 850000
reps <- if (length(args) >= 2L) as.integer(args[[2]]) else 3L

child <- '
args <- commandArgs(TRUE)
what <- args[[1]]
m <- as.numeric(args[[2]])
n <- 24
set.seed(1)
x <- matrix(rnorm(m * n), m, n) * exp(rnorm(m, sd = 0.5)) + rnorm(m, 8)
g <- rep(c("a", "b"), each = n / 2)
if (what == "limma") suppressPackageStartupMessages(library(limma))
if (what == "quillbrook") suppressPackageStartupMessages(library(quillbrook))
invisible(gc())
kb <- function(field) {
  line <- grep(field, readLines("/proc/self/status"), value = TRUE)
  as.numeric(sub(".*:\\\\s+(\\\\d+) kB", "\\\\1", line)) / 1024
}
writeLines("5", "/proc/self/clear_refs")
before <- kb("VmRSS")
t <- system.time(r <- switch(what,
  limma = limma::topTable(limma::eBayes(limma::lmFit(x, stats::model.matrix(~ g))), 2,
                          number = Inf, sort.by = "none"),
  quillbrook = quillbrook::resample_welch(x, g, progress = FALSE)))
cat(what, t[["elapsed"]], t[["user.self"]] + t[["sys.self"]], before, kb("VmHWM"),
    object.size(x) / 2^20, "\\n")
'
script <- tempfile(fileext = ".R")
writeLines(child, script)
rscript <- file.path(R.home("bin"), "Rscript")
# The cores of a virtual machine need not run at one speed (see
# bench/parallel.R): every call runs pinned to the same core, the fastest
# by a plain R loop, when `taskset` is there.
taskset <- Sys.which("taskset")
fastest <- if (nzchar(taskset)) {
  spin <- "f <- function() { s <- 0; for (i in 1:3e7) s <- s + i * 0.5; s }; cat(system.time(f())[['elapsed']])"
  secs <- vapply(seq_len(parallel::detectCores()) - 1L, function(core) {
    stats::median(replicate(3, as.numeric(system2(taskset, c("-c", core, rscript, "--vanilla", "-e",
                                                              shQuote(spin)), stdout = TRUE))))
  }, 0)
  which.min(secs) - 1L
}
one <- function(what) {
  cmd <- c("--vanilla", script, what, format(features, scientific = FALSE))
  out <- if (is.null(fastest)) system2(rscript, cmd, stdout = TRUE)
         else system2(taskset, c("-c", fastest, rscript, cmd), stdout = TRUE)
  v <- strsplit(trimws(tail(out, 1L)), " +")[[1]]
  stats::setNames(as.numeric(v[-1]), c("elapsed", "cpu", "before", "peak", "data"))
}

cat(sprintf("Run: %s UTC, %s, %d cores, load average %s%s\n\n",
            format(Sys.time(), "%Y-%m-%d %H:%M", tz = "UTC"), R.version.string,
            parallel::detectCores(), paste(readLines("/proc/loadavg"), collapse = ""),
            if (is.null(fastest)) "" else sprintf("; every call pinned to core %d, the fastest", fastest)))

runs <- list(limma = list(), quillbrook = list())
for (i in seq_len(reps)) for (w in names(runs)) runs[[w]][[i]] <- one(w)
med <- lapply(runs, function(r) apply(do.call(rbind, r), 2, stats::median))
cat(sprintf("%s features x 24 samples (12 vs 12), data %.0f MB; medians of %d runs\n\n",
            format(features, big.mark = ","), med$limma[["data"]], reps))
cat("| call | elapsed s | CPU s | peak MB | ratio (time) | ratio (peak) |\n")
cat("|---|---:|---:|---:|---:|---:|\n")
for (w in names(med)) {
  v <- med[[w]]
  cat(sprintf("| %s | %.2f | %.2f | %.0f | %.2f | %.2f |\n",
              c(limma = "limma lmFit + eBayes + topTable", quillbrook = "resample_welch(x, g), default")[[w]],
              v[["elapsed"]], v[["cpu"]], v[["peak"]], v[["elapsed"]] / med$limma[["elapsed"]],
              v[["peak"]] / med$limma[["peak"]]))
}
cat(sprintf("\nPeak above the session with its data: limma %.0f MB, quillbrook %.0f MB (%.1fx the data)\n\n",
            med$limma[["peak"]] - med$limma[["before"]],
            med$quillbrook[["peak"]] - med$quillbrook[["before"]],
            (med$quillbrook[["peak"]] - med$quillbrook[["before"]]) / med$quillbrook[["data"]]))

# ---- 2. the default call against its uniforms ----
# this process on the same core throughout
if (!is.null(fastest)) system2(taskset, c("-p", "-c", fastest, Sys.getpid()), stdout = FALSE)
suppressPackageStartupMessages(library(quillbrook))
set.seed(2024)
x <- matrix(rnorm(20000 * 12), nrow = 20000) * exp(rnorm(20000, sd = 0.5))
g <- rep(c("a", "b"), each = 6)
res <- resample_welch(x, g, progress = FALSE)
info <- attr(res, "resample")
cells <- info$nsim * sum(info$sizes) * info$pooled
variances <- if (is.finite(info$prior$df)) info$nsim * info$pooled else 0
cpu <- function(f) {
  t <- system.time(f())
  t[["user.self"]] + t[["sys.self"]]
}
uniforms <- function() {
  left <- cells
  while (left > 0) {
    stats::runif(min(left, 1e6))
    left <- left - 1e6
  }
}
# one chi-squared variate per feature and replicate: its variance drawn from the prior
chisq <- function() if (variances > 0) stats::rchisq(variances, info$prior$df)
times <- replicate(reps, c(call = cpu(function() resample_welch(x, g, progress = FALSE)),
                           runif = cpu(uniforms), rchisq = cpu(chisq)))
m <- apply(times, 1, stats::median)
cat(sprintf("Default resample_welch(x, g), 20,000 x 12: nsim %d, %s cells drawn, %s variances drawn from the prior\n\n",
            info$nsim, format(cells, big.mark = ","), format(variances, big.mark = ",")))
cat("| what | CPU s | ratio to the floor |\n|---|---:|---:|\n")
floor_s <- m[["runif"]] + m[["rchisq"]]
cat(sprintf("| the default call | %.2f | %.2f |\n", m[["call"]], m[["call"]] / floor_s))
cat(sprintf("| floor: runif() of the cells + rchisq() of the variances | %.2f | 1.00 |\n", floor_s))
cat(sprintf("| runif() of the cells alone | %.2f | %.2f |\n", m[["runif"]], m[["runif"]] / floor_s))
cat(sprintf("| rchisq() of the variances alone | %.2f | %.2f |\n", m[["rchisq"]], m[["rchisq"]] / floor_s))
