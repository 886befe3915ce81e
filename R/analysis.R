#' Welch t tests for every feature, with a resampled null distribution
#'
#' For every feature (row) of `x`, the Welch t statistic of the first group
#' against the second, the pooled standard deviation, the difference of the
#' group means, and a p-value from a null distribution simulated by
#' resampling the data's own standardised residuals, with its
#' Benjamini-Hochberg adjustment.
#'
#' @section The null distribution:
#' A feature is *analysed* when all its values are finite. Its residuals are
#' its values minus the mean of their group; a residual of group `g` (with
#' `n_g` samples) is divided by `sp * sqrt((n_g - 1) / n_g)`, where `sp` is the
#' feature's pooled standard deviation. Under the model of a common variance
#' within the feature, a residual has variance `sigma^2 (n_g - 1) / n_g`, so
#' the standardised residuals have unit variance and no longer carry their
#' feature's scale. The standardised residuals of all analysed features with
#' `sp > 0` form the residual *pool*; each such feature's *scale* is its `sp`.
#'
#' A replicate is a synthetic data set with the shape of the pooled features
#' (their number of rows, `n1` and `n2` columns) whose value of feature `j` is
#' a residual drawn from the pool times the scale of feature `j`; the Welch t
#' of every row of it is one null statistic. With `null = "residual"` every
#' value is drawn independently with replacement. With `null = "block"` each
#' group's block of a replicate (all its samples and features) is drawn
#' without replacement, so no residual occurs twice within a group of a
#' replicate; these draws always go through [sample.int()]'s generator path.
#'
#' The simulated groups of a feature share one scale, so the null is that of
#' two groups with the same mean and the same variance; the Welch statistic
#' is used because it is the one users report, and it is less sensitive than
#' Student's t to unequal variances in the data.
#'
#' The Welch t statistic does not depend on the feature's scale, so the null
#' statistics of all features and replicates form one pooled null
#' distribution of `M` values (`M` = `nsim` times the number of pooled
#' features, less any `NaN`). The p-value of a feature with observed
#' statistic `t` is two-sided:
#' `(1 + #{null |t*| >= |t|}) / (1 + M)`. Counting the observed statistic as
#' one of the draws keeps the p-value above 0 and, when the observed and the
#' null statistics are exchangeable, valid (`P(p <= a) <= a` under the null)
#' for any `nsim`. Pooling makes the
#' smallest attainable p-value `1 / (1 + M)`, small enough for multiple
#' testing over thousands of features with a modest `nsim`. `p.adjusted` is
#' [p.adjust()] with `method = "BH"` over the features that have a p-value.
#'
#' @section Missing values and degenerate features:
#' A feature with any `NA`, `NaN` or infinite value gets `NA` for every
#' statistic and p-value, contributes nothing to the residual pool or the
#' null, and is not counted by the Benjamini-Hochberg adjustment; the other
#' features are analysed as if it were absent. A feature that is constant
#' within both groups (`sp = 0`) cannot be standardised: it is left out of
#' the pool and the null, but keeps its statistics and gets a p-value from
#' the pooled null (`t = 0` and p-value 1 when it is constant, `t = +-Inf`
#' and the smallest p-value when its two groups differ). As in [row_welch()],
#' `t` is 0 when the two group means agree within `1e-6` and the standard
#' error is below `1e-6`, so features on a very small absolute scale should
#' be rescaled first.
#'
#' @section Reproducibility and long runs:
#' Results depend only on the data, the arguments and the state of R's random
#' number generator: `set.seed(s)` before the call reproduces them exactly.
#' The replicates are run in successive chunks of `chunk_size` replicates;
#' every chunk continues R's random stream where the previous one stopped, so
#' the result does not depend on `chunk_size`. Between chunks a progress bar
#' is updated (shown by \pkg{cli} once a run has taken about two seconds;
#' `progress = FALSE` or `options(quillbrook.progress = FALSE)` turns it off)
#' and an interrupt (Ctrl-C, Esc) stops the run.
#'
#' @section Parallel runs:
#' With `parallel = TRUE` the chunks become *blocks* run through
#' [future.apply::future_lapply()] on the current [future::plan()]: in this
#' session under `plan(sequential)`, on local workers under
#' `plan(multisession)`, on other machines under `plan(cluster)` or a
#' scheduler backend. Block `b` runs on its own L'Ecuyer-CMRG stream, whose
#' seed is derived from one uniform drawn from R's current stream, so
#' `set.seed(s)` before the call reproduces the result, and the result is
#' the same for every plan, number of workers and `future.chunk.size`. It
#' depends on `chunk_size` (the block size), which is fixed by the call:
#' the default depends only on the data and `nsim`. It differs from the
#' result with `parallel = FALSE` from the same seed, which draws every
#' replicate from R's single stream. The streams keep the normal and sample
#' kinds of `RNGkind()`; the `"lattice"` sampler reads the L'Ecuyer-CMRG
#' lattice and is available whatever the session's generator. There is no
#' progress bar. The attribute `"resample"` then has an element `blocks`:
#' the block size, the sizes of the blocks, their seeds, `RNGkind()` as it
#' is within a block, and each block's number of null statistics.
#' Requires the \pkg{future.apply} package.
#'
#' @section Samplers:
#' `sampler = "sample.int"` (the default) draws every index exactly as
#' [sample.int()] does, through R's `R_unif_index()`, so it works with every
#' generator and sample kind. `sampler = "lattice"` costs about a fifth per
#' draw, but only works when `RNGkind()` is Mersenne-Twister or
#' L'Ecuyer-CMRG, whose outputs lie on the lattice it reads back; see
#' [sample_index()]. The two samplers draw different indices from the same
#' seed. The block null always draws through [sample.int()]'s path and
#' accepts only `sampler = "sample.int"`.
#'
#' @param x A numeric matrix or data frame, features in rows and samples in
#'   columns.
#' @param group The group of each column of `x`: a factor, character, integer
#'   or logical vector with exactly two distinct values, each on at least two
#'   columns. The statistic compares the first level of `factor(group)` with
#'   the second.
#' @param nsim Number of replicate data sets (at least 1). Each yields one
#'   null statistic per pooled feature.
#' @param null `"residual"` (draws with replacement) or `"block"` (draws
#'   without replacement within each group of a replicate); see the null
#'   distribution section.
#' @param sampler `"sample.int"` or `"lattice"`; see the samplers section.
#' @param chunk_size Replicates per chunk; `NULL` chooses about two million
#'   draws per chunk. It changes only how often the progress bar is updated
#'   and an interrupt is possible, never the result, except with
#'   `parallel = TRUE`, where it is the block size.
#' @param progress Show a progress bar for long runs.
#' @param parallel `TRUE` runs the replicates in seeded blocks through the
#'   future framework; see the parallel runs section. A list of arguments
#'   of [future.apply::future_lapply()] (`future.scheduling`,
#'   `future.chunk.size`) does so too and passes them on; they change how
#'   blocks are grouped into futures, never the result. `FALSE` (the
#'   default) runs the replicates in this session on R's current stream.
#' @return A data frame of class `quillbrook_test` with one row per feature
#'   of `x`, in the order of `x` (row names from `x`, made unique as
#'   [as.data.frame()] does), and columns `t`, `sp`,
#'   `diff` (mean of the first group minus mean of the second), `p.value`
#'   and `p.adjusted`. Its attribute `"resample"` records the groups and
#'   their sizes, the null, sampler, `nsim`, `chunk_size`, the number of
#'   pooled features, the pool size, `M`, the first null statistics (at most
#'   100,000, for [plot()][plot.quillbrook_test]), `RNGkind()` and
#'   `.Random.seed` as they were before the run. See
#'   [print()][print.quillbrook_test], [summary()][summary.quillbrook_test]
#'   and [plot()][plot.quillbrook_test].
#' @seealso [resample_oneway()] for several classes; [row_welch()] and
#'   [simulate_two_group()] for the statistics and simulations alone.
#' @examples
#' set.seed(1)
#' x <- matrix(rnorm(200 * 6), nrow = 200,
#'             dimnames = list(paste0("gene", 1:200), NULL))
#' x[1:5, 1:3] <- x[1:5, 1:3] + 4          # five features with an effect
#' group <- rep(c("treated", "control"), each = 3)
#' res <- resample_welch(x, group, nsim = 50)
#' res
#' head(res[order(res$p.value), ])
#'
#' # the same seed gives the same result
#' set.seed(1)
#' x2 <- matrix(rnorm(200 * 6), nrow = 200,
#'              dimnames = list(paste0("gene", 1:200), NULL))
#' x2[1:5, 1:3] <- x2[1:5, 1:3] + 4
#' identical(resample_welch(x2, group, nsim = 50)$p.value, res$p.value)
#' @importFrom stats p.adjust
#' @export
resample_welch <- function(x, group, nsim = 1000, null = c("residual", "block"),
                           sampler = "sample.int", chunk_size = NULL,
                           progress = getOption("quillbrook.progress", TRUE),
                           parallel = FALSE) {
  x <- as_feature_matrix(x)
  g <- check_two_groups(group, ncol(x))
  sizes <- check_group_sizes(g, "group")
  check_features(x)
  run <- check_run(nsim, null, c("residual", "block"), sampler, progress, parallel)
  nsim <- run$nsim
  null <- run$null
  parallel <- run$parallel
  sampler <- run$sampler
  progress <- run$progress

  obs <- row_welch(unname(x), g)
  fit <- residual_fit(x, g, obs$sp)
  diff <- fit$means[, 1L] - fit$means[, 2L]
  stat <- ifelse(fit$ok, obs$t, NA_real_)
  sp <- ifelse(fit$ok, obs$sp, NA_real_)
  diff[!fit$ok] <- NA_real_

  rows <- sum(fit$pooled)
  n1 <- sizes[[1L]]
  n2 <- sizes[[2L]]
  draws <- if (null == "block") 2 * length(fit$pool) else rows * (n1 + n2)
  chunk_size <- check_chunk_size(chunk_size, draws, nsim)
  simulate <- welch_simulator(null, fit$pool, rows, n1, n2, as.double(fit$scale),
                              sampler_flags(sampler, block_kind(parallel)))

  info <- list(test = "welch", statistic = "t", groups = levels(g), sizes = sizes,
               null = null, sampler = sampler, nsim = nsim, chunk_size = chunk_size,
               features = nrow(x), analysed = sum(fit$ok), pooled = rows,
               pool_size = length(fit$pool), rng_kind = RNGkind(), seed = current_seed())
  tally <- run_chunks(nsim, chunk_size, tally_chunk(simulate, stat, abs), progress,
                      "Simulating the Welch t null", parallel)
  p <- tally_p_values(tally, stat, abs)
  out <- data.frame(t = stat, sp = sp, diff = diff, p.value = p,
                    p.adjusted = stats::p.adjust(p, method = "BH"))
  finish_result(out, info, tally, rownames(x))
}

