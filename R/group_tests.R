#' Welch t tests for every feature, with a resampled null distribution
#'
#' For every feature (row) of `x`, the Welch t statistic of the first group
#' against the second, the pooled standard deviation, the difference of the
#' group means, a moderated t statistic whose variances borrow strength from
#' all features, and a p-value from a null distribution simulated by
#' resampling the data's own standardised residuals, with its
#' Benjamini-Hochberg adjustment.
#'
#' @section The moderated statistic:
#' With `moderate = TRUE` (the default) the test is [resample_lm()] with the
#' design of the two group means, testing the first minus the second, and
#' the two groups as variance groups. The model: feature `j` has a
#' variance `sigma_j^2`, and each group `g` a variance ratio `lambda_g`
#' common to all features, so that the variance of feature `j` in group
#' `g` is `lambda_g sigma_j^2` (a group noisier throughout is allowed for).
#' The ratios (geometric mean 1) are estimated from all features at once,
#' by the marginal likelihood of this model with the features' variances
#' drawn from the prior below and integrated out; each feature compares
#' its groups on its own scale, so the ratios stay steady at two or three
#' samples per group.
#' The features' pooled variances `s2_j = sum_g(ss_gj / lambda_g) / (n - 2)`
#' are moderated as limma's `squeezeVar()` does (Smyth 2004): a prior with
#' `d0` degrees of freedom and scale `s0^2` is fitted to all features, and
#' `v_j = (d0 s0^2 + (n - 2) s2_j) / (d0 + n - 2)`. The statistic is
#' `t.moderated = diff / sqrt(v_j (lambda_1 / n_1 + lambda_2 / n_2))`. With
#' equal ratios it is limma's moderated t; with unequal ones it is a Welch
#' statistic whose variance ratio is estimated from all features instead
#' of each feature's few samples. Shrinking stabilises the denominators of
#' features whose few samples happen to agree closely, which is where the
#' plain t statistic loses its power at three or four samples per group.
#' The prior (`df`, `var`, and the ratios `ratio`) is estimated once from
#' the observed data and recorded in the result's `"resample"` attribute
#' (`prior`).
#'
#' What it assumes: the groups' variance ratio is the same for all
#' features (a group noisier throughout is handled; single features whose
#' groups differ in spread against the trend are not protected as the
#' per-feature Welch test protects them), and the features' variances
#' follow a scaled inverse chi-squared distribution well enough for the
#' prior to describe them. `t.moderated` is the statistic that gets the
#' p-value; column `t` stays the classical Welch t of [t.test()].
#'
#' @section The null distribution:
#' With `moderate = TRUE` the null is that of [resample_lm()]: each
#' feature's residuals from its group means, divided by its group's
#' `sqrt(lambda_g)`, by the feature's residual SD and by `sqrt(1 - 1 / n_g)`
#' (their leverage), are internally studentised; their normal scores
#' (exactly standard normal when the errors are normal, and heavier-tailed
#' or skewed where the data's errors are) form one pool per group. (The
#' studentised residuals themselves would not do: with few samples they are
#' bounded and pile up near their bound, which makes the null far too
#' wide.) In every replicate the variance of feature `j` is drawn from the
#' prior, `sigma*_j^2 = d0 s0^2 / X` with `X` a chi-squared draw on `d0`
#' degrees of freedom (the prior's `s0^2` itself when `d0` is infinite),
#' and its values in group `g` are pool draws times
#' `sqrt(lambda_g) sigma*_j`; the statistic is computed exactly as the
#' observed one. So the null is the one the moderated statistic is built
#' for (for normal errors its t has `d0 + n - 2` degrees of freedom, as
#' limma's), with the data's own error shapes and the groups' own spreads.
#' (Drawing each
#' feature's variance from its own posterior instead follows the prior
#' only as far as the features' variances fit it; on real data that null
#' came out lighter in its far tail than the moderated t.) Its further
#' assumption: the features' standardised errors within a group share one
#' distribution, and the features are independent (or their dependence
#' does not matter for the per-feature p-values).
#'
#' The tested statistics do not depend on the unit of a feature, so the
#' null statistics of all features and replicates form one pooled null
#' distribution of `M` values. The p-value of a feature is two-sided:
#' `(1 + #{null |t*| >= |t|}) / (1 + M)`. Counting the observed statistic
#' as one of the draws keeps the p-value above 0 and, when the observed and
#' the null statistics are exchangeable, valid (`P(p <= a) <= a`) for any
#' `nsim`. `p.adjusted` is [p.adjust()] with `method = "BH"` over the
#' features that have a p-value.
#'
#' With `moderate = FALSE` a feature is *analysed* when all its values are
#' finite. Its residuals (its values minus the mean of their group),
#' divided by the feature's pooled standard deviation `sp` times
#' `sqrt((n_g - 1) / n_g)`, are pooled over features and groups, and each
#' replicate's value is a pool draw times its feature's `sp`: the null is
#' that of two groups with the same mean and the same variance, and it is
#' exact for the plain Welch t only when the groups' variances are equal.
#' Prefer `moderate = FALSE` when there are many samples per group (ten or
#' more, where moderation changes little), when the features do not share
#' a common variance level (moderation then shrinks toward a value that
#' fits none of them), or to reproduce results obtained before moderation
#' became the default (see `NEWS.md`).
#'
#' With `null = "block"` (only with `moderate = FALSE`) each group's block
#' of a replicate (all its samples and features) is drawn without
#' replacement, so no residual occurs twice within a group of a replicate;
#' these draws always go through [sample.int()]'s generator path.
#'
#' @section Confidence intervals:
#' `conf.low` and `conf.high` bound an interval for `diff` at confidence
#' `level`. With `moderate = FALSE` it is the Welch interval of [t.test()]:
#' `diff +- qt(1 - (1 - level) / 2, df) se`, with `se` from each group's
#' own variance on the Welch-Satterthwaite `df`. With `moderate = TRUE` it
#' is the interval of the moderated statistic,
#' `diff +- qt(1 - (1 - level) / 2, d0 + n - 2) sqrt(v_j (lambda_1 / n_1 + lambda_2 / n_2))`
#' (the degrees of freedom capped, as limma caps them, at those of all
#' features together); with equal ratios that is limma's
#' `topTable(confint = TRUE)`. Both come from the t distributions, not from
#' the resampled null.
#'
#' @section Paired samples:
#' With `pair`, each column belongs to a subject that has one column in
#' each group (columns may come in any order), and the test is
#' [resample_lm()] with the design `~ subject + group` (limma's paired
#' design), moderated or not: the subjects' own levels are fitted, so they
#' do not enter the null however much they vary. `t` is the paired t of
#' `t.test(paired = TRUE)` on the subjects with both values, `sp` the
#' standard deviation of their within-pair differences `d` (group 1 minus
#' group 2), `diff` their mean and the interval that of the paired t (or,
#' moderated, of `t.moderated`, which equals limma's moderated t of the
#' differences). The null is the model's: each feature's residuals,
#' studentised by the leverage of the paired design and turned into normal
#' scores, are drawn with replacement and refitted, the feature's standard
#' deviation drawn from the prior when moderated. The result's
#' `"resample"` attribute records `paired = TRUE` and the number of
#' `pairs`.
#'
#' @section Missing values and degenerate features:
#' With `moderate = TRUE` (and with pairs) a feature with missing values
#' (`NA` or `NaN`) is fitted on the values it has, as [resample_lm()]
#' does: its `t`, `diff` and interval are those of [t.test()] on them, its
#' moderated statistic has its own residual degrees of freedom, and its
#' residuals join the pools. It needs at least one value in each group
#' (a paired feature, one complete pair); the prior is
#' fitted with each feature's own degrees of freedom, as limma does. A
#' feature with one value per group has no residual degree of freedom: it
#' is tested on the prior's variance alone, as limma tests it, and its
#' `t` and `sp` (which [t.test()] cannot compute) are `NA` beside its
#' moderated t and p-value; `print()` counts such features. In the
#' null its replicates are drawn on its own samples, and its statistic is
#' carried to the complete design's degrees of freedom by its tail
#' probability, so all features share one pooled null. The record's
#' `reason` says why a feature has no p-value, and `n_partial` how many were
#' tested on the values present.
#'
#' Where values go missing mostly at low intensity, as in label-free
#' proteomics, the features left complete are the high-intensity ones, and
#' a prior fitted to all features describes their variances less well: on
#' real null splits with 40% of values missing so, their share of p < 0.05
#' moved by up to 1.5 points from the share with nothing missing (limma's
#' moved as much). A prior that follows each feature's mean (the intensity
#' trend, which the default `trend = "auto"` turns on where the variances
#' follow the means) kept it within 0.05-1.1 points. Where most low values
#' are missing (40% of all values) the trend is read at the features'
#' means of what is left, which are biased upwards: with planted effects
#' the FDP at BH 5% was then 0.02-0.03 above limma's (`trend = FALSE`
#' stays within 0.01), while at 20% missing it found up to 1.7 times
#' limma's true discoveries at its FDP (the package's
#' `validation/README.md`).
#'
#' With `moderate = FALSE` a feature with missing values that keeps at
#' least two values in each group is tested on the values present against
#' the null of its own group sizes (features that keep the same sizes share
#' one pooled null, drawn after the complete features' from the same pool
#' and scales, recorded in `partial`); with the block null it gets `NA`.
#' A feature with an infinite value, or too few values, gets `NA` for every
#' statistic and p-value; features without a p-value are not counted by
#' the Benjamini-Hochberg adjustment. A feature that is constant carries no
#' evidence: its statistic is 0 and its p-value 1. A feature that is
#' constant within each group cannot give residuals; it is left out of the
#' pools. The statistics do not depend on the unit of a feature: values of
#' any magnitude that R can store give the same t.
#'
#' @section Number of replicates:
#' With `nsim = NULL` (the default) the number of replicates is chosen so
#' that the pooled null holds about a million statistics:
#' `nsim = ceiling(1e6 / features)`, where `features` is the
#' number of features in the null. A p-value `p` has a Monte Carlo
#' standard error of about `sqrt(p / M)`: 3% of `p` at `p = 1e-3`, 1% at
#' `p = 1e-2`, which is what Benjamini-Hochberg decisions need (on 20,000
#' features x 12 samples they were those of a run with 40 times as many
#' null statistics but for at most 2 + 2% of them, in the package's
#' `bench/tail.R`); features past the resampling floor `1 / (1 + M)` take
#' their p-values from the tail fit (see the section on p-values past the
#' floor). Give `nsim` to fix it yourself.
#'
#' @section P-values past the floor:
#' A resampled p-value cannot fall below `1 / (1 + M)`, and one with a few
#' null statistics beyond it rests on those few. With `tail = "fit"` (the
#' default) a feature with fewer than 10 null statistics at least as
#' extreme takes its p-value from a fit to the null's own upper tail
#' (Knijnenburg et al. 2009): the largest null statistics of the run (at
#' most 2,000 are kept) are put on the scale `z = -log P0(|t|)` (or
#' `P0(F)`), `P0` the statistic's normal-theory tail probability on the
#' reference degrees of freedom, where a tail is exponential (the
#' generalised Pareto distribution of shape 0): exactly so for normal
#' errors, and for errors with heavier, polynomial tails with a scale of
#' its own. The number of exceedances `n` is chosen from 1,000 (at most 1%
#' of the null) down in steps of 10 to 50, the first whose Anderson-Darling
#' test of the exponential passes at 5%, and a feature beyond the threshold
#' `u` gets `(n + 1) / (M + 1) exp(-(z - u) / sigma)`. Every other feature
#' keeps its count. Where the fit is rejected at every threshold, or the
#' null is too short (`M` under 5,000), the features keep their counts and
#' the record says why. `print()` says how many features took a tail
#' p-value and gives the fit; the record (`attr(res, "resample")$tail`)
#' holds the number of exceedances, the threshold, the scale, the test's
#' p-value and, as a check, the free shape's maximum-likelihood estimate
#' and its likelihood-ratio p-value against 0. How close the tail
#' p-values come to exact ones: the package's `validation/README.md`.
#' `tail = "none"` keeps the counts everywhere. Features whose counts tie
#' (no null statistic falls between them) are told apart by how far each
#' one's statistic lies toward the next more extreme feature, by less than
#' one null statistic, so that p-values fall strictly as the statistic
#' grows and rank the features as their statistics do.
#'
#' @section Reproducibility and long runs:
#' Results depend only on the data, the arguments and the state of R's random
#' number generator: `set.seed(s)` before the call reproduces them exactly.
#' The replicates are run in successive chunks of `chunk_size` replicates;
#' every chunk continues R's random stream where the previous one stopped, so
#' the result does not depend on `chunk_size`. Between chunks a progress bar
#' is updated (shown by \pkg{cli} once a run has taken about two seconds, and
#' by default only in an interactive session, not in scripts, logs or
#' knitted documents; `progress = TRUE` or `options(quillbrook.progress = TRUE)`
#' shows it anywhere, `progress = FALSE` or the option `FALSE` nowhere)
#' and an interrupt (Ctrl-C, Esc) or a time limit ([setTimeLimit()]) stops
#' the run, reaching the caller as R raised it. Memory does not grow with
#' `nsim`: each chunk's null statistics are counted against the observed
#' ones as they are drawn and then dropped.
#'
#' @section Parallel runs:
#' With `parallel = TRUE` the replicates are cut into *streams* of
#' `chunk_size` replicates, each drawn from its own seed, and run as futures
#' (package \pkg{future}) on the current [future::plan()]: this session,
#' local workers, other machines or a scheduler. `set.seed(s)` before the
#' call reproduces the result, and the result is the same on every plan and
#' number of workers; it depends on `chunk_size` (the stream size) and
#' differs, by resampling error, from the single-stream run with
#' `parallel = FALSE` from the same seed. Set
#' `options(socketOptions = "no-delay")` before starting socket workers.
#' The result records its streams, and [replay_stream()] recomputes any one
#' of them. Streams, seeds, plans, what is sent to the workers, stopping a
#' run and its cost: [quillbrook_parallel].
#'
#' @section Samplers:
#' `sampler = "auto"` (the default) uses the lattice sampler wherever the
#' generator allows it (Mersenne-Twister, R's default, and L'Ecuyer-CMRG)
#' and [sample.int()]'s path otherwise; the result records which
#' (`attr(res, "resample")$sampler`). `sampler = "sample.int"` draws every
#' index exactly as [sample.int()] does, through R's `R_unif_index()`, so it
#' works with every generator and sample kind. `sampler = "lattice"` is
#' faster (a default run took about 0.6 times as long in the package's
#' benchmark, 20,000 features x 12 samples), but only works when `RNGkind()` is
#' Mersenne-Twister or L'Ecuyer-CMRG, whose outputs lie on the lattice it
#' reads back; see [sample_index()]. The two samplers draw different indices
#' from the same seed. The block null (and the permutation null of
#' [resample_oneway()]) always draws through [sample.int()]'s path.
#'
#' @inheritParams row_welch
#' @param group The group of each column of `x`: a factor, character, integer
#'   or logical vector with exactly two distinct values, each on at least two
#'   columns. The statistic compares the first level of `factor(group)` with
#'   the second: `diff` is the mean of the first minus that of the second.
#'   A character vector's levels are in alphabetical order, so give a factor
#'   with the levels in the order you want (e.g.
#'   `factor(group, levels = c("treated", "control"))` for treated minus
#'   control). A named vector is matched to `colnames(x)` by name.
#' @param nsim Number of replicate data sets (at least 1), each of which
#'   yields one null statistic per feature in the null; `NULL` chooses it
#'   from the number of features (see the section on the number of
#'   replicates).
#' @param null `"residual"` (draws with replacement) or `"block"` (draws
#'   without replacement within each group of a replicate; only with
#'   `moderate = FALSE`); see the null distribution section.
#' @param sampler `"auto"`, `"sample.int"` or `"lattice"`; see the samplers
#'   section.
#' @param chunk_size Replicates per chunk; `NULL` chooses about two million
#'   draws per chunk. It changes only how often the progress bar is updated
#'   and an interrupt is possible, never the result, except with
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
#'   features and scaled by each feature's pooled SD. See the
#'   sections on the moderated statistic and the null distribution.
#' @param level Confidence level of the intervals `conf.low` and
#'   `conf.high`, a single number between 0 and 1.
#' @param trend Whether the prior's variance is a smooth function of each
#'   feature's mean (limma's `trend = TRUE`), for data whose variances fall
#'   with intensity, as proteomics and count data's do. `"auto"` (the
#'   default) decides from the data: the features' log-variances are
#'   regressed on a natural spline of their means (the spline the trend
#'   itself uses) and the trend is used when an F test against a constant
#'   gives p < 0.01; `print()` reports the test. `TRUE` and `FALSE` force
#'   it on or off. Only for the moderated statistics (`"auto"` is off
#'   without moderation).
#' @param tail `"fit"` (the default) gives features past the resampling
#'   floor p-values from a fit to the null's upper tail; `"none"` keeps the
#'   resampled counts. See the section on p-values past the floor.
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
#'   deviation), `diff` (mean of the first group minus mean of the second),
#'   `conf.low` and `conf.high` (the interval for `diff`), `t.moderated`
#'   (with `moderate = TRUE`), `p.value` and `p.adjusted`; with `pair`, `t`,
#'   `sp` and `diff` are those of the within-pair differences. Its
#'   attribute `"resample"` records the groups and their sizes, the
#'   statistic, the null, the prior, sampler, `nsim`, `chunk_size`, the
#'   number of features in the null, the pool size, `M`, the first null
#'   statistics (at most 100,000, for [plot()][plot.quillbrook_test]),
#'   `RNGkind()` and `.Random.seed` as they were before the run, the class
#'   of `x` (`data_class`), the assay tested (`assay`: its name, or
#'   `"exprs"` for an `ExpressionSet`; `NULL` for a matrix), the interval
#'   `level`, the `fingerprint` of the data and design, and what produced
#'   the result: `package_version` (this package's), `r_version`, the
#'   `call` (as [match.call()] gives it) and the `time` the run started
#'   (a `POSIXct`). See
#'   [print()][print.quillbrook_test], [summary()][summary.quillbrook_test]
#'   and [plot()][plot.quillbrook_test].
#' @references Smyth, G. K. (2004). Linear models and empirical Bayes
#'   methods for assessing differential expression in microarray
#'   experiments. *Statistical Applications in Genetics and Molecular
#'   Biology* 3(1), Article 3.
#'
#'   Demissie, M., Mascialino, B., Calza, S. and Pawitan, Y. (2008).
#'   Unequal group variances in microarray data analyses. *Bioinformatics*
#'   24(9), 1168-1174 (moderated Welch statistics).
#'
#'   Knijnenburg, T. A., Wessels, L. F. A., Reinders, M. J. T. and
#'   Shmulevich, I. (2009). Fewer permutations, more accurate P-values.
#'   *Bioinformatics* 25(12), i161-i168.
#' @seealso [resample_oneway()] for several classes; [row_welch()] and
#'   [simulate_two_group()] for the statistics and simulations alone.
#' @examples
#' set.seed(1)
#' x <- matrix(rnorm(1000 * 6), nrow = 1000,
#'             dimnames = list(paste0("gene", 1:1000), NULL))
#' x[1:20, 1:3] <- x[1:20, 1:3] + 3        # twenty features up in "treated"
#' # "treated" is the first level, so diff is treated minus control
#' group <- factor(rep(c("treated", "control"), each = 3),
#'                 levels = c("treated", "control"))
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
                           weights = NULL, counts = FALSE, tail = "fit", normalize = TRUE) {
  stamp <- run_stamp(match.call())
  counts <- check_counts(counts)
  normalize <- check_normalize(normalize, counts, x)
  d <- as_feature_data(x, group, assay, pair, counts = counts)
  d$normalize <- normalize
  x <- d$x
  g <- check_two_groups(d$group, x)
  check_group_sizes(g, "group", lm_hint = TRUE)
  check_features(x)
  run <- check_run(nsim, null, c(residual = "residual", exact = "block"), sampler,
                   progress, parallel, tail)
  moderate <- check_moderate(moderate, run$null, "block")
  trend <- check_trend(trend, moderate)
  level <- check_level(level)
  pairs <- check_pairs(d$pair, g, x)
  if (!is.null(pairs)) run <- check_paired_run(run)
  m <- group_inputs(d, g, weights, block, correlation, run, moderate, pairs)
  d <- m$d
  # the workers load the package while the session builds the setup
  warm_workers(run$parallel)
  flags <- sampler_flags(run$sampler, stream_kind(run$parallel), setup_threads(run$parallel))
  setup <- welch_setup(m$x, g, run$null, moderate, flags, level = level, pairs = pairs,
                       trend = trend, block = m$block$block, vg = m$block$vg, weights = m$weights)
  run$record <- function() data_record(d, g, pairs)
  run_test(setup, run, chunk_size, "Simulating the Welch t null", stamp)
}

