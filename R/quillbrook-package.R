#' quillbrook: moderated per-feature tests with resampled nulls
#'
#' Features (genes, probe sets, proteins) are the rows of a data matrix and
#' samples its columns, a few per group. quillbrook tests every feature at
#' once, in C++, with p-values from a null distribution simulated from the
#' data's own residuals rather than read from a table, and reproducible
#' bit for bit under [set.seed()]. This page is a map of the package; each
#' function's help has the details. To learn the package, start with the
#' vignette: `vignette("quillbrook")`.
#'
#' @section Start here:
#' * [resample_welch()] compares two groups. By default it tests the
#'   *moderated* Welch t: each feature's variance is shrunk toward a prior
#'   fitted to all features (empirical Bayes, as limma's), and each group
#'   may be noisier than the other throughout, so that three or four
#'   samples per group are enough. Its result has, per feature, the
#'   classical Welch `t` of [t.test()], the pooled SD `sp`, the difference
#'   of means `diff` (second level of `group` minus the first, the
#'   reference, as limma's `~ group` coefficient) with its
#'   confidence interval `conf.low`, `conf.high`, the moderated statistic
#'   `t.moderated`, the `p.value` from the resampled null and its
#'   Benjamini-Hochberg adjustment `p.adjusted`.
#' * [resample_oneway()] compares several classes with the moderated
#'   Welch-type one-way F (`F.moderated`, beside the classical `F` and
#'   `rmse`), with a null of resampled residuals or of residuals permuted
#'   within classes (`null = "permutation"`).
#' * [resample_lm()] tests any linear-model design: batches, subjects,
#'   covariates, several factors, a contrast between chosen groups (a
#'   moderated t) or several coefficients or contrasts at once (a moderated
#'   F), with the design a formula in the sample data (`~ batch + group`,
#'   `data =` a data frame whose row names are the samples) or a model
#'   matrix. The two functions above are its two- and several-group
#'   designs.
#' * Missing values, as proteomics has them: a feature is fitted on the
#'   values it has, and `trend = "auto"` (the default) lets the prior follow
#'   the features' intensity when their variances do.
#' * `moderate = FALSE` in any of them tests the classical statistic instead,
#'   against a null of residuals pooled over features. It is the better choice with ten
#'   or more samples per group, or when the features share no common
#'   variance level.
#'
#' @section Inputs:
#' `x` is a numeric matrix or data frame (features in rows); a sparse
#' matrix of the \pkg{Matrix} package or a `DelayedArray` matrix, which is
#' made dense first; or a `SummarizedExperiment` (choose the assay with
#' `assay`) or an `ExpressionSet`. With a container, `group` and `pair` may
#' name columns of its `colData()` or `pData()`:
#' `resample_welch(se, "condition", assay = "logcounts")`. A feature with
#' missing values is tested on the values present.
#'
#' Paired samples (each subject measured once in each group) are tested on
#' their within-pair differences with `pair`: see [resample_welch()].
#'
#' @section Results:
#' A result is a data frame with one row per feature, in the order of `x`.
#' [print()][print.quillbrook_test] describes the test, its null and the
#' moderation's prior and lists the top features;
#' [summary()][summary.quillbrook_test] adds the discoveries at several
#' false discovery rates, the estimated share of features without an effect
#' (`pi0`) and, on request, Storey's q-values; [plot()][plot.quillbrook_test]
#' draws the observed statistics against the null, the p-value histogram, a
#' Q-Q plot and a volcano plot, and [plot_feature()] one feature's values by
#' group. [top_table()] gives the ordered table as
#' limma's `topTable()` does (limma's column names, the average value
#' `AveExpr` and the container's feature annotation), and
#' [tidy()][tidy.quillbrook_test] and [glance()][glance.quillbrook_test]
#' the forms broom users expect. Every effect is a contrast named in the
#' record and the print, the second group minus the first for two groups
#' (see [top_table()]). Rows taken from a result
#' ([`[`][extract.quillbrook_test], `dplyr::filter()`) keep its record and
#' say that they are a part of the run; `as.data.frame()` gives a plain
#' data frame.
#'
#' Several contrasts: [contrast_tests()] gives each one's moderated t test
#' (limma's `topTable(coef = )`), [contrast_table()] all of them beside the
#' F, and [decide_tests()] the features each finds up or down (limma's
#' `decideTests()`). `threshold =` tests effects beyond a threshold rather
#' than any effect (limma's `treat()`).
#'
#' @section The null and its size:
#' The null statistics of all features and replicates form one pooled null
#' of `M` values; a feature's p-value is `(1 + #{null at least as extreme})
#' / (1 + M)`. By default `nsim` is chosen so that `M` is 200,000 to a
#' million, as the precision of Benjamini-Hochberg decisions at the data's
#' cutoff needs; features past the
#' smallest attainable p-value `1 / (1 + M)` take theirs from a fit to the
#' null's own tail (`tail = "fit"`). How the model, the moderation and the
#' null work, and what they assume: [quillbrook_method]; how they compare
#' with limma, samr and the per-feature Welch test: the package's
#' `validation/README.md`.
#'
#' @section Reproducibility:
#' Every random number comes from R's own generator in a fixed order, so
#' `set.seed()` before a call reproduces its result exactly, on any machine,
#' whatever `chunk_size`. The result's attribute `"resample"` records the
#' run: the groups, the statistic, the null, the prior, `nsim`, `M`, the
#' sampler, `RNGkind()` and `.Random.seed` before the run. Two samplers
#' turn the generator's output into indices: `"sample.int"` draws exactly
#' what [sample.int()] draws, and `"lattice"` (the default where the
#' generator allows it) is faster; see [sample_index()].
#'
#' @section Long and parallel runs:
#' Long runs show a progress bar in interactive sessions and can be
#' interrupted. `parallel = TRUE` runs the replicates in seeded streams
#' through \pkg{future.apply} on any [future::plan()] (local workers, other
#' machines, a scheduler): the same seed gives the same result on every
#' plan. Such a result records its streams, and [replay_stream()]
#' recomputes any one of them alone; [quillbrook_parallel] has the
#' details.
#'
#' @section Errors:
#' Every error the package's R functions raise inherits from
#' `quillbrook_error`, and also from a class
#' `quillbrook_error_<kind>` that names what was wrong, so a script can
#' catch one kind and let the others through:
#' `tryCatch(resample_lm(x, design, data = s), quillbrook_error_design =
#' function(e) ...)`. The kinds:
#' * `argument`: a setting of the wrong type or range, or two that do not
#'   go together: `nsim`, `chunk_size`, `null`, `sampler`, `tail`,
#'   `moderate`, `trend`, `level`, `progress` (and the option
#'   `quillbrook.progress`), `parallel` (and the \pkg{future} package it
#'   needs), and `pool`, `scale`, `n1`, `n2`, `n` and `size` of the
#'   building blocks.
#' * `data`: the data `x` is not a numeric matrix or data frame, has no
#'   rows, is too large for the native routines, has no feature that can
#'   be tested, or has missing values [permute_oneway()] cannot permute;
#'   with `counts = TRUE`, values that are not counts (negative, log
#'   values, FPKM or TPM).
#' * `container`: `x` is a `SummarizedExperiment` or `ExpressionSet` and
#'   the package to read it is missing, or `assay` names no assay of it, or
#'   `assay` is given for another `x`; `counts = TRUE` without \pkg{limma}
#'   (or, to normalise, \pkg{edgeR}), for an `EList`, or for a
#'   `SummarizedExperiment` without an assay `"counts"` and without
#'   `assay`; a `DGEList` without `counts = TRUE`; an `EList`
#'   with weights given to a statistic that takes none.
#' * `group`, `pair`, `block`, `var_group`: that argument is missing, of
#'   the wrong type or length, has missing values, names no column of the
#'   sample data, or does not give the groups the test needs (such as two
#'   groups, two samples per group, one column per subject and group);
#'   for `block` also blocks the design already fits or whose correlation
#'   cannot be estimated, and for `var_group` groups whose variance ratios
#'   cannot be.
#' * `weights`: precision weights that are not finite and at least 0, one
#'   per sample or per value; weights with `counts = TRUE`, or with a
#'   test other than the moderated residual one.
#' * `sample_names`: the names of `group`, `pair`, `design` or another
#'   per-sample argument are not the column names of `x`.
#' * `design`: the `design` of [resample_lm()] or its `data`: missing,
#'   variables found neither in `data` nor where the formula was written,
#'   of another length or with missing values, not of full rank, no
#'   residual degrees of freedom, repeated coefficient names.
#' * `contrast`: `coef` and `contrast`: both given, unknown names or
#'   positions, text that is not a sum of multiples of the coefficients, a
#'   column of zeros; for [contrast_tests()] a contrast the run does not
#'   have.
#' * `correlation`: `correlation` without `block`, or out of range.
#' * `sets`: the `sets` of [resample_sets()] missing, not a named list, a
#'   two-column data frame or a `GeneSetCollection` (or \pkg{GSEABase}
#'   missing to read one), members that are neither names nor whole row
#'   numbers, or no set left with a tested feature of `x` within
#'   `min_size` and `max_size`.
#' * `subset`: `summary()` or `plot()` of rows of a result, which describe
#'   the whole run.
#' * `null`: the data leave nothing to simulate the null from (no residual
#'   variation, or a variance group without usable residuals).
#' * `replay`: [replay_stream()] was given a result run without
#'   `parallel = TRUE`, a `stream` or `part` the run does not have, or
#'   data, a grouping or pairs that are not those of the run.
#' * `plot`, `print`: an argument of [plot()][plot.quillbrook_test], or of
#'   [print()][print.quillbrook_test],
#'   [summary()][summary.quillbrook_test], [top_table()],
#'   [tidy()][tidy.quillbrook_test] and [glance()][glance.quillbrook_test],
#'   is not valid, or a table is asked of what is not a whole result.
#' * `setup`: an internal fault: a test was set up without what its run
#'   needs. No call should meet it; please report one that does.
#'
#' @section Building blocks:
#' The statistics alone: [row_welch()] (Welch t and pooled SD) and
#' [row_oneway()] (F and root mean square error). The simulations alone:
#' [simulate_two_group()], [simulate_oneway()], [permute_oneway()] and the
#' index sampler [sample_index()].
#'
#' @section Data sets:
#' * [golub]: 3,051 genes in 27 ALL and 11 AML samples (Golub et al. 1999),
#'   a two-group example.
#' * [chiaretti]: 1,000 probe sets in 89 B-cell ALL samples of three
#'   molecular subtypes (Chiaretti et al. 2005), a several-class example.
#'
#' The vignette, `vignette("quillbrook")`, is the place to learn the
#' package: two groups, a batch design with [resample_lm()], a contrast and
#' an F test, missing values, reading the result and reproducing it from
#' its record, all on these data or small simulated ones.
#'
#' @examples
#' set.seed(1)
#' res <- resample_welch(golub[1:500, ], golub_class, nsim = 20)
#' summary(res, n = 5)
#' plot(res, which = 4)
#'
#' set.seed(2)
#' res3 <- resample_oneway(chiaretti[1:300, ], chiaretti_class, nsim = 10)
#' res3
#' @useDynLib quillbrook, .registration = TRUE
#' @importFrom Rcpp evalCpp
"_PACKAGE"
