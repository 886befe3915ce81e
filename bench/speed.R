# The default call beside limma's lmFit() + eBayes() on the same data, in
# the same run: 20,000 features x 12 and x 200 samples in this process
# (medians of `reps` interleaved runs, elapsed seconds), and 850,000 x 24
# in fresh processes, one per call, with each process's peak resident
# memory (the session and the data included). Run it pinned to two cores:
#
#   taskset -c 0,1 Rscript bench/speed.R [reps, default 5]
#
# Data: features of varying scale (variances from a scaled inverse
# chi-squared on 4 df) and level; "planted" shifts 5% of the features by
# 1-4 SDs in the first group, "no effects" leaves them all null (the
# default null is then at its largest, see bench/null_size.R).
args <- commandArgs(TRUE)
reps <- if (length(args)) as.integer(args[[1]]) else 5L
suppressPackageStartupMessages({
  library(quillbrook)
  library(limma)
})

make <- function(rows, n, planted, seed = 1) {
  set.seed(seed)
  s <- sqrt(2 / rchisq(rows, 4))
  x <- matrix(rnorm(rows * n), rows) * s + rnorm(rows, 8, 2)
  if (planted) {
    hit <- seq_len(rows / 20)
    x[hit, 1:(n / 2)] <- x[hit, 1:(n / 2)] + s[hit] * runif(length(hit), 1, 4)
  }
  x
}
elapsed <- function(f) {
  t0 <- proc.time()[["elapsed"]]
  f()
  proc.time()[["elapsed"]] - t0
}

cat(sprintf("quillbrook %s, limma %s, %s, medians of %d runs\n\n",
            utils::packageVersion("quillbrook"), utils::packageVersion("limma"),
            format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC"), reps))
cat("| data | default call s | M | limma lmFit + eBayes s | ratio |\n|---|---:|---:|---:|---:|\n")
for (n in c(12L, 200L)) for (planted in c(TRUE, FALSE)) {
  x <- make(20000L, n, planted)
  g <- rep(c("a", "b"), each = n / 2)
  des <- stats::model.matrix(~ g)
  ours <- function() resample_welch(x, g, progress = FALSE)
  theirs <- function() limma::eBayes(limma::lmFit(x, des))
  ours(); theirs()
  t <- replicate(reps, c(elapsed(ours), elapsed(theirs)))
  m <- apply(t, 1, stats::median)
  cat(sprintf("| 20,000 x %d, %s | %.3f | %s | %.3f | %.2f |\n", n,
              if (planted) "planted" else "no effects", m[1],
              format(attr(ours(), "resample")$n_null, big.mark = ","), m[2], m[1] / m[2]))
}

child <- '
what <- commandArgs(TRUE)[[1]]
suppressPackageStartupMessages(library(what, character.only = TRUE))
set.seed(1)
m <- 850000; n <- 24
x <- matrix(rnorm(m * n), m, n) * exp(rnorm(m, sd = 0.5)) + rnorm(m, 8)
g <- rep(c("a", "b"), each = n / 2)
invisible(gc())
writeLines("5", "/proc/self/clear_refs")
t <- system.time(r <- if (what == "limma") limma::eBayes(limma::lmFit(x, stats::model.matrix(~ g)))
                      else quillbrook::resample_welch(x, g, progress = FALSE))[["elapsed"]]
hwm <- grep("VmHWM", readLines("/proc/self/status"), value = TRUE)
cat(t, as.numeric(gsub("[^0-9]", "", hwm)) / 1024, "\\n")
'
script <- tempfile(fileext = ".R")
writeLines(child, script)
rscript <- file.path(R.home("bin"), "Rscript")
big <- replicate(reps, vapply(c("quillbrook", "limma"), function(w) {
  as.numeric(strsplit(trimws(system2(rscript, c("--vanilla", script, w), stdout = TRUE)), " ")[[1]])
}, numeric(2)))
m <- apply(big, c(1, 2), stats::median)
cat(sprintf("\n850,000 x 24 (fresh processes): default call %.2f s, %.0f MB peak; limma %.2f s, %.0f MB; ratios %.2f (time), %.2f (memory)\n",
            m[1, 1], m[2, 1], m[1, 2], m[2, 2], m[1, 1] / m[1, 2], m[2, 1] / m[2, 2]))
