# The golub rows without the T-lineage samples. The golub ALL samples are
# B- and T-lineage leukaemias; a random split that puts T-lineage samples
# mostly on one side has thousands of real differences, which the tables
# count as false discoveries. Here the T-lineage samples (CD3D probe
# X03934_at above 1.5 on the data's log scale: 9 of 27) are left out, and
# the planted-effect and null rows of validation/run.R, and the golub rows
# of validation/missing.R whose FDP exceeds limma's, are run on the 18
# B-lineage samples, quillbrook's default beside limma, split by split.
#
#   R_LIBS=<library with quillbrook> Rscript validation/lineage.R [splits]

args <- commandArgs(TRUE)
reps <- if (length(args)) as.integer(args[[1]]) else 200L
file <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
here <- if (length(file)) dirname(normalizePath(file)) else "validation"
source(file.path(here, "scenarios.R"))
suppressPackageStartupMessages(library(quillbrook))
started <- Sys.time()

b_only <- b_lineage(real_subtypes()$golub)
# name, sizes, shift, share of values missing at low intensity (after the
# shift, as in validation/missing.R)
rows <- list(
  list("golub B-lineage 3v3, 5% shifted 2-4 SD", c(3, 3), c(2, 4), 0),
  list("golub B-lineage 6v6, 5% shifted 1-2 SD", c(6, 6), c(1, 2), 0),
  list("golub B-lineage 3v3, null", c(3, 3), NULL, 0),
  list("golub B-lineage 3v3, 5% shifted 2-4 SD, low-intensity 20%", c(3, 3), c(2, 4), 0.2),
  list("golub B-lineage 3v3, 5% shifted 2-4 SD, low-intensity 40%", c(3, 3), c(2, 4), 0.4),
  list("golub B-lineage 6v6, 5% shifted 1-2 SD, low-intensity 40%", c(6, 6), c(1, 2), 0.4))
out <- NULL
for (i in seq_along(rows)) {
  r <- rows[[i]]
  acc <- t(vapply(seq_len(reps), function(k) {
    set.seed(90000 + 1000 * i + k)
    s <- real_split(b_only, r[[2]], r[[3]])
    if (r[[4]] > 0) s$x <- miss_low(s$x, r[[4]])
    set.seed(k)
    p <- resample_welch(s$x, s$g, nsim = nsim_for(s$x), progress = FALSE)$p.value
    fit <- limma::eBayes(limma::lmFit(s$x, stats::model.matrix(~ factor(s$g))))
    c(score(p, s$truth)[c("p001", "bh", "td", "fdp")],
      score(fit$p.value[, 2], s$truth)[c("p001", "bh", "td", "fdp")])
  }, numeric(8)))
  m <- colMeans(acc)
  dse <- stats::sd(acc[, 4] - acc[, 8]) / sqrt(reps)
  out <- rbind(out, data.frame(
    data = r[[1]], splits = reps,
    `quillbrook: % p<0.001` = sprintf("%.3f", 100 * m[1]), `BH disc.` = sprintf("%.1f", m[2]),
    `true disc.` = sprintf("%.1f", m[3]), FDP = sprintf("%.3f", m[4]),
    `limma: % p<0.001` = sprintf("%.3f", 100 * m[5]), `BH disc. ` = sprintf("%.1f", m[6]),
    `true disc. ` = sprintf("%.1f", m[7]), `FDP ` = sprintf("%.3f", m[8]),
    `FDP difference (SE)` = if (is.null(r[[3]])) "" else sprintf("%+.3f (%.3f)", m[4] - m[8], dse),
    check.names = FALSE))
  message(sprintf("%-45s done (%.0f s)", r[[1]], difftime(Sys.time(), started, units = "secs")))
}
lines <- c(sprintf("Run of %s: R %s, limma %s, quillbrook %s (default resample_welch()), %d splits per row of the %d B-lineage samples, %.1f minutes.",
                   format(Sys.Date()), getRversion(), packageVersion("limma"),
                   packageVersion("quillbrook"), reps, ncol(b_only),
                   as.double(difftime(Sys.time(), started, units = "mins"))),
           "", knitr::kable(out, row.names = FALSE, align = "l"))
source(file.path(here, "..", "tools", "readme-table.R"))
write_readme_table(here, "lineage results", lines)
writeLines(lines)
