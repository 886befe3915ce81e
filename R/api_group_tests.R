#' Welch t tests for every feature, with a resampled null distribution
#'
#' Compares two groups of samples for every feature (row) of `x`: log-scale
#' expression, intensities or (with `counts = TRUE`) RNA-seq counts, a few
#' samples per group or many. Each feature gets the difference of the group
#' means with its interval, the classical Welch t, a moderated t whose
#' variance borrows strength from all features, and a p-value from a null
#' simulated by resampling the data's own standardised residuals, with its
#' Benjamini-Hochberg adjustment.
#'
#' @details
#' With `moderate = TRUE` (the default) this is [resample_lm()] with the
#' design of the two group means, each group its own variance group (a
#' group noisier throughout is allowed for); with equal variances
#' `t.moderated` is limma's moderated t. It assumes that the two groups'
#' variance ratio is common to all features and that the features'
#' variances are alike enough to share a prior: the choice for a few
#' samples per group. `moderate = FALSE` tests the classical Welch `t`
#' against a null of residuals pooled over features: the better choice with
#' ten or more samples per group, or for features that share no common
#' variance level.
#'
#' `pair` tests within subjects (limma's `~ subject + group`), `block`
#' correlated replicates of subjects, `weights` samples of unequal quality,
#' `counts = TRUE` counts through [limma::voom()], `trend` variances that
#' fall with intensity (as in proteomics; a feature with missing values is
#' fitted on the values it has), `threshold` effects beyond a size. The
#' method, each stage and what it assumes: [quillbrook_method].
#'
#' @inheritParams row_welch
#' @param group The group of each column of `x`: a factor, character,
#'   integer or logical vector with exactly two distinct values, each on at
#'   least two columns (or, for a container `x`, the name of a column of its
#'   sample data). The first level of `factor(group)` is the reference:
#'   `diff`, `t` and `t.moderated` are the second level minus the first, as
#'   limma's `~ group` coefficient, and the record's `contrast` names it
#'   (such as `"AML - ALL"`). Characters sort alphabetically, so give a
#'   factor with the reference first. A named vector is matched to
#'   `colnames(x)`.
#' @param nsim Number of replicate data sets (at least 1), each giving one
#'   null statistic per feature; `NULL` (the default) chooses enough for a
#'   null of 200,000 to a million statistics, as the precision of the
#'   Benjamini-Hochberg decisions needs.
#' @param null `"residual"` (the default: draws with replacement),
#'   `"block"` (without replacement within each group of a replicate; only
#'   with `moderate = FALSE`) or `"rotation"` (one rotation of all
#'   features' residual space per replicate, which keeps their dependence
#'   and adds `p.fwer`; see [quillbrook_joint]).
#' @param sampler How indices are drawn: `"auto"` (the default: `"lattice"`
#'   where the generator allows it, else `"sample.int"`), `"sample.int"`
#'   (exactly as [sample.int()], any generator) or `"lattice"` (faster; see
#'   [sample_index()]). They draw different indices from one seed.
#' @param chunk_size Replicates per chunk, a whole number; `NULL` (the
#'   default) chooses it. It sets only how often the progress bar moves,
#'   never the result, except with `parallel = TRUE`, where it is the stream
#'   size and so part of the result.
#' @param progress `TRUE` or `FALSE` to show a progress bar on long runs;
#'   `NULL` (the default) takes `getOption("quillbrook.progress")`, and
#'   without it shows the bar only when [interactive()].
#' @param parallel `FALSE` (the default) draws the replicates in this
#'   session from R's current stream. `TRUE` draws them in seeded streams
#'   through \pkg{future} on the current [future::plan()], the same result
#'   on every plan (not the single-stream one); see [quillbrook_parallel].
#'   A list with `future.chunk.size` (streams per future) or
#'   `future.scheduling` (futures per worker) does so too, grouping the
#'   streams differently, never changing the result.
#' @param moderate `TRUE` (the default) tests `t.moderated`; `FALSE` the
#'   classical Welch `t`, against residuals pooled over features and scaled
#'   by each feature's pooled SD.
#' @param level Confidence level of `conf.low` and `conf.high`, a single
#'   number between 0 and 1 (default 0.95).
#' @param pair The subject of each column of `x` for paired samples: a
#'   factor, character or integer vector (or, for a container, the name of
#'   a column of its sample data) whose every id is on exactly one column of
#'   each group; named vectors are matched to `colnames(x)`. `t`, `sp`,
#'   `diff` and the interval are then those of `t.test(paired = TRUE)` on
#'   the within-pair differences, and the subjects' levels are fitted, so
#'   they do not enter the null. `NULL` (the default): independent groups.
#' @param trend Whether the prior's variance follows each feature's mean
#'   (limma's `trend = TRUE`), for variances that fall with intensity.
#'   `"auto"` (the default) uses the trend when a test on the data finds
#'   one at p < 0.01 (see [quillbrook_method]) and `print()` reports it;
#'   `TRUE` and `FALSE` force it. Only for the moderated test (`"auto"` is
#'   off without it).
#' @param block,correlation For samples correlated within blocks (technical
#'   replicates of subjects): the block of each column of `x` (a factor,
#'   character or integer vector, or the name of a column of a container's
#'   sample data) and the correlation within blocks, fixed, or `NULL` (the
#'   default) to estimate it from all features. As in [resample_lm()]; only
#'   for the moderated test with the residual null, and not with `pair`.
#' @param weights Precision weights: one per column of `x`, or a features x
#'   samples matrix, as in [resample_lm()]. `t.moderated` is then the
#'   weighted fit's (limma's `lmFit(weights =)`); the classical columns stay
#'   unweighted. Only for the moderated test with the residual null, and
#'   not with `pair`. `NULL` (the default): equal weights.
#' @param counts `TRUE` when `x` holds counts: a count matrix, an edgeR
#'   `DGEList` (its library sizes, normalisation factors and `samples` are
#'   used) or a `SummarizedExperiment` (its assay `"counts"` or the one
#'   `assay` names). The counts go through [limma::voom()] on the test's
#'   design and the log-CPM values are tested with its weights, as
#'   limma-voom does (needs \pkg{limma}). Log values, FPKM or TPM are
#'   refused; counts that [edgeR::filterByExpr()] would mostly drop get a
#'   message (filter first). `FALSE` (the default) takes `x` as log-scale
#'   values, with a message when they look like counts.
#' @param normalize With `counts = TRUE`: `TRUE` (the default) gives a count
#'   matrix or `SummarizedExperiment` TMM factors from
#'   [edgeR::calcNormFactors()] (needs \pkg{edgeR}) while a `DGEList` keeps
#'   its own; `FALSE` uses library sizes alone (a `DGEList`'s factors set to
#'   1).
#' @param tail `"fit"` (the default) gives features past the resampling
#'   floor `1 / (1 + M)` p-values from a fit to the null's upper tail, so
#'   that the top features are ranked rather than tied; `"none"` keeps the
#'   resampled counts.
#' @param threshold A number of at least 0: with more than 0, a test of
#'   |effect| > `threshold` (in the data's units, such as log2 fold
#'   changes) instead of no difference, the resampled form of limma's
#'   `treat()`; moderated test or `pair` only. `0` (the default): no
#'   threshold.
#' @return A data frame of class `quillbrook_test`, one row per feature in
#'   the order of `x` (row names from `x`, made unique), with columns `t`
#'   (Welch t), `sp` (pooled SD), `diff` (second group minus first),
#'   `conf.low`, `conf.high`, `t.moderated` (with `moderate = TRUE`),
#'   `p.value` and `p.adjusted` (Benjamini-Hochberg). Its attribute
#'   `"resample"` records the run: the `groups` and their `sizes`, the
#'   `contrast`, the `statistic`, the `null`, the `prior`, the `sampler`,
#'   `nsim`, the null's size `n_null` (`M`), its first statistics
#'   (`null_sample`, for [plot()][plot.quillbrook_test]), the `tail` fit,
#'   `rng_kind` and `seed` (`RNGkind()` and `.Random.seed` before the
#'   run), `data_class`, `assay` and `fingerprint`, why a feature has no
#'   p-value (`reason`), and `package_version`, `r_version`, `call` and
#'   `time`; with `pair`, `paired` and `pairs`. With `null = "rotation"`
#'   also the column `p.fwer` and the record's `null_discoveries`,
#'   `null_at_threshold`, `dependence` and `fwer` (see [quillbrook_joint]).
#' @seealso [quillbrook_method] for the method and its references,
#'   `vignette("quillbrook")` for a walk-through;
#'   [print()][print.quillbrook_test], [top_table()];
#'   [resample_oneway()] for several classes, [resample_lm()] for any
#'   design; [row_welch()] and [simulate_two_group()] for the building
#'   blocks.
#' @examples
#' set.seed(1)
#' x <- matrix(rnorm(1000 * 6), nrow = 1000,
#'             dimnames = list(paste0("gene", 1:1000), NULL))
#' x[1:20, 1:3] <- x[1:20, 1:3] + 3        # twenty features up in "treated"
#' # "control" is the first level, the reference: diff is treated - control
#' group <- factor(rep(c("treated", "control"), each = 3),
#'                 levels = c("control", "treated"))
#' res <- resample_welch(x, group, nsim = 200)
#' res                                      # the top features, diff about +3
#' summary(res)                             # discoveries at several FDRs
#'
#' # the same seed gives the same result
#' set.seed(1)
#' x2 <- matrix(rnorm(1000 * 6), nrow = 1000,
#'              dimnames = list(paste0("gene", 1:1000), NULL))
#' x2[1:20, 1:3] <- x2[1:20, 1:3] + 3
#' identical(resample_welch(x2, group, nsim = 200)$p.value, res$p.value)
#' @importFrom stats p.adjust
#' @export
resample_welch <- function(x, group, nsim = NULL, null = c("residual", "block", "rotation"),
                           sampler = "auto", chunk_size = NULL, progress = NULL,
                           parallel = FALSE, moderate = TRUE, level = 0.95, pair = NULL,
                           assay = NULL, trend = "auto", block = NULL, correlation = NULL,
                           weights = NULL, counts = FALSE, tail = "fit", threshold = 0,
                           normalize = TRUE) {
  # One argument per option the user sets; entry_args() reads them all.
  run_checked(check_welch_call(entry_args(environment()), environment(), match.call()))
}

