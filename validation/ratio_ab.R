# Two builds of quillbrook on the same real splits with planted effects,
# paired split by split beside limma: how a change of the default test
# (here the variance ratios by marginal likelihood, commit after 6a928b3)
# moves true discoveries and FDP. Each build runs in its own R process.
#
#   Rscript validation/ratio_ab.R OLD_LIB NEW_LIB [splits] [data] [n]
#
# OLD_LIB and NEW_LIB are libraries holding the two builds (R CMD INSTALL
# -l LIB on each checkout); 60 golub 3 vs 3 splits, 5% of features shifted
# 2-4 SD (1-2 SD from 6 per group, as in validation/run.R), by default.
# Prints the means and the paired differences.

args <- commandArgs(TRUE)
if (length(args) == 7L && args[[1]] == "--child") {
  lib <- args[[2]]; data <- args[[3]]; n <- as.integer(args[[4]])
  reps <- as.integer(args[[5]]); out <- args[[6]]; here <- args[[7]]
  library(quillbrook, lib.loc = lib)
  source(file.path(here, "scenarios.R"))
  d <- real_subtypes()
  res <- t(vapply(seq_len(reps), function(r) {
    set.seed(50000 + r)
    # as validation/run.R: 2-4 SD at 3 per group, 1-2 SD from 6 per group
    s <- real_split(d[[data]], c(n, n), if (n >= 6L) c(1, 2) else c(2, 4))
    set.seed(r)
    p <- resample_welch(s$x, s$g, nsim = nsim_for(s$x), progress = FALSE)$p.value
    fit <- limma::eBayes(limma::lmFit(s$x, stats::model.matrix(~ factor(s$g))))
    q <- score(p, s$truth)
    l <- score(fit$p.value[, 2], s$truth)
    c(td = q[["td"]], fdp = q[["fdp"]], false = q[["bh"]] - q[["td"]],
      limma_td = l[["td"]], limma_fdp = l[["fdp"]], limma_false = l[["bh"]] - l[["td"]])
  }, numeric(6)))
  saveRDS(res, out)
  quit(save = "no")
}

libs <- args[1:2]
reps <- if (length(args) >= 3L) args[[3]] else "60"
data <- if (length(args) >= 4L) args[[4]] else "golub"
n <- if (length(args) >= 5L) args[[5]] else "3"
file <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
here <- if (length(file)) dirname(normalizePath(file)) else "validation"
runs <- lapply(libs, function(lib) {
  out <- tempfile(fileext = ".rds")
  status <- system2(file.path(R.home("bin"), "Rscript"),
                    c(if (length(file)) file else "validation/ratio_ab.R", "--child", lib, data, n,
                      reps, out, here))
  if (status != 0L) stop("the run with ", lib, " failed")
  readRDS(out)
})
se <- function(v) stats::sd(v) / sqrt(length(v))
cat(sprintf("%s %sv%s, 5%% shifted %s SD, %s splits\n", data, n, n,
            if (as.integer(n) >= 6L) "1-2" else "2-4", reps))
for (k in 1:2) {
  r <- runs[[k]]
  cat(sprintf("%-4s %s: true %.1f, false %.2f, FDP %.3f; limma true %.1f, false %.2f, FDP %.3f; FDP - limma's %+.3f (SE %.3f)\n",
              c("old", "new")[k], libs[k], mean(r[, "td"]), mean(r[, "false"]), mean(r[, "fdp"]),
              mean(r[, "limma_td"]), mean(r[, "limma_false"]), mean(r[, "limma_fdp"]),
              mean(r[, "fdp"] - r[, "limma_fdp"]), se(r[, "fdp"] - r[, "limma_fdp"])))
}
dt <- runs[[2]][, "td"] - runs[[1]][, "td"]
df <- runs[[2]][, "fdp"] - runs[[1]][, "fdp"]
cat(sprintf("new - old: true %+.1f (SE %.1f), FDP %+.3f (SE %.3f)\n", mean(dt), se(dt), mean(df), se(df)))
