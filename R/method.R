#' How the tests work: the model, the moderation and the resampled null
#'
#' [resample_welch()], [resample_oneway()] and [resample_lm()] are one
#' test: a linear model fitted to every feature, a moderated statistic and
#' a p-value from a null simulated from the data's own residuals. Two groups
#' are the design of their two means (testing the first minus the second),
#' several classes the design of the class means (testing that all are
#' equal). This page describes it once; each function's page has what is
#' its own.
#'
#' @section The model:
#' Feature `j` has values `y_j = X beta_j + e_j` for the design matrix `X`
#' (samples x coefficients), and the samples fall into *variance groups*:
#' the error of a sample in group `g` has variance `lambda_g sigma_j^2`,
#' with one ratio `lambda_g` per group common to all features, so a group
#' noisier throughout is allowed for. The groups of a two-group or
#' one-way test are its groups; [resample_lm()] infers them from the tested
#' contrasts (its `var_group`). The model is fitted by weighted least
#' squares with weights `1 / lambda_g`; the ratios (geometric mean 1) are
#' estimated from all features by maximum marginal likelihood, the
#' features' variances drawn from the prior below and integrated out (as
#' limma's `arrayWeights()` estimates weights by REML across genes), which
#' keeps them steady at two or three samples per group. With one variance
#' group it is the ordinary linear model of [lm()] and of limma's
#' `lmFit()`.
#'
#' What it assumes: the design fits every feature; the variance ratios are
#' the same for all features (single features whose groups differ in spread
#' against the rest are not protected as by the per-feature Welch test);
#' the features' variances follow a scaled inverse chi-squared distribution
#' well enough for the prior to describe them.
#'
#' @section The moderated statistic:
#' The residual variances `s_j^2` on `df_j` degrees of freedom are moderated
#' as limma's `squeezeVar()` does (Smyth 2004): a prior with `d0` degrees of
#' freedom and scale `s0^2` is fitted to all features, and `v_j = (d0 s0^2
#' + df_j s_j^2) / (d0 + df_j)`. For one contrast `c`, `t.moderated =
#' c'beta_j / sqrt(v_j c'(X'WX)^-1 c)`; for several, `F.moderated` is the
#' Wald statistic of the contrasts over their number with `v_j` as the
#' variance. With one variance group both are limma's for the same design;
#' for two groups with unequal ratios `t.moderated` is a Welch statistic
#' whose variance ratio comes from all features. The one-way F is Welch's
#' weighted between-class sum of squares with weights `n_c / (lambda_c
#' v_j)`; for two classes it is the square of the two-group `t.moderated`.
#' Columns `t` and `F` stay the classical statistics ([t.test()],
#' [oneway.test()] with `var.equal = TRUE`, or the weighted fit's).
#'
#' With `trend = TRUE` the prior's scale `s0^2` is a smooth function of the
#' feature's mean (a natural spline, as limma's `eBayes(trend = TRUE)`),
#' for variances that fall with intensity; with variance groups the means
#' are weighted by the groups' precision, so that a noisier group's values
#' do not move the intensity with the feature's difference.
#' `trend = "auto"` (the default) lets the data decide, but not by the
#' features' own means: a noisier feature's mean strays further, so its
#' log-variance would seem to follow the means on any data whose
#' variances differ. The test sets each sample's value, and the product of
#' two samples' values from different cells of the design (for a curved
#' trend), against the residual variance of the feature's other samples,
#' which under no trend are uncorrelated whatever the errors' law; the
#' features' summed products are tested by their empirical covariance (a
#' chi-squared test on 2 df), and the trend is used when p < 0.01.
#' Observation weights and blocks are left out of the test. `print()`
#' gives the test's p-value (`prior$trend_test` in the record). With
#' `moderate = FALSE` there is no prior (`d0 = 0`): the classical
#' statistic is tested.
#'
#' @section The resampled null:
#' Each feature's whitened residuals, divided by its residual SD times
#' `sqrt(1 - h_i)` (`h_i` the leverage), are internally studentised; their
#' normal scores (exactly standard normal for normal errors, heavier-tailed
#' or skewed where the data's errors are) form one pool per variance
#' group. A replicate gives every feature errors drawn with replacement
#' from the pools of its samples' groups, times `sqrt(lambda_g)`, times a
#' standard deviation drawn from the prior (`d0 s0^2 / X`, `X` chi-squared
#' on `d0` df), and refits it with the same projection: for normal errors
#' its moderated t then has `d0 + df_j` degrees of freedom, as limma's. The
#' statistic does not depend on the design's coefficients, so the null
#' holds whatever the batches', subjects' or covariates' effects are; its
#' further assumption is that the features' standardised errors within a
#' group share one distribution.
#'
#' With `moderate = FALSE` each group's residuals, scaled by the feature's
#' pooled SD, are pooled over features and a replicate's value is a pool
#' draw times its feature's SD: the null of groups with equal means and
#' equal variances. `null = "block"` ([resample_welch()]) draws each
#' group's block of a replicate without replacement; `null =
#' "permutation"` ([resample_oneway()]) permutes the standardised residuals
#' within each class, which keeps each class's own residual shape. Both
#' draw through [sample.int()]'s path.
#'
#' @section P-values:
#' The null statistics of all features and replicates form one pooled null
#' of `M` values; a feature's p-value is `(1 + #{null at least as extreme})
#' / (1 + M)` (two-sided for t), valid for any `nsim` when observed and
#' null statistics are exchangeable. `p.adjusted` is [p.adjust()] with
#' `method = "BH"` over the features that have a p-value.
#'
#' A p-value cannot fall below `1 / (1 + M)`. With `tail = "fit"` (the
#' default) a feature with fewer than 10 null statistics at least as
#' extreme takes its p-value from a generalised Pareto fit (shape 0) to the
#' null's own upper tail (Knijnenburg et al. 2009), on the scale `-log P0`
#' of the statistic's normal-theory tail probability; the number of
#' exceedances is the largest from 1,000 down to 50 whose Anderson-Darling
#' test passes at 5%. Where every fit is rejected, or `M` is under 5,000,
#' the counts stay and the record says why. `print()` gives the fit, and
#' `attr(res, "resample")$tail` holds it. Features whose counts tie are
#' told apart by their statistics, by less than one null statistic.
#' `tail = "none"` keeps the counts.
#'
#' @section Number of replicates:
#' `nsim = NULL` (the default) chooses `ceiling(1e6 / features)`
#' replicates, so that `M` is about a million: a p-value `p` then has a
#' Monte Carlo standard error of about `sqrt(p / M)`, 3% of `p` at
#' `p = 1e-3`, which is what Benjamini-Hochberg decisions need. Give
#' `nsim` to choose it yourself.
#'
#' @section Missing values and degenerate features:
#' A feature with missing values (`NA`, `NaN`) is fitted on the samples it
#' has, with its own residual degrees of freedom, when the tested contrasts
#' are estimable there; its residuals join the pools, its replicates are
#' drawn on its own samples, and its statistic is carried to the full
#' design's degrees of freedom by its tail probability, so that all share
#' one null. A feature with no residual degree of freedom left (one value
#' per group) is tested, as limma tests it, on the prior's variance alone;
#' its classical statistic is `NA`. `print()` counts the features tested on
#' the values present and those on the prior alone. With `moderate =
#' FALSE`, a two-group or one-way feature that keeps two values per group
#' is tested against the null of its own group sizes; with the block or
#' permutation null it gets `NA`. A feature with an infinite value or too
#' few values gets `NA` throughout, and the record says why
#' (`attr(res, "resample")$reason`). A constant feature has statistic 0
#' (`F` is `NaN`, as [oneway.test()] gives) and p-value 1; the statistics
#' do not depend on the unit of a feature.
#'
#' Where values go missing mostly at low intensity, as in label-free
#' proteomics, `trend = "auto"` lets the prior follow the intensity; how
#' that is calibrated beside limma: the package's `validation/README.md`.
#'
#' @section Reproducibility, samplers and long runs:
#' Results depend only on the data, the arguments and R's random number
#' generator: `set.seed(s)` before the call reproduces them exactly,
#' whatever `chunk_size` (the replicates per chunk, which only sets how
#' often the progress bar moves). An interrupt or a time limit
#' ([setTimeLimit()]) ends a run within a fraction of a second, inside a
#' chunk too. Memory does not grow with `nsim`. The progress bar (from
#' \pkg{cli}, after about two seconds) shows in interactive sessions, or
#' wherever `progress = TRUE` or `options(quillbrook.progress = TRUE)`.
#'
#' `sampler = "auto"` uses the lattice sampler where the generator allows
#' it (Mersenne-Twister, L'Ecuyer-CMRG) and [sample.int()]'s path
#' otherwise; `"sample.int"` draws every index as [sample.int()] does, with
#' any generator; `"lattice"` is faster (see [sample_index()]). In the
#' linear-model null (resampled pools of residual scores per variance
#' group: [resample_lm()], and the moderated tests) the lattice sampler
#' reads two indices from each generator output where a variance
#' group's pool holds at most 2^15 scores: the output's two 16-bit halves, each accepted by exact
#' rejection, so every index stays exactly uniform. The two samplers draw
#' different indices from the same seed; the record says which was used.
#'
#' `parallel = TRUE` cuts the replicates into seeded streams of
#' `chunk_size` replicates run as futures on the current
#' [future::plan()]: the same seed gives the same result on every plan and
#' number of workers (not the single-stream result), and
#' [replay_stream()] recomputes one stream. See [quillbrook_parallel].
#'
#' @references Smyth, G. K. (2004). Linear models and empirical Bayes
#'   methods for assessing differential expression in microarray
#'   experiments. *Statistical Applications in Genetics and Molecular
#'   Biology* 3(1), Article 3.
#'
#'   Demissie, M., Mascialino, B., Calza, S. and Pawitan, Y. (2008).
#'   Unequal group variances in microarray data analyses. *Bioinformatics*
#'   24(9), 1168-1174.
#'
#'   Knijnenburg, T. A., Wessels, L. F. A., Reinders, M. J. T. and
#'   Shmulevich, I. (2009). Fewer permutations, more accurate P-values.
#'   *Bioinformatics* 25(12), i161-i168.
#' @seealso [resample_welch()], [resample_oneway()], [resample_lm()];
#'   [quillbrook_test] for the results' print, summary and plots.
#' @name quillbrook_method
NULL
