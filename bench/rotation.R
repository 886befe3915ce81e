# The rotation null's native tally beside multtest::mt.maxT(B = 1000):
# 1,000 rotations of 20,000 features, with the per-feature tally and the
# joint outputs (maxT counts, maxima, BH's discoveries) or the tally and
# maxima alone; on the coordinates of a 20,000 x 12 two-group design
# (d = 11: the tested coordinate and 10 residual ones) and of d = 10; and
# mt.maxT's Welch t with 1,000 label permutations on the same 20,000 x 12.
#
# Usage (from the top of the tree, quillbrook and multtest installed in LIB):
#   R_LIBS=LIB Rscript bench/rotation.R [reps]

suppressPackageStartupMessages({
  library(quillbrook)
  library(multtest)
})

args <- commandArgs(TRUE)
reps <- if (length(args)) as.integer(args[[1]]) else 3L
qb <- asNamespace("quillbrook")
nt_tally <- getNativeSymbolInfo("nt_tally", PACKAGE = "quillbrook")

rows <- 20000L
n <- 12L
nsim <- 1000L
set.seed(1)
x <- matrix(rnorm(rows * n), rows)
g <- rep(0:1, each = 6)

# the design's coordinates: the group's, then an orthonormal residual basis
coordinates <- function(x, X) {
  qx <- qr(X)
  cf <- x %*% qr.Q(qx, complete = TRUE)
  p <- ncol(X)
  t(cbind(cf[, p] * sign(qr.R(qx)[p, p]), cf[, (p + 1):ncol(cf)]))
}

rotation_run <- function(z, joint) {
  d <- rep(nrow(z), ncol(z))
  s2 <- qb$rotation_statistics(z, d, 1L, 1, 0)$s2
  sv <- limma::squeezeVar(s2, nrow(z) - 1)
  st <- qb$rotation_statistics(z, d, 1L, sv$var.prior, sv$df.prior)
  e <- st$extremeness
  ord <- if (joint) order(e, decreasing = TRUE) else integer()
  thr <- if (joint) qb$rotation_thresholds(ncol(z), sv$df.prior + nrow(z) - 1) else double()
  nd <- qb$rotation_null(z, d, 1L, sv$var.prior, sv$df.prior, ord, thr)
  nd$draw$top <- 1000L
  obs <- sort(e)
  set.seed(2)
  system.time(.Call(nt_tally, nd$model, nd$draw, obs, nsim, 0L, 0L, 0L))[["elapsed"]]
}

z11 <- coordinates(x, cbind(1, g))
withr::with_seed(3, z10 <- matrix(rnorm(10 * rows), 10))
times <- list(
  "rotation d = 11, tally + maxT + maxima + BH" = function() rotation_run(z11, TRUE),
  "rotation d = 11, tally + maxima" = function() rotation_run(z11, FALSE),
  "rotation d = 10, tally + maxT + maxima + BH" = function() rotation_run(z10, TRUE),
  "rotation d = 10, tally + maxima" = function() rotation_run(z10, FALSE),
  "multtest::mt.maxT(B = 1000), 20,000 x 12" = function() {
    set.seed(2)
    # its progress lines to a file: capture.output() would add to its time
    sink(nullfile())
    on.exit(sink())
    system.time(mt.maxT(x, g, test = "t", B = nsim))[["elapsed"]]
  })
res <- vapply(times, function(f) median(replicate(reps, f())), 0)
cat(sprintf("%-46s %6.3f s\n", names(res), res), sep = "")
cat(sprintf("d = 11 with joint outputs / mt.maxT: %.2f (median of %d)\n",
            res[[1]] / res[[5]], reps))
