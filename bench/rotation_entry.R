# The rotation null through its entry: resample_welch(null = "rotation",
# nsim = 1000) on 20,000 x 12 (6 vs 6) beside the default residual run and
# multtest::mt.maxT(B = 1000) on the same matrix (its progress output to a
# file); median of `reps` wall times; the rotation run again on data with
# effects. Then rotation runs under Rprof, to part the 1,000 rotations'
# native tally from their replay and the setup around them.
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

# With a BH list (400 features shifted by 4 of their SDs) the null
# discoveries replay the replicates twice.
y <- x
y[1:400, 7:12] <- y[1:400, 7:12] + 4 * sqrt(4 / rchisq(400, 4))
effects <- replicate(reps, {
  set.seed(2)
  wall(resample_welch(y, g, null = "rotation", nsim = 1000, progress = FALSE))
})
cat("rotation, with effects:", round(effects, 3), "median", median(effects), "\n")

# The native tally's time by pass, from Rprof's samples: the run's own
# (the 1,000 rotations with the per-feature tally and the maxima) and the
# replay of the same replicates for the null discoveries (under
# joint_outcome()); each pass's share of the samples times the run's wall
# time (short intervals lose samples), median of `reps` profiled runs.
interval <- 0.01
split <- replicate(reps, {
  prof <- tempfile()
  set.seed(2)
  Rprof(prof, interval = interval)
  total <- wall(resample_welch(x, g, null = "rotation", nsim = 1000, progress = FALSE))
  Rprof(NULL)
  stacks <- readLines(prof)[-1L]
  native <- grepl("\"native_tally\"", stacks)
  replay <- grepl("\"joint_outcome\"", stacks)
  c(total = total, run = mean(native & !replay) * total, replay = mean(native & replay) * total,
    rest = mean(!native) * total)
})
print(split)
print(apply(split, 1, median))