#' One-way analysis of variance for every feature, with a resampled null
#'
#' For every feature (row) of `x`, the one-way analysis-of-variance F
#' statistic of the classes in `group`, the root mean square error, and a
#' p-value from a null distribution simulated by resampling the data's own
#' standardised residuals, with its Benjamini-Hochberg adjustment.
#'
#' @section The null distribution:
#' A feature is *analysed* when all its values are finite. Its residuals are
#' its values minus the mean of their class; a residual of class `g` (with
#' `n_g` samples) is divided by `rmse * sqrt((n_g - 1) / n_g)`, where `rmse` is
#' the feature's root mean square error (pooled within-class standard
#' deviation), which gives the standardised residuals unit variance under a
#' common within-feature variance. The standardised residuals of all analysed
#' features with `rmse > 0` form the residual *pool*; each such feature's
#' *scale* is its `rmse`.
#'
#' With `null = "residual"`, a replicate is a synthetic data set with the
#' shape of the pooled features whose every value is a residual drawn with
#' replacement from the pool times its feature's scale, labelled with the
#' classes of `group`; its per-feature F statistics are null statistics.
#'
#' With `null = "permutation"`, the standardised residuals themselves (pooled
#' features in rows, samples in columns) are permuted within each class:
#' each replicate puts all values of a class's columns, across rows and
#' columns, in a random order, multiplies each by the scale of the row it
#' lands in, and computes the F statistics. Values never leave their class,
#' so the null keeps each class's own residual distribution (a class whose
#' residuals are more spread out or skewed keeps that shape), while the
#' class effects, which were removed with the class means, are absent.
#' Permuting raw values instead would be no null at all: within one feature a
#' within-class permutation leaves F unchanged, and across features it would
#' mix features of different means and scales. The permutation draws always
#' go through [sample.int()]'s generator path.
#'
#' F does not depend on the feature's scale, so the null statistics of all
#' pooled features and replicates form one pooled null of `M` values. The
#' p-value of a feature with observed statistic `F` is
#' `(1 + #{null F* >= F}) / (1 + M)` (large F is extreme); see
#' [resample_welch()] for why. `p.adjusted` is [p.adjust()] with
#' `method = "BH"`.
#'
#' @section Missing values and degenerate features:
#' A feature with any `NA`, `NaN` or infinite value gets `NA` for every
#' statistic and p-value and contributes nothing to the pool or the null. A
#' feature with `rmse = 0` is left out of the pool and the null; when it is
#' constant its F is `NaN` and its p-value `NA`, when its class means differ
#' its F is `Inf` and it gets the smallest p-value.
#'
#' The sections on reproducibility, long runs, parallel runs and samplers of
#' [resample_welch()] apply here too; `"lattice"` is available for the
#' residual null only.
#'
#' @inheritParams resample_welch
#' @param group The class of each column of `x`: a factor, character, integer
#'   or logical vector with at least two distinct values, each on at least
#'   two columns.
#' @param null `"residual"` (draws with replacement) or `"permutation"`
#'   (within classes); see the null distribution section.
#' @return A data frame of class `quillbrook_test` with one row per feature
#'   of `x` and columns `F`, `rmse`, `p.value` and `p.adjusted`, and the
#'   attribute `"resample"` as described in [resample_welch()].
#' @seealso [resample_welch()] for two groups; [row_oneway()],
#'   [simulate_oneway()] and [permute_oneway()] for the statistics and
#'   simulations alone.
#' @examples
#' set.seed(2)
#' x <- matrix(rnorm(300 * 9), nrow = 300)
#' group <- rep(c("a", "b", "c"), each = 3)
#' x[1:5, group == "c"] <- x[1:5, group == "c"] + 4
#' res <- resample_oneway(x, group, nsim = 30)
#' summary(res)
#' res_perm <- resample_oneway(x, group, nsim = 30, null = "permutation")
#' head(res_perm[order(res_perm$p.value), ], 3)
#' @export
resample_oneway <- function(x, group, nsim = 1000, null = c("residual", "permutation"),
                            sampler = "sample.int", chunk_size = NULL,
                            progress = getOption("quillbrook.progress", TRUE),
                            parallel = FALSE) {
  x <- as_feature_matrix(x)
  g <- check_classes(group, ncol(x))
  sizes <- check_group_sizes(g, "class")
  check_features(x)
  run <- check_run(nsim, null, c("residual", "permutation"), sampler, progress, parallel)
  nsim <- run$nsim
  null <- run$null
  parallel <- run$parallel
  sampler <- run$sampler
  progress <- run$progress

  obs <- row_oneway(unname(x), g)
  fit <- residual_fit(x, g, obs$rmse)
  stat <- ifelse(fit$ok, obs$F, NA_real_)
  rmse <- ifelse(fit$ok, obs$rmse, NA_real_)

  rows <- sum(fit$pooled)
  ncols <- ncol(x)
  if (null == "permutation" && max(sizes) * as.double(rows) > .Machine$integer.max) {
    abort("A class of {.arg x} holds more than 2^31 - 1 values; split {.arg x} into blocks of rows.")
  }
  chunk_size <- check_chunk_size(chunk_size, rows * ncols, nsim)
  simulate <- oneway_simulator(null, fit$pool, rows, g, as.double(fit$scale),
                               sampler_flags(sampler, block_kind(parallel)))

  info <- list(test = "oneway", statistic = "F", groups = levels(g), sizes = sizes,
               null = null, sampler = sampler, nsim = nsim, chunk_size = chunk_size,
               features = nrow(x), analysed = sum(fit$ok), pooled = rows,
               pool_size = length(fit$pool), rng_kind = RNGkind(), seed = current_seed())
  tally <- run_chunks(nsim, chunk_size, tally_chunk(simulate, stat, identity), progress,
                      "Simulating the F null", parallel)
  p <- tally_p_values(tally, stat, identity)
  out <- data.frame(F = stat, rmse = rmse, p.value = p,
                    p.adjusted = stats::p.adjust(p, method = "BH"))
  finish_result(out, info, tally, rownames(x))
}

