#' The rotation null: family-wise error and the discoveries of dependence
#'
#' With `null = "rotation"`, [resample_lm()], [resample_welch()] and
#' [resample_oneway()] draw one null that keeps the features' dependence:
#' in each replicate one random rotation of the residual space, the same
#' for every feature (the rotation test of Langsrud 2005, which limma's
#' `roast()` applies to one set at a time). The results gain `p.fwer` and
#' the record the discoveries that null data with this data's dependence
#' make.
#'
#' @section The null:
#' After the fit's whitening (variance groups' ratios, weights, a block's
#' correlation), each feature's values are its tested contrasts'
#' standardised estimates and its residual coordinates. Under no effect,
#' with normal (or any spherically symmetric) errors, a rotation of these
#' coordinates is as likely as the observed ones, for all features jointly.
#' Each replicate draws one uniformly random rotation (a Gaussian matrix,
#' orthonormalised) and recomputes every rotated feature's statistic as the
#' observed one is computed, with the prior the observed data gave (not
#' refitted). A feature with missing values is rotated in its own smaller
#' space by the leading block of the same rotation, orthonormalised again,
#' with its residual basis turned to the complete features' as far as it
#' can be: its dependence with the others is kept only in part. Features
#' without residual degrees of freedom are not rotated; like every feature
#' with a statistic they get `p.value` from the pooled rotated statistics.
#'
#' @section Residual permutations:
#' [resample_lm()] with `null = "permutation"` draws the same joint
#' replicates from permutations instead of rotations: the residuals of
#' the untested terms are permuted within their strata (the levels of
#' those terms, an intercept alone being one stratum; Freedman and Lane
#' 1983) and the full model is refitted, which on the coordinates above
#' is an orthogonal map, so the same code computes every statistic. It
#' asks exchangeable errors rather than normal ones, so it holds with
#' heavy tails and skew; it needs complete data without weights or
#' blocks, one variance group (the default with it), untested terms that
#' are factors, and at least 100 distinct permutations.
#'
#' @section What it gives:
#' * `p.value`: each feature's statistic against the rotated statistics of
#'   all features and replicates, as with the residual null.
#' * `p.fwer`: step-down maxT adjusted p-values (Westfall and Young 1993)
#'   from each replicate's successive maxima over the features in order of
#'   their statistics; monotone in the statistic and never below
#'   `p.value`. Below the floor 1 / (1 + nsim) they come from a fit to the
#'   tail of the replicates' maxima, so the top of the list is ranked. They
#'   control the family-wise error (the chance of any false rejection)
#'   strongly, for the rotated features, where the rotation's assumptions
#'   hold. Features on other residual df (from missing values) enter the
#'   maxima by their statistic, not their p-value.
#' * `attr(res, "resample")$null_discoveries`: for each replicate, the
#'   features BH at 5% would call in that null data set;
#'   `null_at_threshold`, each replicate's features at least as extreme as
#'   the observed BH list's least extreme one; `dependence`, their summary.
#'   print() and summary() say how many discoveries null data with this
#'   data's dependence give (median and 95th percentile) beside the
#'   observed count, and the false-discovery proportion of the observed
#'   list that allows for the dependence (replicates' counts at its
#'   threshold over its length: median and 90% range). Averaged over data
#'   sets that proportion estimates the false discovery rate; one list's
#'   own proportion varies far more under dependence.
#'
#' @section When to use it:
#' The rotation assumes normal errors, exchangeable across samples after
#' the whitening. On real data with a few samples per group an outlying
#' sample breaks that, and family-wise error can then exceed its level, as
#' Holm's on limma's p-values does (see validation/README.md); with larger
#' groups it holds. Where the samples are exchangeable and the design
#' leaves enough permutations, `null = "permutation"` asks less of the
#' errors. A threshold (`threshold`) and each contrast's own t
#' beside an F are the residual null's; weights and blocks with the
#' rotation null go through [resample_lm()]. Results are reproducible
#' under [set.seed()] and identical on any plan, chunk size and worker
#' count; [replay_stream()] recomputes a stream. At least 1,000 replicates
#' are drawn by default; the null discoveries replay the run's replicates
#' twice more.
#'
#' @references
#'   Langsrud, O. (2005). Rotation tests. *Statistics and Computing* 15,
#'   53-60.
#'
#'   Freedman, D. and Lane, D. (1983). A nonstochastic interpretation of
#'   reported significance levels. *Journal of Business and Economic
#'   Statistics* 1(4), 292-298.
#'
#'   Westfall, P. H. and Young, S. S. (1993). *Resampling-Based Multiple
#'   Testing*. Wiley.
#'
#'   Wu, D., Lim, E., Vaillant, F., Asselin-Labat, M.-L., Visvader, J. E.
#'   and Smyth, G. K. (2010). ROAST: rotation gene set tests for complex
#'   microarray experiments. *Bioinformatics* 26(17), 2176-2182.
#' @seealso [quillbrook_method] for the fit, the moderation and the
#'   residual null.
#' @name quillbrook_joint
NULL
