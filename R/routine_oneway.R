#' Per-feature one-way analysis of variance
#'
#' For every row of `x`, the one-way analysis-of-variance F statistic of the
#' classes given by `group` and the root mean square error (the pooled
#' within-class standard deviation).
#'
#' With `k` classes and `n` samples, `F = (SSB / (k - 1)) / (SSW / (n - k))`
#' and `rmse = sqrt(SSW / (n - k))`, as in
#' `oneway.test(..., var.equal = TRUE)` and the residual standard error of
#' `lm(x[j, ] ~ group)`. Unused levels of a factor are dropped.
#' A missing value in a row makes that row's statistics `NA`; other rows are
#' unaffected.
#'
#' @inheritParams row_welch
#' @param group The class of each column of `x`: a factor, character, integer
#'   or logical vector with at least two distinct values and no `NA`.
#' @return A data frame with one row per feature (row names from `x`,
#'   duplicates made unique by [make.unique()]) and columns `F` and `rmse`. Its
#'   attribute `"classes"` holds the class names.
#' @seealso [simulate_oneway()] and [permute_oneway()] for null
#'   distributions.
#' @examples
#' set.seed(1)
#' x <- matrix(rnorm(90), nrow = 10)
#' group <- rep(c("a", "b", "c"), each = 3)
#' row_oneway(x, group)
#' oneway.test(x[1, ] ~ group, var.equal = TRUE)$statistic
#' @export
row_oneway <- function(x, group, assay = NULL) {
  d <- as_feature_data(x, group, assay, weighted = FALSE)
  x <- d$x
  g <- check_classes(d$group, x)
  u <- unit_scale(x)
  res <- native_cf_stats(x / u, as.integer(g) - 1L, nlevels(g))
  # a constant row's means can miss its value in the last bit
  flat <- which(row_range(x) == 0)
  res$F[flat] <- NaN
  res$rmse[flat] <- 0
  out <- data.frame(F = res$F, rmse = res$rmse * u)
  rownames(out) <- unique_names(rownames(x))
  attr(out, "classes") <- levels(g)
  out
}

#' Simulate the one-way null distribution from a residual pool
#'
#' Each replicate is a synthetic data set with one column per entry of
#' `group` and one row per entry of `scale`: every value of feature `j` is a
#' residual drawn at random, with replacement, from `pool` times `scale[j]`.
#' Its per-feature F and rmse are computed as in [row_oneway()].
#'
#' Draws continue R's random stream replicate by replicate, sample by sample,
#' feature by feature, so `set.seed()` reproduces the result exactly.
#'
#' @inheritParams simulate_two_group
#' @param group The class of each synthetic sample (a factor, character,
#'   integer or logical vector, at least two classes).
#' @param sampler How the indices into `pool` are drawn: `"sample.int"` (the
#'   default) draws exactly what [sample.int()] would; `"lattice"` is faster
#'   but needs the Mersenne-Twister or L'Ecuyer-CMRG generator. See
#'   [sample_index()].
#' @return A list with elements `F` and `rmse`, each a matrix with one row per
#'   feature and one column per replicate.
#' @examples
#' set.seed(3)
#' sim <- simulate_oneway(rnorm(200), scale = c(g1 = 1, g2 = 3),
#'                        group = rep(1:3, each = 4), nsim = 4)
#' sim$F
#' @export
simulate_oneway <- function(pool, scale, group, nsim, sampler = "sample.int") {
  pool <- check_pool(pool)
  scale <- check_scale(scale)
  g <- check_classes(group, NULL)
  nsim <- check_count(nsim, "nsim")
  sampler <- check_sampler(sampler)
  flags <- sampler_flags(sampler)
  rows <- length(scale)
  labels <- as.integer(g) - 1L
  f <- rmse <- numeric(rows * nsim)
  for (b in seq_len(nsim)) {
    res <- native_cf_sim_draw(pool, rows, length(labels), as.double(scale), labels,
                 nlevels(g), flags[["use_lattice"]], flags[["cmrg_grid"]])
    at <- (b - 1L) * rows + seq_len(rows)
    f[at] <- res$F
    rmse[at] <- res$rmse
  }
  dn <- list(names(scale), NULL)
  list(F = matrix(f, rows, nsim, dimnames = dn), rmse = matrix(rmse, rows, nsim, dimnames = dn))
}

#' Simulate the one-way null distribution by permutation within classes
#'
#' Each replicate shuffles, within every class, all the values of that
#' class's columns (across its rows and columns together), multiplies each
#' value by the scale of the row it lands in, and computes the per-feature F
#' and rmse as in [row_oneway()]. Values never move between classes.
#'
#' The columns of `x` are first put in class order (a stable ordering by
#' `group`, classes in the order of `levels(factor(group))`); the permutation
#' is drawn on that ordered matrix, so reordering the columns of `x` within
#' a class changes the draws. Draws use R's `R_unif_index()` (as
#' [sample.int()] does) and continue R's random stream, so `set.seed()`
#' reproduces the result exactly.
#'
#' Because values move between the rows of a class, pass values on a common
#' scale (for example each feature's residuals divided by its rmse) and each
#' feature's rmse as `scale`: every permuted value then takes the scale of the
#' row it lands in.
#'
#' @inheritParams row_oneway
#' @param x A numeric matrix or data frame, features in rows and samples in
#'   columns.
#' @param nsim Number of replicates.
#' @param scale A scale per row of `x` (recycled from a single value).
#' @return A list with elements `F` and `rmse`, each a matrix with one row per
#'   feature and one column per replicate.
#' @examples
#' set.seed(5)
#' x <- matrix(rnorm(40), nrow = 4)
#' permute_oneway(x, rep(c("a", "b"), 5), nsim = 3)$F
#' @export
permute_oneway <- function(x, group, nsim, scale = 1) {
  x <- as_feature_matrix(x)
  g <- check_classes(group, x)
  nsim <- check_count(nsim, "nsim")
  if (any(!is.finite(x))) {
    abort("{.arg x} must not contain missing or infinite values: the permutation would carry them into other features.",
          class = "data")
  }
  scale <- check_scale(scale)
  rows <- nrow(x)
  if (length(scale) == 1L) scale <- rep(scale, rows)
  if (length(scale) != rows) {
    abort("{.arg scale} must have one entry per row of {.arg x}, or a single one.",
          x = "It has {length(scale)}; {.arg x} has {rows} row{?s}.", class = "argument")
  }
  sizes <- tabulate(as.integer(g), nlevels(g))
  check_size(max(sizes) * as.double(rows), "A class of {.arg x} holds")
  z <- x[, order(as.integer(g)), drop = FALSE]
  storage.mode(z) <- "double"
  res <- native_cf_sim_perm(z, sizes, as.double(scale), nsim)
  dn <- list(rownames(x), NULL)
  list(F = matrix(res$F, rows, nsim, dimnames = dn),
       rmse = matrix(res$rmse, rows, nsim, dimnames = dn))
}
