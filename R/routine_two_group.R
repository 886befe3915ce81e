#' Per-feature Welch t statistic and pooled standard deviation
#'
#' For every row of `x`, the Welch two-sample t statistic of the first group
#' against the second and the pooled standard deviation of the two groups.
#'
#' The groups are the two levels of `factor(group)` (unused levels of a factor
#' are dropped); `t` is the mean of the first level minus the mean of the
#' second, divided by `sqrt(s1^2 / n1 + s2^2 / n2)`, as in
#' `t.test(x1, x2, var.equal = FALSE)`. (The tests of [resample_welch()]
#' report the second level minus the first, as limma does: their `t` is
#' this one's negative.) `sp` is
#' `sqrt((sum((x1 - m1)^2) + sum((x2 - m2)^2)) / (n1 + n2 - 2))`. When the two
#' group means agree within `1e-6` and the standard error is below `1e-6`
#' (constant rows), `t` is 0 rather than `NaN`. The statistics do not
#' depend on the unit of a feature: rows of any magnitude that R can store,
#' from 1e-300 to 1e300, give the `t` of [t.test()].
#'
#' A missing value in a row makes that row's statistics `NA` (or `NaN`); other
#' rows are unaffected.
#'
#' @param x A numeric matrix or data frame, features in rows and samples in
#'   columns; or a `SummarizedExperiment` (one of its assays, see `assay`)
#'   or an `ExpressionSet` (its `exprs()`), whose feature names become the
#'   row names of the result. With such a container, `group` may also be the
#'   name of a column of its `colData()` or `pData()`; or a limma `EList`
#'   (its `E`, with `targets` as the sample annotation; the tests of
#'   `resample_*()` also take its `weights`). A sparse matrix of
#'   the \pkg{Matrix} package (such as a `dgCMatrix`) or a `DelayedArray`
#'   matrix, given directly or as an assay, is made dense with
#'   [as.matrix()] first: the computation holds a dense copy of the data
#'   (8 bytes per value).
#' @param group The group of each column of `x`: a factor, character, integer
#'   or logical vector with exactly two distinct values, each on at least two
#'   columns, and no `NA`. A named vector is matched to `colnames(x)` by name.
#' @param assay The assay of a `SummarizedExperiment` `x` to analyse: a name
#'   or position in `assayNames(x)`; `NULL` (the default) takes the first,
#'   and says so in a message when `x` has several.
#'   Only for a `SummarizedExperiment`.
#' @return A data frame with one row per feature (row names from `x`, made
#'   unique as by [make.unique()]) and
#'   columns `t` and `sp`. Its attribute `"groups"` holds the two group names,
#'   first group first.
#' @seealso [simulate_two_group()] for null distributions.
#' @examples
#' set.seed(1)
#' x <- matrix(rnorm(60), nrow = 10, dimnames = list(paste0("gene", 1:10), NULL))
#' group <- rep(c("case", "control"), each = 3)
#' row_welch(x, group)
#' t.test(x[1, 1:3], x[1, 4:6])$statistic
#' @export
row_welch <- function(x, group, assay = NULL) {
  d <- as_feature_data(x, group, assay, weighted = FALSE)
  x <- d$x
  g <- check_two_groups(d$group, x)
  check_group_sizes(g, "group")
  check_size(length(x), "{.arg x} has")
  u <- unit_scale(x)
  res <- welch_rows(x, u, g)
  # a constant row's means can miss its value in the last bit
  flat <- which(row_range(x) == 0)
  res$sp[flat] <- 0
  res$t[flat] <- 0
  out <- data.frame(t = res$t, sp = res$sp * u)
  rownames(out) <- unique_names(rownames(x))
  attr(out, "groups") <- levels(g)
  out
}

# t and sp of every row through the native routine, from the 1-based
# positions of the two groups' values in x, feature by feature.
# (rep.int() and a recycled seq_len() allocate a third of what outer() does.)
welch_native <- function(x, g) {
  rows <- nrow(x)
  cols1 <- which(as.integer(g) == 1L)
  cols2 <- which(as.integer(g) == 2L)
  idx1 <- rep.int((cols1 - 1L) * rows, rep.int(rows, length(cols1))) + seq_len(rows)
  idx2 <- rep.int((cols2 - 1L) * rows, rep.int(rows, length(cols2))) + seq_len(rows)
  native_ct_stats_idx(x, idx1, idx2, rows, length(cols1), length(cols2), rep(1, rows), 1L)
}

