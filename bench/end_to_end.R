# The default call end to end, against what a user would otherwise run on
# the same data in the same session: multtest's maxT with 1,000 label
# permutations, limma, samr, and a plain-R permutation test with
# genefilter; then the two-worker speed-up of parallel = TRUE, the memory
# of a run, and a run with nsim = 1e9 stopped after a few seconds.
#
# Usage (from the top of the tree, quillbrook installed in LIB):
#   R_LIBS=LIB Rscript bench/end_to_end.R [reps]
#
# Times are elapsed seconds, medians of `reps` interleaved repetitions
# (the parallel runs use other processes, so CPU time of this one would not
# do). Run it on an idle machine.

suppressPackageStartupMessages(library(quillbrook))
args <- commandArgs(TRUE)
reps <- if (length(args)) as.integer(args[[1]]) else 3L
has <- function(p) requireNamespace(p, quietly = TRUE)

set.seed(2026)
features <- 20000L
x <- matrix(rnorm(features * 12), nrow = features) * sqrt(4 / rchisq(features, 4))
g <- rep(c("case", "control"), each = 6)
x[1:1000, 1:6] <- x[1:1000, 1:6] + 1.5
cls <- as.integer(g == "control")

elapsed <- function(f) {
  gc()
  t0 <- proc.time()[["elapsed"]]
  f()
  proc.time()[["elapsed"]] - t0
}

runs <- list(
  "quillbrook::resample_welch(x, g) (default)" = function() resample_welch(x, g, progress = FALSE),
  "quillbrook::resample_welch(x, g, moderate = FALSE)" =
    function() resample_welch(x, g, moderate = FALSE, progress = FALSE),
  "multtest::mt.maxT(B = 1000)" = if (has("multtest")) function() {
    suppressMessages(capture.output(r <- multtest::mt.maxT(x, cls, B = 1000)))
    r
  },
  "limma lmFit + eBayes" = if (has("limma")) function() {
    limma::eBayes(limma::lmFit(x, stats::model.matrix(~ factor(g))))
  },
  "samr (nperms = 100)" = if (has("samr")) function() {
    d <- list(x = x, y = cls + 1L, geneid = as.character(seq_len(features)),
              genenames = as.character(seq_len(features)), logged2 = TRUE)
    suppressMessages(capture.output(r <- samr::samr(d, resp.type = "Two class unpaired",
                                                    nperms = 100)))
    r
  },
  "genefilter::rowttests, 1000 label permutations in R" = if (has("genefilter")) function() {
    f <- factor(g)
    obs <- abs(genefilter::rowttests(x, f)$statistic)
    exceed <- numeric(features)
    for (b in 1:1000) exceed <- exceed + (abs(genefilter::rowttests(x, sample(f))$statistic) >= obs)
    (1 + exceed) / 1001
  }
)
runs <- Filter(Negate(is.null), runs)

times <- matrix(NA_real_, reps, length(runs), dimnames = list(NULL, names(runs)))
for (r in seq_len(reps)) for (n in names(runs)) times[r, n] <- elapsed(runs[[n]])
med <- apply(times, 2, stats::median)
ours <- med[[1]]
cat(sprintf("20,000 features x 12 samples (6 vs 6), median of %d runs, elapsed seconds\n\n", reps))
cat(sprintf("| %s | %s | %s |\n", "call", "seconds", "ratio to the default call"))
cat("|---|---:|---:|\n")
for (n in names(med)) cat(sprintf("| %s | %.2f | %.2f |\n", n, med[[n]], med[[n]] / ours))

set.seed(1)
res <- resample_welch(x, g, progress = FALSE)
info <- attr(res, "resample")
cat(sprintf("\nDefault call: nsim = %d, M = %s null statistics, sampler \"%s\", smallest p-value %.2g\n",
            info$nsim, format(info$n_null, big.mark = ","), info$sampler, 1 / (1 + info$n_null)))

# Memory: the largest heap R needed during a run, above what it held before.
peak <- function(f) {
  gc(reset = TRUE)
  before <- sum(gc()[, 2])
  f()
  sum(gc()[, 6]) - before
}
cat(sprintf("Peak memory of the default call: %.0f MB (the data: %.0f MB)\n",
            peak(function() resample_welch(x, g, progress = FALSE)), object.size(x) / 2^20))

# nsim = 1e9: starts at once, with memory for one chunk; stopped after 5 s.
stopped <- peak(function() {
  setTimeLimit(elapsed = 5, transient = TRUE)
  on.exit(setTimeLimit(elapsed = Inf))
  try(resample_welch(x, g, nsim = 1e9, progress = FALSE), silent = TRUE)
})
cat(sprintf("Peak memory of a run with nsim = 1e9, stopped after 5 s: %.0f MB\n", stopped))

# Two workers against the default single-stream run, nsim given.
if (has("future.apply")) {
  suppressPackageStartupMessages(library(future))
  nsim <- 3500L
  plan(multisession, workers = 2)
  invisible(resample_welch(x[1:100, ], g, nsim = 2, progress = FALSE, parallel = TRUE))  # warm up
  t_single <- t_par <- numeric(reps)
  for (r in seq_len(reps)) {
    t_single[r] <- elapsed(function() resample_welch(x, g, nsim = nsim, progress = FALSE))
    t_par[r] <- elapsed(function() resample_welch(x, g, nsim = nsim, progress = FALSE,
                                                  parallel = TRUE))
  }
  plan(sequential)
  cat(sprintf("\nnsim = %d: single stream %.2f s, two workers %.2f s: speed-up %.2fx\n",
              nsim, stats::median(t_single), stats::median(t_par),
              stats::median(t_single) / stats::median(t_par)))
}