#' One-way analysis of variance for every feature, with a resampled null
#'
#' For every feature (row) of `x`, the one-way analysis-of-variance F
#' statistic of the classes in `group`, the root mean square error, a
#' moderated F statistic whose variances borrow strength from all features,
#' and a p-value from a null distribution simulated by resampling the data's
#' own standardised residuals, with its Benjamini-Hochberg adjustment.
#'
#' @section The moderated statistic:
#' With `moderate = TRUE` (the default) and the residual null, the test is
#' [resample_lm()] with the design of the class means and the classes as
#' variance groups, testing that all class means are equal: a variance
#' ratio `lambda_c` per class, common to all features, and one moderated
#' variance `v_j` per feature from its pooled variance on `n - k` degrees
#' of freedom, as in [resample_welch()]. The statistic is Welch's weighted
#' between-class sum of squares: with weights `w_c = n_c / (lambda_c v_j)`,
#' `F.moderated = sum(w_c (m_c - m_w)^2) / (k - 1)`, where `m_w` is the
#' weighted mean of the class means. For two classes it is the square of
#' [resample_welch()]'s `t.moderated`; with equal ratios it is limma's
#' moderated F. A class noisier throughout does not inflate the false
#' positives.
#' With the permutation null the classes' residuals are permuted among
#' themselves, which keeps no class-specific scale, so the statistic is
#' limma's moderated F of the pooled variance instead: one prior for the
#' pooled variances, and `F.moderated = F rmse^2 / v`, with `v` the
#' moderated pooled variance.
#'
#' `F.moderated` is the statistic that gets the p-value; column `F` stays
#' the classical F of [oneway.test()] with `var.equal = TRUE`.
#'
#' @section The null distribution:
#' With the residual null and `moderate = TRUE`, a replicate is built as in
#' [resample_lm()]: one pool per class of normal scores of studentised
#' residuals, and each feature's variance drawn from the prior. With
#' `moderate = FALSE` the residuals of a class `g` with `n_g` samples are
#' divided by `rmse * sqrt((n_g - 1) / n_g)`, pooled over features and
#' classes, and every value of a replicate is a residual drawn with
#' replacement from that pool times its feature's `rmse`, labelled with the
#' classes of `group`.
#'
#' With `null = "permutation"`, the standardised residuals themselves (the
#' features in the null in rows, samples in columns) are permuted within
#' each class: each replicate puts all values of a class's columns, across
#' rows and columns, in a random order, multiplies each by the scale of the
#' row it lands in, and computes the statistics. Values never leave their
#' class, so the null keeps each class's own residual distribution (a class
#' whose residuals are more spread out or skewed keeps that shape), while
#' the class effects, which were removed with the class means, are absent.
#' Permuting raw values instead would be no null at all: within one feature
#' a within-class permutation leaves F unchanged, and across features it
#' would mix features of different means and scales. The permutation draws
#' always go through [sample.int()]'s generator path.
#'
#' The statistics do not depend on the feature's scale, so the null
#' statistics of all features and replicates form one pooled null of `M`
#' values. The p-value of a feature with observed statistic `F` is
#' `(1 + #{null F* >= F}) / (1 + M)` (large F is extreme).
#' `p.adjusted` is [p.adjust()] with `method = "BH"`.
#'
#' @section Missing values and degenerate features:
#' Missing values are handled as in [resample_welch()]: with the residual
#' null and `moderate = TRUE`, a feature is fitted on the values it has (at
#' least one in each class and one residual degree of freedom) and joins
#' the one pooled null; with `moderate = FALSE`, a feature that keeps at
#' least two values in each class is tested against the null of its own
#' class sizes; with the permutation null, and with an infinite value or
#' too few values, the feature gets `NA` for every statistic and p-value.
#' A constant feature carries no evidence: its `F` is `NaN`, as
#' [oneway.test()] gives, and its p-value 1. A feature that is constant
#' within each class but whose class means differ has `F = Inf` and,
#' without moderation, the smallest p-value.
#'
#' @inheritSection resample_welch Number of replicates
#' @inheritSection resample_welch Reproducibility and long runs
#' @inheritSection resample_welch Parallel runs
#' @inheritSection resample_welch Samplers
#' @inheritParams resample_welch
#' @param group The class of each column of `x`: a factor, character, integer
#'   or logical vector with at least two distinct values, each on at least
#'   two columns. A named vector is matched to `colnames(x)` by name.
#' @param null `"residual"` (draws with replacement) or `"permutation"`
#'   (within classes); see the null distribution section.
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
  stamp <- run_stamp(match.call())
  counts <- check_counts(counts)
  normalize <- check_normalize(normalize, counts, x)
  d <- as_feature_data(x, group, assay, counts = counts)
  d$normalize <- normalize
  x <- d$x
  g <- check_classes(d$group, x)
  check_group_sizes(g, "class", lm_hint = TRUE)
  check_features(x)
  run <- check_run(nsim, null, c(residual = "residual", exact = "permutation"), sampler,
                   progress, parallel, tail)
  moderate <- check_moderate(moderate, run$null, NULL)
  trend <- check_trend(trend, moderate && run$null == "residual")
  if (run$null == "permutation") {
    check_size(max(tabulate(as.integer(g))) * as.double(nrow(x)), "A class of {.arg x} holds")
  }
  m <- group_inputs(d, g, weights, block, correlation, run, moderate, NULL)
  d <- m$d
  # the workers load the package while the session builds the setup
  warm_workers(run$parallel)
  flags <- sampler_flags(run$sampler, stream_kind(run$parallel), setup_threads(run$parallel))
  setup <- oneway_setup(m$x, g, run$null, moderate, flags, trend = trend, block = m$block$block,
                        vg = m$block$vg, weights = m$weights)
  run$record <- function() data_record(d, g)
  run_test(setup, run, chunk_size, "Simulating the F null", stamp)
}
