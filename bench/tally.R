# nt_tally's classical null against the plain way: one ct_sim_final
# .Call per replicate, every null t kept in R, then findInterval() and
# tabulate(). Also the tally's own share: the same call with one observed
# value instead of 20,000.
#
# Usage (from the top of the tree, quillbrook installed in LIB):
#   R_LIBS=LIB Rscript bench/tally.R [reps]

suppressPackageStartupMessages(library(quillbrook))

args <- commandArgs(TRUE)
reps <- if (length(args)) as.integer(args[[1]]) else 3L

nat <- function(name) getNativeSymbolInfo(name, PACKAGE = "quillbrook")
ct_sim_final <- nat("ct_sim_final")
nt_tally <- nat("nt_tally")

rows <- 20000L
n1 <- 6L
n2 <- 6L
nsim <- 200L
set.seed(1)
x <- matrix(rnorm(rows * (n1 + n2)), rows) * exp(rnorm(rows, sd = 0.5))
x[, 1:3] <- x[, 1:3] + rnorm(rows, sd = 0.3)
sd_row <- apply(x, 1, sd)
pool <- as.vector(sweep(x, 1, sd_row, `/`))
scale <- sd_row
obs <- sort(abs(row_welch(x, rep(1:2, c(n1, n2)))$t))

old_way <- function(lattice) {
  t <- vapply(seq_len(nsim), function(b) {
    .Call(ct_sim_final, pool, rows, n1, n2, scale, lattice, 0L)$t
  }, numeric(rows))
  y <- abs(t)
  y <- y[!is.nan(y)]
  list(counts = tabulate(findInterval(y, obs) + 1L, length(obs) + 1L), m = length(y))
}

new_way <- function(lattice, o = obs) {
  .Call(nt_tally, list(statistic = 2L, labels = rep(0:1, c(n1, n2)), k = 2L),
        list(null = "classes", pool = pool, offsets = c(0, length(pool), 0, length(pool)),
             rows = rows, scale = c(scale, scale)), o, nsim, 0L, lattice, 0L)
}

# Same draws, same tally.
set.seed(2)
a <- old_way(0L)
set.seed(2)
b <- new_way(0L)
stopifnot(identical(as.double(a$counts), b$counts), a$m == b$m)

exprs <- list(
  "ct_sim_final x200 + findInterval, sample.int" = quote(old_way(0L)),
  "nt_tally, sample.int" = quote(new_way(0L)),
  "nt_tally, sample.int, 1 obs" = quote(new_way(0L, 1)),
  "ct_sim_final x200 + findInterval, lattice" = quote(old_way(1L)),
  "nt_tally, lattice" = quote(new_way(1L)),
  "nt_tally, lattice, 1 obs" = quote(new_way(1L, 1)),
  "findInterval + tabulate of 4e6 values" = quote(tabulate(findInterval(yy, obs) + 1L, length(obs) + 1L)))
set.seed(3)
yy <- abs(rt(nsim * rows, 10))
times <- matrix(NA_real_, reps, length(exprs), dimnames = list(NULL, names(exprs)))
for (r in seq_len(reps)) {
  for (i in seq_along(exprs)) {
    set.seed(r)
    times[r, i] <- system.time(eval(exprs[[i]]))[["user.self"]]
  }
}
med <- apply(times, 2, median)
cat(sprintf("%d x %d (%d vs %d), nsim = %d, %d obs, %d reps (median CPU seconds)\n",
            rows, n1 + n2, n1, n2, nsim, length(obs), reps))
for (nm in names(med)) cat(sprintf("  %-48s %7.3f s\n", nm, med[[nm]]))
cat(sprintf("tally share (20,000 obs vs 1), sample.int: %.3f s; lattice: %.3f s\n",
            med[[2]] - med[[3]], med[[5]] - med[[6]]))
cat(sprintf("new / old: sample.int %.2f, lattice %.2f\n",
            med[[2]] / med[[1]], med[[5]] / med[[4]]))
