# Runs one small call of every native routine (and of every exported
# function) with gctorture(TRUE): R collects garbage at every allocation, so
# an R object that the C++ code holds without protection is freed and
# reused at once, and the result, or R itself, goes wrong. Each result is
# compared with the same call made without torture; error paths must still
# give their ordinary errors.
# Usage: R_LIBS=<lib with quillbrook> Rscript --vanilla tools/gctorture.R
suppressPackageStartupMessages(library(quillbrook))
# No byte-code compiler at work under torture: it would compile the calls
# below on their second use and take minutes there.
invisible(compiler::enableJIT(0))
# The routines' registered symbols, fetched before any torture.
ns <- asNamespace("quillbrook")
for (r in c("ct_stats_idx", "ct_sim_blocks", "ct_sim_final", "ct_sample_idx",
            "ct_block_sim", "cf_stats", "cf_sim_draw", "cf_sim_perm", "nt_tally", "nt_statistic_code",
            "nt_row_unit", "nt_ratio_sums", "nt_ratio_prep", "nt_median", "nt_welch_rows", "nt_fingerprint")) {
  assign(r, get(r, envir = ns))
}

set.seed(11)
rows <- 4L
x <- matrix(rnorm(rows * 6L), rows)
pool <- rnorm(25)
scale <- runif(rows) + 0.5
idx1 <- sample.int(25L, rows * 3L, replace = TRUE)
idx2 <- sample.int(25L, rows * 2L, replace = TRUE)
g <- c(0L, 0L, 1L, 1L, 2L, 2L)

