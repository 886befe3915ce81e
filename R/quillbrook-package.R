#' quillbrook: per-feature two-group and one-way statistics with resampled nulls
#'
#' Features (genes, proteins, ...) are the rows of a numeric matrix and
#' samples its columns. quillbrook tests every feature at once, with a null
#' distribution simulated from the data's own residuals rather than taken
#' from a table.
#'
#' @section The tests:
#' * [resample_welch()]: the Welch t test of two groups, with a p-value from
#'   resampled residuals and its Benjamini-Hochberg adjustment.
#' * [resample_oneway()]: the one-way analysis-of-variance F test of several
#'   classes, with a null from resampled residuals or from residuals
#'   permuted within classes.
#'
#' Their results print as a report and have [summary()][summary.quillbrook_test]
#' (discoveries at several false discovery rates, the estimated share of
#' true nulls, q-values) and [plot()][plot.quillbrook_test] methods (the
#' observed statistics against the null, the p-value histogram, a Q-Q plot
#' and a volcano plot); a subset of rows or columns is a plain data frame.
#'
#' The pieces are exported too: the statistics alone
#' ([row_welch()], [row_oneway()]) and the simulations
#' ([simulate_two_group()], [simulate_oneway()], [permute_oneway()],
#' [sample_index()]).
#'
#' @section Data sets:
#' * [golub]: 3,051 genes in 27 ALL and 11 AML samples (Golub et al. 1999),
#'   a two-group example.
#' * [chiaretti]: 1,000 probe sets in 89 B-cell ALL samples of three
#'   molecular subtypes (Chiaretti et al. 2005), a several-class example.
#'
#' @section Reproducibility:
#' Every random number is drawn from R's own generator, in a fixed order, so
#' `set.seed()` reproduces every simulation exactly, on any machine. Two
#' samplers turn the generator's output into indices: `"sample.int"` draws
#' exactly what [sample.int()] draws (it depends on `RNGkind()`'s sample kind),
#' and `"lattice"` maps each [runif()] output back to the integer lattice
#' of the generator and draws by exact rejection, which is faster but needs a
#' generator whose outputs lie on that lattice (Mersenne-Twister and
#' L'Ecuyer-CMRG; R's older generators do not).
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