# ---- the simulation engine shared by both tests ----

# Runs nsim replicates in successive chunks and combines their tallies in
# chunk order. `fun(n)` runs the next n replicates (continuing R's random
# stream) and returns their tally; the combined tally is therefore the same
# for every chunking. This loop is the one place where replicates are
# scheduled; with `parallel` the chunks are seeded blocks run by future
# (R/parallel.R).
run_chunks <- function(nsim, chunk_size, fun, progress = TRUE, label = NULL,
                       parallel = FALSE) {
  sizes <- chunk_sizes(nsim, chunk_size)
  if (!isFALSE(parallel)) return(run_blocks(sizes, fun, parallel))
  if (progress) {
    bar <- cli::cli_progress_bar(label, total = nsim, clear = TRUE)
  }
  acc <- NULL
  for (n in sizes) {
    acc <- combine_tallies(acc, fun(n))
    if (progress) cli::cli_progress_update(inc = n, id = bar)
  }
  if (progress) cli::cli_progress_done(id = bar)
  acc
}

chunk_sizes <- function(nsim, chunk_size) {
  full <- nsim %/% chunk_size
  rest <- nsim - full * chunk_size
  c(rep.int(chunk_size, full), if (rest > 0L) rest)
}

# Functions of n that run the next n replicates through the native routines
# and return their null statistics, replicate after replicate. They close
# over their arguments only, so they are cheap to ship elsewhere; the
# arguments are forced, as a promise would carry the caller's frame along.
welch_simulator <- function(null, pool, rows, n1, n2, scale, flags) {
  invisible(list(pool, rows, n1, n2, scale, flags))
  if (null == "block") {
    return(function(n) .Call(ct_block_sim, pool, rows, n1, n2, scale, n, 1L)$t)
  }
  function(n) {
    out <- numeric(rows * n)
    for (b in seq_len(n)) {
      out[(b - 1L) * rows + seq_len(rows)] <-
        .Call(ct_sim_final, pool, rows, n1, n2, scale,
              flags[["use_lattice"]], flags[["cmrg_grid"]])$t
    }
    out
  }
}