calls <- list(
  ct_stats_idx = function() .Call(ct_stats_idx, pool, idx1, idx2, rows, 3L, 2L, scale, 1L),
  ct_stats_idx_sp = function() .Call(ct_stats_idx, pool, as.double(idx1), idx2, rows, 3L, 2L, scale, 0L),
  ct_sim_blocks = function() .Call(ct_sim_blocks, pool, rows, 3L, 2L, scale, 3L, 1L, 0L),
  ct_sim_blocks_int = function() .Call(ct_sim_blocks, pool, rows, 3L, 2L, scale, 3L, 0L, 0L),
  ct_sim_final = function() .Call(ct_sim_final, pool, rows, 3L, 2L, scale, 1L, 0L),
  ct_sample_idx = function() .Call(ct_sample_idx, 10, 7, 1L, 0L),
  ct_block_sim = function() .Call(ct_block_sim, pool, rows, 3L, 2L, scale, 3L, 1L),
  ct_block_sim_repl = function() .Call(ct_block_sim, pool[1:3], rows, 3L, 2L, scale, 2L, 0L),
  cf_stats = function() .Call(cf_stats, x, g, 3L),
  cf_sim_draw = function() .Call(cf_sim_draw, pool, rows, 6L, scale, g, 3L, 1L, 0L),
  cf_sim_perm = function() .Call(cf_sim_perm, x, c(2L, 2L, 2L), scale, 3L),
  nt_statistic_code = function() .Call(nt_statistic_code, "anova_f"),
  # the one tally, on each of its kinds of null
  nt_tally_classes = function() .Call(nt_tally, list(statistic = 2L, labels = c(0L, 1L, 0L, 1L), k = 2L),
                                      list(null = "classes", pool = pool, offsets = c(0, 10, 5, 25),
                                           rows = rows, scale = rep(scale, 2), top = 4L),
                                      c(0.5, 1, 2), 3L, 5L, 1L, 0L),
  nt_tally_classes_f = function() .Call(nt_tally, list(statistic = 3L, labels = g, k = 3L),
                                        list(null = "classes", pool = pool, offsets = c(0, 10, 5, 25, 0, 25),
                                             rows = rows, scale = rep(scale, 3), top = 4L),
                                        c(0.5, 1, 2), 3L, 5L, 0L, 0L),
  nt_tally_blocks = function() .Call(nt_tally, list(statistic = 2L, sizes = c(3L, 2L)),
                                     list(null = "blocks", pool = pool, rows = rows, scale = scale, top = 4L),
                                     c(0.5, 1, 2), 3L, 5L, 0L, 0L),
  nt_tally_permutations = function() {
    .Call(nt_tally, list(statistic = 4L, sizes = c(2L, 2L, 2L), df = 3, prior_df = 4, prior_var = scale),
          list(null = "permutations", z = x, scale = scale, top = 4L), c(0.5, 1, 2), 3L, 5L, 0L, 0L)
  },
  nt_row_unit = function() .Call(nt_row_unit, x),
  nt_ratio_sums = function() .Call(nt_ratio_sums, abs(x[, 1:2]) + 0.1, c(2, 3, 2, 3), c(1.2, 0.8),
                                   0.5, 3),
  nt_ratio_prep = function() .Call(nt_ratio_prep, abs(x[, 1:2]) + 0.1, matrix(c(2, 0, 3, 2, 3, 1, 2, 0), 4),
                                   runif(4) + 0.5, c(1.2, 0.8), c(TRUE, TRUE, FALSE, TRUE)),
  nt_median = function() .Call(nt_median, as.vector(x)),
  nt_welch_rows = function() .Call(nt_welch_rows, x, scale, c(1L, 4L, 5L), c(2L, 3L, 6L)),
  nt_fingerprint = function() .Call(nt_fingerprint, replace(x, 3, NA)),
  # the linear model's fit on threads (enough features for two ranges)
  lm_fit_threads = function() {
    y <- matrix(rnorm(600 * 6), 600)
    vg <- factor(rep(1:2, each = 3))
    X <- ns$cell_means(vg)
    fp <- ns$fit_problem(y, ns$unit_scale(y), X, matrix(c(1, -1), ncol = 1L), vg,
                         ns$feature_patterns(y, vg), threads = 2L)
    ns$fit_features(fp, c(1, 1), pool_rows = rep(c(TRUE, FALSE), 300))
  },
  nt_rotation_stats = function() ns$rotation_statistics(matrix(rnorm(24), 4), c(4L, 3L, 4L, 4L, 2L, 4L),
                                                        1L, 1.5, 3),
  rotation = function() resample_lm(x, ~ g, data = data.frame(g = rep(1:2, each = 3)), nsim = 3,
                                    progress = FALSE, null = "rotation"),
  row_welch = function() row_welch(x, rep(1:2, each = 3)),
  row_oneway = function() row_oneway(x, rep(1:3, 2)),
  sample_index = function() sample_index(10, 5),
  simulate_two_group = function() simulate_two_group(pool, scale, 3, 2, 2, method = "block"),
  simulate_oneway = function() simulate_oneway(pool, scale, rep(1:2, 2), 2),
  permute_oneway = function() permute_oneway(x, rep(1:3, 2), 2),
  resample_welch = function() resample_welch(x, rep(1:2, each = 3), nsim = 2, progress = FALSE),
  resample_oneway = function() resample_oneway(x, rep(1:3, 2), nsim = 2, progress = FALSE),
  resample_paired = function() resample_welch(x, rep(1:2, each = 3), nsim = 2, pair = c(1:3, 3:1),
                                              progress = FALSE),
  # the linear model's native fit and null, on two patterns of samples
  resample_lm = function() resample_lm(replace(x, 2, NA), ~ batch + g,
                                       data = data.frame(batch = rep(1:2, 3), g = rep(1:2, each = 3)),
                                       nsim = 2, progress = FALSE),
  # Error paths: a conversion error, a routine's own check, an R error from
  # inside the call, and an off-lattice failure after the RNG scope.
  err_convert = function() try(.Call(cf_stats, letters, g, 3L), silent = TRUE),
  err_check = function() try(.Call(ct_sim_final, numeric(), rows, 3L, 2L, scale, 1L, 0L), silent = TRUE),
  err_length = function() try(.Call(ct_block_sim, pool, rows, 3L, 2L, scale, -1L, 0L), silent = TRUE),
  err_off_grid = function() {
    old <- RNGkind("Wichmann-Hill")
    on.exit(RNGkind(old[1L]))
    set.seed(3)
    try(.Call(ct_sample_idx, 10, 7, 1L, 0L), silent = TRUE)
  }
)

# The same seed before each call, so simulated results are comparable.
# QB_NO_TORTURE=1 makes the same calls without torture (for valgrind, where
# the torture would take hours).
torture_on <- !nzchar(Sys.getenv("QB_NO_TORTURE"))
run <- function(f, torture = FALSE) {
  set.seed(42)
  if (torture && torture_on) {
    gctorture(TRUE)
    on.exit(gctorture(FALSE))
  }
  f()
}
expected <- lapply(calls, run)
# A result's record holds the time its run started, which the slow run
# under torture does not share with the reference run.
strip <- function(r) {
  if (inherits(r, "try-error")) return(conditionMessage(attr(r, "condition")))
  if (!is.null(attr(r, "resample")$time)) attr(r, "resample")$time <- NULL
  r
}

failed <- character()
for (name in names(calls)) {
  t0 <- Sys.time()
  got <- run(calls[[name]], torture = TRUE)
  secs <- as.numeric(Sys.time() - t0, units = "secs")
  ok <- identical(strip(got), strip(expected[[name]]))
  cat(sprintf("%-20s %s (%.1fs)\n", name, if (ok) "ok" else "DIFFERS", secs))
  if (!ok) failed <- c(failed, name)
}
if (length(failed)) {
  cat("gctorture: results differ under gctorture:", paste(failed, collapse = ", "), "\n")
  quit(status = 1L)
}
cat("gctorture: all", length(calls), "calls agree\n")
