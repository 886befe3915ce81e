# Gene-set tests on null data whose sets are correlated: calibration of
# resample_sets() (self-contained p.value and p.mixed, p.competitive)
# beside limma's fry() and camera() (inter.gene.cor 0.01, its default, and
# estimated: NA), and the time of a collection of sets beside
# mroast(nrot = 999). From fixed seeds; prints the tables of
# validation/README.md, section "Gene sets on the rotation null".
#
#   R_LIBS=<library with quillbrook> Rscript validation/sets_null.R [reps] [nsim]
#
# Data: m = 3000 normal features, 6 vs 6 samples, no group effect; 30
# co-expression modules of 50 features, each module's features sharing
# one factor (loading 0.65: within-module correlation 0.3), the other
# 1500 features independent. Sets: the 30 modules and 30 random sets of
# 50. `reps` data sets (default 40); `nsim` rotations (default 1999).

args <- commandArgs(TRUE)
reps <- if (length(args) >= 1L) as.integer(args[[1]]) else 40L
nsim <- if (length(args) >= 2L) as.integer(args[[2]]) else 1999L
suppressPackageStartupMessages({library(quillbrook); library(limma)})

m <- 3000L
n <- 12L
modules <- 30L
size <- 50L
loading <- 0.65
grp <- factor(rep(c("a", "b"), each = n / 2))
design <- model.matrix(~grp)

make_data <- function() {
  x <- matrix(rnorm(m * n), m, dimnames = list(sprintf("g%d", seq_len(m)), NULL))
  f <- matrix(rnorm(modules * n), modules)
  rows <- seq_len(modules * size)
  x[rows, ] <- x[rows, ] + loading * f[rep(seq_len(modules), each = size), ]
  x
}
sets <- c(stats::setNames(split(seq_len(modules * size), rep(seq_len(modules), each = size)),
                          sprintf("module%d", seq_len(modules))),
          stats::setNames(lapply(seq_len(30L), function(k) sample(m, size)), sprintf("random%d", 1:30)))
kind <- rep(c("modules", "random"), each = 30L)

set.seed(2027)
rows <- NULL
for (r in seq_len(reps)) {
  x <- make_data()
  res <- resample_sets(x, sets, design, nsim = nsim, progress = FALSE)
  fr <- fry(x, sets, design, sort = "none")
  cd <- camera(x, sets, design, sort = FALSE)
  cn <- camera(x, sets, design, inter.gene.cor = NA, sort = FALSE)
  rows <- rbind(rows, data.frame(kind = kind, rot = res$p.value, rot_mixed = res$p.mixed,
                                 rot_comp = res$p.competitive, fry = fr$PValue,
                                 fry_mixed = fr$PValue.Mixed, camera = cd$PValue,
                                 camera_na = cn$PValue))
}
cols <- c("rot", "rot_mixed", "fry", "fry_mixed", "rot_comp", "camera", "camera_na")
share <- t(vapply(split(rows[cols], rows$kind), function(d) colMeans(d < 0.05), numeric(length(cols))))
cat(sprintf("\n%d data sets x 30 sets a kind, nsim = %d; share of p < 0.05:\n\n", reps, nsim))
cat("| sets | rotation p.value | rotation p.mixed | fry | fry mixed | rotation p.competitive | camera (0.01) | camera (NA) |\n")
cat("|---|---|---|---|---|---|---|---|\n")
for (k in rownames(share)) cat(sprintf("| %s | %s |\n", k, paste(sprintf("%.3f", share[k, ]), collapse = " | ")))

# time: 2,000 sets of 50 (the modules and random ones) on one data set
set.seed(7)
x <- make_data()
big <- c(sets, stats::setNames(lapply(seq_len(1940L), function(k) sample(m, size)),
                               sprintf("extra%d", seq_len(1940L))))
time <- function(expr) unname(system.time(expr)[["elapsed"]])
t_rot999 <- time(resample_sets(x, big, design, nsim = 999, progress = FALSE))
t_rot <- time(resample_sets(x, big, design, nsim = nsim, progress = FALSE))
t_mroast <- time(mroast(x, big, design, nrot = 999))
t_fry <- time(fry(x, big, design))
cat(sprintf("\n%d sets of %d in %d features, 12 samples, seconds:\n\n", length(big), size, m))
cat("| resample_sets(nsim = 999) | resample_sets(nsim = ", nsim, ") | mroast(nrot = 999) | fry |\n", sep = "")
cat("|---|---|---|---|\n")
cat(sprintf("| %.2f | %.2f | %.2f | %.2f |\n", t_rot999, t_rot, t_mroast, t_fry))
