#' Moderated linear-model tests for every feature, with a resampled null
#'
#' For every feature (row) of `x`, the linear model `design` is fitted to its
#' values, and a contrast of its coefficients (or several at once) is tested
#' with a moderated t (or F) statistic whose p-value comes from a null
#' distribution simulated by resampling the data's own standardised
#' residuals. Batches, subjects, covariates, several factors and contrasts
#' between chosen groups all fit this one test; [resample_welch()] and
#' [resample_oneway()] are the two- and several-group designs of it.
#'
#' @details
#' Each feature is fitted by (weighted) least squares with a variance ratio
#' per variance group, common to all features; its residual variance is
#' moderated by a prior fitted to all features, as limma's `eBayes()`
#' does, optionally following the features' intensity (`trend`); and the
#' null refits every feature to errors drawn from the pools of its
#' standardised residuals, with its variance drawn from the prior, so the
#' null holds whatever the batches', subjects' or covariates' effects are.
#' With one variance group the estimates, `t.moderated` and `F.moderated`
#' are limma's for the same design. A feature with missing values is
#' fitted on the samples it has, when the tested contrasts are estimable
#' there. How all of it works, once for all the tests: [quillbrook_method].
#'
#' @section Correlated samples:
#' Technical replicates of a subject, or repeated measures, are not
#' independent: tested as if they were (`~ group` on replicates nested in
#' subjects), the null features' p-values fall far below 0.05 too often.
#' With `block` (the subject of each sample) the errors of a feature are
#' correlated within a block: `y_j` has covariance `sigma_j^2 V`, where
#' `V` has 1 on the diagonal, `rho` between two samples of one block and 0
#' between blocks. The model assumes one correlation `rho` common to all
#' features and all blocks, and samples exchangeable within a block (any
#' two of a block's samples equally correlated); the block effects are
#' random, not coefficients of `design`. It is fitted by generalised least
#' squares as limma's `lmFit(block =, correlation =)` fits it: values and
#' design are whitened by the inverse Cholesky factor of `V` (for a
#' feature with missing values, of `V` on its samples present), and the
#' whitened fit, its prior, its pools and its null are those described
#' above. With one variance group the estimates, `t.moderated` and
#' `F.moderated` are limma's at the same correlation.
#'
#' Without `correlation`, `rho` is estimated from all features as limma's
#' `duplicateCorrelation()` does: each feature's REML estimate on its
#' finite values (features with too few values beyond the design's
#' coefficients, or in too few blocks, are left out; each estimate is held
#' within `[1 / (1 - k) + 0.01, 0.99]` for blocks of at most `k` samples),
#' averaged on the `atanh` scale with trimming 0.15. `print()` gives the
#' correlation and how many features it came from; the record holds them
#' (`block`). The estimate assumes equal variances across groups, as
#' limma's does.
#'
#' Variance groups and blocks go together when every block lies within
#' one variance group (subjects nested in the tested groups): the
#' whitening then leaves the groups' ratios as they are. Where blocks span
#' inferred variance groups (subjects measured in both groups), all
#' samples share one variance group, with a message; variance groups given
#' in `var_group` that blocks span are an error.
#'
#' @section Precision weights:
#' Samples measured with unequal precision (arrays of unequal quality, as
#' limma's `arrayWeights()` estimates them) can be given `weights`: the
#' errors of sample `i` then have variance `sigma_j^2 / w_i` (times the
#' variance group's ratio), and the model is fitted by weighted least
#' squares as limma's `lmFit(weights =)` fits it, which is the ordinary
#' fit after values and design rows are multiplied by `sqrt(w_i)`. The
#' moderation works on the weighted residual variances and the null
#' resamples the weighted (whitened) residuals, as above; with one
#' variance group the estimates, `t.moderated` and `F.moderated` are
#' limma's with the same weights. Only the weights' ratios matter. A
#' weight of 0 makes the sample's values missing. With `block` too, the
#' blocks' correlation is estimated on the weighted values and the
#' whitening is that of `D^-1/2 V D^-1/2` (`D` the weights), as limma
#' combines them.
#'
#' Weights by observation (a features x samples matrix whose rows differ,
#' as `voom()` gives for counts) fit each feature by its own weighted
#' projection: feature `j`'s errors have variances `sigma_j^2 / w_ij`.
#' The moderation is as above, and the null draws the pools' whitened
#' residuals for each feature and refits them by that feature's own
#' projection, so every feature's null statistic is one of its own design
#' and weights. Estimates and `t.moderated` are limma's; `F.moderated`
#' is each feature's exact F of its weighted fit, where limma's F uses one
#' correlation of the coefficients for all features. A feature on which
#' the weighted design loses a column (all its weight in one batch, say)
#' is fitted alone and tested against the others' null. With `block`,
#' feature `j` is whitened by `V^-1/2 D_j^1/2` (its own weights `D_j`), and
#' the correlation is estimated from each feature's weighted values, as
#' limma's `duplicateCorrelation()` with weights does (`voom()` then
#' blocks, the limma-voom recipe for repeated measures).
#'
#' @param x A numeric matrix or data frame (features in rows, samples in
#'   columns), a `SummarizedExperiment` or an `ExpressionSet`.
#' @param design A one-sided formula such as `~ batch + group`, its
#'   variables taken from `data` and otherwise from where the formula was
#'   written (as [model.matrix()] finds them), or a numeric model matrix with one row per column of `x` (rows
#'   named by the samples are matched to `colnames(x)`). It must be of full
#'   rank, leave at least one residual degree of freedom and have distinct
#'   column names. Its columns may be in any unit: the fit scales them
#'   first, so a covariate in molar or in counts of molecules gives the
#'   same statistics.
#' @param coef The tested coefficient(s): names or positions of columns of
#'   the model matrix; by default the last (in a design without an
#'   intercept, such as `~ 0 + grp`, that is one group's mean, tested
#'   against 0, and a message says so). Several give an F test.
#' @param contrast Instead of `coef`: text as limma's `makeContrasts()`
#'   takes it, such as `"B - A"` or `"(B + C)/2 - A"`, in the names of the
#'   design's columns (or, for a factor term, its levels: `B` for `grpB`),
#'   a character vector for several (an F test; names name them); or a
#'   vector with one weight per coefficient (one contrast), or a
#'   coefficients x contrasts matrix such as `makeContrasts()` gives
#'   (several). Named rows are matched to the coefficients.
#'   Several contrasts may depend on one another (all pairwise
#'   comparisons of three groups): each is tested alone (see
#'   [contrast_tests()]), and the F tests their span, on as many numerator
#'   df as it has dimensions.
#' @param data The sample annotation in which a formula `design` is
#'   evaluated: a data frame with one row per column of `x`. By default the
#'   sample data (`colData()`, `pData()`) of a container `x`; without
#'   either, the formula's variables come from where it was written.
#' @param var_group The variance groups: `NULL` (the default) infers them
#'   from the tested contrasts: the levels of the tested factor when every
#'   tested coefficient belongs to one factor of a formula; otherwise, when
#'   the tested columns of the model matrix are 0/1 indicators of groups of
#'   samples (as `model.matrix(~ batch + group)` has them), the samples
#'   each marks and the rest; when the one tested column takes two values
#'   (a group coded `1`, `2`), those two; one group otherwise. An inferred
#'   group without residual degrees of freedom (a level with one sample)
#'   cannot have a variance of its own: then all samples share one group,
#'   with a message. `print()` says which groups were used and why.
#'   `FALSE` gives one group; the name of a column of `data`, or a grouping
#'   of the samples (a factor, character, integer or logical vector), the
#'   groups as given, each of which needs residual degrees of freedom.
#' @param block The block (such as the subject) of each sample, for
#'   samples correlated within blocks (see the correlated samples
#'   section): the name of a column of `data`, or a factor, character or
#'   integer vector with one entry per column of `x` (named ones matched
#'   to `colnames(x)`). At least one block must have two samples, and the
#'   design must not fit the blocks already (a `subject` term). `NULL`
#'   (the default): independent samples.
#' @param correlation With `block`: the correlation within blocks, fixed;
#'   `NULL` (the default) estimates it from all features. It must lie
#'   between `-1 / (k - 1)` and 1 for blocks of up to `k` samples.
#' @param weights Precision weights (see the section on them): a numeric
#'   vector, one finite weight of at least 0 per column of `x` (matched by
#'   name), or a features x samples matrix of weights by observation (its
#'   columns matched by name; a matrix of equal rows is the vector).
#'   `NULL` (the default) weighs the samples equally.
#' @section Samples matched by name:
#' Every input indexed by the samples is matched to `colnames(x)` by name
#' when both carry names: the row names of `data` (and of a matrix
#' `design`), the names of `var_group`, `block`, `weights`, `group` and `pair`. Names that
#' are not the same set of unique names are an error; an input without
#' names (or with the positions `"1"`, `"2"`, ... that `data.frame()` and
#' `model.matrix()` give by default) is taken in the order of the columns.
#' @param threshold A test of |effect| > `threshold` (in the effects'
#'   units, such as log2 fold changes) instead of effect = 0, for one
#'   contrast and for each of several: the resampled form of limma's
#'   `treat()`. A feature's p-value is `P(T >= (|b| - tau) / se) + P(T >=
#'   (|b| + tau) / se)` for its estimate `b`, its standard error `se` and
#'   `tau = threshold`, as `treat()` has it, with the tail probabilities of
#'   the moderated t's resampled null `T` (halved two-sided ones: the null
#'   of a t is symmetric) in place of the t distribution's. `t.moderated`
#'   stays the statistic of effect = 0; an F of several contrasts is not
#'   changed (see [contrast_tests()] for each one's). `0` (the default): no
#'   threshold.
#' @inheritParams resample_welch
#' @return A data frame of class `quillbrook_test` with one row per feature
#'   of `x`. One contrast: columns `estimate`, `t`, `t.moderated` (with
#'   `moderate = TRUE`), `conf.low`, `conf.high`, `p.value` and
#'   `p.adjusted`. Several: one estimate column per contrast (named by the
#'   coefficients or the columns of `contrast`), `F`, `F.moderated`,
#'   `p.value` and `p.adjusted`. Its attribute `"resample"` records the
#'   design, the contrasts, the variance groups, the prior (`df`, `var`,
#'   `ratio`), the residual degrees of freedom, why a feature has no
#'   p-value (`reason`), how many features were tested on the values
#'   present (`n_partial`), and the run as described in [resample_welch()].
#'   With several contrasts it holds each one's t test as well, read by
#'   [contrast_tests()], [contrast_table()] and [decide_tests()].
#' @references Smyth, G. K. (2004). Linear models and empirical Bayes
#'   methods for assessing differential expression in microarray
#'   experiments. *Statistical Applications in Genetics and Molecular
#'   Biology* 3(1), Article 3.
#' @seealso [quillbrook_method] for how the test works; [resample_welch()]
#'   and [resample_oneway()] for groups alone.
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
                        counts = FALSE, tail = "fit", threshold = 0, normalize = TRUE) {
  run_checked(check_lm_call(entry_args(environment()), environment(), match.call()))
}
