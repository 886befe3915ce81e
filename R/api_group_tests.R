#' Welch t tests for every feature, with a resampled null distribution
#'
#' For every feature (row) of `x`, the Welch t statistic of the second group
#' against the first (the reference), the pooled standard deviation, the difference of the
#' group means with its interval, a moderated t statistic whose variances
#' borrow strength from all features, and a p-value from a null
#' distribution simulated by resampling the data's own standardised
#' residuals, with its Benjamini-Hochberg adjustment.
#'
#' @details
#' With `moderate = TRUE` (the default) the test is [resample_lm()] with
#' the design of the two group means, testing the second minus the first,
#' with the two groups as variance groups (a group noisier throughout is
#' allowed for); with equal variance ratios `t.moderated` is limma's
#' moderated t. `t.moderated` gets the p-value; column `t` stays the Welch
#' t of [t.test()]. `moderate = FALSE` tests that classical `t` against a
#' null of residuals pooled over features: the better choice with ten or
#' more samples per group, or for features that share no common variance
#' level. The model, the moderation, the null, p-values past the
#' resampling floor, missing values and reproducibility are described once,
#' for all the tests, in [quillbrook_method].
#'
#' @section Confidence intervals:
#' `conf.low` and `conf.high` bound `diff` at confidence `level`: with
#' `moderate = FALSE` the Welch interval of [t.test()]; with `moderate =
#' TRUE` that of the moderated statistic on `d0 + n - 2` degrees of
#' freedom (capped, as limma caps them, at those of all features), which
#' with equal ratios is limma's `topTable(confint = TRUE)`. Both come from
#' t distributions, not from the resampled null.
#'
#' @section Paired samples:
#' With `pair`, every subject has one column in each group (in any order),
#' and the test is [resample_lm()] with the design `~ subject + group`
#' (limma's paired design): the subjects' levels are fitted, so they do not
#' enter the null. `t`, `sp`, `diff` and the interval are those of
#' `t.test(paired = TRUE)` on the within-pair differences (group 2 minus
#' group 1) of the subjects with both values; `t.moderated` is limma's
#' moderated t of the differences. The record holds `paired = TRUE` and
#' the number of `pairs`.
#'
#' @inheritParams row_welch
#' @param group The group of each column of `x`: a factor, character, integer
#'   or logical vector with exactly two distinct values, each on at least two
#'   columns. The first level of `factor(group)` is the reference: `diff`
#'   is the mean of the second level minus that of the first, the
#'   coefficient [resample_lm()] and limma estimate for `~ group`, and `t`
#'   and `t.moderated` have its sign. The contrast is named in the record
#'   (`contrast`, such as `"AML - ALL"`) and in the header of `print()`. A
#'   character vector's levels are in alphabetical order, so give a factor
#'   with the reference first (e.g.
#'   `factor(group, levels = c("control", "treated"))` for treated minus
#'   control). A named vector is matched to `colnames(x)` by name.
#' @param nsim Number of replicate data sets (at least 1), each of which
#'   yields one null statistic per feature in the null; `NULL` chooses it
#'   from the number of features, for a null of about a million statistics
#'   (see [quillbrook_method]).
#' @param null `"residual"` (draws with replacement) or `"block"` (draws
#'   without replacement within each group of a replicate; only with
#'   `moderate = FALSE`); see [quillbrook_method].
#' @param sampler `"auto"`, `"sample.int"` or `"lattice"`; see
#'   [quillbrook_method].
#' @param chunk_size Replicates per chunk; `NULL` chooses about two million
#'   draws per chunk. It changes only how often the progress bar is
#'   updated, never the result, except with
#'   `parallel = TRUE`, where it is the stream size.
#' @param progress Show a progress bar for long runs; `NULL` takes
#'   `getOption("quillbrook.progress")`, and without that option shows it
#'   only when [interactive()].
#' @param parallel `TRUE` runs the replicates in seeded streams through the
#'   future framework; see [quillbrook_parallel]. A list with
#'   `future.chunk.size` (whole streams per future) or `future.scheduling`
#'   (futures per worker), named as in [future.apply::future_lapply()],
#'   does so too; they change how streams are grouped into futures, never
#'   the result. `FALSE` (the
#'   default) runs the replicates in this session on R's current stream.
#' @param moderate `TRUE` (the default) tests the moderated statistic;
#'   `FALSE` the classical one, with a null of residuals pooled over
#'   features and scaled by each feature's pooled SD. See
#'   [quillbrook_method].
#' @param level Confidence level of the intervals `conf.low` and
#'   `conf.high`, a single number between 0 and 1.
#' @param trend Whether the prior's variance is a smooth function of each
#'   feature's mean (limma's `trend = TRUE`), for data whose variances fall
#'   with intensity, as proteomics and count data's do. `"auto"` (the
#'   default) decides from the data: each sample's value, and the product
#'   of two samples' values, is set against the residual variance of the
#'   feature's other samples, and the trend is used when the features'
#'   summed products differ from 0 at p < 0.01 (see [resample_lm()]);
#'   `print()` reports the test. `TRUE` and `FALSE` force
#'   it on or off. Only for the moderated statistics (`"auto"` is off
#'   without moderation).
#' @param threshold A test of |effect| > `threshold` (in the data's units)
#'   instead of no difference, with the moderated test or pairs: the
#'   resampled form of limma's `treat()`, as in [resample_lm()].
#' @param tail `"fit"` (the default) gives features past the resampling
#'   floor p-values from a fit to the null's upper tail; `"none"` keeps the
#'   resampled counts. See [quillbrook_method].
#' @param block,correlation Samples correlated within blocks (technical
#'   replicates of subjects): the block of each column of `x` (a factor,
#'   character or integer vector, or the name of a column of the sample
#'   data of a container `x`) and, optionally, the correlation within
#'   blocks (estimated from all features when `NULL`). The test is then
#'   [resample_lm()]'s with `block`, on the design of the group means; see
#'   its correlated samples section. Only for the moderated test with the
#'   residual null, and not with `pair`.
#' @param counts `TRUE` when `x` holds counts (RNA-seq reads): a count
#'   matrix, an edgeR `DGEList` (its library sizes and normalisation
#'   factors are used, and its `samples` are the sample annotation) or a
#'   `SummarizedExperiment` (its assay `"counts"`, or the one `assay`
#'   names; without either it is an error). The counts then go through
#'   [limma::voom()] on the test's design, and the test analyses its
#'   log-CPM values with its weights by observation, as a limma-voom
#'   analysis does; `print()` says so. Values that look like log values
#'   (not whole numbers, none above 50) or like FPKM or TPM (not whole
#'   numbers, many below 0.5) are refused; estimated counts that are not
#'   whole are taken. When [edgeR::filterByExpr()] would drop most
#'   features, a message says so: a null pooled over mostly empty
#'   features is not theirs. Needs \pkg{limma}. `FALSE` (the default)
#'   takes `x` as log-scale values; whole numbers reaching 1,000 or more,
#'   or an assay named `"counts"`, then get a message suggesting
#'   `counts = TRUE`.
#' @param normalize With `counts = TRUE`: `TRUE` (the default) gives a
#'   count matrix or `SummarizedExperiment` TMM normalisation factors from
#'   [edgeR::calcNormFactors()] (needs \pkg{edgeR}), as
#'   `voom(calcNormFactors(DGEList(x)))` does, while a `DGEList` keeps its
#'   own factors; `FALSE` takes library sizes alone (a `DGEList`'s factors
#'   are then set to 1). `print()` says which.
#' @param weights Precision weights, one per column of `x` or a features x
#'   samples matrix (see [resample_lm()]'s section on them): the moderated statistic is
#'   then the weighted fit's, as limma's `lmFit(weights =)`, while the
#'   classical columns stay those of the unweighted test on the values
#'   present. Only for the moderated test with the residual null, and not
#'   with `pair`.
#' @param pair The subject of each column of `x` for paired samples: a
#'   factor, character or integer vector whose every id is on exactly one
#'   column of each group (a named vector is matched to `colnames(x)`);
#'   `NULL` (the default) for independent groups. With a
#'   `SummarizedExperiment` or `ExpressionSet` `x`, `pair` may also be the
#'   name of a column of its `colData()` or `pData()`, as `group` may. See
#'   the section on paired samples.
#' @return A data frame of class `quillbrook_test` with one row per feature
#'   of `x`, in the order of `x` (row names from `x`, duplicates made unique
#'   by [make.unique()]), and columns `t` (Welch t), `sp` (pooled standard
#'   deviation), `diff` (mean of the second group minus mean of the first),
#'   `conf.low` and `conf.high` (the interval for `diff`), `t.moderated`
#'   (with `moderate = TRUE`), `p.value` and `p.adjusted`; with `pair`, `t`,
#'   `sp` and `diff` are those of the within-pair differences. Its
#'   attribute `"resample"` records the run: the groups and their sizes,
#'   the statistic, the null, the prior, the sampler, `nsim`, `M`, the
#'   first null statistics (at most 100,000, for
#'   [plot()][plot.quillbrook_test]), `RNGkind()` and `.Random.seed` before
#'   the run, the class of `x` and the assay tested, the interval `level`,
#'   the data's `fingerprint`, and `package_version`, `r_version`, `call`
#'   and `time`. See [print()][print.quillbrook_test],
#'   [summary()][summary.quillbrook_test] and [plot()][plot.quillbrook_test].
#' @references Smyth, G. K. (2004). Linear models and empirical Bayes
#'   methods for assessing differential expression in microarray
#'   experiments. *Statistical Applications in Genetics and Molecular
#'   Biology* 3(1), Article 3.
#'
#'   Demissie, M., Mascialino, B., Calza, S. and Pawitan, Y. (2008).
#'   Unequal group variances in microarray data analyses. *Bioinformatics*
#'   24(9), 1168-1174 (moderated Welch statistics).
#' @seealso [quillbrook_method] for how the test works;
#'   [resample_oneway()] for several classes; [row_welch()] and
#'   [simulate_two_group()] for the statistics and simulations alone.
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
resample_welch <- function(x, group, nsim = NULL, null = c("residual", "block"),
                           sampler = "auto", chunk_size = NULL, progress = NULL,
                           parallel = FALSE, moderate = TRUE, level = 0.95, pair = NULL,
                           assay = NULL, trend = "auto", block = NULL, correlation = NULL,
                           weights = NULL, counts = FALSE, tail = "fit", threshold = 0,
                           normalize = TRUE) {
  run_checked(check_welch_call(entry_args(environment()), environment(), match.call()))
}