oneway_simulator <- function(null, pool, rows, g, scale, flags) {
  invisible(list(pool, rows, g, scale, flags))
  sizes <- tabulate(as.integer(g), nlevels(g))
  if (null == "permutation") {
    z <- matrix(pool, nrow = rows)[, order(as.integer(g)), drop = FALSE]
    return(function(n) .Call(cf_sim_perm, z, sizes, scale, n)$F)
  }
  labels <- as.integer(g) - 1L
  ncols <- length(labels)
  k <- nlevels(g)
  function(n) {
    out <- numeric(rows * n)
    for (b in seq_len(n)) {
      out[(b - 1L) * rows + seq_len(rows)] <-
        .Call(cf_sim_draw, pool, rows, ncols, scale, labels, k,
              flags[["use_lattice"]], flags[["cmrg_grid"]])$F
    }
    out
  }
}

# Null statistics kept for plots: the first ones, in draw order.
keep_null <- 1e5

# A function of n that simulates n replicates and tallies their null
# statistics against the observed ones: for each observed statistic (in
# increasing order of extremeness) how many null statistics are at least as
# extreme, the number of null statistics, and the first few for plots.
tally_chunk <- function(simulate, stat, extremeness) {
  obs <- sort(extremeness(stat[!is.na(stat)]))
  force(simulate)
  function(n) {
    null <- simulate(n)
    null <- null[!is.na(null)]
    above <- findInterval(extremeness(null), obs)
    counts <- tabulate(above, nbins = length(obs))
    list(at_least = rev(cumsum(rev(as.double(counts)))), m = as.double(length(null)),
         keep = null[seq_len(min(length(null), keep_null))])
  }
}

