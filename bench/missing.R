# The cost of missing values in the default resample_welch() call:
# 20,000 features x 12 samples (6 vs 6), complete, and the same data with
# values removed in several ways (few or many distinct patterns of missing
# values). Per case: elapsed and CPU seconds (medians of `reps` interleaved
# runs in this session) and their ratios to the complete run, elapsed
# seconds at nsim = 20 (mostly the setup and fit), the number of null statistics
# (attr(res, "resample")$n_null), the smallest attainable p-value
# 1 / (1 + n_null), and a check that it is attained: feature 1, which has
# missing values in every case but the complete one, gets a huge effect.
#
# Usage (from the top of the tree, quillbrook installed in LIB):
#   R_LIBS=LIB Rscript bench/missing.R [reps]

suppressPackageStartupMessages(library(quillbrook))
args <- commandArgs(TRUE)
reps <- if (length(args)) as.integer(args[[1]]) else 3L

set.seed(2026)
features <- 20000L
x <- matrix(rnorm(features * 12), nrow = features) * sqrt(4 / rchisq(features, 4))
g <- rep(c("case", "control"), each = 6)
x[1:1000, 1:6] <- x[1:1000, 1:6] + 1.5
x[1, 1:6] <- x[1, 1:6] + 1e3 * sd(x[1, ])

# Remove k[j] values from feature j, at random among `cols`, keeping at
# least two values in each group.
drop_values <- function(x, rows, k, cols = seq_len(ncol(x))) {
  for (i in seq_along(rows)) {
    repeat {
      at <- cols[sample.int(length(cols), k[i])]
      if (all(tabulate(match(g[-at], unique(g)), 2L) >= 2L)) break
    }
    x[rows[i], at] <- NA
  }
  x
}
some <- c(1L, sample.int(features - 1L, 5999L) + 1L)
cases <- list(
  "complete" = x,
  "(a) 6,000 features missing 1-2 values, in samples 1 and 7 only" =
    drop_values(x, some, sample(1:2, 6000, TRUE), c(1L, 7L)),
  "(b) 6,000 features missing 1-2 values, at random" =
    drop_values(x, some, sample(1:2, 6000, TRUE)),
  "(c) every feature missing 1 value, at random" =
    drop_values(x, seq_len(features), rep(1L, features)),
  "(d) 6,000 features missing 1-4 values, at random" =
    drop_values(x, some, sample(1:4, 6000, TRUE)),
  "(e) 6,000 features missing 1-6 values (binomial, 30%), at random" =
    drop_values(x, some, pmin(6L, pmax(1L, rbinom(6000, 12, 0.3))))
)
patterns <- vapply(cases, function(y) {
  part <- rowSums(is.na(y)) > 0
  length(unique(apply(is.na(y[part, , drop = FALSE]), 1, paste, collapse = "")))
}, 0)

# Elapsed and CPU seconds of this process (the test runs in it alone; CPU
# time is less disturbed by other jobs on a shared machine).
elapsed <- function(f) {
  gc()
  t0 <- proc.time()
  r <- f()
  t1 <- proc.time() - t0
  list(time = t1[["elapsed"]], cpu = t1[["user.self"]] + t1[["sys.self"]], res = r)
}

times <- matrix(NA_real_, reps, length(cases))
cpu <- matrix(NA_real_, reps, length(cases))
setup_times <- matrix(NA_real_, reps, length(cases))
cpu <- matrix(NA_real_, reps, length(cases))
last <- vector("list", length(cases))
for (r in seq_len(reps)) {
  for (i in seq_along(cases)) {
    set.seed(r)
    e <- elapsed(function() resample_welch(cases[[i]], g, progress = FALSE))
    times[r, i] <- e$time
    cpu[r, i] <- e$cpu
    last[[i]] <- e$res
    set.seed(r)
    setup_times[r, i] <- elapsed(function() resample_welch(cases[[i]], g, nsim = 20, progress = FALSE))$time
  }
}

med <- apply(times, 2, stats::median)
med20 <- apply(setup_times, 2, stats::median)
medcpu <- apply(cpu, 2, stats::median)
info <- lapply(last, attr, "resample")
n_null <- vapply(info, function(a) as.double(a$n_null), 0)
tab <- data.frame(
  case = names(cases),
  `partial features` = vapply(cases, function(y) sum(rowSums(is.na(y)) > 0), 0),
  patterns = patterns,
  seconds = sprintf("%.2f", med), ratio = sprintf("%.2f", med / med[1]),
  `CPU s` = sprintf("%.2f", medcpu), `CPU ratio` = sprintf("%.2f", medcpu / medcpu[1]),
  `seconds at nsim = 20` = sprintf("%.2f", med20), `ratio ` = sprintf("%.2f", med20 / med20[1]),
  nsim = vapply(info, function(a) a$nsim, 0),
  n_null = format(n_null, big.mark = ",", scientific = FALSE),
  `smallest p` = sprintf("%.1e", 1 / (1 + n_null)),
  `feature 1's p` = sprintf("%.1e", vapply(last, function(res) res$p.value[1], 0)),
  `no p-value` = vapply(last, function(res) sum(is.na(res$p.value)), 0),
  check.names = FALSE, row.names = NULL)
lines <- c(sprintf("Run of %s: R %s, quillbrook %s, elapsed and CPU seconds, medians of %d interleaved runs.",
                   format(Sys.Date()), getRversion(), packageVersion("quillbrook"), reps),
           "", knitr::kable(tab, row.names = FALSE, align = "lrrrrrrrrrrrrr"), "",
           sprintf("Goal: ratio at most 1.5 in every case: %s (elapsed), %s (CPU); smallest p at most 1e-5 in every case: %s.",
                   if (all(med / med[1] <= 1.5)) "met" else "**not met**",
                   if (all(medcpu / medcpu[1] <= 1.5)) "met" else "**not met**",
                   if (all(1 / (1 + n_null) <= 1e-5)) "met" else "**not met**"))
file <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
here <- if (length(file)) dirname(normalizePath(file)) else "bench"
# The table goes into README.md between its result markers.
source(file.path(here, "..", "tools", "readme-table.R"))
write_readme_table(here, "missing results", lines)
writeLines(lines)
