#' Moderated linear-model tests for every feature, with a resampled null
#'
#' Fits the linear model `design` to every feature (row) of `x` and tests a
#' contrast of its coefficients with a moderated t, or several at once with
#' a moderated F, whose p-value comes from a null simulated by resampling
#' the data's own standardised residuals. Batches, subjects, covariates,
#' several factors and contrasts between chosen groups all fit this one
#' test; [resample_welch()] and [resample_oneway()] are its two- and
#' several-group designs.
#'
#' @details
#' Each feature is fitted by least squares with a variance ratio per
#' variance group, common to all features; its variance is moderated by a
#' prior fitted to all features, as limma's `eBayes()`; and the null refits
#' every feature to resampled residuals, so it holds whatever the batches',
#' subjects' or covariates' effects are. With one variance group the
#' estimates, `t.moderated` and `F.moderated` are limma's for the same
#' design. The model assumes that the design fits every feature and that
#' the variance ratios are the same for all features.
#'
#' Which option when: a factor whose groups differ in spread is best left
#' to the inferred `var_group`; `var_group = FALSE` assumes equal variances
#' (limma's model). Repeated measures or technical replicates of subjects
#' need `block` (tested as independent samples they give too many small
#' p-values); fit the subjects as a term of `design` instead when every
#' subject is in every tested group. Samples of unequal quality take
#' `weights`; counts take `counts = TRUE`. Samples, design rows and every
#' per-sample argument are matched to `colnames(x)` by name when both carry
#' names (unnamed ones, or the default names `"1"`, `"2"`, ..., are taken
#' in column order; other mismatches are an error). Each stage, and what
#' it assumes: [quillbrook_method].
#'
#' @param x A numeric matrix or data frame (features in rows, samples in
#'   columns), a `SummarizedExperiment`, an `ExpressionSet`, or a limma
#'   `EList` (see [row_welch()] for how each is read).
#' @param design A one-sided formula such as `~ batch + group`, its
#'   variables taken from `data` and otherwise from where the formula was
#'   written (as [model.matrix()] finds them), or a numeric model matrix
#'   with one row per column of `x`. It must be of full rank, leave at least
#'   one residual degree of freedom and have distinct column names; its
#'   columns may be in any unit.
#' @param coef The tested coefficient(s): names or positions of columns of
#'   the model matrix; by default the last (in a design without an
#'   intercept, such as `~ 0 + grp`, that is one group's mean tested
#'   against 0, and a message says so). Several give an F test.
#' @param contrast Instead of `coef`: text as limma's `makeContrasts()`
#'   takes it, such as `"B - A"` or `"(B + C)/2 - A"`, in the names of the
#'   design's columns or of a factor's levels (`B` for `grpB`); a character
#'   vector for several (an F test; names name them); a vector of one
#'   weight per coefficient; or a coefficients x contrasts matrix such as
#'   `makeContrasts()` gives. Several contrasts may depend on one another
#'   (all pairwise comparisons): the F tests their span and
#'   [contrast_tests()] each alone.
#' @param data The sample annotation for a formula `design`: a data frame
#'   with one row per column of `x`. By default the sample data
#'   (`colData()`, `pData()`) of a container `x`.
#' @param var_group The variance groups. `NULL` (the default) infers them
#'   from the tested contrasts: the levels of the tested factor; otherwise
#'   the samples marked by tested 0/1 indicator columns and the rest, or the
#'   two values of one tested two-valued column; else one group. An
#'   inferred group without residual degrees of freedom makes all samples
#'   one group, with a message. `FALSE` gives one group; the name of a
#'   column of `data`, or a factor, character, integer or logical vector,
#'   gives the groups as they are (each needs residual degrees of freedom).
#'   `print()` says which groups were used and why.
#' @param block The block (such as the subject) of each sample, for samples
#'   correlated within blocks: the name of a column of `data`, or a factor,
#'   character or integer vector with one entry per column of `x`. At least
#'   one block must have two samples, and the design must not fit the blocks
#'   already. Blocks that span inferred variance groups make one variance
#'   group (with a message); given `var_group`s that blocks span are an
#'   error. `NULL` (the default): independent samples.
#' @param correlation With `block`: the correlation within blocks, fixed,
#'   between `-1 / (k - 1)` and 1 for blocks of up to `k` samples; `NULL`
#'   (the default) estimates it from all features, as limma's
#'   `duplicateCorrelation()`, and `print()` and the record give it.
#' @param weights Precision weights: a numeric vector of one finite weight
#'   of at least 0 per column of `x`, or a features x samples matrix of
#'   weights by observation (as [limma::voom()] gives); only their ratios
#'   matter, and 0 makes a value missing. The fit is then limma's
#'   `lmFit(weights =)`; with weights by observation `F.moderated` is each
#'   feature's exact weighted F. `NULL` (the default): equal weights.
#' @param threshold A number of at least 0: with more than 0, a test of
#'   |effect| > `threshold` (in the effects' units, such as log2 fold
#'   changes) for one contrast and for each of several, the resampled form
#'   of limma's `treat()`. `t.moderated` stays the statistic of effect = 0,
#'   and an F is not changed (see [contrast_tests()] for each contrast's).
#'   `0` (the default): no threshold.
#' @param null `"residual"` (the default: each feature's residuals drawn
#'   with replacement from pools, for its own p-value) or `"rotation"`: one
#'   random rotation of the residual space per replicate for all features
#'   at once (Langsrud 2005, as limma's `roast()` for one set), which keeps
#'   the features' dependence and adds `p.fwer` and the null data's
#'   discoveries; see [quillbrook_joint]. `"permutation"`: the same with
#'   the residuals of the untested terms permuted within their strata
#'   (Freedman and Lane 1983) instead of rotated, for samples that are
#'   exchangeable but whose errors may not be normal (complete data, no
#'   weights or blocks, one variance group, the untested terms factors,
#'   at least 100 distinct permutations).
#' @inheritParams resample_welch
#' @return A data frame of class `quillbrook_test` with one row per feature
#'   of `x`. One contrast: columns `estimate`, `t`, `t.moderated` (with
#'   `moderate = TRUE`), `conf.low`, `conf.high`, `p.value` and
#'   `p.adjusted`. Several: one estimate column per contrast, `F`,
#'   `F.moderated`, `p.value` and `p.adjusted`. Its attribute `"resample"`
#'   records the `design`, the `coefficients` and `contrasts`, the
#'   variance groups (`var_groups`, and why: `var_groups_from`), the
#'   `prior` (`df`, `var`, `ratio`, `trend_test`), `df_residual`, the
#'   `block` correlation, why a feature has no p-value (`reason`), how
#'   many features were tested on the values present (`n_partial`), and the
#'   run as in [resample_welch()]; with several contrasts also each one's t
#'   test, read by [contrast_tests()], [contrast_table()] and
#'   [decide_tests()]. With `null = "rotation"` also `p.fwer`, as in
#'   [resample_welch()].
#' @seealso [quillbrook_method] for the method and its references,
#'   `vignette("quillbrook")` for batches, contrasts and F tests worked
#'   through; [resample_welch()] and [resample_oneway()] for groups alone;
#'   [contrast_tests()], [decide_tests()], [top_table()].
#' @examples
#' set.seed(1)
#' samples <- data.frame(batch = rep(c("b1", "b2"), each = 6),
#'                       group = rep(c("control", "treated"), times = 6))
#' x <- matrix(rnorm(500 * 12), nrow = 500)
#' x[, samples$batch == "b2"] <- x[, samples$batch == "b2"] + 2   # a batch effect
#' x[1:20, samples$group == "treated"] <- x[1:20, samples$group == "treated"] + 2
#' res <- resample_lm(x, ~ batch + group, data = samples, nsim = 200)
#' res
#'
#' # technical replicates nested in subjects: correlated within a subject
#' reps <- data.frame(subject = rep(sprintf("s%d", 1:6), each = 2),
#'                    group = rep(c("control", "treated"), each = 6))
#' y <- matrix(rnorm(500 * 12), nrow = 500) +
#'   matrix(rnorm(500 * 6), nrow = 500)[, rep(1:6, each = 2)]
#' resample_lm(y, ~ group, data = reps, block = "subject", nsim = 200)
#'
#' # several coefficients at once: an F test
#' fit <- resample_lm(x, ~ batch + group, coef = 2:3, data = samples, nsim = 200)
#' head(fit)
#'
#' # as with limma: a factor in the workspace, contrasts written as text
#' grp <- factor(rep(c("A", "B", "C"), 4))
#' resample_lm(x, ~ 0 + grp, contrast = "(B + C)/2 - A", nsim = 200)
#' @export
resample_lm <- function(x, design, coef = NULL, contrast = NULL, data = NULL, var_group = NULL,
                        nsim = NULL, sampler = "auto", chunk_size = NULL, progress = NULL,
                        parallel = FALSE, moderate = TRUE, level = 0.95, assay = NULL,
                        trend = "auto", block = NULL, correlation = NULL, weights = NULL,
                        counts = FALSE, tail = "fit", threshold = 0, normalize = TRUE,
                        null = c("residual", "rotation", "permutation")) {
  # One argument per option the user sets; entry_args() reads them all.
  run_checked(check_lm_call(entry_args(environment()), environment(), match.call()))
}
