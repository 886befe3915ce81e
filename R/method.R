#' How the tests work: the model, the moderation and the resampled null
#'
#' [resample_welch()], [resample_oneway()] and [resample_lm()] are one
#' test: a linear model fitted to every feature, a moderated statistic, and
#' a p-value from a null simulated from the data's own residuals. Two groups
#' are the design of their two means (testing the second minus the first),
#' several classes the design of the class means (testing that all are
#' equal). This page describes the method once, stage by stage; each
#' function's page has its arguments and what is its own, and the vignette
#' (`vignette("quillbrook")`) shows it at work.
#'
#' @section Stage 1, the fit:
#' Feature `j` has values `y_j = X beta_j + e_j` for the design matrix `X`
#' (samples x coefficients). The samples fall into *variance groups*: the
#' error of a sample in group `g` has variance `lambda_g sigma_j^2`, one
#' ratio `lambda_g` per group common to all features, so a group noisier
#' throughout is allowed for. The groups of a two-group or one-way test are
#' its groups; [resample_lm()] infers them from the tested contrasts (its
#' `var_group`). The ratios (geometric mean 1) are estimated from all
#' features by maximum marginal likelihood, the features' variances drawn
#' from the prior (stage 2) and integrated out, as limma's `arrayWeights()`
#' estimates weights by REML across genes; this keeps them steady at two or
#' three samples per group. The model is then fitted by weighted least
#' squares with weights `1 / lambda_g`; with one variance group it is the
#' ordinary fit of [lm()] and of limma's `lmFit()`. The design's columns are
#' scaled first, so their units do not matter.
#'
#' *Precision weights* `w_i` (`weights`) make sample `i`'s error variance
#' `sigma_j^2 / w_i` (times its group's ratio): the fit is the ordinary one
#' after values and design rows are multiplied by `sqrt(w_i)`, as limma's
#' `lmFit(weights =)`; only the weights' ratios matter and a weight of 0
#' makes a value missing. Weights by observation (a features x samples
#' matrix, as [limma::voom()] gives for `counts = TRUE`) fit each feature by
#' its own weighted projection.
#'
#' *Correlated samples* (`block`): the errors of a feature have covariance
#' `sigma_j^2 V`, with 1 on the diagonal of `V`, `rho` between two samples
#' of one block and 0 between blocks; one `rho` for all features and
#' blocks, the samples of a block exchangeable, the block effects random.
#' Values and design are whitened by the inverse Cholesky factor of `V`
#' (of `D^-1/2 V D^-1/2` with weights `D`; of `V` on the samples present
#' for a feature with missing values), and the whitened fit goes through
#' the stages below, as limma's `lmFit(block =, correlation =)`. Without
#' `correlation`, `rho` is estimated as limma's `duplicateCorrelation()`
#' does (Smyth et al. 2005): each feature's REML estimate, held within
#' `[1 / (1 - k) + 0.01, 0.99]` for blocks of at most `k` samples,
#' averaged on the `atanh` scale with trimming 0.15, assuming equal
#' variances across groups. Variance groups go with blocks when every block
#' lies within one group; where blocks span inferred groups, all samples
#' share one group, with a message.
#'
#' @section Stage 2, the moderation:
#' The residual variances `s_j^2` on `df_j` degrees of freedom are moderated
#' as limma's `squeezeVar()` does (Smyth 2004): a prior with `d0` degrees
#' of freedom and scale `s0^2` is fitted to all features, and `v_j = (d0
#' s0^2 + df_j s_j^2) / (d0 + df_j)`. With `moderate = FALSE` there is no
#' prior (`d0 = 0`).
#'
#' With `trend = TRUE` the prior's scale `s0^2` is a smooth function of the
#' feature's mean (a natural spline, as limma's `eBayes(trend = TRUE)`),
#' for variances that fall with intensity, as in proteomics and counts;
#' with variance groups the means are weighted by the groups' precision, so
#' that a noisier group does not move the intensity with the feature's
#' difference. `trend = "auto"` decides from the data, but not from the
#' features' own means: a noisier feature's mean strays further, so its
#' log-variance would seem to follow the means on any data whose variances
#' differ. Instead each sample's value, and the product of two samples'
#' values from different cells of the design (for a curved trend), is set
#' against the residual variance of the feature's other samples, which
#' without a trend are uncorrelated whatever the errors' law; the features'
#' summed products are tested by their empirical covariance (a chi-squared
#' test on 2 df), and the trend is used when p < 0.01. Observation weights
#' and blocks are left out of the test. `print()` gives its p-value
#' (`prior$trend_test` in the record).
#'
#' @section Stage 3, the statistics:
#' For one contrast `c`, `t.moderated = c'beta_j / sqrt(v_j c'(X'WX)^-1
#' c)`; for several, `F.moderated` is the Wald statistic of the contrasts
#' over their number (the dimension of their span) with `v_j` as the
#' variance. With one variance group both are limma's for the same design;
#' for two groups with unequal ratios `t.moderated` is a Welch statistic
#' whose variance ratio comes from all features (Demissie et al. 2008). The
#' one-way `F.moderated` is Welch's (1951) weighted between-class sum of
#' squares, `sum(w_c (m_c - m_w)^2) / (k - 1)` with `w_c = n_c / (lambda_c
#' v_j)` and `m_w` the weighted mean of the class means: for two classes
#' the square of the two-group `t.moderated`. Under weights by observation
#' `F.moderated` is each feature's exact F of its own weighted fit (limma
#' uses one correlation of the coefficients for all features). Columns `t`
#' and `F` stay the classical statistics ([t.test()], [oneway.test()] with
#' `var.equal = TRUE`, or the weighted fit's); with `pair`, those of the
#' within-pair differences.
#'
#' Intervals (`conf.low`, `conf.high`) come from t distributions, not from
#' the resampled null: the moderated statistic's on `d0 + df` degrees of
#' freedom (capped, as limma caps them), which with one variance group is
#' limma's `topTable(confint = TRUE)`, or the classical Welch interval.
#' With `threshold = tau` a feature's p-value is, as in limma's `treat()`
#' (McCarthy and Smyth 2009), `P(T >= (|b| - tau) / se) + P(T >= (|b| +
#' tau) / se)` for its estimate `b` and standard error `se`, with the tail
#' probabilities of the resampled null `T` in place of the t
#' distribution's.
#'
#' @section Stage 4, the null:
#' Each feature's whitened residuals, divided by its residual SD times
#' `sqrt(1 - h_i)` (`h_i` the leverage), are internally studentised; their
#' normal scores (standard normal for normal errors, heavier-tailed or
#' skewed where the data's errors are) form one pool per variance group. A
#' replicate gives every feature errors drawn with replacement from the
#' pools of its samples' groups, times `sqrt(lambda_g)`, times a standard
#' deviation drawn from the prior (`d0 s0^2 / X`, `X` chi-squared on `d0`
#' df), and refits them with the feature's own projection: for normal
#' errors its moderated t then has `d0 + df_j` degrees of freedom, as
#' limma's. The statistic does not depend on the design's coefficients, so
#' the null holds whatever the batches', subjects' or covariates' effects
#' are.
#'
#' With `moderate = FALSE` each group's residuals, scaled by the feature's
#' pooled SD, are pooled over features, and a replicate's value is a pool
#' draw times its feature's SD: the null of equal means and equal
#' variances. `null = "block"` ([resample_welch()]) draws each group's
#' block of a replicate without replacement; `null = "permutation"`
#' ([resample_oneway()]) permutes the standardised residuals within each
#' class, which keeps each class's residual shape but no scale of its own.
#'
#' `sampler` turns the generator's output into indices. `"sample.int"`
#' draws every index as [sample.int()] does, with any generator;
#' `"lattice"` is faster (see [sample_index()]) and, for pools of at most
#' 2^15 scores, reads two indices from each 32-bit output, each half
#' accepted by exact rejection, so every index stays exactly uniform;
#' `"auto"` uses it where the generator allows (Mersenne-Twister,
#' L'Ecuyer-CMRG). The two draw different indices from the same seed.
#'
#' @section Stage 5, p-values and the tail:
#' The null statistics of all features and replicates form one pooled null
#' of `M` values; a feature's p-value is `(1 + #{null at least as extreme})
#' / (1 + M)` (two-sided for t), valid for any `nsim` when observed and
#' null statistics are exchangeable. `p.adjusted` is [p.adjust()] with
#' `method = "BH"` over the features that have a p-value.
#'
#' A count cannot fall below `1 / (1 + M)`. With `tail = "fit"` a feature
#' with fewer than 10 null statistics at least as extreme takes its p-value
#' from a generalised Pareto fit (shape 0) to the null's own upper tail
#' (Knijnenburg et al. 2009), on the scale `-log P0` of the statistic's
#' normal-theory tail probability; the number of exceedances is the largest
#' from 1,000 down to 50 whose Anderson-Darling test passes at 5%. Where
#' every fit is rejected, or `M` is under 5,000, the counts stay and the
#' record says why (`attr(res, "resample")$tail`). Features whose counts
#' tie are told apart by their statistics, by less than one null statistic.
#'
#' `nsim = NULL` chooses the replicates for the precision of the
#' Benjamini-Hochberg decisions at 5%: the p-values near the cutoff `p*`
#' have a Monte Carlo standard error of about `sqrt(p* / M)`, so `M` is
#' chosen to hold about 400 null statistics beyond `p*` (read off the
#' observed statistics' normal-theory p-values), between 200,000 and a
#' million; features past the floor are the tail fit's.
#'
#' @section Assumptions:
#' The design fits every feature; the variance ratios (and a block
#' correlation) are the same for all features, so a single feature whose
#' groups differ in spread against the rest is not protected as by the
#' per-feature Welch test (`moderate = FALSE`); the features' variances
#' follow a scaled inverse chi-squared distribution well enough for the
#' prior to describe them; and the features' standardised errors within a
#' variance group share one distribution, which need not be normal. With
#' ten or more samples per group, or features that share no variance
#' level, the classical test (`moderate = FALSE`) assumes less.
#'
#' @section Missing values and degenerate features:
#' A feature with missing values is fitted on the samples it has, with its
#' own residual degrees of freedom, when the tested contrasts are estimable
#' there; its residuals join the pools, its replicates are drawn on its own
#' samples, and its statistic is carried to the full design's degrees of
#' freedom by its tail probability, so that all share one null. A feature
#' with no residual degree of freedom (one value per group) is tested, as
#' limma tests it, on the prior's variance alone; its classical statistic
#' is `NA`. With `moderate = FALSE` a two-group or one-way feature with two
#' values per group is tested against the null of its own group sizes
#' (`NA` with the block or permutation null). A feature with an infinite
#' value or too few values gets `NA` throughout, and the record says why
#' (`reason`). A constant feature has statistic 0 (`F` is `NaN`) and
#' p-value 1. Where values go missing mostly at low intensity, as in
#' label-free proteomics, `trend = "auto"` lets the prior follow the
#' intensity.
#'
#' @section Reproducibility:
#' Results depend only on the data, the arguments and R's random number
#' generator: `set.seed(s)` before the call reproduces them exactly,
#' whatever `chunk_size` (which only sets how often the progress bar
#' moves). Memory does not grow with `nsim`, and an interrupt or a time
#' limit ([setTimeLimit()]) ends a run promptly, inside a chunk too.
#' `parallel = TRUE` draws seeded streams instead, identical on every
#' [future::plan()] but not the single-stream result: see
#' [quillbrook_parallel]. How the tests are calibrated beside limma and
#' the per-feature Welch test is measured in the package's
#' `validation/README.md`.
#'
#' @references Smyth, G. K. (2004). Linear models and empirical Bayes
#'   methods for assessing differential expression in microarray
#'   experiments. *Statistical Applications in Genetics and Molecular
#'   Biology* 3(1), Article 3.
#'
#'   Smyth, G. K., Michaud, J. and Scott, H. S. (2005). Use of within-array
#'   replicate spots for assessing differential expression in microarray
#'   experiments. *Bioinformatics* 21(9), 2067-2075.
#'
#'   Demissie, M., Mascialino, B., Calza, S. and Pawitan, Y. (2008).
#'   Unequal group variances in microarray data analyses. *Bioinformatics*
#'   24(9), 1168-1174.
#'
#'   Welch, B. L. (1951). On the comparison of several mean values: an
#'   alternative approach. *Biometrika* 38, 330-336.
#'
#'   McCarthy, D. J. and Smyth, G. K. (2009). Testing significance relative
#'   to a fold-change threshold is a TREAT. *Bioinformatics* 25(6),
#'   765-771.
#'
#'   Knijnenburg, T. A., Wessels, L. F. A., Reinders, M. J. T. and
#'   Shmulevich, I. (2009). Fewer permutations, more accurate P-values.
#'   *Bioinformatics* 25(12), i161-i168.
#'
#'   Law, C. W., Chen, Y., Shi, W. and Smyth, G. K. (2014). voom: precision
#'   weights unlock linear model analysis tools for RNA-seq read counts.
#'   *Genome Biology* 15, R29.
#' @seealso [resample_welch()], [resample_oneway()], [resample_lm()];
#'   [quillbrook_test] for the results' print, summary and plots;
#'   `vignette("quillbrook")`.
#' @name quillbrook_method
NULL