# welch_native(x / u, g), the same bits, read from x without a rescaled copy.
welch_rows <- function(x, u, g) {
  gi <- as.integer(g)
  native_welch_rows(x, u, which(gi == 1L), which(gi == 2L))
}

#' Simulate the two-group null distribution from a residual pool
#'
#' Each replicate builds two synthetic groups of `n1` and `n2` samples. Every
#' value of feature `j` is a residual drawn at random from `pool` times
#' `scale[j]`; from the two groups the Welch t statistic and the pooled
#' standard deviation of every feature are computed as in [row_welch()].
#'
#' With `method = "replace"` every value is drawn independently, with
#' replacement, by the chosen `sampler`. With `method = "block"` all
#' `n * length(scale)` values of one group in one replicate are drawn without
#' replacement when the pool has that many values (with replacement
#' otherwise), so no residual occurs twice within a group; these draws always
#' use [sample.int()]'s generator path, and each such block costs
#' `length(pool)` draws because it is the head of a full random permutation of
#' the pool.
#'
#' The draws continue R's random stream in a fixed order (replicate by
#' replicate, group 1 before group 2, sample by sample, feature by feature),
#' so `set.seed()` reproduces the result exactly, and running the replicates
#' in several successive calls gives the same numbers as one call.
#'
#' @param pool Numeric vector of residuals to draw from.
#' @param scale Numeric vector, one scale per feature; its names become the
#'   row names of the result.
#' @param n1,n2 Sizes of the two synthetic groups (at least 1 each).
#' @param nsim Number of replicates.
#' @param method `"replace"` or `"block"`, see Details.
#' @param statistic `"both"` for `t` and `sp`, or `"sp"` for the pooled
#'   standard deviation only (faster).
#' @param sampler How indices are drawn for `method = "replace"`:
#'   `"sample.int"` (the default) draws exactly what [sample.int()] would;
#'   `"lattice"` is faster but needs the Mersenne-Twister or L'Ecuyer-CMRG
#'   generator. See [sample_index()].
#' @return A list with elements `t` (absent when `statistic = "sp"`) and `sp`,
#'   each a matrix with one row per feature and one column per replicate.
#' @examples
#' set.seed(42)
#' sim <- simulate_two_group(rnorm(500), scale = c(a = 1, b = 2), n1 = 3, n2 = 3,
#'                           nsim = 5)
#' sim$t
#' @export
simulate_two_group <- function(pool, scale, n1, n2, nsim,
                               method = c("replace", "block"),
                               statistic = c("both", "sp"),
                               sampler = "sample.int") {
  pool <- check_pool(pool)
  scale <- check_scale(scale)
  n1 <- check_count(n1, "n1", min = 1)
  n2 <- check_count(n2, "n2", min = 1)
  nsim <- check_count(nsim, "nsim")
  method <- check_choice(method, c("replace", "block"), "method")
  statistic <- check_choice(statistic, c("both", "sp"), "statistic")
  sampler <- check_sampler(sampler)
  if (method == "block" && sampler != "sample.int") {
    abort("{.code method = \"block\"} draws through {.fn sample.int}; use {.code sampler = \"sample.int\"}.",
          class = "argument")
  }
  rows <- length(scale)
  want_t <- statistic == "both"
  flags <- sampler_flags(sampler)
  shape <- function(v) matrix(v, nrow = rows, ncol = nsim, dimnames = list(names(scale), NULL))

  if (method == "block") {
    res <- native_ct_block_sim(pool, rows, n1, n2, as.double(scale), nsim, as.integer(want_t))
    if (!want_t) return(list(sp = shape(res)))
    return(list(t = shape(res$t), sp = shape(res$sp)))
  }
  if (!want_t) {
    res <- native_ct_sim_blocks(pool, rows, n1, n2, as.double(scale), nsim,
                 flags[["use_lattice"]], flags[["cmrg_grid"]])
    return(list(sp = shape(res)))
  }
  # One data set per call; each call continues R's stream where the last
  # one stopped, so the draws are those of a single long run.
  t <- sp <- numeric(rows * nsim)
  for (b in seq_len(nsim)) {
    res <- native_ct_sim_final(pool, rows, n1, n2, as.double(scale),
                 flags[["use_lattice"]], flags[["cmrg_grid"]])
    at <- (b - 1L) * rows + seq_len(rows)
    t[at] <- res$t
    sp[at] <- res$sp
  }
  list(t = shape(t), sp = shape(sp))
}
