#' Gene-set tests on the rotation null
#'
#' Tests every gene set (pathway, GO term, co-expression module) of a
#' collection at once on the rotation null of [resample_lm()]'s model (see
#' [quillbrook_joint]): self-contained, directional and mixed, as limma's
#' `roast()` and `fry()`, and competitive, the set against all features,
#' with the correlation within the set that of the data themselves rather
#' than a fixed constant as in `camera()`.
#'
#' @details
#' Each feature's moderated t for the tested contrast is that of
#' [resample_lm()]. In each of `nsim` replicates one random rotation of the
#' residual space, shared by every feature, gives every feature a rotated
#' t, and every set's statistics are made from its members' rotated t's in
#' one pass: the mean t (`mean.t`, fry's `"mean"` statistic), the mean of
#' t^2, and the mean t less the mean t over all features. Their p-values
#' count the replicates at least as extreme as observed; a set beyond the
#' floor `1 / (1 + nsim)` (fewer than 10 such replicates) takes its p-value
#' from a tail fit pooled over sets (each set's null on one scale by its
#' own null moments), so strongly shifted sets are ranked rather than tied
#' at the floor. The same seed gives the same result (`set.seed()`); the
#' rotations are drawn in this session (`parallel = TRUE` is refused).
#'
#' @inheritParams resample_lm
#' @param sets The gene sets: a named list of feature names (row names of
#'   `x`) or row numbers; a data frame of two columns, the set and the
#'   feature; or a `GeneSetCollection` of \pkg{GSEABase}. Members that are
#'   not features of `x` are dropped and counted.
#' @param min_size,max_size The smallest and largest sets tested, in
#'   features of `x`; the others are left out and named in the record.
#' @param nsim The number of rotations; `NULL` (the default) 1999.
#' @param parallel Only `FALSE`.
#' @return A data frame of class `quillbrook_sets`, one row per set tested
#'   (in the order given): `size`, its features with a test; `direction`,
#'   `"up"` or `"down"`, the sign of `mean.t`; `mean.t`, the mean of its
#'   members' moderated t's; `p.value`, self-contained and two-sided (as
#'   fry's `PValue`); `p.mixed`, self-contained for a mean t^2 (as fry's
#'   `PValue.Mixed`: members changed in either direction); `p.competitive`,
#'   two-sided, for the set's mean t against all features' (`camera()`'s
#'   question): the difference against its spread under the rotations
#'   (the correlation within the set), widened by as much as the observed
#'   t's spread across features exceeds a null t's, since under that null
#'   the members are as other features are, effects included
#'   (conservative for sets whose members share an effect); `p.adjusted`, Benjamini-Hochberg's of `p.value`. Its
#'   attribute `"resample"` records the run: `nsim`, how the sets were given
#'   (`sets$from`), the members dropped (`sets$dropped`, not in `x`;
#'   `sets$untested`, without a test), the sets left out
#'   (`sets$excluded`), each statistic's tail fit (`tail`), every feature's
#'   t (`statistic`) and each set's members, for [plot()][plot.quillbrook_sets].
#' @seealso [plot.quillbrook_sets()], [resample_lm()], [quillbrook_joint].
#' @examples
#' set.seed(1)
#' x <- matrix(rnorm(500 * 8), 500, dimnames = list(sprintf("g%d", 1:500), NULL))
#' grp <- factor(rep(c("A", "B"), each = 4))
#' x[1:20, grp == "B"] <- x[1:20, grp == "B"] + 1
#' sets <- list(shifted = sprintf("g%d", 1:30), other = sprintf("g%d", 101:140))
#' res <- resample_sets(x, sets, ~ grp, nsim = 499)
#' res
#' @export
# resample_lm()'s arguments, less those a set test does not take, and the
# sets': more than eight, as the entries' are.
resample_sets <- function(x, sets, design, coef = NULL, contrast = NULL, data = NULL,
                          var_group = NULL, weights = NULL, block = NULL, correlation = NULL,
                          counts = FALSE, nsim = NULL, parallel = FALSE, progress = NULL,
                          min_size = 1, max_size = Inf, assay = NULL, trend = "auto",
                          normalize = TRUE) {
  set_test(check_sets_call(entry_args(environment()), environment(), match.call()))
}