combine_tallies <- function(a, b) {
  if (is.null(a)) return(b)
  keep <- c(a$keep, b$keep)
  list(at_least = a$at_least + b$at_least, m = a$m + b$m,
       keep = keep[seq_len(min(length(keep), keep_null))])
}

# p-values in feature order from a tally: (1 + count) / (1 + M).
tally_p_values <- function(tally, stat, extremeness) {
  p <- rep(NA_real_, length(stat))
  has <- which(!is.na(stat))
  rank <- match(extremeness(stat[has]), sort(extremeness(stat[has])))
  p[has] <- (1 + tally$at_least[rank]) / (1 + tally$m)
  p
}

finish_result <- function(out, info, tally, names) {
  # Feature names are often duplicated (gene symbols); make them unique as
  # as.data.frame() does rather than fail after the simulation.
  if (!is.null(names)) .rowNamesDF(out, make.names = TRUE) <- names
  info$n_null <- tally$m
  info$blocks <- tally$blocks
  info$null_sample <- tally$keep
  attr(out, "resample") <- info
  class(out) <- c("quillbrook_test", "data.frame")
  out
}

# Group means, the features that can be analysed and pooled, and the pool
# of standardised residuals (pooled features in rows, samples in columns).
residual_fit <- function(x, g, spread) {
  gi <- as.integer(g)
  sizes <- tabulate(gi, nlevels(g))
  ok <- rowSums(!is.finite(x)) == 0L
  means <- vapply(seq_len(nlevels(g)),
                  function(l) rowMeans(x[, gi == l, drop = FALSE]), numeric(nrow(x)))
  means <- matrix(means, nrow = nrow(x))
  pooled <- ok & is.finite(spread) & spread > 0
  if (!any(pooled)) {
    abort(c("No feature of {.arg x} can be used to simulate the null.",
            x = "Every feature has missing or infinite values or no variation within its groups."),
          call = parent.frame())
  }
  xp <- x[pooled, , drop = FALSE]
  corr <- sqrt((sizes - 1) / sizes)
  res <- (xp - means[pooled, gi, drop = FALSE]) /
    outer(spread[pooled], corr[gi])
  list(ok = ok, pooled = pooled, means = means, pool = as.double(res),
       scale = spread[pooled])
}