#' One-way analysis of variance for every feature, with a resampled null
#'
#' Compares several classes of samples for every feature (row) of `x`: the
#' classical one-way F and root mean square error, a moderated Welch-type F
#' whose variances borrow strength from all features, and a p-value from a
#' null simulated by resampling the data's own standardised residuals, with
#' its Benjamini-Hochberg adjustment.
#'
#' @details
#' With `moderate = TRUE` (the default) and the residual null this is
#' [resample_lm()] with the design of the class means, each class its own
#' variance group, testing that all class means are equal: `F.moderated` is
#' Welch's weighted F with moderated variances, for two classes the square
#' of [resample_welch()]'s `t.moderated`, and a class noisier throughout
#' does not inflate the false positives. `null = "permutation"` permutes
#' the standardised residuals within each class instead, which keeps each
#' class's residual shape but no scale of its own, so `F.moderated` is then
#' limma's moderated F of the pooled variance. `moderate = FALSE` tests the
#' classical `F` of [oneway.test()] with `var.equal = TRUE`. A constant
#' feature has `F = NaN` and p-value 1; one constant within classes whose
#' means differ has `F = Inf`. The method and its assumptions:
#' [quillbrook_method].
#'
#' @inheritParams resample_welch
#' @param group The class of each column of `x`: a factor, character,
#'   integer or logical vector with at least two distinct values, each on at
#'   least two columns (or, for a container `x`, the name of a column of its
#'   sample data). A named vector is matched to `colnames(x)`.
#' @param null `"residual"` (the default: draws with replacement),
#'   `"permutation"` (within classes) or `"rotation"` (see
#'   [quillbrook_joint]).
#' @return A data frame of class `quillbrook_test` with one row per feature
#'   of `x` and columns `F`, `rmse`, `F.moderated` (with `moderate = TRUE`),
#'   `p.value` and `p.adjusted`, and the attribute `"resample"` as in
#'   [resample_welch()].
#' @seealso [quillbrook_method] for the method and its references,
#'   `vignette("quillbrook")`; [resample_welch()] for two groups,
#'   [resample_lm()] for contrasts between chosen classes; [row_oneway()],
#'   [simulate_oneway()] and [permute_oneway()] for the building blocks.
#' @examples
#' set.seed(2)
#' x <- matrix(rnorm(1000 * 9), nrow = 1000)
#' group <- rep(c("a", "b", "c"), each = 3)
#' x[1:20, group == "c"] <- x[1:20, group == "c"] + 3
#' res <- resample_oneway(x, group, nsim = 200)
#' summary(res)
#' res_perm <- resample_oneway(x, group, nsim = 50, null = "permutation")
#' head(res_perm[order(res_perm$p.value), ], 3)
#' @export
resample_oneway <- function(x, group, nsim = NULL, null = c("residual", "permutation", "rotation"),
                            sampler = "auto", chunk_size = NULL, progress = NULL,
                            parallel = FALSE, moderate = TRUE, assay = NULL, trend = "auto",
                            block = NULL, correlation = NULL, weights = NULL, counts = FALSE,
                            tail = "fit", normalize = TRUE) {
  # One argument per option the user sets; entry_args() reads them all.
  run_checked(check_oneway_call(entry_args(environment()), environment(), match.call()))
}
