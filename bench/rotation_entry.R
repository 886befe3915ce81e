# The rotation null through its entry: resample_welch(null = "rotation",
# nsim = 1000) on 20,000 x 12 (6 vs 6) beside the default residual run and
# multtest::mt.maxT(B = 1000) on the same matrix (its progress output to a
# file); median of `reps` wall times. Then one rotation run under Rprof,
# to part the 1,000 rotations' native tally from the setup around it.
#
# Usage (from the top of the tree, quillbrook and multtest installed in LIB):
#   R_LIBS=LIB Rscript bench/rotation_entry.R [reps]

suppressPackageStartupMessages({
  library(quillbrook)
  library(multtest)
})
args <- commandArgs(TRUE)
reps <- if (length(args)) as.integer(args[[1]]) else 5L
set.seed(1)
rows <- 20000L
x <- 8 + rnorm(rows, 0, 1.5) + sqrt(4 / rchisq(rows, 4)) * matrix(rnorm(rows * 12), rows)
g <- factor(rep(c("a", "b"), each = 6))
cl <- rep(0:1, each = 6)
wall <- function(expr) unname(system.time(expr)[["elapsed"]])
sink_file <- tempfile(fileext = ".txt")
times <- replicate(reps, {
  set.seed(2)
  c(rotation = wall(resample_welch(x, g, null = "rotation", nsim = 1000, progress = FALSE)),
    residual = wall(resample_welch(x, g, progress = FALSE)),
    mt.maxT = wall(utils::capture.output(multtest::mt.maxT(x, cl, B = 1000), file = sink_file)))
})
print(times)
print(apply(times, 1, median))

# The native tally's time by pass: the run's own (the 1,000 rotations with
# the per-feature tally and the maxima) and the replay of the same
# replicates for the null discoveries (joint_outcome()).
ns <- asNamespace("quillbrook")
tally <- ns$native_tally
spent <- c(run = 0, replay = 0)
timed <- function(...) {
  t0 <- proc.time()[["elapsed"]]
  out <- tally(...)
  pass <- if (any(vapply(sys.calls(), function(cl) identical(cl[[1L]], quote(joint_outcome)), NA))) "replay" else "run"
  spent[[pass]] <<- spent[[pass]] + proc.time()[["elapsed"]] - t0
  out
}
unlockBinding("native_tally", ns)
assign("native_tally", timed, envir = ns)
split <- replicate(reps, {
  spent[] <- 0
  set.seed(2)
  total <- wall(resample_welch(x, g, null = "rotation", nsim = 1000, progress = FALSE))
  c(total = total, spent)
})
print(split)
print(apply(split, 1, median))
assign("native_tally", tally, envir = ns)

prof <- tempfile()
Rprof(prof, interval = 0.005)
set.seed(2)
invisible(resample_welch(x, g, null = "rotation", nsim = 1000, progress = FALSE))
Rprof(NULL)
print(head(summaryRprof(prof)$by.total, 20))