current_seed <- function() get0(".Random.seed", envir = globalenv(), inherits = FALSE)

check_group_sizes <- function(g, noun, call = parent.frame()) {
  sizes <- tabulate(as.integer(g), nlevels(g))
  small <- sizes < 2L
  if (any(small)) {
    abort("Each {noun} in {.arg group} needs at least two samples to estimate its residuals.",
          x = "{.val {levels(g)[small]}} {?has/have} only one.", call = call)
  }
  sizes
}

# The settings of a run, checked in the order of the arguments. The second
# null of `nulls` (block, permutation) draws through sample.int() only.
check_run <- function(nsim, null, nulls, sampler, progress, parallel, call = parent.frame()) {
  nsim <- check_count(nsim, "nsim", min = 1, call = call)
  null <- check_choice(null, nulls, "null", call = call)
  parallel <- check_parallel(parallel, call = call)
  sampler <- check_sampler(sampler, block_kind(parallel), call = call)
  if (null == nulls[[2L]] && sampler != "sample.int") {
    abort("The {.val {null}} null draws through {.fn sample.int}; use {.code sampler = \"sample.int\"}.",
          call = call)
  }
  list(nsim = nsim, null = null, parallel = parallel, sampler = sampler,
       progress = check_flag(progress, "progress", call = call))
}

check_features <- function(x, call = parent.frame()) {
  if (nrow(x) == 0L) abort("{.arg x} must have at least one feature (row).", call = call)
  if (length(x) > .Machine$integer.max) {
    abort("{.arg x} has more than 2^31 - 1 values; split it into blocks of rows.", call = call)
  }
}

check_flag <- function(x, arg, call = parent.frame()) {
  if (!is.logical(x) || length(x) != 1L || is.na(x)) {
    abort("{.arg {arg}} must be {.code TRUE} or {.code FALSE}.", call = call)
  }
  x
}

# About two million draws per chunk: a fraction of a second, so the progress
# bar moves and an interrupt is honoured promptly.
check_chunk_size <- function(chunk_size, draws_per_replicate, nsim, call = parent.frame()) {
  if (is.null(chunk_size)) {
    return(as.integer(max(1, min(nsim, floor(2^21 / max(1, draws_per_replicate))))))
  }
  check_count(chunk_size, "chunk_size", min = 1, call = call)
}