#' One-way analysis of variance for every feature, with a resampled null
#'
#' For every feature (row) of `x`, the one-way analysis-of-variance F
#' statistic of the classes in `group`, the root mean square error, a
#' moderated F statistic whose variances borrow strength from all features,
#' and a p-value from a null distribution simulated by resampling the data's
#' own standardised residuals, with its Benjamini-Hochberg adjustment.
#'
#' @details
#' With `moderate = TRUE` (the default) and the residual null, the test is
#' [resample_lm()] with the design of the class means, the classes as
#' variance groups, testing that all class means are equal. `F.moderated`
#' is Welch's weighted between-class sum of squares, `sum(w_c (m_c -
#' m_w)^2) / (k - 1)` with weights `w_c = n_c / (lambda_c v_j)` and `m_w`
#' the weighted mean of the class means: for two classes the square of
#' [resample_welch()]'s `t.moderated`, with equal ratios limma's moderated
#' F, and a class noisier throughout does not inflate the false positives.
#' With `null = "permutation"` the standardised residuals are permuted
#' within each class, which keeps each class's residual shape but no scale
#' of its own, so `F.moderated` is then limma's moderated F of the pooled
#' variance. `F.moderated` gets the p-value; column `F` stays the classical
#' F of [oneway.test()] with `var.equal = TRUE`. A constant feature has `F
#' = NaN` and p-value 1; one constant within classes whose means differ
#' has `F = Inf`. The model, the null, the p-values and missing values:
#' [quillbrook_method].
#'
#' @inheritParams resample_welch
#' @param group The class of each column of `x`: a factor, character, integer
#'   or logical vector with at least two distinct values, each on at least
#'   two columns. A named vector is matched to `colnames(x)` by name.
#' @param null `"residual"` (draws with replacement) or `"permutation"`
#'   (within classes); see [quillbrook_method].
#' @return A data frame of class `quillbrook_test` with one row per feature
#'   of `x` and columns `F`, `rmse`, `F.moderated` (with `moderate = TRUE`),
#'   `p.value` and `p.adjusted`, and the attribute `"resample"` as described
#'   in [resample_welch()].
#' @references Welch, B. L. (1951). On the comparison of several mean
#'   values: an alternative approach. *Biometrika* 38, 330-336.
#'
#'   Smyth, G. K. (2004). Linear models and empirical Bayes methods for
#'   assessing differential expression in microarray experiments.
#'   *Statistical Applications in Genetics and Molecular Biology* 3(1),
#'   Article 3.
#' @seealso [resample_welch()] for two groups; [row_oneway()],
#'   [simulate_oneway()] and [permute_oneway()] for the statistics and
#'   simulations alone.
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
resample_oneway <- function(x, group, nsim = NULL, null = c("residual", "permutation"),
                            sampler = "auto", chunk_size = NULL, progress = NULL,
                            parallel = FALSE, moderate = TRUE, assay = NULL, trend = "auto",
                            block = NULL, correlation = NULL, weights = NULL, counts = FALSE,
                            tail = "fit", normalize = TRUE) {
  run_checked(check_oneway_call(entry_args(environment()), environment(), match.call()))
}
